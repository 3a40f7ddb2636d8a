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
#include "util/async_mutex.hpp"
#include "util/clock.hpp"

namespace velmora::device::cgminer {

// The GraphQL documents the family sends. Each carries its name as the operation name, so logs,
// fixtures and the simulator can tell documents with the same first field apart. Variables are
// declared in ascending order of name; operator- or cloud-supplied values only ever travel as
// variables.
namespace braiins_doc {
inline constexpr const char* kAuthMutation =
    "mutation authMutation($password: String!, $username: String!) { auth { login(username: "
    "$username, password: $password) { ... on AuthError { message }, __typename }, __typename } }";
inline constexpr const char* kTypesDev = "query typesDev { bosminer { info { modelName } } }";
inline constexpr const char* kChainsQuery =
    "query chainsQuery { bosminer { info { workSolver { childSolvers { name, hwErrorMhs15M, "
    "hwDetails { frequencyMhz, voltageV }, temperatures { name, degreesC }, realHashrate { mhs5S "
    "} }, power { approxConsumptionW } } } } }";
inline constexpr const char* kNetwork =
    "query network { bos { hostname, network { ... on Dhcp { void }, ... on StaticIp { address, "
    "netmask, gateway, dnsServers } } } }";
inline constexpr const char* kMacAddress = "query macAddress { bos { macAddress } }";
inline constexpr const char* kBosminerLog = "query bosminerLog { bos { log(target: BOSMINER) } }";
inline constexpr const char* kSysLog = "query sysLog { bos { log(target: SYSLOG) } }";
inline constexpr const char* kErrorCodes =
    "query errorCodes { bos { errors { errorCodes { code } } } }";
inline constexpr const char* kFan =
    "query fan { bosminer { config { ... on BosminerConfig { fanControl { immersionModeEnabled } "
    "}, ... on BosminerConfigError { message } } } }";
inline constexpr const char* kFaultLigh = "query faultLigh { bos { faultLight } }";

inline constexpr const char* kBosminerConfig =
    "query bosminerConfig { bosminer { config { ... on BosminerConfig { groups { id, pools { id, "
    "enabled, url, user, password } } } } } }";
inline constexpr const char* kRemovePoolMutation =
    "mutation removePoolMutation($groupID: ID!, $poolID: ID!) { bosminer { config { group(id: "
    "$groupID) { ... on GroupConfigurator { removePool(id: $poolID) { ... on PoolListError { "
    "message }, ... on AttributeError { message } } } } } } }";
inline constexpr const char* kSettingsPoolCreate =
    "mutation settingsPoolCreate($enabled: Boolean!, $groupID: ID!, $password: String!, $url: "
    "String!, $user: String!) { bosminer { config { group(id: $groupID) { ... on AttributeError { "
    "message }, ... on GroupConfigurator { addPool(url: $url, user: $user, enabled: $enabled, "
    "password: $password) { ... on PoolRecordError { index, message, invalidUrl, invalidUser } } } "
    "} } } }";
inline constexpr const char* kSetPasswordMutation =
    "mutation setPasswordMutation($newPassword: String!) { bos { setPassword(newPassword: "
    "$newPassword) { __typename, ... on BosError { message } } } }";
inline constexpr const char* kSetDhcpMutation =
    "mutation setDhcpMutation { bos { network { setDhcp { ... on VoidResult { void }, ... on "
    "DhcpError { message } } } } }";
inline constexpr const char* kSetStaticIPMutation =
    "mutation setStaticIPMutation($address: String!, $dnsServers: [String!]!, $gateway: String!, "
    "$netmask: String!) { bos { network { setStaticIp(address: $address, gateway: $gateway, "
    "netmask: $netmask, dnsServers: $dnsServers) { ... on VoidResult { void }, ... on "
    "StaticIpError { message, address, netmask, gateway, dnsServers } } } } }";
inline constexpr const char* kSetFaultLightMutation =
    "mutation setFaultLightMutation($enable: Boolean!) { bos { setFaultLight(enable: $enable) { "
    "enabled } } }";
inline constexpr const char* kRebootMutation =
    "mutation rebootMutation { bos { reboot { ... on BosError { message }, __typename }, "
    "__typename } }";
inline constexpr const char* kRestartMutation =
    "mutation restartMutation { bosminer { restart { ... on BosminerError { message }, "
    "__typename }, __typename } }";
inline constexpr const char* kStartMutation =
    "mutation startMutation { bosminer { start { ... on BosminerError { message }, __typename }, "
    "__typename } }";
inline constexpr const char* kStopMutation =
    "mutation stopMutation { bosminer { stop { ... on BosminerError { message }, __typename }, "
    "__typename } }";
inline constexpr const char* kSetPowerTargetMutation =
    "mutation setPowerTargetMutation($apply: Boolean!, $input: updateAutotuningInput!) { bosminer "
    "{ config { updateAutotuning(input: $input, apply: $apply) { ... on AttributeError { message "
    "}, ... on AutotuningError { message, mode, powerTarget, hashrateTarget } } } } }";
}  // namespace braiins_doc

// The login mutation; its variables are "password" and "username".
inline constexpr const char* kBraiinsAuthMutation = braiins_doc::kAuthMutation;

// A login session that can be ended.
struct SessionContext {
  std::atomic<bool> cancelled{false};
};

// The family's session state: the GraphQL client bound to http://<host>/graphql (sending through
// the driver's HTTP client, so its cookies and time-out apply), the login session and its expiry.
struct BraiinsState final : FamilyState {
  explicit BraiinsState(Cgminer& c);
  const std::shared_ptr<util::AsyncGraphQLClient> clientGraphql;
  // Held through every request that may renew or use the session, so a reading and a command on
  // the same miner never swap the cookie jar under each other.
  util::AsyncMutex session;
  std::mutex mu;
  std::shared_ptr<SessionContext> ctx;  // guarded by mu
  std::function<void()> cancel;         // guarded by mu
  // Already expired at first: one minute before the state was made.
  Clock::time_point expires;  // guarded by mu
  // What the static-address change waits with; tests step a manual clock.
  util::Clock* waitClock = &util::Clock::Steady();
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
// Ends the session after the miner answered a reboot, stop, restart or password change: requests
// fail at once for 20 s, then the next one logs in afresh.
void braiinsCloseSession(Cgminer& c);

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
