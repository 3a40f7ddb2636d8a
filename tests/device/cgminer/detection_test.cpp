// Firmware detection: which probe claims a miner, in which order the probes run, and which
// functions the operation table then holds.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/cgminer/avalon/avalon_api.hpp"
#include "device/cgminer/braiins/braiins_api.hpp"
#include "device/cgminer/driver_harness.hpp"
#include "device/cgminer/factory/factory_api.hpp"
#include "device/cgminer/factory/factory_family.hpp"
#include "device/cgminer/luxor/luxor_api.hpp"
#include "device/cgminer/msk/msk_api.hpp"
#include "device/cgminer/table_check.hpp"
#include "device/cgminer/vnish/vnish_api.hpp"
#include "util/event_loop.hpp"

namespace velmora::device::cgminer::test {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using util::BlockOn;
using velmora::testing::Answer;
using velmora::testing::ReplyTable;
using velmora::testing::UrlPath;

constexpr const char* kStockVersion =
    R"({"STATUS":[{"STATUS":"S","Msg":"CGMiner versions"}],"VERSION":[{"CGMiner":"4.9.0","API":"3.1"}],"id":1})";
constexpr const char* kBmminerVersion = R"({"VERSION":[{"BMMiner":"2.0.0","API":"3.1"}]})";
constexpr const char* kLuxosVersion =
    R"({"VERSION":[{"BMMiner":"2.0.0","LUXminer":"2024.5.1.0","API":"3.7"}]})";
constexpr const char* kAvalonVersion =
    R"({"VERSION":[{"PROD":"AvalonMiner 1246","CGMiner":"4.11.1","MAC":"b4a2eb0011aa"}]})";
constexpr const char* kBraiinsVersion =
    R"({"VERSION":[{"BOSer":"bosminer-plus-tuner 0.2.0-3b7b0f8a","API":"3.7"}]})";

// What a miner without the family's web interface answers on every path.
util::HttpResponse NotFoundPage() {
  return Answer(404,
                "<HTML><HEAD><TITLE>404</TITLE></HEAD><BODY>Sorry, the page you requested was not "
                "found.</BODY></HTML>");
}

std::string StatsWithType(const std::string& type) {
  return json{{"STATUS", json::array({json{{"STATUS", "S"}}})},
              {"STATS", json::array({json{{"Type", type}, {"Miner", "uart_trans.1.3"}},
                                     json{{"fan1", 3000}}})}}
      .dump();
}

std::string BearerToken(Cgminer& c) {
  auto& state = c.State<VnishState>();
  std::lock_guard lock(state.mu);
  return state.bearerToken;
}

class DetectionTest : public ::testing::Test {
 protected:
  // A stock miner's web server: no Vnish API, no MSK login page.
  void SetUp() override {
    h_.http->SetHandler(
        [](const util::HttpRequest&) -> Result<util::HttpResponse> { return NotFoundPage(); });
  }

  std::shared_ptr<Cgminer> BuildCapturingStdout() {
    ::testing::internal::CaptureStdout();
    auto c = h_.Build();
    stdout_ = ::testing::internal::GetCapturedStdout();
    return c;
  }

  DriverHarness h_;
  std::string stdout_;
};

TEST_F(DetectionTest, VnishAnswerWinsOverCgminerApiAndFetchesToken) {
  h_.dialer->SetScript(ReplyTable({{"version", kStockVersion}, {"stats", StatsWithType("S19")}}));
  h_.http->SetHandler([](const util::HttpRequest& r) -> Result<util::HttpResponse> {
    const std::string path = UrlPath(r.url);
    if (path == "/api/v1/info")
      return Answer(200, R"({"miner":"Antminer S19","fw_version":"1.2"})");
    if (path == "/api/v1/unlock") return Answer(200, R"({"token":"tok-1"})");
    return NotFoundPage();
  });
  auto c = BuildCapturingStdout();

  EXPECT_EQ(FamilyOf(*c), "vnish");
  EXPECT_THAT(DifferingSlots(c->operations(), kVnishOperations), IsEmpty());
  EXPECT_THAT(h_.journal->Entries(),
              ElementsAre("http GET /api/v1/info", "http POST /api/v1/unlock"));
  EXPECT_TRUE(h_.dialer->Requests().empty());
  EXPECT_EQ(BearerToken(*c), "tok-1");
  EXPECT_TRUE(h_.Logged("create new NewCGMiner with vnish firmware"));
  EXPECT_EQ(stdout_, "");

  auto requests = h_.http->Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The probe runs before any token exists: the header is sent with an empty token.
  EXPECT_EQ(util::FindHeader(requests[0].headers, "Authorization"), "Bearer ");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(util::FindHeader(requests[1].headers, "Authorization"), std::nullopt);
  EXPECT_EQ(util::FindHeader(requests[1].headers, "Content-Type"), "application/json");
  EXPECT_EQ(json::parse(requests[1].body), json({{"pw", kPassword}}));

  for (const auto& line : h_.log->Lines()) EXPECT_THAT(line, Not(HasSubstr(kPassword)));
}

TEST_F(DetectionTest, VnishWithoutTokenStaysVnishAndSaysSoOnStdout) {
  h_.http->SetHandler([](const util::HttpRequest& r) -> Result<util::HttpResponse> {
    if (UrlPath(r.url) == "/api/v1/info") return Answer(200, R"({"miner":"Antminer S19"})");
    return Answer(403, R"({"err":"locked"})");
  });
  auto c = BuildCapturingStdout();

  EXPECT_EQ(FamilyOf(*c), "vnish");
  EXPECT_THAT(DifferingSlots(c->operations(), kVnishOperations), IsEmpty());
  EXPECT_EQ(stdout_, "vnishUpdateBearerToken error: token not found\n");
  EXPECT_EQ(BearerToken(*c), "");
}

TEST_F(DetectionTest, VnishInfoWithoutModelIsNotVnish) {
  h_.http->SetHandler([](const util::HttpRequest& r) -> Result<util::HttpResponse> {
    if (UrlPath(r.url) == "/api/v1/info") return Answer(200, R"({"fw_version":"1.2"})");
    return NotFoundPage();
  });
  h_.dialer->SetScript(ReplyTable({{"version", kStockVersion}, {"stats", StatsWithType("S19")}}));
  auto c = BuildCapturingStdout();
  EXPECT_EQ(FamilyOf(*c), "factory");
  EXPECT_EQ(c->operations().internalGetDeviceType, factoryGetDeviceType);
}

struct VersionCase {
  const char* name;
  std::string version;
  const char* family;  // empty: no family claims the miner
  const Operations* table;
  const char* logged;  // nullptr: no family line
  size_t versionProbes;
};

TEST_F(DetectionTest, VersionReplyPicksTheFamily) {
  const Operations* unknown = &UnknownOperations();
  const std::vector<VersionCase> cases = {
      {"avalon", kAvalonVersion, "avalon", &kAvalonOperations,
       "create new NewCGMiner with avalon firmware", 1},
      {"luxos with BMMiner beside LUXminer", kLuxosVersion, "luxor", &kLuxorOperations,
       "create new NewCGMiner with luxor firmware", 2},
      {"braiins", kBraiinsVersion, "braiins", &kBraiinsOperations,
       "create new NewCGMiner with braiins firmware", 3},
      // Markers that are not texts claim nothing; the stock probe refuses them too.
      {"PROD as a number", R"({"VERSION":[{"PROD":1246}]})", "", unknown, nullptr, 4},
      {"BOSer as a number", R"({"VERSION":[{"BOSer":2}]})", "", unknown, nullptr, 4},
      {"LUXminer as a number", R"({"VERSION":[{"LUXminer":5}]})", "", unknown, nullptr, 4},
      {"empty VERSION list", R"({"VERSION":[]})", "", unknown, nullptr, 4},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    h_.ClearRecords();
    h_.dialer->SetScript(ReplyTable({{"version", tc.version}}));
    auto c = BuildCapturingStdout();
    EXPECT_EQ(FamilyOf(*c), tc.family);
    EXPECT_THAT(DifferingSlots(c->operations(), *tc.table), IsEmpty());
    size_t versions = 0;
    for (const auto& r : h_.dialer->Requests()) versions += r.value("command", "") == "version";
    EXPECT_EQ(versions, tc.versionProbes);
    if (tc.logged != nullptr) {
      EXPECT_TRUE(h_.Logged(tc.logged));
      EXPECT_FALSE(c->ledStatus().load());
    } else {
      EXPECT_FALSE(h_.Logged("create new NewCGMiner"));
    }
    EXPECT_EQ(stdout_, "");
  }
}

struct MskCase {
  const char* name;
  std::string loginAnswer;
  std::optional<std::string> type;  // nullopt: "stats" fails
  bool sModel;
};

TEST_F(DetectionTest, MskLoginClaimsTheMinerAndModelPicksTheBoardReader) {
  const std::string ok = R"({"message":"Successfully authenticated user"})";
  const std::vector<MskCase> cases = {
      {"L model", ok, "L7", false},
      {"S model with blanks", ok, "  S19j Pro ", true},
      {"T model", ok, "T21", true},
      {"lower-case l model", ok, "l7 pro", false},
      {"lower-case t model", ok, "t19", true},
      {"model unreadable keeps L reader", ok, std::nullopt, false},
      {"refused login still identifies", R"({"error":"Authentication failed"})", "L7", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    h_.ClearRecords();
    h_.http->SetHandler([&](const util::HttpRequest& r) -> Result<util::HttpResponse> {
      if (UrlPath(r.url) == "/admin/login") return Answer(200, tc.loginAnswer);
      return NotFoundPage();
    });
    if (tc.type) {
      h_.dialer->SetScript(
          ReplyTable({{"version", kStockVersion}, {"stats", StatsWithType(*tc.type)}}));
    } else {
      h_.dialer->SetScript(ReplyTable({{"version", kStockVersion}}));
    }
    auto c = BuildCapturingStdout();

    EXPECT_EQ(FamilyOf(*c), "msk");
    EXPECT_THAT(DifferingSlots(c->operations(), tc.sModel ? kMskSTOperations : kMskOperations),
                IsEmpty());
    EXPECT_TRUE(c->State<MskState>().isAuthenticatedMSK.load());
    EXPECT_THAT(h_.journal->Entries(),
                ElementsAre("http GET /api/v1/info", "tcp version", "tcp version", "tcp version",
                            "http POST /admin/login", "tcp stats"));
    const auto requests = h_.http->Requests();
    ASSERT_EQ(requests.size(), 2u);
    ASSERT_TRUE(requests[1].multipart.has_value());
    const auto& parts = *requests[1].multipart;
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].name, "username");
    EXPECT_EQ(parts[0].data, "root");
    EXPECT_EQ(parts[1].name, "password");
    EXPECT_EQ(parts[1].data, kPassword);
  }
}

TEST_F(DetectionTest, MskLoginWithOtherAnswerIsNotMsk) {
  h_.http->SetHandler([](const util::HttpRequest& r) -> Result<util::HttpResponse> {
    if (UrlPath(r.url) == "/admin/login") return Answer(200, R"({"error":"Too many attempts"})");
    return NotFoundPage();
  });
  h_.dialer->SetScript(ReplyTable({{"version", kStockVersion}, {"stats", StatsWithType("S19")}}));
  auto c = BuildCapturingStdout();
  EXPECT_FALSE(c->State<MskState>().isAuthenticatedMSK.load());
  EXPECT_EQ(FamilyOf(*c), "factory");
  EXPECT_EQ(c->operations().internalGetDeviceType, factoryGetDeviceType);
}

TEST_F(DetectionTest, StockMinerProbesEveryFamilyInOrder) {
  h_.dialer->SetScript(
      ReplyTable({{"version", kStockVersion}, {"stats", StatsWithType("Antminer S19 Pro")}}));
  auto c = BuildCapturingStdout();
  EXPECT_THAT(h_.journal->Entries(),
              ElementsAre("http GET /api/v1/info", "tcp version", "tcp version", "tcp version",
                          "http POST /admin/login", "tcp version", "tcp stats"));
  EXPECT_FALSE(c->State<MskState>().isAuthenticatedMSK.load());
  EXPECT_TRUE(h_.Logged("Page not found error detected in response body"));
  // Every API exchange goes to the miner's address and port.
  for (const auto& a : h_.dialer->Addresses()) EXPECT_EQ(a, "127.0.0.1:4028");
}

struct StockCase {
  std::string type;   // "Type" in the stats reply
  std::string model;  // as detection prints it
  bool s9Class;
};

TEST_F(DetectionTest, StockModelDecidesTheS9ClassControls) {
  const std::vector<StockCase> cases = {
      {"Antminer S9j", "ANTMINER S9J", true},
      {"Antminer T9+", "ANTMINER T9+", true},
      {"Antminer S17 Pro", "ANTMINER S17 PRO", true},
      {"Antminer T17e", "ANTMINER T17E", true},
      {"Antminer L3+", "ANTMINER L3+", true},
      {"Antminer S19 Pro", "ANTMINER S19 PRO", false},
      {"Antminer S19j", "ANTMINER S19J", false},
      {"Antminer S21", "ANTMINER S21", false},
  };
  for (const auto& version : {kStockVersion, kBmminerVersion}) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.type + " / " + version);
      h_.dialer->SetScript(ReplyTable({{"version", version}, {"stats", StatsWithType(tc.type)}}));
      auto c = BuildCapturingStdout();
      EXPECT_EQ(FamilyOf(*c), "factory");
      EXPECT_THAT(
          DifferingSlots(c->operations(), tc.s9Class ? kFactoryS9Operations : kFactoryOperations),
          IsEmpty());
      std::string want = "factoryGetDeviceType " + tc.type + " err <nil>\ndeviceType " + tc.model +
                         " address 127.0.0.1\n";
      if (tc.s9Class) want += "deviceType same S9\n";
      EXPECT_EQ(stdout_, want);
    }
  }
}

TEST_F(DetectionTest, StockMinerWithoutReadableModelKeepsThePlainTable) {
  h_.dialer->SetScript(ReplyTable({{"version", kStockVersion}, {"stats", R"({"STATS":[]})"}}));
  auto c = BuildCapturingStdout();
  EXPECT_EQ(FamilyOf(*c), "factory");
  EXPECT_THAT(DifferingSlots(c->operations(), kFactoryOperations), IsEmpty());
  EXPECT_EQ(stdout_, "factoryGetDeviceType  err STATS not found or empty\n");
}

TEST_F(DetectionTest, UnrecognisedMinerCannotNameItsType) {
  h_.http->SetHandler(velmora::testing::RefuseAll());
  auto c = BuildCapturingStdout();  // the dialer's connections are all reset
  EXPECT_EQ(FamilyOf(*c), "");
  // The stock table with a device type that always fails.
  EXPECT_THAT(DifferingSlots(c->operations(), kFactoryOperations), ElementsAre("GetDeviceType"));
  EXPECT_EQ(c->operations().internalGetDeviceType, getDeviceTypeForUnknown);
  auto type = BlockOn(c->GetDeviceType());
  ASSERT_FALSE(type.has_value());
  EXPECT_EQ(type.error().message(), "device type cannot be determined");
  EXPECT_EQ(stdout_, "");
  EXPECT_FALSE(h_.Logged("create new NewCGMiner"));
  EXPECT_THAT(h_.journal->Entries(),
              ElementsAre("http GET /api/v1/info", "tcp version", "tcp version", "tcp version",
                          "http POST /admin/login", "tcp version"));
}

}  // namespace
}  // namespace velmora::device::cgminer::test
