// Coroutines side by side with a bound: results in input order, never more at once than the
// bound, and the first failure handed back once all ended.
#include "util/bounded.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "util/clock.hpp"
#include "util/event_loop.hpp"

namespace velmora::util {
namespace {

using namespace std::chrono_literals;

// Each call sleeps on the hand-stepped clock, so calls overlap exactly as far as the bound lets
// them; `peak` is the most that were running at once.
struct Probe {
  ManualClock clock;
  std::atomic<int> active{0};
  std::atomic<int> peak{0};

  Task<std::string> Call(int v) {
    const int now = ++active;
    for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
    }
    (void)co_await clock.SleepFor(1s, nullptr);
    --active;
    if (v < 0) throw std::runtime_error("boom");
    co_return "ip" + std::to_string(v);
  }
};

// Advances the probe's clock until the task ends (each step wakes the calls then asleep).
template <class T>
T RunStepping(Probe& probe, Task<T> task) {
  std::atomic<bool> done{false};
  std::thread stepper([&] {
    while (!done) {
      probe.clock.Advance(1s);
      std::this_thread::sleep_for(1ms);
    }
  });
  struct Join {
    std::atomic<bool>& done;
    std::thread& t;
    ~Join() {
      done = true;
      t.join();
    }
  } join{done, stepper};
  return BlockOn(std::move(task));
}

TEST(BoundedMapTest, KeepsInputOrderAndTheBound) {
  struct Case {
    size_t items;
    size_t bound;
    int peak;  // the most running at once
  };
  for (const Case& c : std::vector<Case>{{40, 4, 4}, {3, 10, 3}, {2, 0, 1}, {0, 4, 0}}) {
    SCOPED_TRACE(std::to_string(c.items) + " items, bound " + std::to_string(c.bound));
    Probe probe;
    std::vector<int> items(c.items);
    for (size_t i = 0; i < c.items; ++i) items[i] = static_cast<int>(i);
    auto out =
        RunStepping(probe, BoundedMap(items, c.bound, [&](const int& v) { return probe.Call(v); }));
    ASSERT_EQ(out.size(), c.items);
    for (size_t i = 0; i < c.items; ++i) EXPECT_EQ(out[i], "ip" + std::to_string(i));
    EXPECT_EQ(probe.peak.load(), c.peak);
  }
}

TEST(BoundedMapTest, HandsBackTheFirstFailureOnceAllEnded) {
  Probe probe;
  EXPECT_THROW(RunStepping(probe, BoundedMap(std::vector<int>{1, 2, -1, 4, 5}, 2,
                                             [&](const int& v) { return probe.Call(v); })),
               std::runtime_error);
  EXPECT_EQ(probe.active.load(), 0) << "every call ended before the failure came back";
}

}  // namespace
}  // namespace velmora::util
