#pragma once
// A lock for coroutines: waiting for it suspends the coroutine, never the thread, so it may be
// held across a miner request. Waiters get it in arrival order.

#include <deque>
#include <functional>
#include <mutex>

#include "util/task.hpp"

namespace velmora::util {

class AsyncMutex {
 public:
  // Releases the lock when it goes out of scope.
  class Guard {
   public:
    explicit Guard(AsyncMutex* mu) : mu_(mu) {}
    Guard(Guard&& other) noexcept : mu_(std::exchange(other.mu_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (mu_ != nullptr) mu_->Unlock();
    }

   private:
    AsyncMutex* mu_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Suspends until the lock is this caller's.
  [[nodiscard]] Task<Guard> Lock();
  // Takes the lock when it is free; a Guard that holds nothing otherwise is not given.
  [[nodiscard]] bool TryLock();
  // Hands the lock to the next waiter, or frees it.
  void Unlock();

 private:
  std::mutex mu_;
  bool locked_ = false;
  std::deque<std::function<void()>> waiters_;
};

// Counts running tasks; Wait suspends until the count is back at zero.
class AsyncWaitGroup {
 public:
  AsyncWaitGroup() = default;
  AsyncWaitGroup(const AsyncWaitGroup&) = delete;
  AsyncWaitGroup& operator=(const AsyncWaitGroup&) = delete;

  void Add(int n);
  // One task ended; at zero every waiter resumes.
  void Done();
  // Suspends until the count is zero (at once when it is).
  [[nodiscard]] Task<void> Wait();
  // Blocks the calling thread (never a loop thread) until the count is zero.
  void BlockingWait();
  [[nodiscard]] int Count() const;

 private:
  mutable std::mutex mu_;
  int count_ = 0;
  std::deque<std::function<void()>> waiters_;
};

}  // namespace velmora::util
