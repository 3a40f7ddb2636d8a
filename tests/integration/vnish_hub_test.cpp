// The built hub against simulated Vnish miners beside stock ones: a sweep identifies them, one
// Vnish miner is added, its payload reaches the cloud over HTTP and the real-time connection, and
// every cloud command the family carries out reaches the miner as its exact REST request and is
// answered with its exact reply; a refused command sends nothing. The miner's bearer tokens and
// passwords never reach the hub's log or standard output.

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "integration/hub_process.hpp"
#include "support/farmsim_process.hpp"
#include "support/fixture_transport.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/raw_http_client.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using velmora::testing::FarmsimProcess;
using velmora::testing::HttpOnce;
using velmora::testing::HttpReply;
using velmora::testing::Process;
using velmora::testing::ReadFile;
using velmora::testing::WaitUntil;

constexpr const char* kKey = "vnish-flow-key-3e81b07c";
constexpr const char* kPassword = "vn-pass-7c1e";
constexpr const char* kNewPassword = "vn-pass-new-93ab";
constexpr long long kClock = 1700000000;

// One POST the miner received: path and body.
struct Post {
  std::string path;
  std::string body;
  bool operator==(const Post&) const = default;
};

void PrintTo(const Post& p, std::ostream* os) {
  *os << p.path << " " << p.body;
}

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

class VnishHubTest : public HubProcess {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(velmora::testing::FarmsimBinary())) {
      GTEST_SKIP() << "farm simulator not built";
    }
    if (::geteuid() != 0) GTEST_SKIP() << "port 80 needs root";
    // A /24 of its own per run, so parallel runs never share addresses.
    octet_ = static_cast<int>(getpid() % 200 + 20);
    net_ = "127.93." + std::to_string(octet_) + ".";
    cloud_port_ = velmora::testing::FreePort();
    rt_port_ = velmora::testing::FreePort();
    json farm = {{"miners",
                  {{{"id", "s1"}, {"ip", net_ + "2"}, {"model", "s19"}},
                   {{"id", "v1"},
                    {"ip", net_ + "3"},
                    {"family", "vnish"},
                    {"model", "s19xp"},
                    {"password", kPassword},
                    {"fixed_time", kClock}},
                   {{"id", "v2"}, {"ip", net_ + "4"}, {"family", "vnish"}, {"model", "s21"}},
                   {{"id", "s2"}, {"ip", net_ + "5"}, {"model", "s9"}}}}};
    auto err = farm_.Start(dir_.file("farm.json"), farm.dump(),
                           {"--cloud", "127.0.0.1:" + std::to_string(cloud_port_), "--cloud-key",
                            kKey, "--realtime", "127.0.0.1:" + std::to_string(rt_port_)});
    ASSERT_EQ(err, "");
    setenv("VELMORA_CLOUD_API_URL", ("http://127.0.0.1:" + std::to_string(cloud_port_)).c_str(), 1);
    setenv("VELMORA_CLOUD_WS_URL",
           ("ws://127.0.0.1:" + std::to_string(rt_port_) + "/connection/websocket").c_str(), 1);

    HubProcess::SetUp();
    CreateStore();
    port_ = velmora::testing::FreePort();
    Sql("UPDATE configs SET port = " + std::to_string(port_) +
        ", httpTimeout = 1500, wsWriteTimeout = 1000 WHERE id = 1");
    hub_ = Start();
    ASSERT_TRUE(WaitUntil([&] { return velmora::testing::CanConnect("127.0.0.1", port_); }, 20s))
        << Log();
  }

  HttpReply Api(const std::string& method, const std::string& target, const std::string& body) {
    std::vector<std::pair<std::string, std::string>> extra = {{"Content-Type", "application/json"}};
    if (!cookie_.empty()) extra.emplace_back("Cookie", cookie_);
    auto r = HttpOnce(port_, method, target, body, extra);
    EXPECT_TRUE(r.has_value()) << method << " " << target;
    return r.value_or(HttpReply{});
  }

  json Control(const std::string& method, const std::string& path, const std::string& body = "") {
    std::string out;
    long status = farm_.Control(method, path, body, out);
    EXPECT_GE(status, 200) << path;
    EXPECT_LT(status, 300) << path << " " << out;
    return json::parse(out, nullptr, false);
  }

  std::vector<std::string> PublicationsOn(const std::string& channel) {
    std::vector<std::string> out;
    auto all = Control("GET", "/realtime/publications");
    if (!all.contains("publications")) return out;
    for (const auto& p : all["publications"]) {
      if (p.value("channel", "") == channel) out.push_back(p.value("data", ""));
    }
    return out;
  }

  size_t Count(const std::string& text) {
    auto all = PublicationsOn(public_);
    return static_cast<size_t>(std::count(all.begin(), all.end(), text));
  }

  // Publishes one command on the miner's private channel and waits for `reply` on its public one.
  bool Command(const json& command, const std::string& reply) {
    const size_t before = Count(reply);
    Control("POST", "/realtime/publish",
            json{{"channel", private_}, {"raw", command.dump()}}.dump());
    return WaitUntil([&] { return Count(reply) > before; }, 20s);
  }

  std::string Ok(const std::string& action) const {
    return "{\"" + action + "\": \"OK\", \"replyToId\": \"" + std::to_string(id_) + "\"}";
  }
  std::string Refusal(const std::string& action, const std::string& error) const {
    return "{\"" + action + "\": \"Error " + action + ": " + error + "\", \"replyToId\": \"" +
           std::to_string(id_) + "\"}";
  }

  // The miner's web requests since the last call; its tokens are gathered on the way.
  std::vector<json> WebRequests() {
    auto log = Control("GET", "/miners/v1/requests");
    Control("DELETE", "/miners/v1/requests");
    std::vector<json> out;
    for (const auto& r : log.value("requests", json::array())) {
      if (r.value("protocol", "") != "http") continue;
      for (const auto& h : r.value("headers", json::array())) {
        const std::string value = h.size() == 2 ? h[1].get<std::string>() : "";
        if (value.rfind("Bearer ", 0) == 0 && value.size() > 7) tokens_.insert(value.substr(7));
      }
      out.push_back(r);
    }
    return out;
  }
  // The POSTs among them, the unlock requests left out.
  std::vector<Post> Posts() {
    std::vector<Post> out;
    for (const auto& r : WebRequests()) {
      if (r.value("method", "") == "POST" && r.value("path", "") != "/api/v1/unlock") {
        out.push_back({r.value("path", ""), r.value("body", "")});
      }
    }
    return out;
  }

  json MinerState() { return Control("GET", "/miners/v1")["state"]; }

  FarmsimProcess farm_;
  std::unique_ptr<Process> hub_;
  std::string net_;
  int octet_ = 0;
  std::string cookie_;
  int cloud_port_ = 0;
  int rt_port_ = 0;
  int port_ = 0;
  int64_t id_ = 0;
  std::string public_, private_;
  std::set<std::string> tokens_;
};

TEST_F(VnishHubTest, ScanAppendTelemetryAndCommands) {
  auto auth = Api("POST", "/api/v1/devices/authorization", json{{"token", kKey}}.dump());
  ASSERT_EQ(auth.status, 200) << auth.body;
  auto set_cookie = auth.Header("Set-Cookie");
  ASSERT_TRUE(set_cookie.has_value());
  cookie_ = set_cookie->substr(0, set_cookie->find(';'));

  // The sweep finds all four; the Vnish miners name their model and MAC through the REST API.
  auto scan =
      Api("POST", "/api/v1/devices/scan_network",
          json{{"ips", {{{"type", "range"}, {"value", net_ + "1-" + net_ + "20"}}}}}.dump());
  ASSERT_EQ(scan.status, 200) << scan.body;
  auto found = json::parse(scan.body)["result"]["devices"];
  ASSERT_EQ(found.size(), 4u) << scan.body;
  char mac3[32], mac4[32];
  std::snprintf(mac3, sizeof mac3, "02:56:4E:5D:%02X:03", octet_);
  std::snprintf(mac4, sizeof mac4, "02:56:4E:5D:%02X:04", octet_);
  struct Seen {
    std::string ip, model, mac, code;
  };
  const std::vector<Seen> want = {
      {net_ + "3", "Antminer S19 XP", mac3, "antminer-s19-xp"},
      {net_ + "4", "Antminer S21", mac4, "antminer-s21"},
  };
  for (const auto& w : want) {
    SCOPED_TRACE(w.ip);
    auto it =
        std::find_if(found.begin(), found.end(), [&](const json& d) { return d["ip"] == w.ip; });
    ASSERT_NE(it, found.end());
    EXPECT_EQ((*it)["model"], w.model);
    EXPECT_EQ((*it)["mac"], w.mac);
    EXPECT_EQ((*it)["type_code"], w.code);
  }
  for (const std::string& stock : {net_ + "2", net_ + "5"}) {
    auto it =
        std::find_if(found.begin(), found.end(), [&](const json& d) { return d["ip"] == stock; });
    ASSERT_NE(it, found.end());
    EXPECT_THAT((*it)["model"].get<std::string>(), HasSubstr("Antminer S"));
  }

  // Add the S19 XP with its password.
  json device = {{"ip", net_ + "3"},
                 {"login", "root"},
                 {"password", kPassword},
                 {"type_code", "antminer-s19-xp"},
                 {"token", kKey}};
  auto append = Api("POST", "/api/v1/devices/append", json{{"devices", {device}}}.dump());
  ASSERT_EQ(append.status, 200) << append.body;
  auto lines = json::parse(append.body)["result"]["devices"];
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_EQ(lines[0]["status"], "OK") << lines.dump();
  auto list = json::parse(Api("GET", "/api/v1/devices/list", "").body)["result"]["devices"];
  ASSERT_EQ(list.size(), 1u) << list.dump();
  id_ = list[0]["id"];
  public_ = std::string("public:miners#") + kKey;
  private_ = std::string("private:miners#") + kKey + "-" + std::to_string(id_);

  // The payload is the one the fixture folder of this preset expects, at this address.
  std::string expected = ReadFile(velmora::testing::FixturePath(
      "vnish/antminer_s19_xp__vnish_1.2.6__01/expected_payload.json"));
  ASSERT_FALSE(expected.empty());
  ReplaceAll(expected, "\"id\":1001", "\"id\":" + std::to_string(id_));
  ReplaceAll(expected, "02:00:5E:10:00:01", mac3);
  ReplaceAll(expected, "127.0.0.2", net_ + "3");
  ReplaceAll(expected, "127.0.0.1", net_ + "1");
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto all = PublicationsOn(public_);
        return std::find(all.begin(), all.end(), expected) != all.end();
      },
      30s))
      << (PublicationsOn(public_).empty() ? Log() : PublicationsOn(public_).back());
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto d = Control("GET", "/cloud/devices/" + std::to_string(id_));
        return d.contains("last_payload") &&
               d["last_payload"].dump() == json::parse(expected).dump();
      },
      30s))
      << Control("GET", "/cloud/devices/" + std::to_string(id_)).dump();

  // The control subscription is up once a light command comes back.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return Command({{"action", "led_on"}}, Ok("led_on"));
      },
      60s))
      << Log();
  EXPECT_EQ(MinerState()["led"], true);
  WebRequests();

  const std::string profile =
      "{\\\"vnish\\\":{\\\"profile_data\\\":[{\\\"name\\\":\\\"disabled\\\",\\\"pretty\\\":"
      "\\\"Disabled\\\",\\\"status\\\":\\\"untuned\\\"},";
  struct Case {
    const char* name;
    json command;
    std::string reply;  // the exact reply, or (for get_overclock_data) its beginning
    std::vector<Post> sent;
  };
  const std::string pools =
      R"({"miner":{"pools":[{"order":0,"pass":"p1","url":"stratum+tcp://a.pool.test:3333","user":"w.1"},)"
      R"({"order":1,"pass":"p2","url":"stratum+tcp://b.pool.test:3333","user":null},)"
      R"({"order":2,"pass":"p3","url":"stratum+tcp://c.pool.test:3333","user":"w.3"}]}})";
  const json four_pools =
      json::array({{{"url", "stratum+tcp://a.pool.test:3333"}, {"user", "w.1"}, {"pass", "p1"}},
                   {{"url", "stratum+tcp://b.pool.test:3333"}, {"pass", "p2"}},
                   {{"url", "stratum+tcp://c.pool.test:3333"}, {"user", "w.3"}, {"pass", "p3"}},
                   {{"url", "stratum+tcp://d.pool.test:3333"}, {"user", "w.4"}, {"pass", "p4"}}});
  const json network = {{"protocol", "dhcp"},
                        {"ip", net_ + "3"},
                        {"mask", "255.255.255.0"},
                        {"gateway", net_ + "1"},
                        {"dnsservers", "9.9.9.9,1.0.0.1"}};
  const std::string network_body = R"({"network":{"dhcp":true,"dnsservers":["9.9.9.9","1.0.0.1"],)"
                                   R"("enable_network_check":true,"gateway":")" +
                                   net_ + R"(1","hostname":"Antminer","ipaddress":")" + net_ +
                                   R"(3","netmask":"255.255.255.0"}})";
  const std::vector<Case> cases = {
      {"toggle",
       {{"action", "toggle_led"}},
       Ok("toggle_led"),
       {{"/api/v1/find-miner", R"({"on":true})"}}},
      {"light off",
       {{"action", "led_off"}},
       Ok("led_off"),
       {{"/api/v1/find-miner", R"({"on":false})"}}},
      {"stop", {{"action", "stop_mining"}}, Ok("stop_mining"), {{"/api/v1/mining/pause", "{}"}}},
      {"start",
       {{"action", "start_mining"}},
       Ok("start_mining"),
       {{"/api/v1/mining/resume", "{}"}}},
      {"restart",
       {{"action", "restart_mining"}},
       Ok("restart_mining"),
       {{"/api/v1/mining/restart", "{}"}}},
      {"pools",
       {{"action", "change_miner_config"}, {"config", {{"pools", four_pools}}}},
       Ok("change_miner_config"),
       {{"/api/v1/settings", pools}}},
      {"preset",
       {{"action", "change_overclock"},
        {"config", {{"command", "set_profile"}, {"data", {{"profile_name", "3010"}}}}}},
       Ok("change_overclock"),
       {{"/api/v1/settings", R"({"miner":{"overclock":{"preset":"3010"}}})"},
        {"/api/v1/mining/restart", "{}"}}},
      {"own profile",
       {{"action", "change_overclock"},
        {"config",
         {{"command", "set_new_profile"}, {"data", {{"frequency", 600}, {"voltage", 1350}}}}}},
       Ok("change_overclock"),
       {{"/api/v1/settings",
         R"({"miner":{"overclock":{"globals":{"freq":600,"volt":1350},"preset":"disabled"}}})"}}},
      {"network by dhcp at the same address",
       {{"action", "change_network_config"}, {"config", network}},
       Ok("change_network_config"),
       {{"/api/v1/settings", network_body}}},
      {"preset the miner does not know",
       {{"action", "change_overclock"},
        {"config", {{"command", "set_profile"}, {"data", {{"profile_name", "9999"}}}}}},
       Refusal("change_overclock",
               "vnishPostQuery error: the miner refused /api/v1/settings with HTTP status 400"),
       {{"/api/v1/settings", R"({"miner":{"overclock":{"preset":"9999"}}})"}}},
      {"unknown overclocking command",
       {{"action", "change_overclock"}, {"config", {{"command", "turbo"}}}},
       Refusal("change_overclock", "vnishChangeOverclock"),
       {}},
      {"two pools",
       {{"action", "change_miner_config"},
        {"config", {{"pools", json::array({four_pools[0], four_pools[1]})}}}},
       Refusal("change_miner_config",
               "vnishChangeMinerConfig error: pools must be a list of at least three pools"),
       {}},
      {"network without address",
       {{"action", "change_network_config"},
        {"config", {{"protocol", "static"}, {"mask", "255.0.0.0"}}}},
       Refusal("change_network_config", "invalid or empty IP address"),
       {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(Command(tc.command, tc.reply)) << tc.reply << "\n" << Log();
    EXPECT_EQ(Posts(), tc.sent);
  }
  auto state = MinerState();
  EXPECT_EQ(state["led"], false);
  EXPECT_EQ(state["mining"], true);
  EXPECT_EQ(state["mining_restarts"], 2);
  EXPECT_EQ(state["pools"].size(), 3u);
  EXPECT_EQ(state["pools"][1]["url"], "stratum+tcp://b.pool.test:3333");
  EXPECT_EQ(state["globals"], json({{"freq", 600}, {"volt", 1350}}));
  EXPECT_EQ(state["network"]["dnsservers"], json({"9.9.9.9", "1.0.0.1"}));

  // The presets come back inside the reply.
  const size_t before = PublicationsOn(public_).size();
  Control("POST", "/realtime/publish",
          json{{"channel", private_}, {"raw", R"({"action":"get_overclock_data"})"}}.dump());
  std::string data_reply;
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto all = PublicationsOn(public_);
        for (size_t i = before; i < all.size(); ++i) {
          if (all[i].rfind("{\"get_overclock_data\"", 0) == 0) data_reply = all[i];
        }
        return !data_reply.empty();
      },
      20s));
  EXPECT_EQ(data_reply.rfind("{\"get_overclock_data\": \"OK\", \"profile\": \"" + profile, 0), 0u)
      << data_reply;
  EXPECT_THAT(data_reply, HasSubstr("\"replyToId\": \"" + std::to_string(id_) + "\"}"));

  // A reboot makes the miner forget its tokens: the hub's next read gets 401, unlocks once more
  // and carries on.
  const int unlocks = MinerState()["unlocks"];
  ASSERT_TRUE(Command({{"action", "reboot"}}, Ok("reboot")));
  EXPECT_EQ(Posts(), std::vector<Post>({{"/api/v1/system/reboot", R"({"after":0})"}}));
  ASSERT_TRUE(WaitUntil([&] { return MinerState()["unlocks"].get<int>() > unlocks; }, 20s));
  const size_t after_reboot = PublicationsOn(public_).size();
  EXPECT_TRUE(WaitUntil([&] { return PublicationsOn(public_).size() > after_reboot + 1; }, 20s));
  bool saw_401 = false;
  for (const auto& r : WebRequests()) saw_401 = saw_401 || r.value("status", 0) == 401;
  EXPECT_TRUE(saw_401);

  // A new password: sent with the current one, stored, and the rebuilt driver unlocks with it.
  json change = {{"action", "change_password"},
                 {"config", {{"current", kPassword}, {"new", kNewPassword}}}};
  ASSERT_TRUE(Command(change, Ok("change_password")));
  auto sent = Posts();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0],
            (Post{"/api/v1/settings", std::string(R"({"password":{"current":")") + kPassword +
                                          R"(","pw":")" + kNewPassword + R"("}})"}));
  EXPECT_EQ(MinerState()["password_changes"], 1);
  const int unlocks_before = MinerState()["unlocks"];
  Control("PATCH", "/miners/v1", R"({"revoke_tokens":true})");
  ASSERT_TRUE(WaitUntil([&] { return MinerState()["unlocks"].get<int>() > unlocks_before; }, 20s));
  const size_t after_change = PublicationsOn(public_).size();
  EXPECT_TRUE(WaitUntil([&] { return PublicationsOn(public_).size() > after_change + 1; }, 20s));
  for (const auto& r : WebRequests()) {
    if (r.value("path", "") == "/api/v1/unlock") {
      EXPECT_EQ(r.value("status", 0), 200) << r.dump();
    }
  }

  // Neither the tokens the miner handed out nor a password reached the log or standard output.
  ASSERT_FALSE(tokens_.empty());
  for (const auto& text : {Log(), ReadFile(dir_.file("stdout.txt"))}) {
    for (const auto& token : tokens_) EXPECT_THAT(text, Not(HasSubstr(token)));
    EXPECT_THAT(text, Not(HasSubstr(kPassword)));
    EXPECT_THAT(text, Not(HasSubstr(kNewPassword)));
    EXPECT_THAT(text, Not(HasSubstr(kKey)));
  }
}

// The fixture folders are the simulator's dumps: regenerating them gives the committed bytes.
TEST(VnishFixtureDump, SimulatorStillWritesTheFixtureFolders) {
  if (!std::filesystem::exists(velmora::testing::FarmsimBinary())) {
    GTEST_SKIP() << "farm simulator not built";
  }
  namespace fs = std::filesystem;
  for (const auto& [model, folder] : {std::pair{"s19xp", "antminer_s19_xp__vnish_1.2.6__01"},
                                      std::pair{"s21", "antminer_s21__vnish_1.2.0__01"}}) {
    SCOPED_TRACE(folder);
    velmora::testing::TempDir tmp;
    const fs::path out = fs::path(tmp.path()) / folder;
    ASSERT_EQ(velmora::testing::RunProgram({velmora::testing::FarmsimBinary(), "--dump-fixture",
                                            out.string(), "--family", "vnish", "--model", model}),
              0);
    const fs::path committed = velmora::testing::FixturePath(std::string("vnish/") + folder);
    std::vector<std::string> want, got;
    for (const auto& e : fs::directory_iterator(committed)) {
      const std::string name = e.path().filename();
      // Written by hand beside the dump.
      if (name != "expected_payload.json" && name != "meta.json") want.push_back(name);
    }
    for (const auto& e : fs::directory_iterator(out)) got.push_back(e.path().filename());
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got, want);
    for (const auto& name : want) {
      EXPECT_EQ(ReadFile((out / name).string()), ReadFile((committed / name).string())) << name;
    }
  }
}

}  // namespace
}  // namespace velmora
