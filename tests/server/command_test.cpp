// The API's handlers through the running server: authorisation, settings, keys and the log.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <nlohmann/json.hpp>

#include "logger/logger.hpp"
#include "server/command.hpp"
#include "server/server_fixture.hpp"

namespace velmora::server {
namespace {

using namespace std::chrono_literals;

constexpr char kKey[] = "0f8e2a3c-5b6d-4e7f-8a9b-0c1d2e3f4a5b";

std::string Body(const std::string& message) {
  return R"({"message":")" + message + "\"}\n";
}

// ---- authorisation ---------------------------------------------------------------------------

TEST_F(ServerTest, AuthorizationAnswersEveryStepWithItsStatusMessageAndLogLine) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* message;
    const char* logged;  // start of the one ERROR line expected, "" for none
  } cases[] = {
      {"empty object", "{}", 400, "API key is required", "API key is missing"},
      {"empty key", R"({"token":""})", 400, "API key is required", "API key is missing"},
      {"null body", "null", 400, "API key is required", "API key is missing"},
      {"empty body", "", 400, "Invalid JSON format",
       "Error unmarshalling request body: unexpected end of JSON input"},
      {"not JSON", "{token", 400, "Invalid JSON format",
       "Error unmarshalling request body: invalid character 't' looking for beginning of object "
       "key string"},
      {"key of the wrong type", R"({"token":5})", 400, "Invalid JSON format",
       "Error unmarshalling request body: json: cannot unmarshal number into Go struct field "
       "authorizationRequest.token of type string"},
      {"not an object", R"(["x"])", 400, "Invalid JSON format",
       "Error unmarshalling request body: json: cannot unmarshal array into Go value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    auto reply = Http("POST", "/api/v1/devices/authorization", c.body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->Header("Content-Type"), "application/json");
    EXPECT_EQ(reply->body, Body(c.message));
    EXPECT_TRUE(reply->Headers("Set-Cookie").empty());
    auto errors = Messages("ERROR");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with(c.logged)) << errors[0];
  }
  EXPECT_TRUE(fake_->Calls().empty());
  EXPECT_TRUE(database::GetTokens()->empty());
}

TEST_F(ServerTest, AuthorizationStoresAnAcceptedKeyOnceWithItsWorkspace) {
  fake_->authorization = [](const std::string&) -> Result<AuthorizationResult> {
    return AuthorizationResult{"Authorization successful.", "North <farm> & co"};
  };
  // The key's name is matched in any letter case.
  for (const char* body : {R"({"TOKEN":"%s"})", R"({"token":"%s","extra":[1,2]})"}) {
    std::string b = util::Sprintf(body, kKey);
    auto reply = Http("POST", "/api/v1/devices/authorization", b);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, Body("Authorization successful."));
    EXPECT_EQ(reply->Headers("Set-Cookie").size(), 1u);
  }
  EXPECT_EQ(fake_->Calls(), (std::vector<std::string>{std::string("AuthorizationCheck ") + kKey,
                                                      std::string("AuthorizationCheck ") + kKey}));
  auto tokens = database::GetTokens();
  ASSERT_TRUE(tokens);
  ASSERT_EQ(tokens->size(), 1u);
  EXPECT_EQ((*tokens)[0].Key, kKey);
  EXPECT_EQ((*tokens)[0].Name, "North <farm> & co");
}

TEST_F(ServerTest, AuthorizationRefusesWhatTheCloudDoesNotAccept) {
  struct Case {
    const char* name;
    Result<AuthorizationResult> cloud;
    const char* logged;
  } cases[] = {
      {"cloud error", Fail("Network error. Bad HTTP status: 401"),
       "Authorization failed: Network error. Bad HTTP status: 401"},
      // The cloud may echo the request; the key must not reach the log.
      {"error quoting the key", Fail(std::string("Validation error. bad key ") + kKey),
       "Authorization failed: Validation error. bad key ******"},
      {"other message", AuthorizationResult{"Token expired.", "Farm"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    fake_->authorization = [&](const std::string&) { return c.cloud; };
    auto reply =
        Http("POST", "/api/v1/devices/authorization", util::Sprintf(R"({"token":"%s"})", kKey));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 403);
    EXPECT_EQ(reply->body, Body("Invalid API key"));
    EXPECT_TRUE(reply->Headers("Set-Cookie").empty());
    auto errors = Messages("ERROR");
    if (*c.logged == '\0') {
      EXPECT_TRUE(errors.empty());
    } else {
      EXPECT_EQ(errors, std::vector<std::string>{c.logged});
    }
    EXPECT_TRUE(database::GetTokens()->empty());
  }
  for (const auto& line : log_->Lines()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
}

TEST_F(ServerTest, AuthorizationAnswers403WhenTheKeyCannotBeStored) {
  RawDb(DbPath()).Exec("DROP TABLE tokens");
  auto reply =
      Http("POST", "/api/v1/devices/authorization", util::Sprintf(R"({"token":"%s"})", kKey));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 403);
  EXPECT_EQ(reply->body, Body("Invalid API key"));
  EXPECT_TRUE(reply->Headers("Set-Cookie").empty());
}

// ---- settings --------------------------------------------------------------------------------

constexpr char kDefaultConfig[] =
    R"({"config":{"id":1,"http_timeout":300000,"ws_write_timeout":5000,)"
    R"("password_verification_timeout":600000,"retry_connection_timeout":60000,)"
    R"("request_timeout":300,"whatsminer_download_log":true,"cache_log_timeout":120000,)"
    R"("loadingARP":true,"port":8081,"networkLocalListing":true}})"
    "\n";

TEST_F(ServerTest, GetConfigAnswersTheStoredSettingsInOrder) {
  auto reply = Http("GET", "/api/v1/config", "", KeyHeader());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->Header("Content-Type"), "application/json");
  EXPECT_EQ(reply->body, kDefaultConfig);
}

TEST_F(ServerTest, GetConfigWithAnUnreadableRowAnswers500) {
  auto headers = KeyHeader();
  RawDb(DbPath()).Exec("UPDATE configs SET port = NULL WHERE id = 1");
  ::testing::internal::CaptureStdout();
  auto reply = Http("GET", "/api/v1/config", "", headers);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(reply->body, "Configuration not found\n");
  EXPECT_EQ(reply->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply->Header("X-Content-Type-Options"), "nosniff");
  EXPECT_TRUE(out.starts_with("don't have config: ")) << out;
}

struct UpdateCase {
  const char* name;
  std::string body;
  std::string answer;
  bool restarts;
  // Fields expected in the store afterwards (only those checked).
  int64_t http_timeout;
  int64_t request_timeout;
  int64_t cache_log_timeout;
  int64_t port;
};

std::string UpdateBody(const std::string& fields) {
  return R"({"config":{)" + fields + "}}";
}

// Every setting inside its range, listening on `port`.
std::string InRange(int port) {
  return R"("http_timeout":600000,"ws_write_timeout":10000,"password_verification_timeout":120000,)"
         R"("retry_connection_timeout":120000,"request_timeout":1000,"whatsminer_download_log":false,)"
         R"("cache_log_timeout":300000,"loadingARP":false,"port":)" +
         std::to_string(port) + R"(,"networkLocalListing":false)";
}

TEST_F(ServerTest, UpdateConfigClampsStoresAnswersAndRestarts) {
  // Ports that were free a moment ago, as a new port must be one the hub can listen on.
  const int free_port = velmora::testing::FreePort();
  const int other_free_port = velmora::testing::FreePort();
  const std::string in_range = InRange(free_port);
  const UpdateCase cases[] = {
      {"all in range", UpdateBody(R"("id":1,)" + in_range),
       R"({"result":{"message":"OK","error":null}})", true, 600000, 1000, 300000, free_port},
      {"http timeout too small",
       UpdateBody(R"("id":1,"http_timeout":60000,"ws_write_timeout":10000,)"
                  R"("password_verification_timeout":120000,"retry_connection_timeout":120000,)"
                  R"("request_timeout":1000,"cache_log_timeout":300000,"port":8081)"),
       R"({"result":{"message":"OK","error":["HTTPTimeout must be between 5 and 15 minutes"]}})",
       true, 300000, 1000, 300000, 8081},
      {"two out of range, in table order",
       UpdateBody(R"("cache_log_timeout":60000,"request_timeout":10000,"id":7,)"
                  R"("http_timeout":600000,"ws_write_timeout":10000,)"
                  R"("password_verification_timeout":120000,"retry_connection_timeout":120000,)"
                  R"("port":8081)"),
       R"({"result":{"message":"OK","error":[)"
       R"("RequestTimeout must be between 20 milliseconds and 5 seconds",)"
       R"("CacheLogTimeout must be between 2 and 20 minutes"]}})",
       true, 600000, 5000, 120000, 8081},
      {"keys in capitals",
       UpdateBody(R"("ID":1,"HTTP_TIMEOUT":900000,"Port":)" + std::to_string(other_free_port) +
                  R"(,"request_timeout":20,)"
                  R"("ws_write_timeout":30000,"password_verification_timeout":1800000,)"
                  R"("retry_connection_timeout":1200000,"cache_log_timeout":1200000)"),
       R"({"result":{"message":"OK","error":null}})", true, 900000, 20, 1200000, other_free_port},
      {"no id", UpdateBody(in_range), R"({"result":{"message":"no config provided","error":null}})",
       false, 300000, 300, 120000, 8081},
      {"no config at all", "{}", R"({"result":{"message":"no config provided","error":null}})",
       false, 300000, 300, 120000, 8081},
      {"not JSON", "{", R"({"result":{"message":"error decoding JSON","error":null}})", false,
       300000, 300, 120000, 8081},
      {"wrong type", UpdateBody(R"("id":1,"port":"8081")"),
       R"({"result":{"message":"error decoding JSON","error":null}})", false, 300000, 300, 120000,
       8081},
      {"fractional id", UpdateBody(R"("id":1.5)"),
       R"({"result":{"message":"error decoding JSON","error":null}})", false, 300000, 300, 120000,
       8081},
  };
  auto headers = KeyHeader();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(database::UpdateConfig(
        database::Config{300000, 5000, 600000, 60000, 300, true, 120000, true, 8081, true}));
    auto reply = Http("POST", "/api/v1/config/update", c.body, headers);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, c.answer + "\n");
    auto restart = RestartChannel().ReceiveFor(c.restarts ? 5s : 100ms);
    EXPECT_EQ(restart.has_value(), c.restarts);
    if (restart) {
      EXPECT_TRUE(*restart);
    }
    auto cfg = database::GetConfig();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->HTTPTimeout, c.http_timeout);
    EXPECT_EQ(cfg->RequestTimeout, c.request_timeout);
    EXPECT_EQ(cfg->CacheLogTimeout, c.cache_log_timeout);
    EXPECT_EQ(cfg->Port, c.port);
  }
  // Nothing more is pending.
  EXPECT_FALSE(RestartChannel().ReceiveFor(100ms).has_value());
}

TEST_F(ServerTest, UpdateConfigAnswersFirstAndThenSendsExactlyOneRestart) {
  auto headers = KeyHeader();
  // Nobody takes the signal until the answer is in: if the server sent before answering, the
  // answer would never come.
  auto reply = Http("POST", "/api/v1/config/update",
                    UpdateBody(R"("id":1,)" + InRange(velmora::testing::FreePort())), headers);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "{\"result\":{\"message\":\"OK\",\"error\":null}}\n");
  auto restart = RestartChannel().ReceiveFor(5s);
  ASSERT_TRUE(restart.has_value());
  EXPECT_TRUE(*restart);
  EXPECT_FALSE(RestartChannel().ReceiveFor(300ms).has_value());
  // The server then closes as the entry point would, without waiting on that request.
  Stop();
}

TEST_F(ServerTest, UpdateConfigThatCannotBeStoredDoesNotRestart) {
  auto headers = KeyHeader();
  RawDb(DbPath()).Exec("ALTER TABLE configs RENAME TO configs_gone");
  auto reply =
      Http("POST", "/api/v1/config/update", UpdateBody(R"("id":1,)" + InRange(port_)), headers);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body,
            "{\"result\":{\"message\":\"error update config in database\",\"error\":null}}\n");
  EXPECT_EQ(Messages("ERROR", "problem in update config:").size(), 1u);
  EXPECT_FALSE(RestartChannel().ReceiveFor(200ms).has_value());
}

TEST_F(ServerTest, UpdateConfigRefusesAPortTheHubCannotListenOn) {
  auto headers = KeyHeader();
  auto holder = std::make_unique<HeldPort>();
  const int taken = holder->port();
  ASSERT_NE(taken, 0);
  const std::string range = "Port must be between 1 and 65535";
  struct Case {
    std::string port;
    std::string message;
  } cases[] = {
      {"0", range},
      {"-1", range},
      {"65536", range},
      {"70000", range},
      {std::to_string(taken),
       "Port " + std::to_string(taken) + " cannot be used: address already in use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    auto reply = Http("POST", "/api/v1/config/update",
                      UpdateBody(R"("id":1,"ws_write_timeout":7000,"port":)" + c.port), headers);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->body, R"({"result":{"message":")" + c.message +
                               R"(","error":null}})"
                               "\n");
    EXPECT_FALSE(RestartChannel().ReceiveFor(100ms).has_value());
    auto cfg = database::GetConfig();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->Port, 8081);
    EXPECT_EQ(cfg->WsWriteTimeout, 5000);
  }
  holder.reset();
  // The port the service listens on itself is never in the way.
  auto own = Http("POST", "/api/v1/config/update",
                  UpdateBody(R"("id":1,"port":)" + std::to_string(port_)), headers);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 200);
  EXPECT_EQ(own->body, "{\"result\":{\"message\":\"OK\",\"error\":null}}\n");
  EXPECT_TRUE(RestartChannel().ReceiveFor(5s).has_value());
  EXPECT_EQ(database::GetConfig()->Port, port_);
}

TEST_F(ServerTest, UpdateConfigKeepsWhatTheBodyLeavesOut) {
  auto headers = KeyHeader();
  const database::Config stored{600000, 9000,   120000, 180000, 700,
                                false,  240000, false,  8081,   false};
  const int port = velmora::testing::FreePort();
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string answer;
    database::Config want;
  } cases[] = {
      {"only the port",
       UpdateBody(R"("id":1,"port":)" + std::to_string(port)),
       200,
       R"({"result":{"message":"OK","error":null}})",
       {600000, 9000, 120000, 180000, 700, false, 240000, false, port, false}},
      {"only two flags",
       UpdateBody(R"("id":1,"loadingARP":true,"NetworkLocalListing":true)"),
       200,
       R"({"result":{"message":"OK","error":null}})",
       {600000, 9000, 120000, 180000, 700, false, 240000, true, 8081, true}},
      {"one duration out of range",
       UpdateBody(R"("id":1,"request_timeout":1)"),
       200,
       R"({"result":{"message":"OK","error":["RequestTimeout must be between 20 milliseconds and )"
       R"(5 seconds"]}})",
       {600000, 9000, 120000, 180000, 20, false, 240000, false, 8081, false}},
      {"nothing but the id", UpdateBody(R"("id":1)"), 400,
       R"({"result":{"message":"no settings provided","error":null}})", stored},
      {"unknown keys only", UpdateBody(R"("id":1,"colour":"red")"), 400,
       R"({"result":{"message":"no settings provided","error":null}})", stored},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(database::UpdateConfig(stored));
    auto reply = Http("POST", "/api/v1/config/update", c.body, headers);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.answer + "\n");
    EXPECT_EQ(RestartChannel().ReceiveFor(c.status == 200 ? 5s : 100ms).has_value(),
              c.status == 200);
    auto cfg = database::GetConfig();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->HTTPTimeout, c.want.HTTPTimeout);
    EXPECT_EQ(cfg->WsWriteTimeout, c.want.WsWriteTimeout);
    EXPECT_EQ(cfg->PasswordVerificationTimeout, c.want.PasswordVerificationTimeout);
    EXPECT_EQ(cfg->RetryConnectionTimeout, c.want.RetryConnectionTimeout);
    EXPECT_EQ(cfg->RequestTimeout, c.want.RequestTimeout);
    EXPECT_EQ(cfg->WhatsminerDownloadLog, c.want.WhatsminerDownloadLog);
    EXPECT_EQ(cfg->CacheLogTimeout, c.want.CacheLogTimeout);
    EXPECT_EQ(cfg->LoadingARP, c.want.LoadingARP);
    EXPECT_EQ(cfg->Port, c.want.Port);
    EXPECT_EQ(cfg->NetworkLocalListing, c.want.NetworkLocalListing);
  }
}

// ---- keys ------------------------------------------------------------------------------------

TEST_F(ServerTest, ListTokensAnswersEveryKeyInStoreOrderWithEscapedTexts) {
  auto headers = KeyHeader("k-one");
  ASSERT_TRUE(database::InsertToken("k-two", "<b>Farm</b> & co"));
  auto reply = Http("GET", "/api/v1/list_tokens", "", headers);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body,
            R"({"result":{"tokens":[{"id":1,"key":"k-one","name":"Farm"},)"
            R"({"id":2,"key":"k-two","name":"\u003cb\u003eFarm\u003c/b\u003e \u0026 co"}]}})"
            "\n");
}

TEST_F(ServerTest, ListTokensWithAnUnreadableTableWritesNothing) {
  RawDb(DbPath()).Exec("DROP TABLE tokens");
  Request r;
  Response w;
  ::testing::internal::CaptureStdout();
  listTokensHandler(r, w);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "");
  EXPECT_TRUE(out.starts_with("don't have tokens: ")) << out;
}

TEST_F(ServerTest, RemoveTokenAlwaysAnswersDeleteToken) {
  auto headers = KeyHeader("k-one");
  ASSERT_TRUE(database::InsertToken("k-two", "Farm"));
  ASSERT_TRUE(database::InsertToken("k-three", "Farm"));
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> left;
  } cases[] = {
      {"existing id", R"({"id":2})", {"k-one", "k-three"}},
      {"unknown id", R"({"id":99})", {"k-one", "k-three"}},
      {"id in capitals", R"({"ID":3})", {"k-one"}},
      {"not JSON", "{", {"k-one"}},
      {"wrong type", R"({"id":"1"})", {"k-one"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = Http("DELETE", "/api/v1/remove_token", c.body, headers);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "{\"result\":\"delete token\"}\n");
    std::vector<std::string> keys;
    auto tokens = database::GetTokens();
    ASSERT_TRUE(tokens);
    for (const auto& t : *tokens) keys.push_back(t.Key);
    EXPECT_EQ(keys, c.left);
  }
  // Removing the last key closes the gate for every later request.
  auto last = Http("DELETE", "/api/v1/remove_token", R"({"id":1})", headers);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, 200);
  auto after = Http("GET", "/api/v1/list_tokens", "", headers);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 401);
}

// ---- log -------------------------------------------------------------------------------------

// Lines of many lengths, some far longer than a read block, in file order or newest first.
std::string LongLines(bool reversed) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < 60; ++i) {
    size_t length = (i * 7919) % 5000;
    if (i % 13 == 0) length = 150000 + i;
    std::string line(length, static_cast<char>('a' + i % 26));
    if (i % 5 == 0) line += "\r";
    lines.push_back(line);
  }
  std::string out;
  if (reversed) {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      std::string line = *it;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      out += line + "\n";
    }
  } else {
    for (const auto& line : lines) out += line + "\n";
  }
  return out;
}

// A connection that asks for the log and then reads nothing: its answer stalls once the socket
// buffers are full, holding its log read.
class StalledLogRead {
 public:
  StalledLogRead(int port, const std::string& request) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
          ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) ==
              static_cast<ssize_t>(request.size());
  }
  ~StalledLogRead() { ::close(fd_); }
  StalledLogRead(const StalledLogRead&) = delete;
  StalledLogRead& operator=(const StalledLogRead&) = delete;
  // True once the answer has begun to arrive (its read has started).
  bool Started(std::chrono::milliseconds timeout) const {
    pollfd p{fd_, POLLIN, 0};
    return ok_ && ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

TEST_F(ServerTest, LogReadsRunAtMostTwoAtOnce) {
  auto headers = KeyHeader();
  {
    // Far more than the socket buffers hold, so a reader that does not read stalls.
    std::ofstream out(logger::LogFilePath(), std::ios::binary | std::ios::trunc);
    const std::string line(1000, 'l');
    for (int i = 0; i < 20000; ++i) out << line << "\n";
  }
  // Stalled answers hold their reads for the whole test.
  Limits limits;
  limits.transfer = 120s;
  RestartWith(limits);
  const std::string request = velmora::testing::BuildRequest("GET", "/api/v1/logs", "", headers);
  std::vector<std::unique_ptr<StalledLogRead>> stalled;
  for (int i = 0; i < 2; ++i) {
    stalled.push_back(std::make_unique<StalledLogRead>(port_, request));
    ASSERT_TRUE(stalled.back()->Started(30s)) << i;
  }
  auto busy = Http("GET", "/api/v1/logs", "", headers);
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->body, "Too many log reads at once, try again later\n");
  EXPECT_EQ(busy->Header("Content-Type"), "text/plain; charset=utf-8");
  // Once they are gone, the log is read again, whole.
  stalled.clear();
  EXPECT_TRUE(velmora::testing::WaitUntil(
      [&] {
        auto reply = Http("GET", "/api/v1/logs", "", headers);
        return reply && reply->status == 200 && reply->body.size() == 20000u * 1001u;
      },
      60s));
}

TEST_F(ServerTest, LogRouteAnswersTheCurrentFileNewestLineFirst) {
  auto headers = KeyHeader();
  const std::string path = logger::LogFilePath();
  ASSERT_EQ(path, dir_.file("velmora.log"));
  struct Case {
    const char* name;
    std::string content;
    int status;
    std::string body;
  } cases[] = {
      {"three lines", "first\nsecond\r\nthird\n", 200, "third\nsecond\nfirst\n"},
      {"last line without feed", "a\nb", 200, "b\na\n"},
      {"empty lines kept", "a\n\nb\n", 200, "b\n\na\n"},
      {"empty file", "", 200, ""},
      {"longest line that fits", std::string(kLogPiece - 1, 'x') + "\nz\n", 200,
       "z\n" + std::string(kLogPiece - 1, 'x') + "\n"},
      // A long line is answered whole, and lines cross the reader's blocks.
      {"line too long", "a\n" + std::string(kLogPiece, 'x') + "\n", 200,
       std::string(kLogPiece, 'x') + "\na\n"},
      {"lines across blocks", LongLines(false), 200, LongLines(true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << c.content;
    }
    auto reply = Http("GET", "/api/v1/logs", "", headers);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    EXPECT_EQ(reply->Header("Content-Type"),
              c.status == 200 ? "text/plain" : "text/plain; charset=utf-8");
    // Streamed, not read whole first.
    EXPECT_EQ(reply->Header("Transfer-Encoding"), "chunked");
  }
  // Rotated copies are never read.
  std::filesystem::remove(path);
  { std::ofstream(dir_.file("velmora-2024-01-01T00-00-00.000.log")) << "old\n"; }
  auto missing = Http("GET", "/api/v1/logs", "", headers);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "File not found\n");
  EXPECT_EQ(missing->Header("X-Content-Type-Options"), "nosniff");
}

}  // namespace
}  // namespace velmora::server
