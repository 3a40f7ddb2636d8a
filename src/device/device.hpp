#pragma once
// The device wrapper that turns one firmware driver into one managed miner and builds its
// telemetry payload, and the driver selection that decides which driver serves an address.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/device_contract.hpp"
#include "device/interfaces/miner.hpp"
#include "util/async_mutex.hpp"
#include "util/result.hpp"
#include "util/task.hpp"

namespace velmora::device {

// The settings the controller hands to every wrapper and driver.
struct ConfigDevice {
  std::chrono::milliseconds TimeoutRequest{0};   // per-request time-out towards the miner
  std::chrono::milliseconds TimeoutCacheLog{0};  // how long cached replies may be served
  bool WhatsminerDownloadLog = false;            // handed to the Whatsminer driver
  bool LoadingARP = false;                       // 0.0.0.0 asks the driver for its MAC
};

// Looks up the MAC behind an address (the host's ARP table in production).
using MacLookup = std::function<Task<Result<std::string>>(std::string ip)>;

// The MAC of `ip` in the host's ARP table: the production MacLookup.
[[nodiscard]] Task<Result<std::string>> HostArpLookup(std::string ip);

// Builds the multi-firmware driver (runs firmware detection).
using CGMinerBuilder = std::function<Task<std::shared_ptr<interfaces::Miner>>(
    std::string address, int port, std::string adminUser, std::string adminPassword,
    std::chrono::nanoseconds timeoutRequest, std::chrono::nanoseconds timeoutCacheLog)>;
// Builds the Whatsminer driver.
using WhatsminerBuilder = std::function<std::shared_ptr<interfaces::Miner>(
    const std::string& address, int port, const std::string& adminPassword,
    std::chrono::nanoseconds timeoutRequest, std::chrono::nanoseconds timeoutCacheLog,
    bool whatsminerDownloadLog)>;
// Builds the mock driver.
using EmptyDeviceBuilder = std::function<std::shared_ptr<interfaces::Miner>()>;

// The driver constructors and the ARP lookup selection works with; members left empty get the
// production ones (tests replace them to run without a network).
struct Drivers {
  CGMinerBuilder newCGMiner;
  WhatsminerBuilder newWhatsminer;
  EmptyDeviceBuilder newEmptyDevice;
  MacLookup arpLookup;
};

// Driver kinds named by selection.
inline constexpr std::string_view kKindCGMiner = "NewCGMiner";
inline constexpr std::string_view kKindWhatsminer = "Whatsminer";
inline constexpr std::string_view kKindEmptyDevice = "EmptyDevice";

// Error of GetPayload while the driver restarts the miner.
inline constexpr std::string_view kRestartGateError =
    "data download suspended due to miner restart";

// The wrapper: polls its driver, puts defaults in place of failed reads, and serialises the
// telemetry payload. Payload building runs under a per-wrapper lock.
class device final : public Device {
 public:
  // Wraps `minerInfo`; an empty `arpLookup` uses the host's ARP table.
  device(std::shared_ptr<interfaces::Miner> minerInfo, int64_t id, std::string ip,
         ConfigDevice config, MacLookup arpLookup = {});

  // Forwarded; a failure is logged at info level.
  [[nodiscard]] Task<Status> ChangeMinerConfig(const interfaces::ControlRequest& request) override;
  // Forwarded; a failure is logged at info level.
  [[nodiscard]] Task<Status> ChangeNetworkConfig(
      const interfaces::ControlRequest& request) override;
  // Forwarded; a failure is logged at info level.
  [[nodiscard]] Task<Status> ChangeOverclock(const interfaces::ControlRequest& request) override;
  // Forwarded; a failure is logged at info level.
  [[nodiscard]] Task<Status> ChangePassword(const interfaces::ControlRequest& request) override;
  // The driver's CheckPassword; a failure is logged at info level.
  [[nodiscard]] Task<Result<bool>> GetCheckPassword() override;
  // The miner's cloud identifier.
  [[nodiscard]] int64_t GetID() override { return ID; }
  // The address the wrapper was built for.
  [[nodiscard]] std::string GetIP() override { return IP; }
  // The driver's GetMacAddress, unchanged.
  [[nodiscard]] Task<Result<std::string>> GetMacAddress() override;
  // A fresh telemetry payload; fails while the restart gate is closed.
  [[nodiscard]] Task<Result<std::string>> GetPayload() override;
  // Forwarded; a failure is logged at info level.
  [[nodiscard]] Task<Result<std::string>> GetProfileOverclocking() override;
  // Forwarded; a failure is logged at info level.
  [[nodiscard]] Task<Status> LedOff() override;
  // Forwarded; a failure is logged at info level.
  [[nodiscard]] Task<Status> LedOn() override;
  // Forwarded; a failure is logged at info level.
  [[nodiscard]] Task<Status> RebootDevice() override;
  // Forwarded; a failure is logged at info level.
  [[nodiscard]] Task<Status> RebootMiner() override;
  // Forwarded; a failure is logged at info level.
  [[nodiscard]] Task<Status> StartMining() override;
  // Forwarded; a failure is logged at info level.
  [[nodiscard]] Task<Status> StopMining() override;
  // Forwarded; a failure is logged at info level.
  [[nodiscard]] Task<Status> ToggleLed() override;

  // The driver's pools as a copy the caller owns.
  [[nodiscard]] Task<Result<std::vector<interfaces::Pool>>> GetPools();
  // Runs every update step once, without the restart gate and without serialising.
  [[nodiscard]] Task<void> update();
  // The settings the wrapper was built with.
  [[nodiscard]] const ConfigDevice& config() const { return Config; }

 private:
  [[nodiscard]] Task<void> updateLocked();
  [[nodiscard]] Task<void> updateMac(interfaces::Miner& m);
  void updateMinerConfig();
  [[nodiscard]] Result<std::string> serialise() const;

  // --- record fields, in declaration order; telemetry fields guarded by mu_ ---
  std::string deviceType;
  std::shared_ptr<interfaces::Miner> minerInfo;
  const int64_t ID;
  const std::string IP;
  std::string Mac;
  std::string FirmwareVersion;
  std::string WorkerVersion;
  std::vector<interfaces::Pool> Pools;
  std::optional<std::vector<interfaces::Chain>> Chains;
  std::optional<interfaces::ChipMatrix> Chips;
  std::optional<interfaces::ChipMatrix> ChipsTemp;
  std::optional<std::vector<std::string>> ErrorCodes;
  std::optional<std::vector<int64_t>> Fans;
  std::optional<nlohmann::json> PSUInfo;
  std::optional<interfaces::NetworkConfig> NetworkConfig;
  nlohmann::json MinerConfig;
  std::string KernelLog;
  std::string SysLog;
  std::string Uptime;
  const ConfigDevice Config;

  MacLookup arpLookup_;
  util::AsyncMutex mu_;
};

// The probe: which driver kind understands the miner at `ip` (kKind* texts).
[[nodiscard]] Task<Result<std::string>> getDeviceType(std::string ip, std::string password,
                                                      Drivers drivers = {});

// Builds and polls once the wrapper of a managed miner.
[[nodiscard]] Task<Result<std::shared_ptr<Device>>> NewDevice(
    std::string ip, std::string user, std::string password, int64_t id,
    std::chrono::milliseconds timeoutRequest, std::chrono::milliseconds timeoutCacheLog,
    bool whatsminerDownloadLog, bool loadingARP, Drivers drivers = {});

// What a scan learns about one address. Model may be set while Err is too (MAC not found).
struct DeviceInfo {
  std::string Model;
  std::string Mac;
  std::optional<Error> Err;
};

// Model and MAC of a miner found by a scan, probed with a dummy password.
[[nodiscard]] Task<DeviceInfo> GetDeviceInfo(std::string ip, Drivers drivers = {});

// Whether the miner at `ip` accepts `password` for the user "root".
[[nodiscard]] Task<Result<bool>> CheckPassword(std::string ip, std::string password,
                                               Drivers drivers = {});

}  // namespace velmora::device
