// Avalon control: each command's exact request, its answer checks, its restarts, and the
// parameters refused before anything is sent.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/cgminer/avalon/avalon_test_util.hpp"

namespace velmora::device::cgminer::test {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using util::BlockOn;
using velmora::testing::Answer;

using AvalonControlTest = AvalonTest;

constexpr const char* kOk = "ASC 0 set OK";
constexpr const char* kPowerOff = "ASC 0 set info: Power off hash now ...";

ControlRequest Request(json config) {
  return ControlRequest{"command", std::move(config)};
}

struct CheckedCase {
  const char* name;
  ActionFn action;
  std::string reply;
  std::vector<std::string> sent;  // "ascset" parameters
  const char* error;              // nullptr: succeeds
};

TEST_F(AvalonControlTest, ActionsSendTheirParameterAndCheckTheAnswer) {
  const std::vector<CheckedCase> cases = {
      {"stop", avalonStopMining, AscsetReply(kPowerOff), {"0,hashpower,0"}, nullptr},
      {"stop answered otherwise",
       avalonStopMining,
       AscsetReply(kOk),
       {"0,hashpower,0"},
       "not Stoped mining"},
      {"stop without Msg",
       avalonStopMining,
       R"({"STATUS":[{"STATUS":"I"}]})",
       {"0,hashpower,0"},
       "MSG stoped miner not found information"},
      {"stop without STATUS",
       avalonStopMining,
       R"({"id":1})",
       {"0,hashpower,0"},
       "STATUS not found or empty"},
      {"led on", avalonLedOn, AscsetReply(kOk), {"0,led,1-1"}, nullptr},
      {"led on refused",
       avalonLedOn,
       AscsetReply("ASC 0 set failed"),
       {"0,led,1-1"},
       "LED not turned on"},
      {"led on empty STATUS",
       avalonLedOn,
       R"({"STATUS":[]})",
       {"0,led,1-1"},
       "STATUS array not found or empty"},
      {"led off", avalonLedOff, AscsetReply(kOk), {"0,led,1-0"}, nullptr},
      {"led off refused",
       avalonLedOff,
       AscsetReply("ASC 0 set info: LED[1]"),
       {"0,led,1-0"},
       "LED not turned off"},
      {"led off Msg a number",
       avalonLedOff,
       R"({"STATUS":[{"Msg":0}]})",
       {"0,led,1-0"},
       "MSG Led not found or empty"},
      // The family has no toggle: it switches the LED on, lit or not.
      {"toggle", avalonToggleLed, AscsetReply(kOk), {"0,led,1-1"}, nullptr},
      // The restart's answer is not read.
      {"restart", avalonRebootMiner, R"({"STATUS":[]})", {"0,reboot,0"}, nullptr},
      {"start is a restart", avalonStartMining, AscsetReply(kOk), {"0,reboot,0"}, nullptr},
      {"reboot device is a restart", avalonRebootDevice, AscsetReply(kOk), {"0,reboot,0"}, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    h_.ClearRecords();
    Script({{"ascset", tc.reply}});
    Status s = BlockOn(tc.action(*c_));
    EXPECT_EQ(s ? "" : s.error().message(), tc.error == nullptr ? "" : tc.error);
    EXPECT_EQ(AscsetParameters(), tc.sent);
  }
}

TEST_F(AvalonControlTest, ActionsReturnTransportFailuresUnderTheirLabel) {
  const std::vector<std::pair<ActionFn, const char*>> cases = {
      {avalonStopMining, "avalonStopMining error on sendReadCGminerCommand "},
      {avalonLedOn, "avalonLedOn error on sendReadCGminerCommand "},
      {avalonLedOff, "avalonLedOff error on sendReadCGminerCommand "},
      {avalonRebootMiner, "avalonRebootMiner error on sendReadCGminerCommand "},
  };
  h_.dialer->SetScript(nullptr);
  for (const auto& [action, label] : cases) {
    SCOPED_TRACE(label);
    h_.log->Clear();
    EXPECT_FALSE(BlockOn(action(*c_)).has_value());
    EXPECT_TRUE(h_.Logged(label));
  }
}

TEST_F(AvalonControlTest, PasswordIsPostedAsAFormAndNeverShown) {
  h_.http->SetHandler(
      [](const util::HttpRequest&) -> Result<util::HttpResponse> { return Answer(200, "ok"); });
  ASSERT_TRUE(BlockOn(avalonChangePassword(*c_, Request({{"new", "n3w-pw"}}))).has_value());
  auto requests = h_.http->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].url, "http://127.0.0.1/admin.cgi");
  EXPECT_EQ(requests[0].body, "passwd=n3w-pw&confirm=n3w-pw");

  // A failed post is logged and returned without the password.
  h_.ClearRecords();
  h_.http->SetHandler(velmora::testing::RefuseAll());
  auto s = BlockOn(avalonChangePassword(*c_, Request({{"new", "n3w-pw"}})));
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().message(), Not(HasSubstr("n3w-pw")));
  EXPECT_TRUE(h_.Logged("avalonChangePassword error on avalonWriteQuery "));
  for (const auto& line : h_.log->Lines()) EXPECT_THAT(line, Not(HasSubstr("n3w-pw")));
}

json ThreePools(const std::string& third_pass = "x") {
  return json{{"pools",
               json::array({{{"url", "stratum+tcp://a:3333"}, {"user", "u1"}, {"pass", "p1"}},
                            {{"url", "stratum+tcp://b:3333"}, {"user", "u2"}, {"pass", "p2"}},
                            {{"url", "stratum+tcp://c:3333"}, {"user", "u3"}, {"pass", third_pass}},
                            {{"url", "ignored"}, {"user", "u4"}, {"pass", "p4"}}})}};
}

TEST_F(AvalonControlTest, PoolsArePostedThenTheMinerRestarts) {
  h_.http->SetHandler(
      [](const util::HttpRequest&) -> Result<util::HttpResponse> { return Answer(200, ""); });
  Script({{"ascset", AscsetReply(kOk)}});
  ASSERT_TRUE(BlockOn(avalonChangeMinerConfig(*c_, Request(ThreePools()))).has_value());
  EXPECT_THAT(h_.journal->Entries(), ElementsAre("http POST /cgconf.cgi", "tcp ascset"));
  EXPECT_EQ(h_.http->Requests().at(0).body,
            "pool1=stratum+tcp://a:3333&worker1=u1&passwd1=p1&pool2=stratum+tcp://b:3333&worker2="
            "u2&passwd2=p2&pool3=stratum+tcp://c:3333&worker3=u3&passwd3=x");
  EXPECT_EQ(AscsetParameters(), std::vector<std::string>{"0,reboot,0"});

  // A restart that fails fails the change.
  h_.ClearRecords();
  h_.dialer->SetScript(nullptr);
  EXPECT_FALSE(BlockOn(avalonChangeMinerConfig(*c_, Request(ThreePools()))).has_value());
  EXPECT_TRUE(h_.Logged("avalonChangeMinerConfig error on internalRebootMiner "));
}

struct NetworkCase {
  const char* name;
  json config;
  std::vector<std::string> sent;
  const char* error;
};

TEST_F(AvalonControlTest, NetworkChangesAndTheirRestart) {
  const json same = {{"protocol", "static"},
                     {"ip", "127.0.0.1"},
                     {"mask", "255.0.0.0"},
                     {"gateway", "127.0.0.254"},
                     {"dnsservers", "8.8.8.8"}};
  json moved = same;
  moved["ip"] = "127.0.0.9";
  const std::vector<NetworkCase> cases = {
      {"same address: no restart",
       same,
       {"0,ip,s,127.0.0.1, 255.0.0.0, 127.0.0.254", "0,dns, 8.8.8.8"},
       nullptr},
      {"new address: restart",
       moved,
       {"0,ip,s,127.0.0.9, 255.0.0.0, 127.0.0.254", "0,dns, 8.8.8.8", "0,reboot,0"},
       nullptr},
      {"dhcp: one command", {{"protocol", "dhcp"}}, {"0,ip,d"}, nullptr},
  };
  Script({{"ascset", AscsetReply(kOk)}});
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    h_.ClearRecords();
    Status s = BlockOn(avalonChangeNetworkConfig(*c_, Request(tc.config)));
    EXPECT_TRUE(s.has_value());
    EXPECT_EQ(AscsetParameters(), tc.sent);
  }

  // A failing restart after a new address is only logged.
  h_.ClearRecords();
  h_.dialer->SetScript([](const json& r) -> std::optional<std::string> {
    if (r.value("parameter", "") == "0,reboot,0") return std::nullopt;
    return AscsetReply(kOk);
  });
  EXPECT_TRUE(BlockOn(avalonChangeNetworkConfig(*c_, Request(moved))).has_value());
  EXPECT_TRUE(h_.Logged("avalonChangeNetworkConfig error on internalRebootMiner "));
}

struct OverclockCase {
  const char* name;
  json config;
  std::vector<std::string> sent;
};

TEST_F(AvalonControlTest, OverclockProfileSwitchesThenRestarts) {
  const std::vector<OverclockCase> cases = {
      {"normal", {{"data", {{"profile_name", "normal"}}}}, {"0,0", "0,reboot,0"}},
      {"performance", {{"data", {{"profile_name", "performance"}}}}, {"0,1", "0,reboot,0"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    h_.ClearRecords();
    // The restart fails: only logged, the change stands.
    h_.dialer->SetScript([](const json& r) -> std::optional<std::string> {
      if (r.value("parameter", "") == "0,reboot,0") return std::nullopt;
      return AscsetReply(kOk);
    });
    EXPECT_TRUE(BlockOn(avalonChangeOverclock(*c_, Request(tc.config))).has_value());
    EXPECT_EQ(AscsetParameters(), tc.sent);
    EXPECT_TRUE(h_.Logged("avalonChangeOverclock error on internalRebootMiner "));
  }
}

struct RefusalCase {
  const char* name;
  RequestFn operation;
  json config;
  const char* error;
};

TEST_F(AvalonControlTest, RefusedParametersSendNothing) {
  json pools_short = ThreePools();
  pools_short["pools"].erase(1);
  pools_short["pools"].erase(1);
  pools_short["pools"].erase(1);
  json pool_not_object = ThreePools();
  pool_not_object["pools"][1] = "stratum+tcp://b";
  json pool_user_number = ThreePools();
  pool_user_number["pools"][2]["user"] = 7;
  const json base = {{"protocol", "static"},
                     {"ip", "10.0.0.9"},
                     {"mask", "255.0.0.0"},
                     {"gateway", "10.0.0.1"},
                     {"dnsservers", "8.8.8.8"}};
  auto net = [&](const char* key, json value) {
    json config = base;
    if (value.is_null()) {
      config.erase(key);
    } else {
      config[key] = std::move(value);
    }
    return config;
  };
  const std::vector<RefusalCase> cases = {
      {"password missing", avalonChangePassword, json::object(), "new is not a string"},
      {"password a number", avalonChangePassword, {{"new", 5}}, "new is not a string"},
      {"password with a form separator",
       avalonChangePassword,
       {{"new", "a&passwd=b"}},
       "new holds \"&\" or a control character"},
      {"password with a line feed",
       avalonChangePassword,
       {{"new", "a\nb"}},
       "new holds \"&\" or a control character"},
      {"no pools", avalonChangeMinerConfig, json::object(),
       "pools is not a list of at least three pools"},
      {"two pools", avalonChangeMinerConfig, pools_short,
       "pools is not a list of at least three pools"},
      {"pool not an object", avalonChangeMinerConfig, pool_not_object, "pool 2 is not an object"},
      {"pool user a number", avalonChangeMinerConfig, pool_user_number,
       "pool 3: user is not a string"},
      {"pool password with a form separator", avalonChangeMinerConfig, ThreePools("x&pool1=evil"),
       "pool 3: pass holds \"&\" or a control character"},
      {"no protocol", avalonChangeNetworkConfig, json::object(),
       "avalonChangeNetworkConfig error: invalid protocol"},
      {"protocol upper case",
       avalonChangeNetworkConfig,
       {{"protocol", "DHCP"}},
       "avalonChangeNetworkConfig error: invalid protocol"},
      {"ip missing", avalonChangeNetworkConfig, net("ip", nullptr), "ip is not a string"},
      {"mask a number", avalonChangeNetworkConfig, net("mask", 8), "mask is not a string"},
      {"gateway missing", avalonChangeNetworkConfig, net("gateway", nullptr),
       "gateway is not a string"},
      {"dns missing", avalonChangeNetworkConfig, net("dnsservers", nullptr),
       "dnsservers is not a string"},
      {"ip with a parameter separator", avalonChangeNetworkConfig, net("ip", "10.0.0.9,reboot"),
       "ip holds \",\" or a control character"},
      {"dns with a parameter separator", avalonChangeNetworkConfig, net("dnsservers", "8.8.8.8,0"),
       "dnsservers holds \",\" or a control character"},
      {"gateway with a carriage return", avalonChangeNetworkConfig, net("gateway", "10.0.0.1\r"),
       "gateway holds \",\" or a control character"},
      {"no data", avalonChangeOverclock, json::object(), "the data field is missing"},
      {"data a text", avalonChangeOverclock, {{"data", "normal"}}, "the data field is missing"},
      {"no profile name",
       avalonChangeOverclock,
       {{"data", json::object()}},
       "the profile_name field is missing"},
      {"unknown profile",
       avalonChangeOverclock,
       {{"data", {{"profile_name", "eco"}}}},
       "avalonChangeOperatingMode"},
  };
  Script({{"ascset", AscsetReply(kOk)}});
  h_.http->SetHandler(
      [](const util::HttpRequest&) -> Result<util::HttpResponse> { return Answer(200, ""); });
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    h_.ClearRecords();
    Status s = BlockOn(tc.operation(*c_, Request(tc.config)));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), tc.error);
    EXPECT_THAT(h_.journal->Entries(), IsEmpty());
  }
  // A request without any config is refused the same way.
  h_.ClearRecords();
  EXPECT_FALSE(BlockOn(avalonChangePassword(*c_, ControlRequest{"change_password", {}})));
  EXPECT_THAT(h_.journal->Entries(), IsEmpty());
}

struct ModeCase {
  std::string reply;
  std::string outcome;  // profile document or error
};

TEST_F(AvalonControlTest, ProfileDocumentNamesTheCurrentMode) {
  const std::string normal =
      R"({"avalon":{"profile_data":["normal mode","performance mode"],"currentMode":"normal mode"}})";
  const std::string performance =
      R"({"avalon":{"profile_data":["normal mode","performance mode"],"currentMode":"performance mode"}})";
  const std::vector<ModeCase> cases = {
      {AscsetReply("ASC 0 set info: WORKMODE[0]"), normal},
      {AscsetReply("ASC 0 set info: WORKMODE[1]"), performance},
      {AscsetReply("ASC 0 set info: WORKMODE[10]"), performance},
      {AscsetReply("ASC 0 set info: WORKMODE[]"), performance},
      // A bracketed entry before the mode does not hide it.
      {AscsetReply("Ver[1246] WORKMODE[0] Fan1[10]"), normal},
      {AscsetReply("ASC 0 set OK"), "WORKMODE not found in the answer"},
      {AscsetReply("ASC 0 set info: WORKMODE[0"), "WORKMODE is not closed"},
      {R"({"STATUS":[{"STATUS":"I"}]})", "MSG WORKMODE not found or empty"},
      {R"({"STATUS":{}})", "STATUS not found or empty"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.reply);
    h_.ClearRecords();
    Script({{"ascset 0,255", tc.reply}});
    auto doc = BlockOn(avalonGetProfileOverclocking(*c_));
    EXPECT_EQ(doc ? *doc : doc.error().message(), tc.outcome);
    if (!doc) {
      EXPECT_TRUE(h_.Logged("avalonGetOperatingMode error: "));
    }
  }
  h_.dialer->SetScript(nullptr);
  EXPECT_FALSE(BlockOn(avalonGetProfileOverclocking(*c_)).has_value());
  EXPECT_TRUE(h_.Logged("avalonGetProfileOverclocking error on sendReadCGminerCommand "));
}

}  // namespace
}  // namespace velmora::device::cgminer::test
