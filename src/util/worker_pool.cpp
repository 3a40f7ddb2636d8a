#include "util/worker_pool.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "logger/logger.hpp"

namespace velmora::util {

struct WorkerPool::State {
  std::mutex mu;
  std::condition_variable work_cv;
  std::condition_variable exit_cv;
  std::deque<std::function<void()>> queue;
  std::size_t max_threads = 0;
  std::chrono::milliseconds idle{0};
  std::size_t threads = 0;
  std::size_t idle_threads = 0;
  std::size_t running = 0;
  std::size_t peak = 0;
  bool stopping = false;
};

namespace {

void RunTask(std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    LOG_ERROR("worker task failed:", e.what());
  } catch (...) {
    LOG_ERROR("worker task failed");
  }
}

void WorkerMain(std::shared_ptr<WorkerPool::State> s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    if (!s->queue.empty()) {
      auto fn = std::move(s->queue.front());
      s->queue.pop_front();
      ++s->running;
      lock.unlock();
      RunTask(fn);
      fn = nullptr;  // captured state dies outside the lock
      lock.lock();
      --s->running;
      continue;
    }
    if (s->stopping) break;
    ++s->idle_threads;
    bool woke =
        s->work_cv.wait_for(lock, s->idle, [&] { return !s->queue.empty() || s->stopping; });
    --s->idle_threads;
    if (!woke) break;  // idle too long: retire
  }
  --s->threads;
  s->exit_cv.notify_all();
}

}  // namespace

WorkerPool::WorkerPool(std::size_t max_threads, std::chrono::milliseconds idle)
    : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
  state_->idle = idle;
}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  state_->work_cv.notify_all();
  state_->exit_cv.wait(lock, [&] { return state_->threads == 0; });
}

WorkerPool& WorkerPool::Default() {
  static auto* pool = new WorkerPool();
  return *pool;
}

void WorkerPool::Submit(std::function<void()> fn) {
  std::unique_lock lock(state_->mu);
  state_->queue.push_back(std::move(fn));
  // Every queued task needs an idle thread of its own, or a new one.
  if (state_->idle_threads >= state_->queue.size()) {
    state_->work_cv.notify_one();
    return;
  }
  if (state_->threads < state_->max_threads) {
    ++state_->threads;
    if (state_->threads > state_->peak) state_->peak = state_->threads;
    std::thread(WorkerMain, state_).detach();
  }
  state_->work_cv.notify_one();
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

std::size_t WorkerPool::peak_threads() const {
  std::lock_guard lock(state_->mu);
  return state_->peak;
}

std::size_t WorkerPool::pending() const {
  std::lock_guard lock(state_->mu);
  return state_->queue.size() + state_->running;
}

}  // namespace velmora::util
