#include "util/cancel.hpp"

#include <condition_variable>
#include <map>
#include <mutex>

namespace velmora::util {

struct CancelToken::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  uint64_t next = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::Cancel() const {
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(state_->mu);
    if (state_->cancelled) return;
    state_->cancelled = true;
    callbacks.swap(state_->callbacks);
  }
  state_->cv.notify_all();
  for (auto& [handle, fn] : callbacks) fn();
}

bool CancelToken::Cancelled() const {
  std::lock_guard lock(state_->mu);
  return state_->cancelled;
}

uint64_t CancelToken::OnCancel(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled) {
      uint64_t h = state_->next++;
      state_->callbacks.emplace(h, std::move(fn));
      return h;
    }
  }
  fn();
  return 0;
}

void CancelToken::Forget(uint64_t handle) const {
  std::lock_guard lock(state_->mu);
  state_->callbacks.erase(handle);
}

bool CancelToken::WaitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->cancelled; });
}

}  // namespace velmora::util
