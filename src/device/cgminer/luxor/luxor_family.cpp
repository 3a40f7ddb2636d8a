#include "device/cgminer/factory/factory_api.hpp"
#include "device/cgminer/family.hpp"
#include "device/cgminer/luxor/luxor_api.hpp"
#include "device/cgminer/utility.hpp"
#include "logger/logger.hpp"
#include "util/text.hpp"

namespace velmora::device::cgminer {

namespace {

Task<bool> luxorProbe(Cgminer& c) {
  auto yes = co_await luxorIsTypeFirmware(c);
  co_return yes.value_or(false);
}

Task<void> luxorOnClaim(Cgminer& c) {
  c.ledStatus() = false;
  LOG_DEBUG("create new NewCGMiner with luxor firmware");
  co_return;
}

}  // namespace

const Operations kLuxorOperations{
    .internalGetFirmwareVersion = luxorGetFirmwareVersion,
    .internalGetChains = luxorGetChains,
    .internalGetNetworkStats = luxorGetNetworkStats,
    .internalGetDeviceType = factoryGetDeviceType,
    .internalGetMacAddress = luxorGetMacAddress,
    .internalGetChips = factoryGetChips,
    .internalGetChipsTemp = factoryGetChipsTemp,
    .internalGetKernelLog = luxorGetKernelLog,
    .internalGetSystemLog = luxorGetSystemLog,
    .internalGetErrorCodes = factoryGetErrorCodes,
    .internalGetFans = luxorGetFans,
    .internalGetPSUInfo = factoryGetPSUInfo,
    .internalPools = factoryPools,
    .internalGetUptime = factoryGetUptime,
    .internalGetCMGStatus = factoryGetCMGStatus,
    .internalRebootDevice = luxorRebootDevice,
    .internalStartMining = luxorStartMining,
    .internalStopMining = luxorStopMining,
    .internalRebootMiner = luxorRebootMiner,
    .internalChangePassword = luxorChangePassword,
    .internalChangeMinerConfig = luxorChangeMinerConfig,
    .internalChangeNetworkConfig = luxorChangeNetworkConfig,
    .internalToggleLed = luxorToggleLed,
    .internalLedOn = luxorLedOn,
    .internalLedOff = luxorLedOff,
    .internalGetLedInfo = luxorGetLedInfo,
    .internalGetCooling = luxorGetCooling,
    .internalCheckPassword = luxorCheckPassword,
    .internalGetProfileOverclocking = luxorGetProfileOverclocking,
    .internalChangeOverclock = luxorChangeOverclock,
};

const Family kLuxorFamily{
    .name = "luxor",
    .order = 30,
    .probe = luxorProbe,
    .operations = &kLuxorOperations,
    .onClaim = luxorOnClaim,
};

namespace {
const FamilyRegistration kRegistration(kLuxorFamily);
}  // namespace

}  // namespace velmora::device::cgminer
