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

namespace velmora::testing {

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

  Status ChangeMinerConfig(const ControlRequest& r) override {
    return Command("ChangeMinerConfig", r);
  }
  Status ChangeNetworkConfig(const ControlRequest& r) override {
    return Command("ChangeNetworkConfig", r);
  }
  Status ChangeOverclock(const ControlRequest& r) override { return Command("ChangeOverclock", r); }
  Status ChangePassword(const ControlRequest& r) override { return Command("ChangePassword", r); }
  Result<bool> CheckPassword() override { return Count("CheckPassword", checkPassword); }
  Result<bool> GetCMGStatus() override { return Count("GetCMGStatus", mining); }
  Result<std::vector<Chain>> GetChains() override { return Count("GetChains", chains); }
  Result<ChipMatrix> GetChips() override { return Count("GetChips", chips); }
  Result<ChipMatrix> GetChipsTemp() override { return Count("GetChipsTemp", chipsTemp); }
  Result<bool> GetCooling() override { return Count("GetCooling", cooling); }
  Result<std::string> GetDeviceType() override { return Count("GetDeviceType", deviceType); }
  Result<std::vector<std::string>> GetErrorCodes() override {
    return Count("GetErrorCodes", errorCodes);
  }
  Result<std::vector<int64_t>> GetFans() override { return Count("GetFans", fans); }
  Result<std::string> GetFirmwareVersion() override {
    return Count("GetFirmwareVersion", firmwareVersion);
  }
  Result<std::string> GetKernelLog() override { return Count("GetKernelLog", kernelLog); }
  Result<bool> GetLedInfo() override { return Count("GetLedInfo", led); }
  bool GetLoadingPayload() override { return Count("GetLoadingPayload", loadingPayload.load()); }
  Result<std::string> GetMacAddress() override { return Count("GetMacAddress", mac); }
  Result<std::optional<NetworkConfig>> GetNetworkStats() override {
    return Count("GetNetworkStats", network);
  }
  Result<std::optional<nlohmann::json>> GetPSUInfo() override { return Count("GetPSUInfo", psu); }
  Result<std::string> GetProfileOverclocking() override {
    return Count("GetProfileOverclocking", profile);
  }
  Result<std::string> GetSystemLog() override { return Count("GetSystemLog", systemLog); }
  Result<std::string> GetUptime() override { return Count("GetUptime", uptime); }
  Status LedOff() override { return Count("LedOff", action); }
  Status LedOn() override { return Count("LedOn", action); }
  Result<std::vector<Pool>> Pools() override { return Count("Pools", pools); }
  Status RebootDevice() override { return Count("RebootDevice", action); }
  Status RebootMiner() override { return Count("RebootMiner", action); }
  Status StartMining() override { return Count("StartMining", action); }
  Status StopMining() override { return Count("StopMining", action); }
  Status ToggleLed() override { return Count("ToggleLed", action); }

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
