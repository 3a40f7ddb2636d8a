#pragma once
// A hand-over whose sender never waits: values queue up to a fixed number and a receiver takes
// them in order. Meant for signals sent from threads that must not block (request handlers, the
// event loop) to one that waits for them.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace velmora::util {

template <class T>
class Mailbox {
 public:
  // At most `capacity` values wait for a receiver.
  explicit Mailbox(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Queues `value` and returns at once; false (and the value dropped) when the mailbox is full.
  bool Send(T value) {
    {
      std::lock_guard lock(mu_);
      if (values_.size() >= capacity_) return false;
      values_.push_back(std::move(value));
    }
    cv_.notify_one();
    return true;
  }

  // Blocks until a value is there and takes the oldest.
  T Receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !values_.empty(); });
    return TakeLocked();
  }

  // As Receive, giving up after `timeout`.
  template <class Rep, class Period>
  std::optional<T> ReceiveFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !values_.empty(); })) return std::nullopt;
    return TakeLocked();
  }

 private:
  T TakeLocked() {
    T v = std::move(values_.front());
    values_.pop_front();
    return v;
  }

  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> values_;
};

}  // namespace velmora::util
