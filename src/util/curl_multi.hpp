#pragma once
// libcurl's multi-socket interface driven from an io_context: transfers wait on the event loop
// instead of holding a thread. There is one multi per io_context, shared by every client on it,
// so the connection and DNS caches are shared as well.

#include <cstddef>

#include "util/task.hpp"

namespace boost::asio {
class io_context;
}

namespace velmora::util {

// The multi handle of one io_context. Every libcurl multi call runs on one strand, whichever of
// the loop's threads carries it.
class CurlMulti {
 public:
  // What Perform yields when the awaiting coroutine was cancelled.
  static constexpr int kCanceled = -1;

  // The multi of `io`, made on first use and torn down with `io`. Transfers still running then
  // are removed from it before their coroutines are destroyed.
  static CurlMulti& Of(boost::asio::io_context& io);

  // Runs the prepared easy handle `easy` (a CURL*) to completion and yields its CURLcode.
  // Cancelling the awaiting coroutine through its cancellation slot (terminal, partial or total)
  // takes the handle out of the multi and then yields kCanceled. The handle is in the multi only
  // while the caller is suspended here, so its options may point into the caller's frame.
  [[nodiscard]] Task<int> Perform(void* easy);

  // Idle connections kept for reuse, all hosts together (each one holds a descriptor).
  void SetConnectionCacheSize(std::size_t size);
  [[nodiscard]] std::size_t connection_cache_size() const;
  // The size a new multi starts with: a quarter of the descriptor limit, within [16, 1024].
  [[nodiscard]] static std::size_t DefaultConnectionCacheSize();

  // Transfers in the multi now.
  [[nodiscard]] std::size_t transfers() const;
  // Connections open now, busy or idle.
  [[nodiscard]] std::size_t connections() const;
  // Connections opened since the multi was made.
  [[nodiscard]] std::size_t connections_opened() const;

  CurlMulti(const CurlMulti&) = delete;
  CurlMulti& operator=(const CurlMulti&) = delete;

 private:
  struct Impl;
  explicit CurlMulti(Impl& impl) : impl_(impl) {}
  ~CurlMulti() = default;

  Impl& impl_;
};

}  // namespace velmora::util
