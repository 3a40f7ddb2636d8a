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

Task<Status> Whatsminer::ChangeMinerConfig(const ControlRequest& r) {
  co_return call<Status>(internalChangeMinerConfig, *this, r);
}
Task<Status> Whatsminer::ChangeNetworkConfig(const ControlRequest& r) {
  co_return call<Status>(internalChangeNetworkConfig, *this, r);
}
Task<Status> Whatsminer::ChangeOverclock(const ControlRequest& r) {
  co_return call<Status>(internalChangeOverclock, *this, r);
}
Task<Status> Whatsminer::ChangePassword(const ControlRequest& r) {
  co_return call<Status>(internalChangePassword, *this, r);
}
Task<Result<bool>> Whatsminer::CheckPassword() {
  co_return call<Result<bool>>(internalCheckPassword, *this);
}
Task<Result<bool>> Whatsminer::GetCMGStatus() {
  co_return call<Result<bool>>(internalGetCMGStatus, *this);
}
Task<Result<std::vector<Chain>>> Whatsminer::GetChains() {
  co_return call<Result<std::vector<Chain>>>(internalGetChains, *this);
}
Task<Result<ChipMatrix>> Whatsminer::GetChips() {
  co_return call<Result<ChipMatrix>>(internalGetChips, *this);
}
Task<Result<ChipMatrix>> Whatsminer::GetChipsTemp() {
  co_return call<Result<ChipMatrix>>(internalGetChipsTemp, *this);
}
Task<Result<bool>> Whatsminer::GetCooling() {
  co_return call<Result<bool>>(internalGetCooling, *this);
}
Task<Result<std::string>> Whatsminer::GetDeviceType() {
  co_return call<Result<std::string>>(internalGetDeviceType, *this);
}
Task<Result<std::vector<std::string>>> Whatsminer::GetErrorCodes() {
  co_return call<Result<std::vector<std::string>>>(internalGetErrorCodes, *this);
}
Task<Result<std::vector<int64_t>>> Whatsminer::GetFans() {
  co_return call<Result<std::vector<int64_t>>>(internalGetFans, *this);
}
Task<Result<std::string>> Whatsminer::GetFirmwareVersion() {
  co_return call<Result<std::string>>(internalGetFirmwareVersion, *this);
}
Task<Result<std::string>> Whatsminer::GetKernelLog() {
  co_return call<Result<std::string>>(internalGetKernelLog, *this);
}
Task<Result<bool>> Whatsminer::GetLedInfo() {
  co_return call<Result<bool>>(internalGetLedInfo, *this);
}
bool Whatsminer::GetLoadingPayload() {
  return loadingPayload;
}
Task<Result<std::string>> Whatsminer::GetMacAddress() {
  co_return call<Result<std::string>>(internalGetMacAddress, *this);
}
Task<Result<std::optional<NetworkConfig>>> Whatsminer::GetNetworkStats() {
  co_return call<Result<std::optional<NetworkConfig>>>(internalGetNetworkStats, *this);
}
Task<Result<std::optional<nlohmann::json>>> Whatsminer::GetPSUInfo() {
  co_return call<Result<std::optional<nlohmann::json>>>(internalGetPSUInfo, *this);
}
Task<Result<std::string>> Whatsminer::GetProfileOverclocking() {
  co_return call<Result<std::string>>(internalGetProfileOverclocking, *this);
}
Task<Result<std::string>> Whatsminer::GetSystemLog() {
  co_return call<Result<std::string>>(internalGetSystemLog, *this);
}
Task<Result<std::string>> Whatsminer::GetUptime() {
  co_return call<Result<std::string>>(internalGetUptime, *this);
}
Task<Status> Whatsminer::LedOff() {
  co_return call<Status>(internalLedOff, *this);
}
Task<Status> Whatsminer::LedOn() {
  co_return call<Status>(internalLedOn, *this);
}
Task<Result<std::vector<Pool>>> Whatsminer::Pools() {
  co_return call<Result<std::vector<Pool>>>(internalPools, *this);
}
Task<Status> Whatsminer::RebootDevice() {
  co_return call<Status>(internalRebootDevice, *this);
}
Task<Status> Whatsminer::RebootMiner() {
  co_return call<Status>(internalRebootMiner, *this);
}
Task<Status> Whatsminer::StartMining() {
  co_return call<Status>(internalStartMining, *this);
}
Task<Status> Whatsminer::StopMining() {
  co_return call<Status>(internalStopMining, *this);
}
Task<Status> Whatsminer::ToggleLed() {
  co_return call<Status>(internalToggleLed, *this);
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
