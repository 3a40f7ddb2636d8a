#pragma once
// The TCP sweep for miners: asynchronous connects to the miners' API port on the process's event
// loop, as many at a time and started as fast as the machine allows, and a bounded parallel map
// for identifying what answered.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "scanner/ip_range.hpp"
#include "scanner/sweep_budget.hpp"
#include "util/result.hpp"

namespace boost::asio {
class io_context;
}

namespace velmora::scanner {

// The miners' API port.
inline constexpr int kScanPort = 4028;
// Connection time-out of one probe.
inline constexpr std::chrono::seconds kScanTimeout{1};
// How long a sweep waits for a descriptor while none of its own probes is open.
inline constexpr std::chrono::seconds kDescriptorWaitLimit{30};
// Identification calls run at once after a sweep.
inline constexpr size_t kIdentifyParallel = 16;

// One open connection of the sweep; it is closed at once.
class Conn {
 public:
  virtual ~Conn() = default;
  // Closes the connection; a second close fails.
  [[nodiscard]] virtual Status Close() = 0;
};

// Connection opener: the seam a simulated network replaces.
class Dialer {
 public:
  // Receives the connection or the error; may run on any thread, once.
  using DialHandler = std::function<void(Result<std::unique_ptr<Conn>>)>;
  virtual ~Dialer() = default;
  // Opens a `network` ("tcp") connection to "host:port" within `timeout`, then calls `done`.
  virtual void DialTimeout(std::string_view network, std::string_view address,
                           std::chrono::nanoseconds timeout, DialHandler done) = 0;
};

// Asynchronous TCP connects on an io_context; host names are resolved within the time-out.
class NetDialer final : public Dialer {
 public:
  // The context must outlive every dial and be run by at least one thread.
  explicit NetDialer(boost::asio::io_context& io) : io_(io) {}
  // "tcp", "tcp4" or "tcp6"; sockets are non-blocking and close-on-exec.
  void DialTimeout(std::string_view network, std::string_view address,
                   std::chrono::nanoseconds timeout, DialHandler done) override;

 private:
  boost::asio::io_context& io_;
};

// Settings of one sweep; the defaults are the production ones. What is left unset is sized from
// the machine when the sweep starts (SizeSweep of ReadSweepLimits).
struct SweepOptions {
  int port = kScanPort;                             // port probed on every address
  std::chrono::nanoseconds timeout = kScanTimeout;  // connect time-out of one probe
  std::optional<size_t> max_in_flight;              // probes open at once; 0 counts as 1
  // New addresses probed a second, loopback ones aside; 0 does not pace.
  std::optional<double> addresses_per_second;
  std::chrono::nanoseconds descriptor_wait_limit = kDescriptorWaitLimit;  // see the constant
};

// What one probe learnt.
struct ProbeResult {
  int port = 0;                     // the port when it accepted, else 0
  bool out_of_descriptors = false;  // "too many open files": try again when one is free
};

// One probe of ip:port: an accepted connection is closed at once. `done` runs once, on any thread.
void TCPScan(const std::string& ip, int port, std::chrono::nanoseconds timeout, Dialer& dialer,
             std::function<void(ProbeResult)> done);

// Probes every address, at most options.max_in_flight at a time and starting at most
// options.addresses_per_second a second, and hands the accepting ones, sorted with lessIP, to
// `done` (on a thread of `io`). An address that met "too many open files" is probed again once a
// descriptor is free; `dialer` must outlive the sweep.
void findDevicesAsync(boost::asio::io_context& io, std::vector<std::string> addresses,
                      Dialer& dialer, const SweepOptions& options,
                      std::function<void(Result<std::vector<std::string>>)> done);

// Blocking form of findDevicesAsync. Fails when called on a thread running `io`, or when no
// descriptor came free for options.descriptor_wait_limit.
[[nodiscard]] Result<std::vector<std::string>> findDevices(
    boost::asio::io_context& io, const std::vector<std::string>& addresses, Dialer& dialer,
    const SweepOptions& options = {});

// Expands the targets (ExpandTargets) and sweeps them: the addresses that accepted a TCP
// connection on options.port, ascending. Fails when the targets hold more than
// kMaxScanAddresses addresses.
[[nodiscard]] Result<std::vector<std::string>> ScanNetwork(
    const std::vector<IPRangeFormat>& targets, Dialer& dialer, boost::asio::io_context& io,
    const SweepOptions& options = {});

// Raises the soft descriptor limit (RLIMIT_NOFILE) to the hard one; returns the soft limit now
// in force.
[[nodiscard]] Result<uint64_t> RaiseFileLimit();

}  // namespace velmora::scanner
