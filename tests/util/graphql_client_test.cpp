#include "util/graphql_client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/http_test_server.hpp"

namespace velmora::util {
namespace {

using nlohmann::json;

// Records what it is asked to send and answers with a scripted result.
class FakeHttpClient : public HttpClient {
 public:
  explicit FakeHttpClient(Result<HttpResponse> answer) : answer_(std::move(answer)) {}
  Result<HttpResponse> Do(const HttpRequest& request) override {
    sent.push_back(request);
    return answer_;
  }
  std::vector<HttpRequest> sent;

 private:
  Result<HttpResponse> answer_;
};

HttpResponse Answer(int status, std::string body) {
  return HttpResponse{status, {}, std::move(body)};
}

TEST(HttpGraphQLClient, PostsQueryAndVariablesAndReturnsData) {
  auto http = std::make_shared<FakeHttpClient>(
      Answer(200, R"({"data":{"bos":{"macAddress":"aa:bb"}},"extensions":{}})"));
  HttpGraphQLClient client(http, "http://10.0.0.1/graphql");
  EXPECT_EQ(client.endpoint(), "http://10.0.0.1/graphql");

  const std::string mutation =
      "mutation ($password: String!, $username: String!) { auth { login(username: $username, "
      "password: $password) { ... on AuthError { message }, __typename }, __typename } }";
  auto data = client.Mutate(mutation, json{{"username", "root"}, {"password", "p\"w"}});
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ((*data)["bos"]["macAddress"], "aa:bb");
  ASSERT_EQ(http->sent.size(), 1u);
  const HttpRequest& sent = http->sent[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.url, "http://10.0.0.1/graphql");
  EXPECT_EQ(FindHeader(sent.headers, "Content-Type"), "application/json");
  EXPECT_EQ(
      json::parse(sent.body),
      (json{{"query", mutation}, {"variables", {{"username", "root"}, {"password", "p\"w"}}}}));

  // A query without variables leaves the member out.
  ASSERT_TRUE(client.Query("{ bos { macAddress } }", json()));
  EXPECT_EQ(http->sent[1].body, R"({"query":"{ bos { macAddress } }"})");
  ASSERT_TRUE(client.Query("{ bos { macAddress } }", json::object()));
  EXPECT_EQ(http->sent[2].body, R"({"query":"{ bos { macAddress } }"})");
}

struct ErrorCase {
  const char* name;
  int status;
  std::string body;
  std::string error;  // empty: success
};

TEST(HttpGraphQLClient, MapsAnswersToErrors) {
  const std::vector<ErrorCase> cases = {
      {"single error is its message", 200,
       R"({"errors":[{"message":"Unauthorized access","path":["bos"]}],"data":null})",
       "Unauthorized access"},
      {"several errors joined", 200, R"({"errors":[{"message":"a"},{"message":"b"}]})", "a; b"},
      {"error without message", 200, R"({"errors":[{"code":7}]})", R"({"code":7})"},
      {"errors beside partial data", 200, R"({"data":{"x":1},"errors":[{"message":"half"}]})",
       "half"},
      {"errors on a 4xx answer", 401, R"({"errors":[{"message":"Unauthorized access"}]})",
       "Unauthorized access"},
      {"plain error page", 500, "oops \"x\"", R"(non-200 OK status code: 500 body: "oops \"x\"")"},
      {"not JSON", 200, "<html>", "decoding graphql answer: invalid JSON"},
      {"not an object", 200, "[1]", "decoding graphql answer: not a JSON object"},
      {"empty errors list is no error", 200, R"({"errors":[],"data":{"x":1}})", ""},
      {"no data member", 200, "{}", ""},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto http = std::make_shared<FakeHttpClient>(Answer(c.status, c.body));
    HttpGraphQLClient client(http, "http://h/graphql");
    auto res = client.Query("{ x }", json());
    if (c.error.empty()) {
      EXPECT_TRUE(res) << res.error().message();
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().message(), c.error);
    }
  }
}

TEST(HttpGraphQLClient, TransportErrorsPassUnchanged) {
  auto http = std::make_shared<FakeHttpClient>(
      Fail("Post \"http://h/graphql\": Timeout was reached", ErrorKind::kTimeout));
  HttpGraphQLClient client(http, "http://h/graphql");
  auto res = client.Query("{ x }", json());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "Post \"http://h/graphql\": Timeout was reached");
  EXPECT_TRUE(res.error().Is(ErrorKind::kTimeout));
}

TEST(HttpGraphQLClient, SessionCookieTravelsThroughTheHttpClient) {
  testing::HttpTestServer server([](const testing::RecordedRequest& r) {
    if (r.body.find("login") != std::string::npos) {
      return testing::CannedResponse{.headers = {{"Set-Cookie", "session=s1; Path=/"}},
                                     .body = R"({"data":{"auth":{"login":{}}}})"};
    }
    if (r.Header("Cookie") != "session=s1") {
      return testing::CannedResponse{.body = R"({"errors":[{"message":"Unauthorized access"}]})"};
    }
    return testing::CannedResponse{.body = R"({"data":{"bos":{"faultLight":true}}})"};
  });
  auto http = std::make_shared<CurlHttpClient>();
  HttpGraphQLClient client(http, server.Url("/graphql"));

  auto before = client.Query("{ bos { faultLight } }", json());
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(), "Unauthorized access");
  ASSERT_TRUE(client.Mutate("mutation { auth { login } }", json()));
  auto after = client.Query("{ bos { faultLight } }", json());
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ((*after)["bos"]["faultLight"], true);
  EXPECT_EQ(server.requests().back().target, "/graphql");
}

}  // namespace
}  // namespace velmora::util
