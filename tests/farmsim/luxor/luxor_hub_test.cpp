// The built hub with LuxOS miners beside a stock miner in the farm simulator, the cloud stand-in
// and the real-time server: a sweep identifies them, one is added, its payload reaches the cloud
// both ways, and every cloud command reaches the miner as its exact request and is answered.

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/farmsim_process.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/raw_http_client.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using velmora::testing::FarmsimProcess;
using velmora::testing::HttpOnce;
using velmora::testing::HttpReply;
using velmora::testing::Process;
using velmora::testing::ReadFile;
using velmora::testing::TempDir;
using velmora::testing::WaitUntil;

constexpr const char* kKey = "lux-flow-key-8d1e40c2";

// What the hub reads; everything else on the API port changes the miner.
bool IsRead(const std::string& command) {
  static const std::set<std::string> kReads = {
      "version", "stats", "pools", "summary", "config", "fans", "power", "voltageget", "profiles"};
  return kReads.count(command) > 0;
}

class LuxorHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(velmora::testing::FarmsimBinary())) {
      GTEST_SKIP() << "farm simulator not built";
    }
    // A /24 of its own per run, so parallel runs never share addresses.
    net_ = "127.93." + std::to_string(getpid() % 200 + 20) + ".";
    const int cloud = velmora::testing::FreePort();
    const int realtime = velmora::testing::FreePort();
    const json farm = {
        {"miners",
         json::array({json{{"id", "l1"}, {"ip", net_ + "2"}, {"family", "luxor"}},
                      json{{"id", "l2"}, {"ip", net_ + "3"}, {"family", "luxor"}, {"model", "s9"}},
                      json{{"id", "s1"}, {"ip", net_ + "4"}, {"model", "s19"}}})}};
    ASSERT_EQ(farm_.Start(dir_.file("farm.json"), farm.dump(),
                          {"--cloud", "127.0.0.1:" + std::to_string(cloud), "--cloud-key", kKey,
                           "--realtime", "127.0.0.1:" + std::to_string(realtime)}),
              "");
    setenv("VELMORA_CLOUD_API_URL", ("http://127.0.0.1:" + std::to_string(cloud)).c_str(), 1);
    setenv("VELMORA_CLOUD_WS_URL",
           ("ws://127.0.0.1:" + std::to_string(realtime) + "/connection/websocket").c_str(), 1);
    std::filesystem::create_directories(dir_.file("bin"));
    std::filesystem::copy_file(velmora::testing::BinaryPath("velmora"), dir_.file("bin/velmora"));
    // The first start makes the store; short periods then let telemetry show within the test.
    auto first = Start();
    ASSERT_TRUE(
        WaitUntil([&] { return Log().find("Running server on host") != std::string::npos; }, 20s))
        << Log();
    first->Kill();
    port_ = velmora::testing::FreePort();
    Sql("UPDATE configs SET port = " + std::to_string(port_) +
        ", httpTimeout = 1500, wsWriteTimeout = 1000 WHERE id = 1");
    hub_ = Start();
    ASSERT_TRUE(WaitUntil([&] { return velmora::testing::CanConnect("127.0.0.1", port_); }, 20s))
        << Log();
  }

  std::unique_ptr<Process> Start() {
    return std::make_unique<Process>(std::vector<std::string>{"bin/velmora"}, dir_.path(),
                                     dir_.file("stdout.txt"));
  }
  std::string Log() const { return ReadFile(dir_.file("bin/velmora.log")); }
  void Sql(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir_.file("bin/devices.db").c_str(), &db), SQLITE_OK);
    char* e = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &e);
    const std::string msg = e ? e : "";
    sqlite3_free(e);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << msg;
  }

  HttpReply Api(const std::string& method, const std::string& target, const json& body) {
    std::vector<std::pair<std::string, std::string>> extra = {{"Content-Type", "application/json"}};
    if (!cookie_.empty()) extra.emplace_back("Cookie", cookie_);
    auto r = HttpOnce(port_, method, target, body.is_null() ? "" : body.dump(), extra);
    EXPECT_TRUE(r.has_value()) << method << " " << target;
    return r.value_or(HttpReply{});
  }

  json Control(const std::string& method, const std::string& path, const json& body = nullptr) {
    std::string out;
    const long status = farm_.Control(method, path, body.is_null() ? "" : body.dump(), out);
    EXPECT_GE(status, 200) << path;
    EXPECT_LT(status, 300) << path << " " << out;
    return json::parse(out, nullptr, false);
  }

  std::vector<std::string> PublicationsOn(const std::string& channel) {
    std::vector<std::string> out;
    const json all = Control("GET", "/realtime/publications");
    for (const auto& p : all.value("publications", json::array())) {
      if (p.value("channel", "") == channel) out.push_back(p.value("data", ""));
    }
    return out;
  }

  // The requests that change miner l1, received since the last call, as "command parameter" with
  // the session ID written as SID.
  std::vector<std::string> Writes() {
    std::vector<std::string> lines;
    std::string session;
    const json log = Control("GET", "/miners/l1/requests");
    for (const auto& r : log.value("requests", json::array())) {
      // The sweep's connections send nothing.
      const json request = json::parse(r.value("raw", ""), nullptr, false);
      if (!request.is_object()) continue;
      const std::string command = request.value("command", "");
      if (IsRead(command)) continue;
      std::string parameter = request.value("parameter", "");
      if (command == "logoff") session = parameter;
      lines.push_back(parameter.empty() ? command : command + " " + parameter);
    }
    Control("DELETE", "/miners/l1/requests");
    for (auto& line : lines) {
      if (auto at = session.empty() ? std::string::npos : line.find(session);
          at != std::string::npos) {
        line.replace(at, session.size(), "SID");
      }
    }
    return lines;
  }

  TempDir dir_;
  FarmsimProcess farm_;
  std::unique_ptr<Process> hub_;
  std::string net_;
  std::string cookie_;
  int port_ = 0;
};

TEST_F(LuxorHubTest, ScanAppendTelemetryAndEveryCommand) {
  auto auth = Api("POST", "/api/v1/devices/authorization", {{"token", kKey}});
  ASSERT_EQ(auth.status, 200) << auth.body;
  auto set_cookie = auth.Header("Set-Cookie");
  ASSERT_TRUE(set_cookie.has_value());
  cookie_ = set_cookie->substr(0, set_cookie->find(';'));

  // The sweep finds both LuxOS miners beside the stock one, with model, MAC and type code.
  const json range = {
      {"ips", json::array({json{{"type", "range"}, {"value", net_ + "1-" + net_ + "20"}}})}};
  auto scan = Api("POST", "/api/v1/devices/scan_network", range);
  ASSERT_EQ(scan.status, 200) << scan.body;
  const json found = json::parse(scan.body)["result"]["devices"];
  ASSERT_EQ(found.size(), 3u) << scan.body;
  struct Want {
    std::string model, code, mac_id;
  };
  const std::vector<Want> want = {{"Antminer S19j Pro", "antminer-s19j-pro", "l1"},
                                  {"Antminer S9", "antminer-s9", "l2"},
                                  {"Antminer S19j Pro", "antminer-s19j-pro", "s1"}};
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(found[i]["ip"], net_ + std::to_string(i + 2));
    EXPECT_EQ(found[i]["model"], want[i].model);
    EXPECT_EQ(found[i]["type_code"], want[i].code);
    const json miner = Control("GET", "/miners/" + want[i].mac_id);
    // The LuxOS MAC comes from the miner's "config" answer.
    if (i < 2) {
      EXPECT_EQ(found[i]["mac"], miner["state"]["mac"]);
    }
  }

  // Add the first LuxOS miner.
  const json devices = {{"devices", json::array({json{{"ip", found[0]["ip"]},
                                                      {"login", "root"},
                                                      {"password", "root"},
                                                      {"type_code", found[0]["type_code"]},
                                                      {"token", kKey}}})}};
  auto append = Api("POST", "/api/v1/devices/append", devices);
  ASSERT_EQ(append.status, 200) << append.body;
  EXPECT_EQ(json::parse(append.body)["result"]["devices"][0]["status"], "OK") << append.body;
  const json list = json::parse(Api("GET", "/api/v1/devices/list", nullptr).body);
  const int64_t id = list["result"]["devices"][0]["id"];

  // Its payload arrives over the real-time connection and over HTTP.
  const std::string pub = std::string("public:miners#") + kKey;
  ASSERT_TRUE(WaitUntil([&] { return !PublicationsOn(pub).empty(); }, 30s)) << Log();
  const json payload = json::parse(PublicationsOn(pub).front(), nullptr, false);
  ASSERT_TRUE(payload.is_object());
  EXPECT_EQ(payload["firmwareVersion"], "LUXminer.2024.5.1.145927-3e3b0cd2");
  EXPECT_EQ(payload["chains"].size(), 3u);
  EXPECT_EQ(payload["chains"][0]["voltage"], 1320);
  EXPECT_EQ(payload["fans"], json({5880, 5910, 5850, 5940}));
  EXPECT_THAT(payload["kernelLog"].get<std::string>(), HasSubstr("(40/40)\n"));
  ASSERT_TRUE(WaitUntil(
      [&] {
        const json r = Control("GET", "/cloud/requests?endpoint=update");
        for (const auto& u : r.value("requests", json::array())) {
          if (u.dump().find("LUXminer.2024.5.1") != std::string::npos) return true;
        }
        return false;
      },
      30s))
      << Log();

  // Wait for the command subscription with a harmless command, sent until it is answered.
  const std::string ctl = std::string("private:miners#") + kKey + "-" + std::to_string(id);
  auto publish = [&](const json& command) {
    Control("POST", "/realtime/publish", {{"channel", ctl}, {"raw", command.dump()}});
  };
  auto replies = [&](const std::string& text) {
    auto all = PublicationsOn(pub);
    return std::count(all.begin(), all.end(), text);
  };
  auto ok = [&](const std::string& action) {
    return "{\"" + action + "\": \"OK\", \"replyToId\": \"" + std::to_string(id) + "\"}";
  };
  ASSERT_TRUE(WaitUntil(
      [&] {
        publish({{"action", "led_off"}});
        return WaitUntil([&] { return replies(ok("led_off")) > 0; }, 2s);
      },
      40s))
      << Log();
  ASSERT_TRUE(WaitUntil([&] { return Writes().empty(); }, 5s));

  const std::string ip = found[0]["ip"];
  const json pools =
      json::array({json{{"url", "stratum+tcp://a.test:3333"}, {"user", "w1"}, {"pass", "p1"}},
                   json{{"url", "stratum+tcp://b.test:3333"}, {"user", "w2"}, {"pass", "p2"}},
                   json{{"url", "stratum+tcp://c.test:3333"}, {"user", "w3"}, {"pass", "p3"}}});
  auto session = [](std::vector<std::string> middle) {
    middle.insert(middle.begin(), "logon");
    middle.push_back("logoff SID");
    return middle;
  };
  struct Case {
    json command;
    std::string reply;  // empty: the OK reply of the action
    std::vector<std::string> writes;
    const char* key = nullptr;  // a state member the command sets, and its value
    json value;
  };
  const std::string refused_pw =
      "{\"change_password\": \"Error change_password: "
      "luxorChangePassword not implemented for this device type\", "
      "\"replyToId\": \"" +
      std::to_string(id) + "\"}";
  const std::string refused_pools =
      "{\"change_miner_config\": \"Error change_miner_config: at "
      "least three pools are needed\", \"replyToId\": \"" +
      std::to_string(id) + "\"}";
  const std::vector<Case> cases = {
      {{{"action", "led_on"}}, "", session({"ledset SID,red,on"}), "led", "on"},
      {{{"action", "toggle_led"}}, "", session({"ledset SID,red,blink"}), "led", "blink"},
      {{{"action", "led_off"}}, "", session({"ledset SID,red,off"}), "led", "off"},
      {{{"action", "stop_mining"}}, "", session({"curtail SID,sleep"}), "mining", false},
      {{{"action", "start_mining"}}, "", session({"curtail SID,wakeup"}), "mining", true},
      {{{"action", "restart_mining"}}, "", session({"resetminer SID"}), "miner_restarts", 1},
      {{{"action", "change_overclock"},
        {"config", {{"command", "set_profile"}, {"data", {{"profile_name", "415MHz"}}}}}},
       "",
       session({"profileset SID,415MHz"}),
       "profile",
       "415MHz"},
      {{{"action", "change_miner_config"}, {"config", {{"pools", pools}}}},
       "",
       {"removepool 2", "removepool 1", "removepool 0", "addpool stratum+tcp://a.test:3333,w1,p1,0",
        "addpool stratum+tcp://b.test:3333,w2,p2,0", "addpool stratum+tcp://c.test:3333,w3,p3,0"}},
      {{{"action", "change_network_config"}, {"config", {{"protocol", "dhcp"}, {"ip", ip}}}},
       "",
       session({"netset SID,dhcp=true"})},
      {{{"action", "reboot"}}, "", session({"rebootdevice SID"}), "reboots", 1},
      {{{"action", "change_password"}, {"config", {{"current", "root"}, {"new", "n3w-secret"}}}},
       refused_pw,
       {}},
      {{{"action", "change_miner_config"}, {"config", {{"pools", {pools[0], pools[1]}}}}},
       refused_pools,
       {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.command.dump());
    const std::string reply = tc.reply.empty() ? ok(tc.command["action"]) : tc.reply;
    const auto before = replies(reply);
    publish(tc.command);
    ASSERT_TRUE(WaitUntil([&] { return replies(reply) > before; }, 20s)) << Log();
    EXPECT_THAT(Writes(), ElementsAreArray(tc.writes));
    if (tc.key != nullptr) {
      EXPECT_EQ(Control("GET", "/miners/l1")["state"][tc.key], tc.value);
    }
  }

  // The profile document answers get_overclock_data.
  const auto before = PublicationsOn(pub).size();
  publish({{"action", "get_overclock_data"}});
  std::string data;
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& p : PublicationsOn(pub)) {
          if (p.find("\"get_overclock_data\": \"OK\"") != std::string::npos) data = p;
        }
        return !data.empty();
      },
      20s))
      << before;
  const json reply = json::parse(data);
  const json profile = json::parse(reply["profile"].get<std::string>());
  EXPECT_EQ(profile["luxor"]["profile_data"]["PROFILES"][0]["Profile Name"], "default");
  EXPECT_EQ(reply["replyToId"], std::to_string(id));

  // Nothing secret reached the log or standard output.
  for (const auto& text : {Log(), ReadFile(dir_.file("stdout.txt"))}) {
    EXPECT_THAT(text, Not(HasSubstr(kKey)));
    EXPECT_THAT(text, Not(HasSubstr("n3w-secret")));
  }
}

}  // namespace
}  // namespace velmora
