// Braiins OS control: each command's exact mutation and variables, its refusals (nothing sent),
// what it makes of the miner's answer, and which commands end the login session.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/cgminer/braiins/braiins_test_util.hpp"
#include "util/clock.hpp"
#include "util/event_loop.hpp"

namespace velmora::device::cgminer::test {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using util::BlockOn;

class BraiinsControlTest : public DriverTest {
 protected:
  // The mutations sent, without the logins, as (operation, variables).
  std::vector<std::pair<std::string, json>> Sent() const {
    std::vector<std::pair<std::string, json>> out;
    for (const auto& call : h_.graphql->Calls()) {
      const std::string name = velmora::testing::GraphQLOperationName(call.document);
      if (name != "authMutation") out.emplace_back(name, call.variables);
    }
    return out;
  }
  bool SessionClosed() {
    auto& state = c_->State<BraiinsState>();
    std::lock_guard lock(state.mu);
    return state.ctx != nullptr && state.ctx->cancelled.load();
  }
  static ControlRequest Request(json config) {
    ControlRequest r;
    r.Action = "command";
    r.Config = std::move(config);
    return r;
  }
};

using ActionFn = Task<Status> (*)(Cgminer&);

// Success when `error` is null, else a failure with exactly that text.
void ExpectOutcome(const Status& st, const char* error) {
  if (error == nullptr) {
    EXPECT_TRUE(st.has_value()) << st.error().message();
  } else {
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), error);
  }
}

struct ActionCase {
  const char* label;
  ActionFn run;
  const char* operation;
  Result<json> answer;
  const char* error;  // nullptr: succeeds
  bool closes;
  const char* logged;
};

TEST_F(BraiinsControlTest, ActionsSendTheirMutationAndReadTheErrorFragment) {
  const json ok_bos = {{"bos", {{"reboot", {{"__typename", "VoidResult"}}}}}};
  auto miner = [](const char* action, const char* message) {
    return json{{"bosminer", {{action, {{"__typename", "BosminerError"}, {"message", message}}}}}};
  };
  const std::vector<ActionCase> cases = {
      {"reboot", braiinsRebootDevice, "rebootMutation", ok_bos, nullptr, true,
       "The reboot was successful"},
      {"reboot refused", braiinsRebootDevice, "rebootMutation",
       json{{"bos", {{"reboot", {{"__typename", "BosError"}, {"message", "busy"}}}}}}, "busy", true,
       "braiinsRebootDevice error: busy"},
      {"reboot unanswered", braiinsRebootDevice, "rebootMutation", Fail("refused"), "refused",
       false, "RebootDevice mutation execution error refused"},
      {"start", braiinsStartMining, "startMutation",
       json{{"bosminer", {{"start", {{"__typename", "VoidResult"}}}}}}, nullptr, false,
       "The start was successful"},
      {"start refused leaves the session", braiinsStartMining, "startMutation",
       miner("start", "already running"), "already running", false, "Start error: already running"},
      {"stop", braiinsStopMining, "stopMutation",
       json{{"bosminer", {{"stop", {{"__typename", "VoidResult"}}}}}}, nullptr, true,
       "The stop was successful"},
      {"stop unanswered", braiinsStopMining, "stopMutation", Fail("timeout"), "timeout", false,
       "Stop mutation execution errortimeout"},
      {"restart refused still closes", braiinsRebootMiner, "restartMutation",
       miner("restart", "not now"), "not now", true, "Reboot error: not now"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    h_.ClearRecords();
    c_ = h_.Unclaimed();
    ScriptedEndpoint endpoint(h_);
    endpoint.Set(tc.operation, tc.answer);
    auto st = BlockOn(tc.run(*c_));
    ExpectOutcome(st, tc.error);
    EXPECT_THAT(Sent(), ElementsAre(std::pair{std::string(tc.operation), json::object()}));
    EXPECT_EQ(SessionClosed(), tc.closes);
    EXPECT_FALSE(isExpired(*c_));
    EXPECT_TRUE(h_.Logged(tc.logged)) << tc.logged;
  }
}

// After a close the session fails at once for 20 s; then the next request logs in afresh.
TEST_F(BraiinsControlTest, ClosedSessionRecoversWithAFreshLoginOnceItExpires) {
  ScriptedEndpoint endpoint(h_);
  endpoint.Set("rebootMutation", json{{"bos", {{"reboot", {{"__typename", "VoidResult"}}}}}});
  endpoint.Set("macAddress", json{{"bos", {{"macAddress", "02:00:00:00:00:01"}}}});
  ASSERT_TRUE(BlockOn(braiinsRebootDevice(*c_)).has_value());
  const int resets = h_.http->ResetCount();

  auto during = BlockOn(braiinsGetMacAddress(*c_));
  ASSERT_FALSE(during.has_value());
  EXPECT_TRUE(during.error().Is(ErrorKind::kCanceled));
  EXPECT_THAT(endpoint.Names(), ElementsAre("authMutation", "rebootMutation"));

  {
    auto& state = c_->State<BraiinsState>();
    std::lock_guard lock(state.mu);
    state.expires = Clock::now() - std::chrono::seconds(1);  // the 20 s have passed
  }
  auto after = BlockOn(braiinsGetMacAddress(*c_));
  ASSERT_TRUE(after.has_value()) << after.error().message();
  EXPECT_EQ(h_.http->ResetCount(), resets + 1);
  EXPECT_THAT(endpoint.Names(),
              ElementsAre("authMutation", "rebootMutation", "authMutation", "macAddress"));
}

TEST_F(BraiinsControlTest, PasswordChange) {
  struct Case {
    const char* label;
    json config;
    Result<json> answer;
    const char* error;
    bool sent;
    bool closes;
  };
  auto typed = [](const char* type, const char* message) {
    json answer = {{"bos", {{"setPassword", {{"__typename", type}}}}}};
    if (message != nullptr) answer["bos"]["setPassword"]["message"] = message;
    return answer;
  };
  const std::vector<Case> cases = {
      {"accepted", {{"new", "n3w-pw"}}, typed("VoidResult", nullptr), nullptr, true, true},
      {"refused", {{"new", "n3w-pw"}}, typed("BosError", "too short"), "too short", true, true},
      {"unknown type",
       {{"new", "n3w-pw"}},
       typed("Other", nullptr),
       "unknown response type",
       true,
       true},
      {"BosError without message",
       {{"new", "n3w-pw"}},
       typed("BosError", ""),
       "unknown response type",
       true,
       true},
      {"unanswered", {{"new", "n3w-pw"}}, Fail("refused"), "refused", true, false},
      {"missing", json::object(), json::object(), "newPassword not found in config", false, false},
      {"not a text",
       {{"new", 1234}},
       json::object(),
       "newPassword not found in config",
       false,
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    h_.ClearRecords();
    c_ = h_.Unclaimed();
    ScriptedEndpoint endpoint(h_);
    endpoint.Set("setPasswordMutation", tc.answer);
    auto st = BlockOn(braiinsChangePassword(*c_, Request(tc.config)));
    ExpectOutcome(st, tc.error);
    if (tc.sent) {
      EXPECT_THAT(Sent(), ElementsAre(std::pair{std::string("setPasswordMutation"),
                                                json{{"newPassword", "n3w-pw"}}}));
    } else {
      EXPECT_THAT(h_.graphql->Calls(), IsEmpty());
    }
    EXPECT_EQ(SessionClosed(), tc.closes);
  }
  for (const auto& line : h_.log->Lines()) EXPECT_EQ(line.find("n3w-pw"), std::string::npos);
}

json Groups(int groups, int pools) {
  json out = json::array();
  for (int g = 0; g < groups; ++g) {
    json list = json::array();
    for (int p = 0; p < pools; ++p) {
      list.push_back({{"id", std::to_string(p)},
                      {"enabled", true},
                      {"url", "stratum+tcp://old"},
                      {"user", "u"},
                      {"password", "x"}});
    }
    out.push_back({{"id", std::to_string(g)}, {"pools", list}});
  }
  return json{{"bosminer", {{"config", {{"groups", out}}}}}};
}

TEST_F(BraiinsControlTest, PoolsAreReplacedOneMutationAtATime) {
  ScriptedEndpoint endpoint(h_);
  endpoint.Set("bosminerConfig", Groups(2, 3));
  endpoint.Set("removePoolMutation", json::object());
  endpoint.Set("settingsPoolCreate", json::object());
  const json pools =
      json::array({{{"url", "stratum+tcp://a:3333"}, {"user", "w.1"}, {"pass", "p1"}},
                   {{"url", "stratum+tcp://b:3333"}, {"user", "w.2"}, {"pass", "p2"}}});
  ASSERT_TRUE(BlockOn(braiinsChangeMinerConfig(*c_, Request({{"pools", pools}}))).has_value());

  std::vector<std::pair<std::string, json>> expected = {{"bosminerConfig", json(nullptr)}};
  for (const char* g : {"0", "1"}) {
    for (const char* p : {"0", "1", "2"}) {
      expected.push_back({"removePoolMutation", {{"groupID", g}, {"poolID", p}}});
    }
  }
  expected.push_back({"settingsPoolCreate",
                      {{"enabled", true},
                       {"groupID", "0"},
                       {"password", "p1"},
                       {"url", "stratum+tcp://a:3333"},
                       {"user", "w.1"}}});
  expected.push_back({"settingsPoolCreate",
                      {{"enabled", true},
                       {"groupID", "0"},
                       {"password", "p2"},
                       {"url", "stratum+tcp://b:3333"},
                       {"user", "w.2"}}});
  EXPECT_EQ(Sent(), expected);
  EXPECT_TRUE(h_.Logged("update pools response"));
}

TEST_F(BraiinsControlTest, PoolChangeCarriesOnOrStopsAsTheAnswersSay) {
  const json one = json::array({{{"url", "u"}, {"user", "w"}, {"pass", "p"}}});
  {
    SCOPED_TRACE("unreadable config: nothing removed, the new pool still added");
    ScriptedEndpoint endpoint(h_);
    endpoint.Set("bosminerConfig", Fail("timeout"));
    endpoint.Set("settingsPoolCreate", json::object());
    ASSERT_TRUE(BlockOn(braiinsChangeMinerConfig(*c_, Request({{"pools", one}}))).has_value());
    EXPECT_THAT(endpoint.Names(),
                ElementsAre("authMutation", "bosminerConfig", "settingsPoolCreate"));
  }
  {
    SCOPED_TRACE("a failed removal ends the change");
    h_.ClearRecords();
    ScriptedEndpoint endpoint(h_);
    endpoint.Set("bosminerConfig", Groups(1, 2));
    endpoint.Set("removePoolMutation", Fail("gone"));
    auto st = BlockOn(braiinsChangeMinerConfig(*c_, Request({{"pools", one}})));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "gone");
    EXPECT_THAT(endpoint.Names(), ElementsAre("bosminerConfig", "removePoolMutation"));
    EXPECT_TRUE(h_.Logged("Mutation execution error for pool: gone"));
  }
}

TEST_F(BraiinsControlTest, PoolCommandsRefusedBeforeAnythingIsSent) {
  const std::vector<std::pair<json, std::string>> cases = {
      {json::object(), "invalid or missing pools configuration"},
      {{{"pools", json::array()}}, "invalid or missing pools configuration"},
      {{{"pools", "stratum+tcp://a"}}, "invalid or missing pools configuration"},
      {{{"pools", {{{"url", "u"}, {"user", "w"}, {"pass", "p"}}, "x"}}},
       "invalid pool configuration format"},
      {{{"pools", {{{"url", 5}, {"user", "w"}, {"pass", "p"}}}}},
       "invalid pool configuration: url, user and pass must be strings"},
      {{{"pools", {{{"url", "u"}, {"user", "w"}}}}},
       "invalid pool configuration: url, user and pass must be strings"},
  };
  ScriptedEndpoint endpoint(h_);
  for (const auto& [config, error] : cases) {
    SCOPED_TRACE(config.dump());
    auto st = BlockOn(braiinsChangeMinerConfig(*c_, Request(config)));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), error);
  }
  EXPECT_THAT(h_.graphql->Calls(), IsEmpty());
}

TEST_F(BraiinsControlTest, NetworkChange) {
  struct Case {
    const char* label;
    json config;
    const char* error;
    std::vector<std::pair<std::string, json>> sent;
  };
  const json statics = {{"ip", "10.0.0.9"}, {"gateway", "10.0.0.1"}, {"mask", "255.255.255.0"}};
  auto with = [&](json dns) {
    json c = statics;
    c["protocol"] = "static";
    c["dnsservers"] = std::move(dns);
    return c;
  };
  auto static_vars = [](json dns) {
    return json{{"address", "10.0.0.9"},
                {"dnsServers", std::move(dns)},
                {"gateway", "10.0.0.1"},
                {"netmask", "255.255.255.0"}};
  };
  auto without = [&](const char* key) {
    json c = with("1.1.1.1");
    c.erase(key);
    return c;
  };
  const std::vector<Case> cases = {
      {"a DNS text split at commas, blanks kept",
       with("1.1.1.1, 8.8.8.8"),
       nullptr,
       {{"setStaticIPMutation", static_vars({"1.1.1.1", " 8.8.8.8"})}}},
      {"a DNS list",
       with({"9.9.9.9"}),
       nullptr,
       {{"setStaticIPMutation", static_vars({"9.9.9.9"})}}},
      {"dhcp needs nothing else",
       {{"protocol", "dhcp"}},
       nullptr,
       {{"setDhcpMutation", json::object()}}},
      {"no ip", without("ip"), "ip is not a string", {}},
      {"no gateway", without("gateway"), "gateway is not a string", {}},
      {"mask not a text",
       [&] {
         json c = with("1.1.1.1");
         c["mask"] = 24;
         return c;
       }(),
       "mask is not a string",
       {}},
      {"DNS a number", with(8), "invalid type for dnsservers", {}},
      {"DNS list with a number", with({"1.1.1.1", 8}), "invalid type for dnsservers", {}},
      {"no protocol", statics, "braiinsChangeNetworkConfig error: invalid protocol", {}},
      {"unknown protocol",
       {{"protocol", "pppoe"}},
       "braiinsChangeNetworkConfig error: invalid protocol",
       {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    h_.ClearRecords();
    ScriptedEndpoint endpoint(h_);
    endpoint.Set("setStaticIPMutation",
                 json{{"bos", {{"network", {{"setStaticIp", {{"void", ""}}}}}}}});
    endpoint.Set("setDhcpMutation", json{{"bos", {{"network", {{"setDhcp", {{"void", ""}}}}}}}});
    auto st = BlockOn(braiinsChangeNetworkConfig(*c_, Request(tc.config)));
    ExpectOutcome(st, tc.error);
    EXPECT_EQ(Sent(), tc.sent);
  }
}

TEST_F(BraiinsControlTest, StaticAddressReportsAFailureThatArrivesInTime) {
  util::ManualClock clock;
  c_->State<BraiinsState>().waitClock = &clock;
  ScriptedEndpoint endpoint(h_);
  endpoint.Set("setStaticIPMutation", Fail("address in use"));
  const json config = {{"protocol", "static"},
                       {"ip", "10.0.0.9"},
                       {"gateway", "10.0.0.1"},
                       {"mask", "255.255.255.0"},
                       {"dnsservers", "1.1.1.1"}};
  auto st = BlockOn(braiinsChangeNetworkConfig(*c_, Request(config)));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "address in use");
  EXPECT_TRUE(h_.Logged("Mutation execution error for set static IP: address in use"));
}

// A GraphQL client whose static-address mutation hangs until released, as a miner that already
// moved to its new address.
class HangingClient final : public util::AsyncGraphQLClient {
 public:
  util::ManualClock hold;
  Task<Result<json>> Query(const std::string&, const json&) override { co_return Fail("not used"); }
  Task<Result<json>> Mutate(const std::string& document, const json&) override {
    if (velmora::testing::GraphQLOperationName(document) == "authMutation") {
      co_return json{{"auth", {{"login", {{"__typename", "AuthResult"}}}}}};
    }
    co_await hold.SleepFor(std::chrono::hours(1), nullptr);
    co_return Fail("late");
  }
};

TEST_F(BraiinsControlTest, StaticAddressSucceedsWhenTheMinerDoesNotAnswerInTwoSeconds) {
  auto hanging = std::make_shared<HangingClient>();
  Seams seams = h_.seams();
  seams.graphql = hanging;
  auto c = std::make_shared<Cgminer>(kHost, 4028, "root", kPassword, std::chrono::seconds(1),
                                     std::chrono::seconds(1), seams);
  util::ManualClock wait;
  c->State<BraiinsState>().waitClock = &wait;
  const json config = {{"protocol", "static"},
                       {"ip", "10.0.0.9"},
                       {"gateway", "10.0.0.1"},
                       {"mask", "255.255.255.0"},
                       {"dnsservers", "1.1.1.1"}};
  auto done = std::async(std::launch::async,
                         [&] { return BlockOn(braiinsChangeNetworkConfig(*c, Request(config))); });
  while (wait.Sleepers() == 0 || hanging->hold.Sleepers() == 0) std::this_thread::yield();
  wait.Advance(std::chrono::seconds(2));
  auto st = done.get();
  EXPECT_TRUE(st.has_value()) << st.error().message();
  // The late answer lands in its slot after the driver is gone.
  c.reset();
  hanging->hold.Advance(std::chrono::hours(1));
  while (hanging->hold.Sleepers() != 0) std::this_thread::yield();
}

TEST_F(BraiinsControlTest, FaultLight) {
  struct Case {
    const char* label;
    ActionFn run;
    bool answer;
    const char* error;
    bool enable;
  };
  const std::vector<Case> cases = {
      {"on", braiinsLedOn, true, nullptr, true},
      {"on but still dark", braiinsLedOn, false, "LED not turned on", true},
      {"off", braiinsLedOff, false, nullptr, false},
      {"off but still lit", braiinsLedOff, true, "LED not turned off", false},
      {"toggle turns it on", braiinsToggleLed, true, nullptr, true},
  };
  c_ = h_.Unclaimed();
  c_->setOperations(&kBraiinsFamily, &kBraiinsOperations);
  c_->ledStatus().store(true);  // toggling a lit light still sends enable = true
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    h_.ClearRecords();
    ScriptedEndpoint endpoint(h_);
    endpoint.Set("setFaultLightMutation",
                 json{{"bos", {{"setFaultLight", {{"enabled", tc.answer}}}}}});
    auto st = BlockOn(tc.run(*c_));
    ExpectOutcome(st, tc.error);
    EXPECT_THAT(Sent(), ElementsAre(std::pair{std::string("setFaultLightMutation"),
                                              json{{"enable", tc.enable}}}));
  }
}

json Input(const char* mode, double hashrate, double power, json scaling) {
  json base = {{"enabled", false},       {"powerStep", 0},           {"minPowerTarget", 0},
               {"hashrateStep", 0.0},    {"minHashrateTarget", 0.0}, {"shutdownEnabled", false},
               {"shutdownDuration", 0.0}};
  for (auto& [k, v] : scaling.items()) base[k] = v;
  return {{"apply", true},
          {"input",
           {{"mode", mode},
            {"hashrateTarget", hashrate},
            {"powerTarget", power},
            {"performanceScaling", base}}}};
}

TEST_F(BraiinsControlTest, OverclockCommands) {
  struct Case {
    json config;
    const char* error;
    json variables;  // null when nothing is sent
  };
  const std::vector<Case> cases = {
      {{{"command", "power_target"}, {"data", {{"power", 3000}}}},
       nullptr,
       Input("POWER_TARGET", 0, 3000, json::object())},
      {{{"command", "hashrate_target"}, {"data", {{"hashrate", 95.5}}}},
       nullptr,
       Input("HASHRATE_TARGET", 95.5, 0, json::object())},
      {{{"command", "time_on"}, {"data", {{"duration", 2.5}}}},
       nullptr,
       Input("", 0, 0, {{"shutdownEnabled", true}, {"shutdownDuration", 2.5}})},
      {{{"command", "time_off"}}, nullptr, Input("", 0, 0, json::object())},
      {{{"command", "performance_scaling_off"}}, nullptr, Input("", 0, 0, json::object())},
      {{{"command", "performance_scaling_power"},
        {"data", {{"powerStep", 100.7}, {"minPowerTarget", 2000}}}},
       nullptr,
       Input("", 0, 0, {{"enabled", true}, {"powerStep", 100}, {"minPowerTarget", 2000}})},
      {{{"command", "performance_scaling_hashrate"},
        {"data", {{"hashrateStep", 5.5}, {"minHashrateTarget", 80}}}},
       nullptr,
       Input("", 0, 0, {{"enabled", true}, {"hashrateStep", 5.5}, {"minHashrateTarget", 80.0}})},
      {{{"data", {{"power", 1}}}}, "the command field is missing", nullptr},
      {{{"command", "time_on"}}, "the data field is missing", nullptr},
      {{{"command", "power_target"}, {"data", "3000"}}, "the data field is missing", nullptr},
      {{{"command", "power_target"}, {"data", {{"power", "3000"}}}},
       "the power field is missing",
       nullptr},
      {{{"command", "time_on"}, {"data", json::object()}},
       "the duration field is missing",
       nullptr},
      {{{"command", "hashrate_target"}, {"data", json::object()}},
       "the hashrate field is missing",
       nullptr},
      {{{"command", "performance_scaling_power"}, {"data", {{"minPowerTarget", 1}}}},
       "the powerStep field is missing",
       nullptr},
      {{{"command", "performance_scaling_power"}, {"data", {{"powerStep", 1}}}},
       "the minPowerTarget field is missing",
       nullptr},
      {{{"command", "performance_scaling_hashrate"}, {"data", {{"minHashrateTarget", 1}}}},
       "the hashrateStep field is missing",
       nullptr},
      {{{"command", "performance_scaling_hashrate"}, {"data", {{"hashrateStep", 1}}}},
       "the minHashrateTarget field is missing",
       nullptr},
      {{{"command", "turbo"}, {"data", json::object()}}, "unknown command", nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.config.dump());
    h_.ClearRecords();
    ScriptedEndpoint endpoint(h_);
    endpoint.Set("setPowerTargetMutation", json{{"bosminer", {{"config", json::object()}}}});
    auto st = BlockOn(braiinsChangeOverclock(*c_, Request(tc.config)));
    if (tc.error == nullptr) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
      EXPECT_THAT(Sent(),
                  ElementsAre(std::pair{std::string("setPowerTargetMutation"), tc.variables}));
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), tc.error);
      EXPECT_THAT(h_.graphql->Calls(), IsEmpty());
    }
  }
}

}  // namespace
}  // namespace velmora::device::cgminer::test
