#pragma once
// Avalon firmware: the detection probe, the HTTP write transport, and the family's operations.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/cgminer/cgminer.hpp"
#include "device/cgminer/family.hpp"

namespace velmora::device::cgminer {

// Detection probe: the first "VERSION" object of "version" holds a text "PROD".
[[nodiscard]] Task<Result<bool>> avalonIsTypeFirmware(Cgminer& c);

// Write transport: a form request to "http://<host>" + url; answers the body whatever the
// status. A payload with a "text" member sends that text, null sends no body, anything else is
// sent as JSON.
[[nodiscard]] Task<Result<std::string>> avalonWriteRequest(Cgminer& c, const std::string& url,
                                                           const std::string& method,
                                                           const Json& payload);

// The overclocking profile document: {"avalon":{"profile_data":[...],"currentMode":...}}.
struct AvalonProfiles {
  std::vector<std::string> ProfileData{"normal mode", "performance mode"};  // "profile_data"
  std::string CurrentMode;                                                  // "currentMode"
};
struct avalonStatus {
  AvalonProfiles Avalon;  // "avalon"
};
void to_json(nlohmann::ordered_json& j, const avalonStatus& s);

// Reading.
[[nodiscard]] Task<Result<std::string>> avalonGetFirmwareVersion(Cgminer& c);
[[nodiscard]] Task<Result<std::vector<Chain>>> avalonGetChains(Cgminer& c);
[[nodiscard]] Task<Result<std::optional<NetworkConfig>>> avalonGetNetworkStats(Cgminer& c);
[[nodiscard]] Task<Result<std::string>> avalonGetDeviceType(Cgminer& c);
[[nodiscard]] Task<Result<std::string>> avalonGetMacAddress(Cgminer& c);
[[nodiscard]] Task<Result<ChipMatrix>> avalonGetChips(Cgminer& c);
[[nodiscard]] Task<Result<ChipMatrix>> avalonGetChipsTemp(Cgminer& c);
[[nodiscard]] Task<Result<std::string>> avalonGetKernelLog(Cgminer& c);
[[nodiscard]] Task<Result<std::string>> avalonGetSystemLog(Cgminer& c);
[[nodiscard]] Task<Result<std::vector<std::string>>> avalonGetErrorCodes(Cgminer& c);
[[nodiscard]] Task<Result<std::vector<int64_t>>> avalonGetFans(Cgminer& c);
[[nodiscard]] Task<Result<std::optional<Json>>> avalonGetPSUInfo(Cgminer& c);
[[nodiscard]] Task<Result<std::vector<Pool>>> avalonPools(Cgminer& c);
[[nodiscard]] Task<Result<std::string>> avalonGetUptime(Cgminer& c);
[[nodiscard]] Task<Result<bool>> avalonGetCMGStatus(Cgminer& c);
[[nodiscard]] Task<Result<bool>> avalonGetLedInfo(Cgminer& c);
[[nodiscard]] Task<Result<bool>> avalonGetCooling(Cgminer& c);
[[nodiscard]] Task<Result<bool>> avalonCheckPassword(Cgminer& c);
[[nodiscard]] Task<Result<std::string>> avalonGetProfileOverclocking(Cgminer& c);

// The mode "0,255" reports: "normal mode" or "performance mode".
[[nodiscard]] Task<Result<std::string>> avalonGetOperatingMode(Cgminer& c);

// Control.
[[nodiscard]] Task<Status> avalonRebootDevice(Cgminer& c);
[[nodiscard]] Task<Status> avalonStartMining(Cgminer& c);
[[nodiscard]] Task<Status> avalonStopMining(Cgminer& c);
[[nodiscard]] Task<Status> avalonRebootMiner(Cgminer& c);
[[nodiscard]] Task<Status> avalonChangePassword(Cgminer& c, const ControlRequest& r);
[[nodiscard]] Task<Status> avalonChangeMinerConfig(Cgminer& c, const ControlRequest& r);
[[nodiscard]] Task<Status> avalonChangeNetworkConfig(Cgminer& c, const ControlRequest& r);
[[nodiscard]] Task<Status> avalonToggleLed(Cgminer& c);
[[nodiscard]] Task<Status> avalonLedOn(Cgminer& c);
[[nodiscard]] Task<Status> avalonLedOff(Cgminer& c);
[[nodiscard]] Task<Status> avalonChangeOverclock(Cgminer& c, const ControlRequest& r);

// The family's table and its place in detection.
extern const Operations kAvalonOperations;
extern const Family kAvalonFamily;

}  // namespace velmora::device::cgminer
