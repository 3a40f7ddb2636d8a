#pragma once
// A fake real-time server for tests and the farm simulator: the Centrifugo client protocol (JSON)
// over WebSocket on a loopback address, plain or TLS. It records what clients send and lets a test
// push, close, drop and refuse. Self-contained (Boost, OpenSSL, nlohmann json); the test support
// library compiles this same file.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::farmsim {

// An error the server answers a command with.
struct RealtimeError {
  uint32_t code = 0;
  std::string message;
  bool temporary = false;
};

// A certificate and its key, PEM encoded.
struct SelfSignedCert {
  std::string cert_pem;
  std::string key_pem;
};

// A fresh self-signed certificate (EC P-256, valid for a day) for the given names, for example
// {"DNS:localhost", "IP:127.0.0.1"}. Empty on failure.
SelfSignedCert GenerateSelfSignedCert(const std::vector<std::string>& subject_alt_names);

// What the server does with a connect token.
enum class TokenVerdict {
  kAccept,   // connect succeeds
  kExpired,  // error 109 "token expired"; the connection then takes no more commands
  kInvalid,  // close 3500 "invalid token"
};

// How the server behaves.
struct RealtimeServerOptions {
  std::string address = "127.0.0.1";  // loopback address to listen on
  uint16_t port = 0;                  // 0: a free port
  bool tls = false;                   // wss:// instead of ws://
  SelfSignedCert cert;                // used when tls
  // Announced in the connect reply ("ping" seconds; 0: not announced) and "pong".
  uint32_t ping_seconds = 25;
  bool pong = true;
  // Send "{}" every ping_seconds on its own (tests mostly use SendPing instead).
  bool auto_ping = false;
  std::chrono::milliseconds pong_timeout{8000};    // no pong after a ping: close 3012
  std::chrono::milliseconds stale_timeout{10000};  // no connect: close 3502
  // Verdict for tokens SetToken never named.
  TokenVerdict unknown_tokens = TokenVerdict::kAccept;
  // Entries kept per record list (handshakes, messages, connects, publications, closes), oldest
  // dropped first; 0 keeps everything. A long-running simulator needs a bound.
  std::size_t record_limit = 0;
  // Bytes of text kept by the message list and by the publication list each, oldest dropped
  // first; 0: no bound. A large farm publishes a thousand payloads a second.
  std::size_t record_bytes = 0;
};

// One WebSocket upgrade request as it arrived.
struct RealtimeHandshake {
  int conn = 0;
  std::string target;                      // path and query
  std::optional<std::string> subprotocol;  // Sec-WebSocket-Protocol
  std::optional<std::string> origin;
  std::optional<std::string> extensions;  // Sec-WebSocket-Extensions
};

// One WebSocket message in either direction.
struct RealtimeMessage {
  int conn = 0;
  bool inbound = false;  // true: from the client
  std::string text;
  std::chrono::steady_clock::time_point at;
};

// A connect command.
struct RealtimeConnect {
  int conn = 0;
  uint32_t id = 0;
  std::string token;
  std::string name;
  bool has_version = false;
};

// A publish command; `data` is the value's text exactly as the client wrote it.
struct RealtimePublication {
  int conn = 0;
  std::string channel;
  std::string data;
};

// How a connection ended.
struct RealtimeClose {
  int conn = 0;
  uint16_t code = 0;  // close code (0: no close frame)
  std::string reason;
  bool by_server = false;
};

// The server; it listens from construction to destruction, on a thread of its own.
class RealtimeServer {
 public:
  // Starts listening on the options' address and port; throws std::exception when it cannot.
  explicit RealtimeServer(RealtimeServerOptions options = {});
  // Drops every connection and stops.
  ~RealtimeServer();
  RealtimeServer(const RealtimeServer&) = delete;
  RealtimeServer& operator=(const RealtimeServer&) = delete;

  // The port it listens on.
  [[nodiscard]] uint16_t port() const;
  // "ws://<address>:<port>/connection/websocket" (wss:// with TLS).
  [[nodiscard]] std::string Url() const;

  // --- Configuration (any time) ---
  // Verdict for one token; tokens never named get the options' unknown_tokens.
  void SetToken(const std::string& token, TokenVerdict verdict);
  // Answers the next `times` subscribes to `channel` with `error` (times < 0: always).
  void FailSubscribe(const std::string& channel, RealtimeError error, int times = -1);
  // Answers the next command of `kind` ("connect", "publish", "unsubscribe", ...) with `error`.
  void FailNext(const std::string& kind, RealtimeError error);
  // Leaves commands of `kind` unanswered while on.
  void Withhold(const std::string& kind, bool on);
  // Answers upgrades with HTTP 503 while on.
  void RefuseUpgrades(bool on);

  // --- Controls ---
  // Sends a publication with `raw_data` (JSON text) to every subscriber of `channel`; returns
  // how many got it.
  int PushPublication(const std::string& channel, const std::string& raw_data);
  // Sends `text` as one WebSocket message as it is.
  void SendRaw(int conn, const std::string& text);
  // Sends a ping ("{}"); with pong on, a missing answer closes the connection with 3012.
  void SendPing(int conn);
  // Ends a subscription from the server side.
  void PushUnsubscribe(int conn, const std::string& channel, uint32_t code,
                       const std::string& reason);
  // Closes with a close frame.
  void CloseConnection(int conn, uint16_t code, const std::string& reason);
  // Drops the TCP connection without a close frame.
  void DropConnection(int conn);

  // --- Records (copies) ---
  [[nodiscard]] int ConnectionsOpened() const;                      // successful upgrades
  [[nodiscard]] int UpgradesRefused() const;                        // upgrades answered 404 or 503
  [[nodiscard]] std::vector<int> LiveConnections() const;           // numbers of open connections
  [[nodiscard]] std::vector<RealtimeHandshake> Handshakes() const;  // every upgrade request
  [[nodiscard]] std::vector<RealtimeMessage> Messages() const;      // both directions, in order
  [[nodiscard]] std::vector<std::string> Inbound(int conn) const;   // texts from one client
  [[nodiscard]] std::vector<RealtimeConnect> Connects() const;      // connect commands
  [[nodiscard]] std::vector<RealtimePublication> Publications() const;  // publish commands
  [[nodiscard]] std::vector<RealtimeClose> Closes() const;              // ended connections
  [[nodiscard]] std::set<std::string> Subscriptions(int conn) const;    // current channels
  [[nodiscard]] int SubscribeCount(const std::string& channel) const;   // subscribe commands seen
  [[nodiscard]] int PongsReceived(int conn) const;                      // answered pings
  // Empties the record lists; the connect records of open connections stay.
  void ClearRecords();

  // Waits until `pred` holds (re-checked after every server event) or `timeout` passes.
  bool WaitFor(const std::function<bool()>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  struct Impl;  // public for the connection classes in the source file

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::farmsim
