#include "util/bounded.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "util/async_mutex.hpp"

namespace velmora::util {
namespace {

namespace asio = boost::asio;

// What the workers of one RunBounded share.
struct Batch {
  size_t count = 0;
  std::function<Task<void>(size_t)> job;
  std::atomic<size_t> next{0};
  AsyncWaitGroup workers;
  std::mutex mu;
  std::exception_ptr error;  // the first one, under mu
};

Task<void> Worker(std::shared_ptr<Batch> batch) {
  for (size_t i = batch->next++; i < batch->count; i = batch->next++) {
    try {
      co_await batch->job(i);
    } catch (...) {
      std::lock_guard lock(batch->mu);
      if (!batch->error) batch->error = std::current_exception();
    }
  }
  batch->workers.Done();
}

}  // namespace

Task<void> RunBounded(size_t count, size_t bound, std::function<Task<void>(size_t)> job) {
  if (count == 0) co_return;
  auto batch = std::make_shared<Batch>();
  batch->count = count;
  batch->job = std::move(job);
  const size_t workers = std::clamp<size_t>(bound, 1, count);
  batch->workers.Add(static_cast<int>(workers));
  const auto ex = co_await asio::this_coro::executor;
  for (size_t w = 0; w < workers; ++w) asio::co_spawn(ex, Worker(batch), asio::detached);
  co_await batch->workers.Wait();
  if (batch->error) std::rethrow_exception(batch->error);
}

}  // namespace velmora::util
