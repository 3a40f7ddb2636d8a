// The coroutine primitives: clocks, the async lock, the wait group, blocking work off the loop,
// and running a task from a plain thread.
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/async_mutex.hpp"
#include "util/blocking.hpp"
#include "util/clock.hpp"
#include "util/event_loop.hpp"

namespace velmora::util {
namespace {

using namespace std::chrono_literals;
using util::EventLoop;

// Polls `done` for up to five seconds of real time (tasks run on the loop's threads).
template <class Pred>
bool Eventually(Pred done) {
  for (int i = 0; i < 5000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

TEST(ManualClockTest, SleepersWakeInDeadlineOrderWhenTimePassesThem) {
  EventLoop loop(2);
  ManualClock clock;
  std::mutex mu;
  std::vector<std::string> woke;
  auto sleeper = [&](Clock::Duration d, std::string name) -> Task<void> {
    const bool reached = co_await clock.SleepFor(d, nullptr);
    std::lock_guard lock(mu);
    woke.push_back(name + (reached ? "" : " cut"));
  };
  loop.Spawn(sleeper(5min, "five"));
  loop.Spawn(sleeper(1min, "one"));
  ASSERT_TRUE(Eventually([&] { return clock.Sleepers() == 2; }));

  clock.Advance(59s);
  std::this_thread::sleep_for(20ms);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(woke.empty());
  }
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return clock.Sleepers() == 1; }));
  // Woken is not yet resumed: with two loop threads the later sleeper could overtake it.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return woke.size() == 1;
  }));
  clock.Advance(10min);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return woke.size() == 2;
  }));
  EXPECT_EQ(woke, (std::vector<std::string>{"one", "five"}));
}

TEST(ManualClockTest, CancellationEndsASleepAndATokenCancelledBeforeSleepingSkipsIt) {
  EventLoop loop(2);
  ManualClock clock;
  CancelToken token;
  std::atomic<int> results{-1};
  // Named, not a temporary: the coroutine reads its captures through the closure.
  auto sleeper = [&]() -> Task<void> { results = (co_await clock.SleepFor(1h, &token)) ? 1 : 0; };
  loop.Spawn(sleeper());
  ASSERT_TRUE(Eventually([&] { return clock.Sleepers() == 1; }));
  token.Cancel();
  ASSERT_TRUE(Eventually([&] { return results.load() == 0; }));
  EXPECT_EQ(clock.Sleepers(), 0U);

  // Already cancelled: returns at once without queueing.
  EXPECT_FALSE(loop.Run(clock.SleepFor(1h, &token)));
  // A deadline already reached returns at once.
  EXPECT_TRUE(loop.Run(clock.SleepFor(0s, nullptr)));
}

TEST(SteadyClockTest, ShortSleepReachesItsDeadlineAndCancellationCutsALongOne) {
  EventLoop loop(2);
  Clock& clock = Clock::Steady();
  const auto before = clock.Now();
  EXPECT_TRUE(loop.Run(clock.SleepFor(20ms, nullptr)));
  EXPECT_GE(clock.Now() - before, 20ms);

  CancelToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    token.Cancel();
  });
  EXPECT_FALSE(loop.Run(clock.SleepFor(1h, &token)));
  canceller.join();
}

TEST(TickerTest, TicksComeOnePeriodApartAndMissedOnesAreDropped) {
  const Clock::TimePoint t0{};
  struct Case {
    Clock::Duration now;   // time of the call, from t0
    Clock::Duration next;  // expected deadline, from t0
  };
  Ticker ticker(t0, 5s);
  for (const Case& c : std::vector<Case>{
           {0s, 5s}, {5s, 10s}, {6s, 10s}, {27s, 30s}, {30s, 35s}, {35s + 1ns, 40s}}) {
    EXPECT_EQ(ticker.Next(t0 + c.now), t0 + c.next) << "at " << c.now.count() << " ns";
  }
}

TEST(AsyncMutexTest, HolderKeepsTheLockAcrossSuspensionAndWaitersFollowInArrivalOrder) {
  EventLoop loop(2);
  ManualClock clock;
  AsyncMutex mu;
  std::mutex log_mu;
  std::vector<std::string> log;
  auto note = [&](std::string s) {
    std::lock_guard lock(log_mu);
    log.push_back(std::move(s));
  };
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  auto worker = [&](std::string name, bool sleeps) -> Task<void> {
    auto guard = co_await mu.Lock();
    if (++inside > 1) overlap = true;
    note(name + " in");
    if (sleeps) (void)co_await clock.SleepFor(1s, nullptr);
    note(name + " out");
    --inside;
  };
  loop.Spawn(worker("a", true));
  ASSERT_TRUE(Eventually([&] { return clock.Sleepers() == 1; }));
  loop.Spawn(worker("b", false));
  std::this_thread::sleep_for(10ms);
  loop.Spawn(worker("c", false));
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(mu.TryLock());
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(log_mu);
    return log.size() == 6;
  }));
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(log, (std::vector<std::string>{"a in", "a out", "b in", "b out", "c in", "c out"}));
  EXPECT_TRUE(mu.TryLock());
  mu.Unlock();
}

TEST(AsyncWaitGroupTest, WaitResumesWhenTheLastTaskIsDone) {
  EventLoop loop(2);
  AsyncWaitGroup wg;
  wg.Add(2);
  std::atomic<bool> resumed{false};
  auto waiter = [&]() -> Task<void> {
    co_await wg.Wait();
    resumed = true;
  };
  loop.Spawn(waiter());
  wg.Done();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(resumed.load());
  wg.Done();
  EXPECT_TRUE(Eventually([&] { return resumed.load(); }));
  EXPECT_EQ(wg.Count(), 0);
  // Nothing counted: no wait at all, from a coroutine or a thread.
  loop.Run(wg.Wait());
  wg.BlockingWait();
}

TEST(OffLoopTest, BlockingWorkRunsOffTheLoopAndHandsBackItsResultOrException) {
  EventLoop loop(2);
  auto task = [&]() -> Task<std::string> {
    const bool on_loop = co_await OffLoop([&] { return loop.RunningInThisThread(); });
    co_return on_loop ? "on the loop" : "off the loop";
  };
  EXPECT_EQ(loop.Run(task()), "off the loop");
  EXPECT_THROW(loop.Run(OffLoop([]() -> int { throw std::runtime_error("store is gone"); })),
               std::runtime_error);
  // A pool thread may still be leaving its hand-over to this loop, which goes with the test.
  EXPECT_TRUE(WaitBlockingIdle(std::chrono::seconds(5)));
}

Task<void> Nothing() {
  co_return;
}

TEST(EventLoopRunTest, RefusesToWaitOnItsOwnThread) {
  EventLoop loop(1);
  std::atomic<int> outcome{0};
  loop.Post([&] {
    try {
      loop.Run(Nothing());
      outcome = 1;
    } catch (const std::logic_error&) {
      outcome = 2;
    }
  });
  EXPECT_TRUE(Eventually([&] { return outcome.load() == 2; }));
}

}  // namespace
}  // namespace velmora::util
