#include "transport/http.hpp"
#include "util/curl_multi.hpp"
#include "util/event_loop.hpp"
#include "util/event_loop_asio.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/http_test_server.hpp"

namespace velmora::transport {
namespace {

using velmora::testing::CannedResponse;
using velmora::testing::HttpTestServer;
using velmora::testing::RecordedRequest;

// A loopback port with nothing listening on it.
uint16_t ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Sets an environment variable for one scope and restores the previous value.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    Set(value);
  }
  ~ScopedEnv() { Set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

// A loopback cloud whose answer each test scripts; the base URL points at it.
class CloudTest : public ::testing::Test {
 protected:
  CloudTest()
      : server_([this](const RecordedRequest& r) {
          std::lock_guard<std::mutex> lock(mu_);
          return answer_(r);
        }),
        env_(kCloudAPIURLEnv, server_.Url("")) {}

  void SetUp() override {
    ASSERT_TRUE(util::InitCurlGlobal());
    ResetMinerTypesCacheForTesting();
  }
  void TearDown() override { ResetMinerTypesCacheForTesting(); }

  void Answer(std::function<CannedResponse(const RecordedRequest&)> answer) {
    std::lock_guard<std::mutex> lock(mu_);
    answer_ = std::move(answer);
  }
  void Answer(int status, std::string body) {
    Answer([status, body](const RecordedRequest&) {
      return CannedResponse{.status = status, .reason = "X", .body = body};
    });
  }

  static HttpClientPtr Client() {
    util::CurlHttpClientOptions options;
    options.timeout = std::chrono::seconds(10);
    return std::make_shared<util::CurlAsyncHttpClient>(
        util::CurlMulti::Of(util::IoContext(util::EventLoop::Default())), options);
  }

  std::mutex mu_;
  std::function<CannedResponse(const RecordedRequest&)> answer_ = [](const RecordedRequest&) {
    return CannedResponse{};
  };
  HttpTestServer server_;
  ScopedEnv env_;
};

// Every key any record knows, plus one none knows.
constexpr const char* kAllKeys =
    R"({"id":7,"token":"jwt.t","message":"ok","workspace_name":"North farm","extra":{"a":[1]}})";

const std::string kPayload =
    "{\"id\":7,\"hub\":true,\"name\":\"S19 \xC2\xB5 <&>\",\"n\":1e+06,\"z\":\"\\u0000\"}";

struct OperationCase {
  const char* name;
  std::function<bool(const HttpClientPtr&)> call;  // runs and checks the decoded record
  std::string method;
  std::string target;
  std::optional<std::string> api_key;  // nullopt: the header must be absent
  std::string body;
};

TEST_F(CloudTest, OperationsSendMethodPathHeadersAndBodyExactly) {
  Answer([](const RecordedRequest& r) {
    if (r.target == "/api/v1/miner-types") {
      return CannedResponse{.body = R"([{"id":3,"title":"Antminer S19","code":"s19"}])"};
    }
    return CannedResponse{.body = kAllKeys};
  });
  const std::vector<OperationCase> cases = {
      {"createDevice",
       [](const HttpClientPtr& c) {
         auto r = util::BlockOn(createDevice("key-create", "antminer-s19", kPayload, c));
         return r && r->DeviceID == 7 && r->JWToken == "jwt.t";
       },
       "POST", "/api/v1/miners/create/antminer-s19", "key-create", kPayload},
      {"createDevice keeps the type one path segment",
       [](const HttpClientPtr& c) {
         return util::BlockOn(createDevice("k", "a/b?c#d %e", "{}", c)).has_value();
       },
       "POST", "/api/v1/miners/create/a%2Fb%3Fc%23d%20%25e", "k", "{}"},
      {"createDevice with a dot-dot type",
       [](const HttpClientPtr& c) {
         return util::BlockOn(createDevice("k", "..", "{}", c)).has_value();
       },
       "POST", "/api/v1/miners/create/%2E%2E", "k", "{}"},
      {"createDevice without a key",
       [](const HttpClientPtr& c) {
         return util::BlockOn(createDevice("", "s19+", "{}", c)).has_value();
       },
       "POST", "/api/v1/miners/create/s19+", std::nullopt, "{}"},
      {"sendState",
       [](const HttpClientPtr& c) {
         auto r = util::BlockOn(sendState("key-send", 42, kPayload, c));
         return r && r->Message == "ok";
       },
       "PATCH", "/api/v1/miners/update/42", "key-send", kPayload},
      {"removeDevice",
       [](const HttpClientPtr& c) {
         auto r = util::BlockOn(removeDevice("key-remove", 1234567890123, c));
         return r && r->Message == "ok";
       },
       "DELETE", "/api/v1/miners/destroy/1234567890123", "key-remove", ""},
      {"authorizationCheck",
       [](const HttpClientPtr& c) {
         auto r = util::BlockOn(authorizationCheck("key-check", c));
         return r && r->Message == "ok" && r->WorkspaceName == "North farm";
       },
       "GET", "/api/v1/auth/hub/check-token", "key-check", ""},
      {"getMinerTypes",
       [](const HttpClientPtr& c) {
         auto r = util::BlockOn(getMinerTypes(c));
         return r && r->size() == 1 && (*r)[0].ID == 3 && (*r)[0].Code == "s19";
       },
       "GET", "/api/v1/miner-types", std::nullopt, ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const OperationCase& tc = cases[i];
    SCOPED_TRACE(tc.name);
    EXPECT_TRUE(tc.call(Client()));
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), i + 1);
    const RecordedRequest& got = requests[i];
    EXPECT_EQ(got.method, tc.method);
    EXPECT_EQ(got.target, tc.target);
    EXPECT_EQ(got.body, tc.body);
    EXPECT_EQ(got.HeaderCount("Content-Type"), 1u);
    EXPECT_EQ(got.Header("Content-Type"), "application/json");
    if (tc.api_key) {
      EXPECT_EQ(got.HeaderCount("X-API-TOKEN"), 1u);
      EXPECT_EQ(got.Header("X-API-TOKEN"), tc.api_key);
    } else {
      EXPECT_EQ(got.HeaderCount("X-API-TOKEN"), 0u);
    }
  }
}

struct StatusCase {
  int status;
  std::string body;
  std::optional<std::string> error;  // nullopt: the body comes back
  std::string printed;               // expected standard output
};

TEST_F(CloudTest, GetResultJudgesTheStatus) {
  const std::vector<StatusCase> cases = {
      {200, R"({"a":1})", std::nullopt, ""},
      {201, "created", std::nullopt, ""},
      {204, "", std::nullopt, ""},
      {304, "", std::nullopt, ""},
      {400, R"({"message":"bad"})", std::nullopt, ""},
      {401, "denied", "Network error. Bad HTTP status: 401", "Bad HTTP status:  denied\n"},
      {404, "", "Network error. Bad HTTP status: 404", "Bad HTTP status:  \n"},
      {422, R"({"name":["required"]})", R"(Validation error. {"name":["required"]})", ""},
      {500, "oops", "Network error. Bad HTTP status: 500", "Bad HTTP status:  oops\n"},
      // A stand-in that echoes the key: it is cut out of what is printed and returned.
      {403, "bad key secret-key, again secret-key", "Network error. Bad HTTP status: 403",
       "Bad HTTP status:  bad key ******, again ******\n"},
      {422, R"({"key":"secret-key"})", R"(Validation error. {"key":"******"})", ""},
      // An error body of any size is quoted up to a bound.
      {502, std::string(600, 'x'), "Network error. Bad HTTP status: 502",
       "Bad HTTP status:  " + std::string(512, 'x') + "... (88 more bytes)\n"},
  };
  const auto client = Client();
  for (const StatusCase& tc : cases) {
    SCOPED_TRACE(tc.status);
    Answer(tc.status, tc.body);
    ::testing::internal::CaptureStdout();
    auto got = util::BlockOn(getResult(*client, "GET", server_.Url("/x"), "", "secret-key"));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), tc.printed);
    if (tc.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), *tc.error);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, tc.body);
    }
  }
}

TEST_F(CloudTest, TransportFailuresComeBackUnchangedAndWithoutTheKey) {
  const auto client = Client();
  const std::string url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x";
  util::HttpRequest probe;
  probe.url = url;
  auto direct = util::BlockOn(client->Do(probe));
  ASSERT_FALSE(direct);

  auto got = util::BlockOn(getResult(*client, "GET", url, "", "secret-key"));
  ASSERT_FALSE(got);
  // libcurl's text carries the elapsed milliseconds, which differ between the two attempts.
  const std::regex elapsed("after [0-9]+ ms");
  EXPECT_EQ(std::regex_replace(got.error().message(), elapsed, "after N ms"),
            std::regex_replace(direct.error().message(), elapsed, "after N ms"));
  EXPECT_EQ(got.error().message().find("secret-key"), std::string::npos);

  // A key that would split the header is refused before anything is sent, and not echoed.
  const std::string bad_key = "secret\r\nX-Injected: 1";
  auto injected = util::BlockOn(authorizationCheck(bad_key, client));
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error().message().find("secret"), std::string::npos);
  EXPECT_TRUE(server_.requests().empty());
}

struct DecodeCase {
  const char* name;
  int status;
  std::string body;
  std::optional<std::string> error;
  int64_t id = 0;
  std::string token;
};

TEST_F(CloudTest, DecodesAnswersIntoRecords) {
  const std::vector<DecodeCase> cases = {
      {"unknown keys ignored", 200, R"({"id":3,"extra":{"x":[1,2]},"token":"t"})", std::nullopt, 3,
       "t"},
      {"missing keys stay zero", 201, "{}", std::nullopt, 0, ""},
      {"null values stay zero", 200, R"({"id":null,"token":null})", std::nullopt, 0, ""},
      {"keys in another letter case", 200, R"({"ID":9,"Token":"T"})", std::nullopt, 9, "T"},
      {"400 with a JSON body is a success", 400, R"({"id":5,"token":"x"})", std::nullopt, 5, "x"},
      {"204 without a body", 204, "", "unexpected end of JSON input"},
      {"not JSON", 200, "<html>", "invalid character '<' looking for beginning of value"},
      {"null answer", 200, "null", "cloud answered null"},
      {"array answer", 200, "[]",
       "json: cannot unmarshal array into Go value of type transport.CreateDeviceResult"},
      {"id as text", 200, R"({"id":"7"})",
       "json: cannot unmarshal string into Go struct field CreateDeviceResult.id of type int"},
      {"fractional id", 200, R"({"id":7.5})",
       "json: cannot unmarshal number 7.5 into Go struct field CreateDeviceResult.id of type "
       "int"},
      {"token as number", 200, R"({"token":1})",
       "json: cannot unmarshal number into Go struct field CreateDeviceResult.token of type "
       "string"},
  };
  const auto client = Client();
  for (const DecodeCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    Answer(tc.status, tc.body);
    auto got = util::BlockOn(createDevice("k", "s19", "{}", client));
    if (tc.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), *tc.error);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->DeviceID, tc.id);
      EXPECT_EQ(got->JWToken, tc.token);
    }
  }
}

TEST_F(CloudTest, MinerTypesDecodeFromAnArray) {
  const auto client = Client();
  Answer(200, R"([{"id":1,"title":"A","code":"a","extra":true},{"Title":"B"},null])");
  auto got = util::BlockOn(loadMinerTypes(*client));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].ID, 1);
  EXPECT_EQ((*got)[0].Title, "A");
  EXPECT_EQ((*got)[0].Code, "a");
  EXPECT_EQ((*got)[1].ID, 0);
  EXPECT_EQ((*got)[1].Title, "B");
  EXPECT_EQ((*got)[2].Title, "");

  const std::vector<std::pair<std::string, std::string>> failures = {
      {R"({"id":1})",
       "json: cannot unmarshal object into Go value of type transport.MinerTypesResult"},
      {R"(["s19"])", "json: cannot unmarshal string into Go value of type transport.MinerType"},
      {R"([{"id":"1"}])",
       "json: cannot unmarshal string into Go struct field MinerType.id of type int"},
      {"null", "cloud answered null"},
  };
  for (const auto& [body, error] : failures) {
    SCOPED_TRACE(body);
    Answer(200, body);
    auto bad = util::BlockOn(loadMinerTypes(*client));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), error);
  }
}

TEST_F(CloudTest, MinerTypesAreFilteredAndLoadedOnce) {
  Answer(200, R"([{"id":1,"title":"Antminer S19","code":"s19"},)"
              R"({"id":2,"title":"Whatsminer M30S","code":"m30s"},)"
              R"({"id":3,"title":"WHATSMINER M50","code":"m50"},)"
              R"({"id":4,"title":"Avalon 1246","code":"a1246"},)"
              R"({"id":5,"title":"new wHaTsMiNeR","code":"x"},)"
              "{\"id\":6,\"title\":\"WHATSM\xC4\xB0NER M60\",\"code\":\"m60\"},"
              R"({"id":7,"title":"What's miner","code":"keep"}])");
  const auto client = Client();
  auto first = util::BlockOn(getMinerTypes(client));
  ASSERT_TRUE(first) << first.error().message();
  std::vector<int64_t> ids;
  for (const MinerType& t : *first) ids.push_back(t.ID);
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 4, 7}));

  // A later scan gets the cached list even though the cloud's list changed.
  Answer(200, R"([{"id":9,"title":"Other","code":"o"}])");
  auto second = util::BlockOn(getMinerTypes(client));
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 3u);
  EXPECT_EQ((*second)[2].Code, "keep");
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(CloudTest, FailedLoadIsRetriedAndEmptyListIsCached) {
  const auto client = Client();
  Answer(502, "gateway");
  ::testing::internal::CaptureStdout();
  auto failed = util::BlockOn(getMinerTypes(client));
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Network error. Bad HTTP status: 502");

  Answer(200, "null");
  EXPECT_FALSE(util::BlockOn(getMinerTypes(client)));

  Answer(200, R"([{"id":2,"title":"Whatsminer M30S","code":"m30s"}])");
  auto empty = util::BlockOn(getMinerTypes(client));
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());
  auto again = util::BlockOn(getMinerTypes(client));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(server_.requests().size(), 3u);
}

TEST_F(CloudTest, ConcurrentFirstCallersShareOneLoad) {
  Answer([this](const RecordedRequest&) {
    // Slow enough that the other callers arrive while the load is in flight.
    server_.SleepUnlessStopped(std::chrono::milliseconds(200));
    return CannedResponse{.body = R"([{"id":1,"title":"Antminer S19","code":"s19"}])"};
  });
  const auto client = Client();
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      auto r = util::BlockOn(getMinerTypes(client));
      if (r && r->size() == 1 && (*r)[0].Code == "s19") ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 6);
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(CloudTest, DefaultClientFollowsTheEnvironmentsBaseURL) {
  Answer(200, R"({"message":"valid","workspace_name":"W"})");
  // A trailing "/" on the override does not double the path's own.
  ScopedEnv env(kCloudAPIURLEnv, server_.Url("/"));
  auto got = util::BlockOn(authorizationCheck("key-env"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->WorkspaceName, "W");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/v1/auth/hub/check-token");
  EXPECT_EQ(requests[0].Header("X-API-TOKEN"), "key-env");
}

TEST(CloudURLs, BuiltInDefaultsAndOverrides) {
  {
    ScopedEnv api(kCloudAPIURLEnv, std::nullopt);
    ScopedEnv ws(kCloudWsURLEnv, std::nullopt);
    EXPECT_EQ(CloudAPIURL(), kDefaultCloudAPIURL);
    EXPECT_EQ(CloudWsURL(), kDefaultCloudWsURL);
  }
  {
    ScopedEnv api(kCloudAPIURLEnv, "");
    ScopedEnv ws(kCloudWsURLEnv, "");
    EXPECT_EQ(CloudAPIURL(), kDefaultCloudAPIURL);
    EXPECT_EQ(CloudWsURL(), kDefaultCloudWsURL);
  }
  {
    ScopedEnv api(kCloudAPIURLEnv, "http://127.0.0.1:8090//");
    ScopedEnv ws(kCloudWsURLEnv, "ws://127.0.0.1:8000/connection/websocket");
    EXPECT_EQ(CloudAPIURL(), "http://127.0.0.1:8090");
    EXPECT_EQ(CloudWsURL(), "ws://127.0.0.1:8000/connection/websocket");
  }
}

}  // namespace
}  // namespace velmora::transport
