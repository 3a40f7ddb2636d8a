#pragma once
// Vnish firmware: REST transport with a bearer token, the detection probe, and the family's
// operations.

#include <string>

#include "device/cgminer/cgminer.hpp"

namespace velmora::device::cgminer {

// Transport.

// POSTs the password to "/api/v1/unlock" and stores the answer's token in bearerToken.
[[nodiscard]] Status vnishUpdateBearerToken(Cgminer& c);
// GET with the bearer token; one new token and one retry after a 401. Answers the body.
[[nodiscard]] Result<std::string> vnishGet(Cgminer& c, const std::string& path);
// vnishGet decoded as any JSON value.
[[nodiscard]] Result<Json> vnishGetQueryInterface(Cgminer& c, const std::string& path);
// vnishGetQueryInterface narrowed to an object; any other value gives null without error.
[[nodiscard]] Result<Json> vnishGetQuery(Cgminer& c, const std::string& path);
// POST of a JSON object with the bearer token; one new token and one retry after a 401. An
// undecodable answer gives the empty object.
[[nodiscard]] Result<Json> vnishPostQuery(Cgminer& c, const std::string& path, const Json& payload);

// Detection probe and model: the text under "miner" of "/api/v1/info".
[[nodiscard]] Result<std::string> vnishGetDeviceType(Cgminer& c);

// Reading.
[[nodiscard]] Result<std::string> vnishGetFirmwareVersion(Cgminer& c);
[[nodiscard]] Result<std::vector<Chain>> vnishGetChains(Cgminer& c);
[[nodiscard]] Result<std::optional<NetworkConfig>> vnishGetNetworkStats(Cgminer& c);
[[nodiscard]] Result<std::string> vnishGetMacAddress(Cgminer& c);
[[nodiscard]] Result<ChipMatrix> vnishGetChips(Cgminer& c);
[[nodiscard]] Result<ChipMatrix> vnishGetChipsTemp(Cgminer& c);
[[nodiscard]] Result<std::string> vnishGetKernelLog(Cgminer& c);
[[nodiscard]] Result<std::string> vnishGetSystemLog(Cgminer& c);
[[nodiscard]] Result<std::vector<std::string>> vnishGetErrorCodes(Cgminer& c);
[[nodiscard]] Result<std::vector<int64_t>> vnishGetFans(Cgminer& c);
[[nodiscard]] Result<std::optional<Json>> vnishGetPSUInfo(Cgminer& c);
[[nodiscard]] Result<std::vector<Pool>> vnishPools(Cgminer& c);
[[nodiscard]] Result<std::string> vnishGetUptime(Cgminer& c);
[[nodiscard]] Result<bool> vnishGetCMGStatus(Cgminer& c);
[[nodiscard]] Result<bool> vnishGetLedInfo(Cgminer& c);
[[nodiscard]] Result<bool> vnishGetCooling(Cgminer& c);
[[nodiscard]] Result<bool> vnishCheckPassword(Cgminer& c);
[[nodiscard]] Result<std::string> vnishGetProfileOverclocking(Cgminer& c);

// Control.
[[nodiscard]] Status vnishRebootDevice(Cgminer& c);
[[nodiscard]] Status vnishStartMining(Cgminer& c);
[[nodiscard]] Status vnishStopMining(Cgminer& c);
[[nodiscard]] Status vnishRebootMiner(Cgminer& c);
[[nodiscard]] Status vnishChangePassword(Cgminer& c, const ControlRequest& r);
[[nodiscard]] Status vnishChangeMinerConfig(Cgminer& c, const ControlRequest& r);
[[nodiscard]] Status vnishChangeNetworkConfig(Cgminer& c, const ControlRequest& r);
[[nodiscard]] Status vnishToggleLed(Cgminer& c);
[[nodiscard]] Status vnishLedOn(Cgminer& c);
[[nodiscard]] Status vnishLedOff(Cgminer& c);
[[nodiscard]] Status vnishChangeOverclock(Cgminer& c, const ControlRequest& r);

}  // namespace velmora::device::cgminer
