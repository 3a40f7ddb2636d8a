#include "device/device.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device/empty_device/empty_device.hpp"
#include "support/fake_miner.hpp"
#include "support/log_capture.hpp"
#include "util/event_loop.hpp"
#include "util/json_writer.hpp"

namespace velmora::device {
namespace {

using interfaces::Chain;
using interfaces::ControlRequest;
using interfaces::Pool;
using ::testing::ElementsAre;
using testing::FakeMiner;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::ReadyTask;
using util::BlockOn;

// An ARP table stand-in: a fixed answer and a call counter.
struct FakeArp {
  Result<std::string> answer = Fail("MAC address not found for IP: 127.0.0.5");
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

  MacLookup lookup() const {
    auto a = answer;
    auto c = calls;
    return [a, c](std::string) {
      ++*c;
      return ReadyTask(a);
    };
  }
};

class WrapperTest : public ::testing::Test {
 protected:
  std::shared_ptr<device> Wrap(std::shared_ptr<interfaces::Miner> miner, int64_t id = 12,
                               std::string ip = "127.0.0.5", bool loading_arp = true) {
    ConfigDevice cfg{std::chrono::milliseconds(300), std::chrono::milliseconds(120000), true,
                     loading_arp};
    return std::make_shared<device>(std::move(miner), id, std::move(ip), cfg, arp_.lookup());
  }
  nlohmann::ordered_json Payload(device& d) {
    auto p = BlockOn(d.GetPayload());
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message());
    return p ? nlohmann::ordered_json::parse(*p) : nlohmann::ordered_json();
  }

  LogCapture log_;
  FakeArp arp_;
  std::shared_ptr<FakeMiner> miner_ = std::make_shared<FakeMiner>();
};

TEST_F(WrapperTest, MockDriverPayloadIsByteExact) {
  auto d = Wrap(empty_device::NewEmptyDevice(), 7, "0.0.0.0", true);
  auto p = BlockOn(d->GetPayload());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p,
            R"({"id":7,"ip":"0.0.0.0","mac":"C8:11:16:00:1A:7E","firmwareVersion":"0.0.1",)"
            R"("workerVersion":"v1.8.0","pools":[{"accepted":1,"acceptedDiff":"AcceptedDiff",)"
            R"("priority":12,"rejected":2489,"rejectedDiff":"RejectedDiff","diff":"Diff",)"
            R"("status":"Status","stratumURL":"StratumURL","url":"URL","user":"User"}],)"
            R"("chains":[{"index":1,"rate":124,"voltage":234,"freq":2334,"consumption":4939,)"
            R"("HWErrors":38409,"tempBoard":93,"tempChip":4}],"chips":[[123],[33],[123]],)"
            R"("chipsTemp":[[123],[123],[123]],"errors":["140","521","522"],"fans":[123,12,234],)"
            R"("psu":null,"networkConfig":{"hostname":"Hostname","dhcp":false,)"
            R"("ipaddress":"0.0.0.0","netmask":"Netmask","gateway":"Gateway",)"
            R"("dnsservers":"255.255.0.0"},"minerConfig":{"ledOn":false,"liquidCooling":false,)"
            R"("pools":[{"pass":"xxx","url":"URL","user":"User"}],"string":"string"},)"
            R"("kernelLog":"test1","sysLog":"test1","uptime":"4m 13s"})");
  EXPECT_EQ(*arp_.calls, 0) << "0.0.0.0 with LoadingARP asks the driver, not the ARP table";
  EXPECT_THAT(log_.Messages("INFO"), ElementsAre("cooling error7 cooling not found"));
}

TEST_F(WrapperTest, EveryReadFailingStillGivesAllKeysWithDefaults) {
  miner_->FailAllReads();
  auto d = Wrap(miner_);
  auto p = BlockOn(d->GetPayload());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p,
            R"({"id":12,"ip":"127.0.0.5","mac":"unknown","firmwareVersion":"unknown",)"
            R"("workerVersion":"v1.8.0","pools":[],"chains":null,"chips":[],"chipsTemp":[],)"
            R"("errors":[],"fans":[],"psu":{"fan":0,"temp":[0]},"networkConfig":null,)"
            R"("minerConfig":{"ledOn":false,"liquidCooling":false,"pools":[],"string":"string"},)"
            R"("kernelLog":"kernelLog not found","sysLog":"systemLog not found","uptime":"0s"})");

  // Label, ID, a blank, the error; in step order.
  EXPECT_THAT(
      log_.Messages("INFO"),
      ElementsAre("FirmwareVersion error12 GetFirmwareVersion down", "Chain error12 GetChains down",
                  "deviceType error12 GetDeviceType down",
                  "get macAddress by network error12 MAC address not found for IP: 127.0.0.5",
                  "get macAddress by miner error12 GetMacAddress down",
                  "uptime error12 GetUptime down", "pool error12 Pools down",
                  "GetChips error 12 GetChips down", "GetChips temp error12 GetChipsTemp down",
                  "ledstat error12 GetLedInfo down", "cooling error12 GetCooling down",
                  "networkStats error12 GetNetworkStats down",
                  "kernelLog error12 GetKernelLog down", "systemLog error12 GetSystemLog down",
                  "errorCodes error12 GetErrorCodes down", "GetFans error12 GetFans down",
                  "GetPSUInfo error12 GetPSUInfo down", "GetCMGStatus error12 GetCMGStatus down"));
  // Each reader asked exactly once per payload.
  for (const char* op :
       {"GetFirmwareVersion", "GetChains", "GetDeviceType", "GetMacAddress", "GetUptime", "Pools",
        "GetChips", "GetChipsTemp", "GetLedInfo", "GetCooling", "GetNetworkStats", "GetKernelLog",
        "GetSystemLog", "GetErrorCodes", "GetFans", "GetPSUInfo", "GetCMGStatus"}) {
    EXPECT_EQ(miner_->Calls(op), 1) << op;
  }
}

TEST_F(WrapperTest, StoppedMiningEmptiesChainsAndPoolsButKeepsMinerConfigPools) {
  miner_->mining = false;
  miner_->uptime = std::string("3h 2m");
  miner_->chains = std::vector<Chain>{Chain{.Index = 1, .Rate = 10}};
  miner_->pools = std::vector<Pool>{Pool{.URL = "stratum+tcp://pool:3333", .User = "w.1"}};
  auto j = Payload(*Wrap(miner_));
  EXPECT_EQ(j["chains"].dump(), "[]");
  EXPECT_EQ(j["pools"].dump(), "[]");
  EXPECT_EQ(j["uptime"], "0s");
  EXPECT_EQ(j["minerConfig"]["pools"].dump(),
            R"([{"pass":"xxx","url":"stratum+tcp://pool:3333","user":"w.1"}])");
}

TEST_F(WrapperTest, MinerConfigSkipsDevFeeAndBlankPoolsOnly) {
  miner_->pools = std::vector<Pool>{
      Pool{.URL = "DevFee", .User = "fee"},     Pool{.URL = "devfee", .User = ""},
      Pool{.URL = "DEVFEE", .User = "x"},       Pool{.URL = "", .User = ""},
      Pool{.URL = "", .User = "only-user"},     Pool{.URL = "only-url", .User = ""},
      Pool{.URL = "devfee.pool:1", .User = "u"}};
  auto j = Payload(*Wrap(miner_));
  EXPECT_EQ(j["pools"].size(), 7u) << "telemetry pools keep every pool";
  EXPECT_EQ(j["minerConfig"].dump(),
            R"({"ledOn":false,"liquidCooling":false,"pools":[)"
            R"({"pass":"xxx","url":"","user":"only-user"},)"
            R"({"pass":"xxx","url":"only-url","user":""},)"
            R"({"pass":"xxx","url":"devfee.pool:1","user":"u"}],"string":"string"})");
}

TEST_F(WrapperTest, MinerConfigIsRebuiltOnEveryPoll) {
  miner_->pools = std::vector<Pool>{Pool{.URL = "a", .User = "b"}};
  miner_->led = true;
  auto d = Wrap(miner_);
  EXPECT_EQ(Payload(*d)["minerConfig"]["pools"].size(), 1u);
  miner_->pools = Fail("timeout");
  miner_->led = Fail("timeout");
  auto j = Payload(*d);
  EXPECT_EQ(j["minerConfig"].dump(),
            R"({"ledOn":false,"liquidCooling":false,"pools":[],"string":"string"})");
  EXPECT_EQ(j["pools"].dump(), "[]");
}

TEST_F(WrapperTest, LogsKeepTheirLast2000Bytes) {
  const std::string two_byte = "\xc3\xa9";  // é
  struct Case {
    const char* name;
    std::string log;
    std::string expected_json;  // the "kernelLog" value as written
  } cases[] = {
      {"5000 bytes", std::string(3000, 'a') + std::string(2000, 'b'),
       "\"" + std::string(2000, 'b') + "\""},
      {"exactly 2000", std::string(1999, 'c') + "d", "\"" + std::string(1999, 'c') + "d\""},
      {"2001 bytes", "x" + std::string(2000, 'e'), "\"" + std::string(2000, 'e') + "\""},
      {"short", "boot ok", "\"boot ok\""},
      // The cut counts bytes: it lands inside é, whose orphaned second byte becomes U+FFFD.
      {"cut inside a character", two_byte + std::string(1999, 'y'),
       "\"\\ufffd" + std::string(1999, 'y') + "\""},
      // A character ending exactly at the cut boundary survives whole.
      {"character before the cut", "z" + two_byte + std::string(1998, 'y'),
       "\"" + two_byte + std::string(1998, 'y') + "\""},
  };
  for (const auto& c : cases) {
    miner_->kernelLog = c.log;
    miner_->systemLog = c.log;
    auto p = BlockOn(Wrap(miner_)->GetPayload());
    ASSERT_TRUE(p) << c.name;
    EXPECT_NE(p->find("\"kernelLog\":" + c.expected_json + ","), std::string::npos) << c.name;
    EXPECT_NE(p->find("\"sysLog\":" + c.expected_json + ","), std::string::npos) << c.name;
  }
}

TEST_F(WrapperTest, TextsAreEscapedAsTheCloudExpects) {
  miner_->firmwareVersion = std::string("<b>&\"x\"</b>");
  miner_->uptime = std::string(
      "bad\xff"
      "byte");
  miner_->kernelLog = std::string("line1\nline2\ttab\x01");
  miner_->pools = std::vector<Pool>{Pool{.URL = "stratum://a?b=1&c=2", .User = "w<1>"}};
  auto p = BlockOn(Wrap(miner_)->GetPayload());
  ASSERT_TRUE(p);
  EXPECT_NE(p->find(R"("firmwareVersion":"\u003cb\u003e\u0026\"x\"\u003c/b\u003e")"),
            std::string::npos)
      << *p;
  EXPECT_NE(p->find(R"("uptime":"bad\ufffdbyte")"), std::string::npos) << *p;
  EXPECT_NE(p->find(R"("kernelLog":"line1\nline2\ttab\u0001")"), std::string::npos) << *p;
  EXPECT_NE(p->find(R"({"pass":"xxx","url":"stratum://a?b=1\u0026c=2","user":"w\u003c1\u003e"})"),
            std::string::npos)
      << *p;
  EXPECT_EQ(p->find('<'), std::string::npos);
  EXPECT_EQ(p->find('&'), std::string::npos);
}

TEST_F(WrapperTest, ChainFloatsUseTheirShortest32BitForm) {
  miner_->chains = std::vector<Chain>{Chain{.Index = 0,
                                            .Rate = 30411.52f,
                                            .Voltage = 12.3f,
                                            .Freq = 0.1f,
                                            .Consumption = 33677688.0f,
                                            .HWErrors = -1,
                                            .TempBoard = -5,
                                            .TempChip = 70}};
  auto p = BlockOn(Wrap(miner_)->GetPayload());
  ASSERT_TRUE(p);
  EXPECT_NE(p->find(R"("chains":[{"index":0,"rate":30411.52,"voltage":12.3,"freq":0.1,)"
                    R"("consumption":33677690,"HWErrors":-1,"tempBoard":-5,"tempChip":70}])"),
            std::string::npos)
      << *p;
}

TEST_F(WrapperTest, NonFiniteFloatFailsThePayload) {
  miner_->chains = std::vector<Chain>{Chain{.Rate = std::numeric_limits<float>::quiet_NaN()}};
  auto p = BlockOn(Wrap(miner_)->GetPayload());
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "json: unsupported value: NaN");
}

TEST_F(WrapperTest, AbsentAndEmptyValuesAreWrittenAsTheDriverGaveThem) {
  // Success with an empty list is [], a failed chain read leaves null, absent maps are null.
  auto j = Payload(*Wrap(miner_));
  EXPECT_EQ(j["chains"].dump(), "[]");
  EXPECT_EQ(j["psu"].dump(), "null");
  EXPECT_EQ(j["networkConfig"].dump(), "null");

  miner_->network = std::optional<interfaces::NetworkConfig>(
      interfaces::NetworkConfig{.Hostname = "h", .DHCP = true, .Ipaddress = "127.0.0.5"});
  // Drivers decode miner answers with every number as a double.
  miner_->psu = std::optional<nlohmann::json>(
      util::ParseGoJson(R"({"zeta":1,"Alpha":true,"alpha":{"b":2,"a":1.5,"B":[3]},"power":3250.5})")
          .value());
  j = Payload(*Wrap(miner_));
  EXPECT_EQ(j["networkConfig"].dump(),
            R"({"hostname":"h","dhcp":true,"ipaddress":"127.0.0.5","netmask":"","gateway":"",)"
            R"("dnsservers":""})");
  // Ascending byte order, nested maps too; whole doubles print without a fraction.
  auto p = BlockOn(Wrap(miner_)->GetPayload());
  ASSERT_TRUE(p);
  EXPECT_NE(p->find(R"("psu":{"Alpha":true,"alpha":{"B":[3],"a":1.5,"b":2},"power":3250.5,)"
                    R"("zeta":1})"),
            std::string::npos)
      << *p;
}

TEST_F(WrapperTest, MacAddressSources) {
  struct Case {
    const char* name;
    std::string ip;
    bool loading_arp;
    Result<std::string> arp;
    Result<std::string> driver;
    std::string mac;
    int arp_calls;
    int driver_calls;
    std::vector<std::string> logged;
  } cases[] = {
      {"real address, ARP first",
       "127.0.0.5",
       true,
       std::string("AA-bb:cc:dd:ee:0f"),
       std::string("11:22:33:44:55:66"),
       "AA-bb:cc:dd:ee:0f",
       1,
       0,
       {}},
      {"real address, LoadingARP off",
       "127.0.0.5",
       false,
       std::string("a:b:c:d:e:f"),
       std::string("11:22:33:44:55:66"),
       "a:b:c:d:e:f",
       1,
       0,
       {}},
      {"ARP fails, driver answers",
       "127.0.0.5",
       true,
       Fail("no MAC address found in arp"),
       std::string("11:22:33:44:55:66"),
       "11:22:33:44:55:66",
       1,
       1,
       {"get macAddress by network error12 no MAC address found in arp"}},
      {"both fail",
       "127.0.0.5",
       true,
       Fail("exit status 1"),
       Fail("timeout"),
       "unknown",
       1,
       1,
       {"get macAddress by network error12 exit status 1",
        "get macAddress by miner error12 timeout"}},
      {"0.0.0.0 with LoadingARP asks the driver",
       "0.0.0.0",
       true,
       std::string("a:b:c:d:e:f"),
       std::string("11:22:33:44:55:66"),
       "11:22:33:44:55:66",
       0,
       1,
       {}},
      {"0.0.0.0 driver fails",
       "0.0.0.0",
       true,
       std::string("a:b:c:d:e:f"),
       Fail("refused"),
       "unknown",
       0,
       1,
       {"get macAddress by miner error12 refused"}},
      {"0.0.0.0 without LoadingARP uses ARP",
       "0.0.0.0",
       false,
       std::string("a:b:c:d:e:f"),
       std::string("11:22:33:44:55:66"),
       "a:b:c:d:e:f",
       1,
       0,
       {}},
  };
  for (const auto& c : cases) {
    log_.Clear();
    arp_ = FakeArp{.answer = c.arp};
    auto m = std::make_shared<FakeMiner>();
    m->mac = c.driver;
    auto j = Payload(*Wrap(m, 12, c.ip, c.loading_arp));
    EXPECT_EQ(j["mac"], c.mac) << c.name;
    EXPECT_EQ(*arp_.calls, c.arp_calls) << c.name;
    EXPECT_EQ(m->Calls("GetMacAddress"), c.driver_calls) << c.name;
    EXPECT_EQ(log_.Messages("INFO"), c.logged) << c.name;
  }
}

TEST_F(WrapperTest, RestartGateRefusesWithoutAskingTheMiner) {
  auto d = Wrap(miner_);
  miner_->loadingPayload = false;
  auto p = BlockOn(d->GetPayload());
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "data download suspended due to miner restart");
  EXPECT_EQ(miner_->TotalCalls(), miner_->Calls("GetLoadingPayload"));
  miner_->loadingPayload = true;
  EXPECT_TRUE(BlockOn(d->GetPayload()));
  EXPECT_EQ(miner_->Calls("GetFirmwareVersion"), 1);
}

TEST_F(WrapperTest, ConcurrentPayloadsAreConsistent) {
  miner_->chains = std::vector<Chain>{Chain{.Index = 1, .Rate = 30411.52f}};
  miner_->pools = std::vector<Pool>{Pool{.URL = "u", .User = "w"}};
  miner_->fans = std::vector<int64_t>{1, 2, 3};
  miner_->kernelLog = std::string(5000, 'k');
  arp_ = FakeArp{.answer = std::string("aa:bb:cc:dd:ee:ff")};
  auto d = Wrap(miner_);
  auto first = BlockOn(d->GetPayload());
  ASSERT_TRUE(first);
  constexpr int kRounds = 200;
  std::atomic<int> mismatches{0};
  auto worker = [&] {
    for (int i = 0; i < kRounds; ++i) {
      auto p = BlockOn(d->GetPayload());
      if (!p || *p != *first) ++mismatches;
      (void)BlockOn(d->LedOn());
      (void)d->GetID();
    }
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(miner_->Calls("GetFirmwareVersion"), 2 * kRounds + 1);
}

TEST_F(WrapperTest, ForwardersPassResultsThroughAndLogFailuresAlone) {
  auto d = Wrap(miner_);
  ControlRequest req{.Action = "change_miner_config",
                     .Config = nlohmann::json::parse(R"({"pools":[]})")};
  struct Case {
    const char* op;
    std::function<Status()> call;
  } cases[] = {
      {"ChangeMinerConfig", [&] { return BlockOn(d->ChangeMinerConfig(req)); }},
      {"ChangeNetworkConfig", [&] { return BlockOn(d->ChangeNetworkConfig(req)); }},
      {"ChangeOverclock", [&] { return BlockOn(d->ChangeOverclock(req)); }},
      {"ChangePassword", [&] { return BlockOn(d->ChangePassword(req)); }},
      {"LedOff", [&] { return BlockOn(d->LedOff()); }},
      {"LedOn", [&] { return BlockOn(d->LedOn()); }},
      {"RebootDevice", [&] { return BlockOn(d->RebootDevice()); }},
      {"RebootMiner", [&] { return BlockOn(d->RebootMiner()); }},
      {"StartMining", [&] { return BlockOn(d->StartMining()); }},
      {"StopMining", [&] { return BlockOn(d->StopMining()); }},
      {"ToggleLed", [&] { return BlockOn(d->ToggleLed()); }},
  };
  for (const auto& c : cases) {
    log_.Clear();
    miner_->action = Ok();
    EXPECT_TRUE(c.call()) << c.op;
    EXPECT_EQ(miner_->Calls(c.op), 1) << c.op;
    EXPECT_THAT(log_.Raw(), IsEmpty()) << c.op;

    miner_->action = Fail(std::string(c.op) + " refused by miner");
    auto s = c.call();
    ASSERT_FALSE(s) << c.op;
    EXPECT_EQ(s.error().message(), std::string(c.op) + " refused by miner");
    EXPECT_THAT(log_.Messages("INFO"), ElementsAre(std::string(c.op) + " refused by miner"));
  }
  ASSERT_TRUE(miner_->LastRequest());
  EXPECT_EQ(miner_->LastRequest()->Action, "change_miner_config");
}

TEST_F(WrapperTest, PasswordProfileAndMacQueriesGoToTheDriver) {
  arp_ = FakeArp{.answer = std::string("aa:aa:aa:aa:aa:aa")};
  auto d = Wrap(miner_);
  ASSERT_TRUE(BlockOn(d->GetPayload()));
  EXPECT_EQ(d->GetID(), 12);
  EXPECT_EQ(d->GetIP(), "127.0.0.5");
  // The driver's answer, not the MAC the payload found through ARP.
  EXPECT_EQ(BlockOn(d->GetMacAddress()).value(), "aa:bb:cc:dd:ee:01");
  EXPECT_EQ(BlockOn(d->GetProfileOverclocking()).value(), "{}");
  EXPECT_TRUE(BlockOn(d->GetCheckPassword()).value());
  EXPECT_THAT(log_.Raw(), IsEmpty());

  miner_->checkPassword = Fail("401 Unauthorized");
  miner_->profile = Fail("profile unsupported");
  EXPECT_EQ(BlockOn(d->GetCheckPassword()).error().message(), "401 Unauthorized");
  EXPECT_EQ(BlockOn(d->GetProfileOverclocking()).error().message(), "profile unsupported");
  EXPECT_THAT(log_.Messages("INFO"), ElementsAre("401 Unauthorized", "profile unsupported"));
}

TEST_F(WrapperTest, GetPoolsReturnsAnIndependentCopy) {
  miner_->pools = std::vector<Pool>{Pool{.Accepted = 5, .URL = "a", .User = "b"}};
  auto d = Wrap(miner_);
  auto copy = BlockOn(d->GetPools());
  ASSERT_TRUE(copy);
  (*copy)[0].URL = "changed";
  EXPECT_EQ(miner_->pools.value()[0].URL, "a");
  EXPECT_EQ(BlockOn(d->GetPools()).value()[0].URL, "a");

  miner_->pools = Fail("no pools");
  EXPECT_EQ(BlockOn(d->GetPools()).error().message(), "no pools");
}

}  // namespace
}  // namespace velmora::device
