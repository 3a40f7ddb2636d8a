#pragma once
// The driver contract every firmware driver fulfils, and the records it hands telemetry back in.
// The JSON keys of these records are part of the cloud protocol.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Full header rather than json_fwd: ControlRequest and GetPSUInfo hold json values by value, and
// every driver reads the command's "config" anyway.
#include <nlohmann/json.hpp>

#include "util/result.hpp"
#include "util/task.hpp"

namespace velmora::device::interfaces {

// One command from the cloud.
struct ControlRequest {
  std::string Action;                    // "action": the command's name
  std::optional<nlohmann::json> Config;  // "config": a JSON object; absent for commands without one
};

// The miner's network settings.
struct NetworkConfig {
  std::string Hostname;    // "hostname"
  bool DHCP = false;       // "dhcp"
  std::string Ipaddress;   // "ipaddress"
  std::string Netmask;     // "netmask"
  std::string Gateway;     // "gateway"
  std::string DNSServers;  // "dnsservers": all servers in one text, as the driver builds it
};

// One hash board.
struct Chain {
  int16_t Index = 0;      // "index"
  float Rate = 0;         // "rate"
  float Voltage = 0;      // "voltage"
  float Freq = 0;         // "freq"
  float Consumption = 0;  // "consumption"
  int64_t HWErrors = 0;   // "HWErrors"
  int16_t TempBoard = 0;  // "tempBoard"
  int16_t TempChip = 0;   // "tempChip"
};

// One mining pool as the miner reports it.
struct Pool {
  int64_t Accepted = 0;      // "accepted"
  std::string AcceptedDiff;  // "acceptedDiff"
  int64_t Priority = 0;      // "priority"
  int64_t Rejected = 0;      // "rejected"
  std::string RejectedDiff;  // "rejectedDiff"
  std::string Diff;          // "diff"
  std::string Status;        // "status"
  std::string StratumURL;    // "stratumURL"
  std::string URL;           // "url"
  std::string User;          // "user"
};

// Serialisers with the protocol's keys in declaration order. Floats are stored so that the JSON
// writer prints their 32-bit shortest form (30411.52, not 30411.51953125).
void to_json(nlohmann::ordered_json& j, const ControlRequest& r);  // "config" left out when absent
void to_json(nlohmann::ordered_json& j, const NetworkConfig& n);
void to_json(nlohmann::ordered_json& j, const Chain& c);
void to_json(nlohmann::ordered_json& j, const Pool& p);

// Per board, per chip values.
using ChipMatrix = std::vector<std::vector<int64_t>>;

// The contract of one firmware driver; operations in slot order. Every operation that talks to the
// miner is a coroutine. Implementations are called from several tasks of one miner at once and
// must tolerate that.
class Miner {
 public:
  virtual ~Miner() = default;

  // Carries out "change_miner_config".
  [[nodiscard]] virtual Task<Status> ChangeMinerConfig(const ControlRequest& request) = 0;
  // Carries out "change_network_config".
  [[nodiscard]] virtual Task<Status> ChangeNetworkConfig(const ControlRequest& request) = 0;
  // Carries out "change_overclock".
  [[nodiscard]] virtual Task<Status> ChangeOverclock(const ControlRequest& request) = 0;
  // Carries out "change_password".
  [[nodiscard]] virtual Task<Status> ChangePassword(const ControlRequest& request) = 0;
  // True when the miner accepts the credentials the driver was built with.
  [[nodiscard]] virtual Task<Result<bool>> CheckPassword() = 0;
  // True while the mining software runs.
  [[nodiscard]] virtual Task<Result<bool>> GetCMGStatus() = 0;
  // The hash boards.
  [[nodiscard]] virtual Task<Result<std::vector<Chain>>> GetChains() = 0;
  // Per board, one integer per chip.
  [[nodiscard]] virtual Task<Result<ChipMatrix>> GetChips() = 0;
  // Per board, per chip temperatures.
  [[nodiscard]] virtual Task<Result<ChipMatrix>> GetChipsTemp() = 0;
  // True for liquid or immersion cooling.
  [[nodiscard]] virtual Task<Result<bool>> GetCooling() = 0;
  // The miner's model name; success means this driver understands the miner.
  [[nodiscard]] virtual Task<Result<std::string>> GetDeviceType() = 0;
  // The miner's error codes.
  [[nodiscard]] virtual Task<Result<std::vector<std::string>>> GetErrorCodes() = 0;
  // One value per fan.
  [[nodiscard]] virtual Task<Result<std::vector<int64_t>>> GetFans() = 0;
  // The firmware's version text.
  [[nodiscard]] virtual Task<Result<std::string>> GetFirmwareVersion() = 0;
  // The kernel log.
  [[nodiscard]] virtual Task<Result<std::string>> GetKernelLog() = 0;
  // True when the locate LED is lit.
  [[nodiscard]] virtual Task<Result<bool>> GetLedInfo() = 0;
  // False while the driver restarts the miner and telemetry must not be read.
  [[nodiscard]] virtual bool GetLoadingPayload() = 0;
  // Six colon-separated hex groups, any letter case.
  [[nodiscard]] virtual Task<Result<std::string>> GetMacAddress() = 0;
  // The network settings, or absent.
  [[nodiscard]] virtual Task<Result<std::optional<NetworkConfig>>> GetNetworkStats() = 0;
  // The power supply as a JSON object, or absent.
  [[nodiscard]] virtual Task<Result<std::optional<nlohmann::json>>> GetPSUInfo() = 0;
  // The overclocking profile as the bytes of a JSON document.
  [[nodiscard]] virtual Task<Result<std::string>> GetProfileOverclocking() = 0;
  // The system log.
  [[nodiscard]] virtual Task<Result<std::string>> GetSystemLog() = 0;
  // A readable duration such as "4m 13s".
  [[nodiscard]] virtual Task<Result<std::string>> GetUptime() = 0;
  // Turns the locate LED off.
  [[nodiscard]] virtual Task<Status> LedOff() = 0;
  // Turns the locate LED on.
  [[nodiscard]] virtual Task<Status> LedOn() = 0;
  // The configured pools.
  [[nodiscard]] virtual Task<Result<std::vector<Pool>>> Pools() = 0;
  // Restarts the whole miner.
  [[nodiscard]] virtual Task<Status> RebootDevice() = 0;
  // Restarts the mining software only.
  [[nodiscard]] virtual Task<Status> RebootMiner() = 0;
  // Starts mining.
  [[nodiscard]] virtual Task<Status> StartMining() = 0;
  // Stops mining.
  [[nodiscard]] virtual Task<Status> StopMining() = 0;
  // Toggles the locate LED.
  [[nodiscard]] virtual Task<Status> ToggleLed() = 0;

  // A view of this driver for one telemetry update: through it every distinct request goes to
  // the miner at most once and its reply is decoded once. Null when the driver has no such view;
  // the caller then reads the driver itself.
  [[nodiscard]] virtual std::unique_ptr<Miner> Snapshot() { return nullptr; }
};

}  // namespace velmora::device::interfaces
