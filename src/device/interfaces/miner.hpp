#pragma once
// The driver contract every firmware driver fulfils, and the records it hands telemetry back in.
// The JSON keys of these records are part of the cloud protocol.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Full header rather than json_fwd: ControlRequest and GetPSUInfo hold json values by value, and
// every driver reads the command's "config" anyway.
#include <nlohmann/json.hpp>

#include "util/result.hpp"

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

// The contract of one firmware driver; operations in slot order. Implementations are called from
// several tasks of one miner at once and must tolerate that.
class Miner {
 public:
  virtual ~Miner() = default;

  // Carries out "change_miner_config".
  [[nodiscard]] virtual Status ChangeMinerConfig(const ControlRequest& request) = 0;
  // Carries out "change_network_config".
  [[nodiscard]] virtual Status ChangeNetworkConfig(const ControlRequest& request) = 0;
  // Carries out "change_overclock".
  [[nodiscard]] virtual Status ChangeOverclock(const ControlRequest& request) = 0;
  // Carries out "change_password".
  [[nodiscard]] virtual Status ChangePassword(const ControlRequest& request) = 0;
  // True when the miner accepts the credentials the driver was built with.
  [[nodiscard]] virtual Result<bool> CheckPassword() = 0;
  // True while the mining software runs.
  [[nodiscard]] virtual Result<bool> GetCMGStatus() = 0;
  // The hash boards.
  [[nodiscard]] virtual Result<std::vector<Chain>> GetChains() = 0;
  // Per board, one integer per chip.
  [[nodiscard]] virtual Result<ChipMatrix> GetChips() = 0;
  // Per board, per chip temperatures.
  [[nodiscard]] virtual Result<ChipMatrix> GetChipsTemp() = 0;
  // True for liquid or immersion cooling.
  [[nodiscard]] virtual Result<bool> GetCooling() = 0;
  // The miner's model name; success means this driver understands the miner.
  [[nodiscard]] virtual Result<std::string> GetDeviceType() = 0;
  // The miner's error codes.
  [[nodiscard]] virtual Result<std::vector<std::string>> GetErrorCodes() = 0;
  // One value per fan.
  [[nodiscard]] virtual Result<std::vector<int64_t>> GetFans() = 0;
  // The firmware's version text.
  [[nodiscard]] virtual Result<std::string> GetFirmwareVersion() = 0;
  // The kernel log.
  [[nodiscard]] virtual Result<std::string> GetKernelLog() = 0;
  // True when the locate LED is lit.
  [[nodiscard]] virtual Result<bool> GetLedInfo() = 0;
  // False while the driver restarts the miner and telemetry must not be read.
  [[nodiscard]] virtual bool GetLoadingPayload() = 0;
  // Six colon-separated hex groups, any letter case.
  [[nodiscard]] virtual Result<std::string> GetMacAddress() = 0;
  // The network settings, or absent.
  [[nodiscard]] virtual Result<std::optional<NetworkConfig>> GetNetworkStats() = 0;
  // The power supply as a JSON object, or absent.
  [[nodiscard]] virtual Result<std::optional<nlohmann::json>> GetPSUInfo() = 0;
  // The overclocking profile as the bytes of a JSON document.
  [[nodiscard]] virtual Result<std::string> GetProfileOverclocking() = 0;
  // The system log.
  [[nodiscard]] virtual Result<std::string> GetSystemLog() = 0;
  // A readable duration such as "4m 13s".
  [[nodiscard]] virtual Result<std::string> GetUptime() = 0;
  // Turns the locate LED off.
  [[nodiscard]] virtual Status LedOff() = 0;
  // Turns the locate LED on.
  [[nodiscard]] virtual Status LedOn() = 0;
  // The configured pools.
  [[nodiscard]] virtual Result<std::vector<Pool>> Pools() = 0;
  // Restarts the whole miner.
  [[nodiscard]] virtual Status RebootDevice() = 0;
  // Restarts the mining software only.
  [[nodiscard]] virtual Status RebootMiner() = 0;
  // Starts mining.
  [[nodiscard]] virtual Status StartMining() = 0;
  // Stops mining.
  [[nodiscard]] virtual Status StopMining() = 0;
  // Toggles the locate LED.
  [[nodiscard]] virtual Status ToggleLed() = 0;
};

}  // namespace velmora::device::interfaces
