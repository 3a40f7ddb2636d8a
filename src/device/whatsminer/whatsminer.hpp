#pragma once
// The Whatsminer driver. Only a shell in this release: its device-type probe always fails, so
// driver selection never picks it, and every other operation reports failure.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/cgminer/api.hpp"
#include "device/interfaces/miner.hpp"
#include "util/result.hpp"

namespace velmora::device::whatsminer {

using interfaces::Chain;
using interfaces::ChipMatrix;
using interfaces::ControlRequest;
using interfaces::NetworkConfig;
using interfaces::Pool;
using Clock = std::chrono::system_clock;

// Error text of every operation this release does not offer.
inline constexpr std::string_view kUnavailable = "whatsminer unavailable";

// Login token of the miner's write API.
struct whatsminerToken {
  std::string token;
  std::array<uint8_t, 32> cipher{};
  Clock::time_point expires;
  std::string AdminPassword;  // never logged
};

class Whatsminer;

// Operation slot types: each takes the driver it serves.
using WmText = std::function<Result<std::string>(Whatsminer&)>;
using WmChains = std::function<Result<std::vector<Chain>>(Whatsminer&)>;
using WmNetwork = std::function<Result<std::optional<NetworkConfig>>(Whatsminer&)>;
using WmChips = std::function<Result<ChipMatrix>(Whatsminer&)>;
using WmTexts = std::function<Result<std::vector<std::string>>(Whatsminer&)>;
using WmInts = std::function<Result<std::vector<int64_t>>(Whatsminer&)>;
using WmPSU = std::function<Result<std::optional<nlohmann::json>>(Whatsminer&)>;
using WmPools = std::function<Result<std::vector<Pool>>(Whatsminer&)>;
using WmBool = std::function<Result<bool>(Whatsminer&)>;
using WmAction = std::function<Status(Whatsminer&)>;
using WmRequest = std::function<Status(Whatsminer&, const ControlRequest&)>;
// A request to the miner's API: command and optional parameters, decoded answer.
using WmQuery = std::function<Result<nlohmann::json>(const std::string& command,
                                                     const std::optional<nlohmann::json>& params)>;

// The driver record. Every slot is filled at construction and only read afterwards, so
// concurrent calls are safe.
class Whatsminer final : public interfaces::Miner {
 public:
  Whatsminer() = default;
  Whatsminer(const Whatsminer&) = delete;
  Whatsminer& operator=(const Whatsminer&) = delete;

  // --- record fields, in declaration order ---
  Clock::time_point CreateTime;
  std::string IPAddress;
  int Port = 0;
  Clock::time_point expiresData;
  std::string folderWithData;
  whatsminerToken token;
  std::shared_ptr<cgminer::Dialer> Dialer;
  std::chrono::nanoseconds timeoutCache{0};
  bool WhatsminerDownloadLog = false;
  WmQuery baseGetReadInfo;     // empty in this release
  WmQuery baseGetWriteAccess;  // empty in this release

  // --- operation slots; only internalGetDeviceType is filled in this release ---
  WmText internalGetFirmwareVersion;
  WmChains internalGetChains;
  WmNetwork internalGetNetworkStats;
  WmText internalGetDeviceType;
  WmText internalGetMacAddress;
  WmChips internalGetChips;
  WmChips internalGetChipsTemp;
  WmText internalGetKernelLog;
  WmText internalGetSystemLog;
  WmTexts internalGetErrorCodes;
  WmBool internalGetCMGStatus;
  WmInts internalGetFans;
  WmPSU internalGetPSUInfo;
  WmPools internalPools;
  WmText internalGetUptime;
  WmAction internalRebootDevice;
  WmAction internalStartMining;
  WmAction internalStopMining;
  WmAction internalRebootMiner;
  WmAction internalToggleLed;
  WmAction internalLedOn;
  WmAction internalLedOff;
  WmRequest internalChangePassword;
  WmRequest internalChangeMinerConfig;
  WmRequest internalChangeNetworkConfig;
  WmBool internalGetLedInfo;
  WmBool internalGetCooling;
  WmBool internalCheckPassword;
  WmText internalGetProfileOverclocking;
  WmRequest internalChangeOverclock;

  // The loading gate; closed for good in this release.
  bool loadingPayload = false;

  // --- the Miner contract: each operation calls its slot, an empty slot fails ---
  [[nodiscard]] Task<Status> ChangeMinerConfig(const ControlRequest& request) override;
  [[nodiscard]] Task<Status> ChangeNetworkConfig(const ControlRequest& request) override;
  [[nodiscard]] Task<Status> ChangeOverclock(const ControlRequest& request) override;
  [[nodiscard]] Task<Status> ChangePassword(const ControlRequest& request) override;
  [[nodiscard]] Task<Result<bool>> CheckPassword() override;
  [[nodiscard]] Task<Result<bool>> GetCMGStatus() override;
  [[nodiscard]] Task<Result<std::vector<Chain>>> GetChains() override;
  [[nodiscard]] Task<Result<ChipMatrix>> GetChips() override;
  [[nodiscard]] Task<Result<ChipMatrix>> GetChipsTemp() override;
  [[nodiscard]] Task<Result<bool>> GetCooling() override;
  [[nodiscard]] Task<Result<std::string>> GetDeviceType() override;
  [[nodiscard]] Task<Result<std::vector<std::string>>> GetErrorCodes() override;
  [[nodiscard]] Task<Result<std::vector<int64_t>>> GetFans() override;
  [[nodiscard]] Task<Result<std::string>> GetFirmwareVersion() override;
  [[nodiscard]] Task<Result<std::string>> GetKernelLog() override;
  [[nodiscard]] Task<Result<bool>> GetLedInfo() override;
  [[nodiscard]] bool GetLoadingPayload() override;
  [[nodiscard]] Task<Result<std::string>> GetMacAddress() override;
  [[nodiscard]] Task<Result<std::optional<NetworkConfig>>> GetNetworkStats() override;
  [[nodiscard]] Task<Result<std::optional<nlohmann::json>>> GetPSUInfo() override;
  [[nodiscard]] Task<Result<std::string>> GetProfileOverclocking() override;
  [[nodiscard]] Task<Result<std::string>> GetSystemLog() override;
  [[nodiscard]] Task<Result<std::string>> GetUptime() override;
  [[nodiscard]] Task<Status> LedOff() override;
  [[nodiscard]] Task<Status> LedOn() override;
  [[nodiscard]] Task<Result<std::vector<Pool>>> Pools() override;
  [[nodiscard]] Task<Status> RebootDevice() override;
  [[nodiscard]] Task<Status> RebootMiner() override;
  [[nodiscard]] Task<Status> StartMining() override;
  [[nodiscard]] Task<Status> StopMining() override;
  [[nodiscard]] Task<Status> ToggleLed() override;
};

// Builds the driver shell for `address`; no traffic. The password only goes into the token record.
std::shared_ptr<Whatsminer> NewWhatsminer(const std::string& address, int port,
                                          const std::string& adminPassword,
                                          std::chrono::nanoseconds timeoutRequest,
                                          std::chrono::nanoseconds timeoutCacheLog,
                                          bool whatsminerDownloadLog);

}  // namespace velmora::device::whatsminer
