#pragma once
// Stock firmware: reads over the cgminer API and Digest-authenticated CGI pages, and control.

#include "device/cgminer/cgminer.hpp"

namespace velmora::device::cgminer {

// Transport: one Digest-authenticated request to the miner's web interface; answers the body.
[[nodiscard]] Result<std::string> cgminerRequestFactory(Cgminer& c, const std::string& path,
                                                        const std::string& method,
                                                        const std::optional<Json>& payload);

// Detection probe: "version" names CGMiner or BMMiner (and not LUXminer).
[[nodiscard]] Result<bool> factoryIsTypeFirmware(Cgminer& c);

// Reading.
[[nodiscard]] Result<std::string> factoryGetFirmwareVersion(Cgminer& c);
[[nodiscard]] Result<std::string> factoryGetDeviceType(Cgminer& c);
[[nodiscard]] Result<std::vector<Chain>> factoryGetChains(Cgminer& c);
[[nodiscard]] Result<std::optional<NetworkConfig>> factoryGetNetworkStats(Cgminer& c);
[[nodiscard]] Result<std::string> factoryGetMacAddress(Cgminer& c);
[[nodiscard]] Result<ChipMatrix> factoryGetChips(Cgminer& c);
[[nodiscard]] Result<ChipMatrix> factoryGetChipsTemp(Cgminer& c);
[[nodiscard]] Result<std::string> factoryGetKernelLog(Cgminer& c);
[[nodiscard]] Result<std::string> factoryGetSystemLog(Cgminer& c);
[[nodiscard]] Result<std::vector<std::string>> factoryGetErrorCodes(Cgminer& c);
[[nodiscard]] Result<std::vector<int64_t>> factoryGetFans(Cgminer& c);
[[nodiscard]] Result<std::optional<Json>> factoryGetPSUInfo(Cgminer& c);
[[nodiscard]] Result<std::vector<Pool>> factoryPools(Cgminer& c);
[[nodiscard]] Result<std::string> factoryGetUptime(Cgminer& c);
[[nodiscard]] Result<bool> factoryGetCMGStatus(Cgminer& c);
[[nodiscard]] Result<bool> factoryGetLedInfo(Cgminer& c);
[[nodiscard]] Result<bool> factoryGetCooling(Cgminer& c);
[[nodiscard]] Result<bool> factoryCheckPassword(Cgminer& c);
[[nodiscard]] Result<std::string> factoryGetProfileOverclocking(Cgminer& c);

// Control.
[[nodiscard]] Status factoryRebootDevice(Cgminer& c);
[[nodiscard]] Status factoryStartMining(Cgminer& c);
[[nodiscard]] Status factoryStopMining(Cgminer& c);
[[nodiscard]] Status factoryStartMiningS9(Cgminer& c);
[[nodiscard]] Status factoryStopMiningS9(Cgminer& c);
[[nodiscard]] Status factoryRebootMiner(Cgminer& c);
[[nodiscard]] Status factoryChangePassword(Cgminer& c, const ControlRequest& r);
[[nodiscard]] Status factoryChangeMinerConfig(Cgminer& c, const ControlRequest& r);
[[nodiscard]] Status factoryChangeMinerConfigS9(Cgminer& c, const ControlRequest& r);
[[nodiscard]] Status factoryChangeNetworkConfig(Cgminer& c, const ControlRequest& r);
[[nodiscard]] Status factoryToggleLed(Cgminer& c);
[[nodiscard]] Status factoryLedOn(Cgminer& c);
[[nodiscard]] Status factoryLedOff(Cgminer& c);
[[nodiscard]] Status factoryChangeOverclock(Cgminer& c, const ControlRequest& r);
[[nodiscard]] Status factoryChangeOverclockS17(Cgminer& c, const ControlRequest& r);

}  // namespace velmora::device::cgminer
