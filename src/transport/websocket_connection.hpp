#pragma once
// One WebSocket connection behind a small virtual interface, so the client's logic is compiled
// once and the plain and TLS streams each in their own unit. Only the two websocket units
// include this header.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "util/result.hpp"

namespace velmora::transport::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

using Strand = asio::strand<asio::io_context::executor_type>;
using ErrorCode = boost::system::error_code;

// Largest server message accepted; commands are a few hundred bytes.
inline constexpr std::size_t kReadMessageMax = 4 * 1024 * 1024;

// Where to connect: from a ws:// or wss:// URL.
struct Endpoint {
  bool tls = false;
  std::string host;         // name or address, without brackets
  std::string port;         // decimal
  std::string host_header;  // Host of the upgrade request
  std::string target;       // path and query
};

// Close code and reason the peer sent.
struct CloseInfo {
  uint16_t code = 0;
  std::string reason;
};

// A WebSocket connection. Every call, and every completion, happens on the owner's strand.
class Connection {
 public:
  using OpenHandler = std::function<void(std::string error)>;  // empty: open
  using ReadHandler = std::function<void(ErrorCode, std::string text)>;
  using WriteHandler = std::function<void(ErrorCode)>;

  virtual ~Connection() = default;
  // Resolve, TCP connect, TLS handshake and upgrade, all within `timeout`.
  virtual void Open(const Endpoint& ep, std::chrono::milliseconds timeout,
                    std::chrono::milliseconds close_timeout, OpenHandler done) = 0;
  // Reads one whole message.
  virtual void Read(ReadHandler done) = 0;
  // Writes one text message; one write at a time.
  virtual void Write(std::string text, WriteHandler done) = 0;
  // Sends a close frame with `code` and waits for the peer's (close time-out of Open).
  virtual void Close(uint16_t code, WriteHandler done) = 0;
  // The close frame received, once a read ended with websocket::error::closed.
  [[nodiscard]] virtual CloseInfo Reason() const = 0;
  // Closes the socket at once; pending operations end with an error.
  virtual void Abort() = 0;
};

// Plain ws:// connection (websocket.cpp).
std::shared_ptr<Connection> MakePlainConnection(const Strand& strand);
// wss:// connection checking the server against `ca_file`, or the system store when empty
// (websocket_tls.cpp).
[[nodiscard]] Result<std::shared_ptr<Connection>> MakeTlsConnection(const Strand& strand,
                                                                    const std::string& ca_file);

// The connection over a Beast stream; `Tls` supplies the TLS steps (none for ws://).
template <class WsStream, class Tls>
class BeastConnection final : public Connection,
                              public std::enable_shared_from_this<BeastConnection<WsStream, Tls>> {
 public:
  // `keep` owns what the stream is built on (the TLS context); it outlives the stream.
  template <class... Args>
  BeastConnection(std::shared_ptr<void> keep, const Strand& strand, Args&&... args)
      : keep_(std::move(keep)),
        ws_(strand, std::forward<Args>(args)...),
        resolver_(strand),
        deadline_(strand) {}

  void Open(const Endpoint& ep, std::chrono::milliseconds timeout,
            std::chrono::milliseconds close_timeout, OpenHandler done) override {
    ep_ = ep;
    close_timeout_ = close_timeout;
    open_done_ = std::move(done);
    auto self = this->shared_from_this();
    deadline_.expires_after(timeout);
    deadline_.async_wait([self](ErrorCode ec) {
      if (ec || self->finished_) return;
      self->timed_out_ = true;
      self->resolver_.cancel();
      beast::get_lowest_layer(self->ws_).close();
    });
    step_ = "resolve";
    resolver_.async_resolve(ep_.host, ep_.port,
                            [self](ErrorCode ec, asio::ip::tcp::resolver::results_type results) {
                              self->OnResolve(ec, std::move(results));
                            });
  }

  void Read(ReadHandler done) override {
    auto self = this->shared_from_this();
    ws_.async_read(buffer_, [self, done = std::move(done)](ErrorCode ec, std::size_t) {
      std::string text;
      if (!ec) {
        text = beast::buffers_to_string(self->buffer_.data());
        self->buffer_.consume(self->buffer_.size());
      }
      done(ec, std::move(text));
    });
  }

  void Write(std::string text, WriteHandler done) override {
    auto self = this->shared_from_this();
    auto msg = std::make_shared<std::string>(std::move(text));
    ws_.text(true);
    ws_.async_write(asio::buffer(*msg),
                    [self, msg, done = std::move(done)](ErrorCode ec, std::size_t) { done(ec); });
  }

  void Close(uint16_t code, WriteHandler done) override {
    auto self = this->shared_from_this();
    ws_.async_close(websocket::close_reason(code),
                    [self, done = std::move(done)](ErrorCode ec) { done(ec); });
  }

  [[nodiscard]] CloseInfo Reason() const override {
    const auto& r = ws_.reason();
    return CloseInfo{static_cast<uint16_t>(r.code), std::string(r.reason.data(), r.reason.size())};
  }

  void Abort() override {
    finished_ = true;
    deadline_.cancel();
    resolver_.cancel();
    beast::get_lowest_layer(ws_).close();
  }

 private:
  void OnResolve(ErrorCode ec, asio::ip::tcp::resolver::results_type results) {
    if (ec) return Finish(ec);
    auto self = this->shared_from_this();
    step_ = "dial";
    beast::get_lowest_layer(ws_).async_connect(
        results, [self](ErrorCode ec2, const asio::ip::tcp::endpoint&) { self->OnConnect(ec2); });
  }

  void OnConnect(ErrorCode ec) {
    if (ec) return Finish(ec);
    if constexpr (Tls::kEnabled) {
      step_ = "TLS handshake";
      if (auto err = Tls::Configure(ws_, ep_.host); err) return Finish(err);
      auto self = this->shared_from_this();
      Tls::Handshake(ws_, [self](ErrorCode ec2) {
        if (ec2) return self->Finish(ec2);
        self->Upgrade();
      });
    } else {
      Upgrade();
    }
  }

  void Upgrade() {
    auto self = this->shared_from_this();
    step_ = "WebSocket upgrade";
    // The open deadline covers this step; the stream's own timer only guards the closing
    // handshake later.
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
    ws_.read_message_max(kReadMessageMax);
    ws_.async_handshake(response_, ep_.host_header, ep_.target, [self](ErrorCode ec) {
      if (ec) return self->Finish(ec);
      self->ws_.set_option(websocket::stream_base::timeout{self->close_timeout_,
                                                           websocket::stream_base::none(), false});
      self->Finish(ErrorCode{});
    });
  }

  void Finish(ErrorCode ec) {
    if (!open_done_) return;
    finished_ = true;
    deadline_.cancel();
    auto done = std::move(open_done_);
    open_done_ = nullptr;
    if (!ec && !timed_out_) return done("");
    std::string what = step_ + " " + ep_.host + ":" + ep_.port + ": ";
    if (timed_out_) {
      what += "timeout";
    } else if (step_ == "WebSocket upgrade" && response_.result_int() != 0 &&
               response_.result_int() != 101) {
      what += "bad status " + std::to_string(response_.result_int());
    } else {
      what += ec.message();
    }
    done(std::move(what));
  }

  std::shared_ptr<void> keep_;
  WsStream ws_;
  asio::ip::tcp::resolver resolver_;
  asio::steady_timer deadline_;
  beast::flat_buffer buffer_;
  beast::http::response<beast::http::string_body> response_;
  Endpoint ep_;
  std::chrono::milliseconds close_timeout_{1000};
  OpenHandler open_done_;
  std::string step_;
  bool finished_ = false;
  bool timed_out_ = false;
};

}  // namespace velmora::transport::detail
