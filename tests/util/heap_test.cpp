#include "util/heap.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/event_loop.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMORA_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELMORA_OWN_ALLOCATOR 1
#endif
#endif

namespace velmora::util {
namespace {

using namespace std::chrono_literals;

[[maybe_unused]] size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t total = 0;
  size_t resident = 0;
  statm >> total >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// Freed blocks between live ones stay with the allocator until they are handed back.
TEST(Heap, FreePagesBetweenLiveBlocksGoBackToTheSystem) {
#ifdef VELMORA_OWN_ALLOCATOR
  GTEST_SKIP() << "the sanitizer's allocator keeps its own pages";
#else
  constexpr size_t kBlock = 32 * 1024;  // below the size the allocator maps on its own
  constexpr size_t kBlocks = 2048;      // 64 MiB
  std::vector<void*> freed;
  std::vector<void*> pins;
  for (size_t i = 0; i < kBlocks; ++i) {
    void* big = std::malloc(kBlock);
    ASSERT_NE(big, nullptr);
    std::memset(big, 0x5a, kBlock);
    freed.push_back(big);
    pins.push_back(std::malloc(64));
  }
  for (void* p : freed) std::free(p);
  const size_t before = ResidentBytes();
  ReturnFreeHeap();
  const size_t after = ResidentBytes();
  for (void* p : pins) std::free(p);
  EXPECT_GT(before, after + 32 * 1024 * 1024)
      << "resident before " << before << " bytes, after " << after;
#endif
}

TEST(Heap, TrimsOncePerPeriodUntilCancelled) {
  EventLoop loop(2);
  ManualClock clock;
  CancelToken token;
  std::atomic<int> trims{0};
  std::atomic<bool> ended{false};
  auto run = [&]() -> Task<void> {
    co_await TrimHeapEvery(clock, 1min, &token, [&] { ++trims; });
    ended = true;
  };
  loop.Spawn(run());
  auto eventually = [](auto done) {
    for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(1ms);
    return done();
  };
  ASSERT_TRUE(eventually([&] { return clock.Sleepers() == 1; }));
  clock.Advance(59s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(trims.load(), 0);
  clock.Advance(1s);
  ASSERT_TRUE(eventually([&] { return trims.load() == 1 && clock.Sleepers() == 1; }));
  // A late tick is not made up twice.
  clock.Advance(3min);
  ASSERT_TRUE(eventually([&] { return trims.load() == 2 && clock.Sleepers() == 1; }));
  token.Cancel();
  ASSERT_TRUE(eventually([&] { return ended.load(); }));
  EXPECT_EQ(trims.load(), 2);
}

}  // namespace
}  // namespace velmora::util
