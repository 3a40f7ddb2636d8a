// Every fixture folder under tests/fixtures/<family>/: detection over the folder's replies claims
// the family and model its meta.json names, the wrapper's payload equals the folder's
// expected_payload.json byte for byte, and one payload asks the miner each distinct request once.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/cgminer/cgminer.hpp"
#include "device/cgminer/family.hpp"
#include "device/device.hpp"
#include "logger/logger.hpp"
#include "support/fake_miner.hpp"
#include "support/fixture_transport.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "util/event_loop.hpp"

namespace velmora::device {
namespace {

using namespace std::chrono_literals;
using util::BlockOn;

constexpr char kIp[] = "127.0.0.2";
// The MAC the injected ARP table answers; documented in each folder's README.
constexpr char kArpMac[] = "02:00:5E:10:00:01";

// "<family>/<folder>" for every folder under tests/fixtures/*/.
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

// What a folder's meta.json says about it.
struct Meta {
  std::string family;  // the family folder that must claim the miner
  std::string model;   // what the driver's GetDeviceType answers
  std::string source;  // where the replies come from
  // Requests the family answers from a cache of its own in the next update (optional
  // "cached_across_updates": ["http GET /log/download?file=...", ...]).
  std::vector<std::string> cached;
};

Result<Meta> ReadMeta(const std::string& dir) {
  const std::string text = testing::ReadFile(dir + "/meta.json");
  if (text.empty()) return Fail("missing meta.json");
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return Fail("meta.json is not a JSON object");
  Meta m;
  for (auto [key, field] : {std::pair{"family", &m.family}, std::pair{"model", &m.model},
                            std::pair{"source", &m.source}}) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string() || it->get<std::string>().empty()) {
      return Fail(std::string("meta.json needs a text \"") + key + "\"");
    }
    *field = it->get<std::string>();
  }
  if (auto it = j.find("cached_across_updates"); it != j.end()) {
    if (!it->is_array()) return Fail("\"cached_across_updates\" must be a list of texts");
    for (const auto& r : *it) {
      if (!r.is_string()) return Fail("\"cached_across_updates\" must be a list of texts");
      m.cached.push_back(r.get<std::string>());
    }
  }
  return m;
}

// The wrapper the controller would build for the fixture miner (ID 1001, ARP answering kArpMac).
std::unique_ptr<device> Wrap(const testing::FixtureMiner& m) {
  return std::make_unique<device>(m.driver, 1001, kIp, ConfigDevice{2s, 2s, false, true},
                                  [](std::string ip) {
                                    EXPECT_EQ(ip, kIp);
                                    return testing::ReadyTask(Result<std::string>(kArpMac));
                                  });
}

// What the miner was asked since the last Forget, by distinct request: "tcp <request bytes>",
// "http <METHOD> <path>" (plain and Digest client alike), "graphql <operation> <variables>".
std::map<std::string, int> Asked(const testing::FixtureMiner& m) {
  std::map<std::string, int> out;
  for (const auto& r : m.dialer->Requests()) ++out["tcp " + r];
  for (const auto& r : m.http->Requests()) ++out["http " + r.method + " " + r.path];
  for (const auto& c : m.graphql->Calls()) ++out["graphql " + c.name + " " + c.variables.dump()];
  return out;
}

void Forget(const testing::FixtureMiner& m) {
  m.dialer->ClearRequests();
  m.http->ClearRequests();
  m.graphql->ClearCalls();
}

class FixtureFolderTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    logger::InitLoggerWith(logger::Level::kDebug, "v1.8.0",
                           std::make_shared<logger::MemoryWriter>());
  }
};

TEST_P(FixtureFolderTest, DetectionClaimsTheFamilyAndThePayloadMatches) {
  const std::string rel = GetParam();
  const std::string dir = testing::FixturePath(rel);
  auto meta = ReadMeta(dir);
  ASSERT_TRUE(meta.has_value()) << rel << ": " << meta.error().message();
  EXPECT_EQ(rel.substr(0, rel.find('/')), meta->family) << "folder and meta.json disagree";

  auto m = testing::DetectFixtureMiner(dir);
  ASSERT_NE(m.driver->family(), nullptr) << "no family claimed " << rel;
  EXPECT_EQ(m.driver->family()->name, meta->family);
  auto model = BlockOn(m.driver->GetDeviceType());
  ASSERT_TRUE(model.has_value()) << model.error().message();
  EXPECT_EQ(*model, meta->model);

  auto wrapper = Wrap(m);
  auto payload = BlockOn(wrapper->GetPayload());
  ASSERT_TRUE(payload.has_value()) << payload.error().message();
  const std::string expected = testing::ReadFile(dir + "/expected_payload.json");
  ASSERT_FALSE(expected.empty()) << "missing " << rel << "/expected_payload.json";
  EXPECT_EQ(*payload, expected);
}

// A payload update reads through one snapshot: a request several steps need goes to the miner
// once, and the next update asks again instead of reusing the last one's replies, except for
// what the family itself caches across updates.
TEST_P(FixtureFolderTest, OneUpdateAsksEachDistinctRequestOnce) {
  const std::string dir = testing::FixturePath(GetParam());
  auto meta = ReadMeta(dir);
  ASSERT_TRUE(meta.has_value()) << meta.error().message();
  auto m = testing::DetectFixtureMiner(dir);
  auto wrapper = Wrap(m);
  // The first update may also log in and fill what a family keeps across updates (its
  // "cached_across_updates"); each request is still asked once.
  Forget(m);
  ASSERT_TRUE(BlockOn(wrapper->GetPayload()).has_value());
  const auto warm = Asked(m);
  for (const auto& [request, times] : warm) EXPECT_EQ(times, 1) << request;
  for (const auto& request : meta->cached) {
    EXPECT_EQ(warm.count(request), 1u) << request << " was not asked in the first update";
  }

  // Later updates ask each of their requests once, never the cached ones, and the same each time.
  Forget(m);
  ASSERT_TRUE(BlockOn(wrapper->GetPayload()).has_value());
  const auto steady = Asked(m);
  ASSERT_FALSE(steady.empty());
  for (const auto& [request, times] : steady) EXPECT_EQ(times, 1) << request;
  for (const auto& request : meta->cached) {
    EXPECT_EQ(steady.count(request), 0u) << request << " was asked again";
  }
  Forget(m);
  ASSERT_TRUE(BlockOn(wrapper->GetPayload()).has_value());
  EXPECT_EQ(Asked(m), steady);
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
