#include "device/cgminer/braiins/braiins_api.hpp"
#include "device/cgminer/factory/factory_api.hpp"
#include "device/cgminer/family.hpp"
#include "device/cgminer/utility.hpp"
#include "logger/logger.hpp"
#include "util/text.hpp"

namespace velmora::device::cgminer {

namespace {

Task<bool> braiinsProbe(Cgminer& c) {
  auto yes = co_await braiinsIsTypeFirmware(c);
  co_return yes.value_or(false);
}

Task<void> braiinsOnClaim(Cgminer&) {
  LOG_DEBUG("create new NewCGMiner with braiins firmware");
  co_return;
}

}  // namespace

const Operations kBraiinsOperations{
    .internalGetFirmwareVersion = braiinsGetFirmwareVersion,
    .internalGetChains = braiinsGetChains,
    .internalGetNetworkStats = braiinsGetNetworkStats,
    .internalGetDeviceType = braiinsGetDeviceType,
    .internalGetMacAddress = braiinsGetMacAddress,
    .internalGetChips = braiinsGetChips,
    .internalGetChipsTemp = braiinsGetChipsTemp,
    .internalGetKernelLog = braiinsGetKernelLog,
    .internalGetSystemLog = braiinsGetSystemLog,
    .internalGetErrorCodes = braiinsGetErrorCodes,
    .internalGetFans = braiinsGetFans,
    .internalGetPSUInfo = braiinsGetPSUInfo,
    .internalPools = factoryPools,
    .internalGetUptime = braiinsGetUptime,
    .internalGetCMGStatus = braiinsGetCMGStatus,
    .internalRebootDevice = braiinsRebootDevice,
    .internalStartMining = braiinsStartMining,
    .internalStopMining = braiinsStopMining,
    .internalRebootMiner = braiinsRebootMiner,
    .internalChangePassword = braiinsChangePassword,
    .internalChangeMinerConfig = braiinsChangeMinerConfig,
    .internalChangeNetworkConfig = braiinsChangeNetworkConfig,
    .internalToggleLed = braiinsToggleLed,
    .internalLedOn = braiinsLedOn,
    .internalLedOff = braiinsLedOff,
    .internalGetLedInfo = braiinsGetLedInfo,
    .internalGetCooling = braiinsGetCooling,
    .internalCheckPassword = braiinsCheckPassword,
    .internalGetProfileOverclocking = braiinsGetProfileOverclocking,
    .internalChangeOverclock = braiinsChangeOverclock,
};

const Family kBraiinsFamily{
    .name = "braiins",
    .order = 40,
    .probe = braiinsProbe,
    .operations = &kBraiinsOperations,
    .onClaim = braiinsOnClaim,
};

namespace {
const FamilyRegistration kRegistration(kBraiinsFamily);
}  // namespace

}  // namespace velmora::device::cgminer
