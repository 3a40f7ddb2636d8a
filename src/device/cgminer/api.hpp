#pragma once
// Client of the miners' cgminer TCP JSON API, and the connection seam it dials through.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"
#include "util/task.hpp"

namespace velmora::device::cgminer {

// A point on the monotonic clock; Deadline{} means "no deadline".
using Deadline = std::chrono::steady_clock::time_point;

// Largest reply the client accepts; a miner never sends anything near it.
inline constexpr size_t kMaxReplyBytes = size_t{16} << 20;

// A decoded reply, shared by everything that reads it during one update.
using JsonRef = std::shared_ptr<const nlohmann::json>;

// One open stream connection. Reads and writes suspend the caller, never a thread.
class Conn {
 public:
  virtual ~Conn() = default;
  // Writes all of `data`, or fails.
  [[nodiscard]] virtual Task<Status> Write(std::string data) = 0;
  // Reads at most `size` bytes into `buf`; 0 means the peer closed the stream.
  [[nodiscard]] virtual Task<Result<size_t>> Read(char* buf, size_t size) = 0;
  // One deadline for every later read and write; Deadline{} clears it. Passing it fails with a
  // kTimeout error.
  [[nodiscard]] virtual Status SetDeadline(Deadline deadline) = 0;
  // Closes the connection; a second close fails.
  [[nodiscard]] virtual Status Close() = 0;
};

// Connection maker: the seam tests replace.
class Dialer {
 public:
  virtual ~Dialer() = default;
  // Opens a connection to `address` ("host:port", IPv6 hosts in brackets) over `network` ("tcp").
  [[nodiscard]] virtual Task<Result<std::unique_ptr<Conn>>> Dial(std::string network,
                                                                 std::string address) = 0;
};

// The platform's TCP dialer: connects on the caller's event loop, bounded by the connect
// time-out. Host names are resolved on the blocking pool; miners are stored by address.
class NetDialer final : public Dialer {
 public:
  // `connect_timeout` of zero waits as long as the system does.
  explicit NetDialer(std::chrono::nanoseconds connect_timeout) : timeout_(connect_timeout) {}
  // Opens a TCP connection ("tcp", "tcp4" or "tcp6").
  [[nodiscard]] Task<Result<std::unique_ptr<Conn>>> Dial(std::string network,
                                                         std::string address) override;
  // The connect time-out given at construction.
  [[nodiscard]] std::chrono::nanoseconds connect_timeout() const { return timeout_; }

 private:
  std::chrono::nanoseconds timeout_;
};

// "host:port"; a host holding a colon (an IPv6 literal) is put in brackets.
std::string JoinHostPort(std::string_view host, int port);

// now + d, saturating instead of overflowing for very long time-outs.
Deadline DeadlineAfter(std::chrono::nanoseconds d);

// Opens the connection of one exchange and sets its one deadline, now + timeoutRequest.
[[nodiscard]] Task<Result<std::unique_ptr<Conn>>> cgminerTCPConnect(
    std::string host, int port, Dialer& dialer, std::chrono::nanoseconds timeoutRequest);

// The request bytes for `command` with the members of `parameters` (a JSON object) beside it:
// compact, keys ascending, no terminator.
[[nodiscard]] Result<std::string> EncodeCgminerRequest(
    const std::string& command, const std::optional<nlohmann::json>& parameters);

// One API exchange on a fresh connection: sends `command` (with the members of `parameters`, a
// JSON object, beside it) and returns the decoded reply object. Numbers come back as doubles.
[[nodiscard]] Task<Result<JsonRef>> sendReadCGminerCommandInternal(
    std::string host, int port, Dialer& dialer, std::chrono::nanoseconds timeoutRequest,
    std::string command, std::optional<nlohmann::json> parameters);

}  // namespace velmora::device::cgminer
