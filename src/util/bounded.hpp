#pragma once
// Many coroutines side by side, a bounded number at a time: a scan identifying what answered, the
// stored miners coming up.

#include <cstddef>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/task.hpp"

namespace velmora::util {

// Runs `job(i)` for every i below `count`, at most `bound` at once (0 counts as 1), on the
// caller's executor, and resumes once all have ended. An exception escaping a job is rethrown
// here after the others ended.
[[nodiscard]] Task<void> RunBounded(size_t count, size_t bound,
                                    std::function<Task<void>(size_t)> job);

// `fn(item)` for every item, at most `bound` at once; the results in the items' order.
template <class In, class Fn>
[[nodiscard]] Task<std::vector<typename std::invoke_result_t<Fn&, const In&>::value_type>>
BoundedMap(const std::vector<In>& items, size_t bound, Fn fn) {
  using Out = typename std::invoke_result_t<Fn&, const In&>::value_type;
  std::vector<std::optional<Out>> slots(items.size());
  std::function<Task<void>(size_t)> job = [&](size_t i) -> Task<void> {
    slots[i].emplace(co_await fn(items[i]));
  };
  co_await RunBounded(items.size(), bound, std::move(job));
  std::vector<Out> out;
  out.reserve(slots.size());
  for (auto& slot : slots) out.push_back(std::move(*slot));
  co_return out;
}

}  // namespace velmora::util
