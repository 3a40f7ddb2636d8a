// Detection through every family's probe, in order, with an Avalon miner beside miners of the
// other families: the Avalon probe claims only a "version" whose first object names a "PROD".

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/cgminer/avalon/avalon_test_util.hpp"
#include "device/cgminer/table_check.hpp"

namespace velmora::device::cgminer::test {
namespace {

using ::testing::IsEmpty;
using velmora::testing::Answer;
using velmora::testing::UrlPath;

constexpr const char* kAvalonVersion =
    R"({"VERSION":[{"CGMiner":"4.11.1","PROD":"AvalonMiner 1246","MODEL":"1246","MAC":"b4a2eb0011aa"}]})";

struct NeighbourCase {
  const char* name;
  std::string version;  // "version" reply
  bool vnish_api;       // the web server answers the Vnish info page
  const char* family;   // the family that claims the miner; "" for none
};

TEST(AvalonDetectionTest, OnlyAnAvalonVersionIsClaimed) {
  const std::vector<NeighbourCase> cases = {
      {"avalon", kAvalonVersion, false, "avalon"},
      // Vnish is asked first: its web answer wins even over an Avalon "version".
      {"vnish web beside an avalon version", kAvalonVersion, true, "vnish"},
      {"stock", R"({"VERSION":[{"CGMiner":"4.9.0","API":"3.1"}]})", false, "factory"},
      {"luxos", R"({"VERSION":[{"BMMiner":"2.0.0","LUXminer":"2024.5.1.0"}]})", false, "luxor"},
      {"braiins", R"({"VERSION":[{"BOSer":"bosminer-plus-tuner 0.2.0"}]})", false, "braiins"},
      {"PROD in a later object", R"({"VERSION":[{"CGMiner":"4.9.0"},{"PROD":"AvalonMiner"}]})",
       false, "factory"},
      {"PROD empty list", R"({"VERSION":[],"PROD":"AvalonMiner"})", false, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    DriverHarness h;
    h.dialer->SetScript(velmora::testing::ReplyTable(
        {{"version", tc.version}, {"stats", R"({"STATS":[{"Type":"Antminer S19"},{}]})"}}));
    const bool vnish = tc.vnish_api;
    h.http->SetHandler([vnish](const util::HttpRequest& r) -> Result<util::HttpResponse> {
      if (vnish && UrlPath(r.url) == "/api/v1/info") {
        return Answer(200, R"({"miner":"Antminer S19","fw_version":"1.2"})");
      }
      return Answer(404, "<html>404 Not Found</html>");
    });
    ::testing::internal::CaptureStdout();
    auto c = h.Build();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(FamilyOf(*c), tc.family);
    if (std::string(tc.family) == "avalon") {
      EXPECT_THAT(DifferingSlots(c->operations(), kAvalonOperations), IsEmpty());
      EXPECT_EQ(util::BlockOn(c->GetDeviceType()).value_or(""), "AvalonMiner 1246");
      EXPECT_EQ(util::BlockOn(c->GetMacAddress()).value_or(""), "b4:a2:eb:00:11:aa");
    } else {
      EXPECT_THAT(SharedSlots(c->operations(), kAvalonOperations), IsEmpty());
    }
  }
}

}  // namespace
}  // namespace velmora::device::cgminer::test
