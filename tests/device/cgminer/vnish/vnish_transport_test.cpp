// The Vnish transport: the bearer token of the unlock request, renewed once after a 401.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/cgminer/driver_harness.hpp"
#include "device/cgminer/vnish/vnish_api.hpp"
#include "util/event_loop.hpp"

namespace velmora::device::cgminer::test {
namespace {

using nlohmann::json;
using util::BlockOn;
using velmora::testing::Answer;
using velmora::testing::UrlPath;

class VnishTransportTest : public DriverTest {
 protected:
  void SetToken(const std::string& token) { c_->State<VnishState>().session->setToken(token); }
  std::string Token() { return c_->State<VnishState>().session->token(); }
};

TEST_F(VnishTransportTest, GetSendsTokenAndRenewsItOnceAfter401) {
  SetToken("old");
  h_.http->SetHandler([](const util::HttpRequest& r) -> Result<util::HttpResponse> {
    if (UrlPath(r.url) == "/api/v1/unlock") return Answer(200, R"({"token":"new"})");
    if (util::FindHeader(r.headers, "Authorization") == "Bearer new")
      return Answer(200, R"({"miner":"Antminer S19"})");
    return Answer(401, R"({"err":"unauthorized"})");
  });
  auto info = BlockOn(vnishGetQuery(*c_, "/api/v1/info"));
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

TEST_F(VnishTransportTest, Second401IsNotRetriedAgain) {
  h_.http->SetHandler([](const util::HttpRequest& r) -> Result<util::HttpResponse> {
    if (UrlPath(r.url) == "/api/v1/unlock") return Answer(200, R"({"token":"t"})");
    return Answer(401, "still no");
  });
  auto body = BlockOn(vnishGet(*c_, "/api/v1/status"));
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

TEST_F(VnishTransportTest, UnlockFailuresKeepTheOldToken) {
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
    auto st = BlockOn(vnishUpdateBearerToken(*c_));
    ASSERT_FALSE(st.has_value());
    if (tc.error != nullptr) {
      EXPECT_EQ(st.error().message(), tc.error);
    }
    EXPECT_TRUE(h_.Logged(tc.logged));
    EXPECT_EQ(Token(), "kept");
  }
}

TEST_F(VnishTransportTest, UnlockFailingOn401StopsTheRequest) {
  h_.http->SetHandler(
      [](const util::HttpRequest&) -> Result<util::HttpResponse> { return Answer(401, "{}"); });
  auto r = BlockOn(vnishGetQuery(*c_, "/api/v1/summary"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "token not found");
  EXPECT_EQ(h_.http->Requests().size(), 2u);
}

TEST_F(VnishTransportTest, ReadingsNarrowAndDecode) {
  h_.http->SetHandler([](const util::HttpRequest& r) -> Result<util::HttpResponse> {
    const std::string path = UrlPath(r.url);
    if (path == "/list") return Answer(200, "[1,2]");
    if (path == "/bad") return Answer(200, "{oops");
    return Fail("connection refused");
  });
  auto list = BlockOn(vnishGetQuery(*c_, "/list"));
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->is_null());
  auto any = BlockOn(vnishGetQueryInterface(*c_, "/list"));
  ASSERT_TRUE(any.has_value());
  EXPECT_EQ(*any, json::array({1.0, 2.0}));
  EXPECT_FALSE(BlockOn(vnishGetQuery(*c_, "/bad")).has_value());
  auto down = BlockOn(vnishGetQuery(*c_, "/down"));
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().message(), "connection refused");
  EXPECT_TRUE(h_.Logged("Error calling vnishGetQueryInterface: connection refused"));
}

TEST_F(VnishTransportTest, PostRetriesWithSameBodyAndToleratesBadAnswers) {
  int posts = 0;
  h_.http->SetHandler([&](const util::HttpRequest& r) -> Result<util::HttpResponse> {
    if (UrlPath(r.url) == "/api/v1/unlock") return Answer(200, R"({"token":"t2"})");
    if (++posts == 1) return Answer(401, "");
    return Answer(200, "not json");
  });
  auto r = BlockOn(vnishPostQuery(*c_, "/api/v1/mining/stop", json{{"a", 1}}));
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

// A read inside one update's view reaches the miner once; outside a view every call does.
TEST_F(VnishTransportTest, ReadsRepeatOnlyOutsideAnUpdate) {
  h_.http->SetHandler([](const util::HttpRequest&) -> Result<util::HttpResponse> {
    return Answer(200, R"({"miner":"Antminer S19"})");
  });
  auto view = c_->Snapshot();
  auto* update = dynamic_cast<Cgminer*>(view.get());
  ASSERT_NE(update, nullptr);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(BlockOn(vnishGetDeviceType(*update)).value(), "Antminer S19");
  }
  EXPECT_EQ(h_.http->Requests().size(), 1u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(BlockOn(vnishGetDeviceType(*c_)).value(), "Antminer S19");
  }
  EXPECT_EQ(h_.http->Requests().size(), 3u);
}

}  // namespace
}  // namespace velmora::device::cgminer::test
