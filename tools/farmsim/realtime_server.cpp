#include "realtime_server.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <deque>
#include <future>
#include <random>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "json_check.hpp"

namespace velmora::farmsim {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using ErrorCode = boost::system::error_code;

constexpr std::string_view kPath = "/connection/websocket";
constexpr const char* kRequests[] = {"connect", "subscribe", "unsubscribe",    "publish",
                                     "refresh", "presence",  "presence_stats", "history",
                                     "rpc",     "send",      "sub_refresh"};

// --- Raw JSON spans of a text already known to be valid ---

std::size_t SkipWs(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  return i;
}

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

std::size_t SkipValue(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      if (s[i] == '"') {
        i = SkipString(s, i);
        continue;
      }
      if (s[i] == '{' || s[i] == '[') ++depth;
      if ((s[i] == '}' || s[i] == ']') && --depth == 0) return i + 1;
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

// Raw text of member `key` of object text `obj` (last one wins, as in the parsed document).
std::optional<std::string_view> RawMember(std::string_view obj, std::string_view key) {
  std::optional<std::string_view> found;
  std::size_t i = SkipWs(obj, 0);
  if (i >= obj.size() || obj[i] != '{') return found;
  i = SkipWs(obj, i + 1);
  while (i < obj.size() && obj[i] == '"') {
    std::size_t key_end = SkipString(obj, i);
    auto decoded = json::parse(obj.substr(i, key_end - i), nullptr, false);
    bool match = decoded.is_string() && decoded.get_ref<const std::string&>() == key;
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

std::string Quote(const std::string& s) {
  return json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string Text(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string ErrorReply(uint32_t id, const RealtimeError& e) {
  json err = {{"code", e.code}, {"message", e.message}};
  if (e.temporary) err["temporary"] = true;
  return "{\"id\":" + std::to_string(id) + ",\"error\":" + err.dump() + "}";
}

}  // namespace

// ---------------------------------------------------------------------------------------------

SelfSignedCert GenerateSelfSignedCert(const std::vector<std::string>& subject_alt_names) {
  SelfSignedCert out;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  if (key == nullptr || x == nullptr) {
    EVP_PKEY_free(key);
    X509_free(x);
    return out;
  }
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x),
                   static_cast<long>(std::random_device{}() & 0x7fffffff));
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("realtime test server"), -1, -1,
                             0);
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  std::string san;
  for (const auto& n : subject_alt_names) san += (san.empty() ? "" : ",") + n;
  bool ok = true;
  auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    if (ext == nullptr) {
      ok = false;
      return;
    }
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  };
  add(NID_basic_constraints, "critical,CA:TRUE");
  if (!san.empty()) add(NID_subject_alt_name, san);
  if (ok && X509_sign(x, key, EVP_sha256()) > 0) {
    BIO* cert_bio = BIO_new(BIO_s_mem());
    BIO* key_bio = BIO_new(BIO_s_mem());
    if (PEM_write_bio_X509(cert_bio, x) == 1 &&
        PEM_write_bio_PrivateKey(key_bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
      char* data = nullptr;
      long n = BIO_get_mem_data(cert_bio, &data);
      out.cert_pem.assign(data, static_cast<std::size_t>(n));
      n = BIO_get_mem_data(key_bio, &data);
      out.key_pem.assign(data, static_cast<std::size_t>(n));
    }
    BIO_free(cert_bio);
    BIO_free(key_bio);
  }
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// ---------------------------------------------------------------------------------------------

// Transport-independent part of a connection; everything runs on the server's one thread.
class SessionBase {
 public:
  SessionBase(RealtimeServer::Impl* srv, int conn, asio::io_context& ctx)
      : srv_(srv), conn_(conn), stale_(ctx), pong_(ctx), ping_(ctx) {}
  virtual ~SessionBase() = default;

  // Queues one message; the text may be shared with the records and other connections.
  virtual void SendShared(std::shared_ptr<const std::string> text) = 0;
  void Send(std::string text) { SendShared(std::make_shared<const std::string>(std::move(text))); }
  virtual void Close(uint16_t code, const std::string& reason) = 0;
  virtual void Drop() = 0;

  [[nodiscard]] int conn() const { return conn_; }

  // Protocol state of the connection.
  bool connected = false;
  bool failed = false;     // connect refused: any further command is a bad request
  int awaiting_pongs = 0;  // pings sent and not answered yet
  std::atomic<bool> ending{false};

 protected:
  RealtimeServer::Impl* srv_;
  int conn_;

 public:
  asio::steady_timer stale_;
  asio::steady_timer pong_;
  asio::steady_timer ping_;
};

struct RealtimeServer::Impl {
  explicit Impl(RealtimeServerOptions o) : opt(std::move(o)), acceptor(ctx), accept_retry(ctx) {}

  RealtimeServerOptions opt;
  std::optional<ssl::context> tls;  // outlives the loop and the sessions it destroys
  asio::io_context ctx;
  tcp::acceptor acceptor;
  asio::steady_timer accept_retry;
  std::thread thread;
  uint16_t port = 0;

  mutable std::mutex mu;  // guards everything below (the server thread writes, tests read)
  std::map<int, std::shared_ptr<SessionBase>> sessions;
  std::map<int, std::set<std::string>> subs;         // channels by connection
  std::map<std::string, std::set<int>> subscribers;  // connections by channel, for fan-out
  std::map<int, int> pongs;
  std::map<std::string, TokenVerdict> tokens;
  std::map<std::string, std::pair<RealtimeError, int>> subscribe_errors;
  std::map<std::string, std::deque<RealtimeError>> next_errors;
  std::set<std::string> withheld;
  bool refuse_upgrades = false;
  int next_conn = 0;
  int opened = 0;
  int refused = 0;
  std::vector<RealtimeHandshake> handshakes;
  // Message texts are kept once, shared by the message and publication records.
  struct StoredMessage {
    int conn = 0;
    bool inbound = false;
    std::shared_ptr<const std::string> text;
    std::chrono::steady_clock::time_point at;
  };
  struct StoredPublication {
    int conn = 0;
    std::string channel;
    std::shared_ptr<const std::string> line;  // the message holding the publish command
    std::size_t offset = 0;                   // of the data's text in *line
    std::size_t size = 0;
  };
  std::deque<StoredMessage> messages;
  std::size_t message_bytes = 0;
  std::vector<RealtimeConnect> connects;
  std::deque<StoredPublication> publications;
  std::size_t publication_bytes = 0;
  std::vector<RealtimeClose> closes;
  std::map<std::string, int> subscribe_counts;

  mutable std::mutex ev_mu;
  mutable std::condition_variable ev_cv;
  uint64_t ev_seq = 0;

  // Drops the oldest entries beyond the record limit, a batch at a time; called under mu.
  template <class T>
  void Bound(std::vector<T>& v) const {
    const std::size_t limit = opt.record_limit;
    if (limit == 0 || v.size() <= limit + limit / 4) return;
    v.erase(v.begin(), v.end() - static_cast<std::ptrdiff_t>(limit));
  }

  // The same for a list of texts, which also keeps within the byte bound; called under mu.
  template <class T, class Size>
  void BoundTexts(std::deque<T>& d, std::size_t& bytes, const Size& size_of) const {
    const std::size_t limit = opt.record_limit, budget = opt.record_bytes;
    // The newest entry always stays.
    while (d.size() > 1 && ((limit > 0 && d.size() > limit) || (budget > 0 && bytes > budget))) {
      bytes -= size_of(d.front());
      d.pop_front();
    }
  }

  void AddMessage(int conn, bool inbound, std::shared_ptr<const std::string> text) {
    message_bytes += text->size();
    messages.push_back({conn, inbound, std::move(text), std::chrono::steady_clock::now()});
    BoundTexts(messages, message_bytes, [](const StoredMessage& m) { return m.text->size(); });
  }

  // Subscription bookkeeping in both directions; called under mu.
  bool AddSubscription(int conn, const std::string& channel) {
    if (!subs[conn].insert(channel).second) return false;
    subscribers[channel].insert(conn);
    return true;
  }
  void RemoveSubscription(int conn, const std::string& channel) {
    subs[conn].erase(channel);
    if (auto it = subscribers.find(channel); it != subscribers.end()) {
      it->second.erase(conn);
      if (it->second.empty()) subscribers.erase(it);
    }
  }
  void RemoveSubscriptions(int conn) {
    auto it = subs.find(conn);
    if (it == subs.end()) return;
    for (const auto& channel : it->second) {
      if (auto sit = subscribers.find(channel); sit != subscribers.end()) {
        sit->second.erase(conn);
        if (sit->second.empty()) subscribers.erase(sit);
      }
    }
    subs.erase(it);
  }

  void Notify() {
    {
      std::lock_guard lock(ev_mu);
      ++ev_seq;
    }
    ev_cv.notify_all();
  }

  void Accept();
  template <class F>
  void OnSession(int conn, F f) {
    asio::post(ctx, [this, conn, f = std::move(f)]() {
      std::shared_ptr<SessionBase> s;
      {
        std::lock_guard lock(mu);
        auto it = sessions.find(conn);
        if (it != sessions.end()) s = it->second;
      }
      if (s) f(*s);
    });
  }

  // --- Called by sessions (server thread) ---

  void RecordHandshake(RealtimeHandshake h, bool accepted) {
    {
      std::lock_guard lock(mu);
      handshakes.push_back(std::move(h));
      Bound(handshakes);
      if (!accepted) ++refused;
    }
    Notify();
  }

  bool RefusingUpgrades() {
    std::lock_guard lock(mu);
    return refuse_upgrades;
  }

  void OnOpen(const std::shared_ptr<SessionBase>& s) {
    {
      std::lock_guard lock(mu);
      sessions[s->conn()] = s;
      ++opened;
    }
    s->stale_.expires_after(opt.stale_timeout);
    s->stale_.async_wait([this, w = std::weak_ptr<SessionBase>(s)](ErrorCode ec) {
      auto s2 = w.lock();
      if (ec || !s2 || s2->connected || s2->ending) return;
      ServerClose(*s2, 3502, "stale");
    });
    Notify();
  }

  void RecordOut(int conn, std::shared_ptr<const std::string> text) {
    std::lock_guard lock(mu);
    AddMessage(conn, false, std::move(text));
  }

  void OnEnded(SessionBase& s, uint16_t code, const std::string& reason, bool by_server) {
    s.stale_.cancel();
    s.pong_.cancel();
    s.ping_.cancel();
    {
      std::lock_guard lock(mu);
      if (!s.ending) closes.push_back({s.conn(), code, reason, by_server});
      Bound(closes);
      sessions.erase(s.conn());
      RemoveSubscriptions(s.conn());
    }
    s.ending = true;
    Notify();
  }

  void ServerClose(SessionBase& s, uint16_t code, const std::string& reason) {
    if (s.ending) return;
    {
      std::lock_guard lock(mu);
      closes.push_back({s.conn(), code, reason, true});
      Bound(closes);
      RemoveSubscriptions(s.conn());
    }
    s.ending = true;
    s.stale_.cancel();
    s.pong_.cancel();
    s.ping_.cancel();
    s.Close(code, reason);
    Notify();
  }

  void ServerDrop(SessionBase& s) {
    if (s.ending) return;
    {
      std::lock_guard lock(mu);
      closes.push_back({s.conn(), 0, "dropped", true});
      Bound(closes);
      RemoveSubscriptions(s.conn());
      sessions.erase(s.conn());
    }
    s.ending = true;
    s.stale_.cancel();
    s.pong_.cancel();
    s.ping_.cancel();
    s.Drop();
    Notify();
  }

  void Ping(const std::shared_ptr<SessionBase>& s) {
    if (s->ending) return;
    s->Send("{}");
    if (!opt.pong) return;
    if (s->awaiting_pongs++ > 0) return;  // the first unanswered ping's timer runs
    s->pong_.expires_after(opt.pong_timeout);
    s->pong_.async_wait([this, w = std::weak_ptr<SessionBase>(s)](ErrorCode ec) {
      auto s2 = w.lock();
      if (ec || !s2 || s2->awaiting_pongs == 0) return;
      ServerClose(*s2, 3012, "no pong");
    });
  }

  void AutoPing(const std::shared_ptr<SessionBase>& s) {
    s->ping_.expires_after(std::chrono::seconds(opt.ping_seconds));
    s->ping_.async_wait([this, w = std::weak_ptr<SessionBase>(s)](ErrorCode ec) {
      auto s2 = w.lock();
      if (ec || !s2 || s2->ending) return;
      Ping(s2);
      AutoPing(s2);
    });
  }

  void OnMessage(const std::shared_ptr<SessionBase>& s, std::shared_ptr<const std::string> text) {
    {
      std::lock_guard lock(mu);
      AddMessage(s->conn(), true, text);
    }
    Notify();
    if (s->ending) return;
    if (text->empty()) return ServerClose(*s, 3501, "bad request");
    std::string_view body = *text;
    // One line feed may end the message; any other empty line is a bad request.
    if (body.back() == '\n') body.remove_suffix(1);
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (;;) {
      auto end = body.find('\n', start);
      lines.push_back(body.substr(start, end == std::string_view::npos ? end : end - start));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    for (auto line : lines) {
      if (s->ending) return;
      HandleLine(s, line, text);
    }
    Notify();
  }

  // What the server reads from one command line.
  struct Command {
    bool pong = false;               // the empty object
    std::vector<std::string> kinds;  // request members present
    uint32_t id = 0;
    bool request_is_object = false;  // the request member is an object
    std::string token, name, channel;
    bool has_version = false;
    std::optional<std::string_view> data;  // publish: the raw text of "data", within the line
  };

  // {"id":N,"publish":{"channel":"C","data":D}}, the shape the hub writes a thousand times a
  // second on a large farm, read in one validating pass without a document; false for anything
  // else.
  static bool ReadPublishShape(std::string_view line, Command& c) {
    constexpr std::string_view kId = "{\"id\":", kChannel = ",\"publish\":{\"channel\":\"",
                               kData = "\",\"data\":";
    if (line.substr(0, kId.size()) != kId || line.size() < 2 ||
        line.substr(line.size() - 2) != "}}") {
      return false;
    }
    std::size_t i = kId.size(), digits = i;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
    if (i == digits || i - digits > 9 || (line[digits] == '0' && i - digits > 1)) return false;
    uint32_t id = static_cast<uint32_t>(std::stoul(std::string(line.substr(digits, i - digits))));
    if (line.substr(i, kChannel.size()) != kChannel) return false;
    std::size_t channel_at = i += kChannel.size();
    while (i < line.size() && line[i] != '"') {
      if (line[i] < 0x20 || line[i] >= 0x7f || line[i] == '\\') return false;
      ++i;
    }
    std::string_view channel = line.substr(channel_at, i - channel_at);
    if (line.substr(i, kData.size()) != kData) return false;
    i += kData.size();
    if (i + 2 >= line.size()) return false;
    std::string_view data = line.substr(i, line.size() - 2 - i);
    auto blank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; };
    if (blank(data.front()) || blank(data.back())) return false;
    JsonCheck check = CheckJsonText(data);
    if (check == JsonCheck::kInvalid || (check == JsonCheck::kUnsure && !json::accept(data))) {
      return false;
    }
    c.kinds = {"publish"};
    c.id = id;
    c.request_is_object = true;
    c.channel = std::string(channel);
    c.data = data;
    return true;
  }

  // Any command through a parsed document; false when the line is no JSON object.
  static bool ReadCommand(std::string_view line, Command& c) {
    json obj = json::parse(line, nullptr, false);
    if (obj.is_discarded() || !obj.is_object()) return false;
    if (obj.empty()) {
      c.pong = true;
      return true;
    }
    for (const char* k : kRequests) {
      if (obj.contains(k)) c.kinds.emplace_back(k);
    }
    if (auto it = obj.find("id");
        it != obj.end() && it->is_number_unsigned() && it->get<uint64_t>() <= UINT32_MAX) {
      c.id = static_cast<uint32_t>(it->get<uint64_t>());
    }
    if (c.kinds.size() != 1) return true;
    const json& req = obj[c.kinds.front()];
    c.request_is_object = req.is_object();
    if (!c.request_is_object) return true;
    c.token = Text(req, "token");
    c.name = Text(req, "name");
    c.channel = Text(req, "channel");
    c.has_version = req.contains("version");
    if (auto raw_cmd = RawMember(line, "publish")) c.data = RawMember(*raw_cmd, "data");
    return true;
  }

  void HandleLine(const std::shared_ptr<SessionBase>& s, std::string_view line,
                  const std::shared_ptr<const std::string>& message) {
    auto bad = [&] { ServerClose(*s, 3501, "bad request"); };
    if (line.empty()) return bad();
    Command c;
    if (!ReadPublishShape(line, c) && !ReadCommand(line, c)) return bad();
    if (c.pong) {
      // A pong; one nobody asked for is a bad request.
      if (s->awaiting_pongs == 0) return bad();
      if (--s->awaiting_pongs == 0) s->pong_.cancel();
      std::lock_guard lock(mu);
      ++pongs[s->conn()];
      return;
    }
    const uint32_t id = c.id;
    if (c.kinds.size() != 1) return bad();
    const std::string& kind = c.kinds.front();
    if (id == 0) {
      if (kind == "send" && s->connected) return;
      return bad();
    }
    if (s->failed) return bad();
    if (!s->connected && kind != "connect") return bad();
    if (s->connected && kind == "connect") return bad();
    if (!c.request_is_object) return bad();

    std::optional<RealtimeError> injected;
    bool withhold = false;
    {
      std::lock_guard lock(mu);
      if (auto it = next_errors.find(kind); it != next_errors.end() && !it->second.empty()) {
        injected = it->second.front();
        it->second.pop_front();
      }
      withhold = withheld.count(kind) > 0;
    }
    auto reply = [&](const std::string& result) {
      if (!withhold) s->Send("{\"id\":" + std::to_string(id) + ",\"" + kind + "\":" + result + "}");
    };
    auto fail = [&](const RealtimeError& e) {
      if (!withhold) s->Send(ErrorReply(id, e));
    };

    if (kind == "connect") {
      RealtimeConnect rec{s->conn(), id, c.token, c.name, c.has_version};
      TokenVerdict verdict = opt.unknown_tokens;
      {
        std::lock_guard lock(mu);
        connects.push_back(rec);
        Bound(connects);
        if (auto it = tokens.find(rec.token); it != tokens.end()) verdict = it->second;
      }
      if (verdict == TokenVerdict::kInvalid) return ServerClose(*s, 3500, "invalid token");
      if (verdict == TokenVerdict::kExpired) {
        s->failed = true;
        return fail({109, "token expired", false});
      }
      if (injected) {
        s->failed = true;
        return fail(*injected);
      }
      s->connected = true;
      s->stale_.cancel();
      json res = {{"client", "fake-" + std::to_string(s->conn())}, {"version", "fake-0.1"}};
      if (opt.ping_seconds > 0) res["ping"] = opt.ping_seconds;
      res["pong"] = opt.pong;
      reply(res.dump());
      if (opt.auto_ping && opt.ping_seconds > 0) AutoPing(s);
      return;
    }
    if (kind == "subscribe") {
      const std::string& channel = c.channel;
      std::optional<RealtimeError> err = injected;
      bool duplicate = false;
      {
        std::lock_guard lock(mu);
        ++subscribe_counts[channel];
        if (!err) {
          if (auto it = subscribe_errors.find(channel);
              it != subscribe_errors.end() && it->second.second != 0) {
            err = it->second.first;
            if (it->second.second > 0) --it->second.second;
          }
        }
        if (!err) duplicate = !AddSubscription(s->conn(), channel);
      }
      if (err) return fail(*err);
      if (duplicate) return fail({105, "already subscribed", false});
      return reply("{}");
    }
    if (kind == "unsubscribe") {
      {
        std::lock_guard lock(mu);
        RemoveSubscription(s->conn(), c.channel);
      }
      if (injected) return fail(*injected);
      return reply("{}");
    }
    if (kind == "publish") {
      std::string_view data = c.data.value_or(std::string_view());
      {
        std::lock_guard lock(mu);
        StoredPublication rec{s->conn(), c.channel, message, 0, data.size()};
        if (c.data) rec.offset = static_cast<std::size_t>(data.data() - message->data());
        publication_bytes += rec.size;
        publications.push_back(std::move(rec));
        BoundTexts(publications, publication_bytes,
                   [](const StoredPublication& p) { return p.size; });
      }
      if (injected) return fail(*injected);
      reply("{}");
      Fanout(c.channel, data, s->conn());
      return;
    }
    if (injected) return fail(*injected);
    fail({104, "method not found", false});
  }

  // Sends a publication to every subscriber; `from` > 0 adds the publisher's client info.
  int Fanout(const std::string& channel, std::string_view data, int from) {
    std::vector<std::shared_ptr<SessionBase>> targets;
    {
      std::lock_guard lock(mu);
      if (auto it = subscribers.find(channel); it != subscribers.end()) {
        for (int conn : it->second) {
          if (auto sit = sessions.find(conn); sit != sessions.end()) {
            targets.push_back(sit->second);
          }
        }
      }
    }
    if (targets.empty()) return 0;
    std::string info;
    if (from > 0)
      info = ",\"info\":{\"user\":\"\",\"client\":\"fake-" + std::to_string(from) + "\"}";
    auto text = std::make_shared<const std::string>("{\"push\":{\"channel\":" + Quote(channel) +
                                                    ",\"pub\":{\"data\":" + std::string(data) +
                                                    info + "}}}");
    int n = 0;
    for (auto& t : targets) {
      if (t->ending) continue;
      t->SendShared(text);
      ++n;
    }
    return n;
  }
};

namespace {

// A connection over `WsStream` (plain or TLS).
template <class WsStream, bool kTls>
class Session final : public SessionBase,
                      public std::enable_shared_from_this<Session<WsStream, kTls>> {
 public:
  template <class... Args>
  Session(RealtimeServer::Impl* srv, int conn, tcp::socket socket, Args&... args)
      : SessionBase(srv, conn, srv->ctx), ws_(std::move(socket), args...) {}

  void Start() {
    auto self = this->shared_from_this();
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(10));
    if constexpr (kTls) {
      ws_.next_layer().async_handshake(ssl::stream_base::server, [self](ErrorCode ec) {
        if (ec) return;
        self->ReadRequest();
      });
    } else {
      ReadRequest();
    }
  }

  void SendShared(std::shared_ptr<const std::string> text) override {
    if (ending_transport_ || closing_) return;
    srv_->RecordOut(conn_, text);
    queue_.push_back(std::move(text));
    if (!writing_) WriteNext();
  }

  void Close(uint16_t code, const std::string& reason) override {
    if (ending_transport_) return;
    closing_ = true;
    auto self = this->shared_from_this();
    websocket::close_reason why(code);
    why.reason.assign(reason.data(), std::min<std::size_t>(reason.size(), why.reason.max_size()));
    ws_.async_close(why, [self](ErrorCode) {
      ErrorCode ignored;
      beast::get_lowest_layer(self->ws_).socket().close(ignored);
    });
  }

  void Drop() override {
    ending_transport_ = true;
    ErrorCode ignored;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  }

 private:
  void ReadRequest() {
    auto self = this->shared_from_this();
    http::async_read(ws_.next_layer(), buffer_, request_, [self](ErrorCode ec, std::size_t) {
      if (ec) return;
      self->OnRequest();
    });
  }

  void OnRequest() {
    RealtimeHandshake h;
    h.conn = conn_;
    h.target = std::string(request_.target());
    auto header = [&](http::field f) -> std::optional<std::string> {
      auto it = request_.find(f);
      if (it == request_.end()) return std::nullopt;
      return std::string(it->value());
    };
    h.subprotocol = header(http::field::sec_websocket_protocol);
    h.origin = header(http::field::origin);
    h.extensions = header(http::field::sec_websocket_extensions);
    std::string_view target = request_.target();
    std::string_view path = target.substr(0, target.find('?'));
    bool upgrade = websocket::is_upgrade(request_);
    if (path != kPath || !upgrade) {
      srv_->RecordHandshake(std::move(h), false);
      return Respond(http::status::not_found);
    }
    if (srv_->RefusingUpgrades()) {
      srv_->RecordHandshake(std::move(h), false);
      return Respond(http::status::service_unavailable);
    }
    srv_->RecordHandshake(std::move(h), true);
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout{std::chrono::seconds(5),
                                                   websocket::stream_base::none(), false});
    auto self = this->shared_from_this();
    ws_.async_accept(request_, [self](ErrorCode ec) {
      if (ec) return;
      // The upgrade request is done with; thousands of connections need not keep it.
      self->request_ = {};
      self->buffer_.clear();
      self->buffer_.shrink_to_fit();
      self->srv_->OnOpen(self);
      self->Read();
    });
  }

  void Respond(http::status status) {
    auto res = std::make_shared<http::response<http::string_body>>(status, request_.version());
    res->set(http::field::content_type, "text/plain");
    res->keep_alive(false);
    res->body() = std::string(http::obsolete_reason(status));
    res->prepare_payload();
    auto self = this->shared_from_this();
    http::async_write(ws_.next_layer(), *res, [self, res](ErrorCode, std::size_t) {
      ErrorCode ignored;
      beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(self->ws_).socket().close(ignored);
    });
  }

  void Read() {
    auto self = this->shared_from_this();
    ws_.async_read(read_buffer_, [self](ErrorCode ec, std::size_t) {
      if (ec) return self->OnReadEnd(ec);
      auto text =
          std::make_shared<const std::string>(beast::buffers_to_string(self->read_buffer_.data()));
      self->read_buffer_.consume(self->read_buffer_.size());
      // Thousands of idle connections keep no read buffer.
      self->read_buffer_.shrink_to_fit();
      self->srv_->OnMessage(self, std::move(text));
      self->Read();
    });
  }

  void OnReadEnd(ErrorCode ec) {
    ending_transport_ = true;
    if (ec == websocket::error::closed) {
      const auto& r = ws_.reason();
      srv_->OnEnded(*this, static_cast<uint16_t>(r.code),
                    std::string(r.reason.data(), r.reason.size()), closing_);
    } else {
      srv_->OnEnded(*this, 0, ec.message(), closing_);
    }
  }

  void WriteNext() {
    if (queue_.empty() || ending_transport_) return;
    writing_ = true;
    std::shared_ptr<const std::string> msg = std::move(queue_.front());
    queue_.pop_front();
    ws_.text(true);
    auto self = this->shared_from_this();
    ws_.async_write(asio::buffer(*msg), [self, msg](ErrorCode ec, std::size_t) {
      self->writing_ = false;
      if (ec) return;
      self->WriteNext();
    });
  }

  WsStream ws_;
  beast::flat_buffer buffer_;
  beast::flat_buffer read_buffer_;
  http::request<http::string_body> request_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  bool writing_ = false;
  bool closing_ = false;
  bool ending_transport_ = false;
};

using PlainSession = Session<websocket::stream<beast::tcp_stream>, false>;
using TlsSession = Session<websocket::stream<beast::ssl_stream<beast::tcp_stream>>, true>;

}  // namespace

void RealtimeServer::Impl::Accept() {
  acceptor.async_accept([this](ErrorCode ec, tcp::socket socket) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      // Out of descriptors the same connection fails again at once: wait a little instead of
      // spinning.
      accept_retry.expires_after(std::chrono::milliseconds(100));
      accept_retry.async_wait([this](ErrorCode e) {
        if (!e && acceptor.is_open()) Accept();
      });
      return;
    }
    int conn;
    {
      std::lock_guard lock(mu);
      conn = ++next_conn;
    }
    if (tls) {
      std::make_shared<TlsSession>(this, conn, std::move(socket), *tls)->Start();
    } else {
      std::make_shared<PlainSession>(this, conn, std::move(socket))->Start();
    }
    Accept();
  });
}

// ---------------------------------------------------------------------------------------------

RealtimeServer::RealtimeServer(RealtimeServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {
  auto& s = *impl_;
  if (s.opt.tls) {
    s.tls.emplace(ssl::context::tls_server);
    s.tls->use_certificate_chain(asio::buffer(s.opt.cert.cert_pem));
    s.tls->use_private_key(asio::buffer(s.opt.cert.key_pem), ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address(s.opt.address), s.opt.port);
  s.acceptor.open(ep.protocol());
  s.acceptor.set_option(tcp::acceptor::reuse_address(true));
  s.acceptor.bind(ep);
  s.acceptor.listen();
  s.port = s.acceptor.local_endpoint().port();
  s.Accept();
  s.thread = std::thread([&s] { s.ctx.run(); });
}

RealtimeServer::~RealtimeServer() {
  auto& s = *impl_;
  // Let the drops go out before the loop stops. One handler does both: once the acceptor is
  // closed the loop may run out of work and return before a second one would run.
  auto flushed = std::make_shared<std::promise<void>>();
  auto done = flushed->get_future();
  asio::post(s.ctx, [&s, flushed] {
    ErrorCode ignored;
    s.acceptor.close(ignored);
    s.accept_retry.cancel();
    std::map<int, std::shared_ptr<SessionBase>> all;
    {
      std::lock_guard lock(s.mu);
      all = s.sessions;
    }
    for (auto& [conn, session] : all) session->Drop();
    flushed->set_value();
  });
  done.wait_for(std::chrono::seconds(2));
  s.ctx.stop();
  if (s.thread.joinable()) s.thread.join();
  std::lock_guard lock(s.mu);
  s.sessions.clear();
}

uint16_t RealtimeServer::port() const {
  return impl_->port;
}

std::string RealtimeServer::Url() const {
  return std::string(impl_->opt.tls ? "wss" : "ws") + "://" + impl_->opt.address + ":" +
         std::to_string(impl_->port) + std::string(kPath);
}

void RealtimeServer::SetToken(const std::string& token, TokenVerdict verdict) {
  std::lock_guard lock(impl_->mu);
  impl_->tokens[token] = verdict;
}

void RealtimeServer::FailSubscribe(const std::string& channel, RealtimeError error, int times) {
  std::lock_guard lock(impl_->mu);
  impl_->subscribe_errors[channel] = {std::move(error), times};
}

void RealtimeServer::FailNext(const std::string& kind, RealtimeError error) {
  std::lock_guard lock(impl_->mu);
  impl_->next_errors[kind].push_back(std::move(error));
}

void RealtimeServer::Withhold(const std::string& kind, bool on) {
  std::lock_guard lock(impl_->mu);
  if (on) {
    impl_->withheld.insert(kind);
  } else {
    impl_->withheld.erase(kind);
  }
}

void RealtimeServer::RefuseUpgrades(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->refuse_upgrades = on;
}

int RealtimeServer::PushPublication(const std::string& channel, const std::string& raw_data) {
  auto delivered = std::make_shared<std::promise<int>>();
  auto result = delivered->get_future();
  auto* impl = impl_.get();
  asio::post(impl->ctx, [impl, delivered, channel, raw_data] {
    delivered->set_value(impl->Fanout(channel, raw_data, 0));
  });
  if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return 0;
  return result.get();
}

void RealtimeServer::SendRaw(int conn, const std::string& text) {
  impl_->OnSession(conn, [text](SessionBase& s) { s.Send(text); });
}

void RealtimeServer::SendPing(int conn) {
  auto* impl = impl_.get();
  asio::post(impl->ctx, [impl, conn] {
    std::shared_ptr<SessionBase> s;
    {
      std::lock_guard lock(impl->mu);
      if (auto it = impl->sessions.find(conn); it != impl->sessions.end()) s = it->second;
    }
    if (s) impl->Ping(s);
  });
}

void RealtimeServer::PushUnsubscribe(int conn, const std::string& channel, uint32_t code,
                                     const std::string& reason) {
  auto* impl = impl_.get();
  impl_->OnSession(conn, [impl, channel, code, reason](SessionBase& s) {
    {
      std::lock_guard lock(impl->mu);
      impl->RemoveSubscription(s.conn(), channel);
    }
    s.Send("{\"push\":{\"channel\":" + Quote(channel) + ",\"unsubscribe\":{\"code\":" +
           std::to_string(code) + ",\"reason\":" + Quote(reason) + "}}}");
  });
}

void RealtimeServer::CloseConnection(int conn, uint16_t code, const std::string& reason) {
  auto* impl = impl_.get();
  impl_->OnSession(conn,
                   [impl, code, reason](SessionBase& s) { impl->ServerClose(s, code, reason); });
}

void RealtimeServer::DropConnection(int conn) {
  auto* impl = impl_.get();
  impl_->OnSession(conn, [impl](SessionBase& s) { impl->ServerDrop(s); });
}

int RealtimeServer::ConnectionsOpened() const {
  std::lock_guard lock(impl_->mu);
  return impl_->opened;
}

int RealtimeServer::UpgradesRefused() const {
  std::lock_guard lock(impl_->mu);
  return impl_->refused;
}

std::vector<int> RealtimeServer::LiveConnections() const {
  std::lock_guard lock(impl_->mu);
  std::vector<int> out;
  for (const auto& [conn, s] : impl_->sessions) {
    if (!s->ending) out.push_back(conn);
  }
  return out;
}

std::vector<RealtimeHandshake> RealtimeServer::Handshakes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->handshakes;
}

std::vector<RealtimeMessage> RealtimeServer::Messages() const {
  std::lock_guard lock(impl_->mu);
  std::vector<RealtimeMessage> out;
  out.reserve(impl_->messages.size());
  for (const auto& m : impl_->messages) out.push_back({m.conn, m.inbound, *m.text, m.at});
  return out;
}

std::vector<std::string> RealtimeServer::Inbound(int conn) const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  for (const auto& m : impl_->messages) {
    if (m.inbound && m.conn == conn) out.push_back(*m.text);
  }
  return out;
}

std::vector<RealtimeConnect> RealtimeServer::Connects() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connects;
}

std::vector<RealtimePublication> RealtimeServer::Publications() const {
  std::lock_guard lock(impl_->mu);
  std::vector<RealtimePublication> out;
  out.reserve(impl_->publications.size());
  for (const auto& p : impl_->publications) {
    out.push_back({p.conn, p.channel, p.line->substr(p.offset, p.size)});
  }
  return out;
}

std::vector<RealtimeClose> RealtimeServer::Closes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->closes;
}

std::set<std::string> RealtimeServer::Subscriptions(int conn) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->subs.find(conn);
  return it == impl_->subs.end() ? std::set<std::string>{} : it->second;
}

int RealtimeServer::SubscribeCount(const std::string& channel) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->subscribe_counts.find(channel);
  return it == impl_->subscribe_counts.end() ? 0 : it->second;
}

int RealtimeServer::PongsReceived(int conn) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->pongs.find(conn);
  return it == impl_->pongs.end() ? 0 : it->second;
}

void RealtimeServer::ClearRecords() {
  {
    std::lock_guard lock(impl_->mu);
    auto& s = *impl_;
    s.handshakes.clear();
    s.messages.clear();
    s.message_bytes = 0;
    s.publications.clear();
    s.publication_bytes = 0;
    s.closes.clear();
    s.subscribe_counts.clear();
    std::erase_if(s.connects,
                  [&s](const RealtimeConnect& c) { return s.sessions.count(c.conn) == 0; });
  }
  impl_->Notify();
}

bool RealtimeServer::WaitFor(const std::function<bool()>& pred,
                             std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard lock(impl_->ev_mu);
      seen = impl_->ev_seq;
    }
    if (pred()) return true;
    std::unique_lock lock(impl_->ev_mu);
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    // Short slices also catch changes that happen on the client side only.
    impl_->ev_cv.wait_until(
        lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)),
        [&] { return impl_->ev_seq != seen; });
  }
}

}  // namespace velmora::farmsim
