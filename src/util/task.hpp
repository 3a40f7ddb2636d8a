#pragma once
// The coroutine type of the hub: every operation that waits for a miner, the cloud or a timer
// suspends as a Task on the shared event loop instead of holding a thread.

// Boost 1.81's awaitable header uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace velmora {

// A coroutine producing T, run on the process's event loop.
//
// g++ 12 miscompiles some coroutine shapes; write around them:
// - a lambda with by-copy captures, made as a temporary inside a co_await expression, is
//   destroyed twice: name it in a local and move it in ([&] and [this] captures are safe);
// - a co_await inside a conditional operator can corrupt the result: use if/else;
// - no plain C array locals and no braced initialiser lists inside a co_await expression:
//   use std::array, and build the value in a local first;
// - a member call on an awaited temporary in a condition, `if ((co_await f()).has_value())`,
//   was seen to stop the process (SIGILL): await into a local first;
// - a spawned member coroutine starts later: whoever spawns it keeps its object alive.
template <class T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace velmora
