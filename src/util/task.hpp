#pragma once
// The coroutine type of the hub: every operation that waits for a miner, the cloud or a timer
// suspends as a Task on the shared event loop instead of holding a thread.

// Boost 1.81's awaitable header uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace velmora {

// A coroutine producing T, run on the process's event loop.
template <class T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace velmora
