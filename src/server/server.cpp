// The local web service on Boost.Beast's asynchronous API: one coroutine per connection on the
// shared event loop, no thread of its own. Handlers still block, so each request's handler runs on
// a small fixed pool of threads behind one seam (OnHandlerThread); a request waits for a thread in
// a bounded queue for a bounded time. Every wait of a connection has a deadline, and a registry
// of connections enforces the limits and lets Close end whatever is left.
#include "server/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "logger/logger.hpp"
#include "server/middleware.hpp"
#include "server/router.hpp"
#include "util/bounded_pool.hpp"
#include "util/errno_text.hpp"
#include "util/event_loop_asio.hpp"

namespace velmora::server {
namespace {

// g++ 12 may destroy a temporary with a destructor twice when it stands in a co_await
// expression: arguments of awaited calls here are names, references or trivial values.

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Request line and headers together; cookies and keys fit many times over.
constexpr uint32_t kMaxHeader = 16 * 1024;
// Threads that run handlers, and requests that may wait for one of them.
constexpr std::size_t kHandlerThreads = 8;
constexpr std::size_t kHandlerQueue = 256;
// Request bodies held at once, over all connections; a body that does not fit waits for nobody
// and is answered 503.
constexpr std::size_t kBodyBudget = 64U << 20;
// A refused request's connection swallows what the peer still sends for this long, or this much,
// so that the refusal is not lost to a reset.
constexpr auto kLinger = 2s;
constexpr std::size_t kLingerBytes = 1U << 20;
// Nothing could be listened on: the next try comes after this long.
constexpr auto kListenRetry = 10s;

util::BoundedPool& HandlerPool() {
  // Never destroyed: a handler still running at exit must not be joined.
  static auto* pool = new util::BoundedPool(kHandlerThreads, kHandlerQueue);
  return *pool;
}

asio::io_context& Loop() {
  return util::IoContext(util::EventLoop::Default());
}

// Work handed to the handler threads, and how it went.
struct Job {
  enum : int { kQueued, kRunning, kDone, kAbandoned };
  explicit Job(const asio::any_io_executor& ex) : wake(ex) {}
  std::atomic<int> state{kQueued};
  // Cancelled (on the connection's strand) when the work is done.
  asio::steady_timer wake;
  std::string fault;  // what escaped the work; read after kDone
  bool failed = false;
};

struct Conn {
  Conn(tcp::socket s, uint64_t id_, std::string peer_, std::string remote_)
      : stream(std::move(s)), id(id_), peer(std::move(peer_)), remote(std::move(remote_)) {}
  beast::tcp_stream stream;
  beast::flat_buffer buf;
  const uint64_t id;
  const std::string peer;    // the peer's address
  const std::string remote;  // "ip:port" of the peer
  const Clock::time_point opened = Clock::now();
  // On the connection's strand only.
  bool aborted = false;
  std::shared_ptr<Job> job;  // the work it waits for, if any
};

struct Server {
  explicit Server(const Limits& l)
      : limits(l), strand(asio::make_strand(Loop())), acceptor(strand), retry(strand) {}

  const Limits limits;
  Router router;
  std::string host;
  std::vector<int> ports;                                // to try, in order
  int port = 0;                                          // listened on; set before serving starts
  asio::strand<asio::io_context::executor_type> strand;  // the acceptor's and the retry timer's
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  std::atomic<std::size_t> body_bytes{0};
  std::size_t max_connections = 0;

  struct Entry {
    std::shared_ptr<Conn> conn;
    bool in_request = false;  // between a complete request and the end of its answer
    Clock::time_point since;  // when it last changed
  };
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;                               // under mu
  std::unordered_map<uint64_t, Entry> conns;           // under mu
  std::unordered_map<std::string, std::size_t> peers;  // connections per peer, under mu
  uint64_t next_id = 0;                                // under mu
};

std::mutex g_mu;
std::shared_ptr<Server> g_server;  // under g_mu
Limits g_limits;                   // under g_mu
int g_previous_port = 0;           // under g_mu

// "listen tcp 127.0.0.1:8081: bind: address already in use", the runtime's own wording.
std::string ListenError(const std::string& host, int port, const char* op, int err) {
  return "listen tcp " + host + ":" + std::to_string(port) + ": " + op + ": " +
         util::ErrnoText(err);
}

// Ends a connection at once, whatever it is doing.
void Abort(const std::shared_ptr<Conn>& c) {
  asio::post(c->stream.get_executor(), [c] {
    c->aborted = true;
    c->stream.close();
    if (c->job) c->job->wake.cancel();
  });
}

// Moves a connection into or out of a request. False when it must close instead: the server is
// stopping and the connection is between requests, or it was pushed out.
bool SetInRequest(Server& s, const Conn& c, bool in_request) {
  std::lock_guard lock(s.mu);
  auto it = s.conns.find(c.id);
  if (it == s.conns.end() || (s.stopping && !in_request)) return false;
  it->second.in_request = in_request;
  it->second.since = Clock::now();
  return true;
}

void ForgetLocked(Server& s, std::unordered_map<uint64_t, Server::Entry>::iterator it) {
  auto peer = s.peers.find(it->second.conn->peer);
  if (peer != s.peers.end() && --peer->second == 0) s.peers.erase(peer);
  s.conns.erase(it);
  s.cv.notify_all();
}

void Unregister(Server& s, const Conn& c) {
  std::lock_guard lock(s.mu);
  if (auto it = s.conns.find(c.id); it != s.conns.end()) ForgetLocked(s, it);
}

// ---- the handler threads ---------------------------------------------------------------------

enum class Ran { kDone, kBusy, kAborted, kFault };

// Runs `work` on a handler thread and waits for it without holding the event loop. A request
// that finds the queue full, or waits longer than `queue_wait` for a thread, is kBusy; work that
// has started is waited for. kAborted when the connection was ended meanwhile (the work's result
// is dropped); kFault with `fault` when the work threw.
asio::awaitable<Ran> OnHandlerThread(const std::shared_ptr<Conn>& c,
                                     const std::function<void()>& work,
                                     std::chrono::milliseconds queue_wait, std::string& fault) {
  auto job = std::make_shared<Job>(c->stream.get_executor());
  const bool queued = HandlerPool().TrySubmit([job, work] {
    int expected = Job::kQueued;
    if (!job->state.compare_exchange_strong(expected, Job::kRunning)) return;  // given up on
    try {
      work();
    } catch (const std::exception& e) {
      job->fault = e.what();
      job->failed = true;
    } catch (...) {
      job->fault = "unknown fault";
      job->failed = true;
    }
    job->state.store(Job::kDone);
    asio::post(job->wake.get_executor(), [job] { job->wake.cancel(); });
  });
  if (!queued) co_return Ran::kBusy;
  c->job = job;
  const auto deadline = Clock::now() + queue_wait;
  for (;;) {
    const int state = job->state.load();
    if (state == Job::kDone) break;
    if (c->aborted) {
      // Work that has not started never will.
      int queued_state = Job::kQueued;
      job->state.compare_exchange_strong(queued_state, Job::kAbandoned);
      c->job.reset();
      co_return Ran::kAborted;
    }
    job->wake.expires_at(state == Job::kQueued ? deadline : Clock::time_point::max());
    error_code ec;
    co_await job->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    int expected = Job::kQueued;
    if (!ec && job->state.compare_exchange_strong(expected, Job::kAbandoned)) {
      c->job.reset();
      co_return Ran::kBusy;
    }
  }
  c->job.reset();
  if (job->failed) {
    fault = job->fault;
    co_return Ran::kFault;
  }
  co_return Ran::kDone;
}

// ---- one connection --------------------------------------------------------------------------

// A request and its answer, shared with the handler thread, which may outlive the connection.
struct Exchange {
  Request r;
  Response w;
  std::optional<std::string> piece;  // the last piece a streamed answer gave
};

// How long `bytes` may take to travel.
std::chrono::milliseconds TransferTime(const Limits& l, std::size_t bytes) {
  return l.transfer +
         std::chrono::milliseconds(bytes * 1000 / std::max<std::size_t>(l.min_rate, 1));
}

enum class Next { kKeep, kClose, kLinger };

// A plain-text answer written by the server itself, after which the connection closes.
asio::awaitable<void> Refuse(Server& s, Conn& c, http::status status, std::string_view body) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body().assign(body);
  res.keep_alive(false);
  res.prepare_payload();
  c.stream.expires_after(TransferTime(s.limits, res.body().size()));
  error_code ec;
  co_await http::async_write(c.stream, res, asio::redirect_error(asio::use_awaitable, ec));
}

// Stops writing and swallows what the peer still sends, for a bounded time and amount.
asio::awaitable<void> LingerClose(Conn& c) {
  error_code ec;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  c.stream.expires_after(kLinger);
  std::size_t total = 0;
  char junk[4096];
  while (!c.aborted && total < kLingerBytes) {
    std::size_t n = co_await c.stream.async_read_some(
        asio::buffer(junk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    total += n;
  }
}

bool IsHttpError(const error_code& ec) {
  return ec.category() == make_error_code(http::error::bad_target).category();
}

// A read that failed: a refusal for what the parser rejected, a plain close otherwise (the peer
// went away, or its time ran out).
asio::awaitable<Next> RefuseReadError(Server& s, Conn& c, const error_code& e) {
  if (e == http::error::body_limit) {
    co_await Refuse(s, c, http::status::payload_too_large, "http: request body too large\n");
    co_return Next::kLinger;
  }
  if (e == http::error::header_limit) {
    co_await Refuse(s, c, http::status::request_header_fields_too_large,
                    "431 Request Header Fields Too Large");
    co_return Next::kLinger;
  }
  if (IsHttpError(e) && e != http::error::end_of_stream && e != http::error::partial_message) {
    co_await Refuse(s, c, http::status::bad_request, "400 Bad Request");
    co_return Next::kLinger;
  }
  co_return Next::kClose;
}

// Part of the shared body budget, given back when it goes.
class BodyBytes {
 public:
  BodyBytes(Server& s, std::size_t n) : s_(s) {
    std::size_t held = s_.body_bytes.load();
    do {
      if (held + n > kBodyBudget) return;
    } while (!s_.body_bytes.compare_exchange_weak(held, held + n));
    n_ = n;
    ok_ = true;
  }
  ~BodyBytes() {
    if (ok_) s_.body_bytes.fetch_sub(n_);
  }
  BodyBytes(const BodyBytes&) = delete;
  BodyBytes& operator=(const BodyBytes&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  Server& s_;
  std::size_t n_ = 0;
  bool ok_ = false;
};

// Writes a streamed answer: the header, then each piece the handler's stream gives, produced on
// a handler thread; chunked for HTTP/1.1, up to the close for HTTP/1.0.
asio::awaitable<Next> WriteStream(Server& s, const std::shared_ptr<Conn>& cp,
                                  http::response<http::empty_body>& res,
                                  const std::shared_ptr<Exchange>& ex, bool head) {
  Conn& c = *cp;
  const bool chunked = res.version() >= 11;
  if (chunked) {
    res.chunked(true);
  } else {
    res.keep_alive(false);
  }
  error_code ec;
  http::response_serializer<http::empty_body> sr{res};
  c.stream.expires_after(s.limits.transfer);
  co_await http::async_write_header(c.stream, sr, asio::redirect_error(asio::use_awaitable, ec));
  if (ec || head) co_return ec || !res.keep_alive() ? Next::kClose : Next::kKeep;
  for (;;) {
    std::string fault;
    const std::function<void()> next_piece = [ex] { ex->piece = ex->w.stream(); };
    Ran ran = co_await OnHandlerThread(cp, next_piece, s.limits.queue_wait, fault);
    if (ran == Ran::kFault) {
      LOG_ERRORF("http: panic serving %s: %v", c.remote, fault);
      co_return Next::kClose;
    }
    if (ran != Ran::kDone) co_return Next::kClose;
    std::optional<std::string> piece = std::move(ex->piece);
    if (!piece) break;
    if (piece->empty()) continue;
    c.stream.expires_after(TransferTime(s.limits, piece->size()));
    if (chunked) {
      const auto chunk = http::make_chunk(asio::buffer(*piece));
      co_await asio::async_write(c.stream, chunk, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      const auto bytes = asio::buffer(*piece);
      co_await asio::async_write(c.stream, bytes, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) co_return Next::kClose;
  }
  if (chunked) {
    c.stream.expires_after(s.limits.transfer);
    const auto last = http::make_chunk_last();
    co_await asio::async_write(c.stream, last, asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return ec || !res.keep_alive() ? Next::kClose : Next::kKeep;
}

// Waits for the first byte of the next request: the time that request began, or nullopt when the
// connection is done. A new connection gets no more time than its headers would.
asio::awaitable<std::optional<Clock::time_point>> AwaitRequest(Server& s, Conn& c, bool first) {
  if (c.buf.size() > 0) co_return first ? c.opened : Clock::now();
  error_code ec;
  c.stream.expires_after(first ? s.limits.header : s.limits.idle);
  const auto space = c.buf.prepare(1024);
  std::size_t n =
      co_await c.stream.async_read_some(space, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  c.buf.commit(n);
  co_return first ? c.opened : Clock::now();
}

// Refuses a request that came through a foreign host name, or that would change state for a page
// of a foreign origin; kKeep when it may go on.
asio::awaitable<Next> ScreenRequest(Server& s, Conn& c, const http::request<http::string_body>& req,
                                    bool body_follows) {
  const Next refused = body_follows ? Next::kLinger : Next::kClose;
  // A foreign name may be a DNS name rebound to this address.
  const auto hosts = req.count(http::field::host);
  const std::string host(req[http::field::host]);
  if (hosts > 1 || (hosts == 0 && req.version() >= 11)) {
    co_await Refuse(s, c, http::status::bad_request, "400 Bad Request: missing or repeated Host");
    co_return refused;
  }
  if (hosts == 1 && !HostAllowed(host)) {
    co_await Refuse(s, c, http::status::misdirected_request, "421 Misdirected Request");
    co_return refused;
  }
  // A foreign page may send simple requests here; it must not change anything.
  std::optional<std::string> origin;
  if (req.count(http::field::origin) > 0) origin = std::string(req[http::field::origin]);
  if (ChangesState(req.method_string()) && !OriginAllowed(origin, host)) {
    co_await Refuse(s, c, http::status::forbidden, "403 Forbidden: cross-origin request");
    co_return refused;
  }
  co_return Next::kKeep;
}

// Reads the body that follows the headers within the time its size allows; kKeep when it is in.
asio::awaitable<Next> ReadBody(Server& s, Conn& c, http::request_parser<http::string_body>& parser,
                               std::size_t expected) {
  error_code ec;
  // A client that waits for permission before sending its body gets it here; one whose body is
  // too large has already been refused by the parser.
  if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    c.stream.expires_after(s.limits.transfer);
    const auto bytes = asio::buffer(kContinue.data(), kContinue.size());
    co_await asio::async_write(c.stream, bytes, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Next::kClose;
  }
  c.stream.expires_after(TransferTime(s.limits, expected));
  co_await http::async_read(c.stream, c.buf, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return co_await RefuseReadError(s, c, ec);
  co_return Next::kKeep;
}

// Writes the handler's answer to `req`, then runs its after_write.
asio::awaitable<Next> WriteAnswer(Server& s, const std::shared_ptr<Conn>& cp,
                                  const http::request<http::string_body>& req,
                                  const std::shared_ptr<Exchange>& ex) {
  Conn& c = *cp;
  Response& w = ex->w;
  bool keep = req.keep_alive();
  {
    std::lock_guard lock(s.mu);
    keep = keep && !s.stopping;
  }
  const bool head = req.method() == http::verb::head;
  Next next = Next::kClose;
  if (w.stream) {
    http::response<http::empty_body> res{static_cast<http::status>(w.status), req.version()};
    for (auto& [name, value] : w.headers) res.insert(name, value);
    res.keep_alive(keep);
    next = co_await WriteStream(s, cp, res, ex, head);
  } else {
    http::response<http::string_body> res{static_cast<http::status>(w.status), req.version()};
    for (auto& [name, value] : w.headers) res.insert(name, value);
    res.body() = std::move(w.body);
    res.keep_alive(keep);
    res.prepare_payload();
    http::response_serializer<http::string_body> sr{res};
    c.stream.expires_after(TransferTime(s.limits, head ? 0 : res.body().size()));
    error_code ec;
    if (head) {
      co_await http::async_write_header(c.stream, sr,
                                        asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await http::async_write(c.stream, sr, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec && w.write_failed) w.write_failed(ec.message());
    next = ec || !keep ? Next::kClose : Next::kKeep;
  }
  if (w.after_write) {
    try {
      w.after_write();
    } catch (const std::exception& e) {
      LOG_ERRORF("http: panic serving %s: %v", c.remote, std::string(e.what()));
      co_return Next::kClose;
    }
  }
  co_return next;
}

// Reads one request, has it handled and writes the answer.
asio::awaitable<Next> ServeOne(const std::shared_ptr<Server>& sp, const std::shared_ptr<Conn>& cp,
                               bool first) {
  Server& s = *sp;
  Conn& c = *cp;
  const std::optional<Clock::time_point> started = co_await AwaitRequest(s, c, first);
  if (!started) co_return Next::kClose;

  error_code ec;
  http::request_parser<http::string_body> parser;
  parser.header_limit(kMaxHeader);
  parser.body_limit(kMaxRequestBody);
  c.stream.expires_at(*started + s.limits.header);
  co_await http::async_read_header(c.stream, c.buf, parser,
                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return co_await RefuseReadError(s, c, ec);
  auto& req = parser.get();
  const bool body_follows = !parser.is_done();
  auto ex = std::make_shared<Exchange>();
  Request& r = ex->r;
  if (!SplitTarget(req.target(), r.path, r.query)) {
    co_await Refuse(s, c, http::status::bad_request, "400 Bad Request");
    co_return Next::kLinger;
  }
  if (Next screened = co_await ScreenRequest(s, c, req, body_follows); screened != Next::kKeep) {
    co_return screened;
  }

  // The body's share of the memory for bodies: its announced length, or the most it may be.
  std::size_t expected = 0;
  if (body_follows) {
    expected = parser.content_length() ? static_cast<std::size_t>(*parser.content_length())
                                       : static_cast<std::size_t>(kMaxRequestBody);
  }
  std::optional<BodyBytes> body_bytes;
  body_bytes.emplace(s, expected);
  if (!body_bytes->ok()) {
    co_await Refuse(s, c, http::status::service_unavailable, "503 Service Unavailable");
    co_return Next::kLinger;
  }
  if (body_follows) {
    if (Next read = co_await ReadBody(s, c, parser, expected); read != Next::kKeep) co_return read;
  }
  r.method = std::string(req.method_string());
  for (const auto& field : req) r.headers.emplace_back(field.name_string(), field.value());
  r.body = std::move(req.body());
  r.remote = c.remote;

  if (!SetInRequest(s, c, true)) co_return Next::kClose;
  std::string fault;
  // The seam between the event loop and the blocking handlers.
  const std::function<void()> handle = [sp, ex] { sp->router.ServeHTTP(ex->r, ex->w); };
  const Ran ran = co_await OnHandlerThread(cp, handle, s.limits.queue_wait, fault);
  if (ran == Ran::kAborted) co_return Next::kClose;
  // The body has been handled; its memory goes back to the others.
  r.body.clear();
  r.body.shrink_to_fit();
  body_bytes.reset();
  if (ran == Ran::kFault) {
    // Only this request is lost: no answer, the connection closes, the server goes on.
    LOG_ERRORF("http: panic serving %s: %v", c.remote, fault);
    co_return Next::kClose;
  }
  if (ran == Ran::kBusy) {
    co_await Refuse(s, c, http::status::service_unavailable, "503 Service Unavailable");
    co_return Next::kClose;
  }
  Next next = co_await WriteAnswer(s, cp, req, ex);
  if (next == Next::kKeep && !SetInRequest(s, c, false)) next = Next::kClose;
  co_return next;
}

asio::awaitable<void> Serve(std::shared_ptr<Server> s, std::shared_ptr<Conn> c) {
  error_code ec;
  c->stream.socket().set_option(tcp::no_delay(true), ec);
  Next next = Next::kClose;
  try {
    for (bool first = true;; first = false) {
      next = co_await ServeOne(s, c, first);
      if (next != Next::kKeep || c->aborted) break;
      // An idle connection keeps no buffer of its own.
      if (c->buf.size() == 0) c->buf.shrink_to_fit();
    }
    if (next == Next::kLinger && !c->aborted) co_await LingerClose(*c);
  } catch (const std::exception& e) {
    LOG_ERRORF("http: serving %s: %v", c->remote, std::string(e.what()));
  }
  c->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  c->stream.close();
  Unregister(*s, *c);
}

// ---- accepting -------------------------------------------------------------------------------

// The connection between requests that has been so longest, of one peer or of all; end() when
// every one is inside a request.
std::unordered_map<uint64_t, Server::Entry>::iterator OldestIdleLocked(Server& s,
                                                                       const std::string* peer) {
  auto oldest = s.conns.end();
  for (auto it = s.conns.begin(); it != s.conns.end(); ++it) {
    if (it->second.in_request) continue;
    if (peer != nullptr && it->second.conn->peer != *peer) continue;
    if (oldest == s.conns.end() || it->second.since < oldest->second.since) oldest = it;
  }
  return oldest;
}

// Takes in an accepted descriptor. At a limit, the connection that has waited longest between
// requests (of the same peer, for the peer limit) makes room; when every one is inside a
// request, the new one is closed.
void Admit(const std::shared_ptr<Server>& s, int fd, const tcp::endpoint& peer_ep) {
  const std::string peer = peer_ep.address().to_string();
  const std::string remote = peer + ":" + std::to_string(peer_ep.port());
  std::shared_ptr<Conn> c;
  std::shared_ptr<Conn> victim;
  {
    std::lock_guard lock(s->mu);
    if (s->stopping) {
      ::close(fd);
      return;
    }
    auto known = s->peers.find(peer);
    const bool peer_full = known != s->peers.end() && known->second >= s->limits.max_per_peer;
    if (peer_full || s->conns.size() >= s->max_connections) {
      auto oldest = OldestIdleLocked(*s, peer_full ? &peer : nullptr);
      if (oldest == s->conns.end()) {
        ::close(fd);
        return;
      }
      victim = oldest->second.conn;
      ForgetLocked(*s, oldest);
    }
    try {
      tcp::socket sock(asio::make_strand(Loop()), peer_ep.protocol(), fd);
      c = std::make_shared<Conn>(std::move(sock), s->next_id++, peer, remote);
    } catch (const boost::system::system_error& e) {
      ::close(fd);
      LOG_ERRORF("http: Accept error: %v", std::string(e.what()));
      c.reset();
    }
    if (c) {
      s->conns.emplace(c->id, Server::Entry{c, false, Clock::now()});
      ++s->peers[peer];
    }
  }
  if (victim) Abort(victim);
  if (c) asio::co_spawn(c->stream.get_executor(), Serve(s, c), asio::detached);
}

// Takes in every connection waiting to be accepted. 0 when none is left; otherwise the error
// that calls for a pause (out of descriptors or memory).
int AcceptWaiting(const std::shared_ptr<Server>& s) {
  for (;;) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    // Descriptors come close-on-exec from the kernel itself, so no child ever holds one.
    int fd = ::accept4(s->acceptor.native_handle(), reinterpret_cast<sockaddr*>(&sa), &len,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return 0;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      return err;
    }
    tcp::endpoint peer;
    if (len <= peer.capacity()) {
      std::memcpy(peer.data(), &sa, len);
      peer.resize(len);
    }
    Admit(s, fd, peer);
  }
}

asio::awaitable<void> AcceptLoop(std::shared_ptr<Server> s) {
  std::chrono::milliseconds backoff{0};
  for (;;) {
    error_code ec;
    co_await s->acceptor.async_wait(tcp::acceptor::wait_read,
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (!s->acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
    const int err = ec ? ec.value() : AcceptWaiting(s);
    if (err == 0) {
      backoff = 0ms;
      continue;
    }
    // Out of descriptors or similar: wait a little and try again.
    backoff = backoff == 0ms ? 5ms : std::min<std::chrono::milliseconds>(backoff * 2, 1s);
    LOG_ERRORF("http: Accept error: %v; retrying in %dms", util::ErrnoText(err), backoff.count());
    s->retry.expires_after(backoff);
    co_await s->retry.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Binds and listens on `port` of the server's host; the acceptor takes the descriptor.
Status Listen(Server& s, int port) {
  error_code ec;
  const auto ip = asio::ip::make_address(s.host, ec);
  if (ec) return Fail("listen tcp: lookup " + s.host + ": no such host");
  const tcp::endpoint ep(ip, static_cast<unsigned short>(port));
  int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(ListenError(s.host, port, "socket", errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(ListenError(s.host, port, "bind", err));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(ListenError(s.host, port, "listen", err));
  }
  s.acceptor.assign(ep.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return Fail(ListenError(s.host, port, "listen", ec.value()));
  }
  return Ok();
}

// Tries the server's ports in order; the one it listens on, or 0. Failures are logged when
// `report` is set.
int ListenOnFirst(Server& s, bool report) {
  for (int port : s.ports) {
    auto listening = Listen(s, port);
    if (listening) return port;
    if (report) LOG_ERROR(listening.error());
  }
  return 0;
}

// Nothing could be listened on: tries again now and then until it works or the server closes.
asio::awaitable<void> ListenLater(std::shared_ptr<Server> s) {
  for (;;) {
    s->retry.expires_after(kListenRetry);
    error_code ec;
    co_await s->retry.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    {
      std::lock_guard lock(s->mu);
      if (ec || s->stopping) co_return;
    }
    if (int port = ListenOnFirst(*s, false); port != 0) {
      {
        std::lock_guard lock(g_mu);
        s->port = port;
        g_previous_port = port;
      }
      LOG_INFOF("Running server on host %s, on port %d", s->host, port);
      asio::co_spawn(s->strand, AcceptLoop(s), asio::detached);
      co_return;
    }
  }
}

}  // namespace

void SetLimits(const Limits& limits) {
  std::lock_guard lock(g_mu);
  g_limits = limits;
}

util::Mailbox<bool>& RestartChannel() {
  // More saves than this waiting at once are covered by the restarts already asked for, which
  // read the stored settings afresh.
  static util::Mailbox<bool> channel(16);
  return channel;
}

int Run(const std::string& address) {
  Limits limits;
  int previous = 0;
  {
    std::lock_guard lock(g_mu);
    limits = g_limits;
    previous = g_previous_port;
  }
  auto s = std::make_shared<Server>(limits);
  s->router = NewRouter();
  // Keep descriptors for everything else the hub does (sweeps, miners, the store).
  s->max_connections = limits.max_connections;
  if (rlimit nofile{};
      ::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY) {
    s->max_connections = std::min<std::size_t>(s->max_connections, nofile.rlim_cur / 2);
  }

  const std::size_t colon = address.rfind(':');
  s->host = colon == std::string::npos ? address : address.substr(0, colon);
  if (s->host.size() >= 2 && s->host.front() == '[' && s->host.back() == ']') {
    s->host = s->host.substr(1, s->host.size() - 2);
  }
  if (s->host.empty()) s->host = "0.0.0.0";
  const std::string port_text = colon == std::string::npos ? "" : address.substr(colon + 1);
  int requested = 0;
  if (!port_text.empty() && port_text.size() <= 5 &&
      std::all_of(port_text.begin(), port_text.end(),
                  [](char c) { return c >= '0' && c <= '9'; })) {
    requested = std::stoi(port_text);
  }
  // A port that cannot be used must not keep the operator out: the previous one, then the
  // default, stand in.
  if (requested >= 1 && requested <= 65535) {
    s->ports.push_back(requested);
  } else {
    LOG_ERROR("listen tcp: address " + port_text + ": invalid port");
  }
  for (int fallback : {previous, kDefaultPort}) {
    if (fallback != 0 && std::find(s->ports.begin(), s->ports.end(), fallback) == s->ports.end()) {
      s->ports.push_back(fallback);
    }
  }

  const int port = ListenOnFirst(*s, true);
  s->port = port;
  if (port == 0) {
    LOG_ERRORF("Server has no port to listen on; trying again every %v", std::string("10s"));
    asio::co_spawn(s->strand, ListenLater(s), asio::detached);
  } else {
    if (port != requested) {
      LOG_ERRORF("Server listens on port %d instead of port %s", port, port_text);
    }
    asio::co_spawn(s->strand, AcceptLoop(s), asio::detached);
  }
  std::lock_guard lock(g_mu);
  if (port != 0) g_previous_port = port;
  g_server = std::move(s);
  return port;
}

void Close() {
  std::shared_ptr<Server> s;
  {
    std::lock_guard lock(g_mu);
    s = std::move(g_server);
  }
  if (!s) return;
  {
    std::lock_guard lock(s->mu);
    s->stopping = true;
  }
  // No new connections, and the port is free again once this has run.
  auto closed = std::make_shared<std::promise<void>>();
  auto done = closed->get_future();
  asio::post(s->strand, [s, closed] {
    error_code ec;
    s->acceptor.close(ec);
    s->retry.cancel();
    closed->set_value();
  });
  // Bounded, should the loop be gone.
  (void)done.wait_for(5s);

  std::unique_lock lock(s->mu);
  // Connections between requests, or with a request not yet complete, close at once; the others
  // finish their answer first.
  for (const auto& [id, entry] : s->conns) {
    if (!entry.in_request) Abort(entry.conn);
  }
  if (!s->cv.wait_for(lock, s->limits.shutdown, [&] { return s->conns.empty(); })) {
    LOG_ERRORF("Server Shutdown: %v", std::string("context deadline exceeded"));
    // What is left is closed; its handlers may still run, their answers go nowhere.
    for (const auto& [id, entry] : s->conns) Abort(entry.conn);
    s->cv.wait_for(lock, 2s, [&] { return s->conns.empty(); });
  }
}

Status CheckListen(const std::string& host, int64_t port) {
  if (port < 1 || port > 65535) return Fail("invalid port");
  {
    std::lock_guard lock(g_mu);
    if (g_server && g_server->port == port) return Ok();
  }
  error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  if (ec) return Fail("no such host");
  const tcp::endpoint ep(ip, static_cast<unsigned short>(port));
  int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(util::ErrnoText(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const int rc = ::bind(fd, ep.data(), static_cast<socklen_t>(ep.size()));
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(util::ErrnoText(err));
  return Ok();
}

}  // namespace velmora::server
