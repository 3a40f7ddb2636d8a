#pragma once
// A few threads working through a queue of bounded length. Work that finds the queue full is
// refused rather than queued, so a caller can answer "busy" instead of piling work up.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

#include "util/worker_pool.hpp"

namespace velmora::util {

class BoundedPool {
 public:
  // At most `threads` threads (started on demand, retired when idle); at most `queue_capacity`
  // tasks wait for one of them.
  BoundedPool(std::size_t threads, std::size_t queue_capacity);
  BoundedPool(const BoundedPool&) = delete;
  BoundedPool& operator=(const BoundedPool&) = delete;

  // Queues `fn` unless `queue_capacity` tasks already wait; false when refused. Exceptions
  // escaping `fn` are logged and swallowed.
  [[nodiscard]] bool TrySubmit(std::function<void()> fn);

 private:
  const std::size_t capacity_;
  // Shared with queued tasks, which may run after a caller's last look at the pool.
  std::shared_ptr<std::atomic<std::size_t>> waiting_;
  WorkerPool pool_;
};

}  // namespace velmora::util
