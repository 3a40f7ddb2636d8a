#pragma once
// Client of the cloud's HTTP API: miner registration, telemetry, removal, API-key check and the
// cached list of miner types.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "device/device_types/miner_type.hpp"
#include "util/async_http_client.hpp"
#include "util/result.hpp"
#include "util/task.hpp"

namespace velmora::transport {

// Built-in cloud API origin; VELMORA_CLOUD_API_URL replaces it.
inline constexpr std::string_view kDefaultCloudAPIURL = "https://api.velmora.cloud";
// Built-in real-time endpoint; VELMORA_CLOUD_WS_URL replaces it.
inline constexpr std::string_view kDefaultCloudWsURL =
    "wss://rt.velmora.cloud/connection/websocket";
// Environment variable naming another cloud API origin.
inline constexpr const char* kCloudAPIURLEnv = "VELMORA_CLOUD_API_URL";
// Environment variable naming another real-time endpoint.
inline constexpr const char* kCloudWsURLEnv = "VELMORA_CLOUD_WS_URL";
// Overall limit of one cloud request, so a stalled cloud cannot hold a routine or a web request.
inline constexpr std::chrono::seconds kCloudRequestTimeout{30};

// The cloud API base URL: the environment's override (trailing "/" dropped) or the built-in one.
std::string CloudAPIURL();
// The cloud real-time endpoint URL: the environment's override or the built-in one.
std::string CloudWsURL();

// Answer to a miner registration.
struct CreateDeviceResult {
  int64_t DeviceID = 0;  // "id"
  std::string JWToken;   // "token"
};

// Answer to a telemetry update.
struct SendStatsResult {
  std::string Message;  // "message"
};

// Answer to a miner removal.
struct RemoveDeviceResult {
  std::string Message;  // "message"
};

// Answer to an API-key check.
struct AuthorizationResult {
  std::string Message;        // "message"
  std::string WorkspaceName;  // "workspace_name"
};

// One cloud miner type, and the cloud's list of them (records of the device side).
using device::MinerType;
using device::MinerTypesResult;

// Optional client for one operation; null means a fresh default client.
using HttpClientPtr = std::shared_ptr<util::AsyncHttpClient>;

// A new client with the defaults cloud requests use (kCloudRequestTimeout, empty cookie jar).
HttpClientPtr NewCloudHttpClient();

// One cloud exchange: sends `payload` (no body when empty) with "Content-Type: application/json"
// and, when `apiKey` is not empty, "X-API-TOKEN"; returns the body for any status up to 400.
[[nodiscard]] Task<Result<std::string>> getResult(util::AsyncHttpClient& client, std::string method,
                                                  std::string url, std::string payload,
                                                  std::string apiKey);

// Registers a miner of cloud type `deviceType`; `payload` is sent unchanged.
[[nodiscard]] Task<Result<CreateDeviceResult>> createDevice(std::string apiKey,
                                                            std::string deviceType,
                                                            std::string payload,
                                                            HttpClientPtr client = nullptr);
// Sends one telemetry payload for miner `deviceID`.
[[nodiscard]] Task<Result<SendStatsResult>> sendState(std::string apiKey, int64_t deviceID,
                                                      std::string payload,
                                                      HttpClientPtr client = nullptr);
// Deletes miner `deviceID` in the cloud.
[[nodiscard]] Task<Result<RemoveDeviceResult>> removeDevice(std::string apiKey, int64_t deviceID,
                                                            HttpClientPtr client = nullptr);
// Checks an API key; the answer carries the message and the workspace's name.
[[nodiscard]] Task<Result<AuthorizationResult>> authorizationCheck(std::string apiKey,
                                                                   HttpClientPtr client = nullptr);
// Fetches the miner types, without the Whatsminer ones (the hub has no driver for them).
[[nodiscard]] Task<Result<MinerTypesResult>> loadMinerTypes(util::AsyncHttpClient& client);
// The process-wide cached miner types, loaded on first success; `client` serves that load.
[[nodiscard]] Task<Result<MinerTypesResult>> getMinerTypes(HttpClientPtr client = nullptr);
// Forgets the cached miner types; for tests only.
void ResetMinerTypesCacheForTesting();

}  // namespace velmora::transport
