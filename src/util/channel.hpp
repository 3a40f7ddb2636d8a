#pragma once
// An unbuffered hand-over: a send completes only when a receiver has taken the value.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace velmora::util {

template <class T>
class Rendezvous {
 public:
  // Blocks until a receiver has taken `value`. Concurrent senders queue behind each other.
  void Send(T value) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !slot_.has_value(); });
    slot_ = std::move(value);
    const uint64_t ticket = ++sent_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return taken_ >= ticket; });
  }

  // Blocks until a sender offers a value and takes it.
  T Receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slot_.has_value(); });
    return TakeLocked();
  }

  // As Receive, giving up after `timeout`.
  template <class Rep, class Period>
  std::optional<T> ReceiveFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return slot_.has_value(); })) return std::nullopt;
    return TakeLocked();
  }

 private:
  T TakeLocked() {
    T v = std::move(*slot_);
    slot_.reset();
    ++taken_;
    cv_.notify_all();
    return v;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;
  uint64_t sent_ = 0;
  uint64_t taken_ = 0;
};

}  // namespace velmora::util
