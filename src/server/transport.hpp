#pragma once
// The cloud operations the web service needs, behind an interface so that each handler can be
// run against a stand-in for the cloud.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/device_types/miner_type.hpp"
#include "util/result.hpp"

namespace velmora::server {

// The cloud's answer to a key check.
struct AuthorizationResult {
  std::string Message;
  std::string WorkspaceName;
};

// A miner registered with the cloud: its identifier and its real-time connection token.
struct CreateDeviceResult {
  int64_t DeviceID = 0;
  std::string JWToken;  // never logged
};

// The cloud's answer to a miner removal.
struct RemoveDeviceResult {
  std::string Message;
};

// One cloud miner type.
using device::MinerType;

// The cloud as the web service's handlers use it.
class serverTransportInterface {
 public:
  virtual ~serverTransportInterface() = default;
  // Checks an API key; the cloud's message and the key's workspace name.
  [[nodiscard]] virtual Result<AuthorizationResult> AuthorizationCheck(
      const std::string& apiKey) = 0;
  // Registers a miner of type `deviceType` with its telemetry payload.
  [[nodiscard]] virtual Result<CreateDeviceResult> CreateDevice(const std::string& apiKey,
                                                                const std::string& deviceType,
                                                                const std::string& payload) = 0;
  // The cloud's (cached, filtered) miner types.
  [[nodiscard]] virtual Result<std::vector<MinerType>> GetMinerTypes() = 0;
  // Removes a miner from the cloud.
  [[nodiscard]] virtual Result<RemoveDeviceResult> RemoveDevice(const std::string& apiKey,
                                                                int64_t deviceID) = 0;
};

// Installs the cloud client the route wrappers use (the entry point does this once at start).
void SetServerTransport(std::shared_ptr<serverTransportInterface> transport);
// The installed cloud client; until one is installed, every call fails with
// "cloud client is not configured".
std::shared_ptr<serverTransportInterface> serverTransport();

}  // namespace velmora::server
