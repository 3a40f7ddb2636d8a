// The operations of this family that are not written yet.
#include "device/cgminer/braiins/braiins_api.hpp"
#include "device/cgminer/pending.hpp"

namespace velmora::device::cgminer {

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

}  // namespace velmora::device::cgminer
