#pragma once
// A scripted driver: every operation answers with a preset value or error and is counted, so
// wrapper and selection logic can be tested without a miner.

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device/interfaces/miner.hpp"
#include "util/result.hpp"
#include "util/task.hpp"

namespace velmora::testing {

// A task that finishes at once with `value`: what scripted seams (driver builders, ARP lookups)
// hand back. Taking the value by copy keeps the task free of the caller's lifetime.
template <class T>
Task<T> ReadyTask(T value) {
  co_return value;
}

class FakeMiner : public device::interfaces::Miner {
 public:
  using Chain = device::interfaces::Chain;
  using ChipMatrix = device::interfaces::ChipMatrix;
  using ControlRequest = device::interfaces::ControlRequest;
  using NetworkConfig = device::interfaces::NetworkConfig;
  using Pool = device::interfaces::Pool;

  // --- scripted answers; set them before the fake is shared between threads ---
  Result<std::string> firmwareVersion = std::string("fw-1");
  Result<std::vector<Chain>> chains = std::vector<Chain>{};
  Result<std::string> deviceType = std::string("Fake S1");
  Result<std::string> mac = std::string("aa:bb:cc:dd:ee:01");
  Result<std::string> uptime = std::string("1m 2s");
  Result<std::vector<Pool>> pools = std::vector<Pool>{};
  Result<ChipMatrix> chips = ChipMatrix{};
  Result<ChipMatrix> chipsTemp = ChipMatrix{};
  Result<bool> led = false;
  Result<bool> cooling = false;
  Result<std::optional<NetworkConfig>> network = std::optional<NetworkConfig>{};
  Result<std::string> kernelLog = std::string("kernel");
  Result<std::string> systemLog = std::string("system");
  Result<std::vector<std::string>> errorCodes = std::vector<std::string>{};
  Result<std::vector<int64_t>> fans = std::vector<int64_t>{};
  Result<std::optional<nlohmann::json>> psu = std::optional<nlohmann::json>{};
  Result<bool> mining = true;
  Result<bool> checkPassword = true;
  Result<std::string> profile = std::string("{}");
  Status action = Ok();  // every command's answer
  std::atomic<bool> loadingPayload{true};

  // Makes every read fail with "<operation> down".
  void FailAllReads() {
    firmwareVersion = Fail("GetFirmwareVersion down");
    chains = Fail("GetChains down");
    deviceType = Fail("GetDeviceType down");
    mac = Fail("GetMacAddress down");
    uptime = Fail("GetUptime down");
    pools = Fail("Pools down");
    chips = Fail("GetChips down");
    chipsTemp = Fail("GetChipsTemp down");
    led = Fail("GetLedInfo down");
    cooling = Fail("GetCooling down");
    network = Fail("GetNetworkStats down");
    kernelLog = Fail("GetKernelLog down");
    systemLog = Fail("GetSystemLog down");
    errorCodes = Fail("GetErrorCodes down");
    fans = Fail("GetFans down");
    psu = Fail("GetPSUInfo down");
    mining = Fail("GetCMGStatus down");
  }

  // Changes scripted answers while the fake is shared (answers are read under the same lock).
  template <class F>
  void Edit(F&& edit) {
    std::lock_guard lock(mu_);
    edit(*this);
  }

  // How often `operation` was called.
  int Calls(const std::string& operation) const {
    std::lock_guard lock(mu_);
    auto it = calls_.find(operation);
    return it == calls_.end() ? 0 : it->second;
  }
  // Calls of every operation together.
  int TotalCalls() const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [op, c] : calls_) n += c;
    return n;
  }
  // The request the last command received.
  std::optional<ControlRequest> LastRequest() const {
    std::lock_guard lock(mu_);
    return last_request_;
  }

  Task<Status> ChangeMinerConfig(const ControlRequest& r) override {
    co_return Command("ChangeMinerConfig", r);
  }
  Task<Status> ChangeNetworkConfig(const ControlRequest& r) override {
    co_return Command("ChangeNetworkConfig", r);
  }
  Task<Status> ChangeOverclock(const ControlRequest& r) override {
    co_return Command("ChangeOverclock", r);
  }
  Task<Status> ChangePassword(const ControlRequest& r) override {
    co_return Command("ChangePassword", r);
  }
  Task<Result<bool>> CheckPassword() override { co_return Count("CheckPassword", checkPassword); }
  Task<Result<bool>> GetCMGStatus() override { co_return Count("GetCMGStatus", mining); }
  Task<Result<std::vector<Chain>>> GetChains() override { co_return Count("GetChains", chains); }
  Task<Result<ChipMatrix>> GetChips() override { co_return Count("GetChips", chips); }
  Task<Result<ChipMatrix>> GetChipsTemp() override { co_return Count("GetChipsTemp", chipsTemp); }
  Task<Result<bool>> GetCooling() override { co_return Count("GetCooling", cooling); }
  Task<Result<std::string>> GetDeviceType() override {
    co_return Count("GetDeviceType", deviceType);
  }
  Task<Result<std::vector<std::string>>> GetErrorCodes() override {
    co_return Count("GetErrorCodes", errorCodes);
  }
  Task<Result<std::vector<int64_t>>> GetFans() override { co_return Count("GetFans", fans); }
  Task<Result<std::string>> GetFirmwareVersion() override {
    co_return Count("GetFirmwareVersion", firmwareVersion);
  }
  Task<Result<std::string>> GetKernelLog() override { co_return Count("GetKernelLog", kernelLog); }
  Task<Result<bool>> GetLedInfo() override { co_return Count("GetLedInfo", led); }
  bool GetLoadingPayload() override { return Count("GetLoadingPayload", loadingPayload.load()); }
  Task<Result<std::string>> GetMacAddress() override { co_return Count("GetMacAddress", mac); }
  Task<Result<std::optional<NetworkConfig>>> GetNetworkStats() override {
    co_return Count("GetNetworkStats", network);
  }
  Task<Result<std::optional<nlohmann::json>>> GetPSUInfo() override {
    co_return Count("GetPSUInfo", psu);
  }
  Task<Result<std::string>> GetProfileOverclocking() override {
    co_return Count("GetProfileOverclocking", profile);
  }
  Task<Result<std::string>> GetSystemLog() override { co_return Count("GetSystemLog", systemLog); }
  Task<Result<std::string>> GetUptime() override { co_return Count("GetUptime", uptime); }
  Task<Status> LedOff() override { co_return Count("LedOff", action); }
  Task<Status> LedOn() override { co_return Count("LedOn", action); }
  Task<Result<std::vector<Pool>>> Pools() override { co_return Count("Pools", pools); }
  Task<Status> RebootDevice() override { co_return Count("RebootDevice", action); }
  Task<Status> RebootMiner() override { co_return Count("RebootMiner", action); }
  Task<Status> StartMining() override { co_return Count("StartMining", action); }
  Task<Status> StopMining() override { co_return Count("StopMining", action); }
  Task<Status> ToggleLed() override { co_return Count("ToggleLed", action); }

 private:
  template <class T>
  T Count(const std::string& op, const T& answer) {
    std::lock_guard lock(mu_);
    ++calls_[op];
    return answer;
  }
  Status Command(const std::string& op, const ControlRequest& r) {
    std::lock_guard lock(mu_);
    ++calls_[op];
    last_request_ = r;
    return action;
  }

  mutable std::mutex mu_;
  std::map<std::string, int> calls_;
  std::optional<ControlRequest> last_request_;
};

}  // namespace velmora::testing
