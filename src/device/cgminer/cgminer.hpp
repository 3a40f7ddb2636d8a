#pragma once
// The multi-firmware driver: transports of every family, and an operation table that detection
// fills once with the functions of the family the miner runs.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/cgminer/api.hpp"
#include "device/interfaces/miner.hpp"
#include "util/graphql_client.hpp"
#include "util/http_client.hpp"
#include "util/result.hpp"

namespace velmora::device::cgminer {

using interfaces::Chain;
using interfaces::ChipMatrix;
using interfaces::ControlRequest;
using interfaces::NetworkConfig;
using interfaces::Pool;
using Json = nlohmann::json;
using Clock = std::chrono::system_clock;

class Cgminer;

// Operation slot types: family functions take the driver record they serve.
using FnText = Result<std::string> (*)(Cgminer&);
using FnChains = Result<std::vector<Chain>> (*)(Cgminer&);
using FnNetwork = Result<std::optional<NetworkConfig>> (*)(Cgminer&);
using FnChips = Result<ChipMatrix> (*)(Cgminer&);
using FnTexts = Result<std::vector<std::string>> (*)(Cgminer&);
using FnInts = Result<std::vector<int64_t>> (*)(Cgminer&);
using FnPSU = Result<std::optional<Json>> (*)(Cgminer&);
using FnPools = Result<std::vector<Pool>> (*)(Cgminer&);
using FnBool = Result<bool> (*)(Cgminer&);
using FnAction = Status (*)(Cgminer&);
using FnRequest = Status (*)(Cgminer&, const ControlRequest&);

// One download-cache entry.
struct cacheQuery {
  Clock::time_point ExpiredTime;
  std::string responseText;
  std::optional<Error> err;
};

// A login session that can be ended (the Braiins OS session).
struct SessionContext {
  std::atomic<bool> cancelled{false};
};

// The network tools a driver is built with; tests replace them with fakes.
struct Seams {
  std::shared_ptr<cgminer::Dialer> dialer;       // cgminer API connections
  std::shared_ptr<util::HttpClient> client;      // every HTTP request but the Digest ones
  std::shared_ptr<util::HttpClient> digest;      // the stock firmware's Digest transport
  std::shared_ptr<util::GraphQLClient> graphql;  // bound to http://<host>/graphql
};

class Cgminer final : public interfaces::Miner {
 public:
  Cgminer() = default;
  Cgminer(const Cgminer&) = delete;
  Cgminer& operator=(const Cgminer&) = delete;

  // --- record fields, in declaration order ---
  std::string host;
  int port = 0;
  std::string username;
  std::string password;
  std::shared_ptr<util::HttpClient> factoryDigestTransport;
  std::shared_ptr<cgminer::Dialer> Dialer;
  std::shared_ptr<util::HttpClient> client;
  std::string bearerToken;                                // guarded by mu
  std::map<std::string, cgminer::cacheQuery> cacheQuery;  // guarded by mu
  std::atomic<bool> ledStatus{false};
  std::chrono::nanoseconds timeoutRequest{0};
  std::chrono::nanoseconds timeoutCache{0};
  std::shared_ptr<util::GraphQLClient> clientGraphql;
  std::shared_ptr<SessionContext> ctx;  // guarded by mu
  std::function<void()> cancel;         // guarded by mu
  Clock::time_point expires;            // guarded by mu
  std::atomic<bool> isAuthenticatedMSK{false};

  // --- transport slots ---
  std::function<Result<std::string>(const std::string& path, const std::string& method,
                                    const std::optional<Json>& payload)>
      sendFactoryWriteCommand;
  std::function<Result<Json>(const std::string& command, const std::optional<Json>& parameters)>
      sendReadCGminerCommand;
  std::function<Result<Json>(const std::string& command, const std::optional<Json>& parameters)>
      sendLuxorWritableCommand;
  std::function<Result<Json>(const std::string& path)> vnishGetReadQuery;
  std::function<Result<Json>(const std::string& path)> vnishGetReadQueryMas;
  std::function<Result<Json>(const std::string& path, const Json& payload)> vnishPostWriteQuery;
  std::function<Result<std::string>(const std::string& url, const std::string& method,
                                    const Json& payload)>
      avalonWriteQuery;
  // GraphQL query: the answer's "data" member.
  std::function<Result<Json>(const std::string& query)> braiinsQuery;
  std::function<Result<Json>(const std::string& mutation, const Json& variables)> braiinsMutation;
  std::function<Result<Json>(const std::string& path)> mskGetReadQuery;
  std::function<Result<Json>(const std::string& path, const Json& payload)> mskPostWriteQuery;

  // --- operation slots, in declaration order ---
  FnText internalGetFirmwareVersion = nullptr;
  FnChains internalGetChains = nullptr;
  FnNetwork internalGetNetworkStats = nullptr;
  FnText internalGetDeviceType = nullptr;
  FnText internalGetMacAddress = nullptr;
  FnChips internalGetChips = nullptr;
  FnChips internalGetChipsTemp = nullptr;
  FnText internalGetKernelLog = nullptr;
  FnText internalGetSystemLog = nullptr;
  FnTexts internalGetErrorCodes = nullptr;
  FnInts internalGetFans = nullptr;
  FnPSU internalGetPSUInfo = nullptr;
  FnPools internalPools = nullptr;
  FnText internalGetUptime = nullptr;
  FnBool internalGetCMGStatus = nullptr;
  FnAction internalRebootDevice = nullptr;
  FnAction internalStartMining = nullptr;
  FnAction internalStopMining = nullptr;
  FnAction internalRebootMiner = nullptr;
  FnRequest internalChangePassword = nullptr;
  FnRequest internalChangeMinerConfig = nullptr;
  FnRequest internalChangeNetworkConfig = nullptr;
  FnAction internalToggleLed = nullptr;
  FnAction internalLedOn = nullptr;
  FnAction internalLedOff = nullptr;
  FnBool internalGetLedInfo = nullptr;
  FnBool internalGetCooling = nullptr;
  FnBool internalCheckPassword = nullptr;
  FnText internalGetProfileOverclocking = nullptr;
  FnRequest internalChangeOverclock = nullptr;

  // The loading gate: telemetry may be read while true.
  std::atomic<bool> loadingPayload{true};

  // Guards the session fields marked above.
  mutable std::mutex mu;

  // --- the Miner contract: each operation calls its slot ---
  Status ChangeMinerConfig(const ControlRequest& r) override {
    return internalChangeMinerConfig(*this, r);
  }
  Status ChangeNetworkConfig(const ControlRequest& r) override {
    return internalChangeNetworkConfig(*this, r);
  }
  Status ChangeOverclock(const ControlRequest& r) override {
    return internalChangeOverclock(*this, r);
  }
  Status ChangePassword(const ControlRequest& r) override {
    return internalChangePassword(*this, r);
  }
  Result<bool> CheckPassword() override { return internalCheckPassword(*this); }
  Result<bool> GetCMGStatus() override { return internalGetCMGStatus(*this); }
  Result<std::vector<Chain>> GetChains() override { return internalGetChains(*this); }
  Result<ChipMatrix> GetChips() override { return internalGetChips(*this); }
  Result<ChipMatrix> GetChipsTemp() override { return internalGetChipsTemp(*this); }
  Result<bool> GetCooling() override { return internalGetCooling(*this); }
  Result<std::string> GetDeviceType() override { return internalGetDeviceType(*this); }
  Result<std::vector<std::string>> GetErrorCodes() override { return internalGetErrorCodes(*this); }
  Result<std::vector<int64_t>> GetFans() override { return internalGetFans(*this); }
  Result<std::string> GetFirmwareVersion() override { return internalGetFirmwareVersion(*this); }
  Result<std::string> GetKernelLog() override { return internalGetKernelLog(*this); }
  Result<bool> GetLedInfo() override { return internalGetLedInfo(*this); }
  bool GetLoadingPayload() override { return loadingPayload.load(); }
  Result<std::string> GetMacAddress() override { return internalGetMacAddress(*this); }
  Result<std::optional<NetworkConfig>> GetNetworkStats() override {
    return internalGetNetworkStats(*this);
  }
  Result<std::optional<Json>> GetPSUInfo() override { return internalGetPSUInfo(*this); }
  Result<std::string> GetProfileOverclocking() override {
    return internalGetProfileOverclocking(*this);
  }
  Result<std::string> GetSystemLog() override { return internalGetSystemLog(*this); }
  Result<std::string> GetUptime() override { return internalGetUptime(*this); }
  Status LedOff() override { return internalLedOff(*this); }
  Status LedOn() override { return internalLedOn(*this); }
  Result<std::vector<Pool>> Pools() override { return internalPools(*this); }
  Status RebootDevice() override { return internalRebootDevice(*this); }
  Status RebootMiner() override { return internalRebootMiner(*this); }
  Status StartMining() override { return internalStartMining(*this); }
  // Writes "StopMining" on standard output first.
  Status StopMining() override {
    std::fputs("StopMining\n", stdout);
    return internalStopMining(*this);
  }
  Status ToggleLed() override { return internalToggleLed(*this); }

  // True when the Braiins OS session has expired.
  [[nodiscard]] bool isExpired() const {
    std::lock_guard lock(mu);
    return expires < Clock::now();
  }
  // Fills the operation table for the family the miner runs (detection; runs once).
  void setupFuncsByDeviceType();
};

// Builds a driver for `address` with the platform's network tools and runs detection.
std::shared_ptr<interfaces::Miner> NewCGMiner(const std::string& address, int port,
                                              const std::string& adminUser,
                                              const std::string& adminPassword,
                                              std::chrono::nanoseconds timeoutRequest,
                                              std::chrono::nanoseconds timeoutCacheLog);
// As NewCGMiner with given network tools (any left empty gets the platform's).
std::shared_ptr<Cgminer> NewCGMinerWith(const std::string& address, int port,
                                        const std::string& adminUser,
                                        const std::string& adminPassword,
                                        std::chrono::nanoseconds timeoutRequest,
                                        std::chrono::nanoseconds timeoutCacheLog, Seams seams);

// Uptime text from whole units, largest first: "1w 1d 0m 30s", "59s".
std::string formatDuration(std::chrono::nanoseconds d);

// Device type of a miner no probe recognised: always "device type cannot be determined".
[[nodiscard]] Result<std::string> getDeviceTypeForUnknown(Cgminer& c);

}  // namespace velmora::device::cgminer
