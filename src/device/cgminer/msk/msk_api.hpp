#pragma once
// MSK firmware: web login and REST transport, the detection probe and model, and the family's
// operations (the table also uses stock-firmware reads).

#include <atomic>
#include <string>

#include "device/cgminer/cgminer.hpp"
#include "device/cgminer/family.hpp"

namespace velmora::device::cgminer {

// The family's session state: whether the web login has been done.
struct MskState final : FamilyState {
  explicit MskState(Cgminer&) {}
  std::atomic<bool> isAuthenticatedMSK{false};
};

// Transport.

// Multipart login to "/admin/login"; sets isAuthenticatedMSK on success.
[[nodiscard]] Task<Status> mskAuthentication(Cgminer& c);
// GET (logging in first when needed); an object answer, or null for any other JSON value.
[[nodiscard]] Task<Result<Json>> mskGetQuery(Cgminer& c, const std::string& path);
// POST of a JSON value (logging in first when needed); an object answer, or null for "ok",
// "true" and other non-object JSON values.
[[nodiscard]] Task<Result<Json>> mskPostQuery(Cgminer& c, const std::string& path,
                                              const Json& payload);
// GET of a log endpoint (logging in first when needed); the answer must be a JSON object.
[[nodiscard]] Task<Result<Json>> mskGetLogs(Cgminer& c, const std::string& path);

// Detection probe: the login page answers like MSK (a refused login counts too).
[[nodiscard]] Task<Result<bool>> mskIsTypeFirmware(Cgminer& c);
// Model from "stats": the trimmed "Type", prefixed "Antminer " when it holds an S or a T.
[[nodiscard]] Task<Result<std::string>> mskGetDeviceType(Cgminer& c);

// Reading.
[[nodiscard]] Task<Result<std::vector<Chain>>> mskGetChainsL(Cgminer& c);
[[nodiscard]] Task<Result<std::vector<Chain>>> mskGetChainsS(Cgminer& c);
[[nodiscard]] Task<Result<std::optional<NetworkConfig>>> mskGetNetworkStats(Cgminer& c);
[[nodiscard]] Task<Result<std::string>> mskGetMacAddress(Cgminer& c);
[[nodiscard]] Task<Result<ChipMatrix>> mskGetChips(Cgminer& c);
[[nodiscard]] Task<Result<std::string>> mskGetKernelLog(Cgminer& c);
[[nodiscard]] Task<Result<std::string>> mskGetSystemLog(Cgminer& c);
[[nodiscard]] Task<Result<std::optional<Json>>> mskGetPSUInfo(Cgminer& c);
[[nodiscard]] Task<Result<std::vector<Pool>>> mskPools(Cgminer& c);
[[nodiscard]] Task<Result<bool>> mskGetCMGStatus(Cgminer& c);
[[nodiscard]] Task<Result<bool>> mskGetLedInfo(Cgminer& c);
[[nodiscard]] Task<Result<bool>> mskCheckPassword(Cgminer& c);
[[nodiscard]] Task<Result<std::string>> mskGetProfileOverclocking(Cgminer& c);

// Control.
[[nodiscard]] Task<Status> mskRebootDevice(Cgminer& c);
[[nodiscard]] Task<Status> mskStartMining(Cgminer& c);
[[nodiscard]] Task<Status> mskStopMining(Cgminer& c);
[[nodiscard]] Task<Status> mskRebootMiner(Cgminer& c);
[[nodiscard]] Task<Status> mskChangePassword(Cgminer& c, const ControlRequest& r);
[[nodiscard]] Task<Status> mskChangeMinerConfig(Cgminer& c, const ControlRequest& r);
[[nodiscard]] Task<Status> mskChangeNetworkConfig(Cgminer& c, const ControlRequest& r);
[[nodiscard]] Task<Status> mskToggleLed(Cgminer& c);
[[nodiscard]] Task<Status> mskLedOn(Cgminer& c);
[[nodiscard]] Task<Status> mskLedOff(Cgminer& c);
[[nodiscard]] Task<Status> mskChangeOverclock(Cgminer& c, const ControlRequest& r);

// The family's table and its place in detection.
extern const Operations kMskOperations;
extern const Family kMskFamily;
// The table of S and T models: boards and chips read the stock way.
extern const Operations kMskSTOperations;

}  // namespace velmora::device::cgminer
