#include "controller/transport.hpp"

#include "transport/http.hpp"

namespace velmora::controller {

transportServer::transportServer(transport::RealtimeOptions options)
    : options_(std::move(options)) {}

Task<Result<std::string>> transportServer::SendState(std::string apiKey, int64_t deviceID,
                                                     std::string payload) {
  auto r = co_await transport::sendState(std::move(apiKey), deviceID, std::move(payload));
  if (!r) co_return Fail(r.error());
  co_return r->Message;
}

std::shared_ptr<transport::RealtimeClient> transportServer::NewPublishClient(
    std::shared_ptr<transport::PublishHandler> handler, const std::string& token,
    std::shared_ptr<transport::ReconnectBackoff> backoff) {
  transport::RealtimeOptions options = options_;
  options.backoff = std::move(backoff);
  return transport::NewPublishClient(std::move(handler), token, std::move(options));
}

std::shared_ptr<transport::RealtimeClient> transportServer::NewControlClient(
    std::shared_ptr<transport::ControlHandler> handler, const std::string& token,
    std::shared_ptr<transport::ReconnectBackoff> backoff) {
  transport::RealtimeOptions options = options_;
  options.backoff = std::move(backoff);
  return transport::NewControlClient(std::move(handler), token, std::move(options));
}

}  // namespace velmora::controller
