#include "device/cgminer/factory/factory_family.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "device/cgminer/cgminer.hpp"
#include "device/cgminer/factory/factory_api.hpp"
#include "device/cgminer/utility.hpp"
#include "util/gofmt.hpp"
#include "util/text.hpp"

namespace velmora::device::cgminer {
namespace {

// The stock probe never answers "no" without an error, so any answer claims the miner.
Task<bool> factoryProbe(Cgminer& c) {
  co_return (co_await factoryIsTypeFirmware(c)).has_value();
}

// Reads the model and, for S9-class models, swaps in their control functions.
Task<void> factoryOnClaim(Cgminer& c) {
  auto model = co_await factoryGetDeviceType(c);
  StdoutLine(util::SprintLine("factoryGetDeviceType", model ? *model : std::string(), "err",
                              model ? util::GoValue() : util::GoValue(model.error())));
  if (!model) co_return;
  const std::string upper = util::ToUpperAscii(util::TrimSpace(*model));
  StdoutLine(util::SprintLine("deviceType", upper, "address", c.host));
  if (IsS9ClassModel(upper)) {
    StdoutLine("deviceType same S9");
    c.setOperations(&kFactoryFamily, &kFactoryS9Operations);
  }
}

constexpr Operations S9Class(Operations ops) {
  ops.internalStartMining = factoryStartMiningS9;
  ops.internalStopMining = factoryStopMiningS9;
  ops.internalChangeMinerConfig = factoryChangeMinerConfigS9;
  ops.internalChangeOverclock = factoryChangeOverclockS17;
  return ops;
}

}  // namespace

bool IsS9ClassModel(std::string_view model) {
  static constexpr std::array<std::string_view, 5> kMarkers = {"S9", "T17", "T9", "S17", "L3"};
  return std::any_of(kMarkers.begin(), kMarkers.end(),
                     [&](std::string_view m) { return model.find(m) != std::string_view::npos; });
}

constexpr Operations kFactoryOperationsTable{
    .internalGetFirmwareVersion = factoryGetFirmwareVersion,
    .internalGetChains = factoryGetChains,
    .internalGetNetworkStats = factoryGetNetworkStats,
    .internalGetDeviceType = factoryGetDeviceType,
    .internalGetMacAddress = factoryGetMacAddress,
    .internalGetChips = factoryGetChips,
    .internalGetChipsTemp = factoryGetChipsTemp,
    .internalGetKernelLog = factoryGetKernelLog,
    .internalGetSystemLog = factoryGetSystemLog,
    .internalGetErrorCodes = factoryGetErrorCodes,
    .internalGetFans = factoryGetFans,
    .internalGetPSUInfo = factoryGetPSUInfo,
    .internalPools = factoryPools,
    .internalGetUptime = factoryGetUptime,
    .internalGetCMGStatus = factoryGetCMGStatus,
    .internalRebootDevice = factoryRebootDevice,
    .internalStartMining = factoryStartMining,
    .internalStopMining = factoryStopMining,
    .internalRebootMiner = factoryRebootMiner,
    .internalChangePassword = factoryChangePassword,
    .internalChangeMinerConfig = factoryChangeMinerConfig,
    .internalChangeNetworkConfig = factoryChangeNetworkConfig,
    .internalToggleLed = factoryToggleLed,
    .internalLedOn = factoryLedOn,
    .internalLedOff = factoryLedOff,
    .internalGetLedInfo = factoryGetLedInfo,
    .internalGetCooling = factoryGetCooling,
    .internalCheckPassword = factoryCheckPassword,
    .internalGetProfileOverclocking = factoryGetProfileOverclocking,
    .internalChangeOverclock = factoryChangeOverclock,
};

const Operations kFactoryOperations = kFactoryOperationsTable;
const Operations kFactoryS9Operations = S9Class(kFactoryOperationsTable);

const Family kFactoryFamily{
    .name = "factory",
    .order = 60,
    .probe = factoryProbe,
    .operations = &kFactoryOperations,
    .onClaim = factoryOnClaim,
    .fallback = true,
};

namespace {
const FamilyRegistration kRegistration(kFactoryFamily);
}  // namespace

}  // namespace velmora::device::cgminer
