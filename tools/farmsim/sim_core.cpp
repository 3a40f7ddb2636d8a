// The only translation unit with Asio and Beast: listeners, cgminer and HTTP sessions, the event
// loop. Everything runs on one thread, so miner state needs no locks.
#include <utility>

#include "sim_core.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <deque>
#include <iostream>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "family_registry.hpp"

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
// Neither JSON nor HTTP: a NUL-free binary prefix and a cut-off object.
constexpr std::string_view kGarbage = "\xde\xad\xbe\xef garbage <html>{\"STATUS\":[{\"STATUS\"";

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (i + 1 < in.size()) v |= uint8_t(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string PeerOf(const tcp::socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "";
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

json FaultJson(const Fault& f) {
  json j = {{"delay_ms", f.delay_ms}, {"close", f.close},
            {"garbage", f.garbage},   {"join_objects", f.join_objects},
            {"no_nul", f.no_nul},     {"keep_open", f.keep_open},
            {"down", f.down},         {"only", f.only},
            {"count", f.count}};
  return j;
}

// Short label of the faults applied to one request, for the log.
std::string FaultLabel(const Fault& f) {
  std::string s;
  auto add = [&](bool on, const char* name) {
    if (!on) return;
    if (!s.empty()) s += ",";
    s += name;
  };
  add(f.delay_ms > 0, "delay");
  add(f.close, "close");
  add(f.garbage, "garbage");
  add(f.join_objects, "join_objects");
  add(f.no_nul, "no_nul");
  add(f.keep_open, "keep_open");
  return s;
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

// Core-owned part of a miner.
struct CoreState {
  std::string id;
  std::string ip;
  Host* host = nullptr;
  std::vector<ListenerDef> defs;
  std::map<std::string, uint16_t> ports;  // bound port, or the configured one while not bound
  std::map<std::string, Fault> faults;
  std::map<std::string, std::shared_ptr<Listener>> listeners;
  std::deque<json> log;
  uint64_t next_seq = 1;
  uint64_t dropped = 0;
  size_t log_limit = 512;

  void Record(json entry) {
    entry["seq"] = next_seq++;
    entry["time_ms"] = NowMs();
    log.push_back(std::move(entry));
    while (log.size() > log_limit) {
      log.pop_front();
      ++dropped;
    }
  }

  // The fault to apply to one request on `listener` named `name`; consumes one use of a counted
  // fault.
  Fault Take(const std::string& listener, std::string_view name) {
    auto it = faults.find(listener);
    if (it == faults.end() || !it->second.Any() || !it->second.Applies(name)) return Fault{};
    Fault used = it->second;
    if (it->second.count > 0 && --it->second.count == 0) {
      Fault cleared;
      cleared.down = it->second.down;
      it->second = cleared;
    }
    return used;
  }
};

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return "";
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

// Accepts connections on one address and port and hands each socket on.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  using OnAccept = std::function<void(tcp::socket)>;
  Listener(asio::io_context& io, OnAccept on_accept)
      : io_(io), acceptor_(io), retry_(io), on_accept_(std::move(on_accept)) {}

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
    acceptor_.async_accept(
        [self = shared_from_this(), generation](boost::system::error_code ec, tcp::socket socket) {
          if (generation != self->generation_) return;
          if (ec) {
            if (ec == asio::error::operation_aborted) return;
            // Out of descriptors or a transient error: try again shortly.
            self->retry_.expires_after(std::chrono::milliseconds(100));
            self->retry_.async_wait([self, generation](boost::system::error_code e) {
              if (!e && generation == self->generation_) self->Accept(generation);
            });
            return;
          }
          self->on_accept_(std::move(socket));
          self->Accept(generation);
        });
  }

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  OnAccept on_accept_;
  uint64_t generation_ = 0;
};

// One cgminer API exchange: read one request, answer, close.
class CgminerSession : public std::enable_shared_from_this<CgminerSession> {
 public:
  CgminerSession(tcp::socket socket, std::shared_ptr<SimMiner> miner, std::string listener)
      : socket_(std::move(socket)),
        deadline_(socket_.get_executor()),
        delay_(socket_.get_executor()),
        miner_(std::move(miner)),
        listener_(std::move(listener)) {}

  void Start() {
    peer_ = PeerOf(socket_);
    Arm(kReadDeadline);
    Read();
  }

 private:
  void Arm(std::chrono::steady_clock::duration d) {
    ++stage_;
    deadline_.expires_after(d);
    deadline_.async_wait([self = shared_from_this(), stage = stage_](boost::system::error_code ec) {
      if (!ec && stage == self->stage_) self->Close();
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
    ++stage_;
    deadline_.cancel();
    CoreState& core = miner_->core();
    CgminerRequest request = ParseCgminerRequest(data_);
    Fault fault = core.Take(listener_, request.command);
    json entry = {
        {"listener", listener_}, {"protocol", "cgminer"},       {"peer", peer_},
        {"raw", data_},          {"raw_base64", Base64(data_)}, {"command", request.command}};
    std::string label = FaultLabel(fault);
    if (!label.empty()) entry["fault"] = label;
    core.Record(std::move(entry));
    if (fault.close) return Close();
    std::string reply;
    try {
      if (!fault.garbage) reply = miner_->OnCgminer(listener_, request);
    } catch (const std::exception& e) {
      // A simulator bug must not take the other miners down with it.
      std::cerr << "farmsim: " << miner_->id() << " api: " << e.what() << "\n";
      return Close();
    }
    out_ = FrameCgminerReply(std::move(reply), &fault);
    keep_open_ = fault.keep_open;
    if (fault.delay_ms > 0) {
      delay_.expires_after(std::chrono::milliseconds(fault.delay_ms));
      delay_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec && !self->closed_) self->Write();
      });
      return;
    }
    Write();
  }

  void Write() {
    Arm(kReadDeadline);
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this()](boost::system::error_code ec, size_t) {
                        if (ec || self->closed_) return self->Close();
                        boost::system::error_code ignored;
                        if (!self->keep_open_)
                          self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
                        self->Arm(self->keep_open_ ? kKeepOpenLimit : kLingerAfterReply);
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
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    deadline_.cancel();
    delay_.cancel();
  }

  tcp::socket socket_;
  asio::steady_timer deadline_;
  asio::steady_timer delay_;
  std::shared_ptr<SimMiner> miner_;
  std::string listener_;
  std::string peer_;
  std::array<char, 4096> chunk_{};
  std::string data_;
  std::string out_;
  bool keep_open_ = false;
  bool closed_ = false;
  uint64_t stage_ = 0;
};

// What an HTTP listener does with one request.
struct HttpOutcome {
  Fault fault;
  HttpResponse response;
};
using HttpServe = std::function<HttpOutcome(const HttpRequest&, const std::string& peer)>;

// One HTTP connection with keep-alive.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, HttpServe serve)
      : stream_(std::move(socket)), delay_(stream_.get_executor()), serve_(std::move(serve)) {}

  void Start() {
    peer_ = PeerOf(stream_.socket());
    Read();
  }

 private:
  void Read() {
    parser_.emplace();
    parser_->body_limit(kMaxHttpBody);
    stream_.expires_after(kIdleHttp);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](boost::system::error_code ec, size_t) {
                       if (ec) return self->Close();
                       self->OnRequest();
                     });
  }

  void OnRequest() {
    stream_.expires_never();
    auto& req = parser_->get();
    HttpRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    auto q = r.target.find('?');
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.query = r.target.substr(q + 1);
    for (const auto& field : req) {
      r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    r.body = req.body();
    keep_alive_ = req.keep_alive();
    version_ = req.version();
    HttpOutcome outcome = serve_(r, peer_);
    if (outcome.fault.close) return Close();
    if (outcome.fault.garbage) {
      out_ = std::string(kGarbage);
      stream_.expires_after(kReadDeadline);
      asio::async_write(
          stream_, asio::buffer(out_),
          [self = shared_from_this()](boost::system::error_code, size_t) { self->Close(); });
      return;
    }
    response_ = std::move(outcome.response);
    if (outcome.fault.delay_ms > 0) {
      delay_.expires_after(std::chrono::milliseconds(outcome.fault.delay_ms));
      delay_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec) self->Write();
      });
      return;
    }
    Write();
  }

  void Write() {
    res_ = {};
    res_.version(version_);
    res_.result(static_cast<unsigned>(response_.status));
    for (const auto& [k, v] : response_.headers) res_.insert(k, v);
    res_.body() = std::move(response_.body);
    res_.keep_alive(keep_alive_);
    res_.prepare_payload();
    stream_.expires_after(kReadDeadline);
    http::async_write(stream_, res_,
                      [self = shared_from_this()](boost::system::error_code ec, size_t) {
                        if (auto after = std::move(self->response_.after)) after();
                        if (ec || !self->keep_alive_) return self->Close();
                        self->Read();
                      });
  }

  void Close() {
    boost::system::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.close();
    delay_.cancel();
  }

  beast::tcp_stream stream_;
  asio::steady_timer delay_;
  HttpServe serve_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> res_;
  HttpResponse response_;
  std::string out_;
  std::string peer_;
  bool keep_alive_ = false;
  unsigned version_ = 11;
};

void RaiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

struct Sim::Impl {
  Sim* self = nullptr;
  Options options;
  asio::io_context io{1};
  asio::signal_set signals{io};
  std::map<std::string, MinerFactory> families;
  std::vector<std::shared_ptr<SimMiner>> order;
  std::map<std::string, std::shared_ptr<SimMiner>> by_id;
  std::shared_ptr<Listener> control;
  ControlHandler control_handler;
  std::vector<std::shared_ptr<Listener>> services;
  uint64_t next_auto_id = 1;

  std::shared_ptr<Listener> MakeListener(const std::shared_ptr<SimMiner>& miner,
                                         const ListenerDef& def) {
    std::weak_ptr<SimMiner> weak = miner;
    std::string name = def.name;
    if (def.protocol == Protocol::kCgminer) {
      return std::make_shared<Listener>(io, [weak, name](tcp::socket s) {
        if (auto m = weak.lock()) std::make_shared<CgminerSession>(std::move(s), m, name)->Start();
      });
    }
    return std::make_shared<Listener>(io, [weak, name](tcp::socket s) {
      auto m = weak.lock();
      if (!m) return;
      HttpServe serve = [m, name](const HttpRequest& r, const std::string& peer) {
        CoreState& core = m->core();
        HttpOutcome out;
        out.fault = core.Take(name, r.path);
        json headers = json::array();
        for (const auto& [k, v] : r.headers) headers.push_back({k, v});
        json entry = {{"listener", name},   {"protocol", "http"}, {"peer", peer},
                      {"method", r.method}, {"target", r.target}, {"path", r.path},
                      {"query", r.query},   {"headers", headers}, {"body", r.body}};
        std::string label = FaultLabel(out.fault);
        if (!label.empty()) entry["fault"] = label;
        if (!out.fault.close && !out.fault.garbage) {
          try {
            out.response = m->OnHttp(name, r);
          } catch (const std::exception& e) {
            std::cerr << "farmsim: " << m->id() << " " << name << ": " << e.what() << "\n";
            out.response = HttpResponse::Text(500, "internal error\n");
          }
          entry["status"] = out.response.status;
        }
        core.Record(std::move(entry));
        return out;
      };
      std::make_shared<HttpSession>(std::move(s), std::move(serve))->Start();
    });
  }

  // Binds every listener of `miner` that is not down at `ip`; all or none.
  Status BindAll(const std::shared_ptr<SimMiner>& miner, const std::string& ip) {
    CoreState& core = miner->core();
    std::vector<std::shared_ptr<Listener>> opened;
    for (const auto& def : core.defs) {
      auto& listener = core.listeners[def.name];
      if (!listener) listener = MakeListener(miner, def);
      if (core.faults[def.name].down) continue;
      auto port = listener->Open(ip, core.ports[def.name]);
      if (!port) {
        for (auto& l : opened) l->Close();
        return Fail(port.error().message());
      }
      core.ports[def.name] = *port;
      opened.push_back(listener);
    }
    return Ok();
  }

  void CloseAll(SimMiner& miner) {
    for (auto& [name, listener] : miner.core().listeners) {
      if (listener) listener->Close();
    }
  }
};

Sim::Sim(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  impl_->options = std::move(options);
  impl_->families = RegisteredFamilies();
  RaiseDescriptorLimit();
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
  for (const auto& def : core.defs) {
    uint16_t port = def.default_port;
    if (auto it = impl_->options.default_ports.find(def.name);
        it != impl_->options.default_ports.end()) {
      port = it->second;
    }
    core.ports[def.name] = port;
    core.faults[def.name] = Fault{};
  }
  if (auto it = config.find("ports"); it != config.end()) {
    if (!it->is_object()) return Fail("ports must be an object of listener names to ports");
    for (const auto& [name, v] : it->items()) {
      if (!core.ports.count(name)) return Fail("no listener called " + name);
      if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > 65535) {
        return Fail("port of " + name + " must be an integer from 0 to 65535");
      }
      core.ports[name] = v.get<uint16_t>();
    }
  }
  if (auto it = config.find("faults"); it != config.end()) {
    if (!it->is_object()) return Fail("faults must be an object of listener names to faults");
    for (const auto& [name, v] : it->items()) {
      if (!core.faults.count(name)) return Fail("no listener called " + name);
      if (auto st = ParseFault(v, core.faults[name]); !st) return Fail(st.error());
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
        if (!faults.count(name)) return Fail("no listener called " + name);
        if (f.is_null()) {
          faults[name] = Fault{};
        } else if (auto st = ParseFault(f, faults[name]); !st) {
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
  for (const auto& def : core.defs) {
    bool was_down = core.faults[def.name].down;
    core.faults[def.name] = faults[def.name];
    bool down = faults[def.name].down;
    auto& listener = core.listeners[def.name];
    if (down && !was_down && listener) listener->Close();
    if (!down && was_down) {
      if (!listener) listener = impl_->MakeListener(miner, def);
      auto port = listener->Open(core.ip, core.ports[def.name]);
      if (!port) {
        core.faults[def.name].down = true;
        return Fail(port.error().message());
      }
      core.ports[def.name] = *port;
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
  for (const auto& def : core.defs) {
    ports[def.name] = core.ports.at(def.name);
    auto it = core.listeners.find(def.name);
    listening[def.name] = it != core.listeners.end() && it->second && it->second->is_open();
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
  for (const auto& [name, f] : core.faults) faults[name] = FaultJson(f);
  out["faults"] = faults;
  out["log"] = {{"entries", core.log.size()},
                {"next_seq", core.next_seq},
                {"dropped", core.dropped},
                {"limit", core.log_limit}};
}

void Sim::RequestLog(const SimMiner& miner, uint64_t since, json& out) const {
  const CoreState& core = miner.core();
  json list = json::array();
  for (const auto& e : core.log) {
    if (e["seq"].get<uint64_t>() >= since) list.push_back(e);
  }
  out = {{"requests", std::move(list)}, {"next_seq", core.next_seq}, {"dropped", core.dropped}};
}

size_t Sim::ClearRequestLog(SimMiner& miner) {
  CoreState& core = miner.core();
  size_t n = core.log.size();
  core.log.clear();
  return n;
}

Result<uint16_t> Sim::StartControl(ControlHandler handler) {
  impl_->control_handler = std::move(handler);
  Impl* impl = impl_.get();
  impl_->control = std::make_shared<Listener>(impl_->io, [impl](tcp::socket s) {
    HttpServe serve = [impl](const HttpRequest& r, const std::string&) {
      HttpOutcome out;
      try {
        out.response = impl->control_handler(*impl->self, r);
      } catch (const std::exception& e) {
        out.response = HttpResponse::Json(
            500, json({{"error", e.what()}}).dump(-1, ' ', false, json::error_handler_t::replace));
      }
      return out;
    };
    std::make_shared<HttpSession>(std::move(s), std::move(serve))->Start();
  });
  return impl_->control->Open(impl_->options.control_address, impl_->options.control_port);
}

Result<uint16_t> Sim::StartService(const std::string& address, uint16_t port,
                                   ServiceHandler handler) {
  auto shared = std::make_shared<ServiceHandler>(std::move(handler));
  auto listener = std::make_shared<Listener>(impl_->io, [shared](tcp::socket s) {
    HttpServe serve = [shared](const HttpRequest& r, const std::string& peer) {
      HttpOutcome out;
      try {
        ServiceAnswer answer = (*shared)(r, peer);
        out.response = std::move(answer.response);
        out.fault.delay_ms = answer.delay_ms;
        out.fault.close = answer.close;
      } catch (const std::exception& e) {
        out.response = HttpResponse::Json(
            500, json({{"error", e.what()}}).dump(-1, ' ', false, json::error_handler_t::replace));
      }
      return out;
    };
    std::make_shared<HttpSession>(std::move(s), std::move(serve))->Start();
  });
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
