#include "util/async_graphql_client.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/http_test_server.hpp"
#include "support/io_threads.hpp"
#include "util/curl_multi.hpp"
#include "util/run_sync.hpp"

namespace velmora::util {
namespace {

using nlohmann::json;

// Records what it is asked to send and answers with a scripted result.
class ScriptedHttp : public AsyncHttpClient {
 public:
  explicit ScriptedHttp(Result<HttpResponse> answer) : answer_(std::move(answer)) {}
  Task<Result<HttpResponse>> Do(const HttpRequest& request) override {
    sent.push_back(request);
    co_return answer_;
  }
  std::vector<HttpRequest> sent;

 private:
  Result<HttpResponse> answer_;
};

class AsyncGraphQL : public ::testing::Test {
 protected:
  template <class T>
  T Run(Task<T> task) {
    return RunSync(loop_.io(), std::move(task));
  }
  testing::IoThreads loop_{2};
};

TEST_F(AsyncGraphQL, PostsTheDocumentAndHandsBackData) {
  auto http = std::make_shared<ScriptedHttp>(
      HttpResponse{200, {}, R"({"data":{"bos":{"macAddress":"aa:bb"}}})"});
  HttpAsyncGraphQLClient client(http, "http://10.0.0.1/graphql");
  EXPECT_EQ(client.endpoint(), "http://10.0.0.1/graphql");

  // The document and variables are encoded at the call: temporaries are fine.
  Task<Result<json>> mutate = client.Mutate(
      std::string("mutation ($u: String!) { auth { login(username: $u) } }"), json{{"u", "root"}});
  auto data = Run(std::move(mutate));
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ((*data)["bos"]["macAddress"], "aa:bb");
  ASSERT_EQ(http->sent.size(), 1u);
  EXPECT_EQ(http->sent[0].method, "POST");
  EXPECT_EQ(http->sent[0].url, "http://10.0.0.1/graphql");
  EXPECT_EQ(FindHeader(http->sent[0].headers, "Content-Type"), "application/json");
  EXPECT_EQ(json::parse(http->sent[0].body),
            (json{{"query", "mutation ($u: String!) { auth { login(username: $u) } }"},
                  {"variables", {{"u", "root"}}}}));

  ASSERT_TRUE(Run(client.Query("{ bos { macAddress } }", json())));
  EXPECT_EQ(http->sent[1].body, R"({"query":"{ bos { macAddress } }"})");
}

struct AnswerCase {
  const char* name;
  Result<HttpResponse> answer;
  std::string error;  // empty: success
};

// The answer is read as the blocking client reads it (one shared reader); these cases show the
// coroutine client passes each kind of outcome through.
TEST_F(AsyncGraphQL, ErrorsAndTransportFailuresComeBackAsErrors) {
  const std::vector<AnswerCase> cases = {
      {"errors joined", HttpResponse{200, {}, R"({"errors":[{"message":"a"},{"message":"b"}]})"},
       "a; b"},
      {"plain error page", HttpResponse{500, {}, "oops"},
       R"(non-200 OK status code: 500 body: "oops")"},
      {"transport error unchanged",
       Fail("Post \"http://h/graphql\": Timeout was reached", ErrorKind::kTimeout),
       "Post \"http://h/graphql\": Timeout was reached"},
      {"no data member", HttpResponse{200, {}, "{}"}, ""},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    HttpAsyncGraphQLClient client(std::make_shared<ScriptedHttp>(c.answer), "http://h/graphql");
    auto res = Run(client.Query("{ x }", json()));
    if (c.error.empty()) {
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_TRUE(res->is_null());
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().message(), c.error);
      EXPECT_EQ(res.error().Is(ErrorKind::kTimeout), !c.answer.has_value());
    }
  }
}

// A login's session cookie is kept by the HTTP client's jar and sent with the next documents,
// until the jar is emptied.
TEST_F(AsyncGraphQL, SessionCookieTravelsThroughTheHttpClient) {
  testing::HttpTestServer server([](const testing::RecordedRequest& r) {
    const bool login = r.body.find("login") != std::string::npos;
    testing::CannedResponse answer;
    if (login) answer.headers = {{"Set-Cookie", "session=s1; Path=/"}};
    answer.body = login || r.Header("Cookie") == "session=s1"
                      ? R"({"data":{"bos":{"faultLight":true}}})"
                      : R"({"errors":[{"message":"Unauthorized access"}]})";
    return answer;
  });
  auto http = std::make_shared<CurlAsyncHttpClient>(CurlMulti::Of(loop_.io()));
  HttpAsyncGraphQLClient client(http, server.Url("/graphql"));
  struct Step {
    const char* document;
    bool reset_first;  // empty the jar before this step
    bool authorised;
  };
  const std::vector<Step> steps = {
      {"{ bos { faultLight } }", false, false}, {"mutation { auth { login } }", false, true},
      {"{ bos { faultLight } }", false, true},  {"{ bos { faultLight } }", false, true},
      {"{ bos { faultLight } }", true, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.document);
    if (step.reset_first) http->ResetCookies();
    auto res = Run(client.Query(step.document, json()));
    if (step.authorised) {
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ((*res)["bos"]["faultLight"], true);
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().message(), "Unauthorized access");
    }
  }
  EXPECT_EQ(server.requests().back().target, "/graphql");
}

}  // namespace
}  // namespace velmora::util
