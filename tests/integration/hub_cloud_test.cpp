// The built hub against the farm simulator's miners, cloud stand-in and real-time server:
// onboarding through the local API, telemetry to the cloud over HTTP and the real-time
// connection, a cloud command carried out on the miner and answered, removal.

#include <sqlite3.h>

#include <unistd.h>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
using velmora::testing::FarmsimProcess;
using velmora::testing::HttpOnce;
using velmora::testing::HttpReply;
using velmora::testing::Process;
using velmora::testing::ReadFile;
using velmora::testing::TempDir;
using velmora::testing::WaitUntil;

constexpr const char* kKey = "flow-key-5f0c2d9e71ab";

class HubCloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A /24 of its own per run, so parallel runs never share addresses.
    net_ = "127.91." + std::to_string(getpid() % 200 + 20) + ".";
    cloud_port_ = velmora::testing::FreePort();
    rt_port_ = velmora::testing::FreePort();
    json farm = {{"defaults", {{"model", "s19"}}},
                 {"miners",
                  {{{"id", "a"}, {"ip", net_ + "2"}},
                   {{"id", "b"}, {"ip", net_ + "3"}, {"model", "s9"}},
                   {{"id", "c"}, {"ip", net_ + "4"}, {"password", "other-secret"}}}}};
    auto err = farm_.Start(dir_.file("farm.json"), farm.dump(),
                           {"--cloud", "127.0.0.1:" + std::to_string(cloud_port_), "--cloud-key",
                            kKey, "--realtime", "127.0.0.1:" + std::to_string(rt_port_)});
    ASSERT_EQ(err, "");
    setenv("VELMORA_CLOUD_API_URL", ("http://127.0.0.1:" + std::to_string(cloud_port_)).c_str(), 1);
    setenv("VELMORA_CLOUD_WS_URL",
           ("ws://127.0.0.1:" + std::to_string(rt_port_) + "/connection/websocket").c_str(), 1);

    std::filesystem::create_directories(dir_.file("bin"));
    std::filesystem::copy_file(velmora::testing::BinaryPath("velmora"), dir_.file("bin/velmora"));
    // First start creates the store; then short periods so telemetry shows within the test.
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
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &e);
    std::string msg = e ? e : "";
    sqlite3_free(e);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << msg;
  }

  // One API request with the operator's session cookie once there is one.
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

  int CloudRequests(const std::string& endpoint) {
    auto r = Control("GET", "/cloud/requests?endpoint=" + endpoint);
    return r.contains("requests") ? static_cast<int>(r["requests"].size()) : 0;
  }

  TempDir dir_;
  FarmsimProcess farm_;
  std::unique_ptr<Process> hub_;
  std::string net_;
  std::string cookie_;
  int cloud_port_ = 0;
  int rt_port_ = 0;
  int port_ = 0;
};

TEST_F(HubCloudTest, OnboardingTelemetryCommandsAndRemoval) {
  // Authorise: a refused key, then the key the cloud knows; the answer carries the session.
  EXPECT_EQ(Api("GET", "/api/v1/devices/list", "").status, 401);
  EXPECT_NE(Api("POST", "/api/v1/devices/authorization", R"({"token":"wrong-key"})").status, 200);
  auto auth = Api("POST", "/api/v1/devices/authorization", json{{"token", kKey}}.dump());
  ASSERT_EQ(auth.status, 200) << auth.body;
  auto set_cookie = auth.Header("Set-Cookie");
  ASSERT_TRUE(set_cookie.has_value());
  cookie_ = set_cookie->substr(0, set_cookie->find(';'));

  // Sweep the farm's range: the three simulated miners, in order, with a type code each.
  auto scan =
      Api("POST", "/api/v1/devices/scan_network",
          json{{"ips", {{{"type", "range"}, {"value", net_ + "1-" + net_ + "20"}}}}}.dump());
  ASSERT_EQ(scan.status, 200) << scan.body;
  auto found = json::parse(scan.body)["result"]["devices"];
  ASSERT_EQ(found.size(), 3u) << scan.body;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(found[i]["ip"], net_ + std::to_string(i + 2));
    EXPECT_NE(found[i]["type_code"], "") << found[i].dump();
  }

  // Add all three with the default credentials: the third miner's password differs.
  json devices = json::array();
  for (int i = 0; i < 3; ++i) {
    devices.push_back({{"ip", found[i]["ip"]},
                       {"login", "root"},
                       {"password", "root"},
                       {"type_code", found[i]["type_code"]},
                       {"token", kKey}});
  }
  auto append = Api("POST", "/api/v1/devices/append", json{{"devices", devices}}.dump());
  ASSERT_EQ(append.status, 200) << append.body;
  auto lines = json::parse(append.body)["result"]["devices"];
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["status"], "OK") << lines.dump();
  EXPECT_EQ(lines[1]["status"], "OK") << lines.dump();
  EXPECT_EQ(lines[2]["status"], "ERROR");
  EXPECT_EQ(lines[2]["message"], "invalid credentials");

  auto list = json::parse(Api("GET", "/api/v1/devices/list", "").body)["result"]["devices"];
  ASSERT_EQ(list.size(), 2u) << list.dump();
  int64_t id = list[0]["id"];

  // Telemetry reaches the cloud over HTTP and over the real-time connection.
  EXPECT_TRUE(WaitUntil([&] { return CloudRequests("update") >= 2; }, 30s)) << Log();
  const std::string pub = std::string("public:miners#") + kKey;
  ASSERT_TRUE(WaitUntil([&] { return PublicationsOn(pub).size() >= 2; }, 30s)) << Log();
  auto payload = json::parse(PublicationsOn(pub).front(), nullptr, false);
  ASSERT_TRUE(payload.is_object());

  // A command on the miner's private channel is carried out and answered on the public one.
  const std::string ctl = std::string("private:miners#") + kKey + "-" + std::to_string(id);
  const std::string reply =
      std::string(R"({"led_on": "OK", "replyToId": ")") + std::to_string(id) + "\"}";
  EXPECT_TRUE(WaitUntil(
      [&] {
        Control("POST", "/realtime/publish",
                json{{"channel", ctl}, {"raw", R"({"action":"led_on"})"}}.dump());
        return WaitUntil(
            [&] {
              auto all = PublicationsOn(pub);
              return std::find(all.begin(), all.end(), reply) != all.end();
            },
            2s);
      },
      40s))
      << Log();
  auto miner = Control("GET", "/miners/" + list[0]["ip"].get<std::string>());
  EXPECT_EQ(miner["state"]["led"], true) << "the LED request reached the miner";

  // Credentials: a password the miner refuses changes nothing; the right one is kept.
  auto refused = Api("PATCH", "/api/v1/devices/change_password",
                     json{{"id", id}, {"login", "root"}, {"password", "nope"}}.dump());
  EXPECT_EQ(refused.status, 400);
  EXPECT_THAT(refused.body, HasSubstr("Invalid credentials"));
  auto changed = Api("PATCH", "/api/v1/devices/change_password",
                     json{{"id", id}, {"login", "root"}, {"password", "root"}}.dump());
  EXPECT_EQ(changed.status, 200) << changed.body;

  // Removal: the cloud is told and the miner leaves the list.
  auto removed = Api("DELETE", "/api/v1/devices/remove", json{{"id", id}}.dump());
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_GE(CloudRequests("destroy"), 1);
  list = json::parse(Api("GET", "/api/v1/devices/list", "").body)["result"]["devices"];
  EXPECT_EQ(list.size(), 1u);

  // Neither the miners' password nor the key reached the log or standard output.
  for (const auto& text : {Log(), ReadFile(dir_.file("stdout.txt"))}) {
    EXPECT_THAT(text, Not(HasSubstr(kKey)));
    EXPECT_THAT(text, Not(HasSubstr("other-secret")));
  }
}

}  // namespace
}  // namespace velmora
