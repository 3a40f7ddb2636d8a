#include "util/scheduler.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "util/worker_pool.hpp"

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

struct Scheduler::State {
  explicit State(WorkerPool& p) : pool(p) {}
  WorkerPool& pool;
  std::mutex mu;
  std::condition_variable cv;
  using Clock = std::chrono::steady_clock;
  // Deadline order; the handle breaks ties in order of arming.
  std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> timers;
  std::unordered_map<uint64_t, Clock::time_point> deadlines;
  uint64_t next = 1;
  bool stopping = false;
  std::thread thread;

  void Loop() {
    std::unique_lock lock(mu);
    while (!stopping) {
      if (timers.empty()) {
        cv.wait(lock);
        continue;
      }
      auto first = timers.begin();
      auto now = Clock::now();
      if (first->first.first > now) {
        // A copy: a Cancel during the wait erases the node the key lives in.
        const Clock::time_point when = first->first.first;
        cv.wait_until(lock, when);
        continue;
      }
      auto fn = std::move(first->second);
      deadlines.erase(first->first.second);
      timers.erase(first);
      pool.Submit(std::move(fn));
    }
  }
};

Scheduler::Scheduler(WorkerPool& pool) : state_(std::make_shared<State>(pool)) {
  state_->thread = std::thread([s = state_.get()] { s->Loop(); });
}

Scheduler::~Scheduler() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  state_->thread.join();
}

Scheduler& Scheduler::Default() {
  static auto* scheduler = new Scheduler(WorkerPool::Default());
  return *scheduler;
}

uint64_t Scheduler::After(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto when = State::Clock::now() + delay;
  uint64_t h;
  bool wake;
  {
    std::lock_guard lock(state_->mu);
    h = state_->next++;
    wake = state_->timers.empty() || when < state_->timers.begin()->first.first;
    state_->timers.emplace(std::make_pair(when, h), std::move(fn));
    state_->deadlines.emplace(h, when);
  }
  if (wake) state_->cv.notify_all();
  return h;
}

bool Scheduler::Cancel(uint64_t handle) {
  std::function<void()> dropped;  // destroyed outside the lock
  std::lock_guard lock(state_->mu);
  auto it = state_->deadlines.find(handle);
  if (it == state_->deadlines.end()) return false;
  auto t = state_->timers.find({it->second, handle});
  if (t != state_->timers.end()) {
    dropped = std::move(t->second);
    state_->timers.erase(t);
  }
  state_->deadlines.erase(it);
  return true;
}

std::size_t Scheduler::pending() const {
  std::lock_guard lock(state_->mu);
  return state_->timers.size();
}

WorkerPool& Scheduler::pool() const {
  return state_->pool;
}

void Scheduler::Sleep(const CancelToken& token, std::chrono::milliseconds delay, bool cancellable,
                      std::function<void(bool cancelled)> fn) {
  if (!cancellable) {
    After(delay, [token, fn = std::move(fn)] { fn(token.Cancelled()); });
    return;
  }
  // Exactly one of the timer and the cancellation runs `fn`: whoever removes the timer first.
  struct Shared {
    std::function<void(bool)> fn;
    uint64_t timer = 0;
    std::mutex mu;
    uint64_t cancel_handle = 0;  // guarded by mu
    bool fired = false;          // guarded by mu
  };
  auto shared = std::make_shared<Shared>();
  shared->fn = std::move(fn);
  shared->timer = After(delay, [shared, token] {
    uint64_t handle;
    {
      std::lock_guard lock(shared->mu);
      shared->fired = true;
      handle = shared->cancel_handle;
    }
    if (handle != 0) token.Forget(handle);
    shared->fn(false);
  });
  auto* self = this;
  uint64_t handle = token.OnCancel([shared, self] {
    if (self->Cancel(shared->timer)) self->pool().Submit([shared] { shared->fn(true); });
  });
  bool forget = false;
  {
    std::lock_guard lock(shared->mu);
    if (shared->fired) {
      forget = true;
    } else {
      shared->cancel_handle = handle;
    }
  }
  if (forget && handle != 0) token.Forget(handle);
}

}  // namespace velmora::util
