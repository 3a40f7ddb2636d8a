// Every fixture folder under tests/fixtures/<family>/: detection over the folder's replies claims
// the folder's family and model, and the wrapper's payload equals the folder's
// expected_payload.json byte for byte.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "device/cgminer/cgminer.hpp"
#include "device/device.hpp"
#include "logger/logger.hpp"
#include "support/fixture_transport.hpp"
#include "support/paths.hpp"
#include "util/http_client.hpp"

namespace velmora::device {
namespace {

using namespace std::chrono_literals;

constexpr char kIp[] = "127.0.0.2";
// The MAC the injected ARP table answers; documented in each folder's README.
constexpr char kArpMac[] = "02:00:5E:10:00:01";

// What detection must find for one folder.
struct Expectation {
  std::string model;
  bool s9_class = false;
};

// One row per folder; a new folder without a row fails until it gets one.
const std::map<std::string, Expectation>& Expectations() {
  static const std::map<std::string, Expectation> rows = {
      {"factory/antminer_s19j_pro__cgminer_4.9.2__01", {"Antminer S19j Pro", false}},
      {"factory/antminer_s9__bmminer_2.0.0__01", {"Antminer S9", true}},
  };
  return rows;
}

std::vector<std::string> FixtureFolders() {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  const fs::path root = testing::SourcePath("tests/fixtures");
  for (const auto& family : fs::directory_iterator(root)) {
    if (!family.is_directory()) continue;
    for (const auto& folder : fs::directory_iterator(family.path())) {
      if (!folder.is_directory()) continue;
      out.push_back(family.path().filename().string() + "/" + folder.path().filename().string());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The plain web server of a stock miner: the Vnish and MSK endpoints do not exist (404) and
// anything else needs Digest credentials this client never sends (401).
class StockWebServer final : public util::HttpClient {
 public:
  Result<util::HttpResponse> Do(const util::HttpRequest& request) override {
    util::HttpResponse r;
    if (request.method == "GET") {
      r.status = 404;
      r.body = testing::MinerErrorPage("404 - Not Found");
    } else {
      r.status = 401;
      r.body = testing::MinerErrorPage("401 - Unauthorized");
    }
    return r;
  }
};

std::string ReadAll(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

class FixtureFolderTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    logger::InitLoggerWith(logger::Level::kDebug, "v1.8.0",
                           std::make_shared<logger::MemoryWriter>());
  }
};

TEST_P(FixtureFolderTest, DetectionClaimsFamilyAndPayloadMatches) {
  const std::string rel = GetParam();
  const auto row = Expectations().find(rel);
  ASSERT_NE(row, Expectations().end()) << "no detection expectation for fixture folder " << rel;
  const std::string dir = testing::FixturePath(rel);

  auto dialer = std::make_shared<testing::FixtureDialer>(dir);
  auto digest = std::make_shared<testing::FixtureHttpClient>(dir);
  auto driver = cgminer::NewCGMinerWith(
      kIp, 4028, "root", "root", 2s, 2s,
      cgminer::Seams{dialer, std::make_shared<StockWebServer>(), digest, nullptr});
  ASSERT_NE(driver, nullptr);

  auto model = driver->GetDeviceType();
  ASSERT_TRUE(model.has_value()) << model.error().message();
  EXPECT_EQ(*model, row->second.model);

  device wrapper(driver, 1001, kIp, ConfigDevice{2s, 2s, false, true},
                 [](const std::string& ip) -> Result<std::string> {
                   EXPECT_EQ(ip, kIp);
                   return std::string(kArpMac);
                 });
  auto payload = wrapper.GetPayload();
  ASSERT_TRUE(payload.has_value()) << payload.error().message();
  const std::string expected = ReadAll(dir + "/expected_payload.json");
  ASSERT_FALSE(expected.empty()) << "missing " << rel << "/expected_payload.json";
  EXPECT_EQ(*payload, expected);

  // The S9-class swap shows in the control request StartMining sends first.
  digest->ClearRequests();
  ASSERT_TRUE(driver->StartMining().has_value());
  const auto sent = digest->Requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front().path == "/cgi-bin/reboot_bmminer.cgi", row->second.s9_class)
      << "first StartMining request: " << sent.front().method << " " << sent.front().path;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FixtureFolderTest, ::testing::ValuesIn(FixtureFolders()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace velmora::device
