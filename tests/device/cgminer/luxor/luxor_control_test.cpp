// LuxOS control: each operation's exact request inside its session, the pool change's plain
// commands, the LED state, the restart after a profile change, and the refusals that send nothing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/cgminer/driver_harness.hpp"
#include "device/cgminer/luxor/luxor_api.hpp"
#include "support/fake_miner_seams.hpp"
#include "util/event_loop.hpp"

namespace velmora::device::cgminer::test {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using util::BlockOn;

constexpr const char* kSession = "S-77";

class LuxorControlTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    c_->setOperations(&kLuxorFamily, &kLuxorOperations);
    Answer({});
  }

  // Logon opens kSession; `failing` commands reset their connection; the rest answer success.
  void Answer(std::vector<std::string> failing) {
    h_.dialer->SetScript(
        [failing = std::move(failing)](const json& request) -> std::optional<std::string> {
          const std::string command = request.value("command", "");
          for (const auto& f : failing) {
            if (f == command) return std::nullopt;
          }
          if (command == "logon") {
            return json{{"SESSION", json::array({json{{"SessionID", kSession}}})}}.dump();
          }
          return R"({"STATUS":[{"STATUS":"S","Msg":"ok"}]})";
        });
  }

  // The requests sent, as compact JSON.
  std::vector<std::string> Sent() const {
    std::vector<std::string> out;
    for (const auto& r : h_.dialer->Requests()) out.push_back(r.dump());
    return out;
  }

  // Runs `op` with standard output captured (the session transport prints replies).
  Status Run(const std::function<Task<Status>()>& op) {
    ::testing::internal::CaptureStdout();
    Status s = BlockOn(op());
    stdout_ = ::testing::internal::GetCapturedStdout();
    return s;
  }

  std::string stdout_;
};

// Logon, the command with the session ID in front of its own parameter, logoff.
std::vector<std::string> InSession(const std::string& command, const std::string& own) {
  const std::string parameter = own.empty() ? kSession : std::string(kSession) + "," + own;
  return {R"({"command":"logon"})", json{{"command", command}, {"parameter", parameter}}.dump(),
          json{{"command", "logoff"}, {"parameter", kSession}}.dump()};
}

ControlRequest Request(json config) {
  return ControlRequest{"command", std::move(config)};
}

TEST_F(LuxorControlTest, SessionCommandsSendTheirExactRequest) {
  using Op = std::function<Task<Status>(Cgminer&)>;
  auto with = [](Task<Status> (*fn)(Cgminer&, const ControlRequest&), json config) -> Op {
    // The request outlives the call: the operation keeps a reference to it while it runs.
    return [fn, request = Request(std::move(config))](Cgminer& c) { return fn(c, request); };
  };
  struct Case {
    const char* name;
    Op op;
    std::vector<std::string> sent;  // after the session's logon, command and logoff
  };
  const json profile = {{"profile_name", "P"}, {"frequency", 600}, {"voltage", 13.5}};
  json freq_profile = profile;
  freq_profile["voltage_1"] = 13;
  json freq_profile_all = profile;
  freq_profile_all["voltage_0"] = 12.25;
  freq_profile_all["voltage_1"] = "high";
  freq_profile_all["voltage_2"] = 0.0001;
  freq_profile_all["frequency"] = 600.9;
  const std::vector<Case> cases = {
      {"reboot", luxorRebootDevice, InSession("rebootdevice", "")},
      {"start", luxorStartMining, InSession("curtail", "wakeup")},
      {"stop", luxorStopMining, InSession("curtail", "sleep")},
      {"restart", luxorRebootMiner, InSession("resetminer", "")},
      {"toggle", luxorToggleLed, InSession("ledset", "red,blink")},
      {"on", luxorLedOn, InSession("ledset", "red,on")},
      {"off", luxorLedOff, InSession("ledset", "red,off")},
      {"dhcp", with(luxorChangeNetworkConfig, {{"protocol", "dhcp"}}),
       InSession("netset", "dhcp=true")},
      {"static",
       with(luxorChangeNetworkConfig, {{"protocol", "static"},
                                       {"ip", "10.0.0.9"},
                                       {"mask", "255.255.255.0"},
                                       {"gateway", "10.0.0.1"},
                                       {"dnsservers", "8.8.8.8,1.1.1.1"}}),
       InSession("netset",
                 "dhcp=false,hostname=Antminer,ipaddress=10.0.0.9,netmask=255.255.255.0,"
                 "gateway=10.0.0.1,dnsservers=8.8.8.8;1.1.1.1")},
      {"static with empty texts",
       with(
           luxorChangeNetworkConfig,
           {{"protocol", "static"}, {"ip", ""}, {"mask", ""}, {"gateway", ""}, {"dnsservers", ""}}),
       InSession("netset",
                 "dhcp=false,hostname=Antminer,ipaddress=,netmask=,gateway=,dnsservers=")},
      {"set_profile",
       with(luxorChangeOverclock, {{"command", "set_profile"}, {"data", {{"profile_name", "P"}}}}),
       InSession("profileset", "P")},
  };
  // Commands followed by a restart of the mining program.
  auto restarted = [](std::vector<std::string> sent) {
    for (auto& r : InSession("resetminer", "")) sent.push_back(r);
    return sent;
  };
  std::vector<Case> all = cases;
  all.push_back({"removal_profile",
                 with(luxorChangeOverclock,
                      {{"command", "removal_profile"}, {"data", {{"profile_name", "P"}}}}),
                 restarted(InSession("profilerem", "P"))});
  all.push_back({"set_new_profile",
                 with(luxorChangeOverclock, {{"command", "set_new_profile"}, {"data", profile}}),
                 restarted(InSession("profilenew", "P, 600, 13.5"))});
  all.push_back(
      {"set_new_profile_freq",
       with(luxorChangeOverclock, {{"command", "set_new_profile_freq"}, {"data", freq_profile}}),
       restarted(InSession("profilenew", "P,600,13.5,*,13,*"))});
  all.push_back({"set_new_profile_freq with every voltage",
                 with(luxorChangeOverclock,
                      {{"command", "set_new_profile_freq"}, {"data", freq_profile_all}}),
                 restarted(InSession("profilenew", "P,600,13.5,12.25,,0.0001"))});
  for (const auto& tc : all) {
    SCOPED_TRACE(tc.name);
    h_.ClearRecords();
    Status s = Run([&] { return tc.op(*c_); });
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_THAT(Sent(), ElementsAreArray(tc.sent));
    EXPECT_EQ(stdout_.find(kSession), std::string::npos) << "the session ID reached stdout";
    for (const auto& line : h_.log->Lines()) {
      EXPECT_EQ(line.find(kSession), std::string::npos) << line;
    }
  }
}

TEST_F(LuxorControlTest, RefusalsSendNothing) {
  struct Case {
    const char* name;
    Task<Status> (*fn)(Cgminer&, const ControlRequest&);
    std::optional<json> config;
    const char* error;
  };
  const json pool = {{"url", "u"}, {"user", "w"}, {"pass", "p"}};
  const json comma_pool = {{"url", "u"}, {"user", "w,x"}, {"pass", "p"}};
  const json no_pass = {{"url", "u"}, {"user", "w"}};
  const json static_net = {{"protocol", "static"},
                           {"ip", "10.0.0.9"},
                           {"mask", "255.255.255.0"},
                           {"gateway", "10.0.0.1"},
                           {"dnsservers", "8.8.8.8"}};
  auto without = [](json j, const char* key) {
    j.erase(key);
    return j;
  };
  auto with = [](json j, const char* key, json v) {
    j[key] = std::move(v);
    return j;
  };
  auto overclock = [](const char* command, json data) {
    return json{{"command", command}, {"data", std::move(data)}};
  };
  const json profile = {{"profile_name", "P"}, {"frequency", 600}, {"voltage", 13.5}};
  const std::vector<Case> cases = {
      {"password", luxorChangePassword, json{{"new", "x"}},
       "luxorChangePassword not implemented for this device type"},
      {"two pools", luxorChangeMinerConfig, json{{"pools", {pool, pool}}},
       "at least three pools are needed"},
      {"no pools", luxorChangeMinerConfig, std::nullopt, "the pools field is missing"},
      {"pools not a list", luxorChangeMinerConfig, json{{"pools", pool}},
       "the pools field is missing"},
      {"pool without pass", luxorChangeMinerConfig, json{{"pools", {pool, no_pass, pool}}},
       "pool 2: the pass field is missing"},
      {"pool not an object", luxorChangeMinerConfig, json{{"pools", {pool, pool, "u,w,p"}}},
       "pool 3: the url field is missing"},
      {"comma in a pool", luxorChangeMinerConfig, json{{"pools", {comma_pool, pool, pool}}},
       "pool 1: the user field must not contain a comma"},
      {"no protocol", luxorChangeNetworkConfig, json::object(), "unsupported protocol"},
      {"no config", luxorChangeNetworkConfig, std::nullopt, "unsupported protocol"},
      {"other protocol", luxorChangeNetworkConfig, json{{"protocol", "pppoe"}},
       "unsupported protocol"},
      {"ip missing", luxorChangeNetworkConfig, without(static_net, "ip"), "ip is not a string"},
      {"mask a number", luxorChangeNetworkConfig, with(static_net, "mask", 24),
       "mask is not a string"},
      {"gateway missing", luxorChangeNetworkConfig, without(static_net, "gateway"),
       "gateway is not a string"},
      {"dns a list", luxorChangeNetworkConfig, with(static_net, "dnsservers", {"8.8.8.8"}),
       "dnsservers is not a string"},
      {"comma in the address", luxorChangeNetworkConfig,
       with(static_net, "ip", "10.0.0.9,dhcp=true"), "ip must not contain a comma"},
      {"no command", luxorChangeOverclock, json{{"data", profile}}, "the command field is missing"},
      {"unknown command", luxorChangeOverclock, overclock("tune", profile), "unknown command"},
      {"no data", luxorChangeOverclock, json{{"command", "set_profile"}},
       "the data field is missing"},
      {"data not an object", luxorChangeOverclock, overclock("removal_profile", "P"),
       "the data field is missing"},
      {"no profile name", luxorChangeOverclock,
       overclock("set_new_profile", without(profile, "profile_name")),
       "the profile_name field is missing"},
      {"comma in the profile name", luxorChangeOverclock,
       overclock("set_profile", with(profile, "profile_name", "P,600")),
       "the profile_name field must not contain a comma"},
      {"frequency as text", luxorChangeOverclock,
       overclock("set_new_profile", with(profile, "frequency", "600")),
       "the frequency field is missing"},
      {"no voltage", luxorChangeOverclock,
       overclock("set_new_profile_freq", without(profile, "voltage")),
       "the voltage field is missing"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    h_.ClearRecords();
    ControlRequest r{"command", tc.config};
    Status s = Run([&] { return tc.fn(*c_, r); });
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), tc.error);
    EXPECT_THAT(h_.journal->Entries(), IsEmpty());
  }
}

TEST_F(LuxorControlTest, PoolsAreReplacedWithPlainCommandsWhateverTheyAnswer) {
  const json pools = {{{"url", "u1"}, {"user", "w1"}, {"pass", "p1"}},
                      {{"url", "u2"}, {"user", "w2"}, {"pass", "p2"}},
                      {{"url", "u3"}, {"user", "w3"}, {"pass", "p3"}},
                      {{"url", "u4"}, {"user", "w4"}, {"pass", "p4"}}};
  const std::vector<std::string> sent = {R"({"command":"removepool","parameter":"2"})",
                                         R"({"command":"removepool","parameter":"1"})",
                                         R"({"command":"removepool","parameter":"0"})",
                                         R"({"command":"addpool","parameter":"u1,w1,p1,0"})",
                                         R"({"command":"addpool","parameter":"u2,w2,p2,0"})",
                                         R"({"command":"addpool","parameter":"u3,w3,p3,0"})"};
  for (bool miner_answers : {true, false}) {
    SCOPED_TRACE(miner_answers ? "answered" : "every command fails");
    h_.ClearRecords();
    if (!miner_answers) Answer({"removepool", "addpool"});
    const ControlRequest request = Request({{"pools", pools}});
    Status s = Run([&] { return luxorChangeMinerConfig(*c_, request); });
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_THAT(Sent(), ElementsAreArray(sent));
    EXPECT_EQ(h_.Logged("luxorChangeMinerConfig error on addpool "), !miner_answers);
    // The pool passwords stay out of the log.
    for (const auto& line : h_.log->Lines()) EXPECT_EQ(line.find("p1"), std::string::npos);
  }
}

TEST_F(LuxorControlTest, LedStateFollowsSuccessfulCommandsOnly) {
  ASSERT_TRUE(Run([&] { return luxorLedOn(*c_); }).has_value());
  EXPECT_TRUE(c_->ledStatus().load());
  ASSERT_TRUE(Run([&] { return luxorLedOff(*c_); }).has_value());
  EXPECT_FALSE(c_->ledStatus().load());
  // A blink is reported as lit.
  ASSERT_TRUE(Run([&] { return luxorToggleLed(*c_); }).has_value());
  EXPECT_TRUE(c_->ledStatus().load());

  Answer({"ledset"});
  h_.ClearRecords();
  Status s = Run([&] { return luxorLedOff(*c_); });
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(c_->ledStatus().load());
  s = Run([&] { return luxorToggleLed(*c_); });
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(h_.Logged("luxorToggleLed error on ledset luxorWritableCommand error on"));
}

// A failed session command is the operation's failure; a failed restart after a profile change
// is only a warning.
TEST_F(LuxorControlTest, FailuresOfSessionCommands) {
  struct Case {
    const char* name;
    std::function<Task<Status>(Cgminer&)> op;
    const char* failing;
    bool succeeds;
    const char* logged;
  };
  const ControlRequest removal{
      "change_overclock", json{{"command", "removal_profile"}, {"data", {{"profile_name", "P"}}}}};
  const ControlRequest dhcp{"change_network_config", json{{"protocol", "dhcp"}}};
  const std::vector<Case> cases = {
      {"reboot", luxorRebootDevice, "rebootdevice", false,
       "luxorRebootDevice error on rebootdevice "},
      {"restart", luxorRebootMiner, "resetminer", false, "luxorRebootMiner error on resetminer "},
      {"start", luxorStartMining, "curtail", false, "luxorStartMining error on curtail "},
      {"network", [&](Cgminer& c) { return luxorChangeNetworkConfig(c, dhcp); }, "netset", false,
       "luxorChangeNetworkConfig error "},
      {"profile removed", [&](Cgminer& c) { return luxorChangeOverclock(c, removal); },
       "profilerem", false, "luxorChangeOverclock error "},
      {"restart after removal", [&](Cgminer& c) { return luxorChangeOverclock(c, removal); },
       "resetminer", true, "luxorChangeOverclock error on internalRebootMiner"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Answer({tc.failing});
    h_.ClearRecords();
    Status s = Run([&] { return tc.op(*c_); });
    EXPECT_EQ(s.has_value(), tc.succeeds);
    if (!tc.succeeds) {
      EXPECT_THAT(s.error().message(),
                  ::testing::StartsWith(std::string("luxorWritableCommand error on "
                                                    "sendReadCGminerCommand") +
                                        tc.failing + " "));
    }
    EXPECT_TRUE(h_.Logged(tc.logged)) << tc.logged;
    // The failed command ends its session without a logoff.
    ASSERT_FALSE(h_.dialer->Requests().empty());
    EXPECT_EQ(h_.dialer->Requests().back().value("command", ""), tc.failing);
  }
}

}  // namespace
}  // namespace velmora::device::cgminer::test
