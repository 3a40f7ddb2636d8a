// The Braiins OS miner of the farm simulator met by the hub's own driver over real TCP and HTTP
// on loopback: detection through the whole probe order beside stock miners, the login session
// and its renewal, readings, and commands whose effect the simulator's state shows. Every
// document the driver sends is checked against the simulated endpoint's schema, which counts the
// ones it refuses. Also: the fixture folders are what the simulator writes.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "device/cgminer/cgminer.hpp"
#include "device/cgminer/family.hpp"
#include "farmsim/farmsim_client.hpp"
#include "logger/logger.hpp"
#include "support/farmsim_process.hpp"
#include "support/paths.hpp"
#include "util/event_loop.hpp"

namespace velmora::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using device::cgminer::Cgminer;
using util::BlockOn;

// Addresses of this suite only, so suites of other families can run at the same time.
constexpr const char* kBosNew = "127.15.0.2";
constexpr const char* kBosOld = "127.15.0.3";
constexpr const char* kStock = "127.15.0.4";
constexpr const char* kStockS9 = "127.15.0.5";

class BraiinsFarmTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }

  void SetUp() override {
    logger::InitLoggerWith(logger::Level::kDebug, "v1.8.0",
                           std::make_shared<logger::MemoryWriter>());
    const std::string config = std::string(R"({"miners":[)") + R"({"id":"bos","ip":")" + kBosNew +
                               R"(","family":"braiins","model":"s19j_pro"},)" +
                               R"({"id":"bos9","ip":")" + kBosOld +
                               R"(","family":"braiins","model":"s9","password":"old-pw"},)" +
                               R"({"id":"std","ip":")" + kStock + R"(","model":"s19"},)" +
                               R"({"id":"s9","ip":")" + kStockS9 + R"(","model":"s9"}]})";
    ASSERT_EQ(farm_.Start(dir_.file("farm.json"), config, {}), "");
  }

  json State(const std::string& id) {
    std::string out;
    EXPECT_EQ(farm_.Control("GET", "/miners/" + id, "", out), 200) << out;
    return json::parse(out, nullptr, false)["state"];
  }
  // Web requests the miner received so far.
  size_t WebRequests(const std::string& id) {
    std::string out;
    EXPECT_EQ(farm_.Control("GET", "/miners/" + id + "/requests", "", out), 200);
    const json log = json::parse(out, nullptr, false);
    size_t n = 0;
    for (const auto& e : log["requests"]) n += e["listener"] == "web" ? 1 : 0;
    return n;
  }
  void Patch(const std::string& id, const json& patch) {
    std::string out;
    EXPECT_EQ(farm_.Control("PATCH", "/miners/" + id, patch.dump(), out), 200) << out;
  }
  static std::shared_ptr<Cgminer> Driver(const std::string& ip, const std::string& password) {
    return BlockOn(device::cgminer::NewCGMinerWith(ip, 4028, "root", password, 5s, 5s, {}));
  }
  static device::interfaces::ControlRequest Command(const char* action, json config) {
    return {action, std::move(config)};
  }

  TempDir dir_;
  FarmsimProcess farm_;
};

TEST_F(BraiinsFarmTest, DetectionClaimsEachMinerForItsFamily) {
  struct Case {
    const char* ip;
    const char* password;
    const char* family;
    const char* model;
  };
  const std::vector<Case> cases = {
      {kBosNew, "root", "braiins", "Antminer S19j Pro"},
      {kBosOld, "old-pw", "braiins", "Antminer S9"},
      {kStock, "root", "factory", "Antminer S19j Pro"},
      {kStockS9, "root", "factory", "Antminer S9"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.ip);
    auto c = Driver(tc.ip, tc.password);
    ASSERT_NE(c->family(), nullptr);
    EXPECT_EQ(c->family()->name, tc.family);
    auto model = BlockOn(c->GetDeviceType());
    ASSERT_TRUE(model.has_value()) << model.error().message();
    EXPECT_EQ(*model, tc.model);
  }
  EXPECT_EQ(State("bos")["documents_refused"], 0);
}

TEST_F(BraiinsFarmTest, ReadingsShareOneLoginAndRenewItWhenTheMinerForgetsIt) {
  auto c = Driver(kBosOld, "old-pw");
  auto chains = BlockOn(c->GetChains());
  ASSERT_TRUE(chains.has_value()) << chains.error().message();
  ASSERT_EQ(chains->size(), 2u);
  EXPECT_FLOAT_EQ((*chains)[1].Consumption, 450);
  auto network = BlockOn(c->GetNetworkStats());
  ASSERT_TRUE(network.has_value() && network->has_value());
  EXPECT_EQ((*network)->DNSServers, "10.11.0.1,1.1.1.1");
  auto codes = BlockOn(c->GetErrorCodes());
  ASSERT_TRUE(codes.has_value()) << codes.error().message();
  EXPECT_EQ(*codes, (std::vector<std::string>{"E101", "E302"}));
  EXPECT_EQ(State("bos9")["logins"], 1);

  std::string refused;
  EXPECT_EQ(
      farm_.Control("PATCH", "/miners/bos9", R"({"drop_sessions":true,"ledd":true})", refused), 400)
      << refused;
  EXPECT_EQ(State("bos9")["sessions"], 1) << "a refused patch changes nothing";
  Patch("bos9", {{"drop_sessions", true}});
  auto mac = BlockOn(c->GetMacAddress());
  ASSERT_TRUE(mac.has_value()) << mac.error().message();
  EXPECT_EQ(*mac, "02:A5:7F:0F:00:03");
  const json state = State("bos9");
  EXPECT_EQ(state["logins"], 2);
  EXPECT_EQ(state["failed_logins"], 0);
  EXPECT_EQ(state["documents_refused"], 0);

  auto wrong = Driver(kBosOld, "not-it");
  auto checked = BlockOn(wrong->CheckPassword());
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().message(), "Invalid username or password");
  EXPECT_EQ(State("bos9")["failed_logins"], 1);
}

// The core's faults reach this family's listeners: the driver sees each as a failed read, and
// the miner answers again once the fault is cleared.
TEST_F(BraiinsFarmTest, FaultsOnEitherListener) {
  auto c = Driver(kBosNew, "root");
  struct Case {
    const char* label;
    json faults;
    bool graphql_fails;
    bool api_fails;
  };
  const std::vector<Case> cases = {
      {"web closes", {{"web", {{"close", true}}}}, true, false},
      {"web answers garbage", {{"web", {{"garbage", true}}}}, true, false},
      {"web answers late", {{"web", {{"delay_ms", 50}, {"count", 1}}}}, false, false},
      {"api down", {{"api", {{"down", true}}}}, false, true},
      {"api answers garbage", {{"api", {{"garbage", true}}}}, false, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    Patch("bos", {{"faults", tc.faults}});
    EXPECT_EQ(BlockOn(c->GetMacAddress()).has_value(), !tc.graphql_fails);
    EXPECT_EQ(BlockOn(c->GetFans()).has_value(), !tc.api_fails);
    Patch("bos", {{"faults", {{"web", nullptr}, {"api", nullptr}}}});
    EXPECT_TRUE(BlockOn(c->GetMacAddress()).has_value());
    EXPECT_TRUE(BlockOn(c->GetFans()).has_value());
  }
}

TEST_F(BraiinsFarmTest, CommandsTakeEffectOnTheMiner) {
  auto c = Driver(kBosNew, "root");
  ASSERT_TRUE(BlockOn(c->LedOn()).has_value());
  EXPECT_EQ(State("bos")["led"], true);

  const json pools = json::array({{{"url", "stratum+tcp://new.example.net:3333"},
                                   {"user", "w.9"},
                                   {"pass", "p\" } }, bos { reboot"}}});
  auto changed = BlockOn(c->ChangeMinerConfig(Command("change_miner_config", {{"pools", pools}})));
  ASSERT_TRUE(changed.has_value()) << changed.error().message();
  json groups = State("bos")["groups"];
  ASSERT_EQ(groups.size(), 1u);
  ASSERT_EQ(groups[0]["pools"].size(), 1u);
  EXPECT_EQ(groups[0]["pools"][0]["url"], "stratum+tcp://new.example.net:3333");
  EXPECT_EQ(State("bos")["reboots"], 0) << "a password travels as a variable, never as document";

  auto tuned = BlockOn(c->ChangeOverclock(
      Command("change_overclock", {{"command", "power_target"}, {"data", {{"power", 3000}}}})));
  ASSERT_TRUE(tuned.has_value()) << tuned.error().message();
  EXPECT_EQ(State("bos")["autotuning"]["mode"], "POWER_TARGET");
  EXPECT_EQ(State("bos")["autotuning"]["powerTarget"], 3000);

  const size_t before = WebRequests("bos");
  auto refused =
      BlockOn(c->ChangeMinerConfig(Command("change_miner_config", {{"pools", json::array()}})));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(WebRequests("bos"), before);

  ASSERT_TRUE(BlockOn(c->StopMining()).has_value());
  EXPECT_EQ(State("bos")["mining"], false);
  // The stop closed the session: readings fail at once instead of reaching the miner.
  EXPECT_FALSE(BlockOn(c->GetMacAddress()).has_value());
  EXPECT_EQ(WebRequests("bos"), before + 1);
  EXPECT_EQ(State("bos")["documents_refused"], 0);
}

TEST_F(BraiinsFarmTest, PasswordAndNetworkChanges) {
  auto c = Driver(kBosOld, "old-pw");
  auto changed = BlockOn(c->ChangePassword(Command("change_password", {{"new", "n3w-pw"}})));
  ASSERT_TRUE(changed.has_value()) << changed.error().message();
  EXPECT_EQ(State("bos9")["password_changes"], 1);
  auto fresh = Driver(kBosOld, "n3w-pw");
  auto checked = BlockOn(fresh->CheckPassword());
  ASSERT_TRUE(checked.has_value()) << checked.error().message();

  auto dhcp =
      BlockOn(fresh->ChangeNetworkConfig(Command("change_network_config", {{"protocol", "dhcp"}})));
  ASSERT_TRUE(dhcp.has_value()) << dhcp.error().message();
  EXPECT_EQ(State("bos9")["network"]["dhcp"], true);
  EXPECT_EQ(State("bos9")["documents_refused"], 0);
}

// The fixture folders are what the simulator serves; regenerating them must change nothing.
TEST(BraiinsFixtures, DumpMatchesCommittedFolders) {
  const std::vector<std::pair<std::string, std::string>> folders = {
      {"s19j_pro", "antminer_s19j_pro__boser_23.10.1__01"},
      {"s9", "antminer_s9__boser_22.08.1__01"},
  };
  for (const auto& [model, folder] : folders) {
    SCOPED_TRACE(folder);
    TempDir tmp;
    const std::filesystem::path out = std::filesystem::path(tmp.path()) / folder;
    ASSERT_EQ(RunProgram({FarmsimBinary(), "--dump-fixture", out.string(), "--family", "braiins",
                          "--model", model}),
              0);
    const std::filesystem::path committed = SourcePath("tests/fixtures/braiins/" + folder);
    std::vector<std::string> want, got;
    for (const auto& e : std::filesystem::directory_iterator(committed)) {
      const auto name = e.path().filename().string();
      if (name != "expected_payload.json" && name != "meta.json") want.push_back(name);
    }
    for (const auto& e : std::filesystem::directory_iterator(out)) {
      got.push_back(e.path().filename().string());
    }
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got, want);
    for (const auto& name : want)
      EXPECT_EQ(ReadFile(out / name), ReadFile(committed / name)) << name;
  }
}

}  // namespace
}  // namespace velmora::testing
