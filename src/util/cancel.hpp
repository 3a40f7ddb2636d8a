#pragma once
// Cancellation of everything that belongs to one miner's run.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace velmora::util {

// A cancellation token shared by everything that belongs to one miner's run. Copies share state.
class CancelToken {
 public:
  CancelToken();
  // Cancels; callbacks registered so far run once, on the calling thread. Idempotent.
  void Cancel() const;
  [[nodiscard]] bool Cancelled() const;
  // Registers `fn` to run on cancellation (at once when already cancelled); returns its handle.
  uint64_t OnCancel(std::function<void()> fn) const;
  // Forgets a callback that has not run yet.
  void Forget(uint64_t handle) const;
  // Blocks until cancelled or `timeout` has passed; true when cancelled.
  bool WaitFor(std::chrono::milliseconds timeout) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velmora::util
