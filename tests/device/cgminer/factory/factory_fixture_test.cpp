// The stock family over its fixture miners, built the way the hub builds a driver: detection picks
// the S9-class table for the S9, and one telemetry update asks each request of the stock firmware
// once, the next update asking again.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "device/cgminer/factory/factory_api.hpp"
#include "device/cgminer/factory/factory_family.hpp"
#include "device/cgminer/factory/factory_test_util.hpp"
#include "device/cgminer/table_check.hpp"
#include "device/device.hpp"
#include "support/fake_miner.hpp"
#include "support/fixture_transport.hpp"

namespace velmora::device::cgminer {
namespace {

using namespace std::chrono_literals;
using factory_test::FactoryTest;
using factory_test::kS19;
using factory_test::kS9;
using test::DifferingSlots;
using test::FamilyOf;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(FactoryTables, TheS9ClassSwapsFourControls) {
  EXPECT_THAT(DifferingSlots(kFactoryS9Operations, kFactoryOperations),
              ElementsAre("StartMining", "StopMining", "ChangeMinerConfig", "ChangeOverclock"));
  EXPECT_EQ(kFactoryS9Operations.internalStartMining, factoryStartMiningS9);
  EXPECT_EQ(kFactoryS9Operations.internalStopMining, factoryStopMiningS9);
  EXPECT_EQ(kFactoryS9Operations.internalChangeMinerConfig, factoryChangeMinerConfigS9);
  EXPECT_EQ(kFactoryS9Operations.internalChangeOverclock, factoryChangeOverclockS17);
}

TEST_F(FactoryTest, DetectionOverTheFixturesPicksTheTableByModel) {
  struct Case {
    const char* folder;
    const Operations* table;
    const char* first_start_request;  // what StartMining sends first
  };
  for (const Case& k : {Case{kS19, &kFactoryOperations, "/cgi-bin/get_miner_conf.cgi"},
                        Case{kS9, &kFactoryS9Operations, "/cgi-bin/reboot_bmminer.cgi"}}) {
    SCOPED_TRACE(k.folder);
    ::testing::internal::CaptureStdout();
    auto m = testing::DetectFixtureMiner(testing::FixturePath(k.folder));
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_EQ(FamilyOf(*m.driver), "factory");
    EXPECT_THAT(DifferingSlots(m.driver->operations(), *k.table), IsEmpty());

    m.http->ClearRequests();
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(BlockOn(m.driver->StartMining()).has_value());
    (void)::testing::internal::GetCapturedStdout();
    const auto sent = m.http->Requests();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front().path, k.first_start_request);
  }
}

// What the miner was asked, by request: cgminer commands and web pages.
std::map<std::string, int> Asked(const testing::FixtureMiner& m) {
  std::map<std::string, int> out;
  for (const auto& r : m.dialer->Requests()) ++out["tcp " + r];
  for (const auto& r : m.http->Requests()) ++out["http " + r.method + " " + r.path];
  return out;
}

TEST_F(FactoryTest, OneUpdateSendsEachStockRequestOnce) {
  struct Case {
    const char* folder;
    std::vector<std::string> logs;  // the log pages, with the older names where they are missing
  };
  const std::vector<Case> cases = {
      {kS19, {"http GET /cgi-bin/get_kernel_log.cgi", "http GET /cgi-bin/get_system_log.cgi"}},
      {kS9,
       {"http GET /cgi-bin/get_kernel_log.cgi", "http GET /cgi-bin/get_system_log.cgi",
        "http GET /cgi-bin/hlog.cgi", "http GET /cgi-bin/log.cgi"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.folder);
    ::testing::internal::CaptureStdout();
    auto m = testing::DetectFixtureMiner(testing::FixturePath(k.folder));
    (void)::testing::internal::GetCapturedStdout();
    // No ARP entry: the MAC step reads the network page too.
    device wrapper(m.driver, 1001, "127.0.0.2", ConfigDevice{2s, 2s, false, true}, [](std::string) {
      return testing::ReadyTask(Result<std::string>(Fail("none")));
    });

    std::map<std::string, int> want = {{R"(tcp {"command":"pools"})", 1},
                                       {R"(tcp {"command":"stats"})", 1},
                                       {R"(tcp {"command":"version"})", 1},
                                       {"http GET /cgi-bin/get_network_info.cgi", 1}};
    for (const std::string& page : k.logs) want[page] = 1;

    for (int update = 1; update <= 2; ++update) {
      SCOPED_TRACE(update);
      m.dialer->ClearRequests();
      m.http->ClearRequests();
      ASSERT_TRUE(BlockOn(wrapper.GetPayload()).has_value());
      // Six steps read "stats" and two the network page, yet each goes out once per update.
      EXPECT_EQ(Asked(m), want);
    }
  }
}

}  // namespace
}  // namespace velmora::device::cgminer
