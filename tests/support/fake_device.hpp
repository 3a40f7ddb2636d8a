#pragma once
// A scripted managed miner: every operation of the device contract answers with a preset value or
// error, is counted, and may run a hook first (to block or observe), so controller and command
// logic can be tested without a wrapper or a driver. Safe to script and read from any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device/device_contract.hpp"
#include "device/interfaces/miner.hpp"
#include "util/result.hpp"

namespace velmora::testing {

class FakeDevice : public device::Device {
 public:
  using ControlRequest = device::interfaces::ControlRequest;

  // A miner with cloud identifier `id` built for address `ip`.
  explicit FakeDevice(int64_t id = 42, std::string ip = "127.0.0.1");

  // --- scripting (any time, any thread) ---
  // Makes `operation` (a contract method name, e.g. "LedOn" or "GetPayload") fail with `message`
  // from now on; throws std::invalid_argument for a name outside the contract.
  void FailWith(const std::string& operation, const std::string& message);
  // Makes `operation` succeed again.
  void Succeed(const std::string& operation);
  // Runs `hook` at the start of every call of `operation` (empty: none), outside the fake's lock.
  void SetHook(const std::string& operation, std::function<void()> hook);
  void SetPayload(std::string payload);  // GetPayload's value ("{}" at first)
  void SetProfile(std::string profile);  // GetProfileOverclocking's value ("" at first)
  void SetMac(std::string mac);          // GetMacAddress's value
  void SetCheckPassword(bool ok);        // GetCheckPassword's value (true at first)
  void SetIP(std::string ip);            // GetIP's value

  // --- records ---
  // How often `operation` was called.
  [[nodiscard]] int Calls(const std::string& operation) const;
  // Calls of every operation except GetID and GetIP.
  [[nodiscard]] int CommandCalls() const;
  // The requests handed to the Change* operations, in call order.
  [[nodiscard]] std::vector<ControlRequest> Requests(const std::string& operation) const;

  // --- the contract ---
  [[nodiscard]] Task<Status> ChangeMinerConfig(const ControlRequest& request) override;
  [[nodiscard]] Task<Status> ChangeNetworkConfig(const ControlRequest& request) override;
  [[nodiscard]] Task<Status> ChangeOverclock(const ControlRequest& request) override;
  [[nodiscard]] Task<Status> ChangePassword(const ControlRequest& request) override;
  [[nodiscard]] Task<Result<bool>> GetCheckPassword() override;
  [[nodiscard]] int64_t GetID() override;
  [[nodiscard]] std::string GetIP() override;
  [[nodiscard]] Task<Result<std::string>> GetMacAddress() override;
  [[nodiscard]] Task<Result<std::string>> GetPayload() override;
  [[nodiscard]] Task<Result<std::string>> GetProfileOverclocking() override;
  [[nodiscard]] Task<Status> LedOff() override;
  [[nodiscard]] Task<Status> LedOn() override;
  [[nodiscard]] Task<Status> RebootDevice() override;
  [[nodiscard]] Task<Status> RebootMiner() override;
  [[nodiscard]] Task<Status> StartMining() override;
  [[nodiscard]] Task<Status> StopMining() override;
  [[nodiscard]] Task<Status> ToggleLed() override;

 private:
  // Counts the call, records the request, runs the hook; the scripted error if any.
  std::optional<Error> Enter(const std::string& operation, const ControlRequest* request = nullptr);
  Status Answer(const std::string& operation, const ControlRequest* request = nullptr);
  static void Check(const std::string& operation);

  mutable std::mutex mu_;
  const int64_t id_;
  std::string ip_;
  std::string payload_ = "{}";
  std::string profile_;
  std::string mac_ = "aa:bb:cc:dd:ee:42";
  bool check_password_ = true;
  std::map<std::string, Error> errors_;
  std::map<std::string, std::function<void()>> hooks_;
  std::map<std::string, int> calls_;
  std::map<std::string, std::vector<ControlRequest>> requests_;
};

}  // namespace velmora::testing
