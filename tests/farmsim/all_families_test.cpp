// One simulated farm with a miner of every firmware family side by side, over the real transports:
// the whole probe order claims each miner for its own family (and no family takes another's
// miner), and a driver built without credentials shows which families give their MAC to anyone,
// which is what the address search relies on before it sends a miner's credentials.
// Needs the built simulator and root for port 80.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "device/cgminer/cgminer.hpp"
#include "device/cgminer/family.hpp"
#include "logger/logger.hpp"
#include "scanner/utils.hpp"
#include "support/farmsim_process.hpp"
#include "support/paths.hpp"
#include "util/event_loop.hpp"

namespace velmora::device::cgminer {
namespace {

using namespace std::chrono_literals;
using util::BlockOn;

struct Placed {
  int host;            // last byte of its address
  const char* family;  // the family that must claim it
  bool open_mac;       // its API shows the MAC without credentials
  const char* farm_entry;
};

const std::vector<Placed>& Farm() {
  static const std::vector<Placed> farm = {
      {2, "factory", false, R"({"id":"stock","ip":"127.0.NET.2","model":"s19"})"},
      {3, "avalon", true,
       R"({"id":"avalon","ip":"127.0.NET.3","family":"avalon","model":"1246","password":"root"})"},
      {4, "luxor", true, R"({"id":"luxos","ip":"127.0.NET.4","family":"luxor","model":"s19"})"},
      {5, "braiins", false,
       R"({"id":"bos","ip":"127.0.NET.5","family":"braiins","model":"s19j_pro"})"},
      {6, "vnish", true,
       R"({"id":"vnish","ip":"127.0.NET.6","family":"vnish","model":"s19xp","password":"root"})"},
      {7, "msk", false, R"({"id":"msk","ip":"127.0.NET.7","family":"msk","model":"s19"})"},
      {8, "factory", false, R"({"id":"s9","ip":"127.0.NET.8","model":"s9"})"},
  };
  return farm;
}

// Each test has a block of addresses of its own, so CTest may run them side by side.
class AllFamiliesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    net_ = "127.0." + std::to_string(test.starts_with("EachMiner") ? 21 : 22) + ".";
    struct stat st {};
    if (::stat(velmora::testing::FarmsimBinary().c_str(), &st) != 0) {
      GTEST_SKIP() << "farm simulator not built";
    }
    if (::geteuid() != 0) GTEST_SKIP() << "port 80 needs root";
    logger::InitLoggerWith(logger::Level::kInfo, "v1.8.0",
                           std::make_shared<logger::MemoryWriter>());
    std::string miners;
    for (const Placed& p : Farm()) {
      std::string entry = p.farm_entry;
      entry.replace(entry.find("127.0.NET."), 10, net_);
      miners += std::string(miners.empty() ? "" : ",") + entry;
    }
    const std::string started =
        farm_.Start(dir_.file("farm.json"),
                    R"({"defaults":{"fixed_time":1700000000},"miners":[)" + miners + "]}", {});
    ASSERT_TRUE(started.empty()) << started;
  }

  [[nodiscard]] std::string Ip(const Placed& p) const { return net_ + std::to_string(p.host); }

  std::string net_;
  velmora::testing::TempDir dir_;
  velmora::testing::FarmsimProcess farm_;
};

TEST_F(AllFamiliesTest, EachMinerIsClaimedByItsOwnFamily) {
  for (const Placed& p : Farm()) {
    SCOPED_TRACE(p.farm_entry);
    auto driver = BlockOn(NewCGMinerWith(Ip(p), 4028, "root", "root", 5s, 5s, Seams{}));
    ASSERT_NE(driver, nullptr);
    ASSERT_NE(driver->family(), nullptr) << "no family claimed it";
    EXPECT_EQ(driver->family()->name, p.family);
    auto model = BlockOn(driver->GetDeviceType());
    ASSERT_TRUE(model) << model.error().message();
    EXPECT_FALSE(model->empty());
  }
}

TEST_F(AllFamiliesTest, WithoutCredentialsTheMacIsTheMinersOrNothing) {
  // What the address search reads before it trusts an address: never another miner's MAC, and
  // for the families whose API shows it to anyone, the miner's own.
  for (const Placed& p : Farm()) {
    SCOPED_TRACE(p.farm_entry);
    auto anonymous = BlockOn(NewCGMinerWith(Ip(p), 4028, "", "", 5s, 5s, Seams{}));
    auto known = BlockOn(NewCGMinerWith(Ip(p), 4028, "root", "root", 5s, 5s, Seams{}));
    ASSERT_NE(anonymous, nullptr);
    ASSERT_NE(known, nullptr);
    auto mac = BlockOn(known->GetMacAddress());
    ASSERT_TRUE(mac) << mac.error().message();
    auto open = BlockOn(anonymous->GetMacAddress());
    ASSERT_EQ(open.has_value(), p.open_mac) << (open ? *open : open.error().message());
    if (!open) continue;  // this firmware shows its MAC only after a log-in
    auto a = scanner::NormalizeMAC(*open);
    auto b = scanner::NormalizeMAC(*mac);
    ASSERT_TRUE(a && b) << *open << " / " << *mac;
    EXPECT_EQ(*a, *b);
  }
}

}  // namespace
}  // namespace velmora::device::cgminer
