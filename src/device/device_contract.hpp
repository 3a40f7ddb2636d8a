#pragma once
// What the controller, the command dispatcher and the web service see of one managed miner.

#include <cstdint>
#include <string>

#include "device/interfaces/miner.hpp"
#include "util/result.hpp"
#include "util/task.hpp"

namespace velmora::device {

// One managed miner; operations in slot order. Called from several tasks at once.
class Device {
 public:
  virtual ~Device() = default;

  // Forwarded to the driver.
  [[nodiscard]] virtual Task<Status> ChangeMinerConfig(
      const interfaces::ControlRequest& request) = 0;
  // Forwarded to the driver.
  [[nodiscard]] virtual Task<Status> ChangeNetworkConfig(
      const interfaces::ControlRequest& request) = 0;
  // Forwarded to the driver.
  [[nodiscard]] virtual Task<Status> ChangeOverclock(const interfaces::ControlRequest& request) = 0;
  // Forwarded to the driver.
  [[nodiscard]] virtual Task<Status> ChangePassword(const interfaces::ControlRequest& request) = 0;
  // The driver's CheckPassword.
  [[nodiscard]] virtual Task<Result<bool>> GetCheckPassword() = 0;
  // The miner's cloud identifier.
  [[nodiscard]] virtual int64_t GetID() = 0;
  // The address the wrapper was built for.
  [[nodiscard]] virtual std::string GetIP() = 0;
  // The driver's GetMacAddress.
  [[nodiscard]] virtual Task<Result<std::string>> GetMacAddress() = 0;
  // The telemetry payload, compact JSON bytes.
  [[nodiscard]] virtual Task<Result<std::string>> GetPayload() = 0;
  // The overclocking profile as the bytes of a JSON document.
  [[nodiscard]] virtual Task<Result<std::string>> GetProfileOverclocking() = 0;
  // Forwarded to the driver.
  [[nodiscard]] virtual Task<Status> LedOff() = 0;
  // Forwarded to the driver.
  [[nodiscard]] virtual Task<Status> LedOn() = 0;
  // Forwarded to the driver.
  [[nodiscard]] virtual Task<Status> RebootDevice() = 0;
  // Forwarded to the driver.
  [[nodiscard]] virtual Task<Status> RebootMiner() = 0;
  // Forwarded to the driver.
  [[nodiscard]] virtual Task<Status> StartMining() = 0;
  // Forwarded to the driver.
  [[nodiscard]] virtual Task<Status> StopMining() = 0;
  // Forwarded to the driver.
  [[nodiscard]] virtual Task<Status> ToggleLed() = 0;
};

}  // namespace velmora::device
