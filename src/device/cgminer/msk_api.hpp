#pragma once
// MSK firmware: web login and REST transport, the detection probe and model, and the family's
// operations (the table also uses stock-firmware reads).

#include <string>

#include "device/cgminer/cgminer.hpp"

namespace velmora::device::cgminer {

// Transport.

// Multipart login to "/admin/login"; sets isAuthenticatedMSK on success.
[[nodiscard]] Status mskAuthentication(Cgminer& c);
// GET (logging in first when needed); an object answer, or null for any other JSON value.
[[nodiscard]] Result<Json> mskGetQuery(Cgminer& c, const std::string& path);
// POST of a JSON value (logging in first when needed); an object answer, or null for "ok",
// "true" and other non-object JSON values.
[[nodiscard]] Result<Json> mskPostQuery(Cgminer& c, const std::string& path, const Json& payload);
// GET of a log endpoint (logging in first when needed); the answer must be a JSON object.
[[nodiscard]] Result<Json> mskGetLogs(Cgminer& c, const std::string& path);

// Detection probe: the login page answers like MSK (a refused login counts too).
[[nodiscard]] Result<bool> mskIsTypeFirmware(Cgminer& c);
// Model from "stats": the trimmed "Type", prefixed "Antminer " when it holds an S or a T.
[[nodiscard]] Result<std::string> mskGetDeviceType(Cgminer& c);

// Reading.
[[nodiscard]] Result<std::vector<Chain>> mskGetChainsL(Cgminer& c);
[[nodiscard]] Result<std::vector<Chain>> mskGetChainsS(Cgminer& c);
[[nodiscard]] Result<std::optional<NetworkConfig>> mskGetNetworkStats(Cgminer& c);
[[nodiscard]] Result<std::string> mskGetMacAddress(Cgminer& c);
[[nodiscard]] Result<ChipMatrix> mskGetChips(Cgminer& c);
[[nodiscard]] Result<std::string> mskGetKernelLog(Cgminer& c);
[[nodiscard]] Result<std::string> mskGetSystemLog(Cgminer& c);
[[nodiscard]] Result<std::optional<Json>> mskGetPSUInfo(Cgminer& c);
[[nodiscard]] Result<std::vector<Pool>> mskPools(Cgminer& c);
[[nodiscard]] Result<bool> mskGetCMGStatus(Cgminer& c);
[[nodiscard]] Result<bool> mskGetLedInfo(Cgminer& c);
[[nodiscard]] Result<bool> mskCheckPassword(Cgminer& c);
[[nodiscard]] Result<std::string> mskGetProfileOverclocking(Cgminer& c);

// Control.
[[nodiscard]] Status mskRebootDevice(Cgminer& c);
[[nodiscard]] Status mskStartMining(Cgminer& c);
[[nodiscard]] Status mskStopMining(Cgminer& c);
[[nodiscard]] Status mskRebootMiner(Cgminer& c);
[[nodiscard]] Status mskChangePassword(Cgminer& c, const ControlRequest& r);
[[nodiscard]] Status mskChangeMinerConfig(Cgminer& c, const ControlRequest& r);
[[nodiscard]] Status mskChangeNetworkConfig(Cgminer& c, const ControlRequest& r);
[[nodiscard]] Status mskToggleLed(Cgminer& c);
[[nodiscard]] Status mskLedOn(Cgminer& c);
[[nodiscard]] Status mskLedOff(Cgminer& c);
[[nodiscard]] Status mskChangeOverclock(Cgminer& c, const ControlRequest& r);

}  // namespace velmora::device::cgminer
