// The platform's TCP connections for the cgminer API, on the caller's event loop. Kept apart from
// the exchange so that only this unit compiles Asio's socket code.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "device/cgminer/api.hpp"
#include "util/blocking.hpp"

namespace velmora::device::cgminer {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// errno as the system's short lower-case text ("connection refused").
std::string ErrnoText(int err) {
  char buf[256];
  std::string s = ::strerror_r(err, buf, sizeof buf);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string ErrorText(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return ErrnoText(ec.value());
  return ec.message();
}

Error TimeoutError(const std::string& prefix) {
  return Error(prefix + "i/o timeout", ErrorKind::kTimeout);
}

std::string EndpointText(const tcp::endpoint& ep) {
  return JoinHostPort(ep.address().to_string(), ep.port());
}

// What the deadline timer and the connection's user share. The timer's handler may run on
// another loop thread than the coroutine using the socket, so the two meet under `mu`: the
// handler cancels the socket's operations, and only while it is still open.
struct SocketState {
  explicit SocketState(const asio::any_io_executor& ex) : socket(ex) {}
  std::mutex mu;
  tcp::socket socket;
  bool closed = false;
  bool timed_out = false;  // the deadline cancelled the operation in progress

  void Expire() {
    std::lock_guard lock(mu);
    timed_out = true;
    if (!closed && socket.is_open()) {
      error_code ignored;
      socket.cancel(ignored);
    }
  }
};

// One deadline: arms a timer that expires the shared socket state.
class DeadlineTimer {
 public:
  explicit DeadlineTimer(const asio::any_io_executor& ex) : timer_(ex) {}

  void Arm(const std::shared_ptr<SocketState>& state, Deadline deadline) {
    {
      std::lock_guard lock(state->mu);
      state->timed_out = false;
    }
    timer_.expires_at(deadline);
    if (deadline == Deadline{}) {
      return;
    }
    timer_.async_wait([weak = std::weak_ptr<SocketState>(state)](const error_code& ec) {
      if (ec) return;
      if (auto s = weak.lock()) s->Expire();
    });
  }
  void Disarm() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

class TcpConn final : public Conn {
 public:
  TcpConn(std::shared_ptr<SocketState> state, const asio::any_io_executor& ex, std::string label)
      : state_(std::move(state)), timer_(ex), label_(std::move(label)) {}
  ~TcpConn() override {
    timer_.Disarm();
    std::lock_guard lock(state_->mu);
    error_code ignored;
    state_->closed = true;
    state_->socket.close(ignored);
  }
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  Task<Status> Write(std::string data) override {
    const std::string prefix = "write " + label_ + ": ";
    if (auto st = Usable(prefix); !st) co_return st;
    error_code ec;
    co_await asio::async_write(state_->socket, asio::buffer(data),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Fail(Failure(prefix, ec));
    co_return Ok();
  }

  Task<Result<size_t>> Read(char* buf, size_t size) override {
    const std::string prefix = "read " + label_ + ": ";
    if (auto st = Usable(prefix); !st) co_return Fail(st.error());
    error_code ec;
    const size_t n = co_await state_->socket.async_read_some(
        asio::buffer(buf, size), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return size_t{0};
    if (ec) co_return Fail(Failure(prefix, ec));
    co_return n;
  }

  Status SetDeadline(Deadline deadline) override {
    if (Closed()) return Fail("set " + label_ + ": use of closed network connection");
    deadline_ = deadline;
    timer_.Arm(state_, deadline);
    return Ok();
  }

  Status Close() override {
    timer_.Disarm();
    std::lock_guard lock(state_->mu);
    if (state_->closed) return Fail("close " + label_ + ": use of closed network connection");
    state_->closed = true;
    error_code ec;
    state_->socket.close(ec);
    if (ec) return Fail("close " + label_ + ": " + ErrorText(ec));
    return Ok();
  }

 private:
  bool Closed() const {
    std::lock_guard lock(state_->mu);
    return state_->closed;
  }

  Status Usable(const std::string& prefix) const {
    if (Closed()) return Fail(prefix + "use of closed network connection");
    if (deadline_ != Deadline{} && Clock::now() >= deadline_) return Fail(TimeoutError(prefix));
    return Ok();
  }

  Error Failure(const std::string& prefix, const error_code& ec) const {
    {
      std::lock_guard lock(state_->mu);
      if (state_->timed_out) return TimeoutError(prefix);
    }
    return Error(prefix + ErrorText(ec));
  }

  std::shared_ptr<SocketState> state_;
  DeadlineTimer timer_;
  std::string label_;  // "tcp local->remote", as error texts name the connection
  Deadline deadline_{};
};

// Splits "host:port" / "[v6]:port"; the error is the text after "address <addr>: ".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  if (!address.empty() && address.front() == '[') {
    size_t end = address.find(']');
    if (end == std::string_view::npos) return Fail("missing ']' in address");
    if (end + 1 >= address.size() || address[end + 1] != ':')
      return Fail("missing port in address");
    return std::pair{std::string(address.substr(1, end - 1)), std::string(address.substr(end + 2))};
  }
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Fail("missing port in address");
  if (address.substr(0, colon).find(':') != std::string_view::npos)
    return Fail("too many colons in address");
  return std::pair{std::string(address.substr(0, colon)), std::string(address.substr(colon + 1))};
}

// The addresses of `host`: a literal at once, a name through the resolver on the blocking pool.
Task<Result<std::vector<tcp::endpoint>>> Resolve(const std::string& net, const std::string& host,
                                                 const std::string& port) {
  const int family = net == "tcp4" ? AF_INET : net == "tcp6" ? AF_INET6 : AF_UNSPEC;
  unsigned long port_number = 0;
  try {
    port_number = std::stoul(port);
  } catch (...) {
    port_number = 65536;
  }
  error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec && port_number <= 65535) {
    const bool fits = family == AF_UNSPEC || (family == AF_INET) == literal.is_v4();
    if (!fits) co_return Fail("dial " + net + ": no suitable address found");
    co_return std::vector<tcp::endpoint>{
        tcp::endpoint(literal, static_cast<unsigned short>(port_number))};
  }
  co_return co_await util::OffLoop(
      [net, host, port, family]() -> Result<std::vector<tcp::endpoint>> {
        addrinfo hints{};
        hints.ai_family = family;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo* res = nullptr;
        int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
        if (gai != 0) {
          std::string why = "no such host";
          if (gai == EAI_SYSTEM) {
            why = ErrnoText(errno);
          } else if (gai != EAI_NONAME) {
            why = ::gai_strerror(gai);
            if (!why.empty() && why[0] >= 'A' && why[0] <= 'Z')
              why[0] = static_cast<char>(why[0] - 'A' + 'a');
          }
          return Fail("dial " + net + ": lookup " + host + ": " + why);
        }
        std::vector<tcp::endpoint> out;
        for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
          tcp::endpoint ep;
          std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
          ep.resize(ai->ai_addrlen);
          out.push_back(ep);
        }
        ::freeaddrinfo(res);
        return out;
      });
}

}  // namespace

Task<Result<std::unique_ptr<Conn>>> NetDialer::Dial(std::string network, std::string address) {
  const std::string& net = network;
  const std::string prefix = "dial " + net + " ";
  if (net != "tcp" && net != "tcp4" && net != "tcp6") {
    co_return Fail("dial " + net + ": unknown network " + net);
  }
  auto hp = SplitHostPort(address);
  if (!hp) {
    co_return Fail(prefix + address + ": address " + address + ": " + hp.error().message());
  }
  const Deadline deadline =
      timeout_ > std::chrono::nanoseconds::zero() ? DeadlineAfter(timeout_) : Deadline{};
  auto endpoints = co_await Resolve(net, hp->first, hp->second);
  if (!endpoints) co_return Fail(endpoints.error());

  const auto ex = co_await asio::this_coro::executor;
  Error last("dial " + net + ": no suitable address found");
  for (const tcp::endpoint& remote : *endpoints) {
    const std::string remote_text = EndpointText(remote);
    if (deadline != Deadline{} && Clock::now() >= deadline) {
      last = TimeoutError(prefix + remote_text + ": ");
      break;
    }
    auto state = std::make_shared<SocketState>(ex);
    const int fd = ::socket(remote.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                            IPPROTO_TCP);
    if (fd < 0) {
      last = Error(prefix + remote_text + ": socket: " + ErrnoText(errno));
      continue;
    }
    error_code ec;
    state->socket.assign(remote.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      last = Error(prefix + remote_text + ": socket: " + ErrorText(ec));
      continue;
    }
    DeadlineTimer timer(ex);
    timer.Arm(state, deadline);
    co_await state->socket.async_connect(remote, asio::redirect_error(asio::use_awaitable, ec));
    timer.Disarm();
    bool timed_out = false;
    {
      std::lock_guard lock(state->mu);
      timed_out = state->timed_out;
    }
    if (ec) {
      if (timed_out) {
        last = TimeoutError(prefix + remote_text + ": ");
        break;
      }
      last = Error(prefix + remote_text + ": connect: " + ErrorText(ec));
      continue;
    }
    auto local = state->socket.local_endpoint(ec);
    const std::string label =
        net + " " + (ec ? std::string("?") : EndpointText(local)) + "->" + remote_text;
    co_return std::unique_ptr<Conn>(std::make_unique<TcpConn>(state, ex, label));
  }
  co_return Fail(std::move(last));
}

}  // namespace velmora::device::cgminer
