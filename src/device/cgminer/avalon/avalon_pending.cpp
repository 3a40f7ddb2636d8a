// The operations of this family that are not written yet.
#include "device/cgminer/avalon/avalon_api.hpp"
#include "device/cgminer/pending.hpp"

namespace velmora::device::cgminer {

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

}  // namespace velmora::device::cgminer
