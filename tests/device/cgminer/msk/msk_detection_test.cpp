// Detection over every registered family with MSK miners among miners of the other families:
// the MSK login claims only MSK miners, and the miners probed before it never see it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/cgminer/driver_harness.hpp"
#include "device/cgminer/msk/msk_api.hpp"
#include "device/cgminer/table_check.hpp"

namespace velmora::device::cgminer::test {
namespace {

using nlohmann::json;
using velmora::testing::Answer;
using velmora::testing::ReplyTable;
using velmora::testing::UrlPath;

constexpr const char* kStockVersion = R"({"VERSION":[{"CGMiner":"4.9.0","API":"3.1"}]})";
constexpr const char* kMskVersion = R"({"VERSION":[{"BMMiner":"2.0.0","API":"3.1"}]})";
constexpr const char* kNotFound =
    "<HTML><BODY>Sorry, the page you requested was not found.</BODY></HTML>";

std::string StatsOf(const std::string& type) {
  return json{{"STATS", json::array({json{{"Type", type}}, json{{"fan1", 3000}}})}}.dump();
}

struct Miner {
  const char* name;
  std::string version;      // "version" reply
  std::string type;         // "Type" of "stats"
  std::string info;         // answer to GET /api/v1/info; empty: the 404 page
  std::string login;        // answer to POST /admin/login; empty: the 404 page
  int login_status;         // its status
  std::string family;       // who claims it
  bool asked_login;         // the MSK login was sent
  const Operations* table;  // for MSK miners: the table they get
};

TEST(MskDetection, LoginClaimsOnlyMskMinersInTheWholeProbeOrder) {
  const std::string ok = R"({"message":"Successfully authenticated user"})";
  const std::vector<Miner> miners = {
      {"vnish", kStockVersion, "Antminer S19", R"({"miner":"Antminer S19"})", ok, 200, "vnish",
       false, nullptr},
      {"avalon", R"({"VERSION":[{"PROD":"AvalonMiner 1246","CGMiner":"4.11.1"}]})", "1246", "", ok,
       200, "avalon", false, nullptr},
      {"luxos", R"({"VERSION":[{"BMMiner":"2.0.0","LUXminer":"2024.5.1.0"}]})", "S19", "", ok, 200,
       "luxor", false, nullptr},
      {"braiins", R"({"VERSION":[{"BOSer":"bosminer-plus-tuner 0.2.0"}]})", "S19", "", ok, 200,
       "braiins", false, nullptr},
      {"stock, no login page", kStockVersion, "Antminer S19j Pro", "", "", 404, "factory", true,
       nullptr},
      {"stock, web server refusing", kStockVersion, "Antminer S19j Pro", "",
       "<html><head><title>401 - Unauthorized</title></head></html>", 401, "factory", true,
       nullptr},
      {"msk L7", kMskVersion, "L7", "", ok, 200, "msk", true, &kMskOperations},
      {"msk S19", kMskVersion, "S19j Pro", "", ok, 200, "msk", true, &kMskSTOperations},
      {"msk refusing the password", kMskVersion, "T21", "", R"({"error":"Authentication failed"})",
       401, "msk", true, &kMskSTOperations},
  };
  for (const auto& m : miners) {
    SCOPED_TRACE(m.name);
    DriverHarness h;
    h.dialer->SetScript(ReplyTable({{"version", m.version}, {"stats", StatsOf(m.type)}}));
    h.http->SetHandler([&](const util::HttpRequest& r) -> Result<util::HttpResponse> {
      const std::string path = UrlPath(r.url);
      if (path == "/api/v1/info" && !m.info.empty()) return Answer(200, m.info);
      if (path == "/api/v1/unlock" && !m.info.empty()) return Answer(200, R"({"token":"t"})");
      if (path == "/admin/login" && !m.login.empty()) return Answer(m.login_status, m.login);
      return Answer(404, kNotFound);
    });
    ::testing::internal::CaptureStdout();
    auto c = h.Build();
    (void)::testing::internal::GetCapturedStdout();

    EXPECT_EQ(FamilyOf(*c), m.family);
    const auto entries = h.journal->Entries();
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "http POST /admin/login"),
              m.asked_login ? 1 : 0);
    EXPECT_EQ(c->State<MskState>().isAuthenticatedMSK.load(), m.family == "msk");
    if (m.table != nullptr) {
      EXPECT_THAT(DifferingSlots(c->operations(), *m.table), ::testing::IsEmpty());
    }
  }
}

}  // namespace
}  // namespace velmora::device::cgminer::test
