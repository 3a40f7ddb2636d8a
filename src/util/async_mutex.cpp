#include "util/async_mutex.hpp"

#include <condition_variable>
#include <memory>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/wakeup.hpp"

namespace velmora::util {
namespace {

namespace asio = boost::asio;

// Suspends the caller until `enqueue` hands its resume function to someone who calls it.
template <class Enqueue>
Task<void> SuspendUntilCalled(Enqueue enqueue) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        auto w = std::make_shared<Wakeup<>>(std::move(handler));
        enqueue([w] { w->Fire(); });
      },
      asio::use_awaitable);
}

}  // namespace

Task<AsyncMutex::Guard> AsyncMutex::Lock() {
  if (TryLock()) co_return Guard(this);
  co_await SuspendUntilCalled([this](std::function<void()> resume) {
    bool now = false;
    {
      std::lock_guard lock(mu_);
      if (!locked_) {
        locked_ = true;
        now = true;
      } else {
        waiters_.push_back(std::move(resume));
      }
    }
    if (now) resume();
  });
  // The lock was handed over with the wakeup.
  co_return Guard(this);
}

bool AsyncMutex::TryLock() {
  std::lock_guard lock(mu_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

void AsyncMutex::Unlock() {
  std::function<void()> next;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next();
}

void AsyncWaitGroup::Add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
}

void AsyncWaitGroup::Done() {
  std::deque<std::function<void()>> ready;
  {
    std::lock_guard lock(mu_);
    if (--count_ > 0) return;
    ready.swap(waiters_);
  }
  for (auto& fn : ready) fn();
}

Task<void> AsyncWaitGroup::Wait() {
  {
    std::lock_guard lock(mu_);
    if (count_ <= 0) co_return;
  }
  co_await SuspendUntilCalled([this](std::function<void()> resume) {
    {
      std::lock_guard lock(mu_);
      if (count_ > 0) {
        waiters_.push_back(std::move(resume));
        return;
      }
    }
    resume();
  });
}

void AsyncWaitGroup::BlockingWait() {
  struct Signal {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto signal = std::make_shared<Signal>();
  {
    std::lock_guard lock(mu_);
    if (count_ <= 0) return;
    waiters_.push_back([signal] {
      std::lock_guard l(signal->mu);
      signal->done = true;
      signal->cv.notify_all();
    });
  }
  std::unique_lock l(signal->mu);
  signal->cv.wait(l, [&] { return signal->done; });
}

int AsyncWaitGroup::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

}  // namespace velmora::util
