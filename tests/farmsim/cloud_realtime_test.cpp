// The simulator's cloud stand-in and real-time server, reached the way the hub reaches the cloud:
// through its own HTTP client functions and its real-time client, against the built binary on
// loopback, with the control API's records and knobs.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "device/device_types/device_types.hpp"
#include "support/farmsim_process.hpp"
#include "support/paths.hpp"
#include "transport/http.hpp"
#include "transport/websocket.hpp"
#include "util/async_http_client.hpp"
#include "util/curl_multi.hpp"
#include "util/event_loop.hpp"
#include "util/event_loop_asio.hpp"
#include "util/http_client.hpp"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr char kKey[] = "key-alpha-0001";
constexpr char kOtherKey[] = "key-beta-0002";
constexpr char kPayload[] = R"({"id":0,"ip":"127.0.0.2","mac":"02:A5:7F:00:00:02","hub":true})";

// The error text of a failed result, empty on success.
template <class R>
std::string ErrorOf(const R& r) {
  return r ? std::string() : r.error().message();
}

// Header value by case-insensitive name from a recorded [[name, value], ...] list.
std::optional<std::string> RecordedHeader(const json& headers, std::string name) {
  std::transform(name.begin(), name.end(), name.begin(), ::tolower);
  for (const auto& h : headers) {
    std::string n = h[0].get<std::string>();
    std::transform(n.begin(), n.end(), n.begin(), ::tolower);
    if (n == name) return h[1].get<std::string>();
  }
  return std::nullopt;
}

// Callbacks of one real-time client, waited on under a lock.
class Events {
 public:
  void Attach(transport::RealtimeClient& c) {
    c.OnConnect([this](const transport::ConnectEvent&) { Add([&] { ++connects_; }); });
    c.OnDisconnect(
        [this](const transport::DisconnectEvent& e) { Add([&] { disconnects_.push_back(e); }); });
    c.OnSubscribeSuccess(
        [this](const transport::SubscribeSuccessEvent&) { Add([&] { ++subscribed_; }); });
    c.OnPublication([this](const std::string&, const std::string& data) {
      Add([&] { data_.push_back(data); });
    });
  }
  bool Wait(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, pred);
  }

  int connects_ = 0;
  int subscribed_ = 0;
  std::vector<transport::DisconnectEvent> disconnects_;
  std::vector<std::string> data_;
  std::mutex mu_;

 private:
  template <class F>
  void Add(F f) {
    {
      std::lock_guard lock(mu_);
      f();
    }
    cv_.notify_all();
  }
  std::condition_variable cv_;
};

class CloudFabricTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(util::InitCurlGlobal());
    StartSim({"--cloud-key", kKey, "--cloud-key", kOtherKey});
  }

  void TearDown() override {
    transport::ResetMinerTypesCacheForTesting();
    if (old_url_) {
      ::setenv(transport::kCloudAPIURLEnv, old_url_->c_str(), 1);
    } else {
      ::unsetenv(transport::kCloudAPIURLEnv);
    }
  }

  void StartSim(std::vector<std::string> extra) {
    sim_.Stop();
    extra.insert(extra.begin(), {"--cloud", "127.0.0.1:0", "--realtime", "127.0.0.1:0"});
    std::string problem = sim_.Start(dir_.file("farm.json"), R"({"miners": []})", extra);
    ASSERT_EQ(problem, "");
    cloud_url_ = sim_.Announced("cloud");
    ws_url_ = sim_.Announced("realtime");
    ASSERT_EQ(cloud_url_.rfind("http://127.0.0.1:", 0), 0u) << sim_.startup_output();
    ASSERT_EQ(ws_url_.rfind("ws://127.0.0.1:", 0), 0u) << sim_.startup_output();
    if (const char* old = std::getenv(transport::kCloudAPIURLEnv); old && !old_url_) old_url_ = old;
    ::setenv(transport::kCloudAPIURLEnv, cloud_url_.c_str(), 1);
    transport::ResetMinerTypesCacheForTesting();
  }

  // One control request that must answer `want`; returns the parsed body.
  json Control(const std::string& method, const std::string& path, const std::string& body = "",
               long want = 200) {
    std::string out;
    long status = sim_.Control(method, path, body, out);
    EXPECT_EQ(status, want) << method << " " << path << ": " << out;
    return json::parse(out, nullptr, false);
  }

  std::vector<json> Requests(const std::string& endpoint) {
    auto list = Control("GET", "/cloud/requests?endpoint=" + endpoint)["requests"];
    return {list.begin(), list.end()};
  }

  transport::CreateDeviceResult Register(const std::string& type = "antminer-s19j-pro") {
    auto r = util::BlockOn(transport::createDevice(kKey, type, kPayload));
    EXPECT_TRUE(r.has_value()) << ErrorOf(r);
    return r ? *r : transport::CreateDeviceResult{};
  }

  transport::RealtimeOptions ClientOptions() {
    transport::RealtimeOptions o;
    o.loop = &loop_;
    o.min_reconnect_delay = 20ms;
    o.max_reconnect_delay = 100ms;
    o.read_timeout = 3s;
    return o;
  }

  // The overview entry of the newest connection that connected with `token`.
  json ConnectionWithToken(const std::string& token) {
    json found;
    const json overview = Control("GET", "/realtime");
    for (const auto& c : overview["connections"]) {
      if (c.value("token", "") == token) found = c;
    }
    return found;
  }

  bool WaitControl(const std::function<bool()>& pred) {
    for (int i = 0; i < 200; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return pred();
  }

  TempDir dir_;
  FarmsimProcess sim_;
  std::string cloud_url_;
  std::string ws_url_;
  std::optional<std::string> old_url_;
  transport::EventLoop loop_{2};
};

// ---- cloud stand-in -------------------------------------------------------------------------

TEST_F(CloudFabricTest, AuthorizationCheckAcceptsTheConfiguredKeysOnly) {
  struct Case {
    std::string key;
    std::string error;
  } cases[] = {
      {kKey, ""},
      {kOtherKey, ""},
      {"key-alpha-0001x", "Network error. Bad HTTP status: 401"},
      {"", "Network error. Bad HTTP status: 401"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto r = util::BlockOn(transport::authorizationCheck(c.key));
    EXPECT_EQ(ErrorOf(r), c.error);
    if (r) {
      EXPECT_EQ(r->Message, "Authorization successful.");
      EXPECT_EQ(r->WorkspaceName, "Demo farm");
    }
  }
}

TEST_F(CloudFabricTest, WithoutConfiguredKeysTheAnnouncedDemoKeyWorks) {
  StartSim({});
  std::string key = sim_.Announced("cloud-key");
  ASSERT_FALSE(key.empty()) << sim_.startup_output();
  EXPECT_TRUE(util::BlockOn(transport::authorizationCheck(key)).has_value());
  EXPECT_EQ(ErrorOf(util::BlockOn(transport::authorizationCheck(kKey))),
            "Network error. Bad HTTP status: 401");
}

TEST_F(CloudFabricTest, MinerLifecycleThroughTheHubsClient) {
  auto first = Register();
  auto second = Register("antminer-s9");
  EXPECT_EQ(first.DeviceID, 1001);
  EXPECT_EQ(second.DeviceID, 1002);
  for (const auto& token : {first.JWToken, second.JWToken}) {
    // Three dot-separated base64url parts, like any JWT.
    EXPECT_EQ(std::count(token.begin(), token.end(), '.'), 2) << token;
    EXPECT_EQ(token.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_."),
              std::string::npos);
    EXPECT_EQ(token.rfind("eyJ", 0), 0u) << token;
  }
  EXPECT_NE(first.JWToken, second.JWToken);

  const std::string telemetry = R"({"id":1001,"ip":"127.0.0.2","uptime":"1d 1h 1m 1s"})";
  auto sent = util::BlockOn(transport::sendState(kKey, first.DeviceID, telemetry));
  ASSERT_TRUE(sent.has_value()) << ErrorOf(sent);
  EXPECT_EQ(sent->Message, "Miner state updated");
  json device = Control("GET", "/cloud/devices/1001");
  EXPECT_EQ(device["updates"], 1);
  EXPECT_EQ(device["type"], "antminer-s19j-pro");
  EXPECT_EQ(device["last_payload"], json::parse(telemetry));
  EXPECT_FALSE(device.contains("token"));

  auto removed = util::BlockOn(transport::removeDevice(kKey, first.DeviceID));
  ASSERT_TRUE(removed.has_value()) << ErrorOf(removed);
  EXPECT_EQ(removed->Message, "Miner deleted");
  EXPECT_EQ(Control("GET", "/cloud")["devices"].size(), 1u);

  struct Case {
    const char* what;
    std::string error;
    std::string want;
  } refusals[] = {
      {"remove twice", ErrorOf(util::BlockOn(transport::removeDevice(kKey, first.DeviceID))),
       "Network error. Bad HTTP status: 404"},
      {"update removed",
       ErrorOf(util::BlockOn(transport::sendState(kKey, first.DeviceID, telemetry))),
       "Network error. Bad HTTP status: 404"},
      {"update with bad key",
       ErrorOf(util::BlockOn(transport::sendState("nope", second.DeviceID, telemetry))),
       "Network error. Bad HTTP status: 401"},
      {"create with bad key",
       ErrorOf(util::BlockOn(transport::createDevice("nope", "antminer-s9", kPayload))),
       "Network error. Bad HTTP status: 401"},
      {"create unknown type",
       ErrorOf(util::BlockOn(transport::createDevice(kKey, "no-such-type", kPayload))),
       R"(Validation error. {"code":"no-such-type","message":"Unknown miner type"})"},
      {"create with a non-object",
       ErrorOf(util::BlockOn(transport::createDevice(kKey, "antminer-s9", "[1]"))),
       R"(Validation error. {"message":"The body must be a JSON object"})"},
  };
  for (const auto& c : refusals) EXPECT_EQ(c.error, c.want) << c.what;
  EXPECT_EQ(Control("GET", "/cloud")["next_id"], 1003);
}

TEST_F(CloudFabricTest, MinerTypesMatchTheStockModelsAndTheHubDropsWhatsminer) {
  auto types = util::BlockOn(transport::getMinerTypes());
  ASSERT_TRUE(types.has_value()) << ErrorOf(types);
  ASSERT_FALSE(types->empty());
  for (const auto& t : *types) {
    std::string lower = t.Title;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    EXPECT_EQ(lower.find("whatsminer"), std::string::npos) << t.Title;
  }
  // The stand-in itself serves them; the hub leaves them out.
  int whatsminer = 0;
  const json served = Control("GET", "/cloud");
  for (const auto& t : served["miner_types"]) {
    std::string lower = t["title"].get<std::string>();
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    whatsminer += lower.find("whatsminer") != std::string::npos;
  }
  EXPECT_GE(whatsminer, 2);

  // The model texts the stock simulator reports find their own type.
  struct Case {
    const char* model;
    const char* code;
  } cases[] = {
      {"Antminer S19j Pro (96T)", "antminer-s19j-pro"},
      {"Antminer S9", "antminer-s9"},
      {"Antminer T17e", "antminer-t17e"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(device::device_types::FindBestMatch(c.model, *types), c.code);
  auto requests = Requests("miner_types");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(RecordedHeader(requests[0]["headers"], "X-API-TOKEN").has_value());
}

TEST_F(CloudFabricTest, EveryRequestIsRecordedAsSentUntilCleared) {
  auto created = Register();
  const std::string telemetry = R"({"id":1001,"chains":[]})";
  ASSERT_TRUE(util::BlockOn(transport::sendState(kKey, created.DeviceID, telemetry)).has_value());
  ASSERT_TRUE(util::BlockOn(transport::removeDevice(kKey, created.DeviceID)).has_value());

  struct Case {
    const char* endpoint;
    const char* method;
    std::string path;
    std::string body;
    int status;
  } cases[] = {
      {"create", "POST", "/api/v1/miners/create/antminer-s19j-pro", kPayload, 201},
      {"update", "PATCH", "/api/v1/miners/update/1001", telemetry, 200},
      {"destroy", "DELETE", "/api/v1/miners/destroy/1001", "", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto requests = Requests(c.endpoint);
    ASSERT_EQ(requests.size(), 1u);
    const json& r = requests[0];
    EXPECT_EQ(r["method"], c.method);
    EXPECT_EQ(r["path"], c.path);
    EXPECT_EQ(r["body"], c.body);
    EXPECT_EQ(r["status"], c.status);
    EXPECT_EQ(RecordedHeader(r["headers"], "X-API-TOKEN"), std::optional<std::string>(kKey));
    EXPECT_EQ(RecordedHeader(r["headers"], "Content-Type"),
              std::optional<std::string>("application/json"));
  }
  json all = Control("GET", "/cloud/requests");
  ASSERT_EQ(all["requests"].size(), 3u);
  uint64_t last = all["requests"][2]["seq"].get<uint64_t>();
  EXPECT_EQ(Control("GET", "/cloud/requests?since=" + std::to_string(last))["requests"].size(), 1u);
  EXPECT_EQ(Control("DELETE", "/cloud/requests")["cleared"], 3);
  EXPECT_TRUE(Control("GET", "/cloud/requests")["requests"].empty());
}

TEST_F(CloudFabricTest, InjectedStatusFailsEachOperationForCountRequests) {
  struct Case {
    const char* endpoint;
    std::function<std::string()> call;
  } cases[] = {
      {"check_token", [] { return ErrorOf(util::BlockOn(transport::authorizationCheck(kKey))); }},
      {"miner_types",
       [] {
         auto client = transport::NewCloudHttpClient();
         return ErrorOf(util::BlockOn(transport::loadMinerTypes(*client)));
       }},
      {"create",
       [] {
         return ErrorOf(util::BlockOn(transport::createDevice(kKey, "antminer-s9", kPayload)));
       }},
      {"update",
       [this] {
         return ErrorOf(util::BlockOn(transport::sendState(kKey, Register().DeviceID, "{}")));
       }},
      {"destroy",
       [this] {
         return ErrorOf(util::BlockOn(transport::removeDevice(kKey, Register().DeviceID)));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    Control("PATCH", "/cloud",
            json({{"faults", {{c.endpoint, {{"status", 503}, {"count", 2}}}}}}).dump());
    EXPECT_EQ(c.call(), "Network error. Bad HTTP status: 503");
    EXPECT_EQ(c.call(), "Network error. Bad HTTP status: 503");
    EXPECT_EQ(c.call(), "");  // the fault used itself up
    auto requests = Requests(c.endpoint);
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[requests.size() - 3]["fault"], "status");
    EXPECT_FALSE(requests.back().contains("fault"));
  }
  // An injected 422 carries its body into the hub's error.
  Control("PATCH", "/cloud",
          json({{"faults", {{"create", {{"status", 422}, {"body", R"({"message":"quota"})"}}}}}})
              .dump());
  EXPECT_EQ(ErrorOf(util::BlockOn(transport::createDevice(kKey, "antminer-s9", kPayload))),
            R"(Validation error. {"message":"quota"})");
  Control("PATCH", "/cloud", R"({"faults": {"create": null}})");
  EXPECT_EQ(ErrorOf(util::BlockOn(transport::createDevice(kKey, "antminer-s9", kPayload))), "");
}

TEST_F(CloudFabricTest, DelayAndCloseFaultsLeaveTheClientWithoutAnAnswer) {
  auto created = Register();
  util::CurlHttpClientOptions options;
  options.timeout = 500ms;
  auto impatient = std::make_shared<util::CurlAsyncHttpClient>(
      util::CurlMulti::Of(util::IoContext(util::EventLoop::Default())), options);
  // No count: libcurl retries a request once when a reused connection closes without answering.
  struct Case {
    const char* fault;
    const char* label;
  } cases[] = {
      {R"({"delay_ms": 5000})", "delay"},
      {R"({"close": true})", "close"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Control("PATCH", "/cloud", std::string(R"({"faults": {"update": )") + c.fault + "}}");
    EXPECT_NE(ErrorOf(util::BlockOn(transport::sendState(kKey, created.DeviceID, "{}", impatient))),
              "");
    EXPECT_EQ(Requests("update").back()["fault"], c.label);
    Control("PATCH", "/cloud", R"({"faults": {"update": null}})");
    EXPECT_EQ(ErrorOf(util::BlockOn(transport::sendState(kKey, created.DeviceID, "{}", impatient))),
              "");
    EXPECT_FALSE(Requests("update").back().contains("fault"));
  }
}

TEST_F(CloudFabricTest, ControlPatchIsAllOrNothing) {
  struct Case {
    const char* body;
    long status;
  } cases[] = {
      {R"({"keys": ["fresh"], "faults": {"nope": {"status": 500}}})", 400},
      {R"({"keys": ["fresh"], "faults": {"update": {"status": 42}}})", 400},
      {R"({"keys": ["fresh"], "workspace": 7})", 400},
      {R"({"keys": []})", 400},
      {R"({"colour": "red"})", 400},
  };
  for (const auto& c : cases) Control("PATCH", "/cloud", c.body, c.status);
  EXPECT_TRUE(util::BlockOn(transport::authorizationCheck(kKey)).has_value());
  EXPECT_TRUE(Control("GET", "/cloud")["faults"].empty());

  Control("PATCH", "/cloud", R"({"keys": ["fresh"], "workspace": "Night shift"})");
  auto r = util::BlockOn(transport::authorizationCheck("fresh"));
  ASSERT_TRUE(r.has_value()) << ErrorOf(r);
  EXPECT_EQ(r->WorkspaceName, "Night shift");
  EXPECT_EQ(ErrorOf(util::BlockOn(transport::authorizationCheck(kKey))),
            "Network error. Bad HTTP status: 401");
}

// ---- real-time server -----------------------------------------------------------------------

TEST_F(CloudFabricTest, RealtimeAcceptsOnlyTokensTheCloudIssued) {
  auto created = Register();
  Events good, forged;
  transport::RealtimeClient ok(ws_url_, created.JWToken, ClientOptions());
  transport::RealtimeClient bad(ws_url_, "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.forged",
                                ClientOptions());
  good.Attach(ok);
  forged.Attach(bad);
  ASSERT_TRUE(ok.Connect().has_value());
  ASSERT_TRUE(bad.Connect().has_value());
  EXPECT_TRUE(good.Wait([&] { return good.connects_ == 1; }));
  ASSERT_TRUE(forged.Wait([&] { return !forged.disconnects_.empty(); }));
  {
    std::lock_guard lock(forged.mu_);
    EXPECT_EQ(forged.disconnects_[0].code, 3500u);
    EXPECT_EQ(forged.disconnects_[0].reason, "invalid token");
    EXPECT_EQ(forged.connects_, 0);
  }
  json conn = ConnectionWithToken(created.JWToken);
  EXPECT_EQ(conn["live"], true) << conn.dump();
  EXPECT_EQ(conn["name"], "velmora");

  // A removed miner's token no longer connects.
  ASSERT_TRUE(util::BlockOn(transport::removeDevice(kKey, created.DeviceID)).has_value());
  Events late;
  transport::RealtimeClient again(ws_url_, created.JWToken, ClientOptions());
  late.Attach(again);
  ASSERT_TRUE(again.Connect().has_value());
  ASSERT_TRUE(late.Wait([&] { return !late.disconnects_.empty(); }));
  std::lock_guard lock(late.mu_);
  EXPECT_EQ(late.disconnects_[0].code, 3500u);
}

TEST_F(CloudFabricTest, PushesReachSubscribersAndPublicationsAreRecordedRaw) {
  auto created = Register();
  const std::string control = std::string("private:miners#") + kKey + "-1001";
  const std::string telemetry = std::string("public:miners#") + kKey;
  Events ev;
  transport::RealtimeClient client(ws_url_, created.JWToken, ClientOptions());
  ev.Attach(client);
  ASSERT_TRUE(client.Subscribe(control).has_value());
  ASSERT_TRUE(client.Connect().has_value());
  ASSERT_TRUE(ev.Wait([&] { return ev.subscribed_ == 1; }));
  json conn = ConnectionWithToken(created.JWToken);
  EXPECT_EQ(conn["channels"], json::array({control})) << conn.dump();

  struct Case {
    json request;
    std::string received;
  } pushes[] = {
      {{{"channel", control}, {"raw", R"({"action": "reboot", "config": {}})"}},
       R"({"action": "reboot", "config": {}})"},
      {{{"channel", control}, {"data", {{"action", "led_on"}}}}, R"({"action":"led_on"})"},
  };
  for (size_t i = 0; i < std::size(pushes); ++i) {
    EXPECT_EQ(Control("POST", "/realtime/publish", pushes[i].request.dump())["delivered"], 1);
    ASSERT_TRUE(ev.Wait([&] { return ev.data_.size() == i + 1; }));
    std::lock_guard lock(ev.mu_);
    EXPECT_EQ(ev.data_[i], pushes[i].received);
  }
  EXPECT_EQ(Control("POST", "/realtime/publish",
                    json({{"channel", "nobody"}, {"raw", "1"}}).dump())["delivered"],
            0);
  Control("POST", "/realtime/publish", json({{"channel", control}, {"raw", "{broken"}}).dump(),
          400);

  const std::string reply = R"({"reboot": "OK", "replyToId": "1001"})";
  ASSERT_TRUE(util::BlockOn(client.Publish(telemetry, reply)).has_value());
  json pubs =
      Control("GET", "/realtime/publications?channel=public%3Aminers%23" + std::string(kKey));
  ASSERT_EQ(pubs["publications"].size(), 1u) << pubs.dump();
  EXPECT_EQ(pubs["channels"][telemetry], json::array({reply}));
  EXPECT_EQ(pubs["publications"][0]["conn"], conn["conn"]);

  Control("DELETE", "/realtime/records");
  EXPECT_TRUE(Control("GET", "/realtime/publications")["publications"].empty());
  // The open connection keeps its token in the overview.
  EXPECT_EQ(ConnectionWithToken(created.JWToken)["live"], true);
}

TEST_F(CloudFabricTest, DropAndCloseEndTheConnectionAsAsked) {
  struct Case {
    const char* action;
    json body;
    uint32_t code;
    std::string reason;
    bool reconnects;
  } cases[] = {
      {"drop", json::object(), transport::kCodeTransportClosed, "", true},
      {"close", {{"code", 3001}, {"reason", "maintenance"}}, 3001, "maintenance", true},
      {"close", {{"code", 4501}, {"reason", "go away"}}, 4501, "go away", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.body.dump());
    auto created = Register();
    Events ev;
    transport::RealtimeClient client(ws_url_, created.JWToken, ClientOptions());
    ev.Attach(client);
    ASSERT_TRUE(client.Connect().has_value());
    ASSERT_TRUE(ev.Wait([&] { return ev.connects_ == 1; }));
    json conn = ConnectionWithToken(created.JWToken);
    std::string path =
        "/realtime/connections/" + std::to_string(conn["conn"].get<int>()) + "/" + c.action;
    Control("POST", path, c.body.dump());
    ASSERT_TRUE(ev.Wait([&] { return !ev.disconnects_.empty(); }));
    {
      std::lock_guard lock(ev.mu_);
      EXPECT_EQ(ev.disconnects_[0].code, c.code);
      if (!c.reason.empty()) {
        EXPECT_EQ(ev.disconnects_[0].reason, c.reason);
      }
      EXPECT_EQ(ev.disconnects_[0].reconnect, c.reconnects);
    }
    if (c.reconnects) {
      EXPECT_TRUE(ev.Wait([&] { return ev.connects_ == 2; }));
    }
    // The server's own record of how it ended.
    bool recorded = WaitControl([&] {
      const json overview = Control("GET", "/realtime");
      for (const auto& e : overview["closes"]) {
        if (e["conn"] == conn["conn"])
          return e["by_server"] == true && e["code"] == (c.code == 1 ? 0 : c.code);
      }
      return false;
    });
    EXPECT_TRUE(recorded);
    // Ended connections take no more commands.
    Control("POST", path, c.body.dump(), 404);
  }
}

TEST_F(CloudFabricTest, RealtimeControlRejectsBadCloseCodes) {
  auto created = Register();
  Events ev;
  transport::RealtimeClient client(ws_url_, created.JWToken, ClientOptions());
  ev.Attach(client);
  ASSERT_TRUE(client.Connect().has_value());
  ASSERT_TRUE(ev.Wait([&] { return ev.connects_ == 1; }));
  std::string path = "/realtime/connections/" +
                     std::to_string(ConnectionWithToken(created.JWToken)["conn"].get<int>()) +
                     "/close";
  for (const char* body : {R"({"code": 999})", R"({"code": 1005})", R"({"code": 5000})", R"({})",
                           R"({"code": "3000"})"}) {
    Control("POST", path, body, 400);
  }
  std::lock_guard lock(ev.mu_);
  EXPECT_TRUE(ev.disconnects_.empty());
}

}  // namespace
}  // namespace velmora::testing
