#pragma once
// The local web service's lifetime: Run on an address, Close gracefully, and the restart signal.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "util/mailbox.hpp"
#include "util/result.hpp"

namespace velmora::server {

// Port the service falls back to when neither the stored port nor the previous one can be used.
inline constexpr int kDefaultPort = 8081;

// What one connection may take of the service, and for how long.
struct Limits {
  // The headers of a request must be in this long after its first byte (after the connection was
  // opened, for its first request).
  std::chrono::milliseconds header{10000};
  // A kept-alive connection with no request in it is closed after this long.
  std::chrono::milliseconds idle{60000};
  // A body, or an answer, may take this long plus one second per `min_rate` bytes of it.
  std::chrono::milliseconds transfer{10000};
  std::size_t min_rate = std::size_t{32} * 1024;
  // A request waits this long at most for a handler thread; then it is answered 503.
  std::chrono::milliseconds queue_wait{30000};
  // Close waits this long for requests in progress, then closes their connections.
  std::chrono::milliseconds shutdown{5000};
  // Connections held at once, in all and from one peer address.
  std::size_t max_connections = 4096;
  std::size_t max_per_peer = 256;
};

// The limits of the service from its next Run on (tests shorten them).
void SetLimits(const Limits& limits);

// The restart signal: one true per settings change. Sending never waits; the entry point takes
// the values one by one.
util::Mailbox<bool>& RestartChannel();

// Starts serving on "host:port" on the shared event loop and returns at once with the port it
// listens on. When that port cannot be used it logs why and falls back to the port it listened on
// before, then to kDefaultPort; when none can be used it logs that, answers 0 and tries again
// every 10 s.
int Run(const std::string& address);

// Stops accepting, closes the connections that are not in a request and waits at most 5 s for the
// requests in progress; then closes whatever connections are left.
void Close();

// Whether the service could listen on `host`:`port` now: always for the port it listens on
// already, otherwise when a bind succeeds. The error names the reason ("address already in use").
[[nodiscard]] Status CheckListen(const std::string& host, int64_t port);

}  // namespace velmora::server
