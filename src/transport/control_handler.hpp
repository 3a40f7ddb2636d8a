#pragma once
// What the hub does with its two real-time connections per miner: the publish connection only
// logs its events; the control connection decodes the cloud's commands, runs each on the miner
// in a task of its own and publishes exactly one reply on the miner's public channel.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "database/connector.hpp"
#include "device/device_contract.hpp"
#include "device/interfaces/miner.hpp"
#include "transport/publisher.hpp"
#include "transport/websocket.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"
#include "util/task.hpp"

namespace velmora::transport {

// Callbacks of a miner's publish connection (debug log lines only).
class PublishHandler {
 public:
  void OnConnect(const ConnectEvent& e);
  void OnError(const std::string& message);
  void OnDisconnect(const DisconnectEvent& e);
};

// Callbacks of a miner's control connection and the command dispatch.
class ControlHandler : public std::enable_shared_from_this<ControlHandler> {
 public:
  // The miner's current publish connection and public channel, as the controller holds them.
  using PublisherSource = std::function<std::pair<std::shared_ptr<Publisher>, std::string>()>;

  std::shared_ptr<device::Device> Device;
  std::shared_ptr<Publisher> PublishClient;  // guarded by mu; may be null until one is up
  std::string PublishChannel;                // guarded by mu
  database::Device DeviceInfo;
  std::function<Task<Status>()> Setup;
  // Keeps credentials the store could not take for the miner's routines, so the restart that
  // follows uses them (the miner already has them). Unset: nothing to keep them in.
  std::function<void(std::string user, std::string password)> KeepCredentials;
  // Attempts at storing a changed password, and the wait before the second (doubling).
  int PasswordStoreAttempts = 3;
  std::chrono::milliseconds PasswordStoreRetryWait{500};
  // Where the closing reply of a command that restarts the miner looks for the new publish
  // connection (the one held before the restart is closed by then). Unset: no waiting.
  PublisherSource CurrentPublisher;
  // How long that closing reply waits for a new publish connection.
  std::chrono::milliseconds ReplyAfterRestartWait{30000};
  // The time that wait is measured in.
  util::Clock* clock = &util::Clock::Steady();
  // Guards PublishClient and PublishChannel.
  mutable std::mutex mu;

  // Replaces the publish connection and channel replies go to.
  void SetPublisher(std::shared_ptr<Publisher> client, std::string channel);
  // The publish connection and channel replies go to now.
  [[nodiscard]] std::pair<std::shared_ptr<Publisher>, std::string> GetPublisher() const;

  void OnConnect(const ConnectEvent& e);
  void OnError(const std::string& message);
  void OnDisconnect(const DisconnectEvent& e);
  void OnSubscribeSuccess(const SubscribeSuccessEvent& e);
  void OnSubscribeError(const SubscribeErrorEvent& e);
  // A publication on the control channel: decode, log (secrets masked), dispatch.
  void OnPublish(const std::string& data);

  // Publishes the reply of `action` for `err` (success when it holds no error).
  [[nodiscard]] Task<void> publishResult(std::string action, Status err);

  [[nodiscard]] Task<void> handleReboot();
  [[nodiscard]] Task<void> handleStartMining();
  [[nodiscard]] Task<void> handleStopMining();
  [[nodiscard]] Task<void> handleRestartMining();
  [[nodiscard]] Task<void> handleLedOn();
  [[nodiscard]] Task<void> handleLedOff();
  [[nodiscard]] Task<void> handleToggleLed();
  [[nodiscard]] Task<void> handleChangeMinerConfig(device::interfaces::ControlRequest request);
  [[nodiscard]] Task<void> handleChangeOverclock(device::interfaces::ControlRequest request);
  [[nodiscard]] Task<void> handleGetOverclockData();
  [[nodiscard]] Task<void> handleChangePassword(device::interfaces::ControlRequest request);
  [[nodiscard]] Task<void> handleChangeNetworkConfig(device::interfaces::ControlRequest request);
};

// A new, unconnected publish client for the cloud's real-time endpoint, callbacks bound to
// `handler`, connecting with `token`.
std::shared_ptr<RealtimeClient> NewPublishClient(std::shared_ptr<PublishHandler> handler,
                                                 const std::string& token,
                                                 RealtimeOptions options = {});
// A new, unconnected control client; the subscription callbacks are attached by the caller.
std::shared_ptr<RealtimeClient> NewControlClient(std::shared_ptr<ControlHandler> handler,
                                                 const std::string& token,
                                                 RealtimeOptions options = {});

}  // namespace velmora::transport
