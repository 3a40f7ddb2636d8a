// The MSK driver against simulated MSK miners next to a stock miner, over the real transports
// (cgminer API on 4028, web API on 80, on loopback addresses of their own): detection, the
// payload the fixture folders expect, commands taking effect, sessions the miner ends, faults.
// Needs the built simulator and root for port 80.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/cgminer/cgminer.hpp"
#include "device/cgminer/msk/msk_api.hpp"
#include "device/device.hpp"
#include "logger/logger.hpp"
#include "support/fake_miner.hpp"
#include "support/farmsim_process.hpp"
#include "support/fixture_transport.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "util/event_loop.hpp"

namespace velmora::device::cgminer {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using util::BlockOn;

constexpr char kL7[] = "127.0.17.2";
constexpr char kS19[] = "127.0.17.3";
constexpr char kStock[] = "127.0.17.4";
constexpr char kArpMac[] = "02:00:5E:10:00:01";

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

ControlRequest Command(const char* action, json config) {
  ControlRequest r;
  r.Action = action;
  r.Config = std::move(config);
  return r;
}

class MskSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct stat st {};
    if (::stat(velmora::testing::FarmsimBinary().c_str(), &st) != 0) {
      GTEST_SKIP() << "farm simulator not built";
    }
    if (::geteuid() != 0) GTEST_SKIP() << "port 80 needs root";
    log_ = std::make_shared<logger::MemoryWriter>();
    logger::InitLoggerWith(logger::Level::kDebug, "v1.8.0", log_);
    const std::string started = farm_.Start(
        dir_.file("farm.json"),
        R"({"defaults":{"fixed_time":1700000000},"miners":[)"
        R"({"id":"l7","ip":"127.0.17.2","family":"msk","model":"l7"},)"
        R"({"id":"s19","ip":"127.0.17.3","family":"msk","model":"s19","password":"pw-17"},)"
        R"({"id":"stock","ip":"127.0.17.4","model":"s19"}]})",
        {});
    ASSERT_TRUE(started.empty()) << started;
  }

  std::shared_ptr<Cgminer> Driver(const char* ip, const char* password = "root") {
    return BlockOn(NewCGMinerWith(ip, 4028, "root", password, 5s, 5s, Seams{}));
  }

  json State(const std::string& id) {
    std::string body;
    EXPECT_EQ(farm_.Control("GET", "/miners/" + id, "", body), 200);
    return json::parse(body, nullptr, false)["state"];
  }

  // "METHOD path" of every web request the miner received since the log was last cleared.
  std::vector<std::string> WebRequests(const std::string& id) {
    std::string body;
    EXPECT_EQ(farm_.Control("GET", "/miners/" + id + "/requests", "", body), 200);
    std::vector<std::string> out;
    const json log = json::parse(body, nullptr, false);
    for (const auto& r : log["requests"]) {
      if (r.value("listener", "") == "web") {
        out.push_back(r.value("method", "") + " " + r.value("path", ""));
      }
    }
    return out;
  }

  void ClearRequests(const std::string& id) {
    std::string body;
    farm_.Control("DELETE", "/miners/" + id + "/requests", "", body);
  }

  void Patch(const std::string& id, const std::string& patch) {
    std::string body;
    ASSERT_EQ(farm_.Control("PATCH", "/miners/" + id, patch, body), 200) << body;
  }

  std::shared_ptr<logger::MemoryWriter> log_;
  velmora::testing::TempDir dir_;
  velmora::testing::FarmsimProcess farm_;
};

TEST_F(MskSimTest, DetectionAndPayloadNextToAStockMiner) {
  struct Case {
    const char* ip;
    const char* password;
    const char* family;
    const char* model;
    const char* folder;  // fixture whose payload the miner must give, or nullptr
  };
  const std::vector<Case> cases = {
      {kL7, "root", "msk", "L7", "msk/l7__msk_2.0.0__01"},
      {kS19, "pw-17", "msk", "Antminer S19j Pro", "msk/antminer_s19j_pro__msk_2.0.0__01"},
      // A wrong password still identifies the firmware.
      {kS19, "wrong", "msk", "Antminer S19j Pro", nullptr},
      {kStock, "root", "factory", "Antminer S19j Pro", nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.ip) + " " + tc.password);
    ::testing::internal::CaptureStdout();
    auto c = Driver(tc.ip, tc.password);
    (void)::testing::internal::GetCapturedStdout();
    ASSERT_NE(c->family(), nullptr);
    EXPECT_EQ(c->family()->name, tc.family);
    auto model = BlockOn(c->GetDeviceType());
    ASSERT_TRUE(model.has_value()) << model.error().message();
    EXPECT_EQ(*model, tc.model);
    if (tc.folder == nullptr) continue;

    device wrapper(c, 1001, tc.ip, ConfigDevice{5s, 5s, false, true}, [](std::string) {
      return velmora::testing::ReadyTask(Result<std::string>(kArpMac));
    });
    auto payload = BlockOn(wrapper.GetPayload());
    ASSERT_TRUE(payload.has_value()) << payload.error().message();
    std::string expected = velmora::testing::ReadFile(velmora::testing::FixturePath(tc.folder) +
                                                      "/expected_payload.json");
    ASSERT_FALSE(expected.empty());
    ReplaceAll(expected, "127.0.0.2", tc.ip);
    EXPECT_EQ(*payload, expected);
  }
}

TEST_F(MskSimTest, CommandsTakeEffectOnTheMiner) {
  auto c = Driver(kL7);
  ASSERT_TRUE(BlockOn(c->StopMining()).has_value());
  EXPECT_FALSE(State("l7")["mining"].get<bool>());
  ASSERT_TRUE(BlockOn(c->LedOn()).has_value());
  EXPECT_TRUE(State("l7")["led"].get<bool>());
  auto lit = BlockOn(c->GetLedInfo());
  ASSERT_TRUE(lit.has_value());
  EXPECT_TRUE(*lit);
  ASSERT_TRUE(BlockOn(c->LedOff()).has_value());
  EXPECT_FALSE(State("l7")["led"].get<bool>());

  ASSERT_TRUE(BlockOn(c->StartMining()).has_value());
  EXPECT_TRUE(State("l7")["mining"].get<bool>());
  EXPECT_FALSE(c->GetLoadingPayload());

  const json pools =
      json::array({json{{"url", "stratum+tcp://new:3333"}, {"user", "w"}, {"pass", "p"}},
                   json{{"url", "b"}, {"user", "u"}, {"pass", "q"}}});
  ASSERT_TRUE(BlockOn(c->ChangeMinerConfig(Command("change_miner_config", {{"pools", pools}})))
                  .has_value());
  const json state = State("l7");
  ASSERT_EQ(state["pools"].size(), 2u);
  EXPECT_EQ(state["pools"][0]["url"], "stratum+tcp://new:3333");
  EXPECT_EQ(state["pools"][1]["user"], "u");
}

// A reboot ends the miner's sessions: the next request logs in again instead of staying deaf.
TEST_F(MskSimTest, RebootEndsTheSessionAndTheDriverLogsInAgain) {
  auto c = Driver(kL7);
  ClearRequests("l7");
  ASSERT_TRUE(BlockOn(c->RebootDevice()).has_value());
  EXPECT_EQ(State("l7")["reboots"], 1);
  EXPECT_FALSE(c->GetLoadingPayload());

  auto refused = BlockOn(c->GetNetworkStats());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "session expired: status 401");
  auto network = BlockOn(c->GetNetworkStats());
  ASSERT_TRUE(network.has_value()) << network.error().message();
  EXPECT_EQ((*network)->Ipaddress, kL7);
  EXPECT_THAT(WebRequests("l7"),
              ::testing::ElementsAre("POST /api/reboot", "GET /api/get_network",
                                     "POST /admin/login", "GET /api/get_network"));
}

TEST_F(MskSimTest, PasswordChangeIsStoredByTheMiner) {
  auto c = Driver(kS19, "pw-17");
  ASSERT_TRUE(BlockOn(c->ChangePassword(
                          Command("change_password", {{"current", "pw-17"}, {"new", "pw-18"}})))
                  .has_value());
  EXPECT_EQ(State("s19")["password_changes"], 1);
  EXPECT_FALSE(c->State<MskState>().isAuthenticatedMSK.load());
  // This driver still holds the old password; a driver built with the new one is let in.
  auto old = BlockOn(c->CheckPassword());
  EXPECT_FALSE(old.has_value());
  auto renewed = BlockOn(Driver(kS19, "pw-18")->CheckPassword());
  ASSERT_TRUE(renewed.has_value());
  EXPECT_TRUE(*renewed);
  for (const auto& line : log_->Lines()) {
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("pw-17")));
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("pw-18")));
  }
}

TEST_F(MskSimTest, FaultsFailTheReadsTheyHit) {
  auto c = Driver(kL7);
  Patch("l7", R"({"faults":{"web":{"close":true}}})");
  EXPECT_FALSE(BlockOn(c->GetNetworkStats()).has_value());
  EXPECT_FALSE(BlockOn(c->GetChains()).has_value());  // needs the power list too
  auto chips = BlockOn(c->GetChips());
  EXPECT_TRUE(chips.has_value());  // the cgminer API alone

  Patch("l7", R"({"faults":{"web":null,"api":{"garbage":true,"only":["stats"]}}})");
  EXPECT_FALSE(BlockOn(c->GetChips()).has_value());
  EXPECT_TRUE(BlockOn(c->Pools()).has_value());
  EXPECT_TRUE(BlockOn(c->GetKernelLog()).has_value());
}

}  // namespace
}  // namespace velmora::device::cgminer
