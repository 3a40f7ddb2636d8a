#pragma once
// The cloud operations the controller's routines use, behind an interface so tests can point
// them at stand-ins.

#include <cstdint>
#include <memory>
#include <string>

#include "transport/control_handler.hpp"
#include "transport/websocket.hpp"
#include "util/result.hpp"
#include "util/task.hpp"

namespace velmora::controller {

class serverTransport {
 public:
  virtual ~serverTransport() = default;
  // PATCH of one telemetry payload; the cloud's message.
  [[nodiscard]] virtual Task<Result<std::string>> SendState(std::string apiKey, int64_t deviceID,
                                                            std::string payload) = 0;
  // A new, unconnected publish connection.
  // `backoff` paces its dials together with the clients before it.
  virtual std::shared_ptr<transport::RealtimeClient> NewPublishClient(
      std::shared_ptr<transport::PublishHandler> handler, const std::string& token,
      std::shared_ptr<transport::ReconnectBackoff> backoff) = 0;
  // A new, unconnected control connection.
  virtual std::shared_ptr<transport::RealtimeClient> NewControlClient(
      std::shared_ptr<transport::ControlHandler> handler, const std::string& token,
      std::shared_ptr<transport::ReconnectBackoff> backoff) = 0;
};

// The production transport: the cloud HTTP client and the real-time endpoint of the environment
// (or the built-in defaults); `options` lets tools and tests tune the real-time clients.
class transportServer : public serverTransport {
 public:
  explicit transportServer(transport::RealtimeOptions options = {});
  [[nodiscard]] Task<Result<std::string>> SendState(std::string apiKey, int64_t deviceID,
                                                    std::string payload) override;
  std::shared_ptr<transport::RealtimeClient> NewPublishClient(
      std::shared_ptr<transport::PublishHandler> handler, const std::string& token,
      std::shared_ptr<transport::ReconnectBackoff> backoff) override;
  std::shared_ptr<transport::RealtimeClient> NewControlClient(
      std::shared_ptr<transport::ControlHandler> handler, const std::string& token,
      std::shared_ptr<transport::ReconnectBackoff> backoff) override;

 private:
  transport::RealtimeOptions options_;
};

}  // namespace velmora::controller
