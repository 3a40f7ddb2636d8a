#pragma once
// The API's handlers: authorisation, miners, settings, keys and the log.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/transport.hpp"
#include "server/types.hpp"
#include "util/result.hpp"

namespace velmora::scanner {
class Dialer;
}

namespace velmora::server {

// Log reads that may run at once; one more is answered 503.
inline constexpr int kMaxLogReads = 2;
// Bytes of the log written per piece of its answer.
inline constexpr std::size_t kLogPiece = std::size_t{64} * 1024;

// POST "/api/v1/devices/authorization" against the cloud `transport`: the first key may be
// stored by anyone; after that a new key needs a signed-in caller, and a stored key signs in.
void authorization(const Request& r, Response& w, serverTransportInterface& transport);
// authorization with the installed cloud client.
void authorizationHandler(const Request& r, Response& w);
// POST "/api/v1/sign_out": ends the caller's session.
void signOutHandler(const Request& r, Response& w);

// Identification calls a scan runs at once; results keep the sweep's order.
inline constexpr std::size_t kScanIdentifyParallel = 64;

// GET "/api/v1/devices/list": the stored miners, API keys masked.
void listDevicesHandler(const Request& r, Response& w);
// POST "/api/v1/devices/scan_network": sweeps the targets with `dialer`, identifies what answered
// and is not stored yet, and proposes a cloud miner type for each.
void scanNetwork(const Request& r, Response& w, serverTransportInterface& transport,
                 scanner::Dialer& dialer);
// scanNetwork with the installed cloud client and TCP connects on the shared event loop.
void scanNetworkHandler(const Request& r, Response& w);
// GET "/api/v1/devices/miner_types" against the cloud `transport`.
void getDeviceTypes(const Request& r, Response& w, serverTransportInterface& transport);
// getDeviceTypes with the installed cloud client.
void getDeviceTypesHandler(const Request& r, Response& w);
// POST "/api/v1/devices/append": addDevice for every entry, one answer line each.
void appendDevices(const Request& r, Response& w, serverTransportInterface& transport);
// appendDevices with the installed cloud client.
void appendDevicesHandler(const Request& r, Response& w);
// Checks, registers with the cloud, stores and hands to the controller one miner.
[[nodiscard]] Status addDevice(const std::string& apiKey, const std::string& ip,
                               const std::string& user, const std::string& password,
                               const std::string& minerType, serverTransportInterface& transport);
// DELETE "/api/v1/devices/remove": from the cloud, the store and the controller.
void removeDevice(const Request& r, Response& w, serverTransportInterface& transport);
// removeDevice with the installed cloud client.
void removeDeviceHandler(const Request& r, Response& w);
// PATCH "/api/v1/devices/change_password": stores credentials the miner accepts.
void updatePassword(const Request& r, Response& w);

// GET "/api/v1/config": the stored settings.
void getConfigHandler(const Request& r, Response& w);
// POST "/api/v1/config/update": stores the settings sent (the others keep their stored values),
// clamped, with a port the hub can listen on; answers, then signals a restart.
void updateConfig(const Request& r, Response& w);
// Pulls `value` into [min, max]; when it moves, `errorMessage` is appended to `response`.
void adjustValue(int64_t& value, int64_t min, int64_t max, std::string_view errorMessage,
                 std::vector<std::string>& response);
// GET "/api/v1/list_tokens".
void listTokensHandler(const Request& r, Response& w);
// DELETE "/api/v1/remove_token".
void removeToken(const Request& r, Response& w);
// GET "/api/v1/logs": the current log file, newest line first, streamed; at most kMaxLogReads
// at once.
void logHandler(const Request& r, Response& w);

}  // namespace velmora::server
