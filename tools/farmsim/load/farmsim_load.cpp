// farmsim_load: reads a simulated farm the way the hub does and reports what it costs the
// simulator. It starts farmsim itself (loopback only), then every period each miner gets a
// payload's worth of requests: cgminer commands, each on a fresh connection, and Digest GETs on
// one kept-alive connection that reuses the challenge. Optionally it also keeps real-time
// connections that subscribe and publish like the hub's, and registers miners with the cloud
// stand-in and sends their payloads by HTTP. It prints one key=value line; requests are counted
// within the measured window, after a warm-up.
//
//   farmsim_load [--miners 5000] [--seconds 60] [--warmup 15] [--period-s 5] [--cgminer 10]
//                [--http 8] [--first-ip 127.x.0.1] [--api-port 4028] [--web-port 8080]
//                [--fault-delay-ms N] [--realtime-clients N] [--cloud-miners N]
//                [--cloud-period-s 300] [--payload-bytes 5500]
//                [--farmsim <binary>] [--farmsim-arg <arg>]...

#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

extern char** environ;

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

constexpr std::string_view kRealm = "antMiner Configuration";
constexpr auto kExchangeLimit = std::chrono::seconds(20);
constexpr std::array<std::string_view, 10> kCommands = {
    "version", "stats", "pools", "summary", "stats", "devs", "stats", "config", "pools", "stats"};
constexpr std::array<std::string_view, 8> kPages = {
    "/cgi-bin/get_system_info.cgi",
    "/cgi-bin/get_network_info.cgi",
    "/cgi-bin/get_miner_conf.cgi",
    "/cgi-bin/get_blink_status.cgi",
    "/cgi-bin/get_kernel_log.cgi",
    "/cgi-bin/get_system_log.cgi",
    "/cgi-bin/get_profiles_and_validated_config.cgi",
    "/cgi-bin/get_network_info.cgi"};

struct Options {
  int miners = 5000;
  int seconds = 60;
  int warmup = 15;
  int period_s = 5;
  int cgminer = 10;
  int http = 8;
  std::string first_ip;
  uint16_t api_port = 4028;
  uint16_t web_port = 8080;
  int fault_delay_ms = 0;
  int realtime_clients = 0;
  int cloud_miners = 0;
  int cloud_period_s = 300;
  size_t payload_bytes = 5500;
  std::string farmsim;
  std::vector<std::string> farmsim_args;
};

struct Counters {
  uint64_t cgminer_ok = 0;
  uint64_t cgminer_failed = 0;
  uint64_t http_ok = 0;
  uint64_t http_failed = 0;
  uint64_t http_challenges = 0;  // 401 answers on the way (first contact, stale nonce)
  uint64_t http_connects = 0;
  uint64_t payloads = 0;
  uint64_t late_payloads = 0;  // took longer than the period
  uint64_t published = 0;
  uint64_t realtime_failed = 0;
  uint64_t realtime_up = 0;
  uint64_t cloud_ok = 0;
  uint64_t cloud_failed = 0;
  std::vector<double> payload_ms;
};

Counters g_count;

std::string Md5Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

uint32_t ParseIp(const std::string& ip) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  std::sscanf(ip.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
  return (a << 24) | (b << 16) | (c << 8) | d;
}

std::string IpText(uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." +
         std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

// Closes `socket` if the exchange outlasts the limit.
class Watchdog {
 public:
  Watchdog(asio::any_io_executor ex, tcp::socket& socket) : timer_(ex) {
    timer_.expires_after(kExchangeLimit);
    timer_.async_wait([&socket](ErrorCode ec) {
      if (!ec) socket.close();
    });
  }
  ~Watchdog() { timer_.cancel(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  asio::steady_timer timer_;
};

// One cgminer command on a fresh connection, read until the miner closes.
awaitable<bool> CgminerExchange(tcp::endpoint ep, std::string_view command) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  Watchdog dog(ex, socket);
  ErrorCode ec;
  co_await socket.async_connect(ep, asio::redirect_error(use_awaitable, ec));
  if (ec) co_return false;
  std::string request = "{\"command\":\"" + std::string(command) + "\"}";
  co_await asio::async_write(socket, asio::buffer(request),
                             asio::redirect_error(use_awaitable, ec));
  if (ec) co_return false;
  std::string reply;
  co_await asio::async_read(socket, asio::dynamic_buffer(reply),
                            asio::redirect_error(use_awaitable, ec));
  if (ec != asio::error::eof) co_return false;
  co_return reply.size() > 2 && reply.back() == '\0' && reply.rfind("{\"STATUS\"", 0) == 0;
}

// Value of parameter `name` in a WWW-Authenticate header value.
std::string ChallengeParam(std::string_view header, std::string_view name) {
  std::string key = std::string(name) + "=";
  size_t at = header.find(key);
  if (at == std::string_view::npos) return "";
  at += key.size();
  if (at < header.size() && header[at] == '"') {
    size_t end = header.find('"', at + 1);
    return std::string(header.substr(at + 1, end - at - 1));
  }
  size_t end = header.find_first_of(", ", at);
  return std::string(header.substr(at, end == std::string_view::npos ? end : end - at));
}

// A kept-alive HTTP connection: to one miner's web port with its Digest state, or to the cloud
// stand-in with fixed extra headers.
class WebClient {
 public:
  WebClient(asio::any_io_executor ex, tcp::endpoint ep, std::string host, bool digest = true,
            std::string extra_headers = "")
      : socket_(ex),
        ep_(ep),
        host_(std::move(host)),
        digest_(digest),
        extra_(std::move(extra_headers)) {
    ha1_ = Md5Hex("root:" + std::string(kRealm) + ":root");
  }

  // GET `path`; true on a 200 answer.
  awaitable<bool> Get(std::string_view path) { co_return co_await Send("GET", path) == 200; }

  // One request; the status of the last answer (0 when none came) and its body in *answer.
  awaitable<int> Send(std::string_view method, std::string_view path, std::string_view body = {},
                      std::string* answer = nullptr) {
    for (int attempt = 0; attempt < 4; ++attempt) {
      auto ex = co_await asio::this_coro::executor;
      ErrorCode ec;
      if (!socket_.is_open()) {
        co_await socket_.async_connect(ep_, asio::redirect_error(use_awaitable, ec));
        if (ec) {
          socket_.close();
          co_return 0;
        }
        ++g_count.http_connects;
        buffer_.clear();
      }
      Watchdog dog(ex, socket_);
      std::string request = std::string(method) + " " + std::string(path) +
                            " HTTP/1.1\r\nHost: " + host_ + "\r\n" + extra_;
      if (digest_ && !nonce_.empty()) request += Authorization(method, path);
      if (method != "GET") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
      request += "Accept: */*\r\n\r\n";
      request += body;
      co_await asio::async_write(socket_, asio::buffer(request),
                                 asio::redirect_error(use_awaitable, ec));
      if (ec) {
        socket_.close();
        continue;
      }
      size_t head =
          co_await asio::async_read_until(socket_, asio::dynamic_buffer(buffer_), "\r\n\r\n",
                                          asio::redirect_error(use_awaitable, ec));
      if (ec) {
        socket_.close();
        continue;
      }
      std::string_view h(buffer_.data(), head);
      int status = h.size() > 12 ? std::atoi(std::string(h.substr(9, 3)).c_str()) : 0;
      size_t length = 0;
      bool close = false;
      std::string challenge;
      size_t pos = 0;
      while (pos < h.size()) {
        size_t end = h.find("\r\n", pos);
        std::string_view line = h.substr(pos, end - pos);
        pos = end + 2;
        auto starts = [&](std::string_view name) {
          return line.size() > name.size() &&
                 strncasecmp(line.data(), name.data(), name.size()) == 0;
        };
        if (starts("Content-Length:")) length = std::strtoul(line.data() + 15, nullptr, 10);
        if (starts("Connection:") && line.find("close") != std::string_view::npos) close = true;
        if (starts("WWW-Authenticate:")) challenge = std::string(line.substr(17));
      }
      if (buffer_.size() < head + length) {
        co_await asio::async_read(socket_, asio::dynamic_buffer(buffer_),
                                  asio::transfer_exactly(head + length - buffer_.size()),
                                  asio::redirect_error(use_awaitable, ec));
        if (ec) {
          socket_.close();
          continue;
        }
      }
      if (answer != nullptr) *answer = buffer_.substr(head, length);
      buffer_.erase(0, head + length);
      if (close) socket_.close();
      if (status == 401 && digest_) {
        ++g_count.http_challenges;
        bool had_nonce = !nonce_.empty();
        bool stale = challenge.find("stale=true") != std::string::npos;
        nonce_ = ChallengeParam(challenge, "nonce");
        nc_ = 0;
        if (had_nonce && !stale) co_return status;  // refused credentials
        continue;
      }
      co_return status;
    }
    co_return 0;
  }

 private:
  std::string Authorization(std::string_view method, std::string_view uri) {
    char nc[16];
    std::snprintf(nc, sizeof nc, "%08x", ++nc_);
    std::string cnonce = "0a4f113b";
    std::string ha2 = Md5Hex(std::string(method) + ":" + std::string(uri));
    std::string response = Md5Hex(ha1_ + ":" + nonce_ + ":" + nc + ":" + cnonce + ":auth:" + ha2);
    return "Authorization: Digest username=\"root\", realm=\"" + std::string(kRealm) +
           "\", nonce=\"" + nonce_ + "\", uri=\"" + std::string(uri) + "\", cnonce=\"" + cnonce +
           "\", nc=" + nc + ", qop=auth, response=\"" + response + "\", algorithm=MD5\r\n";
  }

  tcp::socket socket_;
  tcp::endpoint ep_;
  std::string host_;
  bool digest_;
  std::string extra_;
  std::string buffer_;
  std::string ha1_;
  std::string nonce_;
  unsigned nc_ = 0;
};

// One miner read every period, starting after `phase`.
awaitable<void> MinerLoop(const Options& o, uint32_t ip, Clock::duration phase) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::address_v4 address(ip);
  tcp::endpoint api(address, o.api_port), web(address, o.web_port);
  WebClient client(ex, web,
                   IpText(ip) + (o.web_port == 80 ? "" : ":" + std::to_string(o.web_port)));
  asio::steady_timer timer(ex);
  auto next = Clock::now() + phase;
  const auto period = std::chrono::seconds(o.period_s);
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(use_awaitable);
    auto start = Clock::now();
    for (int i = 0; i < o.cgminer; ++i) {
      bool ok = co_await CgminerExchange(api, kCommands[i % kCommands.size()]);
      ++(ok ? g_count.cgminer_ok : g_count.cgminer_failed);
    }
    for (int i = 0; i < o.http; ++i) {
      bool ok = co_await client.Get(kPages[i % kPages.size()]);
      ++(ok ? g_count.http_ok : g_count.http_failed);
    }
    auto took = Clock::now() - start;
    ++g_count.payloads;
    if (took > period) ++g_count.late_payloads;
    if (g_count.payload_ms.size() < 2000000) {
      g_count.payload_ms.push_back(std::chrono::duration<double, std::milli>(took).count());
    }
    next += period;
    if (next < Clock::now()) next = Clock::now();
  }
}

// --- A minimal WebSocket client (text frames, masked as a client must) ---

std::string Frame(uint8_t opcode, std::string_view payload) {
  std::string f;
  f += static_cast<char>(0x80 | opcode);
  if (payload.size() < 126) {
    f += static_cast<char>(0x80 | payload.size());
  } else if (payload.size() < 65536) {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 255);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int s = 56; s >= 0; s -= 8) f += static_cast<char>((payload.size() >> s) & 255);
  }
  const char mask[4] = {0x12, 0x34, 0x56, 0x78};
  f.append(mask, 4);
  for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
  return f;
}

class WsClient : public std::enable_shared_from_this<WsClient> {
 public:
  explicit WsClient(asio::any_io_executor ex) : socket_(ex) {}

  awaitable<bool> Open(tcp::endpoint ep, const std::string& host) {
    ErrorCode ec;
    co_await socket_.async_connect(ep, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return false;
    std::string req = "GET /connection/websocket HTTP/1.1\r\nHost: " + host +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Sec-WebSocket-Version: 13\r\n\r\n";
    co_await asio::async_write(socket_, asio::buffer(req), asio::redirect_error(use_awaitable, ec));
    if (ec) co_return false;
    size_t head = co_await asio::async_read_until(socket_, asio::dynamic_buffer(in_), "\r\n\r\n",
                                                  asio::redirect_error(use_awaitable, ec));
    if (ec || in_.compare(0, 12, "HTTP/1.1 101") != 0) co_return false;
    in_.erase(0, head);
    co_return true;
  }

  // Queues one text message.
  void Send(std::string_view text) { Queue(Frame(1, text)); }

  void Queue(std::string frame) {
    out_.push_back(std::move(frame));
    if (!writing_) {
      writing_ = true;
      asio::co_spawn(socket_.get_executor(), Writer(shared_from_this()), asio::detached);
    }
  }

  // Next text message, or nullopt once the connection has ended.
  awaitable<std::optional<std::string>> Next() {
    for (;;) {
      if (!co_await Need(2)) co_return std::nullopt;
      uint8_t b0 = static_cast<uint8_t>(in_[0]), b1 = static_cast<uint8_t>(in_[1]);
      size_t len = b1 & 127, at = 2;
      if (len == 126) {
        if (!co_await Need(4)) co_return std::nullopt;
        len = (static_cast<uint8_t>(in_[2]) << 8) | static_cast<uint8_t>(in_[3]);
        at = 4;
      } else if (len == 127) {
        if (!co_await Need(10)) co_return std::nullopt;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<uint8_t>(in_[2 + i]);
        at = 10;
      }
      if (!co_await Need(at + len)) co_return std::nullopt;
      std::string payload = in_.substr(at, len);
      in_.erase(0, at + len);
      uint8_t opcode = b0 & 15;
      if (opcode == 8) co_return std::nullopt;
      if (opcode == 9) {
        Queue(Frame(10, payload));
        continue;
      }
      if (opcode == 1 || opcode == 0) co_return payload;
    }
  }

  void Close() {
    ErrorCode ignored;
    socket_.close(ignored);
  }

 private:
  awaitable<bool> Need(size_t n) {
    while (in_.size() < n) {
      ErrorCode ec;
      char chunk[16384];
      size_t got = co_await socket_.async_read_some(asio::buffer(chunk),
                                                    asio::redirect_error(use_awaitable, ec));
      if (ec) co_return false;
      in_.append(chunk, got);
    }
    co_return true;
  }

  static awaitable<void> Writer(std::shared_ptr<WsClient> self) {
    while (!self->out_.empty()) {
      std::string frame = std::move(self->out_.front());
      self->out_.pop_front();
      ErrorCode ec;
      co_await asio::async_write(self->socket_, asio::buffer(frame),
                                 asio::redirect_error(use_awaitable, ec));
      if (ec) break;
    }
    self->writing_ = false;
  }

  tcp::socket socket_;
  std::string in_;
  std::deque<std::string> out_;
  bool writing_ = false;
};

// One hub-like real-time connection: connect, subscribe to the miner's private channel, then
// publish a payload on its public channel every period and answer the server's pings.
awaitable<void> RealtimeLoop(const Options& o, tcp::endpoint ep, int index, Clock::duration phase,
                             std::shared_ptr<const std::string> payload) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  timer.expires_after(phase);
  co_await timer.async_wait(use_awaitable);
  auto ws = std::make_shared<WsClient>(ex);
  if (!co_await ws->Open(ep, "127.0.0.1:" + std::to_string(ep.port()))) {
    ++g_count.realtime_failed;
    co_return;
  }
  ws->Send(R"({"id":1,"connect":{"token":"load-)" + std::to_string(index) +
           R"(","name":"farmsim-load"}})");
  auto reply = co_await ws->Next();
  if (!reply || reply->find("\"connect\"") == std::string::npos) {
    ++g_count.realtime_failed;
    co_return;
  }
  ws->Send(R"({"id":2,"subscribe":{"channel":"private-)" + std::to_string(index) + R"("}})");
  ++g_count.realtime_up;
  // Reader: pings and command answers.
  asio::co_spawn(
      ex,
      [ws]() -> awaitable<void> {
        for (;;) {
          auto m = co_await ws->Next();
          if (!m) {
            ++g_count.realtime_failed;
            co_return;
          }
          if (*m == "{}") {
            ws->Send("{}");
          } else if (m->find("\"publish\"") != std::string::npos) {
            ++g_count.published;
          } else if (m->find("\"error\"") != std::string::npos) {
            ++g_count.realtime_failed;
          }
        }
      },
      asio::detached);
  uint32_t id = 3;
  const std::string channel = "public-" + std::to_string(index);
  auto next = Clock::now();
  for (;;) {
    ws->Send("{\"id\":" + std::to_string(id++) + ",\"publish\":{\"channel\":\"" + channel +
             "\",\"data\":" + *payload + "}}");
    next += std::chrono::seconds(o.period_s);
    timer.expires_at(next);
    co_await timer.async_wait(use_awaitable);
  }
}

// One miner as the hub keeps it with the cloud: registered once, then its payload sent by HTTP
// every cloud period.
awaitable<void> CloudLoop(const Options& o, tcp::endpoint ep, Clock::duration phase,
                          Clock::duration create_at, std::shared_ptr<const std::string> payload) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  WebClient client(ex, ep, "127.0.0.1:" + std::to_string(ep.port()), false,
                   "X-API-TOKEN: farmsim-load-key\r\nContent-Type: application/json\r\n");
  timer.expires_after(create_at);
  co_await timer.async_wait(use_awaitable);
  std::string answer;
  int status =
      co_await client.Send("POST", "/api/v1/miners/create/antminer-s19j-pro", *payload, &answer);
  auto at = answer.find("\"id\":");
  if (status != 201 || at == std::string::npos) {
    ++g_count.cloud_failed;
    co_return;
  }
  ++g_count.cloud_ok;
  std::string path = "/api/v1/miners/update/" + std::to_string(std::atoll(answer.c_str() + at + 5));
  auto next = Clock::now() + phase;
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(use_awaitable);
    status = co_await client.Send("PATCH", path, *payload);
    ++(status == 200 ? g_count.cloud_ok : g_count.cloud_failed);
    next += std::chrono::seconds(o.cloud_period_s);
  }
}

// A payload-shaped JSON object of about `bytes` bytes.
std::string SyntheticPayload(size_t bytes) {
  std::string s = R"({"id":1001,"ip":"127.0.0.2","mac":"02:A5:7F:00:00:02","chips":[)";
  bool first = true;
  while (s.size() + 40 < bytes) {
    s += first ? "" : ",";
    s += "[421,418,420,419,422,417,420,421]";
    first = false;
  }
  return s + R"(],"uptime":"1d 1h 1m 1s"})";
}

// --- The simulator's process and its figures ---

struct ProcFigures {
  double cpu_s = 0;
  double rss_mib = 0;
  double hwm_mib = 0;
  long threads = 0;
  long fds = 0;
};

ProcFigures ReadProc(pid_t pid) {
  ProcFigures f;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close != std::string::npos) {
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoll(field);
      if (i == 15) stime = std::stoll(field);
    }
    f.cpu_s = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    auto value = [&](const char* name) {
      return std::strtod(line.c_str() + std::strlen(name), nullptr);
    };
    if (line.rfind("VmRSS:", 0) == 0) f.rss_mib = value("VmRSS:") / 1024.0;
    if (line.rfind("VmHWM:", 0) == 0) f.hwm_mib = value("VmHWM:") / 1024.0;
    if (line.rfind("Threads:", 0) == 0) f.threads = static_cast<long>(value("Threads:"));
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++f.fds;
  }
  return f;
}

double OwnCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Farm {
  pid_t pid = -1;
  int out = -1;
  std::string announced;
};

// Starts farmsim and waits for "farmsim ready"; empty pid on failure.
Farm StartFarm(const Options& o, const std::string& config_path) {
  Farm farm;
  int fds[2];
  if (pipe(fds) != 0) return farm;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::vector<std::string> args = {o.farmsim,
                                   "--config",
                                   config_path,
                                   "--api-port",
                                   std::to_string(o.api_port),
                                   "--web-port",
                                   std::to_string(o.web_port)};
  if (o.realtime_clients > 0) args.insert(args.end(), {"--realtime", "127.0.0.1:0"});
  if (o.cloud_miners > 0) {
    args.insert(args.end(), {"--cloud", "127.0.0.1:0", "--cloud-key", "farmsim-load-key"});
    if (o.realtime_clients > 0) args.push_back("--realtime-any-token");
  }
  args.insert(args.end(), o.farmsim_args.begin(), o.farmsim_args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&farm.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    farm.pid = -1;
    close(fds[0]);
    return farm;
  }
  farm.out = fds[0];
  char buf[4096];
  while (farm.announced.find("farmsim ready\n") == std::string::npos) {
    ssize_t n = read(farm.out, buf, sizeof buf);
    if (n <= 0) {
      waitpid(farm.pid, nullptr, 0);
      farm.pid = -1;
      return farm;
    }
    farm.announced.append(buf, static_cast<size_t>(n));
  }
  return farm;
}

int Usage(const char* problem) {
  std::fprintf(stderr, "farmsim_load: %s\n(see the comment at the top of farmsim_load.cpp)\n",
               problem);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return Usage(("missing value for " + a).c_str());
    std::string v = argv[++i];
    if (a == "--miners") {
      o.miners = std::stoi(v);
    } else if (a == "--seconds") {
      o.seconds = std::stoi(v);
    } else if (a == "--warmup") {
      o.warmup = std::stoi(v);
    } else if (a == "--period-s") {
      o.period_s = std::max(1, std::stoi(v));
    } else if (a == "--cgminer") {
      o.cgminer = std::stoi(v);
    } else if (a == "--http") {
      o.http = std::stoi(v);
    } else if (a == "--first-ip") {
      o.first_ip = v;
    } else if (a == "--api-port") {
      o.api_port = static_cast<uint16_t>(std::stoi(v));
    } else if (a == "--web-port") {
      o.web_port = static_cast<uint16_t>(std::stoi(v));
    } else if (a == "--fault-delay-ms") {
      o.fault_delay_ms = std::stoi(v);
    } else if (a == "--realtime-clients") {
      o.realtime_clients = std::stoi(v);
    } else if (a == "--cloud-miners") {
      o.cloud_miners = std::stoi(v);
    } else if (a == "--cloud-period-s") {
      o.cloud_period_s = std::max(1, std::stoi(v));
    } else if (a == "--payload-bytes") {
      o.payload_bytes = std::stoul(v);
    } else if (a == "--farmsim") {
      o.farmsim = v;
    } else if (a == "--farmsim-arg") {
      o.farmsim_args.push_back(v);
    } else {
      return Usage(("unknown argument " + a).c_str());
    }
  }
  if (o.farmsim.empty()) {
    o.farmsim =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "farmsim").string();
  }
  if (o.first_ip.empty()) {
    std::mt19937 rng(static_cast<unsigned>(getpid()));
    o.first_ip = "127." + std::to_string(60 + rng() % 190) + ".0.1";
  }
  if ((ParseIp(o.first_ip) >> 24) != 127) return Usage("only loopback addresses");
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  signal(SIGPIPE, SIG_IGN);

  char tmpl[] = "/tmp/farmsim-load-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return Usage("cannot create a temporary folder");
  std::string dir = tmpl;
  std::string config = dir + "/farm.json";
  {
    std::ofstream out(config);
    std::string defaults = R"({"model":"s19")";
    if (o.fault_delay_ms > 0) {
      std::string d = std::to_string(o.fault_delay_ms);
      defaults += R"(,"faults":{"api":{"delay_ms":)" + d + R"(},"web":{"delay_ms":)" + d + "}}";
    }
    defaults += "}";
    if (o.miners > 0) {
      out << R"({"defaults":)" << defaults << R"(,"generate":[{"count":)" << o.miners
          << R"(,"first_ip":")" << o.first_ip << R"(","id_prefix":"m"}]})";
    } else {
      out << R"({"miners":[]})";
    }
  }

  auto t0 = Clock::now();
  Farm farm = StartFarm(o, config);
  if (farm.pid <= 0) {
    std::filesystem::remove_all(dir);
    return Usage("farmsim did not start");
  }
  double startup_s = std::chrono::duration<double>(Clock::now() - t0).count();
  ProcFigures idle = ReadProc(farm.pid);

  asio::io_context io(1);
  const auto period = std::chrono::seconds(o.period_s);
  uint32_t base = ParseIp(o.first_ip);
  for (int i = 0; i < o.miners && (o.cgminer > 0 || o.http > 0); ++i) {
    auto phase = std::chrono::duration_cast<Clock::duration>(period * i / o.miners);
    asio::co_spawn(io, MinerLoop(o, base + static_cast<uint32_t>(i), phase), asio::detached);
  }
  if (o.realtime_clients > 0) {
    std::string url;
    if (auto at = farm.announced.find("farmsim realtime ws://"); at != std::string::npos) {
      url = farm.announced.substr(at + 22, farm.announced.find('\n', at) - at - 22);
    }
    uint16_t port = static_cast<uint16_t>(std::atoi(url.substr(url.find(':') + 1).c_str()));
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
    auto payload = std::make_shared<const std::string>(SyntheticPayload(o.payload_bytes));
    for (int i = 0; i < o.realtime_clients; ++i) {
      auto phase = std::chrono::duration_cast<Clock::duration>(period * i / o.realtime_clients);
      asio::co_spawn(io, RealtimeLoop(o, ep, i, phase, payload), asio::detached);
    }
  }

  if (o.cloud_miners > 0) {
    std::string at = "farmsim cloud http://127.0.0.1:";
    auto pos = farm.announced.find(at);
    uint16_t port =
        pos == std::string::npos
            ? 0
            : static_cast<uint16_t>(std::atoi(farm.announced.c_str() + pos + at.size()));
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
    auto payload = std::make_shared<const std::string>(SyntheticPayload(o.payload_bytes));
    const auto cloud_period = std::chrono::seconds(o.cloud_period_s);
    // Registrations spread over the first half of the warm-up, like a hub bringing miners up.
    const auto spread = std::chrono::milliseconds(o.warmup * 500);
    for (int i = 0; i < o.cloud_miners; ++i) {
      auto phase = std::chrono::duration_cast<Clock::duration>(cloud_period * i / o.cloud_miners);
      auto create_at = std::chrono::duration_cast<Clock::duration>(spread * i / o.cloud_miners);
      asio::co_spawn(io, CloudLoop(o, ep, phase, create_at, payload), asio::detached);
    }
  }

  // Warm up, then measure one window.
  Counters at_start;
  ProcFigures farm_start;
  double own_start = 0;
  asio::steady_timer phase_timer(io);
  phase_timer.expires_after(std::chrono::seconds(o.warmup));
  phase_timer.async_wait([&](ErrorCode) {
    at_start = g_count;
    farm_start = ReadProc(farm.pid);
    own_start = OwnCpu();
    phase_timer.expires_after(std::chrono::seconds(o.seconds));
    phase_timer.async_wait([&](ErrorCode) { io.stop(); });
  });
  auto m0 = Clock::now() + std::chrono::seconds(o.warmup);
  io.run();
  double wall = std::chrono::duration<double>(Clock::now() - m0).count();
  ProcFigures farm_end = ReadProc(farm.pid);
  double own = OwnCpu() - own_start;

  uint64_t cg = g_count.cgminer_ok - at_start.cgminer_ok;
  uint64_t web = g_count.http_ok - at_start.http_ok;
  uint64_t challenges = g_count.http_challenges - at_start.http_challenges;
  uint64_t pubs = g_count.published - at_start.published;
  uint64_t cloud = g_count.cloud_ok - at_start.cloud_ok;
  uint64_t failed = (g_count.cgminer_failed - at_start.cgminer_failed) +
                    (g_count.http_failed - at_start.http_failed) + g_count.realtime_failed +
                    g_count.cloud_failed;
  uint64_t requests = cg + web + challenges + pubs + cloud;
  double farm_cpu = farm_end.cpu_s - farm_start.cpu_s;
  std::vector<double> ms(
      g_count.payload_ms.begin() + static_cast<std::ptrdiff_t>(at_start.payload_ms.size()),
      g_count.payload_ms.end());
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) {
    return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<size_t>(p * ms.size()))];
  };
  std::printf(
      "miners=%d realtime_clients=%d cloud_miners=%d fault_delay_ms=%d seconds=%.0f startup_s=%.1f "
      "idle_rss_mib=%.1f requests=%llu req_per_s=%.0f cgminer=%llu http=%llu challenges=%llu "
      "http_connects=%llu publishes=%llu cloud=%llu failed=%llu farmsim_cpu_s=%.2f "
      "farmsim_core_pct=%.1f cpu_ms_per_1000_requests=%.1f rss_mib=%.1f hwm_mib=%.1f threads=%ld "
      "fds=%ld payload_ms_p50=%.0f payload_ms_p99=%.0f late_payloads=%llu loadgen_core_pct=%.1f\n",
      o.miners, o.realtime_clients, o.cloud_miners, o.fault_delay_ms, wall, startup_s, idle.rss_mib,
      static_cast<unsigned long long>(requests), static_cast<double>(requests) / wall,
      static_cast<unsigned long long>(cg), static_cast<unsigned long long>(web),
      static_cast<unsigned long long>(challenges),
      static_cast<unsigned long long>(g_count.http_connects), static_cast<unsigned long long>(pubs),
      static_cast<unsigned long long>(cloud), static_cast<unsigned long long>(failed), farm_cpu,
      100.0 * farm_cpu / wall, requests == 0 ? 0.0 : farm_cpu * 1e6 / static_cast<double>(requests),
      farm_end.rss_mib, farm_end.hwm_mib, farm_end.threads, farm_end.fds, pct(0.5), pct(0.99),
      static_cast<unsigned long long>(g_count.late_payloads - at_start.late_payloads),
      100.0 * own / wall);
  std::fflush(stdout);

  kill(farm.pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(farm.pid, nullptr, WNOHANG) == farm.pid) {
      farm.pid = -1;
      break;
    }
    usleep(50000);
  }
  if (farm.pid > 0) {
    kill(farm.pid, SIGKILL);
    waitpid(farm.pid, nullptr, 0);
  }
  close(farm.out);
  std::filesystem::remove_all(dir);
  return failed == 0 ? 0 : 1;
}
