// The MSK transport: the multipart web login and the REST requests behind it, the detection
// probe, the model from "stats", and the table of S and T models.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/cgminer/driver_harness.hpp"
#include "device/cgminer/factory/factory_api.hpp"
#include "device/cgminer/factory/factory_family.hpp"
#include "device/cgminer/msk/msk_api.hpp"
#include "device/cgminer/table_check.hpp"
#include "util/event_loop.hpp"

namespace velmora::device::cgminer::test {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using util::BlockOn;
using velmora::testing::Answer;
using velmora::testing::ReplyTable;
using velmora::testing::UrlPath;

class MskTransportTest : public DriverTest {
 protected:
  std::atomic<bool>& Authenticated() { return c_->State<MskState>().isAuthenticatedMSK; }
};

struct LoginCase {
  const char* name;
  std::string answer;
  const char* authError;  // nullptr: the login succeeds
  bool probe;             // probe answers true
  bool probeError;
};

TEST_F(MskTransportTest, LoginAndProbeReadTheLoginAnswer) {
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
    Authenticated() = false;
    auto st = BlockOn(mskAuthentication(*c_));
    if (tc.authError == nullptr && tc.probe) {
      EXPECT_TRUE(st.has_value());
      EXPECT_TRUE(Authenticated().load());
    } else {
      ASSERT_FALSE(st.has_value());
      if (tc.authError != nullptr) {
        EXPECT_EQ(st.error().message(), tc.authError);
      }
      EXPECT_FALSE(Authenticated().load());
    }

    Authenticated() = false;
    auto probe = BlockOn(mskIsTypeFirmware(*c_));
    if (tc.probeError) {
      EXPECT_FALSE(probe.has_value());
    } else {
      ASSERT_TRUE(probe.has_value()) << probe.error().message();
      EXPECT_EQ(*probe, tc.probe);
    }
    EXPECT_EQ(Authenticated().load(), tc.probe);
  }
}

TEST_F(MskTransportTest, GetLogsInOnceThenReads) {
  h_.http->SetHandler([](const util::HttpRequest& r) -> Result<util::HttpResponse> {
    if (UrlPath(r.url) == "/admin/login")
      return Answer(200, R"({"message":"Successfully authenticated user"})");
    if (UrlPath(r.url) == "/api/get_network") return Answer(200, R"({"network":{"macaddr":"aa"}})");
    return Answer(200, R"("text")");
  });
  auto r = BlockOn(mskGetQuery(*c_, "/api/get_network"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["network"]["macaddr"], "aa");
  auto text = BlockOn(mskGetQuery(*c_, "/api/other"));
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(text->is_null());

  EXPECT_THAT(
      h_.journal->Entries(),
      ElementsAre("http POST /admin/login", "http GET /api/get_network", "http GET /api/other"));
  auto requests = h_.http->Requests();
  EXPECT_EQ(util::FindHeader(requests[1].headers, "Content-Type"),
            "application/json; charset=utf-8");
}

TEST_F(MskTransportTest, FailedLoginFailsTheRequestAndIsRetriedNextTime) {
  h_.http->SetHandler([](const util::HttpRequest&) -> Result<util::HttpResponse> {
    return Answer(200, R"({"error":"nope"})");
  });
  for (int i = 0; i < 2; ++i) {
    auto r = BlockOn(mskPostQuery(*c_, "/api/reboot", json(nullptr)));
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

TEST_F(MskTransportTest, PostReadsObjectsAndAcceptsPlainAnswers) {
  Authenticated() = true;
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
    auto r = BlockOn(mskPostQuery(*c_, "/api/reboot", json(nullptr)));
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

TEST_F(MskTransportTest, ModelFromStats) {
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
    auto model = BlockOn(mskGetDeviceType(*c_));
    if (tc.want != nullptr) {
      ASSERT_TRUE(model.has_value());
      EXPECT_EQ(*model, tc.want);
    } else {
      ASSERT_FALSE(model.has_value());
      EXPECT_EQ(model.error().message(), "STATS not found or empty");
    }
  }
}

// ---- The family's tables.

TEST(MskTables, StockReadsAndTheSAndTModelVariant) {
  EXPECT_THAT(SharedSlots(kMskOperations, kFactoryOperations),
              ElementsAre("GetFirmwareVersion", "GetChipsTemp", "GetErrorCodes", "GetFans",
                          "GetUptime", "GetCooling"));
  // S and T models read boards and chips the stock way; the rest is the family's table.
  EXPECT_THAT(DifferingSlots(kMskSTOperations, kMskOperations),
              ElementsAre("GetChains", "GetChips"));
  EXPECT_EQ(kMskSTOperations.internalGetChains, mskGetChainsS);
  EXPECT_EQ(kMskSTOperations.internalGetChips, factoryGetChips);
  EXPECT_EQ(kMskOperations.internalGetChains, mskGetChainsL);
  EXPECT_EQ(kMskOperations.internalGetChips, mskGetChips);
}

struct ExpiryCase {
  int status;
  bool expired;
};

// A miner that no longer knows the session (it restarted) refuses the request; the request fails
// and the next one logs in again.
TEST_F(MskTransportTest, RefusedSessionMakesTheNextRequestLogIn) {
  const std::vector<ExpiryCase> cases = {{401, true}, {403, true}, {200, false}, {500, false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.status);
    h_.ClearRecords();
    Authenticated() = true;
    h_.http->SetHandler([&](const util::HttpRequest& r) -> Result<util::HttpResponse> {
      if (UrlPath(r.url) == "/admin/login")
        return Answer(200, R"({"message":"Successfully authenticated user"})");
      return Answer(tc.status, R"({"error":"Unauthorized"})");
    });
    auto get = BlockOn(mskGetQuery(*c_, "/api/get_network"));
    EXPECT_EQ(get.has_value(), !tc.expired);
    if (tc.expired) {
      EXPECT_EQ(get.error().message(), "session expired: status " + std::to_string(tc.status));
    }
    EXPECT_EQ(Authenticated().load(), !tc.expired);
    auto post = BlockOn(mskPostQuery(*c_, "/api/miner_pause", json(nullptr)));
    auto logs = BlockOn(mskGetLogs(*c_, "/api/kernel_log"));
    EXPECT_EQ(post.has_value(), !tc.expired);
    EXPECT_EQ(logs.has_value(), !tc.expired);
    if (tc.expired) {
      EXPECT_THAT(h_.journal->Entries(),
                  ElementsAre("http GET /api/get_network", "http POST /admin/login",
                              "http POST /api/miner_pause", "http POST /admin/login",
                              "http GET /api/kernel_log"));
    } else {
      EXPECT_THAT(h_.journal->Entries(),
                  ElementsAre("http GET /api/get_network", "http POST /api/miner_pause",
                              "http GET /api/kernel_log"));
    }
  }
}

}  // namespace
}  // namespace velmora::device::cgminer::test
