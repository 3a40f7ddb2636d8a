// The built hub with simulated Avalon miners beside a stock one: the sweep identifies them, an
// appended Avalon's payload reaches the cloud over HTTP and the real-time connection, and each
// cloud command the family carries out reaches the miner as its exact request and is answered.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "integration/hub_process.hpp"
#include "support/farmsim_process.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/raw_http_client.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using velmora::testing::WaitUntil;

constexpr const char* kKey = "avalon-flow-key-31d7";
// Parameters the hub's telemetry reads; the commands' own requests are the others.
const std::vector<std::string> kReadParameters = {"0,ip", "0,dns", "0,led,1-255"};

// One cloud command: what the cloud sends, the reply it must get, and what the miner must see.
struct CommandCase {
  const char* action;
  json config;                      // null: none
  std::string reply;                // text after {"<action>":
  std::vector<std::string> ascset;  // control parameters, in order
  std::vector<std::string> posts;   // "<path> <body>" of the web writes
};

class AvalonHubTest : public HubProcess {
 protected:
  void SetUp() override {
    // The miners answer on the real ports, 4028 and 80, as the hub expects them.
    if (::geteuid() != 0) GTEST_SKIP() << "port 80 needs root";
    HubProcess::SetUp();
    net_ = "127.93." + std::to_string(getpid() % 200 + 20) + ".";
    const int cloud = velmora::testing::FreePort();
    const int realtime = velmora::testing::FreePort();
    json farm = {{"miners",
                  {{{"id", "a"}, {"ip", net_ + "2"}, {"family", "avalon"}, {"model", "1246"}},
                   {{"id", "b"}, {"ip", net_ + "3"}, {"family", "avalon"}, {"model", "1066"}},
                   {{"id", "s"}, {"ip", net_ + "4"}, {"model", "s19"}}}}};
    ASSERT_EQ(farm_.Start(dir_.file("farm.json"), farm.dump(),
                          {"--cloud", "127.0.0.1:" + std::to_string(cloud), "--cloud-key", kKey,
                           "--realtime", "127.0.0.1:" + std::to_string(realtime)}),
              "");
    // The cloud knows both Avalon models.
    json types = Farm("GET", "/cloud")["miner_types"];
    types.push_back({{"id", 12}, {"title", "Avalon 1066"}, {"code", "avalon-1066"}});
    Farm("PATCH", "/cloud", json{{"miner_types", types}}.dump());
    setenv("VELMORA_CLOUD_API_URL", ("http://127.0.0.1:" + std::to_string(cloud)).c_str(), 1);
    setenv("VELMORA_CLOUD_WS_URL",
           ("ws://127.0.0.1:" + std::to_string(realtime) + "/connection/websocket").c_str(), 1);
    CreateStore();
    port_ = velmora::testing::FreePort();
    Sql("UPDATE configs SET port = " + std::to_string(port_) +
        ", httpTimeout = 1500, wsWriteTimeout = 1000 WHERE id = 1");
    hub_ = Start();
    ASSERT_TRUE(WaitUntil([&] { return velmora::testing::CanConnect("127.0.0.1", port_); }, 20s))
        << Log();
  }

  // One local API request, with the session cookie once there is one.
  velmora::testing::HttpReply Api(const std::string& method, const std::string& target,
                                  const json& body) {
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Type", "application/json"}};
    if (!cookie_.empty()) headers.emplace_back("Cookie", cookie_);
    auto r = velmora::testing::HttpOnce(port_, method, target, body.is_null() ? "" : body.dump(),
                                        headers);
    EXPECT_TRUE(r.has_value()) << method << " " << target;
    return r.value_or(velmora::testing::HttpReply{});
  }

  // One request to the simulator's control API.
  json Farm(const std::string& method, const std::string& path, const std::string& body = "") {
    std::string out;
    const long status = farm_.Control(method, path, body, out);
    EXPECT_TRUE(status >= 200 && status < 300) << method << " " << path << ": " << out;
    return json::parse(out, nullptr, false);
  }

  std::vector<std::string> Published(const std::string& channel) {
    std::vector<std::string> out;
    json all = Farm("GET", "/realtime/publications");
    for (const auto& p : all.value("publications", json::array())) {
      if (p.value("channel", "") == channel) out.push_back(p.value("data", ""));
    }
    return out;
  }

  size_t Count(const std::string& channel, const std::string& text) {
    auto all = Published(channel);
    return static_cast<size_t>(std::count(all.begin(), all.end(), text));
  }

  // The control requests miner `id` received since the last call: "ascset" parameters other
  // than the reads, and the web writes.
  std::pair<std::vector<std::string>, std::vector<std::string>> Seen(const std::string& id) {
    std::vector<std::string> ascset, posts;
    json log = Farm("GET", "/miners/" + id + "/requests")["requests"];
    Farm("DELETE", "/miners/" + id + "/requests");
    for (const auto& r : log) {
      if (r.value("protocol", "") == "http") {
        if (r.value("method", "") == "POST") {
          posts.push_back(r.value("path", "") + " " + r.value("body", ""));
        }
        continue;
      }
      if (r.value("command", "") != "ascset") continue;
      const std::string p =
          json::parse(r.value("raw", ""), nullptr, false).value("parameter", std::string());
      if (std::find(kReadParameters.begin(), kReadParameters.end(), p) == kReadParameters.end()) {
        ascset.push_back(p);
      }
    }
    return {ascset, posts};
  }

  std::string net_;
  std::string cookie_;
  int port_ = 0;
  velmora::testing::FarmsimProcess farm_;
  std::unique_ptr<velmora::testing::Process> hub_;
};

TEST_F(AvalonHubTest, SweepAppendTelemetryAndCommands) {
  auto auth = Api("POST", "/api/v1/devices/authorization", json{{"token", kKey}});
  ASSERT_EQ(auth.status, 200) << auth.body;
  cookie_ = auth.Header("Set-Cookie").value_or("");
  cookie_ = cookie_.substr(0, cookie_.find(';'));

  auto scan = Api("POST", "/api/v1/devices/scan_network",
                  json{{"ips", {{{"type", "range"}, {"value", net_ + "1-" + net_ + "20"}}}}});
  ASSERT_EQ(scan.status, 200) << scan.body;
  json found = json::parse(scan.body)["result"]["devices"];
  ASSERT_EQ(found.size(), 3u) << scan.body;
  const std::vector<std::pair<std::string, std::string>> identified = {
      {"AvalonMiner 1246", "avalon-1246"},
      {"AvalonMiner 1066", "avalon-1066"},
      {"Antminer S19j Pro", "antminer-s19j-pro"}};
  for (size_t i = 0; i < identified.size(); ++i) {
    SCOPED_TRACE(found[i].dump());
    EXPECT_EQ(found[i]["ip"], net_ + std::to_string(i + 2));
    EXPECT_EQ(found[i]["model"], identified[i].first);
    EXPECT_EQ(found[i]["type_code"], identified[i].second);
  }
  // The simulator's default MAC: b4a2eb and the address's last three bytes (93 is 0x5d).
  char mac[32];
  std::snprintf(mac, sizeof mac, "b4:a2:eb:5d:%02x:02", getpid() % 200 + 20);
  EXPECT_EQ(found[0]["mac"], mac);

  auto append = Api("POST", "/api/v1/devices/append",
                    json{{"devices",
                          {{{"ip", net_ + "2"},
                            {"login", "root"},
                            {"password", "root"},
                            {"type_code", "avalon-1246"},
                            {"token", kKey}}}}});
  ASSERT_EQ(append.status, 200) << append.body;
  json list = json::parse(Api("GET", "/api/v1/devices/list", nullptr).body)["result"]["devices"];
  ASSERT_EQ(list.size(), 1u) << list.dump();
  const int64_t id = list[0]["id"];

  // The payload over the real-time connection and over HTTP.
  const std::string pub = std::string("public:miners#") + kKey;
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& p : Published(pub)) {
          if (p.find("\"firmwareVersion\"") != std::string::npos) return true;
        }
        return false;
      },
      30s))
      << Log();
  json payload;
  for (const auto& p : Published(pub)) {
    json j = json::parse(p, nullptr, false);
    if (j.is_object() && j.contains("firmwareVersion")) payload = j;
  }
  EXPECT_EQ(payload["firmwareVersion"], "21052201_4ec6bb0_61407fa");
  EXPECT_EQ(payload["chains"].size(), 3u);
  EXPECT_EQ(payload["networkConfig"]["dnsservers"], "8.8.8.8,8.8.4.4");
  EXPECT_EQ(payload["kernelLog"],
            "Avalon does not offer the capability to upload the Kernel Log via API");
  ASSERT_TRUE(WaitUntil(
      [&] {
        const json log = Farm("GET", "/cloud/requests")["requests"];
        for (const auto& r : log) {
          if (r.value("endpoint", "") == "update" &&
              r.value("body", "").find("\"firmwareVersion\":\"21052201_4ec6bb0_61407fa\"") !=
                  std::string::npos) {
            return true;
          }
        }
        return false;
      },
      30s))
      << Log();

  // The control channel answers once subscribed: ask for the profile until it does.
  const std::string ctl = std::string("private:miners#") + kKey + "-" + std::to_string(id);
  const std::string ids = "\"replyToId\": \"" + std::to_string(id) + "\"}";
  auto send = [&](const json& command) {
    Farm("POST", "/realtime/publish", json{{"channel", ctl}, {"raw", command.dump()}}.dump());
  };
  const std::string profile =
      R"({"get_overclock_data": "OK", "profile": "{\"avalon\":{\"profile_data\":[\"normal mode\",\"performance mode\"],\"currentMode\":\"performance mode\"}}", )" +
      ids;
  ASSERT_TRUE(WaitUntil(
      [&] {
        send(json{{"action", "get_overclock_data"}});
        return WaitUntil([&] { return Count(pub, profile) > 0; }, 2s);
      },
      40s))
      << Log();

  const json pools = {{"pools",
                       {{{"url", "stratum+tcp://n1:3333"}, {"user", "w.1"}, {"pass", "p1"}},
                        {{"url", "stratum+tcp://n2:3333"}, {"user", "w.1"}, {"pass", "p2"}},
                        {{"url", "stratum+tcp://n3:3333"}, {"user", "w.1"}, {"pass", "p3"}}}}};
  const std::vector<CommandCase> cases = {
      {"led_on", nullptr, "\"OK\"", {"0,led,1-1"}, {}},
      {"led_off", nullptr, "\"OK\"", {"0,led,1-0"}, {}},
      {"toggle_led", nullptr, "\"OK\"", {"0,led,1-1"}, {}},
      {"stop_mining", nullptr, "\"OK\"", {"0,hashpower,0"}, {}},
      {"start_mining", nullptr, "\"OK\"", {"0,reboot,0"}, {}},
      {"restart_mining", nullptr, "\"OK\"", {"0,reboot,0"}, {}},
      {"reboot", nullptr, "\"OK\"", {"0,reboot,0"}, {}},
      {"change_overclock",
       {{"data", {{"profile_name", "normal"}}}},
       "\"OK\"",
       {"0,0", "0,reboot,0"},
       {}},
      {"change_miner_config",
       pools,
       "\"OK\"",
       {"0,reboot,0"},
       {"/cgconf.cgi pool1=stratum+tcp://n1:3333&worker1=w.1&passwd1=p1&pool2=stratum+tcp://"
        "n2:3333&worker2=w.1&passwd2=p2&pool3=stratum+tcp://n3:3333&worker3=w.1&passwd3=p3"}},
      {"change_network_config",
       {{"protocol", "static"},
        {"ip", net_ + "2"},
        {"mask", "255.255.255.0"},
        {"gateway", "127.0.0.1"},
        {"dnsservers", "9.9.9.9"}},
       "\"OK\"",
       {"0,ip,s," + net_ + "2, 255.255.255.0, 127.0.0.1", "0,dns, 9.9.9.9"},
       {}},
      // Refused before anything is sent.
      {"change_overclock",
       {{"data", {{"profile_name", "eco"}}}},
       "\"Error change_overclock: avalonChangeOperatingMode\"",
       {},
       {}},
      {"change_miner_config",
       {{"pools", {pools["pools"][0]}}},
       "\"Error change_miner_config: pools is not a list of at least three pools\"",
       {},
       {}},
      {"change_network_config",
       {{"protocol", "static"}, {"ip", "1.2.3.4,reboot"}},
       R"("Error change_network_config: ip holds \",\" or a control character")",
       {},
       {}},
      // Last: a password change restarts the miner's routines before it answers.
      {"change_password", {{"new", "root"}}, "\"OK\"", {}, {"/admin.cgi passwd=root&confirm=root"}},
  };
  Seen("a");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.action);
    const std::string reply = "{\"" + std::string(tc.action) + "\": " + tc.reply + ", " + ids;
    const size_t before = Count(pub, reply);
    json command = {{"action", tc.action}};
    if (!tc.config.is_null()) command["config"] = tc.config;
    send(command);
    ASSERT_TRUE(WaitUntil([&] { return Count(pub, reply) > before; }, 20s)) << reply << "\n"
                                                                            << Log();
    auto [ascset, posts] = Seen("a");
    EXPECT_EQ(ascset, tc.ascset);
    EXPECT_EQ(posts, tc.posts);
  }
  json state = Farm("GET", "/miners/a")["state"];
  EXPECT_EQ(state["workmode"], 0);
  EXPECT_EQ(state["network"]["dnsservers"], "9.9.9.9");
  EXPECT_EQ(state["pools"][2]["url"], "stratum+tcp://n3:3333");

  // The key reached neither the log nor standard output.
  for (const auto& text : {Log(), velmora::testing::ReadFile(dir_.file("stdout.txt"))}) {
    EXPECT_THAT(text, Not(HasSubstr(kKey)));
  }
}

}  // namespace
}  // namespace velmora
