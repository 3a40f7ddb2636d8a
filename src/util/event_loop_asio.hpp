#pragma once
// The I/O context behind an EventLoop, for the few sources that use Asio directly.

#include <boost/asio/io_context.hpp>

#include "util/event_loop.hpp"

namespace velmora::util {

// The loop's I/O context; handlers and timers bound to it run on the loop's threads.
boost::asio::io_context& IoContext(EventLoop& loop);

}  // namespace velmora::util
