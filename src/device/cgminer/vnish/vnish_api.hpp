#pragma once
// Vnish firmware: REST transport with a bearer token, the detection probe, and the family's
// operations.

#include <memory>
#include <mutex>
#include <string>

#include "device/cgminer/cgminer.hpp"
#include "device/cgminer/family.hpp"

namespace velmora::device::cgminer {

// What every request of one driver shares: the miner's address, the password the token is
// unlocked with, the HTTP client and the current token. Held by shared pointer so that a request
// left running alone (the static network change) keeps it alive after the driver is gone.
struct VnishSession {
  VnishSession(std::shared_ptr<util::AsyncHttpClient> client, std::string host,
               std::string password)
      : client(std::move(client)), host(std::move(host)), password(std::move(password)) {}

  const std::shared_ptr<util::AsyncHttpClient> client;
  const std::string host;
  const std::string password;

  [[nodiscard]] std::string token() const {
    std::lock_guard lock(mu);
    return bearerToken;
  }
  void setToken(std::string token) {
    std::lock_guard lock(mu);
    bearerToken = std::move(token);
  }

  mutable std::mutex mu;
  std::string bearerToken;  // guarded by mu; empty until the first successful unlock
};

// The family's session state.
struct VnishState final : FamilyState {
  explicit VnishState(Cgminer& c)
      : session(std::make_shared<VnishSession>(c.client, c.host, c.password)),
        mu(session->mu),
        bearerToken(session->bearerToken) {}
  const std::shared_ptr<VnishSession> session;
  // The session's token and its lock, under the names the driver's state gives them.
  std::mutex& mu;
  std::string& bearerToken;  // guarded by mu
};

// Transport.

// POSTs the password to "/api/v1/unlock" and stores the answer's token in bearerToken.
[[nodiscard]] Task<Status> vnishUpdateBearerToken(Cgminer& c);
// GET with the bearer token; one new token and one retry after a 401. Answers the body.
[[nodiscard]] Task<Result<std::string>> vnishGet(Cgminer& c, const std::string& path);
// vnishGet decoded as any JSON value.
[[nodiscard]] Task<Result<Json>> vnishGetQueryInterface(Cgminer& c, const std::string& path);
// vnishGetQueryInterface narrowed to an object; any other value gives null without error.
[[nodiscard]] Task<Result<Json>> vnishGetQuery(Cgminer& c, const std::string& path);
// vnishGetQuery without the copy: the answer as parsed once per update, shared by the readers.
[[nodiscard]] Task<Result<JsonRef>> vnishGetQueryRef(Cgminer& c, const std::string& path);
// POST of a JSON object with the bearer token; one new token and one retry after a 401. An
// undecodable answer gives the empty object.
[[nodiscard]] Task<Result<Json>> vnishPostQuery(Cgminer& c, const std::string& path,
                                                const Json& payload);
// vnishPostQuery on a session alone, for a request that may outlive its driver.
[[nodiscard]] Task<Result<Json>> vnishPostSession(std::shared_ptr<VnishSession> session,
                                                  std::string path, Json payload);
// GET without a token; the body as text whatever the status.
[[nodiscard]] Task<Result<std::string>> vnishGetLogs(Cgminer& c, const std::string& path);

// Detection probe and model: the text under "miner" of "/api/v1/info".
[[nodiscard]] Task<Result<std::string>> vnishGetDeviceType(Cgminer& c);

// Reading.
[[nodiscard]] Task<Result<std::string>> vnishGetFirmwareVersion(Cgminer& c);
[[nodiscard]] Task<Result<std::vector<Chain>>> vnishGetChains(Cgminer& c);
[[nodiscard]] Task<Result<std::optional<NetworkConfig>>> vnishGetNetworkStats(Cgminer& c);
[[nodiscard]] Task<Result<std::string>> vnishGetMacAddress(Cgminer& c);
[[nodiscard]] Task<Result<ChipMatrix>> vnishGetChips(Cgminer& c);
[[nodiscard]] Task<Result<ChipMatrix>> vnishGetChipsTemp(Cgminer& c);
[[nodiscard]] Task<Result<std::string>> vnishGetKernelLog(Cgminer& c);
[[nodiscard]] Task<Result<std::string>> vnishGetSystemLog(Cgminer& c);
[[nodiscard]] Task<Result<std::vector<std::string>>> vnishGetErrorCodes(Cgminer& c);
[[nodiscard]] Task<Result<std::vector<int64_t>>> vnishGetFans(Cgminer& c);
[[nodiscard]] Task<Result<std::optional<Json>>> vnishGetPSUInfo(Cgminer& c);
[[nodiscard]] Task<Result<std::vector<Pool>>> vnishPools(Cgminer& c);
[[nodiscard]] Task<Result<std::string>> vnishGetUptime(Cgminer& c);
[[nodiscard]] Task<Result<bool>> vnishGetCMGStatus(Cgminer& c);
[[nodiscard]] Task<Result<bool>> vnishGetLedInfo(Cgminer& c);
[[nodiscard]] Task<Result<bool>> vnishGetCooling(Cgminer& c);
[[nodiscard]] Task<Result<bool>> vnishCheckPassword(Cgminer& c);
[[nodiscard]] Task<Result<std::string>> vnishGetProfileOverclocking(Cgminer& c);

// Control.
[[nodiscard]] Task<Status> vnishRebootDevice(Cgminer& c);
[[nodiscard]] Task<Status> vnishStartMining(Cgminer& c);
[[nodiscard]] Task<Status> vnishStopMining(Cgminer& c);
[[nodiscard]] Task<Status> vnishRebootMiner(Cgminer& c);
[[nodiscard]] Task<Status> vnishChangePassword(Cgminer& c, const ControlRequest& r);
[[nodiscard]] Task<Status> vnishChangeMinerConfig(Cgminer& c, const ControlRequest& r);
[[nodiscard]] Task<Status> vnishChangeNetworkConfig(Cgminer& c, const ControlRequest& r);
[[nodiscard]] Task<Status> vnishToggleLed(Cgminer& c);
[[nodiscard]] Task<Status> vnishLedOn(Cgminer& c);
[[nodiscard]] Task<Status> vnishLedOff(Cgminer& c);
[[nodiscard]] Task<Status> vnishChangeOverclock(Cgminer& c, const ControlRequest& r);
[[nodiscard]] Task<Status> vnishSetProfile(Cgminer& c, const ControlRequest& r);
[[nodiscard]] Task<Status> vnishSetNewProfile(Cgminer& c, const ControlRequest& r);
[[nodiscard]] Task<Status> vnishResetSettings(Cgminer& c, const ControlRequest& r);

// The family's table and its place in detection.
extern const Operations kVnishOperations;
extern const Family kVnishFamily;

}  // namespace velmora::device::cgminer
