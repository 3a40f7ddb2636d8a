#include "support/fake_device.hpp"

#include <array>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace velmora::testing {

namespace {

constexpr std::array<std::string_view, 17> kOperations = {"ChangeMinerConfig",
                                                          "ChangeNetworkConfig",
                                                          "ChangeOverclock",
                                                          "ChangePassword",
                                                          "GetCheckPassword",
                                                          "GetID",
                                                          "GetIP",
                                                          "GetMacAddress",
                                                          "GetPayload",
                                                          "GetProfileOverclocking",
                                                          "LedOff",
                                                          "LedOn",
                                                          "RebootDevice",
                                                          "RebootMiner",
                                                          "StartMining",
                                                          "StopMining",
                                                          "ToggleLed"};

}  // namespace

FakeDevice::FakeDevice(int64_t id, std::string ip) : id_(id), ip_(std::move(ip)) {}

void FakeDevice::Check(const std::string& operation) {
  for (auto op : kOperations) {
    if (op == operation) return;
  }
  throw std::invalid_argument("FakeDevice has no operation " + operation);
}

void FakeDevice::FailWith(const std::string& operation, const std::string& message) {
  Check(operation);
  std::lock_guard lock(mu_);
  errors_.insert_or_assign(operation, Error(message));
}

void FakeDevice::Succeed(const std::string& operation) {
  Check(operation);
  std::lock_guard lock(mu_);
  errors_.erase(operation);
}

void FakeDevice::SetHook(const std::string& operation, std::function<void()> hook) {
  Check(operation);
  std::lock_guard lock(mu_);
  if (hook) {
    hooks_.insert_or_assign(operation, std::move(hook));
  } else {
    hooks_.erase(operation);
  }
}

void FakeDevice::SetPayload(std::string payload) {
  std::lock_guard lock(mu_);
  payload_ = std::move(payload);
}

void FakeDevice::SetProfile(std::string profile) {
  std::lock_guard lock(mu_);
  profile_ = std::move(profile);
}

void FakeDevice::SetMac(std::string mac) {
  std::lock_guard lock(mu_);
  mac_ = std::move(mac);
}

void FakeDevice::SetCheckPassword(bool ok) {
  std::lock_guard lock(mu_);
  check_password_ = ok;
}

void FakeDevice::SetIP(std::string ip) {
  std::lock_guard lock(mu_);
  ip_ = std::move(ip);
}

int FakeDevice::Calls(const std::string& operation) const {
  Check(operation);
  std::lock_guard lock(mu_);
  auto it = calls_.find(operation);
  return it == calls_.end() ? 0 : it->second;
}

int FakeDevice::CommandCalls() const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& [op, count] : calls_) {
    if (op != "GetID" && op != "GetIP") n += count;
  }
  return n;
}

std::vector<FakeDevice::ControlRequest> FakeDevice::Requests(const std::string& operation) const {
  Check(operation);
  std::lock_guard lock(mu_);
  auto it = requests_.find(operation);
  return it == requests_.end() ? std::vector<ControlRequest>{} : it->second;
}

std::optional<Error> FakeDevice::Enter(const std::string& operation,
                                       const ControlRequest* request) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    ++calls_[operation];
    if (request != nullptr) requests_[operation].push_back(*request);
    if (auto it = hooks_.find(operation); it != hooks_.end()) hook = it->second;
  }
  if (hook) hook();
  std::lock_guard lock(mu_);
  auto it = errors_.find(operation);
  if (it == errors_.end()) return std::nullopt;
  return it->second;
}

Status FakeDevice::Answer(const std::string& operation, const ControlRequest* request) {
  if (auto err = Enter(operation, request)) return Fail(*err);
  return Ok();
}

Task<Status> FakeDevice::ChangeMinerConfig(const ControlRequest& request) {
  co_return Answer("ChangeMinerConfig", &request);
}
Task<Status> FakeDevice::ChangeNetworkConfig(const ControlRequest& request) {
  co_return Answer("ChangeNetworkConfig", &request);
}
Task<Status> FakeDevice::ChangeOverclock(const ControlRequest& request) {
  co_return Answer("ChangeOverclock", &request);
}
Task<Status> FakeDevice::ChangePassword(const ControlRequest& request) {
  co_return Answer("ChangePassword", &request);
}

Task<Result<bool>> FakeDevice::GetCheckPassword() {
  if (auto err = Enter("GetCheckPassword")) co_return Fail(*err);
  std::lock_guard lock(mu_);
  co_return check_password_;
}

int64_t FakeDevice::GetID() {
  Enter("GetID");
  return id_;
}

std::string FakeDevice::GetIP() {
  Enter("GetIP");
  std::lock_guard lock(mu_);
  return ip_;
}

Task<Result<std::string>> FakeDevice::GetMacAddress() {
  if (auto err = Enter("GetMacAddress")) co_return Fail(*err);
  std::lock_guard lock(mu_);
  co_return mac_;
}

Task<Result<std::string>> FakeDevice::GetPayload() {
  if (auto err = Enter("GetPayload")) co_return Fail(*err);
  std::lock_guard lock(mu_);
  co_return payload_;
}

Task<Result<std::string>> FakeDevice::GetProfileOverclocking() {
  if (auto err = Enter("GetProfileOverclocking")) co_return Fail(*err);
  std::lock_guard lock(mu_);
  co_return profile_;
}

Task<Status> FakeDevice::LedOff() {
  co_return Answer("LedOff");
}
Task<Status> FakeDevice::LedOn() {
  co_return Answer("LedOn");
}
Task<Status> FakeDevice::RebootDevice() {
  co_return Answer("RebootDevice");
}
Task<Status> FakeDevice::RebootMiner() {
  co_return Answer("RebootMiner");
}
Task<Status> FakeDevice::StartMining() {
  co_return Answer("StartMining");
}
Task<Status> FakeDevice::StopMining() {
  co_return Answer("StopMining");
}
Task<Status> FakeDevice::ToggleLed() {
  co_return Answer("ToggleLed");
}

}  // namespace velmora::testing
