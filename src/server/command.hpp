#pragma once
// The API's handlers: authorisation, miners, settings, keys and the log.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/transport.hpp"
#include "server/types.hpp"
#include "util/result.hpp"

namespace velmora::server {

// Longest log line the log route reads; a longer one fails the read.
inline constexpr std::size_t kMaxLogLine = 64 * 1024;

// POST "/api/v1/devices/authorization" against the cloud `transport`.
void authorization(const Request& r, Response& w, serverTransportInterface& transport);
// authorization with the installed cloud client.
void authorizationHandler(const Request& r, Response& w);

// GET "/api/v1/devices/list".
void listDevicesHandler(const Request& r, Response& w);
// POST "/api/v1/devices/scan_network".
void scanNetworkHandler(const Request& r, Response& w);
// POST "/api/v1/devices/append".
void appendDevicesHandler(const Request& r, Response& w);
// DELETE "/api/v1/devices/remove".
void removeDeviceHandler(const Request& r, Response& w);
// GET "/api/v1/devices/miner_types".
void getDeviceTypesHandler(const Request& r, Response& w);
// PATCH "/api/v1/devices/change_password".
void updatePassword(const Request& r, Response& w);

// GET "/api/v1/config": the stored settings.
void getConfigHandler(const Request& r, Response& w);
// POST "/api/v1/config/update": stores clamped settings, answers, then signals a restart.
void updateConfig(const Request& r, Response& w);
// Pulls `value` into [min, max]; when it moves, `errorMessage` is appended to `response`.
void adjustValue(int64_t& value, int64_t min, int64_t max, std::string_view errorMessage,
                 std::vector<std::string>& response);
// GET "/api/v1/list_tokens".
void listTokensHandler(const Request& r, Response& w);
// DELETE "/api/v1/remove_token".
void removeToken(const Request& r, Response& w);
// GET "/api/v1/logs": the current log file, newest line first.
void logHandler(const Request& r, Response& w);
// Lines of the open file `fd` in reverse order; a line of kMaxLogLine bytes or more fails.
[[nodiscard]] Result<std::vector<std::string>> readLogFileReverse(int fd);

}  // namespace velmora::server
