#include "device/empty_device/empty_device.hpp"

#include <cstdio>

namespace velmora::device::empty_device {

Status emptyDevice::ChangeMinerConfig(const ControlRequest&) {
  return Ok();
}
Status emptyDevice::ChangeNetworkConfig(const ControlRequest&) {
  return Ok();
}
Status emptyDevice::ChangeOverclock(const ControlRequest&) {
  return Ok();
}
Status emptyDevice::ChangePassword(const ControlRequest&) {
  return Ok();
}
Result<bool> emptyDevice::CheckPassword() {
  return true;
}
Result<bool> emptyDevice::GetCMGStatus() {
  return true;
}

Result<std::vector<Chain>> emptyDevice::GetChains() {
  return std::vector<Chain>{Chain{.Index = 1,
                                  .Rate = 124,
                                  .Voltage = 234,
                                  .Freq = 2334,
                                  .Consumption = 4939,
                                  .HWErrors = 38409,
                                  .TempBoard = 93,
                                  .TempChip = 4}};
}

Result<ChipMatrix> emptyDevice::GetChips() {
  return ChipMatrix{{123}, {33}, {123}};
}
Result<ChipMatrix> emptyDevice::GetChipsTemp() {
  return ChipMatrix{{123}, {123}, {123}};
}
Result<bool> emptyDevice::GetCooling() {
  return Fail("cooling not found");
}
Result<std::string> emptyDevice::GetDeviceType() {
  return std::string("Mock");
}

Result<std::vector<std::string>> emptyDevice::GetErrorCodes() {
  return std::vector<std::string>{"140", "521", "522"};
}

Result<std::vector<int64_t>> emptyDevice::GetFans() {
  return std::vector<int64_t>{123, 12, 234};
}
Result<std::string> emptyDevice::GetFirmwareVersion() {
  return std::string("0.0.1");
}
Result<std::string> emptyDevice::GetKernelLog() {
  return std::string("test1");
}
Result<bool> emptyDevice::GetLedInfo() {
  return false;
}
bool emptyDevice::GetLoadingPayload() {
  return true;
}
Result<std::string> emptyDevice::GetMacAddress() {
  return std::string("C8:11:16:00:1A:7E");
}

Result<std::optional<NetworkConfig>> emptyDevice::GetNetworkStats() {
  return std::optional<NetworkConfig>(NetworkConfig{.Hostname = "Hostname",
                                                    .DHCP = false,
                                                    .Ipaddress = "0.0.0.0",
                                                    .Netmask = "Netmask",
                                                    .Gateway = "Gateway",
                                                    .DNSServers = "255.255.0.0"});
}

Result<std::optional<nlohmann::json>> emptyDevice::GetPSUInfo() {
  return std::optional<nlohmann::json>();
}

Result<std::string> emptyDevice::GetProfileOverclocking() {
  return std::string();
}
Result<std::string> emptyDevice::GetSystemLog() {
  return std::string("test1");
}
Result<std::string> emptyDevice::GetUptime() {
  return std::string("4m 13s");
}
Status emptyDevice::LedOff() {
  return Ok();
}
Status emptyDevice::LedOn() {
  return Ok();
}

Result<std::vector<Pool>> emptyDevice::Pools() {
  return std::vector<Pool>{Pool{.Accepted = 1,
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

Status emptyDevice::RebootDevice() {
  std::fputs("RebootDevice\n", stdout);
  return Ok();
}

Status emptyDevice::RebootMiner() {
  return Ok();
}
Status emptyDevice::StartMining() {
  return Ok();
}
Status emptyDevice::StopMining() {
  return Ok();
}
Status emptyDevice::ToggleLed() {
  return Ok();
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
