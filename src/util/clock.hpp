#pragma once
// Time as the routines see it: the steady clock in production, a hand-stepped one in tests, so
// that a routine's test advances five minutes without waiting five minutes.

#include <chrono>
#include <memory>

#include "util/cancel.hpp"
#include "util/task.hpp"

namespace velmora::util {

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  // The current time.
  [[nodiscard]] virtual TimePoint Now() const = 0;
  // Suspends until `deadline`, or until `token` (when given) is cancelled. True when the
  // deadline was reached, false when the sleep was cut short by cancellation.
  [[nodiscard]] virtual Task<bool> SleepUntil(TimePoint deadline, const CancelToken* token) = 0;

  // SleepUntil(Now() + d, token).
  [[nodiscard]] Task<bool> SleepFor(Duration d, const CancelToken* token) {
    return SleepUntil(Now() + d, token);
  }

  // The process's steady clock; its sleeps are timers on the caller's event loop.
  static Clock& Steady();
};

// A clock that moves only when told to; sleepers wake in deadline order as it passes them.
class ManualClock final : public Clock {
 public:
  ManualClock();
  ~ManualClock() override;

  [[nodiscard]] TimePoint Now() const override;
  [[nodiscard]] Task<bool> SleepUntil(TimePoint deadline, const CancelToken* token) override;

  // Moves the time forward by `d`, waking every sleeper whose deadline it reaches.
  void Advance(Duration d);
  // Sleepers waiting now (tests wait for a routine to reach its next sleep).
  [[nodiscard]] size_t Sleepers() const;
  // The earliest deadline a sleeper waits for, or TimePoint::max() when none does.
  [[nodiscard]] TimePoint NextDeadline() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Deadlines of a periodic routine that, like a ticker whose reader was late, drop the ticks that
// passed while work ran rather than firing them in a burst.
class Ticker {
 public:
  // First tick one period after `start`.
  Ticker(Clock::TimePoint start, Clock::Duration period);
  // The next deadline strictly after `now`.
  [[nodiscard]] Clock::TimePoint Next(Clock::TimePoint now);

 private:
  Clock::TimePoint next_;
  Clock::Duration period_;
};

}  // namespace velmora::util
