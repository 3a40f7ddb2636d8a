#pragma once
// LuxOS firmware: the detection probe, the session command transport, and the family's
// operations (the table also uses stock-firmware reads).

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "device/cgminer/cgminer.hpp"
#include "device/cgminer/family.hpp"
#include "util/async_mutex.hpp"

namespace velmora::device::cgminer {

// One download-cache entry.
struct cacheQuery {
  Clock::time_point ExpiredTime;  // the entry is valid while this lies in the future
  std::string responseText;
  std::optional<Error> err;  // always absent: only successful downloads are kept
};

// The family's session state: the log download cache, keyed by log file name, and the lock that
// lets one session at a time run on the miner.
struct LuxorState final : FamilyState {
  explicit LuxorState(Cgminer&) {}
  std::mutex mu;
  std::map<std::string, cgminer::cacheQuery> cacheQuery;  // guarded by mu
  // Held from logon to logoff: the miner keeps a single session, so a second logon while one is
  // open would find no session and end the other caller's with "kill".
  util::AsyncMutex session;
};

// The log file the firmware serves on port 8080 that the reads use.
inline constexpr const char* kLuxorLogFile = "current/luxminer.log";

// Detection probe: the first "VERSION" object of "version" holds a text "LUXminer".
[[nodiscard]] Task<Result<bool>> luxorIsTypeFirmware(Cgminer& c);

// Session transport: logon, the command with the session ID in front of its "parameter", logoff.
// Answers the command's reply without looking at its "STATUS".
[[nodiscard]] Task<Result<JsonRef>> luxorWritableCommand(Cgminer& c, std::string command,
                                                         std::optional<Json> configs);

// The text of a log file from the web service on port 8080, or from the download cache while its
// entry is valid.
[[nodiscard]] Task<Result<std::string>> luxorDownloadLogs(Cgminer& c, std::string fileName);

// Reading.
[[nodiscard]] Task<Result<std::string>> luxorGetFirmwareVersion(Cgminer& c);
[[nodiscard]] Task<Result<std::vector<Chain>>> luxorGetChains(Cgminer& c);
[[nodiscard]] Task<Result<std::optional<NetworkConfig>>> luxorGetNetworkStats(Cgminer& c);
[[nodiscard]] Task<Result<std::string>> luxorGetMacAddress(Cgminer& c);
[[nodiscard]] Task<Result<std::string>> luxorGetKernelLog(Cgminer& c);
[[nodiscard]] Task<Result<std::string>> luxorGetSystemLog(Cgminer& c);
[[nodiscard]] Task<Result<std::vector<int64_t>>> luxorGetFans(Cgminer& c);
[[nodiscard]] Task<Result<bool>> luxorGetLedInfo(Cgminer& c);
[[nodiscard]] Task<Result<bool>> luxorGetCooling(Cgminer& c);
[[nodiscard]] Task<Result<bool>> luxorCheckPassword(Cgminer& c);
[[nodiscard]] Task<Result<std::string>> luxorGetProfileOverclocking(Cgminer& c);

// Control.
[[nodiscard]] Task<Status> luxorRebootDevice(Cgminer& c);
[[nodiscard]] Task<Status> luxorStartMining(Cgminer& c);
[[nodiscard]] Task<Status> luxorStopMining(Cgminer& c);
[[nodiscard]] Task<Status> luxorRebootMiner(Cgminer& c);
[[nodiscard]] Task<Status> luxorChangePassword(Cgminer& c, const ControlRequest& r);
[[nodiscard]] Task<Status> luxorChangeMinerConfig(Cgminer& c, const ControlRequest& r);
[[nodiscard]] Task<Status> luxorChangeNetworkConfig(Cgminer& c, const ControlRequest& r);
[[nodiscard]] Task<Status> luxorToggleLed(Cgminer& c);
[[nodiscard]] Task<Status> luxorLedOn(Cgminer& c);
[[nodiscard]] Task<Status> luxorLedOff(Cgminer& c);
[[nodiscard]] Task<Status> luxorChangeOverclock(Cgminer& c, const ControlRequest& r);
// The four profile commands luxorChangeOverclock dispatches to.
[[nodiscard]] Task<Status> luxorSetProfile(Cgminer& c, const ControlRequest& r);
[[nodiscard]] Task<Status> luxorRemoveProfile(Cgminer& c, const ControlRequest& r);
[[nodiscard]] Task<Status> luxorSetNewProfile(Cgminer& c, const ControlRequest& r);
[[nodiscard]] Task<Status> luxorSetNewProfileFreq(Cgminer& c, const ControlRequest& r);

// The family's table and its place in detection.
extern const Operations kLuxorOperations;
extern const Family kLuxorFamily;

}  // namespace velmora::device::cgminer
