#pragma once
// Braiins OS firmware: the detection probe, the GraphQL login session, and the family's
// operations.

#include <string>

#include "device/cgminer/cgminer.hpp"

namespace velmora::device::cgminer {

// The login mutation; its variables are "password" and "username".
inline constexpr const char* kBraiinsAuthMutation =
    "mutation ($password: String!, $username: String!) { auth { login(username: $username, "
    "password: $password) { ... on AuthError { message }, __typename }, __typename } }";

// Detection probe: the first "VERSION" object of "version" holds a text "BOSer".
[[nodiscard]] Result<bool> braiinsIsTypeFirmware(Cgminer& c);

// Session.

// Logs in with a fresh session context; a success keeps the session for 30 minutes.
[[nodiscard]] Status braiinsAuthentication(Cgminer& c);
// Runs a query document in the session (logging in first when it has expired); answers "data".
[[nodiscard]] Result<Json> braiinsGraphQLQuery(Cgminer& c, const std::string& query);
// Runs a mutation document with its variables in the session; answers "data".
[[nodiscard]] Result<Json> braiinsGraphQLMutation(Cgminer& c, const std::string& mutation,
                                                  const Json& variables);

// Reading.
[[nodiscard]] Result<std::string> braiinsGetFirmwareVersion(Cgminer& c);
[[nodiscard]] Result<std::vector<Chain>> braiinsGetChains(Cgminer& c);
[[nodiscard]] Result<std::optional<NetworkConfig>> braiinsGetNetworkStats(Cgminer& c);
[[nodiscard]] Result<std::string> braiinsGetDeviceType(Cgminer& c);
[[nodiscard]] Result<std::string> braiinsGetMacAddress(Cgminer& c);
[[nodiscard]] Result<ChipMatrix> braiinsGetChips(Cgminer& c);
[[nodiscard]] Result<ChipMatrix> braiinsGetChipsTemp(Cgminer& c);
[[nodiscard]] Result<std::string> braiinsGetKernelLog(Cgminer& c);
[[nodiscard]] Result<std::string> braiinsGetSystemLog(Cgminer& c);
[[nodiscard]] Result<std::vector<std::string>> braiinsGetErrorCodes(Cgminer& c);
[[nodiscard]] Result<std::vector<int64_t>> braiinsGetFans(Cgminer& c);
[[nodiscard]] Result<std::optional<Json>> braiinsGetPSUInfo(Cgminer& c);
[[nodiscard]] Result<std::string> braiinsGetUptime(Cgminer& c);
[[nodiscard]] Result<bool> braiinsGetCMGStatus(Cgminer& c);
[[nodiscard]] Result<bool> braiinsGetLedInfo(Cgminer& c);
[[nodiscard]] Result<bool> braiinsGetCooling(Cgminer& c);
[[nodiscard]] Result<bool> braiinsCheckPassword(Cgminer& c);
[[nodiscard]] Result<std::string> braiinsGetProfileOverclocking(Cgminer& c);

// Control.
[[nodiscard]] Status braiinsRebootDevice(Cgminer& c);
[[nodiscard]] Status braiinsStartMining(Cgminer& c);
[[nodiscard]] Status braiinsStopMining(Cgminer& c);
[[nodiscard]] Status braiinsRebootMiner(Cgminer& c);
[[nodiscard]] Status braiinsChangePassword(Cgminer& c, const ControlRequest& r);
[[nodiscard]] Status braiinsChangeMinerConfig(Cgminer& c, const ControlRequest& r);
[[nodiscard]] Status braiinsChangeNetworkConfig(Cgminer& c, const ControlRequest& r);
[[nodiscard]] Status braiinsToggleLed(Cgminer& c);
[[nodiscard]] Status braiinsLedOn(Cgminer& c);
[[nodiscard]] Status braiinsLedOff(Cgminer& c);
[[nodiscard]] Status braiinsChangeOverclock(Cgminer& c, const ControlRequest& r);

}  // namespace velmora::device::cgminer
