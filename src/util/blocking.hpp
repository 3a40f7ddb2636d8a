#pragma once
// Short blocking work (store calls, a file read) from a coroutine: it runs on a small fixed pool
// of threads while the coroutine is suspended, so the event loop's threads never block.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "util/task.hpp"

namespace velmora::util {

// Threads of the blocking pool; store calls are short and serialised by the store anyway.
inline constexpr int kBlockingThreads = 4;

// Waits until the blocking pool has no work queued or running, at most `limit`; true when idle.
// Whatever the pool's work posts to afterwards can then be torn down safely.
bool WaitBlockingIdle(std::chrono::milliseconds limit);

// Runs `fn` on the blocking pool and resumes the caller with nothing once it returned.
[[nodiscard]] Task<void> OffLoopVoid(std::function<void()> fn);

// Runs `fn` on the blocking pool and resumes the caller with its result.
template <class F>
[[nodiscard]] Task<std::invoke_result_t<F&>> OffLoop(F fn) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await OffLoopVoid(std::move(fn));
  } else {
    // Owned with the job, which a pool thread may still run after this frame is gone.
    struct Job {
      F fn;
      std::optional<R> out;
    };
    auto job = std::make_shared<Job>(Job{std::move(fn), std::nullopt});
    // Named: g++ 12 destroys a capturing lambda temporary of a co_await expression twice.
    std::function<void()> run = [job] { job->out.emplace(job->fn()); };
    co_await OffLoopVoid(std::move(run));
    co_return std::move(*job->out);
  }
}

}  // namespace velmora::util
