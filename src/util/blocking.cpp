#include "util/blocking.hpp"

#include <exception>
#include <memory>
#include <thread>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/wakeup.hpp"
#include "util/worker_pool.hpp"

namespace velmora::util {
namespace {

namespace asio = boost::asio;

WorkerPool& BlockingPool() {
  // Never destroyed: work may still be queued while the process exits.
  static auto* pool = new WorkerPool(kBlockingThreads);
  return *pool;
}

}  // namespace

bool WaitBlockingIdle(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (BlockingPool().pending() != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

Task<void> OffLoopVoid(std::function<void()> fn) {
  // Shared with the pool thread, which may outlive a frame destroyed while it works.
  struct Job {
    std::function<void()> fn;
    std::exception_ptr error;
  };
  auto job = std::make_shared<Job>(Job{std::move(fn), nullptr});
  // Named: g++ 12 destroys a capturing lambda temporary of a co_await expression twice.
  auto start = [job](auto handler) {
    auto w = std::make_shared<Wakeup<>>(std::move(handler));
    BlockingPool().Submit([w, job] {
      try {
        job->fn();
      } catch (...) {
        job->error = std::current_exception();
      }
      w->Fire();
    });
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(start),
                                                                       asio::use_awaitable);
  if (job->error) std::rethrow_exception(job->error);
}

}  // namespace velmora::util
