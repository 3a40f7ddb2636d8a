// MSK control: each action's exact request, the refusals that send nothing, the session rules of
// password and network changes, and the loading gate the confirmed actions close.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/cgminer/msk/msk_test_util.hpp"
#include "device/device.hpp"
#include "support/fake_miner.hpp"

namespace velmora::device::cgminer::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using util::BlockOn;

ControlRequest Command(const char* action, json config) {
  ControlRequest r;
  r.Action = action;
  r.Config = std::move(config);
  return r;
}

using Action = std::function<Task<Status>(Cgminer&)>;

// Runs a command operation on its own copy of the command, which lives as long as the call.
Task<Status> Issue(RequestFn fn, Cgminer& c, ControlRequest r) {
  co_return co_await fn(c, r);
}

struct ActionCase {
  const char* name;
  Action run;
  std::string path;
  std::string body;
  bool closes_gate;
};

class MskControlTest : public MskTest {};

TEST_F(MskControlTest, EachActionSendsItsRequest) {
  const json pools =
      json::array({json{{"url", "stratum+tcp://a:1"}, {"user", "u1"}, {"pass", "p1"}},
                   json{{"url", "b"}, {"user", "u2"}, {"pass", "p2"}},
                   json{{"url", "c"}, {"user", "u3"}, {"pass", "p3"}},
                   json{{"url", "d"}, {"user", "u4"}, {"pass", "p4"}},
                   json{{"url", "e"}, {"user", "u5"}, {"pass", "p5"}}});
  const json network = {{"protocol", "static"},
                        {"ip", "10.0.0.9"},
                        {"mask", "255.255.255.0"},
                        {"gateway", "10.0.0.1"},
                        {"dnsservers", "8.8.8.8,1.1.1.1"}};
  const json dhcp = {{"protocol", "dhcp"},
                     {"ip", "10.0.0.9"},
                     {"mask", "255.255.255.0"},
                     {"gateway", "10.0.0.1"},
                     {"dnsservers", "8.8.8.8"}};
  const std::vector<ActionCase> cases = {
      {"reboot", mskRebootDevice, "/api/reboot", "null", true},
      {"start", mskStartMining, "/api/miner_resume", "null", true},
      {"restart", mskRebootMiner, "/api/miner_restart", "null", true},
      {"stop", mskStopMining, "/api/miner_pause", "null", false},
      {"led on", mskLedOn, "/api/blink/start", "null", false},
      {"toggle", mskToggleLed, "/api/blink/start", "null", false},
      {"led off", mskLedOff, "/api/blink/stop", "null", false},
      {"password",
       [](Cgminer& c) {
         return Issue(mskChangePassword, c,
                      Command("change_password", {{"current", "old\"pw"}, {"new", "n&w"}}));
       },
       "/api/change_password", R"({"new_password":"n\u0026w","old_password":"old\"pw"})", false},
      // All five pools go, in order.
      {"pools",
       [pools](Cgminer& c) {
         return Issue(mskChangeMinerConfig, c, Command("change_miner_config", {{"pools", pools}}));
       },
       "/api/miner_settings",
       R"({"pools":[{"pass":"p1","url":"stratum+tcp://a:1","user":"u1"},{"pass":"p2","url":"b","user":"u2"},{"pass":"p3","url":"c","user":"u3"},{"pass":"p4","url":"d","user":"u4"},{"pass":"p5","url":"e","user":"u5"}]})",
       true},
      {"static network",
       [network](Cgminer& c) {
         return Issue(mskChangeNetworkConfig, c, Command("change_network_config", network));
       },
       "/api/network_conf",
       R"({"dns_servers":"8.8.8.8,1.1.1.1","gateway":"10.0.0.1","hostname":"Antminer","ip_address":"10.0.0.9","netmask":"255.255.255.0","nettype":"Static"})",
       true},
      {"dhcp network",
       [dhcp](Cgminer& c) {
         return Issue(mskChangeNetworkConfig, c, Command("change_network_config", dhcp));
       },
       "/api/network_conf",
       R"({"dns_servers":"","gateway":"","hostname":"Antminer","ip_address":"","netmask":"","nettype":"DHCP"})",
       true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    h_.ClearRecords();
    state().isAuthenticatedMSK = true;
    Serve({{tc.path, kConfirmed}});
    auto st = BlockOn(tc.run(*c_));
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_THAT(Sent(), ElementsAre(SentRequest{"POST", tc.path, tc.body}));
    EXPECT_EQ(util::FindHeader(h_.http->Requests()[0].headers, "Content-Type"), "application/json");
    EXPECT_EQ(c_->GetLoadingPayload(), !tc.closes_gate);
    if (tc.closes_gate) ReopenGate();
  }
}

struct RefusalCase {
  const char* name;
  std::function<Task<Status>(Cgminer&)> run;
  const char* error;
};

TEST_F(MskControlTest, MalformedCommandsSendNothing) {
  auto network = [](json config) {
    return [config](Cgminer& c) {
      return Issue(mskChangeNetworkConfig, c, Command("change_network_config", config));
    };
  };
  auto pools = [](json config) {
    return [config](Cgminer& c) {
      return Issue(mskChangeMinerConfig, c, Command("change_miner_config", config));
    };
  };
  auto password = [](json config) {
    return [config](Cgminer& c) {
      return Issue(mskChangePassword, c, Command("change_password", config));
    };
  };
  const json full = {{"protocol", "dhcp"},
                     {"ip", "10.0.0.9"},
                     {"mask", "255.0.0.0"},
                     {"gateway", "10.0.0.1"},
                     {"dnsservers", "8.8.8.8"}};
  auto without = [&](const char* key) {
    json j = full;
    j.erase(key);
    return j;
  };
  json empty_ip = full;
  empty_ip["ip"] = "";
  json numeric_mask = full;
  numeric_mask["mask"] = 24;
  json other_protocol = full;
  other_protocol["protocol"] = "pppoe";
  const std::vector<RefusalCase> cases = {
      {"no ip", network(without("ip")), "invalid or empty IP address"},
      {"empty ip", network(empty_ip), "invalid or empty IP address"},
      {"mask not a text", network(numeric_mask), "invalid or empty netmask"},
      {"dhcp without gateway", network(without("gateway")), "invalid or empty gateway"},
      {"no dns", network(without("dnsservers")), "invalid or empty DNS servers"},
      {"other protocol", network(other_protocol), "mskChangeNetworkConfig error: invalid protocol"},
      {"no protocol", network(without("protocol")),
       "mskChangeNetworkConfig error: invalid protocol"},
      {"no pools", pools(json::object()), "pools not found or not a list"},
      {"pools not a list", pools({{"pools", {{"url", "a"}}}}), "pools not found or not a list"},
      {"pool not an object", pools({{"pools", json::array({"stratum"})}}),
       "pool 1 needs the texts url, user and pass"},
      {"pool without pass",
       pools({{"pools", json::array({json{{"url", "a"}, {"user", "u"}, {"pass", "p"}},
                                     json{{"url", "b"}, {"user", "u"}}})}}),
       "pool 2 needs the texts url, user and pass"},
      {"pool with a number",
       pools({{"pools", json::array({json{{"url", "a"}, {"user", 5}, {"pass", "p"}}})}}),
       "pool 1 needs the texts url, user and pass"},
      {"no current password", password({{"new", "n"}}), "current password not found or not a text"},
      {"new password a number", password({{"current", "c"}, {"new", 7}}),
       "new password not found or not a text"},
      {"overclock",
       [](Cgminer& c) { return Issue(mskChangeOverclock, c, Command("change_overclock", {})); },
       "mskChangeOverclock not implemented"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto st = BlockOn(tc.run(*c_));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), tc.error);
  }
  EXPECT_THAT(h_.journal->Entries(), IsEmpty());
  EXPECT_TRUE(c_->GetLoadingPayload());
  EXPECT_TRUE(state().isAuthenticatedMSK.load());
}

struct AnswerCase {
  std::string answer;
  const char* error;  // nullptr: the action succeeds
  bool closes_gate;
};

TEST_F(MskControlTest, ConfirmedActionsReadTheirAnswer) {
  const std::vector<AnswerCase> cases = {
      {kConfirmed, nullptr, true},
      {R"({"message":"ok","success":false})",
       R"(mskRebootDevice refused by the miner: message "ok", success false)", false},
      {R"({"message":"busy","success":true})",
       R"(mskRebootDevice refused by the miner: message "busy", success true)", false},
      {"ok", "message not found ", false},
      {R"({"success":true})", "message not found ", false},
      {R"({"message":"ok","success":"true"})", "success not found ", false},
      {"<html>", nullptr, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.answer);
    Serve({{"/api/reboot", tc.answer}});
    auto st = BlockOn(mskRebootDevice(*c_));
    if (tc.error != nullptr) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), tc.error);
    } else if (tc.closes_gate) {
      EXPECT_TRUE(st.has_value());
    } else {
      EXPECT_FALSE(st.has_value());  // not JSON: the transport's decoding error
    }
    EXPECT_EQ(c_->GetLoadingPayload(), !tc.closes_gate);
    if (tc.closes_gate) ReopenGate();
  }
}

TEST_F(MskControlTest, FailedRequestsLeaveTheGateOpen) {
  // Every path answers 404 with a body that is not JSON.
  const std::vector<Action> actions = {
      mskRebootDevice, mskStartMining, mskRebootMiner,
      [](Cgminer& c) {
        return Issue(mskChangeMinerConfig, c,
                     Command("change_miner_config", {{"pools", json::array()}}));
      },
      [](Cgminer& c) {
        return Issue(mskChangeNetworkConfig, c,
                     Command("change_network_config", {{"protocol", "dhcp"},
                                                       {"ip", "a"},
                                                       {"mask", "b"},
                                                       {"gateway", "c"},
                                                       {"dnsservers", "d"}}));
      }};
  for (const auto& run : actions) {
    EXPECT_FALSE(BlockOn(run(*c_)).has_value());
    EXPECT_TRUE(c_->GetLoadingPayload());
  }
  EXPECT_EQ(clock_.Sleepers(), 0u);
}

TEST_F(MskControlTest, GateStaysClosedForItsPauseThenOpens) {
  Serve({{"/api/reboot", kConfirmed}});
  ASSERT_TRUE(BlockOn(mskRebootDevice(*c_)).has_value());
  EXPECT_FALSE(c_->GetLoadingPayload());
  WaitForSleepers(1);
  clock_.Advance(239s);
  EXPECT_FALSE(c_->GetLoadingPayload());
  EXPECT_EQ(clock_.Sleepers(), 1u);
  clock_.Advance(1s);
  EXPECT_TRUE(GateBecomes(true));
}

TEST_F(MskControlTest, NetworkChangeClosesTheGateForAMinuteAndLogsInAgain) {
  Serve({{"/api/network_conf", "ok"}, {"/api/blink/status", R"({"is_blinking":true})"}});
  const json config = {{"protocol", "static"},
                       {"ip", "10.0.0.9"},
                       {"mask", "255.255.255.0"},
                       {"gateway", "10.0.0.1"},
                       {"dnsservers", "8.8.8.8"}};
  ASSERT_TRUE(
      BlockOn(mskChangeNetworkConfig(*c_, Command("change_network_config", config))).has_value());
  EXPECT_FALSE(c_->GetLoadingPayload());
  EXPECT_FALSE(state().isAuthenticatedMSK.load());
  WaitForSleepers(1);
  clock_.Advance(59s);
  EXPECT_FALSE(c_->GetLoadingPayload());
  clock_.Advance(1s);
  EXPECT_TRUE(GateBecomes(true));

  ASSERT_TRUE(BlockOn(mskGetLedInfo(*c_)).has_value());
  EXPECT_THAT(h_.journal->Entries(),
              ElementsAre("http POST /api/network_conf", "http POST /admin/login",
                          "http GET /api/blink/status"));
}

// The first reopen task to finish opens the gate, even when a later action's pause runs on.
TEST_F(MskControlTest, OverlappingActionsOpenAtTheFirstDeadline) {
  Serve({{"/api/reboot", kConfirmed}, {"/api/network_conf", "ok"}});
  ASSERT_TRUE(BlockOn(mskRebootDevice(*c_)).has_value());
  WaitForSleepers(1);
  clock_.Advance(200s);
  const json dhcp = {
      {"protocol", "dhcp"}, {"ip", "a"}, {"mask", "b"}, {"gateway", "c"}, {"dnsservers", "d"}};
  ASSERT_TRUE(
      BlockOn(mskChangeNetworkConfig(*c_, Command("change_network_config", dhcp))).has_value());
  // A DHCP change keeps the session.
  EXPECT_TRUE(state().isAuthenticatedMSK.load());
  WaitForSleepers(2);
  clock_.Advance(40s);
  EXPECT_TRUE(GateBecomes(true));
  WaitForSleepers(1);
}

TEST_F(MskControlTest, PasswordChangeEndsTheSessionEvenWhenRefused) {
  const std::vector<std::string> answers = {"ok", "<html>"};
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer);
    h_.ClearRecords();
    state().isAuthenticatedMSK = true;
    Serve({{"/api/change_password", answer}});
    auto st = BlockOn(mskChangePassword(
        *c_, Command("change_password", {{"current", kPassword}, {"new", "n3w-secret"}})));
    EXPECT_EQ(st.has_value(), answer == "ok");
    EXPECT_FALSE(state().isAuthenticatedMSK.load());
    EXPECT_TRUE(c_->GetLoadingPayload());
    // Neither password reaches the log.
    for (const auto& line : h_.log->Lines()) {
      EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr(kPassword)));
      EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("n3w-secret")));
    }
  }
}

// The wrapper reads nothing while the gate is closed.
TEST_F(MskControlTest, WrapperRefusesPayloadsWhileTheGateIsClosed) {
  Serve({{"/api/miner_resume", kConfirmed}});
  ASSERT_TRUE(BlockOn(mskStartMining(*c_)).has_value());
  device wrapper(c_, 12, "127.0.0.1", ConfigDevice{2s, 2s, false, false}, [](std::string) {
    return velmora::testing::ReadyTask(Result<std::string>(Fail("no arp")));
  });
  h_.ClearRecords();
  auto payload = BlockOn(wrapper.GetPayload());
  ASSERT_FALSE(payload.has_value());
  EXPECT_EQ(payload.error().message(), "data download suspended due to miner restart");
  EXPECT_THAT(h_.journal->Entries(), IsEmpty());
}

// A reopen task that wakes after its driver is gone touches nothing.
TEST_F(MskControlTest, ReopenTaskOutlivesItsDriver) {
  DriverHarness other;
  auto driver = other.Unclaimed();
  driver->State<MskState>().clock = &clock_;
  mskCloseGate(*driver, kMskRestartPause);
  EXPECT_FALSE(driver->GetLoadingPayload());
  WaitForSleepers(1);
  driver.reset();
  clock_.Advance(kMskRestartPause);
  WaitForSleepers(0);
}

}  // namespace
}  // namespace velmora::device::cgminer::test
