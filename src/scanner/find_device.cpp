// The only unit of the scanner that sees Asio.
#include "scanner/find_device.hpp"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "logger/logger.hpp"
#include "scanner/sys_text.hpp"
#include "util/gofmt.hpp"

namespace velmora::scanner {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// First retry after "too many open files" with nothing of ours open, doubling up to the cap.
constexpr std::chrono::milliseconds kFirstDescriptorRetry{10};
constexpr std::chrono::milliseconds kMaxDescriptorRetry{1000};

using detail::ErrnoText;
using detail::PrintLine;

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

bool ContainsFold(std::string_view text, std::string_view needle) {
  auto it = std::search(text.begin(), text.end(), needle.begin(), needle.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  });
  return it != text.end();
}

// "host:port" or "[v6]:port" split into host and numeric port.
Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view address) {
  const std::string addr(address);
  std::string host;
  std::string port;
  if (!addr.empty() && addr[0] == '[') {
    const size_t close = addr.find(']');
    if (close == std::string::npos) return Fail("address " + addr + ": missing ']' in address");
    if (close + 1 >= addr.size() || addr[close + 1] != ':') {
      return Fail("address " + addr + ": missing port in address");
    }
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    const size_t colon = addr.rfind(':');
    if (colon == std::string::npos) return Fail("address " + addr + ": missing port in address");
    host = addr.substr(0, colon);
    if (host.find(':') != std::string::npos) {
      return Fail("address " + addr + ": too many colons in address");
    }
    port = addr.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoul(port) > 65535) {
    return Fail("address " + addr + ": invalid port");
  }
  return std::make_pair(host, static_cast<uint16_t>(std::stoul(port)));
}

class AsioConn final : public Conn {
 public:
  explicit AsioConn(tcp::socket socket) : socket_(std::move(socket)) {}

  Status Close() override {
    if (closed_) return Fail("close tcp: use of closed network connection");
    closed_ = true;
    boost::system::error_code ec;
    socket_.close(ec);
    if (ec) return Fail("close tcp: " + LowerFirst(ec.message()));
    return Ok();
  }

 private:
  tcp::socket socket_;
  bool closed_ = false;
};

// One dial; everything after DialTimeout runs on the dial's strand.
class DialOp : public std::enable_shared_from_this<DialOp> {
 public:
  DialOp(asio::io_context& io, std::string network, std::string address, Dialer::DialHandler done)
      : strand_(asio::make_strand(io)),
        socket_(strand_),
        resolver_(strand_),
        timer_(strand_),
        network_(std::move(network)),
        address_(std::move(address)),
        done_(std::move(done)) {}

  void Begin(std::chrono::nanoseconds timeout) {
    const std::string prefix = "dial " + network_ + " ";
    if (network_ != "tcp" && network_ != "tcp4" && network_ != "tcp6") {
      return Finish(Fail("dial " + network_ + ": unknown network " + network_));
    }
    auto hp = SplitHostPort(address_);
    if (!hp) return Finish(Fail(prefix + address_ + ": " + hp.error().message()));
    const auto& [host, port] = *hp;

    if (timeout > std::chrono::nanoseconds::zero()) {
      timer_.expires_after(timeout);
      timer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](
                                                         boost::system::error_code ec) {
        if (ec || self->finished_) return;
        boost::system::error_code ignored;
        self->resolver_.cancel();
        self->socket_.close(ignored);
        self->Finish(Fail(Error("dial " + self->network_ + " " + self->address_ + ": i/o timeout",
                                ErrorKind::kTimeout)));
      }));
    }

    boost::system::error_code ec;
    const auto literal = asio::ip::make_address(host, ec);
    if (!ec) {
      if ((network_ == "tcp4" && !literal.is_v4()) || (network_ == "tcp6" && !literal.is_v6())) {
        return Finish(Fail(prefix + address_ + ": address " + host + ": no suitable address"));
      }
      return Connect(tcp::endpoint(literal, port));
    }
    auto resolved = [self = shared_from_this(), host = host](boost::system::error_code rec,
                                                             tcp::resolver::results_type r) {
      if (self->finished_) return;
      if (rec) {
        return self->Finish(
            Fail("dial " + self->network_ + ": lookup " + host + ": " + LowerFirst(rec.message())));
      }
      asio::async_connect(self->socket_, r,
                          asio::bind_executor(self->strand_, [self](boost::system::error_code cec,
                                                                    const tcp::endpoint&) {
                            self->Connected(cec);
                          }));
    };
    const auto flags = tcp::resolver::numeric_service;
    const std::string service = std::to_string(port);
    if (network_ == "tcp4") {
      resolver_.async_resolve(tcp::v4(), host, service, flags,
                              asio::bind_executor(strand_, std::move(resolved)));
    } else if (network_ == "tcp6") {
      resolver_.async_resolve(tcp::v6(), host, service, flags,
                              asio::bind_executor(strand_, std::move(resolved)));
    } else {
      resolver_.async_resolve(host, service, flags,
                              asio::bind_executor(strand_, std::move(resolved)));
    }
  }

  asio::strand<asio::io_context::executor_type>& strand() { return strand_; }

 private:
  void Connect(const tcp::endpoint& ep) {
    // Opened here rather than by Asio so the descriptor is close-on-exec (the hub runs `arp`).
    const int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                            ep.protocol().protocol());
    if (fd < 0) {
      return Finish(Fail("dial " + network_ + " " + address_ + ": socket: " + ErrnoText(errno)));
    }
    boost::system::error_code ec;
    socket_.assign(ep.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      return Finish(
          Fail("dial " + network_ + " " + address_ + ": socket: " + LowerFirst(ec.message())));
    }
    socket_.async_connect(
        ep,
        asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code cec) {
          self->Connected(cec);
        }));
  }

  void Connected(boost::system::error_code ec) {
    if (finished_) return;
    if (ec) {
      return Finish(
          Fail("dial " + network_ + " " + address_ + ": connect: " + LowerFirst(ec.message())));
    }
    Finish(std::unique_ptr<Conn>(std::make_unique<AsioConn>(std::move(socket_))));
  }

  void Finish(Result<std::unique_ptr<Conn>> result) {
    if (finished_) return;
    finished_ = true;
    timer_.cancel();
    auto done = std::move(done_);
    done(std::move(result));
  }

  asio::strand<asio::io_context::executor_type> strand_;
  tcp::socket socket_;
  tcp::resolver resolver_;
  asio::steady_timer timer_;
  std::string network_;
  std::string address_;
  Dialer::DialHandler done_;
  bool finished_ = false;
};

// A sweep this long is worth telling the operator why.
constexpr std::chrono::seconds kLongSweep{120};

// The options' bounds, with what they leave unset sized from the machine.
SweepBudget BudgetOf(const SweepOptions& options, const std::vector<std::string>& addresses) {
  SweepBudget budget;
  if (!options.max_in_flight || !options.addresses_per_second) {
    const SweepLimits limits = ReadSweepLimits();
    budget = SizeSweep(limits);
    const auto paced = static_cast<double>(
        std::count_if(addresses.begin(), addresses.end(),
                      [](const std::string& a) { return TakesNeighbourEntry(a); }));
    if (!options.addresses_per_second &&
        paced / budget.addresses_per_second > static_cast<double>(kLongSweep.count())) {
      LOG_INFOF(
          "scan of %d addresses paced at %d new addresses a second by the neighbour table "
          "(gc_thresh3 %d, %d entries in use, %dms per unanswered address): about %ds; a larger "
          "gc_thresh3 makes it shorter",
          addresses.size(), static_cast<int64_t>(budget.addresses_per_second),
          limits.neighbour_limit, limits.neighbour_in_use, limits.unresolved_hold.count(),
          static_cast<int64_t>(paced / budget.addresses_per_second));
    }
  }
  if (options.max_in_flight) budget.max_in_flight = *options.max_in_flight;
  if (options.addresses_per_second) budget.addresses_per_second = *options.addresses_per_second;
  return budget;
}

// One sweep's bookkeeping. Probes start as posted tasks, never from inside a completion, so a
// dialer that completes at once cannot recurse through the whole list.
class Sweep : public std::enable_shared_from_this<Sweep> {
 public:
  using Done = std::function<void(Result<std::vector<std::string>>)>;

  Sweep(asio::io_context& io, std::vector<std::string> addresses, Dialer& dialer,
        const SweepOptions& options, Done done)
      : io_(io),
        timer_(io),
        pace_timer_(io),
        addresses_(std::move(addresses)),
        dialer_(dialer),
        options_(options),
        budget_(addresses_.empty() ? SweepBudget{} : BudgetOf(options, addresses_)),
        max_in_flight_(std::max<size_t>(budget_.max_in_flight, 1)),
        limit_(max_in_flight_),
        found_(addresses_.size(), 0),
        pacer_(budget_.addresses_per_second),
        done_(std::move(done)) {}

  void Start() { Advance(); }

 private:
  // Starts what may start now; `fired` is the armed flag of the timer that called.
  void Advance(bool Sweep::*fired = nullptr) {
    std::vector<size_t> batch;
    bool finish = false;
    {
      std::lock_guard lock(mu_);
      if (fired != nullptr) this->*fired = false;
      batch = TakeBatchLocked();
      finish = IdleLocked();
    }
    Launch(batch);
    if (finish) Finish();
  }

  std::vector<size_t> TakeBatchLocked() {
    std::vector<size_t> batch;
    const auto now = Clock::now();
    while (in_flight_ < limit_ && (!retry_.empty() || next_ < addresses_.size())) {
      const size_t i = retry_.empty() ? next_ : retry_.front();
      // Every unanswered address on the local network holds a neighbour entry for seconds;
      // started faster than the table frees them, the kernel drops the probes of live miners.
      if (TakesNeighbourEntry(addresses_[i])) {
        if (auto due = pacer_.TryTake(now)) {
          ArmPaceLocked(*due);
          break;
        }
      }
      if (retry_.empty()) {
        ++next_;
      } else {
        retry_.pop_front();
      }
      ++in_flight_;
      batch.push_back(i);
    }
    return batch;
  }

  [[nodiscard]] bool IdleLocked() const {
    return in_flight_ == 0 && !timer_armed_ && !pace_armed_ && retry_.empty() &&
           next_ >= addresses_.size();
  }

  void ArmPaceLocked(Clock::time_point due) {
    if (pace_armed_) return;
    pace_armed_ = true;
    pace_timer_.expires_at(due);
    pace_timer_.async_wait([self = shared_from_this()](boost::system::error_code) {
      self->Advance(&Sweep::pace_armed_);
    });
  }

  void Launch(const std::vector<size_t>& batch) {
    for (size_t i : batch) {
      asio::post(io_, [self = shared_from_this(), i] {
        TCPScan(self->addresses_[i], self->options_.port, self->options_.timeout, self->dialer_,
                [self, i](ProbeResult r) { self->Probed(i, r); });
      });
    }
  }

  void Probed(size_t i, ProbeResult r) {
    // Printed before the count drops, so every line is out before the sweep reports.
    if (r.port != 0) PrintLine(util::SprintLine("", addresses_[i], r.port, "found!!!!! "));
    std::vector<size_t> batch;
    bool finish = false;
    {
      std::lock_guard lock(mu_);
      --in_flight_;
      if (r.out_of_descriptors) {
        // Retried when one of our own probes ends and frees its descriptor; no busy loop.
        retry_.push_back(i);
        limit_ = std::max<size_t>(in_flight_, 1);
        if (in_flight_ == 0) ArmRetryLocked();
      } else {
        if (r.port != 0) found_[i] = 1;
        stuck_since_.reset();
        retry_delay_ = kFirstDescriptorRetry;
        if (limit_ < max_in_flight_) ++limit_;
        batch = TakeBatchLocked();
      }
      finish = IdleLocked();
    }
    Launch(batch);
    if (finish) Finish();
  }

  // Nothing of ours is open to free a descriptor: try again after a pause, and give up when
  // descriptors stay exhausted past the limit rather than hold the caller forever.
  void ArmRetryLocked() {
    if (timer_armed_) return;
    const auto now = Clock::now();
    if (!stuck_since_) stuck_since_ = now;
    if (now - *stuck_since_ >= options_.descriptor_wait_limit) {
      error_ =
          util::Sprintf("scan stopped: too many open files, no descriptor came free within %vs",
                        std::chrono::duration<double>(options_.descriptor_wait_limit).count());
      retry_.clear();
      next_ = addresses_.size();
      return;
    }
    timer_armed_ = true;
    timer_.expires_after(retry_delay_);
    retry_delay_ = std::min(retry_delay_ * 2, kMaxDescriptorRetry);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code) {
      self->Advance(&Sweep::timer_armed_);
    });
  }

  void Finish() {
    Result<std::vector<std::string>> result;
    {
      std::lock_guard lock(mu_);
      if (finished_) return;
      finished_ = true;
      if (error_) {
        result = Fail(*error_);
      } else {
        std::vector<std::string> found;
        for (size_t i = 0; i < addresses_.size(); ++i) {
          if (found_[i]) found.push_back(addresses_[i]);
        }
        std::stable_sort(found.begin(), found.end(), lessIP);
        result = std::move(found);
      }
    }
    asio::post(io_, [done = std::move(done_), result = std::move(result)]() mutable {
      done(std::move(result));
    });
  }

  asio::io_context& io_;
  asio::steady_timer timer_;
  asio::steady_timer pace_timer_;
  const std::vector<std::string> addresses_;
  Dialer& dialer_;
  const SweepOptions options_;
  const SweepBudget budget_;
  const size_t max_in_flight_;

  std::mutex mu_;
  size_t limit_;  // lowered to what proved openable after "too many open files", regrown by one
  size_t in_flight_ = 0;
  size_t next_ = 0;
  std::deque<size_t> retry_;
  std::vector<char> found_;
  bool timer_armed_ = false;
  StartPacer pacer_;
  bool pace_armed_ = false;
  std::chrono::milliseconds retry_delay_ = kFirstDescriptorRetry;
  std::optional<Clock::time_point> stuck_since_;
  std::optional<std::string> error_;
  bool finished_ = false;
  Done done_;
};

}  // namespace

void NetDialer::DialTimeout(std::string_view network, std::string_view address,
                            std::chrono::nanoseconds timeout, DialHandler done) {
  auto op =
      std::make_shared<DialOp>(io_, std::string(network), std::string(address), std::move(done));
  asio::post(op->strand(), [op, timeout] { op->Begin(timeout); });
}

void TCPScan(const std::string& ip, int port, std::chrono::nanoseconds timeout, Dialer& dialer,
             std::function<void(ProbeResult)> done) {
  dialer.DialTimeout(
      "tcp", socket(ip, port), timeout,
      [port, done = std::move(done)](Result<std::unique_ptr<Conn>> conn) {
        if (conn) {
          if (auto closed = (*conn)->Close(); !closed) {
            LOG_ERRORF("Failed to close connection: %v", closed.error());
          }
          return done(ProbeResult{port, false});
        }
        done(ProbeResult{0, ContainsFold(conn.error().message(), "too many open files")});
      });
}

void findDevicesAsync(asio::io_context& io, std::vector<std::string> addresses, Dialer& dialer,
                      const SweepOptions& options,
                      std::function<void(Result<std::vector<std::string>>)> done) {
  std::make_shared<Sweep>(io, std::move(addresses), dialer, options, std::move(done))->Start();
}

Result<std::vector<std::string>> findDevices(asio::io_context& io,
                                             const std::vector<std::string>& addresses,
                                             Dialer& dialer, const SweepOptions& options) {
  if (io.get_executor().running_in_this_thread()) {
    return Fail("findDevices: called on a thread of its event loop, which it would block");
  }
  std::promise<Result<std::vector<std::string>>> promise;
  auto future = promise.get_future();
  findDevicesAsync(io, addresses, dialer, options, [&promise](Result<std::vector<std::string>> r) {
    promise.set_value(std::move(r));
  });
  return future.get();
}

Result<std::vector<std::string>> ScanNetwork(const std::vector<IPRangeFormat>& targets,
                                             Dialer& dialer, asio::io_context& io,
                                             const SweepOptions& options) {
  auto addresses = ExpandTargets(targets);
  if (!addresses) return Fail(addresses.error());
  return findDevices(io, *addresses, dialer, options);
}

Result<uint64_t> RaiseFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return Fail("getrlimit RLIMIT_NOFILE: " + ErrnoText(errno));
  }
  if (lim.rlim_cur == lim.rlim_max) return static_cast<uint64_t>(lim.rlim_cur);
  rlimit want = lim;
  want.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &want) == 0) return static_cast<uint64_t>(want.rlim_cur);
  const int err = errno;
  // An unlimited hard limit still cannot pass the kernel's per-process ceiling.
  if (lim.rlim_max == RLIM_INFINITY) {
    const uint64_t nr_open = detail::ReadNumber("/proc/sys/fs/nr_open").value_or(0);
    if (nr_open > lim.rlim_cur) {
      want.rlim_cur = nr_open;
      if (::setrlimit(RLIMIT_NOFILE, &want) == 0) return nr_open;
    }
  }
  return Fail("setrlimit RLIMIT_NOFILE: " + ErrnoText(err));
}

}  // namespace velmora::scanner
