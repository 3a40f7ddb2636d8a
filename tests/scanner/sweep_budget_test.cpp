#include "scanner/sweep_budget.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace velmora::scanner {
namespace {

using namespace std::chrono_literals;

TEST(SizeSweep, FromTheMachinesLimits) {
  struct Case {
    const char* name;
    SweepLimits limits;
    size_t in_flight;
    double per_second;
  };
  const std::vector<Case> cases = {
      // Room: 1024 less an eighth kept back, over 3 s stretched by the timers' slack.
      {"kernel defaults", {1024, 24, 1024, 0, 3000ms}, 500, 896 / 3.15},
      {"entries already in use", {1024, 24, 1024, 200, 3000ms}, 500, 696 / 3.15},
      {"larger neighbour table", {20000, 100, 4096, 200, 3000ms}, 9950, 3384 / 3.15},
      {"answers given up sooner", {20000, 100, 1024, 0, 1000ms}, 9950, 896 / 1.05},
      {"hold below the floor", {20000, 100, 1024, 0, 10ms}, 9950, 896 / 0.105},
      {"table full: a trickle", {1024, 24, 1024, 1000, 3000ms}, 500, kMinAddressesPerSecond},
      {"small table keeps a fixed reserve", {1024, 24, 64, 0, 3000ms}, 500, kMinAddressesPerSecond},
      {"descriptors all taken", {1024, 1024, 1024, 0, 3000ms}, 1, 896 / 3.15},
      {"more taken than allowed", {1024, 4000, 1024, 0, 3000ms}, 1, 896 / 3.15},
      {"unlimited descriptors", {UINT64_MAX, 10, 1024, 0, 3000ms}, 65536, 896 / 3.15},
  };
  for (const auto& c : cases) {
    const SweepBudget got = SizeSweep(c.limits);
    EXPECT_EQ(got.max_in_flight, c.in_flight) << c.name;
    EXPECT_NEAR(got.addresses_per_second, c.per_second, 0.01) << c.name;
  }
}

TEST(StartPacer, SpacesStartsAndMakesUpOnlyALittle) {
  using Clock = StartPacer::Clock;
  const Clock::time_point t0{};
  StartPacer pacer(100);  // one every 10 ms
  struct Step {
    std::chrono::milliseconds at;
    std::optional<std::chrono::milliseconds> due;  // nothing: a start was taken
  };
  const std::vector<Step> steps = {
      {0ms, std::nullopt},
      {0ms, 10ms},
      {5ms, 10ms},
      {10ms, std::nullopt},
      {10ms, 20ms},
      // A timer 25 ms late: one missed start is made up, within the catch-up window.
      {45ms, std::nullopt},
      {45ms, std::nullopt},
      {45ms, 55ms},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    auto due = pacer.TryTake(t0 + steps[i].at);
    if (steps[i].due) {
      ASSERT_TRUE(due.has_value()) << "step " << i;
      EXPECT_EQ(*due - t0, *steps[i].due) << "step " << i;
    } else {
      EXPECT_FALSE(due.has_value()) << "step " << i;
    }
  }

  StartPacer unpaced(0);
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(unpaced.TryTake(t0).has_value());
}

TEST(TakesNeighbourEntry, AllButLoopback) {
  for (const char* a : {"127.0.0.1", "127.0.20.5", "127.255.255.255", "::1", "localhost"}) {
    EXPECT_FALSE(TakesNeighbourEntry(a)) << a;
  }
  for (const char* a : {"10.0.0.1", "192.168.1.127", "198.18.0.1", "1270.0.0.1", "miner-7"}) {
    EXPECT_TRUE(TakesNeighbourEntry(a)) << a;
  }
}

TEST(ReadSweepLimits, ReadsThisProcessAndTheKernel) {
  const SweepLimits before = ReadSweepLimits();
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  EXPECT_EQ(before.open_files, lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : lim.rlim_cur);
  EXPECT_GE(before.open_files_in_use, 3u);

  std::vector<int> extra;
  for (int i = 0; i < 40; ++i) extra.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const SweepLimits after = ReadSweepLimits();
  for (int fd : extra) ::close(fd);
  EXPECT_GE(after.open_files_in_use, before.open_files_in_use + 40);

  uint64_t thresh3 = 0;
  if (std::ifstream("/proc/sys/net/ipv4/neigh/default/gc_thresh3") >> thresh3) {
    EXPECT_EQ(before.neighbour_limit, thresh3);
  } else {
    EXPECT_EQ(before.neighbour_limit, 1024u);
  }
  EXPECT_GT(before.unresolved_hold.count(), 0);
}

}  // namespace
}  // namespace velmora::scanner
