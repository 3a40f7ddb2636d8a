// Operations of the firmware families whose readings and control are not written yet. Each one
// fails with "<family> firmware: <operation> is not supported yet". A family's own file replaces
// its entries here by defining the function of the same name and deleting the line below.

#include "device/cgminer/avalon_api.hpp"
#include "device/cgminer/braiins_api.hpp"
#include "device/cgminer/luxor_api.hpp"
#include "device/cgminer/msk_api.hpp"
#include "device/cgminer/vnish_api.hpp"

namespace velmora::device::cgminer {

namespace {

// The one failure every pending operation gives.
tl::unexpected<Error> notSupportedYet(const char* family, const char* operation) {
  return Fail(std::string(family) + " firmware: " + operation + " is not supported yet");
}

}  // namespace

#define PENDING(type, name, family, op) \
  type name(Cgminer&) {                 \
    return notSupportedYet(family, op); \
  }
#define PENDING_TEXT(name, family, op) PENDING(Result<std::string>, name, family, op)
#define PENDING_CHAINS(name, family, op) PENDING(Result<std::vector<Chain>>, name, family, op)
#define PENDING_NETWORK(name, family, op) \
  PENDING(Result<std::optional<NetworkConfig>>, name, family, op)
#define PENDING_CHIPS(name, family, op) PENDING(Result<ChipMatrix>, name, family, op)
#define PENDING_TEXTS(name, family, op) PENDING(Result<std::vector<std::string>>, name, family, op)
#define PENDING_INTS(name, family, op) PENDING(Result<std::vector<int64_t>>, name, family, op)
#define PENDING_PSU(name, family, op) PENDING(Result<std::optional<Json>>, name, family, op)
#define PENDING_POOLS(name, family, op) PENDING(Result<std::vector<Pool>>, name, family, op)
#define PENDING_BOOL(name, family, op) PENDING(Result<bool>, name, family, op)
#define PENDING_ACTION(name, family, op) PENDING(Status, name, family, op)
#define PENDING_REQUEST(name, family, op)        \
  Status name(Cgminer&, const ControlRequest&) { \
    return notSupportedYet(family, op);          \
  }

// Vnish.
PENDING_TEXT(vnishGetFirmwareVersion, "Vnish", "GetFirmwareVersion")
PENDING_CHAINS(vnishGetChains, "Vnish", "GetChains")
PENDING_NETWORK(vnishGetNetworkStats, "Vnish", "GetNetworkStats")
PENDING_TEXT(vnishGetMacAddress, "Vnish", "GetMacAddress")
PENDING_CHIPS(vnishGetChips, "Vnish", "GetChips")
PENDING_CHIPS(vnishGetChipsTemp, "Vnish", "GetChipsTemp")
PENDING_TEXT(vnishGetKernelLog, "Vnish", "GetKernelLog")
PENDING_TEXT(vnishGetSystemLog, "Vnish", "GetSystemLog")
PENDING_TEXTS(vnishGetErrorCodes, "Vnish", "GetErrorCodes")
PENDING_INTS(vnishGetFans, "Vnish", "GetFans")
PENDING_PSU(vnishGetPSUInfo, "Vnish", "GetPSUInfo")
PENDING_POOLS(vnishPools, "Vnish", "Pools")
PENDING_TEXT(vnishGetUptime, "Vnish", "GetUptime")
PENDING_BOOL(vnishGetCMGStatus, "Vnish", "GetCMGStatus")
PENDING_ACTION(vnishRebootDevice, "Vnish", "RebootDevice")
PENDING_ACTION(vnishStartMining, "Vnish", "StartMining")
PENDING_ACTION(vnishStopMining, "Vnish", "StopMining")
PENDING_ACTION(vnishRebootMiner, "Vnish", "RebootMiner")
PENDING_REQUEST(vnishChangePassword, "Vnish", "ChangePassword")
PENDING_REQUEST(vnishChangeMinerConfig, "Vnish", "ChangeMinerConfig")
PENDING_REQUEST(vnishChangeNetworkConfig, "Vnish", "ChangeNetworkConfig")
PENDING_ACTION(vnishToggleLed, "Vnish", "ToggleLed")
PENDING_ACTION(vnishLedOn, "Vnish", "LedOn")
PENDING_ACTION(vnishLedOff, "Vnish", "LedOff")
PENDING_BOOL(vnishGetLedInfo, "Vnish", "GetLedInfo")
PENDING_BOOL(vnishGetCooling, "Vnish", "GetCooling")
PENDING_BOOL(vnishCheckPassword, "Vnish", "CheckPassword")
PENDING_TEXT(vnishGetProfileOverclocking, "Vnish", "GetProfileOverclocking")
PENDING_REQUEST(vnishChangeOverclock, "Vnish", "ChangeOverclock")

// Avalon.
PENDING_TEXT(avalonGetFirmwareVersion, "Avalon", "GetFirmwareVersion")
PENDING_CHAINS(avalonGetChains, "Avalon", "GetChains")
PENDING_NETWORK(avalonGetNetworkStats, "Avalon", "GetNetworkStats")
PENDING_TEXT(avalonGetDeviceType, "Avalon", "GetDeviceType")
PENDING_TEXT(avalonGetMacAddress, "Avalon", "GetMacAddress")
PENDING_CHIPS(avalonGetChips, "Avalon", "GetChips")
PENDING_CHIPS(avalonGetChipsTemp, "Avalon", "GetChipsTemp")
PENDING_TEXT(avalonGetKernelLog, "Avalon", "GetKernelLog")
PENDING_TEXT(avalonGetSystemLog, "Avalon", "GetSystemLog")
PENDING_TEXTS(avalonGetErrorCodes, "Avalon", "GetErrorCodes")
PENDING_INTS(avalonGetFans, "Avalon", "GetFans")
PENDING_PSU(avalonGetPSUInfo, "Avalon", "GetPSUInfo")
PENDING_POOLS(avalonPools, "Avalon", "Pools")
PENDING_TEXT(avalonGetUptime, "Avalon", "GetUptime")
PENDING_BOOL(avalonGetCMGStatus, "Avalon", "GetCMGStatus")
PENDING_ACTION(avalonRebootDevice, "Avalon", "RebootDevice")
PENDING_ACTION(avalonStartMining, "Avalon", "StartMining")
PENDING_ACTION(avalonStopMining, "Avalon", "StopMining")
PENDING_ACTION(avalonRebootMiner, "Avalon", "RebootMiner")
PENDING_REQUEST(avalonChangePassword, "Avalon", "ChangePassword")
PENDING_REQUEST(avalonChangeMinerConfig, "Avalon", "ChangeMinerConfig")
PENDING_REQUEST(avalonChangeNetworkConfig, "Avalon", "ChangeNetworkConfig")
PENDING_ACTION(avalonToggleLed, "Avalon", "ToggleLed")
PENDING_ACTION(avalonLedOn, "Avalon", "LedOn")
PENDING_ACTION(avalonLedOff, "Avalon", "LedOff")
PENDING_BOOL(avalonGetLedInfo, "Avalon", "GetLedInfo")
PENDING_BOOL(avalonGetCooling, "Avalon", "GetCooling")
PENDING_BOOL(avalonCheckPassword, "Avalon", "CheckPassword")
PENDING_TEXT(avalonGetProfileOverclocking, "Avalon", "GetProfileOverclocking")
PENDING_REQUEST(avalonChangeOverclock, "Avalon", "ChangeOverclock")

// LuxOS.
PENDING_TEXT(luxorGetFirmwareVersion, "LuxOS", "GetFirmwareVersion")
PENDING_CHAINS(luxorGetChains, "LuxOS", "GetChains")
PENDING_NETWORK(luxorGetNetworkStats, "LuxOS", "GetNetworkStats")
PENDING_TEXT(luxorGetMacAddress, "LuxOS", "GetMacAddress")
PENDING_TEXT(luxorGetKernelLog, "LuxOS", "GetKernelLog")
PENDING_TEXT(luxorGetSystemLog, "LuxOS", "GetSystemLog")
PENDING_INTS(luxorGetFans, "LuxOS", "GetFans")
PENDING_BOOL(luxorGetLedInfo, "LuxOS", "GetLedInfo")
PENDING_BOOL(luxorGetCooling, "LuxOS", "GetCooling")
PENDING_BOOL(luxorCheckPassword, "LuxOS", "CheckPassword")
PENDING_TEXT(luxorGetProfileOverclocking, "LuxOS", "GetProfileOverclocking")
PENDING_ACTION(luxorRebootDevice, "LuxOS", "RebootDevice")
PENDING_ACTION(luxorStartMining, "LuxOS", "StartMining")
PENDING_ACTION(luxorStopMining, "LuxOS", "StopMining")
PENDING_ACTION(luxorRebootMiner, "LuxOS", "RebootMiner")
PENDING_REQUEST(luxorChangePassword, "LuxOS", "ChangePassword")
PENDING_REQUEST(luxorChangeMinerConfig, "LuxOS", "ChangeMinerConfig")
PENDING_REQUEST(luxorChangeNetworkConfig, "LuxOS", "ChangeNetworkConfig")
PENDING_ACTION(luxorToggleLed, "LuxOS", "ToggleLed")
PENDING_ACTION(luxorLedOn, "LuxOS", "LedOn")
PENDING_ACTION(luxorLedOff, "LuxOS", "LedOff")
PENDING_REQUEST(luxorChangeOverclock, "LuxOS", "ChangeOverclock")

// Braiins OS.
PENDING_TEXT(braiinsGetFirmwareVersion, "Braiins OS", "GetFirmwareVersion")
PENDING_CHAINS(braiinsGetChains, "Braiins OS", "GetChains")
PENDING_NETWORK(braiinsGetNetworkStats, "Braiins OS", "GetNetworkStats")
PENDING_TEXT(braiinsGetDeviceType, "Braiins OS", "GetDeviceType")
PENDING_TEXT(braiinsGetMacAddress, "Braiins OS", "GetMacAddress")
PENDING_CHIPS(braiinsGetChips, "Braiins OS", "GetChips")
PENDING_CHIPS(braiinsGetChipsTemp, "Braiins OS", "GetChipsTemp")
PENDING_TEXT(braiinsGetKernelLog, "Braiins OS", "GetKernelLog")
PENDING_TEXT(braiinsGetSystemLog, "Braiins OS", "GetSystemLog")
PENDING_TEXTS(braiinsGetErrorCodes, "Braiins OS", "GetErrorCodes")
PENDING_INTS(braiinsGetFans, "Braiins OS", "GetFans")
PENDING_PSU(braiinsGetPSUInfo, "Braiins OS", "GetPSUInfo")
PENDING_TEXT(braiinsGetUptime, "Braiins OS", "GetUptime")
PENDING_BOOL(braiinsGetCMGStatus, "Braiins OS", "GetCMGStatus")
PENDING_ACTION(braiinsRebootDevice, "Braiins OS", "RebootDevice")
PENDING_ACTION(braiinsStartMining, "Braiins OS", "StartMining")
PENDING_ACTION(braiinsStopMining, "Braiins OS", "StopMining")
PENDING_ACTION(braiinsRebootMiner, "Braiins OS", "RebootMiner")
PENDING_REQUEST(braiinsChangePassword, "Braiins OS", "ChangePassword")
PENDING_REQUEST(braiinsChangeMinerConfig, "Braiins OS", "ChangeMinerConfig")
PENDING_REQUEST(braiinsChangeNetworkConfig, "Braiins OS", "ChangeNetworkConfig")
PENDING_ACTION(braiinsToggleLed, "Braiins OS", "ToggleLed")
PENDING_ACTION(braiinsLedOn, "Braiins OS", "LedOn")
PENDING_ACTION(braiinsLedOff, "Braiins OS", "LedOff")
PENDING_BOOL(braiinsGetLedInfo, "Braiins OS", "GetLedInfo")
PENDING_BOOL(braiinsGetCooling, "Braiins OS", "GetCooling")
PENDING_BOOL(braiinsCheckPassword, "Braiins OS", "CheckPassword")
PENDING_TEXT(braiinsGetProfileOverclocking, "Braiins OS", "GetProfileOverclocking")
PENDING_REQUEST(braiinsChangeOverclock, "Braiins OS", "ChangeOverclock")

// MSK.
PENDING_CHAINS(mskGetChainsL, "MSK", "GetChains")
PENDING_CHAINS(mskGetChainsS, "MSK", "GetChains")
PENDING_NETWORK(mskGetNetworkStats, "MSK", "GetNetworkStats")
PENDING_TEXT(mskGetMacAddress, "MSK", "GetMacAddress")
PENDING_CHIPS(mskGetChips, "MSK", "GetChips")
PENDING_TEXT(mskGetKernelLog, "MSK", "GetKernelLog")
PENDING_TEXT(mskGetSystemLog, "MSK", "GetSystemLog")
PENDING_PSU(mskGetPSUInfo, "MSK", "GetPSUInfo")
PENDING_POOLS(mskPools, "MSK", "Pools")
PENDING_BOOL(mskGetCMGStatus, "MSK", "GetCMGStatus")
PENDING_ACTION(mskRebootDevice, "MSK", "RebootDevice")
PENDING_ACTION(mskStartMining, "MSK", "StartMining")
PENDING_ACTION(mskStopMining, "MSK", "StopMining")
PENDING_ACTION(mskRebootMiner, "MSK", "RebootMiner")
PENDING_REQUEST(mskChangePassword, "MSK", "ChangePassword")
PENDING_REQUEST(mskChangeMinerConfig, "MSK", "ChangeMinerConfig")
PENDING_REQUEST(mskChangeNetworkConfig, "MSK", "ChangeNetworkConfig")
PENDING_ACTION(mskToggleLed, "MSK", "ToggleLed")
PENDING_ACTION(mskLedOn, "MSK", "LedOn")
PENDING_ACTION(mskLedOff, "MSK", "LedOff")
PENDING_BOOL(mskGetLedInfo, "MSK", "GetLedInfo")
PENDING_BOOL(mskCheckPassword, "MSK", "CheckPassword")
PENDING_TEXT(mskGetProfileOverclocking, "MSK", "GetProfileOverclocking")
PENDING_REQUEST(mskChangeOverclock, "MSK", "ChangeOverclock")

#undef PENDING_REQUEST
#undef PENDING_ACTION
#undef PENDING_BOOL
#undef PENDING_POOLS
#undef PENDING_PSU
#undef PENDING_INTS
#undef PENDING_TEXTS
#undef PENDING_CHIPS
#undef PENDING_NETWORK
#undef PENDING_CHAINS
#undef PENDING_TEXT
#undef PENDING

}  // namespace velmora::device::cgminer
