// The gate: closed until a key is stored, then open only to an operator session or a stored key.
#include "server/middleware.hpp"

#include <unistd.h>

#include <regex>
#include <set>

#include "server/server_fixture.hpp"

namespace velmora::server {
namespace {

using velmora::testing::RawHttpConnection;

constexpr char kKey[] = "6b1f0c2e-9d3a-4f5b-8c7d-1e2f3a4b5c6d";
constexpr char kOtherKey[] = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";
constexpr char kThirdKey[] = "c3d4e5f6-a7b8-4c9d-8e0f-1a2b3c4d5e6f";

std::string TokenBody(std::string_view key) {
  return std::string(R"({"token":")") + std::string(key) + "\"}";
}

// A request written out in full, with the Host given (none when empty) and no other defaults.
std::string RawRequest(std::string_view method, std::string_view target, std::string_view host,
                       const Headers& extra = {}, std::string_view body = "") {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  if (!host.empty()) out += "Host: " + std::string(host) + "\r\n";
  for (const auto& [k, v] : extra) out += k + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

std::vector<std::string> StoredKeys() {
  std::vector<std::string> keys;
  if (auto tokens = database::GetTokens()) {
    for (const auto& t : *tokens) keys.push_back(t.Key);
  }
  return keys;
}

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

TEST_F(ServerTest, ARequestForAForeignHostIsMisdirected) {
  char own[256] = {};
  ASSERT_EQ(::gethostname(own, sizeof own - 1), 0);
  std::string upper = own;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string port = std::to_string(port_);
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {"127.0.0.1:" + port, 200},
      {"127.0.0.1", 200},
      {"192.168.10.20:8081", 200},
      {"[::1]:" + port, 200},
      {"localhost:" + port, 200},
      {"LocalHost", 200},
      {own, 200},
      {upper + ":" + port, 200},
      {"rebind.attacker.example", 421},
      {"rebind.attacker.example:" + port, 421},
      {"localhost.attacker.example", 421},
      {"127.0.0.1.attacker.example", 421},
      {std::string(own) + ".attacker.example", 421},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    RawHttpConnection conn(port_);
    auto reply = conn.Exchange(RawRequest("GET", "/api/v1/devices/list", c.host));
    ASSERT_TRUE(reply);
    // Before a key is stored a known host reaches the gate, which answers 401.
    EXPECT_EQ(reply->status, c.status == 200 ? 401 : c.status);
    auto page = RawHttpConnection(port_).Exchange(RawRequest("GET", "/", c.host));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, c.status);
  }
}

TEST_F(ServerTest, ADnsRebindingPageCannotStoreAKeyOrGetASession) {
  RawHttpConnection conn(port_);
  auto reply = conn.Exchange(
      RawRequest("POST", "/api/v1/devices/authorization", "rebind.attacker.example",
                 {{"Origin", "http://rebind.attacker.example"}, {"Content-Type", "text/plain"}},
                 TokenBody(kKey)));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 421);
  EXPECT_TRUE(reply->Headers("Set-Cookie").empty());
  EXPECT_TRUE(StoredKeys().empty());
  EXPECT_TRUE(fake_->Calls().empty());
}

TEST_F(ServerTest, AStateChangingRequestFromAForeignOriginIsForbidden) {
  auto first = Http("POST", "/api/v1/devices/authorization", TokenBody(kKey));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200);
  const std::string session = SessionFrom(*first);
  const std::string own = "http://127.0.0.1:" + std::to_string(port_);
  const std::string neighbour =
      "http://127.0.0.1:" + std::to_string(port_ == 65535 ? 1 : port_ + 1);
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    std::string origin;
    int status;
  } cases[] = {
      {"POST", "/api/v1/devices/authorization", TokenBody(kOtherKey), "http://evil.example", 403},
      {"POST", "/api/v1/devices/authorization", TokenBody(kOtherKey), "null", 403},
      {"POST", "/api/v1/devices/authorization", TokenBody(kOtherKey), neighbour, 403},
      {"POST", "/api/v1/config/update", R"({"config":{"id":1,"ws_write_timeout":7000}})",
       "http://evil.example", 403},
      {"DELETE", "/api/v1/remove_token", R"({"id":1})", "http://evil.example", 403},
      {"PATCH", "/api/v1/devices/change_password", R"({"id":1})", "http://evil.example", 403},
      // Reads are left to the browser, which keeps a foreign page from seeing the answer.
      {"GET", "/api/v1/list_tokens", "", "http://evil.example", 200},
      {"GET", "/api/v1/config", "", own, 200},
  };
  // As a browser sends them: the Host names the port too.
  const std::string host = "127.0.0.1:" + std::to_string(port_);
  auto send = [&](const char* method, const char* path, const std::string& body,
                  const std::string& origin) {
    return RawHttpConnection(port_).Exchange(RawRequest(
        method, path, host,
        {{"Origin", origin}, {"Cookie", session}, {"Content-Type", "text/plain"}}, body));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " from " + c.origin);
    auto reply = send(c.method, c.path, c.body, c.origin);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_FALSE(reply->Header("Access-Control-Allow-Origin").has_value());
  }
  EXPECT_EQ(StoredKeys(), std::vector<std::string>{kKey});
  EXPECT_EQ(database::GetConfig()->WsWriteTimeout, 5000);
  EXPECT_EQ(fake_->Calls().size(), 1u);
  // The hub's own page may change state.
  auto added = send("POST", "/api/v1/devices/authorization", TokenBody(kOtherKey), own);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->status, 200);
  EXPECT_EQ(StoredKeys(), (std::vector<std::string>{kKey, kOtherKey}));
}

// Sessions as an operator's browser holds them.
class SessionTest : public ServerTest {
 protected:
  // Authorises with `key`: the answer's status and the session cookie it hands out ("" for none).
  std::pair<int, std::string> SignIn(std::string_view key, const Headers& extra = {}) {
    auto reply = Http("POST", "/api/v1/devices/authorization", TokenBody(key), extra);
    if (!reply) return {0, ""};
    return {reply->status, SessionFrom(*reply)};
  }
  // Status of a gated request made with `session`.
  int StatusWith(const std::string& session) {
    auto reply = Http("GET", "/api/v1/list_tokens", "", {{"Cookie", session}});
    return reply ? reply->status : 0;
  }
};

TEST_F(SessionTest, OnlyTheFirstKeyCanBeStoredWithoutSigningIn) {
  const auto [first, session] = SignIn(kKey);
  ASSERT_EQ(first, 200);
  ASSERT_FALSE(session.empty());
  // A key the hub does not hold, from a caller who is not signed in: refused before the cloud.
  EXPECT_EQ(SignIn(kOtherKey), std::make_pair(403, std::string()));
  EXPECT_EQ(StoredKeys(), std::vector<std::string>{kKey});
  EXPECT_EQ(fake_->Calls().size(), 1u);
  // Signed in, by session or by a stored key: stored, and the caller keeps the session it has.
  EXPECT_EQ(SignIn(kOtherKey, {{"Cookie", session}}), std::make_pair(200, std::string()));
  EXPECT_EQ(SignIn(kThirdKey, {{"X-API-TOKEN", kKey}}), std::make_pair(200, std::string()));
  EXPECT_EQ(StoredKeys(), (std::vector<std::string>{kKey, kOtherKey, kThirdKey}));
  // A stored key signs its holder in.
  const auto [again, other_session] = SignIn(kOtherKey);
  EXPECT_EQ(again, 200);
  ASSERT_FALSE(other_session.empty());
  EXPECT_EQ(StatusWith(other_session), 200);
}

TEST_F(SessionTest, ASessionEndsWhenTheKeyThatOpenedItIsRemoved) {
  const std::string with_first = SignIn(kKey).second;
  ASSERT_EQ(SignIn(kOtherKey, {{"Cookie", with_first}}).first, 200);
  const std::string with_second = SignIn(kOtherKey).second;
  ASSERT_FALSE(with_second.empty());
  auto removed = Http("DELETE", "/api/v1/remove_token", R"({"id":1})", {{"Cookie", with_second}});
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->status, 200);
  EXPECT_EQ(StatusWith(with_first), 401);
  EXPECT_EQ(StatusWith(with_second), 200);
  // The same key stored again does not revive the session it had.
  ASSERT_TRUE(database::InsertToken(kKey, "Farm"));
  EXPECT_EQ(StatusWith(with_first), 401);
  // A key removed behind the service's back ends its sessions too.
  RawDb(DbPath()).Exec("DELETE FROM tokens WHERE id = 2");
  EXPECT_EQ(StatusWith(with_second), 401);
}

TEST_F(SessionTest, SignOutEndsTheCallersSessionOnly) {
  const std::string mine = SignIn(kKey).second;
  const std::string theirs = SignIn(kKey).second;
  auto out = Http("POST", "/api/v1/sign_out", "", {{"Cookie", mine}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 200);
  EXPECT_EQ(out->Header("Content-Type"), "application/json");
  EXPECT_EQ(out->body, "{\"message\":\"Signed out\"}\n");
  EXPECT_EQ(out->Header("Set-Cookie"),
            "velmora_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  EXPECT_EQ(StatusWith(mine), 401);
  EXPECT_EQ(StatusWith(theirs), 200);
  // Without a session there is nothing to end, and the answer is the same.
  auto nobody = Http("POST", "/api/v1/sign_out");
  ASSERT_TRUE(nobody);
  EXPECT_EQ(nobody->status, 200);
}

TEST_F(SessionTest, SignInsCannotChurnTheSessionTable) {
  const std::string operator_session = SignIn(kKey).second;
  int signed_in = 0;
  int refused = 0;
  for (int i = 0; i < 200; ++i) {
    const auto [status, session] = SignIn(kKey);
    if (status == 200) ++signed_in;
    if (status == 429) {
      ++refused;
      EXPECT_EQ(session, "");
    }
  }
  EXPECT_EQ(signed_in + refused, 200);
  EXPECT_GT(refused, 0);
  EXPECT_EQ(StatusWith(operator_session), 200);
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
