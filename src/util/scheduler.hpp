#pragma once
// Timers and cancellation for the controller's routines. A single timer thread keeps every
// deadline; what a timer runs goes to the worker pool, so thousands of sleeping routines cost
// one thread and a map entry each.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace velmora::util {

class WorkerPool;

// A cancellation token shared by everything that belongs to one miner's run. Copies share state.
class CancelToken {
 public:
  CancelToken();
  // Cancels; callbacks registered so far run once, on the calling thread. Idempotent.
  void Cancel() const;
  [[nodiscard]] bool Cancelled() const;
  // Registers `fn` to run on cancellation (at once when already cancelled); returns its handle.
  uint64_t OnCancel(std::function<void()> fn) const;
  // Forgets a callback that has not run yet.
  void Forget(uint64_t handle) const;
  // Blocks until cancelled or `timeout` has passed; true when cancelled.
  bool WaitFor(std::chrono::milliseconds timeout) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Deadlines kept by one thread; due work is handed to a worker pool.
class Scheduler {
 public:
  explicit Scheduler(WorkerPool& pool);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // The process-wide scheduler on the shared worker pool.
  static Scheduler& Default();

  // Runs `fn` on the pool after `delay`; returns a handle for Cancel.
  uint64_t After(std::chrono::milliseconds delay, std::function<void()> fn);
  // Drops a timer that has not fired; true when it was dropped (its work will not run).
  bool Cancel(uint64_t handle);
  // Timers pending.
  [[nodiscard]] std::size_t pending() const;

  // Sleeps `delay`, then runs `fn(cancelled)` on the pool. With `cancellable`, cancelling `token`
  // ends the sleep early and `fn(true)` runs at once; otherwise the full delay passes and `fn`
  // is told whether the token was cancelled meanwhile.
  void Sleep(const CancelToken& token, std::chrono::milliseconds delay, bool cancellable,
             std::function<void(bool cancelled)> fn);

  [[nodiscard]] WorkerPool& pool() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velmora::util
