#include "device/cgminer/avalon/avalon_api.hpp"
#include "device/cgminer/family.hpp"
#include "device/cgminer/utility.hpp"
#include "logger/logger.hpp"
#include "util/text.hpp"

namespace velmora::device::cgminer {

namespace {

Task<bool> avalonProbe(Cgminer& c) {
  auto yes = co_await avalonIsTypeFirmware(c);
  co_return yes.value_or(false);
}

Task<void> avalonOnClaim(Cgminer&) {
  LOG_DEBUG("create new NewCGMiner with avalon firmware");
  co_return;
}

}  // namespace

const Operations kAvalonOperations{
    .internalGetFirmwareVersion = avalonGetFirmwareVersion,
    .internalGetChains = avalonGetChains,
    .internalGetNetworkStats = avalonGetNetworkStats,
    .internalGetDeviceType = avalonGetDeviceType,
    .internalGetMacAddress = avalonGetMacAddress,
    .internalGetChips = avalonGetChips,
    .internalGetChipsTemp = avalonGetChipsTemp,
    .internalGetKernelLog = avalonGetKernelLog,
    .internalGetSystemLog = avalonGetSystemLog,
    .internalGetErrorCodes = avalonGetErrorCodes,
    .internalGetFans = avalonGetFans,
    .internalGetPSUInfo = avalonGetPSUInfo,
    .internalPools = avalonPools,
    .internalGetUptime = avalonGetUptime,
    .internalGetCMGStatus = avalonGetCMGStatus,
    .internalRebootDevice = avalonRebootDevice,
    .internalStartMining = avalonStartMining,
    .internalStopMining = avalonStopMining,
    .internalRebootMiner = avalonRebootMiner,
    .internalChangePassword = avalonChangePassword,
    .internalChangeMinerConfig = avalonChangeMinerConfig,
    .internalChangeNetworkConfig = avalonChangeNetworkConfig,
    .internalToggleLed = avalonToggleLed,
    .internalLedOn = avalonLedOn,
    .internalLedOff = avalonLedOff,
    .internalGetLedInfo = avalonGetLedInfo,
    .internalGetCooling = avalonGetCooling,
    .internalCheckPassword = avalonCheckPassword,
    .internalGetProfileOverclocking = avalonGetProfileOverclocking,
    .internalChangeOverclock = avalonChangeOverclock,
};

const Family kAvalonFamily{
    .name = "avalon",
    .order = 20,
    .probe = avalonProbe,
    .operations = &kAvalonOperations,
    .onClaim = avalonOnClaim,
};

namespace {
const FamilyRegistration kRegistration(kAvalonFamily);
}  // namespace

}  // namespace velmora::device::cgminer
