// Interim: the interface is final, the handlers land next.
#include "transport/control_handler.hpp"

#include "transport/http.hpp"

namespace velmora::transport {

void PublishHandler::OnConnect(const ConnectEvent&) {}
void PublishHandler::OnError(const std::string&) {}
void PublishHandler::OnDisconnect(const DisconnectEvent&) {}

void ControlHandler::SetPublisher(std::shared_ptr<Publisher> client, std::string channel) {
  std::lock_guard lock(mu);
  PublishClient = std::move(client);
  PublishChannel = std::move(channel);
}
std::pair<std::shared_ptr<Publisher>, std::string> ControlHandler::GetPublisher() const {
  std::lock_guard lock(mu);
  return {PublishClient, PublishChannel};
}
void ControlHandler::OnConnect(const ConnectEvent&) {}
void ControlHandler::OnError(const std::string&) {}
void ControlHandler::OnDisconnect(const DisconnectEvent&) {}
void ControlHandler::OnSubscribeSuccess(const SubscribeSuccessEvent&) {}
void ControlHandler::OnSubscribeError(const SubscribeErrorEvent&) {}
void ControlHandler::OnPublish(const std::string&) {}
void ControlHandler::publishResult(const std::string&, const Status&) {}
void ControlHandler::handleReboot() {}
void ControlHandler::handleStartMining() {}
void ControlHandler::handleStopMining() {}
void ControlHandler::handleRestartMining() {}
void ControlHandler::handleLedOn() {}
void ControlHandler::handleLedOff() {}
void ControlHandler::handleToggleLed() {}
void ControlHandler::handleChangeMinerConfig(const device::interfaces::ControlRequest&) {}
void ControlHandler::handleChangeOverclock(const device::interfaces::ControlRequest&) {}
void ControlHandler::handleGetOverclockData() {}
void ControlHandler::handleChangePassword(const device::interfaces::ControlRequest&) {}
void ControlHandler::handleChangeNetworkConfig(const device::interfaces::ControlRequest&) {}

std::shared_ptr<RealtimeClient> NewPublishClient(std::shared_ptr<PublishHandler>,
                                                 const std::string& token,
                                                 RealtimeOptions options) {
  return std::make_shared<RealtimeClient>(CloudWsURL(), token, std::move(options));
}
std::shared_ptr<RealtimeClient> NewControlClient(std::shared_ptr<ControlHandler>,
                                                 const std::string& token,
                                                 RealtimeOptions options) {
  return std::make_shared<RealtimeClient>(CloudWsURL(), token, std::move(options));
}

}  // namespace velmora::transport
