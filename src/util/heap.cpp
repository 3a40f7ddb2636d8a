#include "util/heap.hpp"

#include <malloc.h>

namespace velmora::util {

void ReturnFreeHeap() {
  (void)::malloc_trim(0);
}

Task<void> TrimHeapEvery(Clock& clock, Clock::Duration period, const CancelToken* token,
                         std::function<void()> trim) {
  Ticker ticker(clock.Now(), period);
  for (;;) {
    const bool reached = co_await clock.SleepUntil(ticker.Next(clock.Now()), token);
    if (!reached) co_return;
    trim();
  }
}

}  // namespace velmora::util
