#include "util/event_loop.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "logger/logger.hpp"
#include "util/blocking.hpp"
#include "util/event_loop_asio.hpp"
#include "util/http_client.hpp"
#include "util/run_sync.hpp"

namespace velmora::util {

namespace asio = boost::asio;

struct EventLoop::Impl {
  explicit Impl(int n) : threads(n < 1 ? 1 : n) {}

  int threads;
  asio::io_context ctx;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::mutex mu;  // guards `pool` and `work` (Start/Stop)
  std::vector<std::thread> pool;
  bool shared = false;  // the process's loop, where the blocking pool posts its completions
};

EventLoop::EventLoop(int threads) : impl_(std::make_unique<Impl>(threads)) {
  Start();
}

EventLoop::~EventLoop() {
  Stop();
  // Blocking work still running posts its completion to this loop's context: let it finish
  // first, or leave the context to the process's end rather than race with it.
  if (impl_->shared && !WaitBlockingIdle(std::chrono::seconds(2))) (void)impl_.release();
}

EventLoop& EventLoop::Default() {
  // libcurl (and OpenSSL under it) set up first: their exit handlers then run after the loop's
  // threads, which use them, have been joined.
  static const bool curl_ready = InitCurlGlobal().has_value();
  (void)curl_ready;
  // Destroyed at exit, after which no connection is left to serve.
  static EventLoop loop(kDefaultThreads);
  static const bool marked = (loop.impl_->shared = true);
  (void)marked;
  return loop;
}

void EventLoop::Post(std::function<void()> fn) {
  asio::post(impl_->ctx, std::move(fn));
}

void EventLoop::Spawn(Task<void> task) {
  asio::co_spawn(impl_->ctx, std::move(task), [](const std::exception_ptr& e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      LOG_ERROR("task ended by an exception: ", ex.what());
    } catch (...) {
      LOG_ERROR("task ended by an unknown exception");
    }
  });
}

void EventLoop::RunVoid(Task<void> task) {
  RunSync(impl_->ctx, std::move(task));
}

void EventLoop::Start() {
  std::lock_guard lock(impl_->mu);
  if (!impl_->pool.empty()) return;
  impl_->ctx.restart();
  impl_->work.emplace(impl_->ctx.get_executor());
  for (int i = 0; i < impl_->threads; ++i) {
    impl_->pool.emplace_back([this] { impl_->ctx.run(); });
  }
}

void EventLoop::Stop() {
  std::vector<std::thread> pool;
  {
    std::lock_guard lock(impl_->mu);
    impl_->work.reset();
    impl_->ctx.stop();
    pool.swap(impl_->pool);
  }
  for (auto& t : pool) {
    // A loop thread cannot wait for itself; it ends when its handler returns.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

bool EventLoop::RunningInThisThread() const {
  return impl_->ctx.get_executor().running_in_this_thread();
}

int EventLoop::threads() const {
  return impl_->threads;
}

asio::io_context& IoContext(EventLoop& loop) {
  return loop.impl_->ctx;
}

}  // namespace velmora::util
