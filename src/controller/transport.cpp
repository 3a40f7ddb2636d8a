#include "controller/transport.hpp"

#include "transport/http.hpp"

namespace velmora::controller {

transportServer::transportServer(transport::RealtimeOptions options)
    : options_(std::move(options)) {}

Result<std::string> transportServer::SendState(const std::string& apiKey, int64_t deviceID,
                                               const std::string& payload) {
  auto r = transport::sendState(apiKey, deviceID, payload);
  if (!r) return tl::unexpected(r.error());
  return r->Message;
}

std::shared_ptr<transport::RealtimeClient> transportServer::NewPublishClient(
    std::shared_ptr<transport::PublishHandler> handler, const std::string& token) {
  return transport::NewPublishClient(std::move(handler), token, options_);
}

std::shared_ptr<transport::RealtimeClient> transportServer::NewControlClient(
    std::shared_ptr<transport::ControlHandler> handler, const std::string& token) {
  return transport::NewControlClient(std::move(handler), token, options_);
}

}  // namespace velmora::controller
