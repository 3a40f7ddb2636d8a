#pragma once
// Vnish firmware: REST transport with a bearer token, the detection probe, and the family's
// operations.

#include <mutex>
#include <string>

#include "device/cgminer/cgminer.hpp"
#include "device/cgminer/family.hpp"

namespace velmora::device::cgminer {

// The family's session: the access token of the unlock request, empty at first.
struct VnishState final : FamilyState {
  explicit VnishState(Cgminer&) {}
  std::mutex mu;
  std::string bearerToken;  // guarded by mu
};

// Transport.

// POSTs the password to "/api/v1/unlock" and stores the answer's token in bearerToken.
[[nodiscard]] Task<Status> vnishUpdateBearerToken(Cgminer& c);
// GET with the bearer token; one new token and one retry after a 401. Answers the body.
[[nodiscard]] Task<Result<std::string>> vnishGet(Cgminer& c, const std::string& path);
// vnishGet decoded as any JSON value.
[[nodiscard]] Task<Result<Json>> vnishGetQueryInterface(Cgminer& c, const std::string& path);
// vnishGetQueryInterface narrowed to an object; any other value gives null without error.
[[nodiscard]] Task<Result<Json>> vnishGetQuery(Cgminer& c, const std::string& path);
// POST of a JSON object with the bearer token; one new token and one retry after a 401. An
// undecodable answer gives the empty object.
[[nodiscard]] Task<Result<Json>> vnishPostQuery(Cgminer& c, const std::string& path,
                                                const Json& payload);

// Detection probe and model: the text under "miner" of "/api/v1/info".
[[nodiscard]] Task<Result<std::string>> vnishGetDeviceType(Cgminer& c);

// Reading.
[[nodiscard]] Task<Result<std::string>> vnishGetFirmwareVersion(Cgminer& c);
[[nodiscard]] Task<Result<std::vector<Chain>>> vnishGetChains(Cgminer& c);
[[nodiscard]] Task<Result<std::optional<NetworkConfig>>> vnishGetNetworkStats(Cgminer& c);
[[nodiscard]] Task<Result<std::string>> vnishGetMacAddress(Cgminer& c);
[[nodiscard]] Task<Result<ChipMatrix>> vnishGetChips(Cgminer& c);
[[nodiscard]] Task<Result<ChipMatrix>> vnishGetChipsTemp(Cgminer& c);
[[nodiscard]] Task<Result<std::string>> vnishGetKernelLog(Cgminer& c);
[[nodiscard]] Task<Result<std::string>> vnishGetSystemLog(Cgminer& c);
[[nodiscard]] Task<Result<std::vector<std::string>>> vnishGetErrorCodes(Cgminer& c);
[[nodiscard]] Task<Result<std::vector<int64_t>>> vnishGetFans(Cgminer& c);
[[nodiscard]] Task<Result<std::optional<Json>>> vnishGetPSUInfo(Cgminer& c);
[[nodiscard]] Task<Result<std::vector<Pool>>> vnishPools(Cgminer& c);
[[nodiscard]] Task<Result<std::string>> vnishGetUptime(Cgminer& c);
[[nodiscard]] Task<Result<bool>> vnishGetCMGStatus(Cgminer& c);
[[nodiscard]] Task<Result<bool>> vnishGetLedInfo(Cgminer& c);
[[nodiscard]] Task<Result<bool>> vnishGetCooling(Cgminer& c);
[[nodiscard]] Task<Result<bool>> vnishCheckPassword(Cgminer& c);
[[nodiscard]] Task<Result<std::string>> vnishGetProfileOverclocking(Cgminer& c);

// Control.
[[nodiscard]] Task<Status> vnishRebootDevice(Cgminer& c);
[[nodiscard]] Task<Status> vnishStartMining(Cgminer& c);
[[nodiscard]] Task<Status> vnishStopMining(Cgminer& c);
[[nodiscard]] Task<Status> vnishRebootMiner(Cgminer& c);
[[nodiscard]] Task<Status> vnishChangePassword(Cgminer& c, const ControlRequest& r);
[[nodiscard]] Task<Status> vnishChangeMinerConfig(Cgminer& c, const ControlRequest& r);
[[nodiscard]] Task<Status> vnishChangeNetworkConfig(Cgminer& c, const ControlRequest& r);
[[nodiscard]] Task<Status> vnishToggleLed(Cgminer& c);
[[nodiscard]] Task<Status> vnishLedOn(Cgminer& c);
[[nodiscard]] Task<Status> vnishLedOff(Cgminer& c);
[[nodiscard]] Task<Status> vnishChangeOverclock(Cgminer& c, const ControlRequest& r);

// The family's table and its place in detection.
extern const Operations kVnishOperations;
extern const Family kVnishFamily;

}  // namespace velmora::device::cgminer
