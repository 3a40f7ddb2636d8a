// The operations of this family that are not written yet.
#include "device/cgminer/pending.hpp"
#include "device/cgminer/vnish/vnish_api.hpp"

namespace velmora::device::cgminer {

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

}  // namespace velmora::device::cgminer
