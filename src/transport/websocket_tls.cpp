// wss:// connections: the TLS instantiation of the WebSocket connection, in a unit of its own so
// that it builds in parallel with the plain one.

#include <map>
#include <mutex>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "transport/websocket_connection.hpp"

namespace velmora::transport::detail {

namespace ssl = asio::ssl;

namespace {

using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Server name for SNI and certificate check against the host of the URL.
struct WithTls {
  static constexpr bool kEnabled = true;

  static ErrorCode Configure(TlsStream& ws, const std::string& host) {
    auto& tls = ws.next_layer();
    ErrorCode ec;
    asio::ip::make_address(host, ec);
    // SNI carries host names only, never addresses.
    if (ec && !SSL_set_tlsext_host_name(tls.native_handle(), host.c_str())) {
      return ErrorCode(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
    }
    tls.set_verify_mode(ssl::verify_peer);
    tls.set_verify_callback(ssl::host_name_verification(host));
    return {};
  }

  template <class Handler>
  static void Handshake(TlsStream& ws, Handler&& handler) {
    ws.next_layer().async_handshake(ssl::stream_base::client, std::forward<Handler>(handler));
  }
};

// One context per trust store, shared by every connection that uses it.
Result<std::shared_ptr<ssl::context>> TlsContext(const std::string& ca_file) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<ssl::context>> cache;
  std::lock_guard lock(mu);
  if (auto it = cache.find(ca_file); it != cache.end()) {
    if (auto ctx = it->second.lock()) return ctx;
  }
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ErrorCode ec;
  if (ca_file.empty()) {
    ctx->set_default_verify_paths(ec);
  } else {
    ctx->load_verify_file(ca_file, ec);
  }
  if (ec) return Fail("TLS trust store: " + ec.message());
  ctx->set_verify_mode(ssl::verify_peer);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  cache[ca_file] = ctx;
  return ctx;
}

}  // namespace

Result<std::shared_ptr<Connection>> MakeTlsConnection(const Strand& strand,
                                                      const std::string& ca_file) {
  auto ctx = TlsContext(ca_file);
  if (!ctx) return Fail(ctx.error());
  auto& ref = **ctx;
  return std::make_shared<BeastConnection<TlsStream, WithTls>>(*ctx, strand, ref);
}

}  // namespace velmora::transport::detail
