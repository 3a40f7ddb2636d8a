#pragma once
// A stand-in for the cloud as the web service sees it: scripted answers, recorded calls.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "server/transport.hpp"

namespace velmora::testing {

class FakeServerTransport : public server::serverTransportInterface {
 public:
  // Scripted answers; the defaults accept every key (workspace "Farm") and know no miners.
  std::function<Result<server::AuthorizationResult>(const std::string&)> authorization =
      [](const std::string&) -> Result<server::AuthorizationResult> {
    return server::AuthorizationResult{"Authorization successful.", "Farm"};
  };
  std::function<Result<server::CreateDeviceResult>(const std::string&, const std::string&,
                                                   const std::string&)>
      create =
          [](const std::string&, const std::string&,
             const std::string&) -> Result<server::CreateDeviceResult> { return Fail("no cloud"); };
  std::function<Result<std::vector<server::MinerType>>()> miner_types =
      []() -> Result<std::vector<server::MinerType>> { return std::vector<server::MinerType>{}; };
  std::function<Result<server::RemoveDeviceResult>(const std::string&, int64_t)> remove =
      [](const std::string&, int64_t) -> Result<server::RemoveDeviceResult> {
    return Fail("no cloud");
  };

  Result<server::AuthorizationResult> AuthorizationCheck(const std::string& apiKey) override {
    Record("AuthorizationCheck " + apiKey);
    return authorization(apiKey);
  }
  Result<server::CreateDeviceResult> CreateDevice(const std::string& apiKey,
                                                  const std::string& deviceType,
                                                  const std::string& payload) override {
    Record("CreateDevice " + apiKey + " " + deviceType);
    return create(apiKey, deviceType, payload);
  }
  Result<std::vector<server::MinerType>> GetMinerTypes() override {
    Record("GetMinerTypes");
    return miner_types();
  }
  Result<server::RemoveDeviceResult> RemoveDevice(const std::string& apiKey,
                                                  int64_t deviceID) override {
    Record("RemoveDevice " + apiKey + " " + std::to_string(deviceID));
    return remove(apiKey, deviceID);
  }

  // Every call so far, as "<operation> <arguments>".
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void Record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }

  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace velmora::testing
