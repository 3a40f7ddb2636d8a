// The only translation unit with Asio and Beast: listeners, cgminer and HTTP sessions, the event
// loop. Everything runs on one thread, so miner state needs no locks. A farm of thousands of
// miners is read every few seconds, so the per-request path avoids work it can leave for later:
// requests are logged as compact records, answers are written in one buffer, and one timer per
// session covers its deadlines and its delay.
#include <utility>

#include "sim_core.hpp"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <iostream>
#include <list>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "family_registry.hpp"
#include "request_log.hpp"

namespace velmora::farmsim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

namespace {

constexpr size_t kMaxCgminerRequest = 1 << 20;
constexpr size_t kMaxHttpBody = 1 << 20;
constexpr auto kReadDeadline = std::chrono::seconds(30);
constexpr auto kIdleHttp = std::chrono::seconds(60);
constexpr auto kLingerAfterReply = std::chrono::seconds(5);
constexpr auto kKeepOpenLimit = std::chrono::seconds(120);
// Idle connections closed at once when the descriptors run out.
constexpr size_t kShedAtOnce = 32;
// Neither JSON nor HTTP: a NUL-free binary prefix and a cut-off object.
constexpr std::string_view kGarbage = "\xde\xad\xbe\xef garbage <html>{\"STATUS\":[{\"STATUS\"";

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

json FaultJson(const Fault& f) {
  json j = {{"delay_ms", f.delay_ms}, {"close", f.close},
            {"garbage", f.garbage},   {"join_objects", f.join_objects},
            {"no_nul", f.no_nul},     {"keep_open", f.keep_open},
            {"down", f.down},         {"only", f.only},
            {"count", f.count}};
  return j;
}

Status ParseFault(const json& j, Fault& f) {
  if (!j.is_object()) return Fail("a fault must be an object");
  for (const auto& [key, v] : j.items()) {
    auto flag = [&](bool& field) -> Status {
      if (!v.is_boolean()) return Fail("fault " + key + " must be true or false");
      field = v.get<bool>();
      return Ok();
    };
    Status st;
    if (key == "delay_ms") {
      if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > 600000) {
        return Fail("fault delay_ms must be an integer from 0 to 600000");
      }
      f.delay_ms = v.get<int>();
    } else if (key == "close") {
      st = flag(f.close);
    } else if (key == "garbage") {
      st = flag(f.garbage);
    } else if (key == "join_objects") {
      st = flag(f.join_objects);
    } else if (key == "no_nul") {
      st = flag(f.no_nul);
    } else if (key == "keep_open") {
      st = flag(f.keep_open);
    } else if (key == "down") {
      st = flag(f.down);
    } else if (key == "only") {
      if (!v.is_array()) return Fail("fault only must be a list of texts");
      f.only.clear();
      for (const auto& e : v) {
        if (!e.is_string()) return Fail("fault only must be a list of texts");
        f.only.push_back(e.get<std::string>());
      }
    } else if (key == "count") {
      if (!v.is_number_integer() || (v.get<int64_t>() < 1 && v.get<int64_t>() != -1)) {
        return Fail("fault count must be -1 or a positive integer");
      }
      f.count = v.get<int>();
    } else {
      return Fail("unknown fault key: " + key);
    }
    if (!st) return st;
  }
  return Ok();
}

class Listener;

}  // namespace

// Core-owned part of a miner. Listener state is kept per listener, in the order of `defs`.
struct CoreState {
  std::string id;
  std::string ip;
  Host* host = nullptr;
  std::vector<ListenerDef> defs;
  std::vector<uint16_t> ports;  // bound port, or the configured one while not bound
  std::vector<Fault> faults;
  std::vector<std::shared_ptr<Listener>> listeners;
  RequestRecords log;
  size_t log_limit = 512;

  // Index of the listener called `name`, or defs.size() when there is none.
  [[nodiscard]] size_t Index(std::string_view name) const {
    size_t i = 0;
    while (i < defs.size() && defs[i].name != name) ++i;
    return i;
  }

  // The fault to apply to one request on listener `i` named `name`; consumes one use of a
  // counted fault.
  Fault Take(size_t i, std::string_view name) {
    Fault& f = faults[i];
    if (!f.Any() || !f.Applies(name)) return Fault{};
    Fault used = f;
    if (f.count > 0 && --f.count == 0) {
      Fault cleared;
      cleared.down = f.down;
      f = cleared;
    }
    return used;
  }
};

std::string_view HttpRequest::HeaderView(std::string_view name) const {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(),
                   [&](char a, char b) { return lower(a) == lower(b); })) {
      return v;
    }
  }
  return {};
}

std::string HttpRequest::Header(std::string_view name) const {
  return std::string(HeaderView(name));
}

HttpResponse HttpResponse::Json(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

HttpResponse HttpResponse::Text(int status, std::string body, std::string content_type) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

bool Fault::Applies(std::string_view name) const {
  if (only.empty()) return true;
  return std::find(only.begin(), only.end(), name) != only.end();
}

bool Fault::Any() const {
  return delay_ms > 0 || close || garbage || join_objects || no_nul || keep_open;
}

SimMiner::SimMiner() : core_(std::make_unique<CoreState>()) {}
SimMiner::~SimMiner() = default;
const std::string& SimMiner::id() const {
  return core_->id;
}
const std::string& SimMiner::ip() const {
  return core_->ip;
}
Host* SimMiner::host() const {
  return core_->host;
}
std::string SimMiner::FixtureReadme(std::string_view folder) const {
  return "# " + std::string(folder) + ", " + Family() +
         " family\n\nWritten by the farm simulator (farmsim --dump-fixture): the replies of one "
         "simulated miner in its state at the time.\n";
}

std::string FrameCgminerReply(std::string reply, const Fault* fault) {
  if (fault != nullptr && fault->garbage) return std::string(kGarbage);
  if (fault != nullptr && fault->join_objects) {
    std::string joined;
    joined.reserve(reply.size());
    for (size_t i = 0; i < reply.size(); ++i) {
      if (reply.compare(i, 3, "},{") == 0) {
        joined += "}{";
        i += 2;
      } else {
        joined += reply[i];
      }
    }
    reply = std::move(joined);
  }
  if (fault == nullptr || !fault->no_nul) reply.push_back('\0');
  return reply;
}

size_t CgminerRequestLength(std::string_view d) {
  size_t i = 0;
  while (i < d.size() && std::isspace(static_cast<unsigned char>(d[i]))) ++i;
  if (i == d.size()) return 0;
  if (d[i] != '{') {
    for (; i < d.size(); ++i) {
      if (d[i] == '\n' || d[i] == '\0') return i + 1;
    }
    return 0;
  }
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (; i < d.size(); ++i) {
    char c = d[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return 0;
}

std::string_view CgminerRequestBody(std::string_view raw) {
  size_t n = CgminerRequestLength(raw);
  std::string_view body = n == 0 ? raw : raw.substr(0, n);
  auto junk = [](char c) { return std::isspace(static_cast<unsigned char>(c)) || c == '\0'; };
  while (!body.empty() && junk(body.front())) body.remove_prefix(1);
  while (!body.empty() && junk(body.back())) body.remove_suffix(1);
  return body;
}

namespace {

// True for text the fast path may take as it stands inside a JSON string: printable ASCII
// without quotes or escapes.
bool PlainJsonText(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
}

// The two shapes the hub sends, {"command":"x"} and {"command":"x","parameter":"y"}, read
// without a JSON parser; false for anything else.
bool ParseCommonShape(std::string_view body, CgminerRequest& r) {
  constexpr std::string_view kHead = "{\"command\":\"";
  constexpr std::string_view kParameter = "\",\"parameter\":\"";
  if (body.size() < kHead.size() + 2 || body.substr(0, kHead.size()) != kHead ||
      body.substr(body.size() - 2) != "\"}") {
    return false;
  }
  std::string_view inner = body.substr(kHead.size(), body.size() - kHead.size() - 2);
  std::string_view command = inner, parameter;
  bool has_parameter = false;
  if (size_t at = inner.find(kParameter); at != std::string_view::npos) {
    command = inner.substr(0, at);
    parameter = inner.substr(at + kParameter.size());
    has_parameter = true;
  }
  if (!PlainJsonText(command) || !PlainJsonText(parameter)) return false;
  r.command = std::string(command);
  if (has_parameter) r.parameter = std::string(parameter);
  return true;
}

}  // namespace

CgminerRequest ParseCgminerRequest(std::string_view raw) {
  CgminerRequest r;
  r.raw = raw;
  r.body = CgminerRequestBody(raw);
  if (r.body.empty()) return r;
  if (r.body.front() != '{') {
    size_t bar = r.body.find('|');
    r.command = std::string(r.body.substr(0, bar));
    if (bar != std::string_view::npos) r.parameter = std::string(r.body.substr(bar + 1));
    return r;
  }
  r.json = true;
  if (ParseCommonShape(r.body, r)) return r;
  json j = json::parse(r.body, nullptr, false);
  if (!j.is_object()) {
    r.valid = false;
    return r;
  }
  if (auto it = j.find("command"); it != j.end() && it->is_string()) {
    r.command = it->get<std::string>();
  }
  if (auto it = j.find("parameter"); it != j.end()) {
    r.parameter = it->is_string() ? it->get<std::string>() : it->dump();
  }
  return r;
}

std::string CgminerCommandOf(std::string_view request) {
  return ParseCgminerRequest(request).command;
}

bool IsCoreKey(std::string_view key) {
  return key == "id" || key == "ip" || key == "family" || key == "ports" || key == "faults" ||
         key == "log_limit";
}

bool IsLoopbackV4(std::string_view ip) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address_v4(std::string(ip), ec);
  return !ec && a.is_loopback() && a.to_string() == ip;
}

namespace {

class HttpSession;

// Kept-alive HTTP connections waiting for their next request, oldest first. When the process runs
// out of descriptors, the oldest are closed to make room, as a web server under load does; a
// client simply connects again.
class IdleSessions {
 public:
  using Entry = std::list<std::weak_ptr<HttpSession>>::iterator;

  Entry Add(std::weak_ptr<HttpSession> session) {
    return idle_.insert(idle_.end(), std::move(session));
  }
  void Remove(Entry e) { idle_.erase(e); }
  // Closes up to `n` of the oldest; returns how many it closed.
  size_t Shed(size_t n);

 private:
  std::list<std::weak_ptr<HttpSession>> idle_;
};

// True when `ec` says the process or the system has no descriptor left.
bool OutOfDescriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

// Accepts connections on one address and port and hands each socket on with its peer.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  using OnAccept = std::function<void(tcp::socket, const tcp::endpoint& peer)>;
  Listener(asio::io_context& io, OnAccept on_accept, std::shared_ptr<IdleSessions> idle)
      : acceptor_(io), retry_(io), on_accept_(std::move(on_accept)), idle_(std::move(idle)) {}

  Result<uint16_t> Open(const std::string& ip, uint16_t port) {
    Close();
    boost::system::error_code ec;
    auto address = asio::ip::make_address(ip, ec);
    if (ec) return Fail("bad address " + ip);
    tcp::endpoint ep(address, port);
    auto fail = [&](const char* step) {
      std::string text =
          std::string(step) + " " + ip + ":" + std::to_string(port) + ": " + ec.message();
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      return Fail(std::move(text));
    };
    acceptor_.open(ep.protocol(), ec);
    if (ec) return fail("open");
    acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec) return fail("reuse");
    acceptor_.bind(ep, ec);
    if (ec) return fail("bind");
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen");
    auto bound = acceptor_.local_endpoint(ec);
    if (ec) return fail("local endpoint");
    ++generation_;
    Accept(generation_);
    return bound.port();
  }

  void Close() {
    ++generation_;
    boost::system::error_code ec;
    acceptor_.close(ec);
    retry_.cancel();
  }

  [[nodiscard]] bool is_open() const { return acceptor_.is_open(); }

 private:
  void Accept(uint64_t generation) {
    acceptor_.async_accept(peer_, [self = shared_from_this(), generation](
                                      boost::system::error_code ec, tcp::socket socket) {
      if (generation != self->generation_) return;
      if (ec) {
        if (ec == asio::error::operation_aborted) return;
        // Out of descriptors: make room by closing idle connections and take this one now.
        if (OutOfDescriptors(ec) && self->idle_->Shed(kShedAtOnce) > 0) {
          return self->Accept(generation);
        }
        // Nothing to close, or a transient error: try again shortly.
        self->retry_.expires_after(std::chrono::milliseconds(100));
        self->retry_.async_wait([self, generation](boost::system::error_code e) {
          if (!e && generation == self->generation_) self->Accept(generation);
        });
        return;
      }
      self->on_accept_(std::move(socket), self->peer_);
      self->Accept(generation);
    });
  }

  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  OnAccept on_accept_;
  std::shared_ptr<IdleSessions> idle_;
  tcp::endpoint peer_;  // filled by the pending accept
  uint64_t generation_ = 0;
};

// A record for the log with the peer's address.
LogRecord RecordFor(const tcp::endpoint& peer, size_t listener, Protocol protocol) {
  LogRecord r;
  r.time_ms = NowMs();
  if (peer.address().is_v4()) r.peer_address = peer.address().to_v4().to_uint();
  r.peer_port = peer.port();
  r.listener = static_cast<uint8_t>(listener);
  r.protocol = protocol;
  return r;
}

// What the core needs from the simulator while serving a miner's request.
struct ServeContext {
  int latency_ms = 0;           // added to every answer of a miner
  size_t log_budget_bytes = 0;  // all request logs together
  size_t miners = 1;            // miners sharing the budget
};

// One cgminer API exchange: read one request, answer, close. One timer covers the read deadline,
// the delay before answering and the wait for the peer to close.
class CgminerSession : public std::enable_shared_from_this<CgminerSession> {
 public:
  CgminerSession(tcp::socket socket, const tcp::endpoint& peer, std::shared_ptr<SimMiner> miner,
                 size_t listener, const ServeContext* context)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        peer_(peer),
        miner_(std::move(miner)),
        listener_(listener),
        context_(context) {}

  void Start() {
    Arm(kReadDeadline, &CgminerSession::Close);
    Read();
  }

 private:
  using Step = void (CgminerSession::*)();

  // Runs `step` after `d` unless the session moves on first.
  void Arm(std::chrono::steady_clock::duration d, Step step) {
    ++stage_;
    timer_.expires_after(d);
    timer_.async_wait(
        [self = shared_from_this(), stage = stage_, step](boost::system::error_code ec) {
          if (!ec && stage == self->stage_ && !self->closed_) ((*self).*step)();
        });
  }

  void Read() {
    socket_.async_read_some(asio::buffer(chunk_),
                            [self = shared_from_this()](boost::system::error_code ec, size_t n) {
                              if (self->closed_) return;
                              if (!ec) {
                                self->data_.append(self->chunk_.data(), n);
                                if (CgminerRequestLength(self->data_) > 0) return self->Handle();
                                if (self->data_.size() > kMaxCgminerRequest) return self->Close();
                                return self->Read();
                              }
                              // The peer half-closed: take what came as the request.
                              if (ec == asio::error::eof && !self->data_.empty())
                                return self->Handle();
                              self->Close();
                            });
  }

  void Handle() {
    CoreState& core = miner_->core();
    const std::string& name = core.defs[listener_].name;
    CgminerRequest request = ParseCgminerRequest(data_);
    Fault fault = core.Take(listener_, request.command);
    LogRecord record = RecordFor(peer_, listener_, Protocol::kCgminer);
    record.faults = FaultBitsOf(fault);
    record.data = data_;
    core.log.Add(std::move(record), core.log_limit,
                 context_->log_budget_bytes / std::max<size_t>(1, context_->miners));
    if (fault.close) return Close();
    std::string reply;
    try {
      if (!fault.garbage) reply = miner_->OnCgminer(name, request);
    } catch (const std::exception& e) {
      // A simulator bug must not take the other miners down with it.
      std::cerr << "farmsim: " << miner_->id() << " api: " << e.what() << "\n";
      return Close();
    }
    out_ = FrameCgminerReply(std::move(reply), &fault);
    keep_open_ = fault.keep_open;
    int delay = fault.delay_ms + context_->latency_ms;
    if (delay > 0) return Arm(std::chrono::milliseconds(delay), &CgminerSession::Write);
    Write();
  }

  void Write() {
    Arm(kReadDeadline, &CgminerSession::Close);
    WriteFrom(0);
  }

  // Writes the reply from `at` on. When the connection closes after it, the reply is held back
  // (MSG_MORE) until the shutdown, so that it leaves with the FIN in one segment: a farm read by
  // the hub opens some ten thousand of these connections a second.
  void WriteFrom(size_t at) {
    const asio::socket_base::message_flags flags = keep_open_ ? 0 : MSG_MORE;
    socket_.async_send(asio::buffer(out_.data() + at, out_.size() - at), flags,
                       [self = shared_from_this(), at](boost::system::error_code ec, size_t n) {
                         if (ec || self->closed_) return self->Close();
                         if (at + n < self->out_.size()) return self->WriteFrom(at + n);
                         boost::system::error_code ignored;
                         if (!self->keep_open_) {
                           self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
                           self->sent_fin_ = true;
                         }
                         self->Arm(self->keep_open_ ? kKeepOpenLimit : kLingerAfterReply,
                                   &CgminerSession::Close);
                         self->Drain();
                       });
  }

  // Waits for the peer to close so the reply is not cut by a reset.
  void Drain() {
    socket_.async_read_some(asio::buffer(chunk_),
                            [self = shared_from_this()](boost::system::error_code ec, size_t) {
                              if (ec || self->closed_) return self->Close();
                              self->Drain();
                            });
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    ++stage_;
    boost::system::error_code ec;
    if (!sent_fin_) socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    timer_.cancel();
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  tcp::endpoint peer_;
  std::shared_ptr<SimMiner> miner_;
  size_t listener_;
  const ServeContext* context_;
  std::array<char, 1024> chunk_;
  std::string data_;
  std::string out_;
  bool keep_open_ = false;
  bool sent_fin_ = false;
  bool closed_ = false;
  uint64_t stage_ = 0;
};

// What an HTTP listener does with one request.
struct HttpOutcome {
  Fault fault;
  HttpResponse response;
};
using HttpServe = std::function<HttpOutcome(const HttpRequest&, const tcp::endpoint& peer)>;

std::string PeerText(const tcp::endpoint& peer) {
  return peer.address().to_string() + ":" + std::to_string(peer.port());
}

// The bytes of an answer as Beast would write them for this status, headers, version and
// keep-alive: status line, the headers in order, Connection where needed, Content-Length, body.
std::string SerializeResponse(const HttpResponse& r, unsigned version, bool keep_alive) {
  std::string_view reason = http::obsolete_reason(http::int_to_status(r.status));
  // No body may follow 1xx, 204 and 304.
  const bool bodiless = r.status / 100 == 1 || r.status == 204 || r.status == 304;
  std::string out;
  out.reserve(64 + r.body.size() + r.headers.size() * 48);
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(r.status);
  out += ' ';
  out += reason;
  out += "\r\n";
  for (const auto& [k, v] : r.headers) {
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  if (version >= 11 && !keep_alive) out += "Connection: close\r\n";
  if (version < 11 && keep_alive) out += "Connection: keep-alive\r\n";
  if (!bodiless) {
    out += "Content-Length: ";
    out += std::to_string(r.body.size());
    out += "\r\n";
  }
  out += "\r\n";
  if (!bodiless) out += r.body;
  return out;
}

// One HTTP connection with keep-alive. One timer covers the idle and write deadlines and the
// delay before an answer.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, const tcp::endpoint& peer, HttpServe serve, int latency_ms,
              std::shared_ptr<IdleSessions> idle)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        peer_(peer),
        serve_(std::move(serve)),
        latency_ms_(latency_ms),
        idle_(std::move(idle)) {}

  void Start() { Read(); }

  // Closes an idle connection to free its descriptor; its entry is already gone.
  void Shed() {
    idle_entry_.reset();
    Close();
  }

 private:
  using Step = void (HttpSession::*)();

  void Arm(std::chrono::steady_clock::duration d, Step step) {
    ++stage_;
    timer_.expires_after(d);
    timer_.async_wait(
        [self = shared_from_this(), stage = stage_, step](boost::system::error_code ec) {
          if (!ec && stage == self->stage_ && !self->closed_) ((*self).*step)();
        });
  }

  void Read() {
    parser_.emplace();
    parser_->body_limit(kMaxHttpBody);
    Arm(kIdleHttp, &HttpSession::Close);
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](boost::system::error_code ec, size_t) {
                       if (self->closed_) return;
                       self->Busy();
                       if (ec) return self->Close();
                       self->OnRequest();
                     });
    // Waiting for the next request on a kept-alive connection.
    if (answered_) idle_entry_ = idle_->Add(weak_from_this());
  }

  void Busy() {
    if (idle_entry_) idle_->Remove(*idle_entry_);
    idle_entry_.reset();
  }

  void OnRequest() {
    ++stage_;
    auto& req = parser_->get();
    HttpRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    auto q = r.target.find('?');
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.query = r.target.substr(q + 1);
    r.headers.reserve(8);
    for (const auto& field : req) {
      r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    r.body = std::move(req.body());
    keep_alive_ = req.keep_alive();
    version_ = req.version();
    // An idle kept-alive connection holds no buffers: a farm keeps thousands of them.
    parser_.reset();
    if (buffer_.size() == 0) buffer_.shrink_to_fit();
    HttpOutcome outcome = serve_(r, peer_);
    if (outcome.fault.close) return Close();
    if (outcome.fault.garbage) {
      out_ = std::string(kGarbage);
      Arm(kReadDeadline, &HttpSession::Close);
      asio::async_write(
          socket_, asio::buffer(out_),
          [self = shared_from_this()](boost::system::error_code, size_t) { self->Close(); });
      return;
    }
    response_ = std::move(outcome.response);
    int delay = outcome.fault.delay_ms + latency_ms_;
    if (delay > 0) return Arm(std::chrono::milliseconds(delay), &HttpSession::Write);
    Write();
  }

  void Write() {
    answered_ = true;
    out_ = SerializeResponse(response_, version_, keep_alive_);
    after_ = std::move(response_.after);
    response_ = HttpResponse{};
    Arm(kReadDeadline, &HttpSession::Close);
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this()](boost::system::error_code ec, size_t) {
                        self->out_ = std::string();
                        if (auto after = std::move(self->after_)) after();
                        if (ec || !self->keep_alive_ || self->closed_) return self->Close();
                        self->Read();
                      });
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    ++stage_;
    Busy();
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    socket_.close(ec);
    timer_.cancel();
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  tcp::endpoint peer_;
  HttpServe serve_;
  int latency_ms_;
  std::shared_ptr<IdleSessions> idle_;
  std::optional<IdleSessions::Entry> idle_entry_;
  bool answered_ = false;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  HttpResponse response_;
  std::function<void()> after_;
  std::string out_;
  bool keep_alive_ = false;
  bool closed_ = false;
  unsigned version_ = 11;
  uint64_t stage_ = 0;
};

size_t IdleSessions::Shed(size_t n) {
  size_t closed = 0;
  while (closed < n && !idle_.empty()) {
    std::weak_ptr<HttpSession> oldest = std::move(idle_.front());
    idle_.pop_front();
    if (auto session = oldest.lock()) {
      session->Shed();
      ++closed;
    }
  }
  return closed;
}

// Sets the descriptor limit to `wanted` (0: as high as allowed); a farm holds two listening
// sockets per miner besides its connections.
void SetDescriptorLimit(size_t wanted) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  lim.rlim_cur = wanted == 0 ? lim.rlim_max : std::min<rlim_t>(wanted, lim.rlim_max);
  setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace

struct Sim::Impl {
  Sim* self = nullptr;
  Options options;
  ServeContext context;
  std::shared_ptr<IdleSessions> idle = std::make_shared<IdleSessions>();
  asio::io_context io{1};
  asio::signal_set signals{io};
  std::map<std::string, MinerFactory> families;
  std::vector<std::shared_ptr<SimMiner>> order;
  std::map<std::string, std::shared_ptr<SimMiner>> by_id;
  std::shared_ptr<Listener> control;
  ControlHandler control_handler;
  std::vector<std::shared_ptr<Listener>> services;
  uint64_t next_auto_id = 1;

  std::shared_ptr<Listener> MakeListener(const std::shared_ptr<SimMiner>& miner, size_t index) {
    std::weak_ptr<SimMiner> weak = miner;
    const ServeContext* ctx = &context;
    if (miner->core().defs[index].protocol == Protocol::kCgminer) {
      return std::make_shared<Listener>(
          io,
          [weak, index, ctx](tcp::socket s, const tcp::endpoint& peer) {
            if (auto m = weak.lock()) {
              std::make_shared<CgminerSession>(std::move(s), peer, m, index, ctx)->Start();
            }
          },
          idle);
    }
    auto shared_idle = idle;
    return std::make_shared<Listener>(
        io,
        [weak, index, ctx, shared_idle](tcp::socket s, const tcp::endpoint& peer) {
          auto m = weak.lock();
          if (!m) return;
          HttpServe serve = [m, index, ctx](const HttpRequest& r, const tcp::endpoint& peer) {
            CoreState& core = m->core();
            const std::string& name = core.defs[index].name;
            HttpOutcome out;
            out.fault = core.Take(index, r.path);
            LogRecord record = RecordFor(peer, index, Protocol::kHttp);
            record.faults = FaultBitsOf(out.fault);
            record.data = PackHttpRequest(r);
            if (!out.fault.close && !out.fault.garbage) {
              try {
                out.response = m->OnHttp(name, r);
              } catch (const std::exception& e) {
                std::cerr << "farmsim: " << m->id() << " " << name << ": " << e.what() << "\n";
                out.response = HttpResponse::Text(500, "internal error\n");
              }
              record.status = static_cast<int16_t>(out.response.status);
            }
            core.log.Add(std::move(record), core.log_limit,
                         ctx->log_budget_bytes / std::max<size_t>(1, ctx->miners));
            return out;
          };
          std::make_shared<HttpSession>(std::move(s), peer, std::move(serve), ctx->latency_ms,
                                        shared_idle)
              ->Start();
        },
        idle);
  }

  // Binds every listener of `miner` that is not down at `ip`; all or none.
  Status BindAll(const std::shared_ptr<SimMiner>& miner, const std::string& ip) {
    CoreState& core = miner->core();
    std::vector<std::shared_ptr<Listener>> opened;
    for (size_t i = 0; i < core.defs.size(); ++i) {
      auto& listener = core.listeners[i];
      if (!listener) listener = MakeListener(miner, i);
      if (core.faults[i].down) continue;
      auto port = listener->Open(ip, core.ports[i]);
      if (!port) {
        for (auto& l : opened) l->Close();
        return Fail(port.error().message());
      }
      core.ports[i] = *port;
      opened.push_back(listener);
    }
    return Ok();
  }

  void CloseAll(SimMiner& miner) {
    for (auto& listener : miner.core().listeners) {
      if (listener) listener->Close();
    }
  }

  void Counted() { context.miners = std::max<size_t>(1, order.size()); }
};

Sim::Sim(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  impl_->options = std::move(options);
  impl_->context.latency_ms = impl_->options.latency_ms;
  impl_->context.log_budget_bytes = impl_->options.log_budget_bytes;
  impl_->families = RegisteredFamilies();
  SetDescriptorLimit(impl_->options.descriptor_limit);
}

Sim::~Sim() {
  for (auto& m : impl_->order) impl_->CloseAll(*m);
  if (impl_->control) impl_->control->Close();
  for (auto& l : impl_->services) l->Close();
}

void Sim::RegisterFamily(std::string name, MinerFactory factory) {
  impl_->families[std::move(name)] = std::move(factory);
}

Result<std::shared_ptr<SimMiner>> Sim::BuildMiner(const json& config) {
  if (!config.is_object()) return Fail("a miner configuration must be an object");
  std::string family = "stock";
  if (auto it = config.find("family"); it != config.end()) {
    if (!it->is_string()) return Fail("family must be a text");
    family = it->get<std::string>();
  }
  auto fit = impl_->families.find(family);
  if (fit == impl_->families.end()) return Fail("unknown family: " + family);

  auto ip_it = config.find("ip");
  if (ip_it == config.end() || !ip_it->is_string() || !IsLoopbackV4(ip_it->get<std::string>())) {
    return Fail("ip must be a loopback address such as 127.0.0.2");
  }
  std::string id;
  if (auto it = config.find("id"); it != config.end()) {
    if (!it->is_string() || it->get<std::string>().empty())
      return Fail("id must be a non-empty text");
    id = it->get<std::string>();
    if (id.find('/') != std::string::npos) return Fail("id must not contain '/'");
  }

  auto built = fit->second(config);
  if (!built) return built;
  std::shared_ptr<SimMiner> miner = *built;
  CoreState& core = miner->core();
  core.id = id;
  core.ip = ip_it->get<std::string>();
  core.host = this;
  core.defs = miner->Listeners();
  if (core.defs.size() > 255) return Fail("a miner has at most 255 listeners");
  core.ports.assign(core.defs.size(), 0);
  core.faults.assign(core.defs.size(), Fault{});
  core.listeners.assign(core.defs.size(), nullptr);
  for (size_t i = 0; i < core.defs.size(); ++i) {
    const auto& def = core.defs[i];
    uint16_t port = def.default_port;
    if (auto it = impl_->options.default_ports.find(def.name);
        it != impl_->options.default_ports.end()) {
      port = it->second;
    }
    core.ports[i] = port;
  }
  if (auto it = config.find("ports"); it != config.end()) {
    if (!it->is_object()) return Fail("ports must be an object of listener names to ports");
    for (const auto& [name, v] : it->items()) {
      size_t i = core.Index(name);
      if (i == core.defs.size()) return Fail("no listener called " + name);
      if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > 65535) {
        return Fail("port of " + name + " must be an integer from 0 to 65535");
      }
      core.ports[i] = v.get<uint16_t>();
    }
  }
  if (auto it = config.find("faults"); it != config.end()) {
    if (!it->is_object()) return Fail("faults must be an object of listener names to faults");
    for (const auto& [name, v] : it->items()) {
      size_t i = core.Index(name);
      if (i == core.defs.size()) return Fail("no listener called " + name);
      if (auto st = ParseFault(v, core.faults[i]); !st) return Fail(st.error());
    }
  }
  if (auto it = config.find("log_limit"); it != config.end()) {
    if (!it->is_number_integer() || it->get<int64_t>() < 1 || it->get<int64_t>() > 1000000) {
      return Fail("log_limit must be an integer from 1 to 1000000");
    }
    core.log_limit = it->get<size_t>();
  }
  return miner;
}

Status Sim::AttachMiner(const std::shared_ptr<SimMiner>& miner) {
  CoreState& core = miner->core();
  if (core.id.empty()) {
    do {
      core.id = "m" + std::to_string(impl_->next_auto_id++);
    } while (impl_->by_id.count(core.id));
  }
  if (impl_->by_id.count(core.id)) return Fail("a miner with id " + core.id + " exists");
  if (auto st = impl_->BindAll(miner, core.ip); !st) return st;
  impl_->by_id[core.id] = miner;
  impl_->order.push_back(miner);
  impl_->Counted();
  return Ok();
}

Result<std::shared_ptr<SimMiner>> Sim::AddMiner(const json& config) {
  auto miner = BuildMiner(config);
  if (!miner) return miner;
  if (auto st = AttachMiner(*miner); !st) return Fail(st.error());
  return miner;
}

Status Sim::RemoveMiner(const std::string& id) {
  auto it = impl_->by_id.find(id);
  if (it == impl_->by_id.end()) return Fail("no miner " + id, ErrorKind::kNotFound);
  impl_->CloseAll(*it->second);
  auto& order = impl_->order;
  order.erase(std::remove(order.begin(), order.end(), it->second), order.end());
  impl_->by_id.erase(it);
  impl_->Counted();
  return Ok();
}

Status Sim::MoveMiner(const std::string& id, const std::string& ip) {
  auto it = impl_->by_id.find(id);
  if (it == impl_->by_id.end()) return Fail("no miner " + id, ErrorKind::kNotFound);
  if (!IsLoopbackV4(ip)) return Fail("ip must be a loopback address such as 127.0.0.2");
  auto miner = it->second;
  CoreState& core = miner->core();
  if (core.ip == ip) return Ok();
  impl_->CloseAll(*miner);
  if (auto st = impl_->BindAll(miner, ip); !st) {
    // Stay where it was.
    (void)impl_->BindAll(miner, core.ip);
    return st;
  }
  core.ip = ip;
  return Ok();
}

Status Sim::PatchMiner(const std::string& id, const json& patch) {
  auto it = impl_->by_id.find(id);
  if (it == impl_->by_id.end()) return Fail("no miner " + id, ErrorKind::kNotFound);
  if (!patch.is_object()) return Fail("a patch must be an object");
  auto miner = it->second;
  CoreState& core = miner->core();
  auto faults = core.faults;
  json rest = json::object();
  for (const auto& [key, v] : patch.items()) {
    if (key == "faults") {
      if (!v.is_object()) return Fail("faults must be an object of listener names to faults");
      for (const auto& [name, f] : v.items()) {
        size_t i = core.Index(name);
        if (i == core.defs.size()) return Fail("no listener called " + name);
        if (f.is_null()) {
          faults[i] = Fault{};
        } else if (auto st = ParseFault(f, faults[i]); !st) {
          return st;
        }
      }
    } else if (key == "log_limit") {
      if (!v.is_number_integer() || v.get<int64_t>() < 1 || v.get<int64_t>() > 1000000) {
        return Fail("log_limit must be an integer from 1 to 1000000");
      }
    } else if (key == "ip") {
      return Fail("ip cannot be patched: use POST /miners/<id>/move");
    } else if (IsCoreKey(key)) {
      return Fail(key + " cannot be changed on a running miner");
    } else {
      rest[key] = v;
    }
  }
  if (!rest.empty()) {
    if (auto st = miner->Patch(rest); !st) return st;
  }
  if (auto lim = patch.find("log_limit"); lim != patch.end()) core.log_limit = lim->get<size_t>();
  for (size_t i = 0; i < core.defs.size(); ++i) {
    bool was_down = core.faults[i].down;
    core.faults[i] = faults[i];
    bool down = faults[i].down;
    auto& listener = core.listeners[i];
    if (down && !was_down && listener) listener->Close();
    if (!down && was_down) {
      if (!listener) listener = impl_->MakeListener(miner, i);
      auto port = listener->Open(core.ip, core.ports[i]);
      if (!port) {
        core.faults[i].down = true;
        return Fail(port.error().message());
      }
      core.ports[i] = *port;
    }
  }
  return Ok();
}

std::shared_ptr<SimMiner> Sim::Find(std::string_view key) const {
  if (auto it = impl_->by_id.find(std::string(key)); it != impl_->by_id.end()) return it->second;
  for (const auto& m : impl_->order) {
    if (m->ip() == key) return m;
  }
  return nullptr;
}

std::vector<std::shared_ptr<SimMiner>> Sim::Miners() const {
  return impl_->order;
}

void Sim::Describe(const SimMiner& miner, bool full, json& out) const {
  const CoreState& core = miner.core();
  json state = json::object();
  miner.Describe(state);
  out = json::object();
  out["id"] = core.id;
  out["ip"] = core.ip;
  out["family"] = miner.Family();
  json ports = json::object();
  json listening = json::object();
  for (size_t i = 0; i < core.defs.size(); ++i) {
    ports[core.defs[i].name] = core.ports[i];
    listening[core.defs[i].name] = core.listeners[i] && core.listeners[i]->is_open();
  }
  out["ports"] = ports;
  out["listening"] = listening;
  if (!full) {
    for (const char* key : {"model", "type"}) {
      if (state.contains(key)) out[key] = state[key];
    }
    return;
  }
  out["state"] = std::move(state);
  json faults = json::object();
  for (size_t i = 0; i < core.defs.size(); ++i)
    faults[core.defs[i].name] = FaultJson(core.faults[i]);
  out["faults"] = faults;
  out["log"] = {{"entries", core.log.size()},
                {"next_seq", core.log.next_seq()},
                {"dropped", core.log.dropped()},
                {"limit", core.log_limit}};
}

void Sim::RequestLog(const SimMiner& miner, uint64_t since, json& out) const {
  const CoreState& core = miner.core();
  core.log.ToJson(since, core.defs, out);
}

size_t Sim::ClearRequestLog(SimMiner& miner) {
  return miner.core().log.Clear();
}

Result<uint16_t> Sim::StartControl(ControlHandler handler) {
  impl_->control_handler = std::move(handler);
  Impl* impl = impl_.get();
  impl_->control = std::make_shared<Listener>(
      impl_->io,
      [impl](tcp::socket s, const tcp::endpoint& peer) {
        HttpServe serve = [impl](const HttpRequest& r, const tcp::endpoint&) {
          HttpOutcome out;
          try {
            out.response = impl->control_handler(*impl->self, r);
          } catch (const std::exception& e) {
            out.response = HttpResponse::Json(
                500,
                json({{"error", e.what()}}).dump(-1, ' ', false, json::error_handler_t::replace));
          }
          return out;
        };
        std::make_shared<HttpSession>(std::move(s), peer, std::move(serve), 0, impl->idle)->Start();
      },
      impl_->idle);
  return impl_->control->Open(impl_->options.control_address, impl_->options.control_port);
}

Result<uint16_t> Sim::StartService(const std::string& address, uint16_t port,
                                   ServiceHandler handler) {
  auto shared = std::make_shared<ServiceHandler>(std::move(handler));
  auto idle = impl_->idle;
  auto listener = std::make_shared<Listener>(
      impl_->io,
      [shared, idle](tcp::socket s, const tcp::endpoint& peer) {
        HttpServe serve = [shared](const HttpRequest& r, const tcp::endpoint& from) {
          HttpOutcome out;
          try {
            ServiceAnswer answer = (*shared)(r, PeerText(from));
            out.response = std::move(answer.response);
            out.fault.delay_ms = answer.delay_ms;
            out.fault.close = answer.close;
          } catch (const std::exception& e) {
            out.response = HttpResponse::Json(
                500,
                json({{"error", e.what()}}).dump(-1, ' ', false, json::error_handler_t::replace));
          }
          return out;
        };
        std::make_shared<HttpSession>(std::move(s), peer, std::move(serve), 0, idle)->Start();
      },
      impl_->idle);
  auto bound = listener->Open(address, port);
  if (bound) impl_->services.push_back(std::move(listener));
  return bound;
}

void Sim::Run() {
  impl_->signals.add(SIGINT);
  impl_->signals.add(SIGTERM);
  impl_->signals.async_wait([this](boost::system::error_code ec, int) {
    if (!ec) Stop();
  });
  impl_->io.run();
}

void Sim::Stop() {
  for (auto& m : impl_->order) impl_->CloseAll(*m);
  if (impl_->control) impl_->control->Close();
  for (auto& l : impl_->services) l->Close();
  impl_->io.stop();
}

}  // namespace velmora::farmsim
