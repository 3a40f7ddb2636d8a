#pragma once
// Avalon firmware: the detection probe, the HTTP write transport, and the family's operations.

#include <string>

#include "device/cgminer/cgminer.hpp"

namespace velmora::device::cgminer {

// Detection probe: the first "VERSION" object of "version" holds a text "PROD".
[[nodiscard]] Result<bool> avalonIsTypeFirmware(Cgminer& c);

// Write transport: a form request to "http://<host>" + url; answers the body whatever the
// status. A payload with a "text" member sends that text, null sends no body, anything else is
// sent as JSON.
[[nodiscard]] Result<std::string> avalonWriteRequest(Cgminer& c, const std::string& url,
                                                     const std::string& method,
                                                     const Json& payload);

// Reading.
[[nodiscard]] Result<std::string> avalonGetFirmwareVersion(Cgminer& c);
[[nodiscard]] Result<std::vector<Chain>> avalonGetChains(Cgminer& c);
[[nodiscard]] Result<std::optional<NetworkConfig>> avalonGetNetworkStats(Cgminer& c);
[[nodiscard]] Result<std::string> avalonGetDeviceType(Cgminer& c);
[[nodiscard]] Result<std::string> avalonGetMacAddress(Cgminer& c);
[[nodiscard]] Result<ChipMatrix> avalonGetChips(Cgminer& c);
[[nodiscard]] Result<ChipMatrix> avalonGetChipsTemp(Cgminer& c);
[[nodiscard]] Result<std::string> avalonGetKernelLog(Cgminer& c);
[[nodiscard]] Result<std::string> avalonGetSystemLog(Cgminer& c);
[[nodiscard]] Result<std::vector<std::string>> avalonGetErrorCodes(Cgminer& c);
[[nodiscard]] Result<std::vector<int64_t>> avalonGetFans(Cgminer& c);
[[nodiscard]] Result<std::optional<Json>> avalonGetPSUInfo(Cgminer& c);
[[nodiscard]] Result<std::vector<Pool>> avalonPools(Cgminer& c);
[[nodiscard]] Result<std::string> avalonGetUptime(Cgminer& c);
[[nodiscard]] Result<bool> avalonGetCMGStatus(Cgminer& c);
[[nodiscard]] Result<bool> avalonGetLedInfo(Cgminer& c);
[[nodiscard]] Result<bool> avalonGetCooling(Cgminer& c);
[[nodiscard]] Result<bool> avalonCheckPassword(Cgminer& c);
[[nodiscard]] Result<std::string> avalonGetProfileOverclocking(Cgminer& c);

// Control.
[[nodiscard]] Status avalonRebootDevice(Cgminer& c);
[[nodiscard]] Status avalonStartMining(Cgminer& c);
[[nodiscard]] Status avalonStopMining(Cgminer& c);
[[nodiscard]] Status avalonRebootMiner(Cgminer& c);
[[nodiscard]] Status avalonChangePassword(Cgminer& c, const ControlRequest& r);
[[nodiscard]] Status avalonChangeMinerConfig(Cgminer& c, const ControlRequest& r);
[[nodiscard]] Status avalonChangeNetworkConfig(Cgminer& c, const ControlRequest& r);
[[nodiscard]] Status avalonToggleLed(Cgminer& c);
[[nodiscard]] Status avalonLedOn(Cgminer& c);
[[nodiscard]] Status avalonLedOff(Cgminer& c);
[[nodiscard]] Status avalonChangeOverclock(Cgminer& c, const ControlRequest& r);

}  // namespace velmora::device::cgminer
