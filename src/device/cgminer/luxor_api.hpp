#pragma once
// LuxOS firmware: the detection probe, the session command transport, and the family's
// operations (the table also uses stock-firmware reads).

#include <optional>
#include <string>

#include "device/cgminer/cgminer.hpp"

namespace velmora::device::cgminer {

// Detection probe: the first "VERSION" object of "version" holds a text "LUXminer".
[[nodiscard]] Result<bool> luxorIsTypeFirmware(Cgminer& c);

// Session transport: logon, the command with the session ID in front of its "parameter", logoff.
// Answers the command's reply without looking at its "STATUS".
[[nodiscard]] Result<Json> luxorWritableCommand(Cgminer& c, const std::string& command,
                                                const std::optional<Json>& configs);

// Reading.
[[nodiscard]] Result<std::string> luxorGetFirmwareVersion(Cgminer& c);
[[nodiscard]] Result<std::vector<Chain>> luxorGetChains(Cgminer& c);
[[nodiscard]] Result<std::optional<NetworkConfig>> luxorGetNetworkStats(Cgminer& c);
[[nodiscard]] Result<std::string> luxorGetMacAddress(Cgminer& c);
[[nodiscard]] Result<std::string> luxorGetKernelLog(Cgminer& c);
[[nodiscard]] Result<std::string> luxorGetSystemLog(Cgminer& c);
[[nodiscard]] Result<std::vector<int64_t>> luxorGetFans(Cgminer& c);
[[nodiscard]] Result<bool> luxorGetLedInfo(Cgminer& c);
[[nodiscard]] Result<bool> luxorGetCooling(Cgminer& c);
[[nodiscard]] Result<bool> luxorCheckPassword(Cgminer& c);
[[nodiscard]] Result<std::string> luxorGetProfileOverclocking(Cgminer& c);

// Control.
[[nodiscard]] Status luxorRebootDevice(Cgminer& c);
[[nodiscard]] Status luxorStartMining(Cgminer& c);
[[nodiscard]] Status luxorStopMining(Cgminer& c);
[[nodiscard]] Status luxorRebootMiner(Cgminer& c);
[[nodiscard]] Status luxorChangePassword(Cgminer& c, const ControlRequest& r);
[[nodiscard]] Status luxorChangeMinerConfig(Cgminer& c, const ControlRequest& r);
[[nodiscard]] Status luxorChangeNetworkConfig(Cgminer& c, const ControlRequest& r);
[[nodiscard]] Status luxorToggleLed(Cgminer& c);
[[nodiscard]] Status luxorLedOn(Cgminer& c);
[[nodiscard]] Status luxorLedOff(Cgminer& c);
[[nodiscard]] Status luxorChangeOverclock(Cgminer& c, const ControlRequest& r);

}  // namespace velmora::device::cgminer
