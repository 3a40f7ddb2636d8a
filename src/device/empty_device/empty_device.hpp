#pragma once
// The mock driver served for the reserved address 0.0.0.0: fixed answers, no hardware, so the
// path from the wrapper to the cloud can be exercised without a miner.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/interfaces/miner.hpp"
#include "util/result.hpp"

namespace velmora::device::empty_device {

using interfaces::Chain;
using interfaces::ChipMatrix;
using interfaces::ControlRequest;
using interfaces::NetworkConfig;
using interfaces::Pool;

// The mock driver; holds no state.
class emptyDevice final : public interfaces::Miner {
 public:
  // Succeeds without doing anything.
  [[nodiscard]] Task<Status> ChangeMinerConfig(const ControlRequest& request) override;
  // Succeeds without doing anything.
  [[nodiscard]] Task<Status> ChangeNetworkConfig(const ControlRequest& request) override;
  // Succeeds without doing anything.
  [[nodiscard]] Task<Status> ChangeOverclock(const ControlRequest& request) override;
  // Succeeds without doing anything.
  [[nodiscard]] Task<Status> ChangePassword(const ControlRequest& request) override;
  // Always true.
  [[nodiscard]] Task<Result<bool>> CheckPassword() override;
  // Always mining.
  [[nodiscard]] Task<Result<bool>> GetCMGStatus() override;
  // One fixed board.
  [[nodiscard]] Task<Result<std::vector<Chain>>> GetChains() override;
  // Three boards of one chip each.
  [[nodiscard]] Task<Result<ChipMatrix>> GetChips() override;
  // Three boards of one chip temperature each.
  [[nodiscard]] Task<Result<ChipMatrix>> GetChipsTemp() override;
  // Fails with "cooling not found".
  [[nodiscard]] Task<Result<bool>> GetCooling() override;
  // "Mock".
  [[nodiscard]] Task<Result<std::string>> GetDeviceType() override;
  // Three fixed codes.
  [[nodiscard]] Task<Result<std::vector<std::string>>> GetErrorCodes() override;
  // Three fixed fan speeds.
  [[nodiscard]] Task<Result<std::vector<int64_t>>> GetFans() override;
  // "0.0.1".
  [[nodiscard]] Task<Result<std::string>> GetFirmwareVersion() override;
  // "test1".
  [[nodiscard]] Task<Result<std::string>> GetKernelLog() override;
  // Always off.
  [[nodiscard]] Task<Result<bool>> GetLedInfo() override;
  // Always open.
  [[nodiscard]] bool GetLoadingPayload() override;
  // "C8:11:16:00:1A:7E".
  [[nodiscard]] Task<Result<std::string>> GetMacAddress() override;
  // Fixed placeholder settings.
  [[nodiscard]] Task<Result<std::optional<NetworkConfig>>> GetNetworkStats() override;
  // Absent, without an error.
  [[nodiscard]] Task<Result<std::optional<nlohmann::json>>> GetPSUInfo() override;
  // Empty, without an error.
  [[nodiscard]] Task<Result<std::string>> GetProfileOverclocking() override;
  // "test1".
  [[nodiscard]] Task<Result<std::string>> GetSystemLog() override;
  // "4m 13s".
  [[nodiscard]] Task<Result<std::string>> GetUptime() override;
  // Succeeds without doing anything.
  [[nodiscard]] Task<Status> LedOff() override;
  // Succeeds without doing anything.
  [[nodiscard]] Task<Status> LedOn() override;
  // One fixed pool.
  [[nodiscard]] Task<Result<std::vector<Pool>>> Pools() override;
  // Writes "RebootDevice" on standard output.
  [[nodiscard]] Task<Status> RebootDevice() override;
  // Succeeds without doing anything.
  [[nodiscard]] Task<Status> RebootMiner() override;
  // Succeeds without doing anything.
  [[nodiscard]] Task<Status> StartMining() override;
  // Succeeds without doing anything.
  [[nodiscard]] Task<Status> StopMining() override;
  // Succeeds without doing anything.
  [[nodiscard]] Task<Status> ToggleLed() override;

  // Outside the contract: "string".
  [[nodiscard]] Result<std::string> GetVersion();
  // Outside the contract: succeeds without doing anything.
  [[nodiscard]] Status RebootAPI();
};

// A fresh mock driver.
std::shared_ptr<emptyDevice> NewEmptyDevice();

}  // namespace velmora::device::empty_device
