// The built hub with Braiins OS miners beside stock miners in the farm simulator: a scan names
// their models and type codes, an appended miner's payload reaches the cloud over HTTP and the
// real-time connection, and each cloud command arrives at the miner as its exact GraphQL request
// and is answered with its exact reply; a refused command sends nothing.

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "device/cgminer/braiins/braiins_api.hpp"
#include "integration/hub_process.hpp"
#include "support/farmsim_process.hpp"
#include "support/process.hpp"
#include "support/raw_http_client.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
namespace doc = device::cgminer::braiins_doc;

constexpr const char* kKey = "bos-flow-key-3c1e7a90";

class BraiinsHubTest : public HubProcess {
 protected:
  void SetUp() override {
    HubProcess::SetUp();
    // A /24 of its own per run, so parallel runs never share addresses.
    net_ = "127.15." + std::to_string(getpid() % 200 + 20) + ".";
    cloud_port_ = testing::FreePort();
    rt_port_ = testing::FreePort();
    json farm = {{"miners",
                  {{{"id", "bos"}, {"ip", net_ + "2"}, {"family", "braiins"}},
                   {{"id", "std"}, {"ip", net_ + "3"}, {"model", "s19"}},
                   {{"id", "bos9"}, {"ip", net_ + "4"}, {"family", "braiins"}, {"model", "s9"}}}}};
    ASSERT_EQ(farm_.Start(dir_.file("farm.json"), farm.dump(),
                          {"--cloud", "127.0.0.1:" + std::to_string(cloud_port_), "--cloud-key",
                           kKey, "--realtime", "127.0.0.1:" + std::to_string(rt_port_)}),
              "");
    setenv("VELMORA_CLOUD_API_URL", ("http://127.0.0.1:" + std::to_string(cloud_port_)).c_str(), 1);
    setenv("VELMORA_CLOUD_WS_URL",
           ("ws://127.0.0.1:" + std::to_string(rt_port_) + "/connection/websocket").c_str(), 1);
    CreateStore();
    port_ = testing::FreePort();
    Sql("UPDATE configs SET port = " + std::to_string(port_) +
        ", httpTimeout = 1500, wsWriteTimeout = 1000 WHERE id = 1");
    hub_ = Start();
    ASSERT_TRUE(testing::WaitUntil([&] { return testing::CanConnect("127.0.0.1", port_); }, 20s))
        << Log();
  }

  testing::HttpReply Api(const std::string& method, const std::string& target, const json& body) {
    std::vector<std::pair<std::string, std::string>> extra = {{"Content-Type", "application/json"}};
    if (!cookie_.empty()) extra.emplace_back("Cookie", cookie_);
    auto r = testing::HttpOnce(port_, method, target, body.is_null() ? "" : body.dump(), extra);
    EXPECT_TRUE(r.has_value()) << method << " " << target;
    return r.value_or(testing::HttpReply{});
  }

  // A control request of the simulator that must succeed; its JSON answer.
  json Control(const std::string& method, const std::string& path, const std::string& body = "") {
    std::string out;
    const long status = farm_.Control(method, path, body, out);
    EXPECT_TRUE(status >= 200 && status < 300) << method << " " << path << ": " << out;
    return json::parse(out, nullptr, false);
  }

  // The texts published on `channel`, oldest first (the server filters them).
  std::vector<std::string> PublicationsOn(const std::string& channel) {
    const json all = Control("GET", "/realtime/publications?channel=" + UrlEncode(channel));
    return all.value("channels", json::object()).value(channel, std::vector<std::string>{});
  }
  static std::string UrlEncode(const std::string& s) {
    std::string out;
    for (unsigned char ch : s) {
      if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.') {
        out += static_cast<char>(ch);
      } else {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", ch);
        out += buf;
      }
    }
    return out;
  }

  // The GraphQL requests the miner received since `since` whose document is `document`.
  std::vector<json> Requests(const std::string& miner, uint64_t since, const char* document) {
    std::vector<json> out;
    const json log =
        Control("GET", "/miners/" + miner + "/requests?since=" + std::to_string(since));
    for (const auto& e : log["requests"]) {
      if (e.value("listener", "") != "web") continue;
      json body = json::parse(e.value("body", ""), nullptr, false);
      if (body.is_object() && body.value("query", "") == document) out.push_back(body);
    }
    return out;
  }
  uint64_t NextSeq(const std::string& miner) {
    return Control("GET", "/miners/" + miner + "/requests")["next_seq"].get<uint64_t>();
  }

  // Publishes `command` on the miner's private channel until its reply shows on the public one
  // (the control connection may still be subscribing), and answers that reply.
  std::string Run(const json& command, const std::string& action) {
    const std::string prefix = "{\"" + action + "\": ";
    std::string reply;
    EXPECT_TRUE(testing::WaitUntil(
        [&] {
          Control("POST", "/realtime/publish",
                  json{{"channel", ctl_}, {"raw", command.dump()}}.dump());
          return testing::WaitUntil(
              [&] {
                for (const auto& p : PublicationsOn(pub_)) {
                  if (p.rfind(prefix, 0) == 0) reply = p;
                }
                return !reply.empty();
              },
              3s);
        },
        40s))
        << Log();
    Control("DELETE", "/realtime/records");
    return reply;
  }
  json State(const std::string& miner) { return Control("GET", "/miners/" + miner)["state"]; }

  testing::FarmsimProcess farm_;
  std::unique_ptr<testing::Process> hub_;
  std::string net_, cookie_, pub_, ctl_;
  int cloud_port_ = 0, rt_port_ = 0, port_ = 0;
};

TEST_F(BraiinsHubTest, ScanAppendTelemetryAndCommands) {
  auto auth = Api("POST", "/api/v1/devices/authorization", json{{"token", kKey}});
  ASSERT_EQ(auth.status, 200) << auth.body;
  auto set_cookie = auth.Header("Set-Cookie");
  ASSERT_TRUE(set_cookie.has_value());
  cookie_ = set_cookie->substr(0, set_cookie->find(';'));

  auto scan = Api("POST", "/api/v1/devices/scan_network",
                  json{{"ips", {{{"type", "range"}, {"value", net_ + "1-" + net_ + "20"}}}}});
  ASSERT_EQ(scan.status, 200) << scan.body;
  const json found = json::parse(scan.body)["result"]["devices"];
  ASSERT_EQ(found.size(), 3u) << scan.body;
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Antminer S19j Pro", "antminer-s19j-pro"},
      {"Antminer S19j Pro", "antminer-s19j-pro"},
      {"Antminer S9", "antminer-s9"}};
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(found[i].dump());
    EXPECT_EQ(found[i]["ip"], net_ + std::to_string(i + 2));
    EXPECT_EQ(found[i]["model"], want[i].first);
    EXPECT_EQ(found[i]["type_code"], want[i].second);
  }

  auto append = Api("POST", "/api/v1/devices/append",
                    json{{"devices",
                          {{{"ip", net_ + "2"},
                            {"login", "root"},
                            {"password", "root"},
                            {"type_code", "antminer-s19j-pro"},
                            {"token", kKey}}}}});
  ASSERT_EQ(append.status, 200) << append.body;
  const json lines = json::parse(append.body)["result"]["devices"];
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_EQ(lines[0]["status"], "OK") << lines.dump();
  const json list =
      json::parse(Api("GET", "/api/v1/devices/list", nullptr).body)["result"]["devices"];
  ASSERT_EQ(list.size(), 1u) << list.dump();
  const int64_t id = list[0]["id"];
  pub_ = std::string("public:miners#") + kKey;
  ctl_ = std::string("private:miners#") + kKey + "-" + std::to_string(id);

  // The payload over the real-time connection and over HTTP, with what the miner reported.
  ASSERT_TRUE(testing::WaitUntil([&] { return !PublicationsOn(pub_).empty(); }, 30s)) << Log();
  const json payload = json::parse(PublicationsOn(pub_).front(), nullptr, false);
  ASSERT_TRUE(payload.is_object());
  EXPECT_EQ(payload["firmwareVersion"], "BOSer bosminer-plus-tuner 23.10.1-6b5f27d0");
  EXPECT_EQ(payload["mac"], State("bos")["mac"]);
  EXPECT_EQ(payload["chains"].size(), 3u);
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        const json d = Control("GET", "/cloud/devices/" + std::to_string(id));
        return d.contains("last_payload") && !d["last_payload"].is_null();
      },
      30s))
      << Log();

  // Commands that keep the session, each with its exact request and reply.
  const std::string n = std::to_string(id);
  struct Case {
    json command;
    const char* document;
    json variables;  // null: none sent
    std::string reply;
  };
  const json pools = json::array(
      {{{"url", "stratum+tcp://hub.example.net:3333"}, {"user", "w.7"}, {"pass", "p7"}}});
  const std::vector<Case> cases = {
      {{{"action", "led_on"}},
       doc::kSetFaultLightMutation,
       {{"enable", true}},
       R"({"led_on": "OK", "replyToId": ")" + n + "\"}"},
      {{{"action", "led_off"}},
       doc::kSetFaultLightMutation,
       {{"enable", false}},
       R"({"led_off": "OK", "replyToId": ")" + n + "\"}"},
      {{{"action", "toggle_led"}},
       doc::kSetFaultLightMutation,
       {{"enable", true}},
       R"({"toggle_led": "OK", "replyToId": ")" + n + "\"}"},
      {{{"action", "start_mining"}},
       doc::kStartMutation,
       nullptr,
       R"({"start_mining": "OK", "replyToId": ")" + n + "\"}"},
      {{{"action", "change_overclock"},
        {"config", {{"command", "power_target"}, {"data", {{"power", 3000}}}}}},
       doc::kSetPowerTargetMutation,
       {{"apply", true},
        {"input",
         {{"hashrateTarget", 0.0},
          {"mode", "POWER_TARGET"},
          {"performanceScaling",
           {{"enabled", false},
            {"hashrateStep", 0.0},
            {"minHashrateTarget", 0.0},
            {"minPowerTarget", 0},
            {"powerStep", 0},
            {"shutdownDuration", 0.0},
            {"shutdownEnabled", false}}},
          {"powerTarget", 3000.0}}}},
       R"({"change_overclock": "OK", "replyToId": ")" + n + "\"}"},
      {{{"action", "change_miner_config"}, {"config", {{"pools", pools}}}},
       doc::kSettingsPoolCreate,
       {{"enabled", true},
        {"groupID", "0"},
        {"password", "p7"},
        {"url", "stratum+tcp://hub.example.net:3333"},
        {"user", "w.7"}},
       R"({"change_miner_config": "OK", "replyToId": ")" + n + "\"}"},
      // These three end the login session; the next one waits until the hub's telemetry has
      // logged in again.
      {{{"action", "reboot"}},
       doc::kRebootMutation,
       nullptr,
       R"({"reboot": "OK", "replyToId": ")" + n + "\"}"},
      {{{"action", "stop_mining"}},
       doc::kStopMutation,
       nullptr,
       R"({"stop_mining": "OK", "replyToId": ")" + n + "\"}"},
      {{{"action", "restart_mining"}},
       doc::kRestartMutation,
       nullptr,
       R"({"restart_mining": "OK", "replyToId": ")" + n + "\"}"},
  };
  int logins = -1;  // the miner's login count when a command closed the session
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.command.dump());
    if (logins >= 0) {
      ASSERT_TRUE(testing::WaitUntil([&] { return State("bos")["logins"] > logins; }, 60s));
    }
    const std::string document = tc.document;
    if (document == doc::kRebootMutation || document == doc::kStopMutation) {
      logins = State("bos")["logins"];
    }
    const uint64_t since = NextSeq("bos");
    EXPECT_EQ(Run(tc.command, tc.command["action"]), tc.reply);
    const auto sent = Requests("bos", since, tc.document);
    ASSERT_EQ(sent.size(), 1u);
    if (tc.variables.is_null()) {
      EXPECT_FALSE(sent[0].contains("variables")) << sent[0].dump();
    } else {
      EXPECT_EQ(sent[0]["variables"], tc.variables);
    }
  }
  const json state = State("bos");
  EXPECT_EQ(state["led"], true);
  EXPECT_EQ(state["autotuning"]["powerTarget"], 3000);
  EXPECT_EQ(state["groups"][0]["pools"].size(), 1u);
  EXPECT_EQ(state["reboots"], 1);
  EXPECT_EQ(state["restarts"], 1);
  EXPECT_EQ(state["mining"], true);
  EXPECT_EQ(state["documents_refused"], 0);

  // get_overclock_data reads the tuner over the cgminer API.
  EXPECT_EQ(
      Run({{"action", "get_overclock_data"}}, "get_overclock_data"),
      R"({"get_overclock_data": "OK", "profile": "{\"Braiins\":{\"ProfileData\":\"Stable\"}}", "replyToId": ")" +
          n + "\"}");

  // A refused command answers its error and sends nothing to the miner.
  const uint64_t since = NextSeq("bos");
  EXPECT_EQ(
      Run({{"action", "change_miner_config"}, {"config", {{"pools", json::array()}}}},
          "change_miner_config"),
      R"({"change_miner_config": "Error change_miner_config: invalid or missing pools configuration", "replyToId": ")" +
          n + "\"}");
  for (const char* document :
       {doc::kBosminerConfig, doc::kRemovePoolMutation, doc::kSettingsPoolCreate}) {
    EXPECT_TRUE(Requests("bos", since, document).empty()) << document;
  }

  for (const auto& text : {Log(), testing::ReadFile(dir_.file("stdout.txt"))}) {
    EXPECT_THAT(text, Not(HasSubstr(kKey)));
  }
}

}  // namespace
}  // namespace velmora
