#include "device/empty_device/empty_device.hpp"

#include <cstdio>

namespace velmora::device::empty_device {

Task<Status> emptyDevice::ChangeMinerConfig(const ControlRequest&) {
  co_return Ok();
}
Task<Status> emptyDevice::ChangeNetworkConfig(const ControlRequest&) {
  co_return Ok();
}
Task<Status> emptyDevice::ChangeOverclock(const ControlRequest&) {
  co_return Ok();
}
Task<Status> emptyDevice::ChangePassword(const ControlRequest&) {
  co_return Ok();
}
Task<Result<bool>> emptyDevice::CheckPassword() {
  co_return true;
}
Task<Result<bool>> emptyDevice::GetCMGStatus() {
  co_return true;
}

Task<Result<std::vector<Chain>>> emptyDevice::GetChains() {
  co_return std::vector<Chain>{Chain{.Index = 1,
                                     .Rate = 124,
                                     .Voltage = 234,
                                     .Freq = 2334,
                                     .Consumption = 4939,
                                     .HWErrors = 38409,
                                     .TempBoard = 93,
                                     .TempChip = 4}};
}

Task<Result<ChipMatrix>> emptyDevice::GetChips() {
  co_return ChipMatrix{{123}, {33}, {123}};
}
Task<Result<ChipMatrix>> emptyDevice::GetChipsTemp() {
  co_return ChipMatrix{{123}, {123}, {123}};
}
Task<Result<bool>> emptyDevice::GetCooling() {
  co_return Fail("cooling not found");
}
Task<Result<std::string>> emptyDevice::GetDeviceType() {
  co_return std::string("Mock");
}

Task<Result<std::vector<std::string>>> emptyDevice::GetErrorCodes() {
  co_return std::vector<std::string>{"140", "521", "522"};
}

Task<Result<std::vector<int64_t>>> emptyDevice::GetFans() {
  co_return std::vector<int64_t>{123, 12, 234};
}
Task<Result<std::string>> emptyDevice::GetFirmwareVersion() {
  co_return std::string("0.0.1");
}
Task<Result<std::string>> emptyDevice::GetKernelLog() {
  co_return std::string("test1");
}
Task<Result<bool>> emptyDevice::GetLedInfo() {
  co_return false;
}
bool emptyDevice::GetLoadingPayload() {
  return true;
}
Task<Result<std::string>> emptyDevice::GetMacAddress() {
  co_return std::string("C8:11:16:00:1A:7E");
}

Task<Result<std::optional<NetworkConfig>>> emptyDevice::GetNetworkStats() {
  co_return std::optional<NetworkConfig>(NetworkConfig{.Hostname = "Hostname",
                                                       .DHCP = false,
                                                       .Ipaddress = "0.0.0.0",
                                                       .Netmask = "Netmask",
                                                       .Gateway = "Gateway",
                                                       .DNSServers = "255.255.0.0"});
}

Task<Result<std::optional<nlohmann::json>>> emptyDevice::GetPSUInfo() {
  co_return std::optional<nlohmann::json>();
}

Task<Result<std::string>> emptyDevice::GetProfileOverclocking() {
  co_return std::string();
}
Task<Result<std::string>> emptyDevice::GetSystemLog() {
  co_return std::string("test1");
}
Task<Result<std::string>> emptyDevice::GetUptime() {
  co_return std::string("4m 13s");
}
Task<Status> emptyDevice::LedOff() {
  co_return Ok();
}
Task<Status> emptyDevice::LedOn() {
  co_return Ok();
}

Task<Result<std::vector<Pool>>> emptyDevice::Pools() {
  co_return std::vector<Pool>{Pool{.Accepted = 1,
                                   .AcceptedDiff = "AcceptedDiff",
                                   .Priority = 12,
                                   .Rejected = 2489,
                                   .RejectedDiff = "RejectedDiff",
                                   .Diff = "Diff",
                                   .Status = "Status",
                                   .StratumURL = "StratumURL",
                                   .URL = "URL",
                                   .User = "User"}};
}

Task<Status> emptyDevice::RebootDevice() {
  std::fputs("RebootDevice\n", stdout);
  co_return Ok();
}

Task<Status> emptyDevice::RebootMiner() {
  co_return Ok();
}
Task<Status> emptyDevice::StartMining() {
  co_return Ok();
}
Task<Status> emptyDevice::StopMining() {
  co_return Ok();
}
Task<Status> emptyDevice::ToggleLed() {
  co_return Ok();
}
Result<std::string> emptyDevice::GetVersion() {
  return std::string("string");
}
Status emptyDevice::RebootAPI() {
  return Ok();
}

std::shared_ptr<emptyDevice> NewEmptyDevice() {
  return std::make_shared<emptyDevice>();
}

}  // namespace velmora::device::empty_device
