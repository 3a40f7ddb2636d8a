// The operations of this family that are not written yet.
#include "device/cgminer/luxor/luxor_api.hpp"
#include "device/cgminer/pending.hpp"

namespace velmora::device::cgminer {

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

}  // namespace velmora::device::cgminer
