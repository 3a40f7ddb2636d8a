#pragma once
// Braiins OS firmware: the detection probe, the GraphQL login session, and the family's
// operations.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "device/cgminer/cgminer.hpp"
#include "device/cgminer/family.hpp"

namespace velmora::device::cgminer {

// The login mutation; its variables are "password" and "username".
inline constexpr const char* kBraiinsAuthMutation =
    "mutation ($password: String!, $username: String!) { auth { login(username: $username, "
    "password: $password) { ... on AuthError { message }, __typename }, __typename } }";

// A login session that can be ended.
struct SessionContext {
  std::atomic<bool> cancelled{false};
};

// The family's session state: the GraphQL client bound to http://<host>/graphql (sending through
// the driver's HTTP client, so its cookies and time-out apply), the login session and its expiry.
struct BraiinsState final : FamilyState {
  explicit BraiinsState(Cgminer& c);
  const std::shared_ptr<util::AsyncGraphQLClient> clientGraphql;
  std::mutex mu;
  std::shared_ptr<SessionContext> ctx;  // guarded by mu
  std::function<void()> cancel;         // guarded by mu
  // Already expired at first: one minute before the state was made.
  Clock::time_point expires;  // guarded by mu
};

// True when the Braiins OS session has expired.
[[nodiscard]] bool isExpired(Cgminer& c);

// Detection probe: the first "VERSION" object of "version" holds a text "BOSer".
[[nodiscard]] Task<Result<bool>> braiinsIsTypeFirmware(Cgminer& c);

// Session.

// Logs in with a fresh session context; a success keeps the session for 30 minutes.
[[nodiscard]] Task<Status> braiinsAuthentication(Cgminer& c);
// Runs a query document in the session (logging in first when it has expired); answers "data".
[[nodiscard]] Task<Result<Json>> braiinsGraphQLQuery(Cgminer& c, const std::string& query);
// Runs a mutation document with its variables in the session; answers "data".
[[nodiscard]] Task<Result<Json>> braiinsGraphQLMutation(Cgminer& c, const std::string& mutation,
                                                        const Json& variables);

// Reading.
[[nodiscard]] Task<Result<std::string>> braiinsGetFirmwareVersion(Cgminer& c);
[[nodiscard]] Task<Result<std::vector<Chain>>> braiinsGetChains(Cgminer& c);
[[nodiscard]] Task<Result<std::optional<NetworkConfig>>> braiinsGetNetworkStats(Cgminer& c);
[[nodiscard]] Task<Result<std::string>> braiinsGetDeviceType(Cgminer& c);
[[nodiscard]] Task<Result<std::string>> braiinsGetMacAddress(Cgminer& c);
[[nodiscard]] Task<Result<ChipMatrix>> braiinsGetChips(Cgminer& c);
[[nodiscard]] Task<Result<ChipMatrix>> braiinsGetChipsTemp(Cgminer& c);
[[nodiscard]] Task<Result<std::string>> braiinsGetKernelLog(Cgminer& c);
[[nodiscard]] Task<Result<std::string>> braiinsGetSystemLog(Cgminer& c);
[[nodiscard]] Task<Result<std::vector<std::string>>> braiinsGetErrorCodes(Cgminer& c);
[[nodiscard]] Task<Result<std::vector<int64_t>>> braiinsGetFans(Cgminer& c);
[[nodiscard]] Task<Result<std::optional<Json>>> braiinsGetPSUInfo(Cgminer& c);
[[nodiscard]] Task<Result<std::string>> braiinsGetUptime(Cgminer& c);
[[nodiscard]] Task<Result<bool>> braiinsGetCMGStatus(Cgminer& c);
[[nodiscard]] Task<Result<bool>> braiinsGetLedInfo(Cgminer& c);
[[nodiscard]] Task<Result<bool>> braiinsGetCooling(Cgminer& c);
[[nodiscard]] Task<Result<bool>> braiinsCheckPassword(Cgminer& c);
[[nodiscard]] Task<Result<std::string>> braiinsGetProfileOverclocking(Cgminer& c);

// Control.
[[nodiscard]] Task<Status> braiinsRebootDevice(Cgminer& c);
[[nodiscard]] Task<Status> braiinsStartMining(Cgminer& c);
[[nodiscard]] Task<Status> braiinsStopMining(Cgminer& c);
[[nodiscard]] Task<Status> braiinsRebootMiner(Cgminer& c);
[[nodiscard]] Task<Status> braiinsChangePassword(Cgminer& c, const ControlRequest& r);
[[nodiscard]] Task<Status> braiinsChangeMinerConfig(Cgminer& c, const ControlRequest& r);
[[nodiscard]] Task<Status> braiinsChangeNetworkConfig(Cgminer& c, const ControlRequest& r);
[[nodiscard]] Task<Status> braiinsToggleLed(Cgminer& c);
[[nodiscard]] Task<Status> braiinsLedOn(Cgminer& c);
[[nodiscard]] Task<Status> braiinsLedOff(Cgminer& c);
[[nodiscard]] Task<Status> braiinsChangeOverclock(Cgminer& c, const ControlRequest& r);

// The family's table and its place in detection.
extern const Operations kBraiinsOperations;
extern const Family kBraiinsFamily;

}  // namespace velmora::device::cgminer
