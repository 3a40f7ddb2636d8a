// The LuxOS driver against simulated LuxOS miners beside stock miners, over real TCP on loopback:
// detection through every family's probe, controls that change the miner's state, the session
// rules (a session left open, one the miner ended, two commands at once), and the fixture folders
// the simulator writes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/cgminer/cgminer.hpp"
#include "device/cgminer/family.hpp"
#include "farmsim/farmsim_client.hpp"
#include "logger/logger.hpp"
#include "support/farmsim_process.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "util/event_loop.hpp"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;
using device::cgminer::Cgminer;
using device::interfaces::ControlRequest;
using ::testing::ElementsAre;
using util::BlockOn;

// Addresses of their own, so the log listener's fixed port 8080 meets no other test's miner.
constexpr const char* kLux19 = "127.0.14.2";
constexpr const char* kLux9 = "127.0.14.3";
constexpr const char* kStock19 = "127.0.14.4";
constexpr const char* kStock9 = "127.0.14.5";

class LuxorFarm : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::InitLoggerWith(logger::Level::kDebug, "v1.8.0",
                           std::make_shared<logger::MemoryWriter>());
    if (!std::filesystem::exists(FarmsimBinary())) GTEST_SKIP() << "farm simulator not built";
    const json config =
        json::parse(R"({"miners":[{"id":"lux19","ip":"127.0.14.2","family":"luxor","model":"s19"},)"
                    R"({"id":"lux9","ip":"127.0.14.3","family":"luxor","model":"s9"},)"
                    R"({"id":"stock19","ip":"127.0.14.4","model":"s19"},)"
                    R"({"id":"stock9","ip":"127.0.14.5","model":"s9"}]})");
    const std::string problem =
        farm_.Start(dir_.file("farm.json"), config.dump(), {"--api-port", "0", "--web-port", "0"});
    ASSERT_EQ(problem, "");
    const json miners = Control("GET", "/miners");
    for (const auto& m : miners["miners"]) {
      api_ports_[m["ip"].get<std::string>()] = m["ports"]["api"].get<int>();
    }
    ASSERT_EQ(api_ports_.size(), 4u) << miners.dump();
  }

  json Control(const std::string& method, const std::string& path, const json& body = nullptr) {
    std::string out;
    const long status = farm_.Control(method, path, body.is_null() ? "" : body.dump(), out);
    EXPECT_GE(status, 200);
    EXPECT_LT(status, 300) << out;
    return json::parse(out, nullptr, false);
  }
  json State(const std::string& id) { return Control("GET", "/miners/" + id)["state"]; }

  // The cgminer requests a miner received since the last call, as "command parameter".
  std::vector<std::string> Commands(const std::string& id) {
    std::vector<std::string> out;
    const json log = Control("GET", "/miners/" + id + "/requests");
    for (const auto& r : log["requests"]) {
      if (r.value("protocol", "") != "cgminer") continue;
      json request = json::parse(r.value("raw", ""), nullptr, false);
      std::string line = request.value("command", "?");
      const std::string parameter = request.value("parameter", "");
      if (!parameter.empty()) line += " " + parameter;
      out.push_back(line);
    }
    Control("DELETE", "/miners/" + id + "/requests");
    return out;
  }

  std::shared_ptr<Cgminer> Driver(const std::string& ip) {
    ::testing::internal::CaptureStdout();
    auto c = BlockOn(
        device::cgminer::NewCGMinerWith(ip, api_ports_.at(ip), "root", "root", 3s, 1min, {}));
    (void)::testing::internal::GetCapturedStdout();
    return c;
  }

  // A raw logon, as a client that never logs off leaves it; answers the session ID.
  std::string RawLogon(const std::string& ip) {
    Exchange ex = TcpExchange(ip, api_ports_.at(ip), {R"({"command":"logon"})"}, true);
    std::string text = ex.reply;
    while (!text.empty() && text.back() == '\0') text.pop_back();
    json reply = json::parse(text, nullptr, false);
    return reply["SESSION"][0].value("SessionID", "");
  }

  Status Quietly(const std::function<Task<Status>()>& op) {
    ::testing::internal::CaptureStdout();
    Status s = BlockOn(op());
    (void)::testing::internal::GetCapturedStdout();
    return s;
  }

  TempDir dir_;
  FarmsimProcess farm_;
  std::map<std::string, int> api_ports_;
};

TEST_F(LuxorFarm, DetectionClaimsLuxosBesideStockMiners) {
  struct Case {
    const char* ip;
    const char* family;
    const char* model;
    const char* version;
  };
  for (const Case& k :
       {Case{kLux19, "luxor", "Antminer S19j Pro", "LUXminer.2024.5.1.145927-3e3b0cd2"},
        Case{kLux9, "luxor", "Antminer S9", "2022.11.23"},
        Case{kStock19, "factory", "Antminer S19j Pro", "4.9.2"},
        Case{kStock9, "factory", "Antminer S9", "2.0.0"}}) {
    SCOPED_TRACE(k.ip);
    auto c = Driver(k.ip);
    ASSERT_NE(c->family(), nullptr);
    EXPECT_EQ(c->family()->name, k.family);
    auto model = BlockOn(c->GetDeviceType());
    ASSERT_TRUE(model.has_value()) << model.error().message();
    EXPECT_EQ(*model, k.model);
    auto version = BlockOn(c->GetFirmwareVersion());
    ASSERT_TRUE(version.has_value()) << version.error().message();
    EXPECT_EQ(*version, k.version);
  }
  // The LuxOS reads over the wire: the idle board of the S9 is left out, the log comes from 8080.
  auto c = Driver(kLux9);
  auto chains = BlockOn(c->GetChains());
  ASSERT_TRUE(chains.has_value()) << chains.error().message();
  ASSERT_EQ(chains->size(), 2u);
  EXPECT_FLOAT_EQ((*chains)[1].Voltage, 860.0F);  // board position 1 is asked for the second board
  auto log = BlockOn(c->GetKernelLog());
  ASSERT_TRUE(log.has_value()) << log.error().message();
  EXPECT_NE(log->find("(40/40)\n\n"), std::string::npos);
  auto cooling = BlockOn(c->GetCooling());
  ASSERT_TRUE(cooling.has_value());
  EXPECT_TRUE(*cooling);
}

TEST_F(LuxorFarm, ControlsChangeTheMiner) {
  auto c = Driver(kLux19);
  Commands("lux19");
  struct Case {
    const char* name;
    std::function<Task<Status>()> op;
    std::vector<std::string> commands;  // after logon, before logoff SID
    const char* key;
    json value;
  };
  auto request = [](const char* action, json config) {
    return std::make_shared<ControlRequest>(ControlRequest{action, std::move(config)});
  };
  auto profile = request("change_overclock",
                         {{"command", "set_profile"}, {"data", {{"profile_name", "415MHz"}}}});
  auto fixed = request("change_network_config", {{"protocol", "static"},
                                                 {"ip", kLux19},
                                                 {"mask", "255.255.0.0"},
                                                 {"gateway", "127.0.0.1"},
                                                 {"dnsservers", "1.1.1.1,8.8.8.8"}});
  auto dhcp = request("change_network_config", {{"protocol", "dhcp"}});
  const std::vector<Case> cases = {
      {"led on", [&] { return c->LedOn(); }, {"ledset SID,red,on"}, "led", "on"},
      {"blink", [&] { return c->ToggleLed(); }, {"ledset SID,red,blink"}, "led", "blink"},
      {"stop", [&] { return c->StopMining(); }, {"curtail SID,sleep"}, "mining", false},
      {"start", [&] { return c->StartMining(); }, {"curtail SID,wakeup"}, "mining", true},
      {"profile",
       [&] { return c->ChangeOverclock(*profile); },
       {"profileset SID,415MHz"},
       "profile",
       "415MHz"},
      {"static",
       [&] { return c->ChangeNetworkConfig(*fixed); },
       {std::string("netset SID,dhcp=false,hostname=Antminer,ipaddress=") + kLux19 +
        ",netmask=255.255.0.0,gateway=127.0.0.1,dnsservers=1.1.1.1;8.8.8.8"},
       "network",
       json{{"dhcp", false},
            {"ipaddress", kLux19},
            {"netmask", "255.255.0.0"},
            {"gateway", "127.0.0.1"},
            {"dnsservers", "1.1.1.1;8.8.8.8"}}},
      {"dhcp",
       [&] { return c->ChangeNetworkConfig(*dhcp); },
       {"netset SID,dhcp=true"},
       "network",
       json{{"dhcp", true},
            {"ipaddress", kLux19},
            {"netmask", "255.255.0.0"},
            {"gateway", "127.0.0.1"},
            {"dnsservers", "1.1.1.1;8.8.8.8"}}},
      {"restart", [&] { return c->RebootMiner(); }, {"resetminer SID"}, "miner_restarts", 1},
      {"reboot", [&] { return c->RebootDevice(); }, {"rebootdevice SID"}, "reboots", 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const int opened = State("lux19")["sessions_opened"].get<int>();
    ASSERT_TRUE(Quietly(tc.op).has_value());
    EXPECT_EQ(State("lux19")[tc.key], tc.value);
    EXPECT_EQ(State("lux19")["sessions_opened"], opened + 1);
    std::vector<std::string> want = {"logon"};
    want.insert(want.end(), tc.commands.begin(), tc.commands.end());
    // A reboot ends the session on the miner, so its logoff is refused; the command stands.
    want.push_back("logoff SID");
    const auto got = Commands("lux19");
    ASSERT_EQ(got.size(), want.size());
    // The session ID is the logoff's parameter.
    const std::string sid = got.back().substr(std::string("logoff ").size());
    EXPECT_FALSE(sid.empty());
    std::vector<std::string> named;
    for (auto line : got) {
      if (auto at = line.find(sid); at != std::string::npos) line.replace(at, sid.size(), "SID");
      named.push_back(line);
    }
    EXPECT_EQ(named, want);
  }

  // Pools go without a session.
  auto pools =
      request("change_miner_config",
              {{"pools",
                {{{"url", "stratum+tcp://a.test:3333"}, {"user", "w1"}, {"pass", "p1"}},
                 {{"url", "stratum+tcp://b.test:3333"}, {"user", "w2"}, {"pass", "p2"}},
                 {{"url", "stratum+tcp://c.test:3333"}, {"user", "w3"}, {"pass", "p3"}}}}});
  ASSERT_TRUE(Quietly([&] { return c->ChangeMinerConfig(*pools); }).has_value());
  std::vector<std::string> urls;
  const json state = State("lux19");
  for (const auto& p : state["pools"]) urls.push_back(p["url"].get<std::string>());
  EXPECT_THAT(urls, ElementsAre("stratum+tcp://a.test:3333", "stratum+tcp://b.test:3333",
                                "stratum+tcp://c.test:3333"));
  EXPECT_THAT(Commands("lux19"), ElementsAre("removepool 2", "removepool 1", "removepool 0",
                                             "addpool stratum+tcp://a.test:3333,w1,p1,0",
                                             "addpool stratum+tcp://b.test:3333,w2,p2,0",
                                             "addpool stratum+tcp://c.test:3333,w3,p3,0"));

  // A new profile, then the mining program restarts.
  auto created =
      request("change_overclock",
              {{"command", "set_new_profile"},
               {"data", {{"profile_name", "quiet"}, {"frequency", 480}, {"voltage", 12.9}}}});
  const int restarts = State("lux19")["miner_restarts"].get<int>();
  ASSERT_TRUE(Quietly([&] { return c->ChangeOverclock(*created); }).has_value());
  const json after = State("lux19");
  EXPECT_EQ(after["profiles"].back(),
            json({{"name", "quiet"}, {"frequency", 480}, {"voltage", 12.9}}));
  EXPECT_EQ(after["miner_restarts"], restarts + 1);
}

TEST_F(LuxorFarm, SessionsLeftOpenOrEndedByTheMiner) {
  auto c = Driver(kLux9);
  // A session still open from an earlier client: the logon finds none, "kill" ends the old one.
  const std::string stale = RawLogon(kLux9);
  ASSERT_FALSE(stale.empty());
  Commands("lux9");
  ASSERT_TRUE(Quietly([&] { return c->LedOn(); }).has_value());
  auto got = Commands("lux9");
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], "logon");
  EXPECT_EQ(got[1], "kill");
  EXPECT_EQ(got[2], "logon");
  EXPECT_EQ(State("lux9")["led"], "on");

  // The miner ends a session on its side: the next command opens a new one without "kill".
  ASSERT_FALSE(RawLogon(kLux9).empty());
  Control("PATCH", "/miners/lux9", {{"end_session", true}});
  EXPECT_EQ(State("lux9")["session_open"], false);
  Commands("lux9");
  ASSERT_TRUE(Quietly([&] { return c->LedOff(); }).has_value());
  got = Commands("lux9");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "logon");
  EXPECT_EQ(got[1].rfind("ledset ", 0), 0u);
  EXPECT_EQ(State("lux9")["led"], "off");
  EXPECT_EQ(State("lux9")["session_open"], false);
}

// Two commands at once on one miner run one session after the other, so both take effect.
TEST_F(LuxorFarm, CommandsAtOnceShareTheSessionInTurn) {
  auto c = Driver(kLux19);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    Commands("lux19");
    Status led, stop;
    ::testing::internal::CaptureStdout();
    std::thread a([&] { led = BlockOn(c->LedOn()); });
    std::thread b([&] { stop = BlockOn(c->StopMining()); });
    a.join();
    b.join();
    (void)::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(led.has_value());
    ASSERT_TRUE(stop.has_value());
    const json state = State("lux19");
    EXPECT_EQ(state["led"], "on");
    EXPECT_EQ(state["mining"], false);
    const auto got = Commands("lux19");
    ASSERT_EQ(got.size(), 6u);
    for (size_t i = 0; i < got.size(); i += 3) {
      EXPECT_EQ(got[i], "logon");
      EXPECT_EQ(got[i + 2].rfind("logoff ", 0), 0u) << got[i + 2];
    }
    // Set the miner back for the next round.
    ASSERT_TRUE(Quietly([&] { return c->LedOff(); }).has_value());
    ASSERT_TRUE(Quietly([&] { return c->StartMining(); }).has_value());
  }
}

// The simulator's faults reach the LuxOS reads through both listeners.
TEST_F(LuxorFarm, FaultsOnTheApiAndLogListeners) {
  struct Case {
    const char* name;
    json faults;
    bool chains_fail;
    bool log_fails;
  };
  const std::vector<Case> cases = {
      {"power answer garbled", {{"api", {{"garbage", true}, {"only", {"power"}}}}}, true, false},
      {"voltage connection closed",
       {{"api", {{"close", true}, {"only", {"voltageget"}}}}},
       true,
       false},
      {"objects joined without a comma", {{"api", {{"join_objects", true}}}}, false, false},
      {"log connection closed", {{"log", {{"close", true}}}}, false, true},
      {"log answer garbled", {{"log", {{"garbage", true}}}}, false, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A driver of its own, so no log is cached from an earlier case.
    auto c = Driver(kLux19);
    Control("PATCH", "/miners/lux19", {{"faults", tc.faults}});
    auto chains = BlockOn(c->GetChains());
    auto log = BlockOn(c->GetKernelLog());
    Control("PATCH", "/miners/lux19", {{"faults", {{"api", nullptr}, {"log", nullptr}}}});
    EXPECT_EQ(!chains.has_value(), tc.chains_fail);
    EXPECT_EQ(!log.has_value(), tc.log_fails);
    if (chains) {
      EXPECT_EQ(chains->size(), 3u);
    }
    // A failed download is not kept: with the fault gone the log is read.
    if (tc.log_fails) {
      auto again = BlockOn(c->GetKernelLog());
      ASSERT_TRUE(again.has_value()) << again.error().message();
      EXPECT_NE(again->find("(40/40)"), std::string::npos);
    }
  }
}

// The fixture folders hold what the simulator writes today.
TEST(LuxorFixtures, SimulatorStillWritesTheFixtureFolders) {
  if (!std::filesystem::exists(FarmsimBinary())) GTEST_SKIP() << "farm simulator not built";
  for (const auto& [model, folder] : std::vector<std::pair<std::string, std::string>>{
           {"s19", "antminer_s19j_pro__luxos_2024.5.1__01"},
           {"s9", "antminer_s9__luxos_2022.11.23__01"}}) {
    SCOPED_TRACE(folder);
    TempDir dir;
    const std::string out = dir.file(folder);
    ASSERT_EQ(
        RunProgram({FarmsimBinary(), "--dump-fixture", out, "--family", "luxor", "--model", model}),
        0);
    const std::string repo = SourcePath("tests/fixtures/luxor/" + folder);
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(out)) {
      const std::string name = entry.path().filename().string();
      EXPECT_EQ(ReadFile(entry.path().string()), ReadFile(repo + "/" + name)) << name;
      ++files;
    }
    EXPECT_EQ(files, 11u);
  }
}

}  // namespace
}  // namespace velmora::testing
