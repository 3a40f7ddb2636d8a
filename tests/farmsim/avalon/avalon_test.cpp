// The Avalon family of the farm simulator as the hub's driver meets it over real TCP and HTTP on
// loopback: detection through every family's probe beside a stock miner, readings, commands that
// change what the next reading shows, faults, and the fixture folders the simulator writes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/cgminer/api.hpp"
#include "device/cgminer/avalon/avalon_api.hpp"
#include "device/cgminer/cgminer.hpp"
#include "device/cgminer/family.hpp"
#include "farmsim/farmsim_client.hpp"
#include "support/farmsim_process.hpp"
#include "support/paths.hpp"
#include "util/event_loop.hpp"

namespace velmora::testing {
namespace {

using device::cgminer::Cgminer;
using device::cgminer::ControlRequest;
using device::cgminer::Dialer;
using device::cgminer::NetDialer;
using device::cgminer::Seams;
using ::testing::ElementsAre;
using util::BlockOn;

// Dials one fixed address whatever the driver asks for: each simulated miner's API has a port of
// its own, while the driver's host carries the miner's web port.
class FixedDialer final : public Dialer {
 public:
  FixedDialer(std::string address, std::chrono::nanoseconds timeout)
      : address_(std::move(address)), net_(timeout) {}
  Task<Result<std::unique_ptr<device::cgminer::Conn>>> Dial(std::string network,
                                                            std::string) override {
    return net_.Dial(std::move(network), address_);
  }

 private:
  const std::string address_;
  NetDialer net_;
};

class AvalonFarmsimTest : public FarmsimTest {
 protected:
  void SetUp() override {
    const std::string config = R"({"miners":[
      {"id":"a1246","ip":"127.0.0.2","family":"avalon","model":"1246"},
      {"id":"a1066","ip":"127.0.0.3","family":"avalon","model":"1066"},
      {"id":"std","ip":"127.0.0.4","model":"s19"}]})";
    std::string problem =
        farm_.Start(dir_.file("farm.json"), config, {"--api-port", "0", "--web-port", "0"});
    ASSERT_EQ(problem, "");
    for (const char* id : {"a1246", "a1066", "std"}) miners_[id] = Locate(id);
  }

  // The driver as the hub builds it, detection included, with the simulator's ports.
  std::shared_ptr<Cgminer> Detect(const std::string& id) {
    const Miner& m = miners_[id];
    const std::chrono::seconds timeout(5);
    auto dialer = std::make_shared<FixedDialer>(m.ip + ":" + std::to_string(m.api), timeout);
    return BlockOn(device::cgminer::NewCGMinerWith(m.ip + ":" + std::to_string(m.web), m.api,
                                                   "root", "root", timeout, std::chrono::minutes(5),
                                                   Seams{dialer, nullptr, nullptr, nullptr}));
  }

  // The "ascset" parameters miner `id` received since the last call.
  std::vector<std::string> AscsetSeen(const std::string& id) {
    std::vector<std::string> out;
    json log = ControlJson("GET", "/miners/" + id + "/requests", "", 200)["requests"];
    for (const auto& r : log) {
      if (r.value("command", "") != "ascset") continue;
      json request = json::parse(r.value("raw", ""), nullptr, false);
      out.push_back(request.value("parameter", ""));
    }
    ControlJson("DELETE", "/miners/" + id + "/requests", "", 200);
    return out;
  }
};

struct DetectCase {
  const char* id;
  const char* family;
  const char* type;
};

TEST_F(AvalonFarmsimTest, DetectionClaimsAvalonBesideStock) {
  const std::vector<DetectCase> cases = {
      {"a1246", "avalon", "AvalonMiner 1246"},
      {"a1066", "avalon", "AvalonMiner 1066"},
      {"std", "factory", "Antminer S19j Pro"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.id);
    auto c = Detect(tc.id);
    ASSERT_NE(c->family(), nullptr);
    EXPECT_EQ(c->family()->name, tc.family);
    auto type = BlockOn(c->GetDeviceType());
    ASSERT_TRUE(type.has_value()) << type.error().message();
    EXPECT_EQ(*type, tc.type);
  }
  auto c = Detect("a1246");
  EXPECT_EQ(BlockOn(c->GetMacAddress()).value_or(""), "b4:a2:eb:00:00:02");
  EXPECT_EQ(BlockOn(c->GetFirmwareVersion()).value_or(""), "21052201_4ec6bb0_61407fa");
  auto chains = BlockOn(c->GetChains());
  ASSERT_TRUE(chains.has_value()) << chains.error().message();
  ASSERT_EQ(chains->size(), 3u);
  EXPECT_EQ((*chains)[0].Rate, 30411.52f);
  auto net = BlockOn(c->GetNetworkStats());
  ASSERT_TRUE(net.has_value() && net->has_value());
  EXPECT_EQ((*net)->DNSServers, "8.8.8.8,8.8.4.4");
  auto log = BlockOn(c->GetSystemLog());
  ASSERT_TRUE(log.has_value()) << log.error().message();
  EXPECT_NE(log->find("Started cgminer"), std::string::npos);
}

TEST_F(AvalonFarmsimTest, CommandsChangeWhatTheNextReadingShows) {
  auto c = Detect("a1246");
  AscsetSeen("a1246");

  ASSERT_TRUE(BlockOn(c->LedOn()).has_value());
  EXPECT_TRUE(BlockOn(c->GetLedInfo()).value_or(false));
  ASSERT_TRUE(BlockOn(c->LedOff()).has_value());
  EXPECT_FALSE(BlockOn(c->GetLedInfo()).value_or(true));

  ASSERT_TRUE(BlockOn(c->StopMining()).has_value());
  EXPECT_FALSE(BlockOn(c->GetCMGStatus()).value_or(true));
  ASSERT_TRUE(BlockOn(c->StartMining()).has_value());
  EXPECT_TRUE(BlockOn(c->GetCMGStatus()).value_or(false));
  EXPECT_EQ(State("a1246")["reboots"], 1);

  ASSERT_TRUE(BlockOn(c->ChangeOverclock(ControlRequest{
                          "change_overclock", json{{"data", {{"profile_name", "normal"}}}}}))
                  .has_value());
  EXPECT_EQ(
      BlockOn(c->GetProfileOverclocking()).value_or(""),
      R"({"avalon":{"profile_data":["normal mode","performance mode"],"currentMode":"normal mode"}})");

  // A new address restarts the miner (which stays where it is).
  const json network = {{"protocol", "static"},
                        {"ip", "127.0.0.12"},
                        {"mask", "255.255.255.0"},
                        {"gateway", "127.0.0.1"},
                        {"dnsservers", "9.9.9.9"}};
  ASSERT_TRUE(BlockOn(c->ChangeNetworkConfig(ControlRequest{"change_network", network})));
  EXPECT_THAT(
      AscsetSeen("a1246"),
      ElementsAre("0,led,1-1", "0,led,1-255", "0,led,1-0", "0,led,1-255", "0,hashpower,0",
                  "0,reboot,0", "0,0", "0,reboot,0", "0,255",
                  "0,ip,s,127.0.0.12, 255.255.255.0, 127.0.0.1", "0,dns, 9.9.9.9", "0,reboot,0"));
  auto net = BlockOn(c->GetNetworkStats());
  ASSERT_TRUE(net.has_value() && net->has_value());
  EXPECT_FALSE((*net)->DHCP);
  EXPECT_EQ((*net)->Netmask, "255.255.255.0");
  EXPECT_EQ((*net)->DNSServers, "9.9.9.9");

  json pools = json::array();
  for (const char* url :
       {"stratum+tcp://n1:3333", "stratum+tcp://n2:3333", "stratum+tcp://n3:3333"})
    pools.push_back({{"url", url}, {"user", "w.1"}, {"pass", "p"}});
  auto changed =
      BlockOn(c->ChangeMinerConfig(ControlRequest{"change_pools", json{{"pools", pools}}}));
  ASSERT_TRUE(changed.has_value()) << changed.error().message();
  auto read = BlockOn(c->Pools());
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->size(), 3u);
  EXPECT_EQ((*read)[2].URL, "stratum+tcp://n3:3333");

  ASSERT_TRUE(BlockOn(c->ChangePassword(ControlRequest{"change_password", json{{"new", "n3w"}}})));
  json state = State("a1246");
  EXPECT_EQ(state["password_changes"], 1);
  EXPECT_EQ(state.dump().find("n3w"), std::string::npos);
}

TEST_F(AvalonFarmsimTest, FaultsFailTheReadersWithoutHarm) {
  auto c = Detect("a1246");
  const std::vector<const char*> faults = {R"({"close":true})", R"({"garbage":true})",
                                           R"({"down":true})"};
  for (const char* fault : faults) {
    SCOPED_TRACE(fault);
    ControlJson("PATCH", "/miners/a1246", std::string(R"({"faults":{"api":)") + fault + "}}", 200);
    EXPECT_FALSE(BlockOn(c->GetChains()).has_value());
    EXPECT_FALSE(BlockOn(c->GetLedInfo()).has_value());
    ControlJson("PATCH", "/miners/a1246", R"({"faults":{"api":null}})", 200);
    EXPECT_TRUE(BlockOn(c->GetChains()).has_value());
  }
}

TEST_F(AvalonFarmsimTest, DumpedFixturesMatchTheCommittedFolders) {
  const std::vector<std::pair<std::string, std::string>> folders = {
      {"1246", "avalonminer_1246__21052201__01"}, {"1066", "avalonminer_1066__20122801__01"}};
  for (const auto& [model, folder] : folders) {
    SCOPED_TRACE(folder);
    TempDir tmp;
    std::filesystem::path out = std::filesystem::path(tmp.path()) / folder;
    ASSERT_EQ(RunProgram({FarmsimBinary(), "--dump-fixture", out.string(), "--family", "avalon",
                          "--model", model}),
              0);
    std::filesystem::path committed = SourcePath("tests/fixtures/avalon/" + folder);
    std::vector<std::string> want, got;
    for (const auto& e : std::filesystem::directory_iterator(committed)) {
      const auto name = e.path().filename();
      if (name != "expected_payload.json" && name != "meta.json") want.push_back(name);
    }
    for (const auto& e : std::filesystem::directory_iterator(out))
      got.push_back(e.path().filename());
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got, want);
    for (const auto& name : want)
      EXPECT_EQ(ReadFile(out / name), ReadFile(committed / name)) << name;
  }
}

}  // namespace
}  // namespace velmora::testing
