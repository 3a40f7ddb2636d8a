#pragma once
// Stock firmware: reads over the cgminer API and Digest-authenticated CGI pages, and control.

#include "device/cgminer/cgminer.hpp"

namespace velmora::device::cgminer {

// Transport: one Digest-authenticated request to the miner's web interface; answers the body.
[[nodiscard]] Task<Result<std::string>> cgminerRequestFactory(Cgminer& c, const std::string& path,
                                                              const std::string& method,
                                                              const std::optional<Json>& payload);

// Detection probe: "version" names CGMiner or BMMiner (and not LUXminer).
[[nodiscard]] Task<Result<bool>> factoryIsTypeFirmware(Cgminer& c);

// Reading.
[[nodiscard]] Task<Result<std::string>> factoryGetFirmwareVersion(Cgminer& c);
[[nodiscard]] Task<Result<std::string>> factoryGetDeviceType(Cgminer& c);
[[nodiscard]] Task<Result<std::vector<Chain>>> factoryGetChains(Cgminer& c);
[[nodiscard]] Task<Result<std::optional<NetworkConfig>>> factoryGetNetworkStats(Cgminer& c);
[[nodiscard]] Task<Result<std::string>> factoryGetMacAddress(Cgminer& c);
[[nodiscard]] Task<Result<ChipMatrix>> factoryGetChips(Cgminer& c);
[[nodiscard]] Task<Result<ChipMatrix>> factoryGetChipsTemp(Cgminer& c);
[[nodiscard]] Task<Result<std::string>> factoryGetKernelLog(Cgminer& c);
[[nodiscard]] Task<Result<std::string>> factoryGetSystemLog(Cgminer& c);
[[nodiscard]] Task<Result<std::vector<std::string>>> factoryGetErrorCodes(Cgminer& c);
[[nodiscard]] Task<Result<std::vector<int64_t>>> factoryGetFans(Cgminer& c);
[[nodiscard]] Task<Result<std::optional<Json>>> factoryGetPSUInfo(Cgminer& c);
[[nodiscard]] Task<Result<std::vector<Pool>>> factoryPools(Cgminer& c);
[[nodiscard]] Task<Result<std::string>> factoryGetUptime(Cgminer& c);
[[nodiscard]] Task<Result<bool>> factoryGetCMGStatus(Cgminer& c);
[[nodiscard]] Task<Result<bool>> factoryGetLedInfo(Cgminer& c);
[[nodiscard]] Task<Result<bool>> factoryGetCooling(Cgminer& c);
[[nodiscard]] Task<Result<bool>> factoryCheckPassword(Cgminer& c);
[[nodiscard]] Task<Result<std::string>> factoryGetProfileOverclocking(Cgminer& c);

// Control.
[[nodiscard]] Task<Status> factoryRebootDevice(Cgminer& c);
[[nodiscard]] Task<Status> factoryStartMining(Cgminer& c);
[[nodiscard]] Task<Status> factoryStopMining(Cgminer& c);
[[nodiscard]] Task<Status> factoryStartMiningS9(Cgminer& c);
[[nodiscard]] Task<Status> factoryStopMiningS9(Cgminer& c);
[[nodiscard]] Task<Status> factoryRebootMiner(Cgminer& c);
[[nodiscard]] Task<Status> factoryChangePassword(Cgminer& c, const ControlRequest& r);
[[nodiscard]] Task<Status> factoryChangeMinerConfig(Cgminer& c, const ControlRequest& r);
[[nodiscard]] Task<Status> factoryChangeMinerConfigS9(Cgminer& c, const ControlRequest& r);
[[nodiscard]] Task<Status> factoryChangeNetworkConfig(Cgminer& c, const ControlRequest& r);
[[nodiscard]] Task<Status> factoryToggleLed(Cgminer& c);
[[nodiscard]] Task<Status> factoryLedOn(Cgminer& c);
[[nodiscard]] Task<Status> factoryLedOff(Cgminer& c);
[[nodiscard]] Task<Status> factoryChangeOverclock(Cgminer& c, const ControlRequest& r);
[[nodiscard]] Task<Status> factoryChangeOverclockS17(Cgminer& c, const ControlRequest& r);

}  // namespace velmora::device::cgminer
