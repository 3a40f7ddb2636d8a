// Vnish control: the exact request each command sends, the commands refused before anything is
// sent, and the failures that do or do not fail the command.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "device/cgminer/vnish/vnish_test_util.hpp"
#include "util/event_loop.hpp"
#include "util/json_writer.hpp"

namespace velmora::device::cgminer::test {
namespace {

using util::BlockOn;
using velmora::testing::Answer;
using velmora::testing::UrlPath;

struct Sent {
  std::string path;
  std::string body;
  bool operator==(const Sent&) const = default;
};

void PrintTo(const Sent& s, std::ostream* os) {
  *os << s.path << " " << s.body;
}

using Op = std::function<Status(Cgminer&)>;

Op Action(Task<Status> (*fn)(Cgminer&)) {
  return [fn](Cgminer& c) { return BlockOn(fn(c)); };
}

// `fn` on a command whose "config" is `config` (no config when empty).
Op Command(Task<Status> (*fn)(Cgminer&, const ControlRequest&), const std::string& config) {
  ControlRequest request{"command", std::nullopt};
  if (!config.empty()) request.Config = util::ParseGoJson(config).value();
  return [fn, request](Cgminer& c) { return BlockOn(fn(c, request)); };
}

class VnishControlTest : public VnishMinerTest {
 protected:
  void SetUp() override {
    VnishMinerTest::SetUp();
    SetToken(kToken);
    Serve({{"/api/v1/settings", R"({"restart_required":false})"}});
  }

  // What reached the miner: POSTs with the token and a JSON body, nothing else.
  std::vector<Sent> SentRequests() {
    std::vector<Sent> out;
    for (const auto& r : h_.http->Requests()) {
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.url, "http://127.0.0.1" + UrlPath(r.url));
      EXPECT_EQ(util::FindHeader(r.headers, "Authorization"), std::string("Bearer ") + kToken);
      EXPECT_EQ(util::FindHeader(r.headers, "Content-Type"), "application/json");
      out.push_back({UrlPath(r.url), r.body});
    }
    return out;
  }
};

const std::string kNetwork = R"({"ip":"10.0.0.9","mask":"255.255.255.0","gateway":"10.0.0.1",)"
                             R"("dnsservers":"1.1.1.1, 8.8.8.8","protocol":")";
const std::string kNetworkBody =
    R"(,"dnsservers":["1.1.1.1"," 8.8.8.8"],"enable_network_check":true,"gateway":"10.0.0.1",)"
    R"("hostname":"Antminer","ipaddress":"10.0.0.9","netmask":"255.255.255.0"}})";

TEST_F(VnishControlTest, EachCommandSendsItsRequest) {
  struct Case {
    const char* name;
    Op run;
    std::vector<Sent> want;
  };
  const std::string restart = "/api/v1/mining/restart";
  // clang-format off
  const std::vector<Case> cases = {
      {"reboot", Action(vnishRebootDevice), {{"/api/v1/system/reboot", R"({"after":0})"}}},
      {"start mining", Action(vnishStartMining), {{"/api/v1/mining/resume", "{}"}}},
      {"stop mining", Action(vnishStopMining), {{"/api/v1/mining/pause", "{}"}}},
      {"restart mining", Action(vnishRebootMiner), {{restart, "{}"}}},
      {"light on", Action(vnishLedOn), {{"/api/v1/find-miner", R"({"on":true})"}}},
      {"light toggled switches it on", Action(vnishToggleLed),
       {{"/api/v1/find-miner", R"({"on":true})"}}},
      {"light off", Action(vnishLedOff), {{"/api/v1/find-miner", R"({"on":false})"}}},
      {"password", Command(vnishChangePassword, R"({"current":"old","new":"n\"e}w"})"),
       {{"/api/v1/settings", R"({"password":{"current":"old","pw":"n\"e}w"}})"}}},
      {"pools: first three, user missing sent as null",
       Command(vnishChangeMinerConfig,
               R"({"pools":[{"url":"stratum+tcp://a:3333","user":"w1","pass":"x"},)"
               R"({"url":"stratum+tcp://b:3333","pass":"y"},)"
               R"({"url":"stratum+tcp://c:3333","user":"w3","pass":"z","extra":1},)"
               R"({"url":"stratum+tcp://d:3333","user":"w4","pass":"q"}]})"),
       {{"/api/v1/settings",
         R"({"miner":{"pools":[{"order":0,"pass":"x","url":"stratum+tcp://a:3333","user":"w1"},)"
         R"({"order":1,"pass":"y","url":"stratum+tcp://b:3333","user":null},)"
         R"({"order":2,"pass":"z","url":"stratum+tcp://c:3333","user":"w3"}]}})"}}},
      {"network by dhcp", Command(vnishChangeNetworkConfig, kNetwork + R"(dhcp"})"),
       {{"/api/v1/settings", R"({"network":{"dhcp":true)" + kNetworkBody}}},
      {"preset, then a mining restart",
       Command(vnishChangeOverclock,
               R"({"command":"set_profile","data":{"profile_name":"1100W"}})"),
       {{"/api/v1/settings", R"({"miner":{"overclock":{"preset":"1100W"}}})"}, {restart, "{}"}}},
      {"own frequency and voltage",
       Command(vnishChangeOverclock,
               R"({"command":"set_new_profile","data":{"frequency":600,"voltage":1350.7}})"),
       {{"/api/v1/settings",
         R"({"miner":{"overclock":{"globals":{"freq":600,"volt":1350},"preset":"disabled"}}})"}}},
      {"reset: reboot, then a mining restart",
       Command(vnishChangeOverclock, R"({"command":"reset_settings"})"),
       {{"/api/v1/system/reboot", R"({"after":0})"}, {restart, "{}"}}},
  };
  // clang-format on
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    h_.ClearRecords();
    auto st = tc.run(*c_);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(SentRequests(), tc.want);
  }
}

TEST_F(VnishControlTest, MalformedCommandsSendNothing) {
  struct Case {
    Op run;
    const char* error;
  };
  const std::string three_pools = R"({"url":"a","user":"b","pass":"c"},{"url":"a"},)";
  // clang-format off
  const std::vector<Case> cases = {
      {Command(vnishChangePassword, R"({"new":"n"})"),
       "vnishChangePassword error: the current field is missing"},
      {Command(vnishChangePassword, R"({"current":"o","new":5})"),
       "vnishChangePassword error: the new field is missing"},
      {Command(vnishChangePassword, ""), "vnishChangePassword error: the current field is missing"},
      {Command(vnishChangeMinerConfig, R"({"pools":{"url":"a"}})"),
       "vnishChangeMinerConfig error: pools must be a list of at least three pools"},
      {Command(vnishChangeMinerConfig, R"({"pools":[{"url":"a"},{"url":"b"}]})"),
       "vnishChangeMinerConfig error: pools must be a list of at least three pools"},
      {Command(vnishChangeMinerConfig, R"({"pools":[{"url":"a"},"b",{"url":"c"}]})"),
       "vnishChangeMinerConfig error: pool 1 is not an object"},
      {Command(vnishChangeMinerConfig,
               R"({"pools":[)" + three_pools + R"({"url":"c","user":{"name":"w"}}]})"),
       "vnishChangeMinerConfig error: user of pool 2 is not a text"},
      {Command(vnishChangeNetworkConfig, R"({"protocol":"dhcp"})"), "invalid or empty IP address"},
      {Command(vnishChangeNetworkConfig, R"({"protocol":"dhcp","ip":"1","mask":""})"),
       "invalid or empty netmask"},
      {Command(vnishChangeNetworkConfig, R"({"protocol":"static","ip":"1","mask":"2"})"),
       "invalid or empty gateway"},
      {Command(vnishChangeNetworkConfig,
               R"({"ip":"1","mask":"2","gateway":"3","dnsservers":["8.8.8.8"]})"),
       "invalid or empty DNS servers"},
      {Command(vnishChangeNetworkConfig, R"({"ip":"1","mask":"2","gateway":"3","dnsservers":"4"})"),
       "vnishChangeNetworkConfig error: invalid protocol"},
      {Command(vnishChangeNetworkConfig,
               R"({"protocol":"pppoe","ip":"1","mask":"2","gateway":"3","dnsservers":"4"})"),
       "vnishChangeNetworkConfig error: invalid protocol"},
      {Command(vnishChangeOverclock, R"({"data":{}})"), "the command field is missing"},
      {Command(vnishChangeOverclock, R"({"command":"turbo"})"), "vnishChangeOverclock"},
      {Command(vnishChangeOverclock, R"({"command":"set_profile"})"), "the data field is missing"},
      {Command(vnishChangeOverclock, R"({"command":"set_profile","data":{"profile_name":1}})"),
       "the profile_name field is missing"},
      {Command(vnishChangeOverclock, R"({"command":"set_new_profile","data":"x"})"),
       "the data field is missing"},
      {Command(vnishChangeOverclock, R"({"command":"set_new_profile","data":{"voltage":1}})"),
       "the frequency field is missing"},
      {Command(vnishChangeOverclock,
               R"({"command":"set_new_profile","data":{"frequency":600,"voltage":"1350"}})"),
       "the voltage field is missing"},
  };
  // clang-format on
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.error);
    auto st = tc.run(*c_);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), tc.error);
  }
  EXPECT_THAT(h_.http->Requests(), ::testing::IsEmpty());
}

TEST_F(VnishControlTest, FailuresOfTheMiner) {
  // Everything but the settings page is unreachable.
  h_.http->SetHandler([](const util::HttpRequest& r) -> Result<util::HttpResponse> {
    if (UrlPath(r.url) == "/api/v1/settings") return Answer(200, "{}");
    return Fail("connection refused");
  });
  struct Case {
    const char* name;
    Op run;
    const char* error;  // nullptr: the command succeeds
    const char* logged;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"light on", Action(vnishLedOn), "connection refused", nullptr},
      {"preset stored, restart refused",
       Command(vnishChangeOverclock, R"({"command":"set_profile","data":{"profile_name":"a"}})"),
       nullptr, "vnishChangeOverclock error on internalRebootMiner"},
      {"reset on a miner refusing both", Command(vnishChangeOverclock,
                                                 R"({"command":"reset_settings"})"),
       nullptr, "vnishChangeOverclock error on internalRebootMinerconnection refused"},
  };
  // clang-format on
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    h_.ClearRecords();
    auto st = tc.run(*c_);
    if (tc.error != nullptr) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), tc.error);
    } else {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    }
    if (tc.logged != nullptr) {
      EXPECT_TRUE(h_.Logged(tc.logged));
    }
  }
  // The reset tried both steps although the first failed.
  EXPECT_EQ(h_.http->Requests().size(), 2u);

  h_.http->SetHandler(
      [](const util::HttpRequest&) -> Result<util::HttpResponse> { return Fail("reset by peer"); });
  for (const auto& op :
       {Command(vnishChangePassword, R"({"current":"old-pw","new":"new-pw"})"),
        Command(vnishChangeNetworkConfig, kNetwork + R"(static"})"),
        Command(vnishChangeOverclock,
                R"({"command":"set_new_profile","data":{"frequency":1,"voltage":2}})")}) {
    auto st = op(*c_);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "reset by peer");
  }
  EXPECT_TRUE(h_.Logged("vnishChangePassword error reset by peer"));
  EXPECT_TRUE(h_.Logged("vnishChangeOverclock error reset by peer"));
  for (const auto& line : h_.log->Lines()) {
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("old-pw")));
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("new-pw")));
  }
}

TEST_F(VnishControlTest, StaticNetworkChangeTakesTheAnswer) {
  auto st = Command(vnishChangeNetworkConfig, kNetwork + R"(static"})")(*c_);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(
      SentRequests(),
      std::vector<Sent>({{"/api/v1/settings", R"({"network":{"dhcp":false)" + kNetworkBody}}));
  EXPECT_TRUE(
      h_.Logged(R"(vnishChangeNetworkConfig: response received:{"restart_required":false})"));
}

// A command the miner refuses fails, so that a password it did not take is never stored.
TEST_F(VnishControlTest, CommandTheMinerRefusesFails) {
  h_.http->SetHandler([](const util::HttpRequest& r) -> Result<util::HttpResponse> {
    if (UrlPath(r.url) == "/api/v1/settings") return Answer(403, R"({"err":"wrong password"})");
    return Answer(500, "<html>internal error</html>");
  });
  struct Case {
    Op run;
    const char* error;
  };
  const std::vector<Case> cases = {
      {Command(vnishChangePassword, R"({"current":"wrong-pw","new":"next-pw"})"),
       "vnishPostQuery error: the miner refused /api/v1/settings with HTTP status 403"},
      {Action(vnishLedOn),
       "vnishPostQuery error: the miner refused /api/v1/find-miner with HTTP status 500"},
  };
  for (const auto& tc : cases) {
    auto st = tc.run(*c_);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), tc.error);
  }
  for (const auto& line : h_.log->Lines()) {
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("wrong-pw")));
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("next-pw")));
  }
}

// A miner moving to its new address does not answer; the change counts as done once the wait is
// over, and the request's late answer is left alone.
TEST_F(VnishControlTest, StaticNetworkChangeGivesUpWaitingForTheMiner) {
  h_.http->SetHandler([](const util::HttpRequest&) -> Result<util::HttpResponse> {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    return Answer(200, "{}");
  });
  auto st = Command(vnishChangeNetworkConfig, kNetwork + R"(static"})")(*c_);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_TRUE(h_.Logged("vnishChangeNetworkConfig: timeout reached"));
  EXPECT_EQ(h_.http->Requests().size(), 1u);
}

}  // namespace
}  // namespace velmora::device::cgminer::test
