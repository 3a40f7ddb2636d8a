#include "util/bounded_pool.hpp"

namespace velmora::util {

BoundedPool::BoundedPool(std::size_t threads, std::size_t queue_capacity)
    : capacity_(queue_capacity),
      waiting_(std::make_shared<std::atomic<std::size_t>>(0)),
      pool_(threads) {}

bool BoundedPool::TrySubmit(std::function<void()> fn) {
  if (waiting_->fetch_add(1) >= capacity_) {
    waiting_->fetch_sub(1);
    return false;
  }
  pool_.Submit([waiting = waiting_, fn = std::move(fn)] {
    waiting->fetch_sub(1);
    fn();
  });
  return true;
}

}  // namespace velmora::util
