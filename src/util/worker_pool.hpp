#pragma once
// Blocking work (miner requests, store calls, cloud requests, command handlers) runs here, never on
// the event loop. Threads are started on demand up to a cap and retire after a spell of idleness,
// so a farm of healthy miners needs only a handful while a few hung ones cannot starve the rest.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace velmora::util {

class WorkerPool {
 public:
  // Upper bound of threads of the shared pool.
  static constexpr std::size_t kDefaultMaxThreads = 512;
  // An idle thread ends after this long without work.
  static constexpr std::chrono::milliseconds kDefaultIdle{10000};

  explicit WorkerPool(std::size_t max_threads = kDefaultMaxThreads,
                      std::chrono::milliseconds idle = kDefaultIdle);
  // Runs the queued work to the end, then joins every thread.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The process-wide pool (never destroyed, so work may still run during exit).
  static WorkerPool& Default();

  // Queues `fn`; starts a thread when none is idle and the cap allows. Exceptions escaping `fn`
  // are logged and swallowed so one failing task cannot take the process down.
  void Submit(std::function<void()> fn);

  // Threads alive now.
  [[nodiscard]] std::size_t threads() const;
  // Largest number of threads alive at once since construction.
  [[nodiscard]] std::size_t peak_threads() const;
  // Tasks queued or running.
  [[nodiscard]] std::size_t pending() const;

  // Shared with the threads, which may outlive a Submit caller's view of the pool.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmora::util
