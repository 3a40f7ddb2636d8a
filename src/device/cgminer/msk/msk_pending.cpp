// The operations of this family that are not written yet.
#include "device/cgminer/msk/msk_api.hpp"
#include "device/cgminer/pending.hpp"

namespace velmora::device::cgminer {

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

}  // namespace velmora::device::cgminer
