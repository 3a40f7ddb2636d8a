#pragma once
// The hub's real-time client: the Centrifugo client protocol (JSON) over a WebSocket, ws:// or
// wss://, on the shared event loop. Reconnects by itself and resubscribes its channels.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "transport/publisher.hpp"
#include "util/result.hpp"

namespace velmora::util {
class EventLoop;
}

namespace velmora::transport {

using util::EventLoop;

// Settings of one client. The defaults are the production ones.
class ReconnectBackoff;

struct RealtimeOptions {
  std::chrono::milliseconds read_timeout{5000};  // wait for a reply (and for a connection)
  // Satellite and cellular uplinks take 300-700 ms a round trip: TCP, TLS and the upgrade
  // together need several of them, and a write can wait for a full window.
  std::chrono::milliseconds write_timeout{5000};       // write of one WebSocket message
  std::chrono::milliseconds handshake_timeout{10000};  // TCP connect + TLS + upgrade together
  std::chrono::milliseconds close_timeout{1000};       // close handshake before the socket goes
  // Kept for the record only: the server pings in this protocol, the client only answers.
  std::chrono::milliseconds ping_interval{25000};
  std::chrono::milliseconds max_server_ping_delay{10000};  // silence beyond the ping period
  std::chrono::milliseconds min_reconnect_delay{200};      // back-off: first step and floor
  std::chrono::milliseconds max_reconnect_delay{20000};    // back-off: ceiling
  std::string private_channel_prefix = "$";  // kept for the record only; no meaning here
  std::string name = "velmora";              // client name sent with connect
  // PEM file of trusted authorities instead of the system store (tests only).
  std::string ca_file;
  // Loop to run on; nullptr: EventLoop::Default().
  EventLoop* loop = nullptr;
  // Back-off shared by the clients one routine creates one after the other, so a new client
  // goes on where the last one stopped; nullptr: the client's own.
  std::shared_ptr<ReconnectBackoff> backoff;
};

// Connection states.
enum class RealtimeState { kDisconnected, kConnecting, kConnected, kClosed };

// A connection was established.
struct ConnectEvent {
  std::string client;   // identifier the server assigned
  std::string version;  // server version text (may be empty)
};

// An established connection was lost, or the client gave up connecting.
struct DisconnectEvent {
  uint32_t code = 0;       // close or disconnect code (kCode... below 1000 for the client's own)
  std::string reason;      // reason text
  bool reconnect = false;  // true: the client reconnects by itself
};

// A subscription became active.
struct SubscribeSuccessEvent {
  std::string channel;        // full name; MaskChannel before logging it
  bool resubscribed = false;  // active before on an earlier connection
  bool recovered = false;     // missed publications were recovered (never asked for)
};

// A subscription was refused or ended by the server.
struct SubscribeErrorEvent {
  std::string channel;  // full name; MaskChannel before logging it
  uint32_t code = 0;    // server error code, or the code of a server-side unsubscribe
  std::string error;    // "<code>: <message>"
};

// Disconnect codes of the client itself; the server's close codes (1000 and up) pass unchanged.
inline constexpr uint32_t kCodeTransportClosed = 1;   // connection lost without a close frame
inline constexpr uint32_t kCodeNoPing = 2;            // "no ping": server silent too long
inline constexpr uint32_t kCodeSubscribeTimeout = 3;  // "subscribe timeout"
inline constexpr uint32_t kCodeUnsubscribeError = 4;  // "unsubscribe error"
inline constexpr uint32_t kCodeBadProtocol = 5;       // "bad protocol": unreadable server message
inline constexpr uint32_t kCodeUnauthorized = 6;      // "unauthorized": connect token expired

// Stands for the API key in channel names written to the log.
inline constexpr std::string_view kChannelKeyMask = "******";

// The channel name with the API key after '#' masked ("private:miners#******-42").
std::string MaskChannel(std::string_view channel);

// Reconnect delay before retry `attempt` (1, 2, ...): uniform in [min, min*2^attempt) through
// `jitter` in [0, 1), capped at `max`.
std::chrono::milliseconds ReconnectDelay(int attempt, std::chrono::milliseconds min,
                                         std::chrono::milliseconds max, double jitter);

// Reconnect pacing that outlives a client: the failed dials in a row and the earliest time of the
// next dial. Thread-safe.
class ReconnectBackoff {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // A dial failed: counts it and returns the jittered wait before the next one, which is also
  // the earliest time any client sharing this back-off dials again.
  std::chrono::milliseconds Failed(std::chrono::milliseconds min, std::chrono::milliseconds max,
                                   double jitter);
  // A connection was established: the next failure starts over from the minimum.
  void Succeeded();
  // How long a new dial must still wait (zero when it may go now).
  [[nodiscard]] std::chrono::milliseconds Remaining() const;
  // Failed dials since the last success.
  [[nodiscard]] int Attempts() const;

 private:
  mutable std::mutex mu_;
  int attempts_ = 0;
  TimePoint next_{};
};

// One real-time connection with its subscriptions. Callbacks run on the event loop, one at a time
// per client, and must not block; after Close returns none is called any more.
class RealtimeClient : public Publisher {
 public:
  using ConnectHandler = std::function<void(const ConnectEvent&)>;
  using DisconnectHandler = std::function<void(const DisconnectEvent&)>;
  using ErrorHandler = std::function<void(const std::string& message)>;
  using PublicationHandler =
      std::function<void(const std::string& channel, const std::string& data)>;
  using SubscribeSuccessHandler = std::function<void(const SubscribeSuccessEvent&)>;
  using SubscribeErrorHandler = std::function<void(const SubscribeErrorEvent&)>;
  using PublishCallback = std::function<void(Status)>;

  // A client for `url` (ws:// or wss://) that will connect with `token`; not connected yet.
  RealtimeClient(std::string url, std::string token, RealtimeOptions options = {});
  // Closes the client.
  ~RealtimeClient() override;
  RealtimeClient(const RealtimeClient&) = delete;
  RealtimeClient& operator=(const RealtimeClient&) = delete;

  // Called with the server's client identifier on every (re)connection.
  void OnConnect(ConnectHandler handler);
  // Called when an established connection is lost and when the client stops reconnecting.
  void OnDisconnect(DisconnectHandler handler);
  // Called with the text of dial failures, refused commands and protocol faults.
  void OnError(ErrorHandler handler);
  // Called with the data of each publication on a subscribed channel, bytes as received.
  void OnPublication(PublicationHandler handler);
  // Called when a subscription becomes active, also after each reconnection.
  void OnSubscribeSuccess(SubscribeSuccessHandler handler);
  // Called when the server refuses a subscription or ends it.
  void OnSubscribeError(SubscribeErrorHandler handler);

  // Starts connecting in the background (the first attempt at once); fails only for a closed
  // client or an unusable URL.
  [[nodiscard]] Status Connect();
  // Closes the connection with 1000, fails pending publishes, stops reconnecting. Final and
  // idempotent; no callback runs after it returns (it waits for one in progress). From a worker
  // thread it also waits, about the handshake time-out at most, for the socket to close.
  void Close();

  // Subscribes to `channel` now or, before the connection is up, right after it is; the
  // subscription is renewed after every reconnection. Subscribing twice is harmless.
  [[nodiscard]] Status Subscribe(const std::string& channel);
  // Ends the subscription to `channel`; unknown channels are ignored.
  [[nodiscard]] Status Unsubscribe(const std::string& channel);

  // Publishes `data`, which must be one JSON value (UTF-8, raw line feeds are dropped), into
  // `channel` and reports the server's answer. Invalid data fails at once and nothing is sent.
  // While connecting it waits up to the read time-out for the connection.
  void PublishAsync(const std::string& channel, std::string_view data, PublishCallback done);
  // PublishAsync as a coroutine: resumes with the server's answer.
  [[nodiscard]] Task<Status> Publish(std::string channel, std::string data) override;

  // Current state (for tests and diagnostics).
  [[nodiscard]] RealtimeState State() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Checks that `data` is one JSON value fit to be embedded in a command; returns it without raw
// line feeds.
[[nodiscard]] Result<std::string> PreparePayload(std::string_view data);

// The "data" of a publication line ({"push":{"pub":{"data":...}}}) exactly as it travelled, for
// handing over unchanged; empty when the line holds none.
[[nodiscard]] std::string PublicationData(std::string_view line);

}  // namespace velmora::transport
