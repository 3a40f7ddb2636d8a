#include "transport/websocket.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/error.hpp>
#include <nlohmann/json.hpp>

#include "logger/logger.hpp"
#include "transport/websocket_connection.hpp"
#include "util/event_loop.hpp"
#include "util/event_loop_asio.hpp"
#include "util/gofmt.hpp"
#include "util/wakeup.hpp"

namespace velmora::transport {

namespace detail {

// ws:// has no TLS steps.
struct NoTls {
  static constexpr bool kEnabled = false;
  template <class S>
  static ErrorCode Configure(S&, const std::string&) {
    return {};
  }
  template <class S, class H>
  static void Handshake(S&, H&&) {}
};

std::shared_ptr<Connection> MakePlainConnection(const Strand& strand) {
  using Plain = BeastConnection<websocket::stream<beast::tcp_stream>, NoTls>;
  return std::make_shared<Plain>(nullptr, strand);
}

}  // namespace detail

namespace {

using detail::CloseInfo;
using detail::Connection;
using detail::Endpoint;
using detail::ErrorCode;
using detail::Strand;
using json = nlohmann::json;
namespace asio = boost::asio;
using util::IoContext;

// ws[s]://host[:port][/path][?query] → where to connect. Credentials in the URL are refused.
Result<Endpoint> ParseUrl(std::string_view url) {
  Endpoint ep;
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return Fail("bad real-time URL: no scheme");
  std::string scheme = lower(url.substr(0, scheme_end));
  if (scheme == "ws") {
    ep.tls = false;
  } else if (scheme == "wss") {
    ep.tls = true;
  } else {
    return Fail("bad real-time URL: scheme must be ws or wss");
  }
  std::string_view rest = url.substr(scheme_end + 3);
  auto auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view tail = auth_end == std::string_view::npos ? "" : rest.substr(auth_end);
  if (authority.find('@') != std::string_view::npos) {
    return Fail("bad real-time URL: credentials are not allowed");
  }
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return Fail("bad real-time URL: unclosed bracket");
    ep.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Fail("bad real-time URL: bad port");
      port = after.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    ep.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (ep.host.empty()) return Fail("bad real-time URL: no host");
  std::string default_port = ep.tls ? "443" : "80";
  if (port.empty()) {
    ep.port = default_port;
  } else {
    if (port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(std::string(port)) > 65535 || std::stoi(std::string(port)) == 0) {
      return Fail("bad real-time URL: bad port");
    }
    ep.port = std::string(port);
  }
  std::string host_part = ep.host.find(':') != std::string::npos ? "[" + ep.host + "]" : ep.host;
  ep.host_header = ep.port == default_port ? host_part : host_part + ":" + ep.port;
  auto fragment = tail.find('#');
  if (fragment != std::string_view::npos) tail = tail.substr(0, fragment);
  ep.target = tail.empty() || tail.front() == '?' ? "/" + std::string(tail) : std::string(tail);
  return ep;
}

// --- Raw JSON spans. The server's texts were validated before these run. ---

std::size_t SkipWs(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  return i;
}

// Past the closing quote of the string starting at s[i].
std::size_t SkipString(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// Past the value starting at s[i].
std::size_t SkipValue(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = SkipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' &&
         s[i] != '\r' && s[i] != '\n') {
    ++i;
  }
  return i;
}

// The raw text of member `key` of the object text `obj` (the last one if repeated).
std::optional<std::string_view> RawMember(std::string_view obj, std::string_view key) {
  std::optional<std::string_view> found;
  std::size_t i = SkipWs(obj, 0);
  if (i >= obj.size() || obj[i] != '{') return found;
  i = SkipWs(obj, i + 1);
  while (i < obj.size() && obj[i] == '"') {
    std::size_t key_end = SkipString(obj, i);
    std::string_view raw_key = obj.substr(i + 1, key_end - i - 2);
    bool match = raw_key == key;
    if (!match && raw_key.find('\\') != std::string_view::npos) {
      auto decoded = json::parse(obj.substr(i, key_end - i), nullptr, false);
      match = decoded.is_string() && decoded.get_ref<const std::string&>() == key;
    }
    i = SkipWs(obj, key_end);
    if (i >= obj.size() || obj[i] != ':') break;
    i = SkipWs(obj, i + 1);
    std::size_t value_end = SkipValue(obj, i);
    if (match) found = obj.substr(i, value_end - i);
    i = SkipWs(obj, value_end);
    if (i >= obj.size() || obj[i] != ',') break;
    i = SkipWs(obj, i + 1);
  }
  return found;
}

// Records every parse error and builds nothing: validation without a document.
struct ValidatingSax : nlohmann::json_sax<json> {
  std::string error;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }
};

uint32_t JsonU32(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    return v > UINT32_MAX ? 0 : static_cast<uint32_t>(v);
  }
  auto v = it->get<int64_t>();
  return v < 0 || v > UINT32_MAX ? 0 : static_cast<uint32_t>(v);
}

std::string JsonText(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool JsonBool(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// Terminal ranges: 3500-3999 and 4500-4999; everything else is worth a reconnect. A reason in
// the old protocol's JSON form carries its own advice.
bool ShouldReconnect(uint32_t code, const std::string& reason) {
  if (!reason.empty() && reason.front() == '{') {
    auto v1 = json::parse(reason, nullptr, false);
    if (v1.is_object() && v1.contains("reconnect") && v1["reconnect"].is_boolean()) {
      return v1["reconnect"].get<bool>();
    }
  }
  if (code >= 3500 && code < 4000) return false;
  if (code >= 4500 && code < 5000) return false;
  return true;
}

std::string ReasonText(const std::string& reason) {
  if (!reason.empty() && reason.front() == '{') {
    auto v1 = json::parse(reason, nullptr, false);
    if (v1.is_object() && v1.contains("reason") && v1["reason"].is_string()) {
      return v1["reason"].get<std::string>();
    }
  }
  return reason;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string PublicationData(std::string_view line) {
  // The line was read by a parser that skips a leading byte order mark; the cut must too, or the
  // data would be handed over empty.
  if (line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
  if (auto raw_push = RawMember(line, "push")) {
    if (auto raw_pub = RawMember(*raw_push, "pub")) {
      if (auto raw_data = RawMember(*raw_pub, "data")) return std::string(*raw_data);
    }
  }
  return std::string();
}

std::string MaskChannel(std::string_view channel) {
  auto hash = channel.find('#');
  if (hash == std::string_view::npos) return std::string(channel);
  std::string out(channel.substr(0, hash + 1));
  out += kChannelKeyMask;
  // Private channels end in "-<miner id>", which is no secret and helps reading the log.
  if (channel.substr(0, hash).rfind("private:", 0) == 0) {
    auto dash = channel.rfind('-');
    if (dash != std::string_view::npos && dash > hash && dash + 1 < channel.size() &&
        std::all_of(channel.begin() + static_cast<std::ptrdiff_t>(dash) + 1, channel.end(),
                    [](char c) { return c >= '0' && c <= '9'; })) {
      out += channel.substr(dash);
    }
  }
  return out;
}

std::chrono::milliseconds ReconnectDelay(int attempt, std::chrono::milliseconds min,
                                         std::chrono::milliseconds max, double jitter) {
  double lo = static_cast<double>(min.count());
  double hi = lo * std::pow(2.0, std::clamp(attempt, 0, 40));
  double d = lo + std::clamp(jitter, 0.0, 1.0) * (hi - lo);
  d = std::clamp(d, lo, static_cast<double>(max.count()));
  return std::chrono::milliseconds(static_cast<int64_t>(d));
}

std::chrono::milliseconds ReconnectBackoff::Failed(std::chrono::milliseconds min,
                                                   std::chrono::milliseconds max, double jitter) {
  std::lock_guard lock(mu_);
  ++attempts_;
  const auto delay = ReconnectDelay(attempts_, min, max, jitter);
  next_ = std::chrono::steady_clock::now() + delay;
  return delay;
}

void ReconnectBackoff::Succeeded() {
  std::lock_guard lock(mu_);
  attempts_ = 0;
  next_ = {};
}

std::chrono::milliseconds ReconnectBackoff::Remaining() const {
  std::lock_guard lock(mu_);
  const auto left = next_ - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(left);
}

int ReconnectBackoff::Attempts() const {
  std::lock_guard lock(mu_);
  return attempts_;
}

Result<std::string> PreparePayload(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  for (char c : data) {
    // A raw line feed would split the command on the wire; in valid JSON it is only blank space.
    if (c != '\n') out.push_back(c);
  }
  if (out.find_first_not_of(" \t\r") == std::string::npos) {
    return Fail("publish data is empty");
  }
  ValidatingSax sax;
  bool ok = json::sax_parse(out, &sax, json::input_format_t::json, true);
  if (!ok) return Fail("publish data is not a valid JSON value: " + sax.error);
  return out;
}

// ---------------------------------------------------------------------------------------------

struct RealtimeClient::Impl : std::enable_shared_from_this<RealtimeClient::Impl> {
  enum class Kind { kConnect, kSubscribe, kUnsubscribe, kPublish };
  enum class SubState { kSubscribing, kSubscribed };

  struct Pending {
    Kind kind;
    std::string channel;
    PublishCallback done;
    std::unique_ptr<asio::steady_timer> timer;
  };
  struct Waiting {
    std::string channel;
    std::string payload;
    PublishCallback done;
    std::unique_ptr<asio::steady_timer> timer;
  };
  struct Sub {
    SubState state = SubState::kSubscribing;
    bool ever_subscribed = false;
    bool in_flight = false;
    int retry_attempt = 0;
    uint64_t retry_seq = 0;
  };
  struct ReplyError {
    uint32_t code = 0;
    std::string message;
    bool temporary = false;
    [[nodiscard]] std::string Text() const { return std::to_string(code) + ": " + message; }
  };

  Impl(std::string url_text, std::string token_text, RealtimeOptions options)
      : opt(std::move(options)),
        loop(opt.loop ? opt.loop : &EventLoop::Default()),
        strand(asio::make_strand(IoContext(*loop))),
        endpoint(ParseUrl(url_text)),
        token(std::move(token_text)),
        reconnect_timer(strand),
        liveness_timer(strand),
        write_timer(strand),
        rng(std::random_device{}()) {
    backoff = opt.backoff ? opt.backoff : std::make_shared<ReconnectBackoff>();
  }

  // --- API side (any thread) ---

  RealtimeOptions opt;
  EventLoop* loop;
  Strand strand;
  Result<Endpoint> endpoint;
  std::string token;
  std::atomic<bool> closed{false};
  std::atomic<RealtimeState> public_state{RealtimeState::kDisconnected};

  // Callbacks are called under this lock; Close takes it to make sure none runs afterwards.
  std::recursive_mutex cb_mu;
  bool cb_closed = false;
  ConnectHandler on_connect;
  DisconnectHandler on_disconnect;
  ErrorHandler on_error;
  PublicationHandler on_publication;
  SubscribeSuccessHandler on_sub_success;
  SubscribeErrorHandler on_sub_error;

  template <class F, class... A>
  void Fire(F& handler, const A&... args) {
    std::lock_guard lock(cb_mu);
    if (cb_closed || !handler) return;
    try {
      handler(args...);
    } catch (const std::exception& e) {
      LOG_ERRORLN("real-time callback failed:", e.what());
    } catch (...) {
      LOG_ERRORLN("real-time callback failed");
    }
  }

  template <class F>
  void Set(F& slot, F handler) {
    std::lock_guard lock(cb_mu);
    slot = std::move(handler);
  }

  // --- Strand side ---

  RealtimeState state = RealtimeState::kDisconnected;
  std::shared_ptr<Connection> conn;
  bool conn_open = false;
  uint64_t gen = 0;  // bumped whenever a connection is dropped; late completions check it
  std::deque<std::string> write_queue;
  bool writing = false;
  uint64_t write_seq = 0;
  uint32_t last_id = 0;
  std::map<uint32_t, Pending> pending;
  uint64_t waiting_seq = 0;
  std::map<uint64_t, Waiting> waiting;
  std::map<std::string, Sub> subs;
  std::shared_ptr<ReconnectBackoff> backoff;
  uint64_t reconnect_seq = 0;
  uint64_t liveness_seq = 0;
  uint32_t ping_seconds = 0;
  bool pong = false;
  asio::steady_timer reconnect_timer;
  asio::steady_timer liveness_timer;
  asio::steady_timer write_timer;
  std::mt19937_64 rng;

  void SetState(RealtimeState s) {
    state = s;
    public_state.store(s);
  }

  template <class F>
  void OnStrand(F&& f) {
    asio::post(strand, [self = shared_from_this(), f = std::forward<F>(f)]() mutable { f(*self); });
  }

  uint32_t NextId() {
    if (++last_id == 0) ++last_id;
    return last_id;
  }

  double Jitter() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng); }

  // --- Connecting ---

  void DoConnect() {
    if (state != RealtimeState::kDisconnected) return;
    SetState(RealtimeState::kConnecting);
    // A client that follows a failed one keeps its pace instead of dialling at once.
    if (const auto wait = backoff->Remaining(); wait.count() > 0) return DialAfter(wait);
    Dial();
  }

  void DialAfter(std::chrono::milliseconds delay) {
    auto seq = ++reconnect_seq;
    reconnect_timer.expires_after(delay);
    reconnect_timer.async_wait([self = shared_from_this(), seq](ErrorCode ec) {
      if (ec || seq != self->reconnect_seq || self->state != RealtimeState::kConnecting) return;
      self->Dial();
    });
  }

  void Dial() {
    ++gen;
    conn_open = false;
    if (endpoint->tls) {
      auto made = detail::MakeTlsConnection(strand, opt.ca_file);
      if (!made) {
        conn.reset();
        Fire(on_error, made.error().message());
        return ScheduleReconnect();
      }
      conn = *made;
    } else {
      conn = detail::MakePlainConnection(strand);
    }
    auto g = gen;
    auto c = conn;
    conn->Open(*endpoint, opt.handshake_timeout, opt.handshake_timeout,
               [self = shared_from_this(), g, c](std::string err) {
                 if (g != self->gen) {
                   c->Abort();
                   return;
                 }
                 self->OnOpened(std::move(err));
               });
  }

  void OnOpened(std::string err) {
    if (!err.empty()) {
      conn.reset();
      Fire(on_error, err);
      return ScheduleReconnect();
    }
    conn_open = true;
    uint32_t id = NextId();
    std::string cmd = "{\"id\":" + std::to_string(id) +
                      ",\"connect\":{\"token\":" + util::JsonQuote(token) +
                      ",\"name\":" + util::JsonQuote(opt.name) + "}}";
    AddPending(id, Kind::kConnect, "", nullptr);
    Send(std::move(cmd));
    StartRead();
  }

  void ScheduleReconnect() {
    DialAfter(backoff->Failed(opt.min_reconnect_delay, opt.max_reconnect_delay, Jitter()));
  }

  // Drops the socket and everything that belonged to it.
  void TearDown(const std::string& pending_error) {
    ++gen;
    if (conn) conn->Abort();
    conn.reset();
    conn_open = false;
    write_queue.clear();
    writing = false;
    ++write_seq;
    write_timer.cancel();
    ++liveness_seq;
    liveness_timer.cancel();
    auto failed = std::move(pending);
    pending.clear();
    for (auto& [id, p] : failed) {
      if (p.timer) p.timer->cancel();
      if (p.done) p.done(Fail(pending_error));
    }
    for (auto& [ch, sub] : subs) {
      sub.state = SubState::kSubscribing;
      sub.in_flight = false;
      ++sub.retry_seq;
    }
  }

  // The connection is gone but the client tries again.
  void LoseConnection(uint32_t code, const std::string& reason) {
    bool was_connected = state == RealtimeState::kConnected;
    TearDown("client disconnected");
    SetState(RealtimeState::kConnecting);
    if (was_connected) Fire(on_disconnect, DisconnectEvent{code, reason, true});
    ScheduleReconnect();
  }

  // The client stops until Connect is called again.
  void GoDisconnected(uint32_t code, const std::string& reason) {
    TearDown("client disconnected");
    SetState(RealtimeState::kDisconnected);
    ++reconnect_seq;
    reconnect_timer.cancel();
    FailWaiting("client disconnected");
    Fire(on_disconnect, DisconnectEvent{code, reason, false});
  }

  void FailWaiting(const std::string& text) {
    auto failed = std::move(waiting);
    waiting.clear();
    for (auto& [seq, w] : failed) {
      w.timer->cancel();
      w.done(Fail(text));
    }
  }

  void HandleClose(uint32_t code, const std::string& raw_reason) {
    std::string reason = ReasonText(raw_reason);
    if (ShouldReconnect(code, raw_reason)) {
      if (state == RealtimeState::kConnecting) {
        Fire(on_error,
             "connection closed while connecting: " + std::to_string(code) + " " + reason);
      }
      LoseConnection(code, reason);
    } else {
      GoDisconnected(code, reason);
    }
  }

  // --- Writing ---

  void Send(std::string text) {
    write_queue.push_back(std::move(text));
    if (!writing) WriteNext();
  }

  void WriteNext() {
    if (write_queue.empty() || !conn_open) return;
    writing = true;
    std::string text = std::move(write_queue.front());
    write_queue.pop_front();
    auto g = gen;
    auto seq = ++write_seq;
    write_timer.expires_after(opt.write_timeout);
    write_timer.async_wait([self = shared_from_this(), g, seq](ErrorCode ec) {
      if (ec || g != self->gen || seq != self->write_seq) return;
      self->Fire(self->on_error, std::string("write: timeout"));
      self->LoseConnection(kCodeTransportClosed, "write timeout");
    });
    conn->Write(std::move(text), [self = shared_from_this(), g](ErrorCode ec) {
      if (g != self->gen) return;
      self->writing = false;
      ++self->write_seq;
      self->write_timer.cancel();
      if (ec) {
        self->Fire(self->on_error, "write: " + ec.message());
        return self->LoseConnection(kCodeTransportClosed, "transport closed");
      }
      self->WriteNext();
    });
  }

  // --- Reading ---

  void StartRead() {
    auto g = gen;
    conn->Read([self = shared_from_this(), g](ErrorCode ec, std::string text) {
      if (g != self->gen) return;
      if (ec) return self->OnReadError(ec);
      self->HandleMessage(text);
      if (g == self->gen) self->StartRead();
    });
  }

  void OnReadError(ErrorCode ec) {
    if (ec == detail::websocket::error::closed) {
      CloseInfo info = conn->Reason();
      return HandleClose(info.code, info.reason);
    }
    if (state == RealtimeState::kConnecting) Fire(on_error, "read: " + ec.message());
    LoseConnection(kCodeTransportClosed, "transport closed");
  }

  void ArmLiveness() {
    auto seq = ++liveness_seq;
    liveness_timer.cancel();
    if (state != RealtimeState::kConnected || ping_seconds == 0) return;
    liveness_timer.expires_after(std::chrono::seconds(ping_seconds) + opt.max_server_ping_delay);
    liveness_timer.async_wait([self = shared_from_this(), seq](ErrorCode ec) {
      if (ec || seq != self->liveness_seq || self->state != RealtimeState::kConnected) return;
      self->LoseConnection(kCodeNoPing, "no ping");
    });
  }

  void HandleMessage(std::string_view text) {
    auto g = gen;
    if (state == RealtimeState::kConnected) ArmLiveness();
    std::size_t start = 0;
    while (start <= text.size() && g == gen) {
      auto end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(start, end - start);
      start = end + 1;
      if (line.empty()) continue;
      auto obj = json::parse(line, nullptr, false);
      if (obj.is_discarded() || !obj.is_object()) {
        Fire(on_error, std::string("bad protocol: unreadable server message"));
        return LoseConnection(kCodeBadProtocol, "bad protocol");
      }
      HandleReply(obj, line);
    }
  }

  void HandleReply(const json& obj, std::string_view line) {
    uint32_t id = JsonU32(obj, "id");
    if (id != 0) {
      auto it = pending.find(id);
      if (it == pending.end()) return;  // its command already timed out
      Pending p = std::move(it->second);
      pending.erase(it);
      if (p.timer) p.timer->cancel();
      if (auto err = obj.find("error"); err != obj.end() && err->is_object()) {
        ReplyError e{JsonU32(*err, "code"), JsonText(*err, "message"), JsonBool(*err, "temporary")};
        return OnReplyError(p, e);
      }
      static const json kEmpty = json::object();
      const char* name = p.kind == Kind::kConnect       ? "connect"
                         : p.kind == Kind::kSubscribe   ? "subscribe"
                         : p.kind == Kind::kUnsubscribe ? "unsubscribe"
                                                        : "publish";
      auto res = obj.find(name);
      if (res == obj.end() && obj.contains("result")) WarnOldProtocol();
      return OnReplyResult(p, res != obj.end() && res->is_object() ? *res : kEmpty);
    }
    if (obj.empty()) {
      // A ping; the server counts only pongs, and only when it asked for them.
      if (state == RealtimeState::kConnected && pong) Send("{}");
      return;
    }
    if (auto push = obj.find("push"); push != obj.end() && push->is_object()) {
      return HandlePush(*push, line);
    }
    if (obj.contains("result")) WarnOldProtocol();
  }

  void WarnOldProtocol() {
    LOG_WARNLN("real-time server answers in the old protocol (v1); this client speaks v2 only");
  }

  void OnReplyResult(Pending& p, const json& res) {
    switch (p.kind) {
      case Kind::kConnect: {
        SetState(RealtimeState::kConnected);
        backoff->Succeeded();
        ping_seconds = JsonU32(res, "ping");
        pong = JsonBool(res, "pong");
        ArmLiveness();
        auto g = gen;
        Fire(on_connect, ConnectEvent{JsonText(res, "client"), JsonText(res, "version")});
        if (g != gen) return;
        for (auto& [ch, sub] : subs) {
          if (sub.state == SubState::kSubscribing && !sub.in_flight) SendSubscribe(ch, sub);
        }
        auto queued = std::move(waiting);
        waiting.clear();
        for (auto& [seq, w] : queued) {
          w.timer->cancel();
          SendPublish(w.channel, w.payload, std::move(w.done));
        }
        return;
      }
      case Kind::kSubscribe: {
        auto it = subs.find(p.channel);
        if (it == subs.end()) {
          // Unsubscribed while the request was on its way: tell the server as well.
          if (state == RealtimeState::kConnected) SendUnsubscribe(p.channel);
          return;
        }
        Sub& sub = it->second;
        sub.in_flight = false;
        sub.state = SubState::kSubscribed;
        sub.retry_attempt = 0;
        bool resubscribed = sub.ever_subscribed;
        sub.ever_subscribed = true;
        Fire(on_sub_success,
             SubscribeSuccessEvent{p.channel, resubscribed, JsonBool(res, "recovered")});
        return;
      }
      case Kind::kUnsubscribe:
        return;
      case Kind::kPublish:
        if (p.done) p.done(Ok());
        return;
    }
  }

  void OnReplyError(Pending& p, const ReplyError& e) {
    switch (p.kind) {
      case Kind::kConnect:
        Fire(on_error, "connect: " + e.Text());
        if (e.code == 109) return GoDisconnected(kCodeUnauthorized, "unauthorized");
        if (e.temporary) {
          // The server no longer takes commands on this socket; retry on a new one.
          TearDown("client disconnected");
          return ScheduleReconnect();
        }
        return GoDisconnected(e.code, e.message);
      case Kind::kSubscribe: {
        auto it = subs.find(p.channel);
        if (it == subs.end()) return;
        Sub& sub = it->second;
        sub.in_flight = false;
        Fire(on_sub_error, SubscribeErrorEvent{p.channel, e.code, e.Text()});
        if (e.temporary || e.code == 109) return ScheduleResubscribe(p.channel, sub);
        subs.erase(it);
        return;
      }
      case Kind::kUnsubscribe:
        Fire(on_error, "unsubscribe " + MaskChannel(p.channel) + ": " + e.Text());
        return LoseConnection(kCodeUnsubscribeError, "unsubscribe error");
      case Kind::kPublish:
        if (p.done) p.done(Fail(e.Text()));
        return;
    }
  }

  void OnReplyTimeout(uint32_t id) {
    auto it = pending.find(id);
    if (it == pending.end()) return;
    Pending p = std::move(it->second);
    pending.erase(it);
    switch (p.kind) {
      case Kind::kConnect:
        Fire(on_error, std::string("connect: timeout"));
        TearDown("client disconnected");
        return ScheduleReconnect();
      case Kind::kSubscribe:
        // The server may have subscribed after all; only a new connection is certain.
        Fire(on_error, "subscribe " + MaskChannel(p.channel) + ": timeout");
        return LoseConnection(kCodeSubscribeTimeout, "subscribe timeout");
      case Kind::kUnsubscribe:
        Fire(on_error, "unsubscribe " + MaskChannel(p.channel) + ": timeout");
        return LoseConnection(kCodeUnsubscribeError, "unsubscribe error");
      case Kind::kPublish:
        if (p.done) p.done(Fail("timeout", ErrorKind::kTimeout));
        return;
    }
  }

  void AddPending(uint32_t id, Kind kind, std::string channel, PublishCallback done) {
    auto timer = std::make_unique<asio::steady_timer>(strand);
    timer->expires_after(opt.read_timeout);
    timer->async_wait([self = shared_from_this(), id](ErrorCode ec) {
      if (!ec) self->OnReplyTimeout(id);
    });
    pending.emplace(id, Pending{kind, std::move(channel), std::move(done), std::move(timer)});
  }

  void HandlePush(const json& push, std::string_view line) {
    std::string channel = JsonText(push, "channel");
    if (auto pub = push.find("pub"); pub != push.end() && pub->is_object()) {
      auto it = subs.find(channel);
      if (it == subs.end() || it->second.state != SubState::kSubscribed) {
        LOG_DEBUGLN("real-time publication dropped, no subscription to", MaskChannel(channel));
        return;
      }
      Fire(on_publication, channel, PublicationData(line));
      return;
    }
    if (auto unsub = push.find("unsubscribe"); unsub != push.end() && unsub->is_object()) {
      auto it = subs.find(channel);
      if (it == subs.end()) return;
      uint32_t code = JsonU32(*unsub, "code");
      std::string reason = JsonText(*unsub, "reason");
      if (code >= 2500) {
        // The server wants the subscription renewed at once.
        it->second.state = SubState::kSubscribing;
        it->second.in_flight = false;
        if (state == RealtimeState::kConnected) SendSubscribe(channel, it->second);
        return;
      }
      subs.erase(it);
      Fire(on_sub_error, SubscribeErrorEvent{channel, code, std::to_string(code) + ": " + reason});
      return;
    }
    if (auto disc = push.find("disconnect"); disc != push.end() && disc->is_object()) {
      return HandleClose(JsonU32(*disc, "code"), JsonText(*disc, "reason"));
    }
    // join, leave, message, subscribe, connect, refresh: nothing to do here.
  }

  // --- Subscriptions and publishing ---

  void SendSubscribe(const std::string& channel, Sub& sub) {
    sub.in_flight = true;
    uint32_t id = NextId();
    AddPending(id, Kind::kSubscribe, channel, nullptr);
    Send("{\"id\":" + std::to_string(id) +
         ",\"subscribe\":{\"channel\":" + util::JsonQuote(channel) + "}}");
  }

  void SendUnsubscribe(const std::string& channel) {
    uint32_t id = NextId();
    AddPending(id, Kind::kUnsubscribe, channel, nullptr);
    Send("{\"id\":" + std::to_string(id) +
         ",\"unsubscribe\":{\"channel\":" + util::JsonQuote(channel) + "}}");
  }

  void SendPublish(const std::string& channel, const std::string& payload, PublishCallback done) {
    uint32_t id = NextId();
    AddPending(id, Kind::kPublish, channel, std::move(done));
    Send("{\"id\":" + std::to_string(id) + ",\"publish\":{\"channel\":" + util::JsonQuote(channel) +
         ",\"data\":" + payload + "}}");
  }

  void ScheduleResubscribe(const std::string& channel, Sub& sub) {
    auto delay = ReconnectDelay(sub.retry_attempt, opt.min_reconnect_delay, opt.max_reconnect_delay,
                                Jitter());
    ++sub.retry_attempt;
    auto seq = ++sub.retry_seq;
    auto timer = std::make_shared<asio::steady_timer>(strand, delay);
    timer->async_wait([self = shared_from_this(), timer, channel, seq](ErrorCode ec) {
      if (ec) return;
      auto it = self->subs.find(channel);
      if (it == self->subs.end() || it->second.retry_seq != seq ||
          it->second.state != SubState::kSubscribing || it->second.in_flight ||
          self->state != RealtimeState::kConnected) {
        return;
      }
      self->SendSubscribe(channel, it->second);
    });
  }

  void DoSubscribe(const std::string& channel) {
    if (state == RealtimeState::kClosed) return;
    auto [it, inserted] = subs.try_emplace(channel);
    if (!inserted) return;
    if (state == RealtimeState::kConnected) SendSubscribe(channel, it->second);
  }

  void DoUnsubscribe(const std::string& channel) {
    auto it = subs.find(channel);
    if (it == subs.end()) return;
    bool active = it->second.state == SubState::kSubscribed;
    subs.erase(it);
    if (active && state == RealtimeState::kConnected) SendUnsubscribe(channel);
  }

  void DoPublish(std::string channel, std::string payload, PublishCallback done) {
    switch (state) {
      case RealtimeState::kConnected:
        return SendPublish(channel, payload, std::move(done));
      case RealtimeState::kConnecting: {
        auto seq = ++waiting_seq;
        // The connection may still need its whole handshake before the reply can come.
        auto timer =
            std::make_unique<asio::steady_timer>(strand, opt.handshake_timeout + opt.read_timeout);
        timer->async_wait([self = shared_from_this(), seq](ErrorCode ec) {
          if (ec) return;
          auto it = self->waiting.find(seq);
          if (it == self->waiting.end()) return;
          auto cb = std::move(it->second.done);
          self->waiting.erase(it);
          cb(Fail("timeout", ErrorKind::kTimeout));
        });
        waiting.emplace(seq, Waiting{std::move(channel), std::move(payload), std::move(done),
                                     std::move(timer)});
        return;
      }
      case RealtimeState::kDisconnected:
        return done(Fail("client disconnected"));
      case RealtimeState::kClosed:
        return done(Fail("client closed"));
    }
  }

  // Final: no reconnection, pending work failed, the socket closed with 1000.
  void DoClose(std::shared_ptr<std::promise<void>> closed_promise) {
    SetState(RealtimeState::kClosed);
    ++reconnect_seq;
    reconnect_timer.cancel();
    ++liveness_seq;
    liveness_timer.cancel();
    ++write_seq;
    write_timer.cancel();
    FailWaiting("client closed");
    auto failed = std::move(pending);
    pending.clear();
    for (auto& [id, p] : failed) {
      if (p.timer) p.timer->cancel();
      if (p.done) p.done(Fail("client closed"));
    }
    subs.clear();
    ++gen;
    auto c = std::move(conn);
    conn.reset();
    write_queue.clear();
    writing = false;
    if (!c) {
      closed_promise->set_value();
      return;
    }
    if (!conn_open) {
      c->Abort();
      closed_promise->set_value();
      return;
    }
    conn_open = false;
    // The closing handshake has its own time-out; the timer only backs it up.
    struct Once {
      bool done = false;
    };
    auto once = std::make_shared<Once>();
    auto finish = [c, once, closed_promise]() {
      if (once->done) return;
      once->done = true;
      c->Abort();
      closed_promise->set_value();
    };
    auto backup = std::make_shared<asio::steady_timer>(
        strand, opt.close_timeout + std::chrono::milliseconds(200));
    backup->async_wait([finish](ErrorCode ec) {
      if (!ec) finish();
    });
    c->Close(1000, [finish, backup](ErrorCode) {
      backup->cancel();
      finish();
    });
  }
};

// ---------------------------------------------------------------------------------------------

RealtimeClient::RealtimeClient(std::string url, std::string token, RealtimeOptions options)
    : impl_(std::make_shared<Impl>(std::move(url), std::move(token), std::move(options))) {}

RealtimeClient::~RealtimeClient() {
  Close();
}

void RealtimeClient::OnConnect(ConnectHandler handler) {
  impl_->Set(impl_->on_connect, std::move(handler));
}
void RealtimeClient::OnDisconnect(DisconnectHandler handler) {
  impl_->Set(impl_->on_disconnect, std::move(handler));
}
void RealtimeClient::OnError(ErrorHandler handler) {
  impl_->Set(impl_->on_error, std::move(handler));
}
void RealtimeClient::OnPublication(PublicationHandler handler) {
  impl_->Set(impl_->on_publication, std::move(handler));
}
void RealtimeClient::OnSubscribeSuccess(SubscribeSuccessHandler handler) {
  impl_->Set(impl_->on_sub_success, std::move(handler));
}
void RealtimeClient::OnSubscribeError(SubscribeErrorHandler handler) {
  impl_->Set(impl_->on_sub_error, std::move(handler));
}

Status RealtimeClient::Connect() {
  if (impl_->closed.load()) return Fail("client closed");
  if (!impl_->endpoint) return Fail(impl_->endpoint.error());
  impl_->OnStrand([](Impl& self) { self.DoConnect(); });
  return Ok();
}

void RealtimeClient::Close() {
  if (impl_->closed.exchange(true)) return;
  {
    std::lock_guard lock(impl_->cb_mu);
    impl_->cb_closed = true;
  }
  auto promise = std::make_shared<std::promise<void>>();
  auto done = promise->get_future();
  impl_->OnStrand([promise](Impl& self) { self.DoClose(promise); });
  if (!impl_->loop->RunningInThisThread()) {
    done.wait_for(impl_->opt.close_timeout + std::chrono::milliseconds(500));
  }
}

Status RealtimeClient::Subscribe(const std::string& channel) {
  if (impl_->closed.load()) return Fail("client closed");
  if (channel.empty()) return Fail("channel is empty");
  impl_->OnStrand([channel](Impl& self) { self.DoSubscribe(channel); });
  return Ok();
}

Status RealtimeClient::Unsubscribe(const std::string& channel) {
  if (impl_->closed.load()) return Fail("client closed");
  impl_->OnStrand([channel](Impl& self) { self.DoUnsubscribe(channel); });
  return Ok();
}

void RealtimeClient::PublishAsync(const std::string& channel, std::string_view data,
                                  PublishCallback done) {
  if (!done) done = [](Status) {};
  auto payload = PreparePayload(data);
  if (!payload) return done(Fail(payload.error()));
  if (impl_->closed.load()) return done(Fail("client closed"));
  impl_->OnStrand(
      [channel, payload = std::move(*payload), done = std::move(done)](Impl& self) mutable {
        self.DoPublish(channel, std::move(payload), std::move(done));
      });
}

Task<Status> RealtimeClient::Publish(std::string channel, std::string data) {
  // The client answers within two read time-outs (connection wait, reply) on its own.
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Status)>(
      [&](auto handler) {
        auto w = std::make_shared<util::Wakeup<Status>>(std::move(handler));
        PublishAsync(channel, data, [w](Status s) { w->Fire(std::move(s)); });
      },
      asio::use_awaitable);
}

RealtimeState RealtimeClient::State() const {
  return impl_->public_state.load();
}

}  // namespace velmora::transport
