// The family transports the driver installs in its slots: Vnish bearer token, MSK login, LuxOS
// sessions, the Avalon write request and the Braiins OS GraphQL session.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/cgminer/avalon/avalon_api.hpp"
#include "device/cgminer/braiins/braiins_api.hpp"
#include "device/cgminer/driver_harness.hpp"
#include "device/cgminer/luxor/luxor_api.hpp"
#include "device/cgminer/msk/msk_api.hpp"
#include "device/cgminer/vnish/vnish_api.hpp"

namespace velmora::device::cgminer::test {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using velmora::testing::Answer;
using velmora::testing::ReplyTable;
using velmora::testing::UrlPath;
using Call = velmora::testing::FakeGraphQLClient::Call;

// A driver whose detection found nothing; each test then scripts the seams it needs.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c_ = h_.Build();
    h_.ClearRecords();
  }

  void SetToken(const std::string& token) {
    std::lock_guard lock(c_->mu);
    c_->bearerToken = token;
  }
  std::string Token() {
    std::lock_guard lock(c_->mu);
    return c_->bearerToken;
  }

  DriverHarness h_;
  std::shared_ptr<Cgminer> c_;
};

// ---- Vnish.

TEST_F(TransportTest, VnishGetSendsTokenAndRenewsItOnceAfter401) {
  SetToken("old");
  h_.http->SetHandler([](const util::HttpRequest& r) -> Result<util::HttpResponse> {
    if (UrlPath(r.url) == "/api/v1/unlock") return Answer(200, R"({"token":"new"})");
    if (util::FindHeader(r.headers, "Authorization") == "Bearer new")
      return Answer(200, R"({"miner":"Antminer S19"})");
    return Answer(401, R"({"err":"unauthorized"})");
  });
  auto info = c_->vnishGetReadQuery("/api/v1/info");
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ((*info)["miner"], "Antminer S19");
  EXPECT_EQ(Token(), "new");

  auto requests = h_.http->Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].url, "http://127.0.0.1/api/v1/info");
  EXPECT_EQ(util::FindHeader(requests[0].headers, "Authorization"), "Bearer old");
  EXPECT_EQ(requests[1].url, "http://127.0.0.1/api/v1/unlock");
  EXPECT_EQ(util::FindHeader(requests[1].headers, "Authorization"), std::nullopt);
  EXPECT_EQ(json::parse(requests[1].body), json({{"pw", kPassword}}));
  EXPECT_EQ(util::FindHeader(requests[2].headers, "Authorization"), "Bearer new");
  EXPECT_EQ(requests[2].headers.size(), requests[0].headers.size());
}

TEST_F(TransportTest, VnishSecond401IsNotRetriedAgain) {
  h_.http->SetHandler([](const util::HttpRequest& r) -> Result<util::HttpResponse> {
    if (UrlPath(r.url) == "/api/v1/unlock") return Answer(200, R"({"token":"t"})");
    return Answer(401, "still no");
  });
  auto body = vnishGet(*c_, "/api/v1/status");
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, "still no");
  EXPECT_EQ(h_.http->Requests().size(), 3u);
}

struct UnlockCase {
  const char* name;
  std::string answer;
  const char* error;
  const char* logged;
};

TEST_F(TransportTest, VnishUnlockFailuresKeepTheOldToken) {
  const std::vector<UnlockCase> cases = {
      {"no token", R"({"err":"wrong password"})", "token not found",
       "Cgminer, vnishUpdateBearerToken token not found"},
      {"token not a text", R"({"token":5})", "token not found",
       "Cgminer, vnishUpdateBearerToken token not found"},
      {"not JSON", "<html>", nullptr, "Cgminer, vnishUpdateBearerToken NewDecoder"},
      {"a list", "[1]", nullptr, "Cgminer, vnishUpdateBearerToken NewDecoder"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    h_.ClearRecords();
    SetToken("kept");
    h_.http->SetHandler([&](const util::HttpRequest&) -> Result<util::HttpResponse> {
      return Answer(200, tc.answer);
    });
    auto st = vnishUpdateBearerToken(*c_);
    ASSERT_FALSE(st.has_value());
    if (tc.error != nullptr) {
      EXPECT_EQ(st.error().message(), tc.error);
    }
    EXPECT_TRUE(h_.Logged(tc.logged));
    EXPECT_EQ(Token(), "kept");
  }
}

TEST_F(TransportTest, VnishUnlockFailingOn401StopsTheRequest) {
  h_.http->SetHandler(
      [](const util::HttpRequest&) -> Result<util::HttpResponse> { return Answer(401, "{}"); });
  auto r = c_->vnishGetReadQuery("/api/v1/summary");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "token not found");
  EXPECT_EQ(h_.http->Requests().size(), 2u);
}

TEST_F(TransportTest, VnishReadingsNarrowAndDecode) {
  h_.http->SetHandler([](const util::HttpRequest& r) -> Result<util::HttpResponse> {
    const std::string path = UrlPath(r.url);
    if (path == "/list") return Answer(200, "[1,2]");
    if (path == "/bad") return Answer(200, "{oops");
    return Fail("connection refused");
  });
  auto list = c_->vnishGetReadQuery("/list");
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->is_null());
  auto any = c_->vnishGetReadQueryMas("/list");
  ASSERT_TRUE(any.has_value());
  EXPECT_EQ(*any, json::array({1.0, 2.0}));
  EXPECT_FALSE(c_->vnishGetReadQuery("/bad").has_value());
  auto down = c_->vnishGetReadQuery("/down");
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().message(), "connection refused");
  EXPECT_TRUE(h_.Logged("Error calling vnishGetQueryInterface: connection refused"));
}

TEST_F(TransportTest, VnishPostRetriesWithSameBodyAndToleratesBadAnswers) {
  int posts = 0;
  h_.http->SetHandler([&](const util::HttpRequest& r) -> Result<util::HttpResponse> {
    if (UrlPath(r.url) == "/api/v1/unlock") return Answer(200, R"({"token":"t2"})");
    if (++posts == 1) return Answer(401, "");
    return Answer(200, "not json");
  });
  auto r = c_->vnishPostWriteQuery("/api/v1/mining/stop", json{{"a", 1}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, json::object());
  EXPECT_TRUE(h_.Logged("Cgminer, vnishPostQuery Unmarshal"));
  auto requests = h_.http->Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[2].body, requests[0].body);
  EXPECT_EQ(requests[0].body, R"({"a":1})");
  EXPECT_EQ(util::FindHeader(requests[2].headers, "Authorization"), "Bearer t2");
  EXPECT_EQ(util::FindHeader(requests[2].headers, "Content-Type"), "application/json");
}

// ---- MSK.

struct LoginCase {
  const char* name;
  std::string answer;
  const char* authError;  // nullptr: the login succeeds
  bool probe;             // probe answers true
  bool probeError;
};

TEST_F(TransportTest, MskLoginAndProbeReadTheLoginAnswer) {
  const std::string page = "<HTML><BODY>Sorry, the page you requested was not found.</BODY></HTML>";
  const std::vector<LoginCase> cases = {
      {"accepted", R"({"message":"Successfully authenticated user"})", nullptr, true, false},
      {"refused", R"({"error":"Authentication failed"})",
       "authentication failed: Authentication failed", true, false},
      {"other error", R"({"error":"locked"})", "authentication failed: locked", false, true},
      {"other message", R"({"message":"hi"})", R"(unexpected response: {"message":"hi"})", false,
       true},
      {"not found page", page, nullptr, false, false},
      {"number values", R"({"message":1})", nullptr, false, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    h_.http->SetHandler([&](const util::HttpRequest&) -> Result<util::HttpResponse> {
      return Answer(200, tc.answer);
    });
    c_->isAuthenticatedMSK = false;
    auto st = mskAuthentication(*c_);
    if (tc.authError == nullptr && tc.probe) {
      EXPECT_TRUE(st.has_value());
      EXPECT_TRUE(c_->isAuthenticatedMSK.load());
    } else {
      ASSERT_FALSE(st.has_value());
      if (tc.authError != nullptr) {
        EXPECT_EQ(st.error().message(), tc.authError);
      }
      EXPECT_FALSE(c_->isAuthenticatedMSK.load());
    }

    c_->isAuthenticatedMSK = false;
    auto probe = mskIsTypeFirmware(*c_);
    if (tc.probeError) {
      EXPECT_FALSE(probe.has_value());
    } else {
      ASSERT_TRUE(probe.has_value()) << probe.error().message();
      EXPECT_EQ(*probe, tc.probe);
    }
    EXPECT_EQ(c_->isAuthenticatedMSK.load(), tc.probe);
  }
}

TEST_F(TransportTest, MskGetLogsInOnceThenReads) {
  h_.http->SetHandler([](const util::HttpRequest& r) -> Result<util::HttpResponse> {
    if (UrlPath(r.url) == "/admin/login")
      return Answer(200, R"({"message":"Successfully authenticated user"})");
    if (UrlPath(r.url) == "/api/get_network") return Answer(200, R"({"network":{"macaddr":"aa"}})");
    return Answer(200, R"("text")");
  });
  auto r = c_->mskGetReadQuery("/api/get_network");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["network"]["macaddr"], "aa");
  auto text = c_->mskGetReadQuery("/api/other");
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(text->is_null());

  EXPECT_THAT(
      h_.journal->Entries(),
      ElementsAre("http POST /admin/login", "http GET /api/get_network", "http GET /api/other"));
  auto requests = h_.http->Requests();
  EXPECT_EQ(util::FindHeader(requests[1].headers, "Content-Type"),
            "application/json; charset=utf-8");
}

TEST_F(TransportTest, MskFailedLoginFailsTheRequestAndIsRetriedNextTime) {
  h_.http->SetHandler([](const util::HttpRequest&) -> Result<util::HttpResponse> {
    return Answer(200, R"({"error":"nope"})");
  });
  for (int i = 0; i < 2; ++i) {
    auto r = c_->mskPostWriteQuery("/api/reboot", json(nullptr));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "authentication failed: nope");
  }
  EXPECT_THAT(h_.journal->Entries(),
              ElementsAre("http POST /admin/login", "http POST /admin/login"));
  EXPECT_TRUE(h_.Logged("Authentication failed: authentication failed: nope"));
}

struct PostCase {
  std::string answer;
  bool ok;
  json want;
};

TEST_F(TransportTest, MskPostReadsObjectsAndAcceptsPlainAnswers) {
  c_->isAuthenticatedMSK = true;
  const std::vector<PostCase> cases = {
      {"ok", true, nullptr},      {"true", true, nullptr},
      {"5", true, nullptr},       {R"("done")", true, nullptr},
      {"null", true, nullptr},    {R"({"success":true})", true, json{{"success", true}}},
      {"<html>", false, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.answer);
    h_.http->SetHandler([&](const util::HttpRequest&) -> Result<util::HttpResponse> {
      return Answer(200, tc.answer);
    });
    auto r = c_->mskPostWriteQuery("/api/reboot", json(nullptr));
    ASSERT_EQ(r.has_value(), tc.ok);
    if (tc.ok) {
      EXPECT_EQ(*r, tc.want);
    }
  }
  auto requests = h_.http->Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].body, "null");
  EXPECT_EQ(util::FindHeader(requests[0].headers, "Content-Type"), "application/json");
}

struct ModelCase {
  std::string reply;
  const char* want;  // nullptr: fails with "STATS not found or empty"
};

TEST_F(TransportTest, MskModelFromStats) {
  const std::vector<ModelCase> cases = {
      {R"({"STATS":[{"Type":"  S19j Pro "}]})", "Antminer S19j Pro"},
      {R"({"STATS":[{"Type":"L7"}]})", "L7"},
      {R"({"STATS":[{"Type":"T21"}]})", "Antminer T21"},
      {R"({"STATS":[{"Type":7}]})", nullptr},
      {R"({"STATS":[]})", nullptr},
      {R"({"STATUS":[]})", nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.reply);
    h_.dialer->SetScript(ReplyTable({{"stats", tc.reply}}));
    auto model = mskGetDeviceType(*c_);
    if (tc.want != nullptr) {
      ASSERT_TRUE(model.has_value());
      EXPECT_EQ(*model, tc.want);
    } else {
      ASSERT_FALSE(model.has_value());
      EXPECT_EQ(model.error().message(), "STATS not found or empty");
    }
  }
}

// ---- LuxOS.

std::vector<std::string> Commands(const std::vector<json>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.dump());
  return out;
}

TEST_F(TransportTest, LuxosCommandRunsInsideALogonSession) {
  h_.dialer->SetScript(ReplyTable({{"logon", R"({"SESSION":[{"SessionID":"S1"}]})"},
                                   {"ledset", R"({"STATUS":[{"STATUS":"E","Msg":"refused"}]})"},
                                   {"logoff", R"({"STATUS":[{"STATUS":"S"}]})"}}));
  ::testing::internal::CaptureStdout();
  auto r = c_->sendLuxorWritableCommand("ledset", json{{"parameter", "red,blink"}});
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ((*r)["STATUS"][0]["Msg"], "refused");
  EXPECT_THAT(
      Commands(h_.dialer->Requests()),
      ElementsAre(R"({"command":"logon"})", R"({"command":"ledset","parameter":"S1,red,blink"})",
                  R"({"command":"logoff","parameter":"S1"})"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("S1")));
}

TEST_F(TransportTest, LuxosLogonWithoutSessionKillsTheOldOneFirst) {
  int logons = 0;
  h_.dialer->SetScript([&](const json& request) -> std::optional<std::string> {
    const std::string command = request.value("command", "");
    if (command == "logon")
      return ++logons == 1 ? R"({"STATUS":[]})" : R"({"SESSION":[{"SessionID":"S2"}]})";
    if (command == "kill" || command == "logoff") return R"({"STATUS":[]})";
    if (command == "rebootdevice") return R"({"STATUS":[{"STATUS":"S"}]})";
    return std::nullopt;
  });
  ::testing::internal::CaptureStdout();
  auto r = c_->sendLuxorWritableCommand("rebootdevice", std::nullopt);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(
      Commands(h_.dialer->Requests()),
      ElementsAre(R"({"command":"logon"})", R"({"command":"kill"})", R"({"command":"logon"})",
                  R"({"command":"rebootdevice","parameter":"S2"})",
                  R"({"command":"logoff","parameter":"S2"})"));
}

TEST_F(TransportTest, LuxosFailuresNameTheStep) {
  // Second logon still without a session.
  h_.dialer->SetScript(ReplyTable({{"logon", R"({"STATUS":[]})"}, {"kill", "{}"}}));
  auto r = c_->sendLuxorWritableCommand("ledset", std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "luxorWritableCommand error on logon problem");

  h_.dialer->SetScript(ReplyTable({{"logon", R"({"SESSION":[{"id":1}]})"}}));
  r = c_->sendLuxorWritableCommand("ledset", std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "luxorWritableCommand error on logon problem find sessionID");

  // The command's connection is reset: no logoff follows.
  h_.dialer->Clear();
  h_.dialer->SetScript(ReplyTable({{"logon", R"({"SESSION":[{"SessionID":"S3"}]})"}}));
  ::testing::internal::CaptureStdout();
  r = c_->sendLuxorWritableCommand("ledset", std::nullopt);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(),
              ::testing::StartsWith("luxorWritableCommand error on sendReadCGminerCommandledset "));
  EXPECT_THAT(out, ::testing::StartsWith("luxorWritableCommand error on sendReadCGminerCommand "));
  EXPECT_EQ(h_.dialer->Requests().size(), 2u);
}

struct ProbeCase {
  std::string reply;
  bool yes;
  const char* error;
};

TEST_F(TransportTest, VersionProbesOfLuxosAvalonAndBraiins) {
  const std::vector<ProbeCase> lux = {
      {R"({"VERSION":[{"LUXminer":"1"}]})", true, nullptr},
      {R"({"VERSION":[{"LUXminer":1}]})", false,
       "luxorGetTypeFirmware error on find VERSION or LUXminer"},
      {R"({"VERSION":[]})", false, "luxorGetTypeFirmware error on find VERSION or LUXminer"},
  };
  const std::vector<ProbeCase> avalon = {
      {R"({"VERSION":[{"PROD":"AvalonMiner 1246"}]})", true, nullptr},
      {R"({"VERSION":{}})", false, "avalonIsTypeFirmware error: VERSION not found or empty"},
      {R"({"VERSION":[]})", false, "avalonIsTypeFirmware error: VERSION array not found or empty"},
      {R"({"VERSION":["x"]})", false,
       "avalonIsTypeFirmware error: VERSION array not found or empty"},
      {R"({"VERSION":[{"PROD":1}]})", false, "avalonIsTypeFirmware error: PROD not found or empty"},
  };
  const std::vector<ProbeCase> braiins = {
      {R"({"VERSION":[{"BOSer":"0.2"}]})", true, nullptr},
      {R"({"VERSION":[{"BOSer":2}]})", false, nullptr},
      {R"({"VERSION":[{"CGMiner":"4"}]})", false, nullptr},
  };
  auto check = [&](const std::vector<ProbeCase>& cases, Result<bool> (*probe)(Cgminer&)) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.reply);
      h_.dialer->SetScript(ReplyTable({{"version", tc.reply}}));
      auto r = probe(*c_);
      if (tc.yes) {
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(*r);
      } else {
        ASSERT_FALSE(r.has_value());
        if (tc.error != nullptr) {
          EXPECT_EQ(r.error().message(), tc.error);
        }
      }
    }
  };
  check(lux, luxorIsTypeFirmware);
  check(avalon, avalonIsTypeFirmware);
  check(braiins, braiinsIsTypeFirmware);

  // A transport failure is named after the probe, the cause following directly.
  h_.dialer->SetScript(nullptr);
  const std::vector<std::pair<Result<bool> (*)(Cgminer&), std::string>> prefixes = {
      {luxorIsTypeFirmware, "luxorGetTypeFirmware error on sendReadCGminerCommandfailed to read"},
      {avalonIsTypeFirmware, "avalonIsTypeFirmware error on sendReadCGminerCommandfailed to read"},
      {braiinsIsTypeFirmware,
       "braiinsIsTypeFirmware error on sendReadCGminerCommandfailed to read"},
  };
  for (const auto& [probe, prefix] : prefixes) {
    auto r = probe(*c_);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message(), ::testing::StartsWith(prefix));
  }
}

// ---- Avalon write request.

TEST_F(TransportTest, AvalonWriteSendsFormTextOrJson) {
  h_.http->SetHandler([](const util::HttpRequest&) -> Result<util::HttpResponse> {
    return Answer(500, "page body");
  });
  auto r = c_->avalonWriteQuery("/admin.cgi", "POST", json{{"text", "passwd=a&confirm=a"}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "page body");
  ASSERT_TRUE(c_->avalonWriteQuery("/x", "PUT", json{{"b", 2}, {"a", "<"}}).has_value());
  ASSERT_TRUE(c_->avalonWriteQuery("/get.cgi", "GET", json(nullptr)).has_value());
  EXPECT_FALSE(c_->avalonWriteQuery("/x", "POST", json{{"text", 5}}).has_value());

  auto requests = h_.http->Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].url, "http://127.0.0.1/admin.cgi");
  EXPECT_EQ(requests[0].body, "passwd=a&confirm=a");
  EXPECT_EQ(util::FindHeader(requests[0].headers, "Content-Type"),
            "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[1].body, R"({"a":"\u003c","b":2})");
  EXPECT_EQ(requests[2].body, "");
  for (const auto& line : h_.log->Lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("passwd=")));
}

// ---- Braiins OS GraphQL session.

Result<json> LoginOk() {
  return json{{"auth", {{"login", {{"__typename", "AuthResult"}}}}}};
}

TEST_F(TransportTest, BraiinsFirstRequestLogsInWithFreshJarThenReusesSession) {
  h_.graphql->SetHandler([](const Call& call) -> Result<json> {
    if (call.mutation) return LoginOk();
    return json{{"bos", {{"macAddress", "aa:bb"}}}};
  });
  auto first = c_->braiinsQuery("query { bos { macAddress } }");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ((*first)["bos"]["macAddress"], "aa:bb");
  EXPECT_FALSE(c_->isExpired());
  ASSERT_TRUE(c_->braiinsQuery("query { bos { macAddress } }").has_value());

  EXPECT_EQ(h_.http->ResetCount(), 1);
  auto calls = h_.graphql->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[0].mutation);
  EXPECT_EQ(calls[0].document, kBraiinsAuthMutation);
  EXPECT_EQ(calls[0].variables, json({{"password", kPassword}, {"username", "root"}}));
  EXPECT_FALSE(calls[1].mutation);
  EXPECT_FALSE(calls[2].mutation);
  EXPECT_TRUE(h_.Logged("Successfully logged in"));
}

TEST_F(TransportTest, BraiinsUnauthorizedLogsInAgainAndRetriesOnce) {
  int queries = 0;
  h_.graphql->SetHandler([&](const Call& call) -> Result<json> {
    if (call.mutation && call.document == kBraiinsAuthMutation) return LoginOk();
    ++queries;
    return Fail("Unauthorized access");
  });
  auto r = c_->braiinsMutation("mutation { x }", json{{"a", 1}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Unauthorized access");
  EXPECT_EQ(queries, 2);
  EXPECT_EQ(h_.graphql->Calls().size(), 4u);  // login, request, login, request
  EXPECT_EQ(h_.http->ResetCount(), 1);        // only the expiry renews the jar
  EXPECT_TRUE(h_.Logged("Unauthorized access, re-authenticating..."));
  EXPECT_TRUE(h_.Logged("Error when executing the request: Unauthorized access"));
}

TEST_F(TransportTest, BraiinsRefusedLoginFailsWithItsMessageAndStaysExpired) {
  h_.graphql->SetHandler([](const Call&) -> Result<json> {
    return json{{"auth", {{"login", {{"__typename", "AuthError"}, {"message", "wrong creds"}}}}}};
  });
  auto r = c_->braiinsQuery("query { bos { hostname } }");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "wrong creds");
  EXPECT_TRUE(c_->isExpired());
  EXPECT_EQ(h_.graphql->Calls().size(), 1u);
  EXPECT_TRUE(h_.Logged("Authentication error: wrong creds"));
}

TEST_F(TransportTest, BraiinsClosedSessionFailsWithoutSending) {
  h_.graphql->SetHandler([](const Call& call) -> Result<json> {
    if (call.mutation) return LoginOk();
    return json::object();
  });
  ASSERT_TRUE(c_->braiinsQuery("query { a }").has_value());
  {
    std::lock_guard lock(c_->mu);
    c_->cancel();
  }
  h_.graphql->Clear();
  auto r = c_->braiinsQuery("query { a }");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrorKind::kCanceled));
  EXPECT_TRUE(h_.graphql->Calls().empty());
}

}  // namespace
}  // namespace velmora::device::cgminer::test
