#pragma once
// A bridge for code that is not a coroutine yet: start a task on an event loop, then cancel it
// or wait for it from a thread of one's own.

#include <memory>
#include <optional>
#include <utility>

#include "util/task.hpp"

namespace boost::asio {
class io_context;
}

namespace velmora::util {

// A task running on a strand of its own; every member may be called from any thread. It must not
// outlive its io_context.
class StartedTask {
 public:
  // Cancels the task (terminal cancellation, delivered on its strand); no-op once it ended.
  void Cancel();
  // Blocks until the task has ended and rethrows what escaped it. Throws std::logic_error on a
  // thread of the task's loop, where waiting could never end.
  void Wait();
  // True once the task has ended.
  [[nodiscard]] bool done() const;

 private:
  struct State;
  friend StartedTask StartTask(boost::asio::io_context& io, Task<void> task);
  explicit StartedTask(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

// Starts `task` on `io`, which other threads must be running.
[[nodiscard]] StartedTask StartTask(boost::asio::io_context& io, Task<void> task);

// Throws std::logic_error when called on a thread running `io`.
void RefuseOnLoopThread(boost::asio::io_context& io);

namespace detail {
template <class T>
Task<void> StoreResult(Task<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}
}  // namespace detail

// Runs `task` on `io` and blocks until it ends; its value, or what escaped it, comes back here.
// Throws std::logic_error on a thread running `io`.
template <class T>
T RunSync(boost::asio::io_context& io, Task<T> task) {
  RefuseOnLoopThread(io);
  std::optional<T> out;
  StartTask(io, detail::StoreResult(std::move(task), out)).Wait();
  return std::move(*out);
}

// Runs `task` on `io` and blocks until it ends. Throws std::logic_error on a thread running `io`.
inline void RunSync(boost::asio::io_context& io, Task<void> task) {
  RefuseOnLoopThread(io);
  StartTask(io, std::move(task)).Wait();
}

}  // namespace velmora::util
