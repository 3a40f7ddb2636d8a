#include "device/cgminer/api.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "logger/logger.hpp"
#include "util/gofmt.hpp"

namespace velmora::device::cgminer {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// errno as the system's short lower-case text ("connection refused").
std::string ErrnoText(int err) {
  char buf[256];
  std::string s = ::strerror_r(err, buf, sizeof buf);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Error TimeoutError(const std::string& prefix) {
  return Error(prefix + "i/o timeout", ErrorKind::kTimeout);
}

std::string SockAddrText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return JoinHostPort(host, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return JoinHostPort(host, ntohs(in6->sin6_port));
  }
  return "?";
}

// Milliseconds left until `deadline` for poll(): -1 without a deadline, rounded up otherwise.
int PollTimeout(Deadline deadline) {
  if (deadline == Deadline{}) return -1;
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// now + d, saturating instead of overflowing for very long time-outs.
Deadline After(std::chrono::nanoseconds d) {
  const auto now = Clock::now();
  const auto step = std::chrono::duration_cast<Clock::duration>(d);
  if (step > Deadline::max() - now) return Deadline::max();
  return now + step;
}

bool Passed(Deadline deadline) {
  return deadline != Deadline{} && Clock::now() >= deadline;
}

// Waits until `fd` is ready for `events` or the deadline passes; false on time-out.
Result<bool> WaitReady(int fd, short events, Deadline deadline) {
  for (;;) {
    if (Passed(deadline)) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, PollTimeout(deadline));
    if (r > 0) return true;
    if (r == 0) {
      if (Passed(deadline)) return false;
      continue;
    }
    if (errno == EINTR) continue;
    return Fail(ErrnoText(errno));
  }
}

class TcpConn final : public Conn {
 public:
  TcpConn(int fd, std::string network, std::string local, std::string remote)
      : fd_(fd), label_(network + " " + local + "->" + remote) {}
  ~TcpConn() override {
    if (fd_ >= 0) ::close(fd_);
  }
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  Status Write(std::string_view data) override {
    const std::string prefix = "write " + label_ + ": ";
    if (fd_ < 0) return Fail(prefix + "use of closed network connection");
    while (!data.empty()) {
      if (Passed(deadline_)) return Fail(TimeoutError(prefix));
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(prefix + ErrnoText(errno));
      auto ready = WaitReady(fd_, POLLOUT, deadline_);
      if (!ready) return Fail(prefix + ready.error().message());
      if (!*ready) return Fail(TimeoutError(prefix));
    }
    return Ok();
  }

  Result<size_t> Read(char* buf, size_t size) override {
    const std::string prefix = "read " + label_ + ": ";
    if (fd_ < 0) return Fail(prefix + "use of closed network connection");
    for (;;) {
      if (Passed(deadline_)) return Fail(TimeoutError(prefix));
      ssize_t n = ::recv(fd_, buf, size, 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(prefix + ErrnoText(errno));
      auto ready = WaitReady(fd_, POLLIN, deadline_);
      if (!ready) return Fail(prefix + ready.error().message());
      if (!*ready) return Fail(TimeoutError(prefix));
    }
  }

  Status SetDeadline(Deadline deadline) override {
    if (fd_ < 0) return Fail("set " + label_ + ": use of closed network connection");
    deadline_ = deadline;
    return Ok();
  }

  Status Close() override {
    if (fd_ < 0) return Fail("close " + label_ + ": use of closed network connection");
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR)
      return Fail("close " + label_ + ": " + ErrnoText(errno));
    return Ok();
  }

 private:
  int fd_;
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

// Connects one resolved address before `deadline`; returns the socket or the cause text.
Result<int> ConnectOne(const addrinfo* ai, Deadline deadline) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return Fail("socket: " + ErrnoText(errno));
  auto fail = [fd](Error e) {
    ::close(fd);
    return Fail(std::move(e));
  };
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return fail(Error("connect: " + ErrnoText(errno)));
    auto ready = WaitReady(fd, POLLOUT, deadline);
    if (!ready) return fail(Error("connect: " + ready.error().message()));
    if (!*ready) return fail(Error("i/o timeout", ErrorKind::kTimeout));
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return fail(Error("connect: " + ErrnoText(err)));
  }
  return fd;
}

// --- JSON for this client. Kept private and small so the shared Go-compatible writer and parser
// can replace it without touching the exchange itself.

Status EncodeValue(const json& v, std::string& out) {
  switch (v.type()) {
    case json::value_t::null:
      out += "null";
      return Ok();
    case json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return Ok();
    case json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return Ok();
    case json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return Ok();
    case json::value_t::number_float: {
      auto s = util::JsonFloat64(v.get<double>());
      if (!s) return Fail(s.error());
      out += *s;
      return Ok();
    }
    case json::value_t::string:
      out += util::JsonQuote(v.get_ref<const std::string&>());
      return Ok();
    case json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        if (auto st = EncodeValue(e, out); !st) return st;
      }
      out.push_back(']');
      return Ok();
    }
    case json::value_t::object: {
      // std::map keeps the keys in ascending byte order.
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        out += util::JsonQuote(k);
        out.push_back(':');
        if (auto st = EncodeValue(e, out); !st) return st;
      }
      out.push_back('}');
      return Ok();
    }
    default:
      return Fail("json: unsupported type");
  }
}

Result<std::string> EncodeJson(const json& v) {
  std::string out;
  if (auto st = EncodeValue(v, out); !st) return Fail(st.error());
  return out;
}

const char* KindName(const json& v) {
  switch (v.type()) {
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    default:
      return "number";
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape starting at s[i], or -1.
int EscapedUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = HexValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Escaped surrogates that do not form a pair become \ufffd, as a lenient decoder reads them;
// the strict parser would reject the whole reply.
std::string ReplaceLoneSurrogates(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      out.push_back(c);
      continue;
    }
    if (c == '"') {
      in_string = false;
      out.push_back(c);
      continue;
    }
    if (c != '\\' || i + 1 >= s.size()) {
      out.push_back(c);
      continue;
    }
    int unit = EscapedUnit(s, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      out.append(s.substr(i, 2));  // any other escape, kept whole so \" does not end the string
      ++i;
      continue;
    }
    int low = unit <= 0xDBFF ? EscapedUnit(s, i + 6) : -1;
    if (low >= 0xDC00 && low <= 0xDFFF) {
      out.append(s.substr(i, 12));
      i += 11;
    } else {
      out += "\\ufffd";
      i += 5;
    }
  }
  return out;
}

// One JSON object; invalid UTF-8 and unpaired escaped surrogates become U+FFFD, every number a
// double, null an empty object.
Result<json> DecodeJsonObject(std::string_view text) {
  std::string clean = ReplaceLoneSurrogates(util::SanitizeUtf8(text));
  if (clean.find_first_not_of(" \t\r\n") == std::string::npos)
    return Fail("unexpected end of JSON input");
  json::parser_callback_t as_doubles = [](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::value && parsed.is_number_integer())
      parsed = parsed.get<double>();
    return true;
  };
  json out;
  try {
    out = json::parse(clean, as_doubles);
  } catch (const json::exception& e) {
    std::string msg = e.what();
    if (size_t end = msg.find("] "); !msg.empty() && msg[0] == '[' && end != std::string::npos) {
      msg.erase(0, end + 2);
    }
    return Fail(msg);
  }
  if (out.is_null()) return json::object();
  if (!out.is_object())
    return Fail(std::string("cannot decode ") + KindName(out) + " into an object");
  return out;
}

// Removes every NUL and turns "}{" into "},{": some firmwares end the reply with a NUL and write
// list entries without the comma between them.
std::string CleanReply(std::string_view raw) {
  std::string out;
  out.reserve(raw.size() + 16);
  for (char c : raw) {
    if (c == '\0') continue;
    if (c == '{' && !out.empty() && out.back() == '}') out.push_back(',');
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string JoinHostPort(std::string_view host, int port) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

Result<std::unique_ptr<Conn>> NetDialer::Dial(std::string_view network, std::string_view address) {
  const std::string net(network);
  const std::string prefix = "dial " + net + " ";
  int family = AF_UNSPEC;
  if (net == "tcp4") {
    family = AF_INET;
  } else if (net == "tcp6") {
    family = AF_INET6;
  } else if (net != "tcp") {
    return Fail("dial " + net + ": unknown network " + net);
  }
  auto hp = SplitHostPort(address);
  if (!hp)
    return Fail(prefix + std::string(address) + ": address " + std::string(address) + ": " +
                hp.error().message());
  const auto& [host, port] = *hp;

  const Deadline deadline =
      timeout_ > std::chrono::nanoseconds::zero() ? After(timeout_) : Deadline{};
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
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);

  Error last("dial " + net + ": no suitable address found");
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    const std::string remote = SockAddrText(ai->ai_addr);
    auto fd = ConnectOne(ai, deadline);
    if (!fd) {
      last = Error(prefix + remote + ": " + fd.error().message(), fd.error().kind());
      if (fd.error().Is(ErrorKind::kTimeout)) break;
      continue;
    }
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    std::string local_text = "?";
    if (::getsockname(*fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      local_text = SockAddrText(reinterpret_cast<sockaddr*>(&local));
    }
    return std::unique_ptr<Conn>(std::make_unique<TcpConn>(*fd, net, local_text, remote));
  }
  return Fail(std::move(last));
}

Result<std::unique_ptr<Conn>> cgminerTCPConnect(const std::string& host, int port, Dialer& dialer,
                                                std::chrono::nanoseconds timeoutRequest) {
  auto conn = dialer.Dial("tcp", JoinHostPort(host, port));
  if (!conn) return Fail(Error::WrapColon("failed to dial", conn.error()));
  auto st = (*conn)->SetDeadline(After(timeoutRequest));
  if (!st) {
    if (auto closed = (*conn)->Close(); !closed) {
      LOG_ERROR("Cgminer sendReadCGminerCommandInternal Close ", closed.error());
    }
    return Fail(Error::WrapColon("failed to set deadline", st.error()));
  }
  return std::move(*conn);
}

Result<json> sendReadCGminerCommandInternal(const std::string& host, int port, Dialer& dialer,
                                            std::chrono::nanoseconds timeoutRequest,
                                            const std::string& command,
                                            const std::optional<json>& parameters) {
  auto opened = cgminerTCPConnect(host, port, dialer, timeoutRequest);
  if (!opened) return Fail(opened.error());
  std::unique_ptr<Conn> conn = std::move(*opened);
  auto exchange = [&]() -> Result<json> {
    json request = json::object();
    request["command"] = command;
    if (parameters && !parameters->is_null()) {
      if (!parameters->is_object()) {
        return Fail(
            Error::WrapColon("failed to marshal command", Error("parameters are not an object")));
      }
      for (const auto& [k, v] : parameters->items()) request[k] = v;
    }
    auto encoded = EncodeJson(request);
    if (!encoded) return Fail(Error::WrapColon("failed to marshal command", encoded.error()));
    if (auto st = conn->Write(*encoded); !st)
      return Fail(Error::WrapColon("failed to write command", st.error()));

    std::string raw;
    char buf[64 * 1024];
    for (;;) {
      // One byte more than allowed is enough to tell an oversized reply.
      size_t want = std::min(sizeof buf, kMaxReplyBytes + 1 - raw.size());
      auto n = conn->Read(buf, want);
      if (!n) return Fail(Error::WrapColon("failed to read response", n.error()));
      if (*n == 0) break;
      raw.append(buf, *n);
      if (raw.size() > kMaxReplyBytes) {
        return Fail(
            Error::WrapColon("failed to read response",
                             Error("reply exceeds " + std::to_string(kMaxReplyBytes) + " bytes")));
      }
    }
    auto decoded = DecodeJsonObject(CleanReply(raw));
    if (!decoded) return Fail(Error::WrapColon("failed to decode response", decoded.error()));
    return std::move(*decoded);
  };
  Result<json> result = exchange();
  if (auto closed = conn->Close(); !closed) {
    LOG_ERROR("Cgminer sendReadCGminerCommandInternal Close ", closed.error());
  }
  return result;
}

}  // namespace velmora::device::cgminer
