#include "device/whatsminer/whatsminer.hpp"

#include <utility>

namespace velmora::device::whatsminer {
namespace {

// Calls a filled slot; an empty one is an operation this release does not offer.
template <class R, class Slot, class... A>
R call(const Slot& slot, Whatsminer& w, A&&... args) {
  if (!slot) return Fail(std::string(kUnavailable));
  return slot(w, std::forward<A>(args)...);
}

}  // namespace

Status Whatsminer::ChangeMinerConfig(const ControlRequest& r) {
  return call<Status>(internalChangeMinerConfig, *this, r);
}
Status Whatsminer::ChangeNetworkConfig(const ControlRequest& r) {
  return call<Status>(internalChangeNetworkConfig, *this, r);
}
Status Whatsminer::ChangeOverclock(const ControlRequest& r) {
  return call<Status>(internalChangeOverclock, *this, r);
}
Status Whatsminer::ChangePassword(const ControlRequest& r) {
  return call<Status>(internalChangePassword, *this, r);
}
Result<bool> Whatsminer::CheckPassword() {
  return call<Result<bool>>(internalCheckPassword, *this);
}
Result<bool> Whatsminer::GetCMGStatus() {
  return call<Result<bool>>(internalGetCMGStatus, *this);
}
Result<std::vector<Chain>> Whatsminer::GetChains() {
  return call<Result<std::vector<Chain>>>(internalGetChains, *this);
}
Result<ChipMatrix> Whatsminer::GetChips() {
  return call<Result<ChipMatrix>>(internalGetChips, *this);
}
Result<ChipMatrix> Whatsminer::GetChipsTemp() {
  return call<Result<ChipMatrix>>(internalGetChipsTemp, *this);
}
Result<bool> Whatsminer::GetCooling() {
  return call<Result<bool>>(internalGetCooling, *this);
}
Result<std::string> Whatsminer::GetDeviceType() {
  return call<Result<std::string>>(internalGetDeviceType, *this);
}
Result<std::vector<std::string>> Whatsminer::GetErrorCodes() {
  return call<Result<std::vector<std::string>>>(internalGetErrorCodes, *this);
}
Result<std::vector<int64_t>> Whatsminer::GetFans() {
  return call<Result<std::vector<int64_t>>>(internalGetFans, *this);
}
Result<std::string> Whatsminer::GetFirmwareVersion() {
  return call<Result<std::string>>(internalGetFirmwareVersion, *this);
}
Result<std::string> Whatsminer::GetKernelLog() {
  return call<Result<std::string>>(internalGetKernelLog, *this);
}
Result<bool> Whatsminer::GetLedInfo() {
  return call<Result<bool>>(internalGetLedInfo, *this);
}
bool Whatsminer::GetLoadingPayload() {
  return loadingPayload;
}
Result<std::string> Whatsminer::GetMacAddress() {
  return call<Result<std::string>>(internalGetMacAddress, *this);
}
Result<std::optional<NetworkConfig>> Whatsminer::GetNetworkStats() {
  return call<Result<std::optional<NetworkConfig>>>(internalGetNetworkStats, *this);
}
Result<std::optional<nlohmann::json>> Whatsminer::GetPSUInfo() {
  return call<Result<std::optional<nlohmann::json>>>(internalGetPSUInfo, *this);
}
Result<std::string> Whatsminer::GetProfileOverclocking() {
  return call<Result<std::string>>(internalGetProfileOverclocking, *this);
}
Result<std::string> Whatsminer::GetSystemLog() {
  return call<Result<std::string>>(internalGetSystemLog, *this);
}
Result<std::string> Whatsminer::GetUptime() {
  return call<Result<std::string>>(internalGetUptime, *this);
}
Status Whatsminer::LedOff() {
  return call<Status>(internalLedOff, *this);
}
Status Whatsminer::LedOn() {
  return call<Status>(internalLedOn, *this);
}
Result<std::vector<Pool>> Whatsminer::Pools() {
  return call<Result<std::vector<Pool>>>(internalPools, *this);
}
Status Whatsminer::RebootDevice() {
  return call<Status>(internalRebootDevice, *this);
}
Status Whatsminer::RebootMiner() {
  return call<Status>(internalRebootMiner, *this);
}
Status Whatsminer::StartMining() {
  return call<Status>(internalStartMining, *this);
}
Status Whatsminer::StopMining() {
  return call<Status>(internalStopMining, *this);
}
Status Whatsminer::ToggleLed() {
  return call<Status>(internalToggleLed, *this);
}

std::shared_ptr<Whatsminer> NewWhatsminer(const std::string& address, int port,
                                          const std::string& adminPassword,
                                          std::chrono::nanoseconds timeoutRequest,
                                          std::chrono::nanoseconds timeoutCacheLog,
                                          bool whatsminerDownloadLog) {
  auto w = std::make_shared<Whatsminer>();
  w->CreateTime = Clock::now();
  w->IPAddress = address;
  w->Port = port;
  // Expired from the start, so the first use would fetch fresh data and log in.
  w->expiresData = w->CreateTime - std::chrono::minutes(1);
  w->token.expires = w->CreateTime - std::chrono::minutes(1);
  w->token.AdminPassword = adminPassword;
  w->Dialer = std::make_shared<cgminer::NetDialer>(timeoutRequest);
  w->timeoutCache = timeoutCacheLog;
  w->WhatsminerDownloadLog = whatsminerDownloadLog;
  w->internalGetDeviceType = [](Whatsminer&) -> Result<std::string> {
    return Fail(std::string(kUnavailable));
  };
  return w;
}

}  // namespace velmora::device::whatsminer
