#include "device/cgminer/factory/factory_api.hpp"
#include "device/cgminer/family.hpp"
#include "device/cgminer/msk/msk_api.hpp"
#include "device/cgminer/utility.hpp"
#include "logger/logger.hpp"
#include "util/text.hpp"

namespace velmora::device::cgminer {

namespace {

Task<bool> mskProbe(Cgminer& c) {
  auto yes = co_await mskIsTypeFirmware(c);
  co_return yes.value_or(false);
}

// S and T models read their boards and chips the stock way.
Task<void> mskOnClaim(Cgminer& c) {
  auto model = co_await mskGetDeviceType(c);
  if (!model) co_return;
  const std::string upper = util::ToUpperAscii(util::TrimSpace(*model));
  if (upper.find('S') != std::string::npos || upper.find('T') != std::string::npos) {
    c.setOperations(&kMskFamily, &kMskSTOperations);
  }
}

}  // namespace

const Operations kMskOperations{
    .internalGetFirmwareVersion = factoryGetFirmwareVersion,
    .internalGetChains = mskGetChainsL,
    .internalGetNetworkStats = mskGetNetworkStats,
    .internalGetDeviceType = mskGetDeviceType,
    .internalGetMacAddress = mskGetMacAddress,
    .internalGetChips = mskGetChips,
    .internalGetChipsTemp = factoryGetChipsTemp,
    .internalGetKernelLog = mskGetKernelLog,
    .internalGetSystemLog = mskGetSystemLog,
    .internalGetErrorCodes = factoryGetErrorCodes,
    .internalGetFans = factoryGetFans,
    .internalGetPSUInfo = mskGetPSUInfo,
    .internalPools = mskPools,
    .internalGetUptime = factoryGetUptime,
    .internalGetCMGStatus = mskGetCMGStatus,
    .internalRebootDevice = mskRebootDevice,
    .internalStartMining = mskStartMining,
    .internalStopMining = mskStopMining,
    .internalRebootMiner = mskRebootMiner,
    .internalChangePassword = mskChangePassword,
    .internalChangeMinerConfig = mskChangeMinerConfig,
    .internalChangeNetworkConfig = mskChangeNetworkConfig,
    .internalToggleLed = mskToggleLed,
    .internalLedOn = mskLedOn,
    .internalLedOff = mskLedOff,
    .internalGetLedInfo = mskGetLedInfo,
    .internalGetCooling = factoryGetCooling,
    .internalCheckPassword = mskCheckPassword,
    .internalGetProfileOverclocking = mskGetProfileOverclocking,
    .internalChangeOverclock = mskChangeOverclock,
};

constexpr Operations STModels(Operations ops) {
  ops.internalGetChains = mskGetChainsS;
  ops.internalGetChips = factoryGetChips;
  return ops;
}

const Operations kMskSTOperations = STModels(kMskOperations);

const Family kMskFamily{
    .name = "msk",
    .order = 50,
    .probe = mskProbe,
    .operations = &kMskOperations,
    .onClaim = mskOnClaim,
};

namespace {
const FamilyRegistration kRegistration(kMskFamily);
}  // namespace

}  // namespace velmora::device::cgminer
