// The gate: closed until a key is stored, then open only to an operator session or a stored key.
#include "server/middleware.hpp"

#include <regex>
#include <set>

#include "server/server_fixture.hpp"

namespace velmora::server {
namespace {

constexpr char kKey[] = "6b1f0c2e-9d3a-4f5b-8c7d-1e2f3a4b5c6d";

// The session cookie handed out by a successful authorisation, as "name=value".
std::string SessionFrom(const HttpReply& reply) {
  auto cookies = reply.Headers("Set-Cookie");
  if (cookies.size() != 1) return "";
  return cookies[0].substr(0, cookies[0].find(';'));
}

TEST_F(ServerTest, GateIsClosedUntilAKeyIsStored) {
  auto closed = Http("GET", "/api/v1/list_tokens");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->status, 401);
  EXPECT_EQ(closed->body, "");
  // Even a made-up key gets nowhere while none is stored.
  auto guessed = Http("GET", "/api/v1/config", "", {{"X-API-TOKEN", kKey}});
  ASSERT_TRUE(guessed);
  EXPECT_EQ(guessed->status, 401);

  // Authorisation stays open and opens the gate for the session it hands out.
  auto auth =
      Http("POST", "/api/v1/devices/authorization", std::string(R"({"token":")") + kKey + "\"}");
  ASSERT_TRUE(auth);
  ASSERT_EQ(auth->status, 200);
  const std::string session = SessionFrom(*auth);
  ASSERT_FALSE(session.empty());
  auto open = Http("GET", "/api/v1/list_tokens", "", {{"Cookie", "theme=dark; " + session}});
  ASSERT_TRUE(open);
  EXPECT_EQ(open->status, 200);
}

TEST_F(ServerTest, SessionCookieIsRandomHttpOnlyStrictAndLastsThirtyDays) {
  std::set<std::string> values;
  for (int i = 0; i < 2; ++i) {
    auto auth =
        Http("POST", "/api/v1/devices/authorization", std::string(R"({"token":")") + kKey + "\"}");
    ASSERT_TRUE(auth);
    auto cookies = auth->Headers("Set-Cookie");
    ASSERT_EQ(cookies.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        cookies[0], m,
        std::regex(
            "velmora_session=([0-9a-f]{64}); Path=/; Max-Age=2592000; HttpOnly; SameSite=Strict")))
        << cookies[0];
    values.insert(m[1]);
    // The session value never reaches the log.
    for (const auto& line : log_->Lines()) EXPECT_EQ(line.find(m[1].str()), std::string::npos);
  }
  EXPECT_EQ(values.size(), 2u);
  // Both sessions are valid at once.
  for (const auto& v : values) EXPECT_TRUE(ValidSession(v));
}

TEST_F(ServerTest, GateNeedsASessionOrAStoredKeyOnceKeysExist) {
  auto auth =
      Http("POST", "/api/v1/devices/authorization", std::string(R"({"token":")") + kKey + "\"}");
  ASSERT_TRUE(auth);
  const std::string session = SessionFrom(*auth);
  const std::string forged = "velmora_session=" + std::string(64, 'a');
  struct Case {
    const char* name;
    Headers headers;
    int status;
  } cases[] = {
      {"nothing", {}, 401},
      {"session cookie", {{"Cookie", session}}, 200},
      {"session among other cookies", {{"Cookie", "a=1; " + session + "; b=2"}}, 200},
      {"forged session", {{"Cookie", forged}}, 401},
      {"session value under another name",
       {{"Cookie", "other" + session.substr(session.find('='))}},
       401},
      {"stored key in header", {{"X-API-TOKEN", kKey}}, 200},
      {"header name in other case", {{"x-api-token", kKey}}, 200},
      {"unknown key", {{"X-API-TOKEN", "00000000-0000-4000-8000-000000000000"}}, 401},
      {"key prefix", {{"X-API-TOKEN", std::string(kKey).substr(0, 10)}}, 401},
      {"empty key", {{"X-API-TOKEN", ""}}, 401},
      {"key as cookie", {{"Cookie", std::string("velmora_session=") + kKey}}, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = Http("GET", "/api/v1/config", "", c.headers);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(reply->body, "");
    }
  }
}

TEST_F(ServerTest, SessionsOutliveARestartOfTheService) {
  auto auth =
      Http("POST", "/api/v1/devices/authorization", std::string(R"({"token":")") + kKey + "\"}");
  ASSERT_TRUE(auth);
  const std::string session = SessionFrom(*auth);
  Stop();
  Start();
  auto reply = Http("GET", "/api/v1/list_tokens", "", {{"Cookie", session}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

TEST_F(ServerTest, RemovingTheLastKeyClosesTheGateAndEndsSessions) {
  auto auth =
      Http("POST", "/api/v1/devices/authorization", std::string(R"({"token":")") + kKey + "\"}");
  ASSERT_TRUE(auth);
  const std::string session = SessionFrom(*auth);
  auto removed = Http("DELETE", "/api/v1/remove_token", R"({"id":1})", {{"Cookie", session}});
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->status, 200);
  auto closed = Http("GET", "/api/v1/list_tokens", "", {{"Cookie", session}});
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->status, 401);
  // A key stored again behind the service's back does not revive the old session.
  ASSERT_TRUE(database::InsertToken(kKey, "Farm"));
  auto still = Http("GET", "/api/v1/list_tokens", "", {{"Cookie", session}});
  ASSERT_TRUE(still);
  EXPECT_EQ(still->status, 401);
}

TEST_F(ServerTest, GateStaysClosedWhenTheKeysCannotBeRead) {
  auto headers = KeyHeader(kKey);
  RawDb(DbPath()).Exec("DROP TABLE tokens");
  auto reply = Http("GET", "/api/v1/config", "", headers);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 401);
}

TEST(Middleware, SecretEqualComparesWholeValues) {
  EXPECT_TRUE(SecretEqual("abc", "abc"));
  EXPECT_TRUE(SecretEqual("", ""));
  EXPECT_FALSE(SecretEqual("abc", "abd"));
  EXPECT_FALSE(SecretEqual("abc", "abcd"));
  EXPECT_FALSE(SecretEqual("abc", ""));
}

}  // namespace
}  // namespace velmora::server
