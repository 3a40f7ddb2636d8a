#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/device.hpp"
#include "device/whatsminer/whatsminer.hpp"
#include "support/fake_miner.hpp"
#include "support/log_capture.hpp"
#include "util/event_loop.hpp"

namespace velmora::device {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FakeMiner;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LogCapture;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing::ReadyTask;
using util::BlockOn;

constexpr const char* kIp = "127.0.0.9";

// Arguments one driver was built with.
struct Built {
  std::string kind;
  std::string ip;
  int port = 0;
  std::string user;  // empty for Whatsminer
  std::string password;
  nanoseconds timeoutRequest{0};
  nanoseconds timeoutCache{0};
  bool downloadLog = false;
  std::shared_ptr<FakeMiner> miner;
};

// Scripted driver constructors: the n-th build of a kind answers GetDeviceType with the n-th
// scripted answer (the last one repeats).
class SelectionTest : public ::testing::Test {
 protected:
  Drivers drivers() {
    Drivers d;
    d.newCGMiner = [this](std::string ip, int port, std::string user, std::string password,
                          nanoseconds tr, nanoseconds tc) {
      auto m = Make(cg_types_, cg_built_++);
      built_.push_back({"NewCGMiner", ip, port, user, password, tr, tc, false, m});
      return ReadyTask(std::static_pointer_cast<interfaces::Miner>(m));
    };
    d.newWhatsminer = [this](const std::string& ip, int port, const std::string& password,
                             nanoseconds tr, nanoseconds tc, bool flag) {
      auto m = Make(wm_types_, wm_built_++);
      built_.push_back({"Whatsminer", ip, port, "", password, tr, tc, flag, m});
      return std::static_pointer_cast<interfaces::Miner>(m);
    };
    d.arpLookup = [this](std::string ip) {
      arp_asked_.push_back(ip);
      return ReadyTask(arp_);
    };
    if (mock_type_) {
      d.newEmptyDevice = [this] {
        auto m = std::make_shared<FakeMiner>();
        m->deviceType = *mock_type_;
        return std::static_pointer_cast<interfaces::Miner>(m);
      };
    }
    return d;
  }
  std::shared_ptr<FakeMiner> Make(const std::vector<Result<std::string>>& types, size_t n) {
    auto m = std::make_shared<FakeMiner>();
    m->deviceType = types.empty() ? Fail("no answer") : types[std::min(n, types.size() - 1)];
    m->mac = driver_mac_;
    m->checkPassword = check_;
    return m;
  }

  LogCapture log_;
  std::vector<Result<std::string>> cg_types_{std::string("Antminer S19")};
  std::vector<Result<std::string>> wm_types_{Fail("whatsminer unavailable")};
  size_t cg_built_ = 0;
  size_t wm_built_ = 0;
  Result<std::string> driver_mac_ = std::string("aa:bb:cc:00:00:09");
  Result<std::string> arp_ = std::string("AA:BB:CC:00:00:01");
  Result<bool> check_ = true;
  std::optional<Result<std::string>> mock_type_;  // set: a scripted mock instead of the real one
  std::vector<Built> built_;
  std::vector<std::string> arp_asked_;
};

TEST_F(SelectionTest, ZeroAddressIsTheMockWithoutBuildingAnyDriver) {
  auto kind = BlockOn(getDeviceType("0.0.0.0", "pw", drivers()));
  ASSERT_TRUE(kind);
  EXPECT_EQ(*kind, "EmptyDevice");
  EXPECT_THAT(built_, IsEmpty());
  EXPECT_THAT(arp_asked_, IsEmpty());
}

TEST_F(SelectionTest, ProbeTriesCGMinerAsRootThenWhatsminer) {
  auto kind = BlockOn(getDeviceType(kIp, "s3cret-pw", drivers()));
  ASSERT_TRUE(kind);
  EXPECT_EQ(*kind, "NewCGMiner");
  ASSERT_EQ(built_.size(), 1u);
  EXPECT_EQ(built_[0].ip, kIp);
  EXPECT_EQ(built_[0].port, 4028);
  EXPECT_EQ(built_[0].user, "root");
  EXPECT_EQ(built_[0].password, "s3cret-pw");
  EXPECT_EQ(built_[0].timeoutRequest, seconds(300));
  EXPECT_EQ(built_[0].timeoutCache, seconds(300));
  EXPECT_THAT(log_.Messages("INFO"), ElementsAre("127.0.0.9 is NewCGMiner"));

  built_.clear();
  cg_types_ = {Fail("device type cannot be determined")};
  wm_types_ = {std::string("WhatsMiner M30")};
  kind = BlockOn(getDeviceType(kIp, "pw", drivers()));
  ASSERT_TRUE(kind);
  EXPECT_EQ(*kind, "Whatsminer");
  ASSERT_EQ(built_.size(), 2u);
  EXPECT_EQ(built_[1].kind, "Whatsminer");
  EXPECT_EQ(built_[1].port, 4028);
  EXPECT_EQ(built_[1].password, "pw");
  EXPECT_EQ(built_[1].timeoutRequest, seconds(300));
  EXPECT_TRUE(built_[1].downloadLog);
}

TEST_F(SelectionTest, UnrecognisedMinerWithTheRealWhatsminerShell) {
  Drivers d = drivers();
  d.newWhatsminer = {};  // the production shell: builds without traffic, never recognises
  cg_types_ = {Fail("device type cannot be determined")};
  auto kind = BlockOn(getDeviceType(kIp, "pw", d));
  ASSERT_FALSE(kind);
  EXPECT_EQ(kind.error().message(), "unknown type device ip:127.0.0.9");
  EXPECT_THAT(log_.Messages("INFO"), ElementsAre("whatsminer unavailable"));
}

TEST_F(SelectionTest, CGMinerBuilderGivingNothingFallsThroughToWhatsminer) {
  Drivers d = drivers();
  d.newCGMiner = [](std::string, int, std::string, std::string, nanoseconds, nanoseconds) {
    return ReadyTask(std::shared_ptr<interfaces::Miner>());
  };
  auto kind = BlockOn(getDeviceType(kIp, "pw", d));
  ASSERT_FALSE(kind);
  EXPECT_EQ(kind.error().message(), "unknown type device ip:127.0.0.9");
}

TEST_F(SelectionTest, NewDeviceProbesAsRootAndBuildsWithTheStoredUser) {
  auto dev = BlockOn(NewDevice(kIp, "admin", "s3cret-pw", 42, std::chrono::milliseconds(1500),
                               std::chrono::milliseconds(60000), false, true, drivers()));
  ASSERT_TRUE(dev) << dev.error().message();
  ASSERT_EQ(built_.size(), 2u);
  EXPECT_EQ(built_[0].user, "root");
  EXPECT_EQ(built_[0].timeoutRequest, seconds(300));
  EXPECT_EQ(built_[1].user, "admin");
  EXPECT_EQ(built_[1].password, "s3cret-pw");
  EXPECT_EQ(built_[1].port, 4028);
  EXPECT_EQ(built_[1].timeoutRequest, std::chrono::milliseconds(1500));
  EXPECT_EQ(built_[1].timeoutCache, std::chrono::milliseconds(60000));

  EXPECT_EQ((*dev)->GetID(), 42);
  EXPECT_EQ((*dev)->GetIP(), kIp);
  auto* wrapper = dynamic_cast<device*>(dev->get());
  ASSERT_NE(wrapper, nullptr);
  EXPECT_TRUE(wrapper->config().LoadingARP);
  EXPECT_FALSE(wrapper->config().WhatsminerDownloadLog);

  // Polled once on the final driver; the probe driver was only asked its type.
  EXPECT_EQ(built_[1].miner->Calls("GetFirmwareVersion"), 1);
  EXPECT_EQ(built_[1].miner->Calls("GetLoadingPayload"), 0);
  EXPECT_EQ(built_[0].miner->TotalCalls(), built_[0].miner->Calls("GetDeviceType"));
  EXPECT_THAT(arp_asked_, ElementsAre(kIp));

  auto p = BlockOn((*dev)->GetPayload());
  ASSERT_TRUE(p);
  EXPECT_THAT(*p, HasSubstr(R"("mac":"AA:BB:CC:00:00:01")"));
  for (const auto& line : log_.Raw()) EXPECT_THAT(line, Not(HasSubstr("s3cret-pw")));
}

TEST_F(SelectionTest, NewDeviceWhatsminerGetsItsFlagAndTimeouts) {
  cg_types_ = {Fail("no cgminer")};
  wm_types_ = {std::string("WhatsMiner")};
  auto dev = BlockOn(NewDevice(kIp, "admin", "pw", 1, std::chrono::milliseconds(700),
                               std::chrono::milliseconds(9000), false, false, drivers()));
  ASSERT_TRUE(dev);
  ASSERT_EQ(built_.size(), 3u);
  EXPECT_EQ(built_[2].kind, "Whatsminer");
  EXPECT_EQ(built_[2].timeoutRequest, std::chrono::milliseconds(700));
  EXPECT_EQ(built_[2].timeoutCache, std::chrono::milliseconds(9000));
  EXPECT_FALSE(built_[2].downloadLog);
}

TEST_F(SelectionTest, NewDeviceForAnUnknownMinerBuildsNothing) {
  cg_types_ = {Fail("no cgminer")};
  auto dev = BlockOn(NewDevice(kIp, "root", "pw", 1, std::chrono::milliseconds(300),
                               std::chrono::milliseconds(300), true, true, drivers()));
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error().message(), "unknown type device ip:127.0.0.9");
  EXPECT_EQ(built_.size(), 2u) << "only the two probes";
  EXPECT_THAT(log_.Messages("INFO"),
              ElementsAre("whatsminer unavailable", "unknown type device ip:127.0.0.9"));
}

TEST_F(SelectionTest, NewDeviceAtZeroAddressWrapsTheMock) {
  auto dev = BlockOn(NewDevice("0.0.0.0", "root", "pw", 3, std::chrono::milliseconds(300),
                               std::chrono::milliseconds(300), true, true, drivers()));
  ASSERT_TRUE(dev);
  EXPECT_THAT(built_, IsEmpty());
  EXPECT_THAT(arp_asked_, IsEmpty());
  auto p = BlockOn((*dev)->GetPayload());
  ASSERT_TRUE(p);
  EXPECT_THAT(
      *p,
      HasSubstr(R"({"id":3,"ip":"0.0.0.0","mac":"C8:11:16:00:1A:7E","firmwareVersion":"0.0.1",)"));
}

TEST_F(SelectionTest, GetDeviceInfoPaths) {
  struct Case {
    const char* name;
    std::string ip;
    std::vector<Result<std::string>> cg_types;
    std::optional<Result<std::string>> mock_type;
    Result<std::string> arp;
    Result<std::string> driver_mac;
    std::string model, mac, err;
    std::vector<std::string> info, debug;
  } cases[] = {
      {"mock",
       "0.0.0.0",
       {},
       std::nullopt,
       Fail("unused"),
       Fail("unused"),
       "Mock",
       "C8:11:16:00:1A:7E",
       "",
       {},
       {"Create new device EmptyDevice 0.0.0.0"}},
      {"ARP table",
       kIp,
       {std::string("Antminer S19")},
       std::nullopt,
       std::string("AA:BB:CC:00:00:01"),
       std::string("aa:bb:cc:00:00:09"),
       "Antminer S19",
       "AA:BB:CC:00:00:01",
       "",
       {"127.0.0.9 is NewCGMiner"},
       {"Create new device NewCGMiner 127.0.0.9"}},
      {"ARP fails, driver answers",
       kIp,
       {std::string("Antminer S19")},
       std::nullopt,
       Fail("exit status 1"),
       std::string("aa:bb:cc:00:00:09"),
       "Antminer S19",
       "aa:bb:cc:00:00:09",
       "",
       {"127.0.0.9 is NewCGMiner"},
       {"Create new device NewCGMiner 127.0.0.9",
        "GetDeviceInfo,GetMacAddress by scanner: exit status 1"}},
      {"no MAC anywhere",
       kIp,
       {std::string("Antminer S19")},
       std::nullopt,
       Fail("exit status 1"),
       Fail("mac read failed"),
       "Antminer S19",
       "",
       "mac read failed",
       {"127.0.0.9 is NewCGMiner", "GetDeviceInfo,GetMacAddress: mac read failed"},
       {"Create new device NewCGMiner 127.0.0.9",
        "GetDeviceInfo,GetMacAddress by scanner: exit status 1"}},
      // The probe's driver serves the scan: the model it read is kept, not asked again.
      {"model read once by the probe",
       kIp,
       {std::string("Antminer S19"), Fail("read timeout")},
       std::nullopt,
       std::string("AA:BB:CC:00:00:01"),
       std::string("x"),
       "Antminer S19",
       "AA:BB:CC:00:00:01",
       "",
       {"127.0.0.9 is NewCGMiner"},
       {"Create new device NewCGMiner 127.0.0.9"}},
      {"model unreadable",
       "0.0.0.0",
       {},
       Fail("read timeout"),
       Fail("unused"),
       Fail("unused"),
       "",
       "",
       "read timeout",
       {"GetDeviceInfo,GetDeviceType: read timeout"},
       {"Create new device EmptyDevice 0.0.0.0"}},
      {"nothing answers",
       kIp,
       {Fail("dial tcp: connection refused")},
       std::nullopt,
       Fail("unused"),
       Fail("unused"),
       "",
       "",
       "unknown type device ip:127.0.0.9",
       {"whatsminer unavailable", "unknown type device ip:127.0.0.9"},
       {}},
  };
  for (const auto& c : cases) {
    log_.Clear();
    built_.clear();
    cg_built_ = wm_built_ = 0;
    cg_types_ = c.cg_types;
    mock_type_ = c.mock_type;
    arp_ = c.arp;
    driver_mac_ = c.driver_mac;
    auto info = BlockOn(GetDeviceInfo(c.ip, drivers()));
    EXPECT_EQ(info.Model, c.model) << c.name;
    EXPECT_EQ(info.Mac, c.mac) << c.name;
    EXPECT_EQ(info.Err ? info.Err->message() : "", c.err) << c.name;
    EXPECT_EQ(log_.Messages("INFO"), c.info) << c.name;
    EXPECT_EQ(log_.Messages("DEBUG"), c.debug) << c.name;
    EXPECT_LE(cg_built_, 1u) << c.name << ": the probe's driver is the only one built";
  }
}

TEST_F(SelectionTest, GetDeviceInfoUsesOneDummyPasswordAsRoot) {
  auto info = BlockOn(GetDeviceInfo(kIp, drivers()));
  ASSERT_FALSE(info.Err);
  // One driver: the probe's, which the scan then asks for model and MAC.
  ASSERT_EQ(built_.size(), 1u);
  EXPECT_THAT(built_[0].password, MatchesRegex("[a-z][a-z][a-z][a-z]"));
  EXPECT_EQ(built_[0].user, "root");
  EXPECT_EQ(built_[0].timeoutRequest, seconds(300));
  EXPECT_EQ(built_[0].timeoutCache, seconds(300));
}

TEST_F(SelectionTest, CheckPasswordAsksTheDriverAsRoot) {
  auto ok = BlockOn(CheckPassword(kIp, "s3cret-pw", drivers()));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);
  // The probe's driver is asked; no second one is built.
  ASSERT_EQ(built_.size(), 1u);
  EXPECT_EQ(built_[0].user, "root");
  EXPECT_EQ(built_[0].password, "s3cret-pw");
  EXPECT_EQ(built_[0].timeoutRequest, seconds(300));
  EXPECT_EQ(built_[0].miner->Calls("CheckPassword"), 1);

  log_.Clear();
  check_ = false;
  ok = BlockOn(CheckPassword(kIp, "wrong", drivers()));
  ASSERT_TRUE(ok);
  EXPECT_FALSE(*ok);

  check_ = Fail("401 Unauthorized");
  ok = BlockOn(CheckPassword(kIp, "s3cret-pw", drivers()));
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message(), "401 Unauthorized");
  EXPECT_THAT(log_.Messages("INFO"), Contains("CheckPassword: 401 Unauthorized"));

  log_.Clear();
  cg_types_ = {Fail("refused")};
  ok = BlockOn(CheckPassword(kIp, "s3cret-pw", drivers()));
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message(), "unknown type device ip:127.0.0.9");
  EXPECT_THAT(log_.Messages("INFO"),
              ElementsAre("whatsminer unavailable", "unknown type device ip:127.0.0.9"));
  for (const auto& line : log_.Raw()) EXPECT_THAT(line, Not(HasSubstr("s3cret-pw")));
}

TEST_F(SelectionTest, CheckPasswordOnTheMock) {
  auto ok = BlockOn(CheckPassword("0.0.0.0", "anything", drivers()));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);
  EXPECT_THAT(built_, IsEmpty());
}

}  // namespace
}  // namespace velmora::device
