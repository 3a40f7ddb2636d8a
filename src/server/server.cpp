// The local web service on Boost.Beast: one thread accepts, every connection gets a thread of its
// own that reads, handles and writes synchronously. A registry tells idle connections from
// active ones so that Close can end the idle ones and wait for the others.
#include "server/server.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include "logger/logger.hpp"
#include "server/router.hpp"

namespace velmora::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr auto kShutdownDeadline = 5s;
// Request line and headers together; cookies and keys fit many times over.
constexpr uint32_t kMaxHeader = 64 * 1024;
// Each connection holds a thread; beyond this many, new ones are closed at once.
constexpr size_t kMaxConnections = 256;

struct Server {
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retry{ioc};
  std::chrono::milliseconds backoff{0};
  std::thread accept_thread;
  Router router;

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;                   // under mu
  std::atomic<bool> stopping_seen{false};  // for the keep-alive decision, read without mu
  struct Conn {
    int fd;
    bool active;
  };
  std::unordered_map<uint64_t, Conn> conns;  // under mu
  uint64_t next_id = 0;

  // The last owner may be the accept thread itself, which cannot join itself.
  ~Server() {
    if (accept_thread.joinable()) accept_thread.detach();
  }
};

std::mutex g_mu;
std::shared_ptr<Server> g_server;

// "listen tcp 127.0.0.1:8081: bind: address already in use", the runtime's own wording.
std::string ListenError(const std::string& address, const char* op, const error_code& ec) {
  std::string reason = ec.category() == boost::system::system_category()
                           ? std::string(std::strerror(ec.value()))
                           : ec.message();
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z')
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return "listen tcp " + address + ": " + op + ": " + reason;
}

// Marks a connection idle or active. False when the server is stopping: the connection must
// close instead, or it would wait on a keep-alive socket that nobody closes any more.
bool Mark(Server& s, uint64_t id, bool active) {
  std::lock_guard lock(s.mu);
  if (s.stopping) return false;
  s.conns[id].active = active;
  return true;
}

void Unregister(Server& s, uint64_t id) {
  std::lock_guard lock(s.mu);
  s.conns.erase(id);
  s.cv.notify_all();
}

bool IsHttpError(const error_code& ec) {
  return ec.category() == make_error_code(http::error::bad_target).category();
}

// Ends the connection after a refusal while the peer may still be sending: stop writing, swallow
// what arrives for a moment, then close, so the answer is not lost to a reset.
void LingerClose(tcp::socket& sock) {
  error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
  const int fd = sock.native_handle();
  char junk[16 * 1024];
  size_t total = 0;
  while (total < (4u << 20)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 500) <= 0) break;
    ssize_t n = ::recv(fd, junk, sizeof junk, MSG_DONTWAIT);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  sock.close(ec);
}

// A plain-text refusal written by the server itself, after which the connection closes.
void Refuse(tcp::socket& sock, http::status status, std::string body) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
  res.keep_alive(false);
  res.prepare_payload();
  error_code ec;
  http::write(sock, res, ec);
}

enum class Next { kKeep, kClose, kLinger };

// Reads one request, runs its handler and writes the answer.
Next ServeOne(Server& s, tcp::socket& sock, beast::flat_buffer& buf, const std::string& remote) {
  error_code ec;
  http::request_parser<http::string_body> parser;
  parser.header_limit(kMaxHeader);
  parser.body_limit(kMaxRequestBody);

  auto refuse_read_error = [&](const error_code& e) {
    if (e == http::error::body_limit) {
      Refuse(sock, http::status::payload_too_large, "http: request body too large\n");
      return Next::kLinger;
    }
    if (e == http::error::header_limit) {
      Refuse(sock, http::status::request_header_fields_too_large,
             "431 Request Header Fields Too Large");
      return Next::kLinger;
    }
    if (IsHttpError(e) && e != http::error::end_of_stream && e != http::error::partial_message) {
      Refuse(sock, http::status::bad_request, "400 Bad Request");
      return Next::kLinger;
    }
    return Next::kClose;  // the peer went away
  };

  http::read_header(sock, buf, parser, ec);
  if (ec) return refuse_read_error(ec);
  auto& req = parser.get();
  // A client that waits for permission before sending its body gets it here; one whose body is
  // too large has already been refused by the parser.
  if (!parser.is_done() && beast::iequals(req[http::field::expect], "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::write(sock, asio::buffer(kContinue.data(), kContinue.size()), ec);
    if (ec) return Next::kClose;
  }
  if (!parser.is_done()) {
    http::read(sock, buf, parser, ec);
    if (ec) return refuse_read_error(ec);
  }

  Request r;
  if (!SplitTarget(req.target(), r.path, r.query)) {
    Refuse(sock, http::status::bad_request, "400 Bad Request");
    return Next::kLinger;
  }
  r.method = std::string(req.method_string());
  for (const auto& field : req) r.headers.emplace_back(field.name_string(), field.value());
  r.body = std::move(req.body());
  r.remote = remote;

  Response w;
  try {
    s.router.ServeHTTP(r, w);
  } catch (const std::exception& e) {
    // Only this request is lost: no answer, the connection closes, the server goes on.
    LOG_ERRORF("http: panic serving %s: %v", remote, std::string(e.what()));
    return Next::kClose;
  } catch (...) {
    LOG_ERRORF("http: panic serving %s: %v", remote, std::string("unknown fault"));
    return Next::kClose;
  }

  const bool keep = req.keep_alive() && !s.stopping_seen.load();
  http::response<http::string_body> res{static_cast<http::status>(w.status), req.version()};
  for (auto& [name, value] : w.headers) res.insert(name, value);
  res.body() = std::move(w.body);
  res.keep_alive(keep);
  res.prepare_payload();
  http::response_serializer<http::string_body> sr{res};
  if (req.method() == http::verb::head) {
    http::write_header(sock, sr, ec);
  } else {
    http::write(sock, sr, ec);
  }
  if (ec && w.write_failed) w.write_failed(ec.message());
  if (w.after_write) {
    try {
      w.after_write();
    } catch (const std::exception& e) {
      LOG_ERRORF("http: panic serving %s: %v", remote, std::string(e.what()));
      return Next::kClose;
    }
  }
  return ec || !keep ? Next::kClose : Next::kKeep;
}

void ServeConnection(const std::shared_ptr<Server>& s, uint64_t id,
                     const std::shared_ptr<tcp::socket>& sockp) {
  tcp::socket& sock = *sockp;
  error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  std::string remote;
  if (auto ep = sock.remote_endpoint(ec); !ec) {
    remote = ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  beast::flat_buffer buf;
  Next next = Next::kClose;
  for (;;) {
    // Idle until the first byte of the next request, unless one is already buffered.
    if (buf.size() == 0) {
      if (!Mark(*s, id, false)) break;
      sock.wait(tcp::socket::wait_read, ec);
      if (ec) break;
    }
    if (!Mark(*s, id, true)) break;
    next = ServeOne(*s, sock, buf, remote);
    if (next != Next::kKeep) break;
  }
  // Out of the registry before the descriptor goes, so Close never touches a reused number.
  Unregister(*s, id);
  if (next == Next::kLinger) {
    LingerClose(sock);
  } else {
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }
}

void StartConnection(const std::shared_ptr<Server>& s, tcp::socket sock) {
  auto sockp = std::make_shared<tcp::socket>(std::move(sock));
  uint64_t id = 0;
  {
    std::lock_guard lock(s->mu);
    if (s->stopping || s->conns.size() >= kMaxConnections) return;
    id = s->next_id++;
    s->conns.emplace(id, Server::Conn{sockp->native_handle(), false});
  }
  try {
    // The socket must go before the server, whose io_context it belongs to.
    std::thread([s = std::shared_ptr<Server>(s), id, sockp]() mutable {
      ServeConnection(s, id, sockp);
      sockp.reset();
      s.reset();
    }).detach();
  } catch (const std::system_error& e) {
    LOG_ERRORF("http: Accept error: %v", std::string(e.what()));
    Unregister(*s, id);
  }
}

void Accept(const std::shared_ptr<Server>& s) {
  s->acceptor.async_accept([s](error_code ec, tcp::socket sock) {
    if (ec == asio::error::operation_aborted || !s->acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors or similar: wait a little and try again.
      s->backoff =
          s->backoff == 0ms ? 5ms : std::min<std::chrono::milliseconds>(s->backoff * 2, 1s);
      LOG_ERRORF("http: Accept error: %v; retrying in %dms", ec.message(), s->backoff.count());
      s->retry.expires_after(s->backoff);
      s->retry.async_wait([s](error_code wait_ec) {
        if (!wait_ec) Accept(s);
      });
      return;
    }
    s->backoff = 0ms;
    StartConnection(s, std::move(sock));
    Accept(s);
  });
}

}  // namespace

util::Rendezvous<bool>& RestartChannel() {
  static util::Rendezvous<bool> channel;
  return channel;
}

void Run(const std::string& address) {
  auto s = std::make_shared<Server>();
  s->router = NewRouter();

  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) LOG_FATAL("listen tcp " + address + ": missing port in address");
  std::string host = address.substr(0, colon);
  const std::string port_text = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  unsigned long port = 0;
  bool port_ok = !port_text.empty() && port_text.size() <= 5;
  for (char c : port_text) port_ok = port_ok && c >= '0' && c <= '9';
  if (port_ok) port = std::stoul(port_text);
  if (!port_ok || port > 65535) LOG_FATAL("listen tcp: address " + port_text + ": invalid port");
  error_code ec;
  asio::ip::address ip = host.empty() ? asio::ip::address(asio::ip::address_v4::any())
                                      : asio::ip::make_address(host, ec);
  if (ec) LOG_FATAL("listen tcp: lookup " + host + ": no such host");
  const tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));

  s->acceptor.open(endpoint.protocol(), ec);
  if (ec) LOG_FATAL(ListenError(address, "socket", ec));
  s->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  s->acceptor.bind(endpoint, ec);
  if (ec) LOG_FATAL(ListenError(address, "bind", ec));
  s->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) LOG_FATAL(ListenError(address, "listen", ec));

  Accept(s);
  s->accept_thread = std::thread([s] { s->ioc.run(); });
  std::lock_guard lock(g_mu);
  g_server = std::move(s);
}

void Close() {
  std::shared_ptr<Server> s;
  {
    std::lock_guard lock(g_mu);
    s = std::move(g_server);
  }
  if (!s) return;
  // No new connections: the acceptor closes on its own thread, which then runs out of work.
  asio::post(s->ioc, [s] {
    error_code ec;
    s->acceptor.close(ec);
    s->retry.cancel();
  });
  s->accept_thread.join();

  std::unique_lock lock(s->mu);
  s->stopping = true;
  s->stopping_seen.store(true);
  // Idle connections wake from their wait and close; active ones finish their request first.
  for (const auto& [id, conn] : s->conns) {
    if (!conn.active) ::shutdown(conn.fd, SHUT_RDWR);
  }
  if (!s->cv.wait_for(lock, kShutdownDeadline, [&] { return s->conns.empty(); })) {
    LOG_FATALF("Server Shutdown: %v", std::string("context deadline exceeded"));
  }
}

}  // namespace velmora::server
