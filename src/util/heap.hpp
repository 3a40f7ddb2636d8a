#pragma once
// Handing the allocator's free pages back to the system. The allocator keeps what the hub freed
// for reuse, and over months of bursts (a restart, miners that come back at once) what it keeps
// scattered between live blocks only grows; a box next to the miners has little memory to spare.

#include <functional>

#include "util/cancel.hpp"
#include "util/clock.hpp"
#include "util/task.hpp"

namespace velmora::util {

// Returns every whole free page of every arena to the system.
void ReturnFreeHeap();

// Runs `trim` once per `period` on `clock` until `token` (when given) is cancelled.
[[nodiscard]] Task<void> TrimHeapEvery(Clock& clock, Clock::Duration period,
                                       const CancelToken* token,
                                       std::function<void()> trim = ReturnFreeHeap);

}  // namespace velmora::util
