#pragma once
// The process-wide event loop: one I/O context run by a few threads. Timers, WebSocket
// connections and the network sweep share it; nothing that blocks may run on it.

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "util/task.hpp"

namespace boost::asio {
class io_context;
}

namespace velmora::util {

// One I/O context and the threads that run it.
class EventLoop {
 public:
  // Threads of the shared loop: two carry thousands of connections, and a blocked handler
  // still leaves one running.
  static constexpr int kDefaultThreads = 2;

  // A loop of its own (tests, tools); running from construction.
  explicit EventLoop(int threads = kDefaultThreads);
  // Stops the loop and joins its threads; pending handlers are destroyed without running.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // The shared loop of the process, created and started on first use.
  static EventLoop& Default();

  // Runs `fn` on one of the loop's threads.
  void Post(std::function<void()> fn);
  // Starts `task` on the loop and returns at once; an exception escaping it is logged.
  void Spawn(Task<void> task);
  // Runs `task` on the loop and blocks the calling thread for its result. For callers that are
  // not coroutines; on one of the loop's own threads it would wait for itself, so it throws.
  template <class T>
  T Run(Task<T> task) {
    if constexpr (std::is_void_v<T>) {
      RunVoid(std::move(task));
    } else {
      std::optional<T> out;
      RunVoid(Store(std::move(task), out));
      return std::move(*out);
    }
  }
  // Starts the threads again after Stop (no-op while running).
  void Start();
  // Stops the threads and waits for them; queued work stays queued until Start.
  void Stop();
  // True on one of this loop's threads (code there must never wait for other work).
  [[nodiscard]] bool RunningInThisThread() const;
  // Number of threads the loop runs with.
  [[nodiscard]] int threads() const;

 private:
  template <class T>
  static Task<void> Store(Task<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
  }
  void RunVoid(Task<void> task);

  struct Impl;
  friend boost::asio::io_context& IoContext(EventLoop& loop);
  std::unique_ptr<Impl> impl_;
};

// Runs `task` on the shared loop and blocks the calling thread for its result: the bridge for
// callers that are not coroutines (never a loop thread).
template <class T>
T BlockOn(Task<T> task) {
  return EventLoop::Default().Run(std::move(task));
}

}  // namespace velmora::util
