// Detection through every registered family in order, with Vnish miners beside miners of other
// families: the information request claims only a miner that names its model there.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/cgminer/driver_harness.hpp"
#include "device/cgminer/table_check.hpp"
#include "device/cgminer/vnish/vnish_api.hpp"

namespace velmora::device::cgminer::test {
namespace {

using velmora::testing::Answer;
using velmora::testing::ReplyTable;
using velmora::testing::UrlPath;

struct Neighbour {
  const char* name;
  std::string version;  // the cgminer API's "version" reply; empty: no cgminer API
  int info_status;      // "/api/v1/info"
  std::string info;
  int unlock_status;  // "/api/v1/unlock"
  std::string unlock;
  const char* family;  // who claims the miner
  const char* token;   // the token held afterwards (Vnish only)
};

TEST(VnishDetectionTest, OnlyAMinerNamingItsModelIsVnish) {
  const std::string stock = R"({"VERSION":[{"CGMiner":"4.9.2","API":"3.7"}]})";
  const std::string stats = R"js({"STATS":[{"Type":"Antminer S19j Pro (96T)"},{"fan1":3000}]})js";
  const std::string html = "<html><body>404 Not Found</body></html>";
  // clang-format off
  const std::vector<Neighbour> cases = {
      {"vnish miner that also answers the cgminer API", stock,
       200, R"({"miner":"Antminer S19 Pro","fw_version":"1.2.6"})", 200, R"({"token":"t-1"})",
       "vnish", "t-1"},
      {"vnish miner whose unlock fails stays vnish", "",
       200, R"({"miner":"Antminer S19 Pro"})", 403, R"({"err":"locked"})", "vnish", ""},
      {"stock miner with a plain web server", stock, 404, html, 404, html, "factory", nullptr},
      {"stock web server answering JSON without a model", stock,
       200, R"({"fw_version":"1"})", 404, html, "factory", nullptr},
      {"a locked API that hands out no token", stock,
       401, R"({"err":"unauthorized"})", 401, R"({"err":"unauthorized"})", "factory", nullptr},
      {"avalon", R"({"VERSION":[{"PROD":"AvalonMiner 1246","CGMiner":"4.11.1"}]})",
       404, html, 404, html, "avalon", nullptr},
      {"luxos", R"({"VERSION":[{"BMMiner":"2.0.0","LUXminer":"2024.5.1.0"}]})",
       404, html, 404, html, "luxor", nullptr},
      {"braiins", R"({"VERSION":[{"BOSer":"bosminer-plus-tuner 0.2.0"}]})",
       404, R"({"error":"not found"})", 404, html, "braiins", nullptr},
  };
  // clang-format on
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    DriverHarness h;
    if (!tc.version.empty()) {
      h.dialer->SetScript(ReplyTable({{"version", tc.version}, {"stats", stats}}));
    }
    h.http->SetHandler([&tc](const util::HttpRequest& r) -> Result<util::HttpResponse> {
      const std::string path = UrlPath(r.url);
      if (path == "/api/v1/info") return Answer(tc.info_status, tc.info);
      if (path == "/api/v1/unlock") return Answer(tc.unlock_status, tc.unlock);
      return Answer(404, "<html>404</html>");
    });
    ::testing::internal::CaptureStdout();
    auto c = h.Build();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(FamilyOf(*c), tc.family);
    if (tc.token != nullptr) {
      EXPECT_EQ(c->State<VnishState>().session->token(), tc.token);
      EXPECT_EQ(util::BlockOn(c->GetDeviceType()).value(), "Antminer S19 Pro");
    }
  }
}

}  // namespace
}  // namespace velmora::device::cgminer::test
