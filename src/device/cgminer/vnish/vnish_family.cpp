#include "device/cgminer/family.hpp"
#include "device/cgminer/utility.hpp"
#include "device/cgminer/vnish/vnish_api.hpp"
#include "logger/logger.hpp"
#include "util/text.hpp"

namespace velmora::device::cgminer {

namespace {

// Any answer to the information request claims the miner.
Task<bool> vnishProbe(Cgminer& c) {
  co_return (co_await vnishGetDeviceType(c)).has_value();
}

Task<void> vnishOnClaim(Cgminer& c) {
  if (auto st = co_await vnishUpdateBearerToken(c); !st) {
    StdoutLine(util::SprintLine("vnishUpdateBearerToken error:", st.error()));
  }
  LOG_DEBUG("create new NewCGMiner with vnish firmware");
}

}  // namespace

const Operations kVnishOperations{
    .internalGetFirmwareVersion = vnishGetFirmwareVersion,
    .internalGetChains = vnishGetChains,
    .internalGetNetworkStats = vnishGetNetworkStats,
    .internalGetDeviceType = vnishGetDeviceType,
    .internalGetMacAddress = vnishGetMacAddress,
    .internalGetChips = vnishGetChips,
    .internalGetChipsTemp = vnishGetChipsTemp,
    .internalGetKernelLog = vnishGetKernelLog,
    .internalGetSystemLog = vnishGetSystemLog,
    .internalGetErrorCodes = vnishGetErrorCodes,
    .internalGetFans = vnishGetFans,
    .internalGetPSUInfo = vnishGetPSUInfo,
    .internalPools = vnishPools,
    .internalGetUptime = vnishGetUptime,
    .internalGetCMGStatus = vnishGetCMGStatus,
    .internalRebootDevice = vnishRebootDevice,
    .internalStartMining = vnishStartMining,
    .internalStopMining = vnishStopMining,
    .internalRebootMiner = vnishRebootMiner,
    .internalChangePassword = vnishChangePassword,
    .internalChangeMinerConfig = vnishChangeMinerConfig,
    .internalChangeNetworkConfig = vnishChangeNetworkConfig,
    .internalToggleLed = vnishToggleLed,
    .internalLedOn = vnishLedOn,
    .internalLedOff = vnishLedOff,
    .internalGetLedInfo = vnishGetLedInfo,
    .internalGetCooling = vnishGetCooling,
    .internalCheckPassword = vnishCheckPassword,
    .internalGetProfileOverclocking = vnishGetProfileOverclocking,
    .internalChangeOverclock = vnishChangeOverclock,
};

const Family kVnishFamily{
    .name = "vnish",
    .order = 10,
    .probe = vnishProbe,
    .operations = &kVnishOperations,
    .onClaim = vnishOnClaim,
};

namespace {
const FamilyRegistration kRegistration(kVnishFamily);
}  // namespace

}  // namespace velmora::device::cgminer
