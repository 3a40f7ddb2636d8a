#include "server/cloud_transport.hpp"

#include "transport/http.hpp"
#include "util/event_loop.hpp"

namespace velmora::server {
namespace {

class transportServer final : public serverTransportInterface {
 public:
  Result<AuthorizationResult> AuthorizationCheck(const std::string& apiKey) override {
    auto r = util::BlockOn(transport::authorizationCheck(apiKey));
    if (!r) return Fail(r.error());
    return AuthorizationResult{r->Message, r->WorkspaceName};
  }
  Result<CreateDeviceResult> CreateDevice(const std::string& apiKey, const std::string& deviceType,
                                          const std::string& payload) override {
    auto r = util::BlockOn(transport::createDevice(apiKey, deviceType, payload));
    if (!r) return Fail(r.error());
    return CreateDeviceResult{r->DeviceID, r->JWToken};
  }
  Result<std::vector<MinerType>> GetMinerTypes() override {
    auto r = util::BlockOn(transport::getMinerTypes());
    if (!r) return Fail(r.error());
    return std::move(*r);
  }
  Result<RemoveDeviceResult> RemoveDevice(const std::string& apiKey, int64_t deviceID) override {
    auto r = util::BlockOn(transport::removeDevice(apiKey, deviceID));
    if (!r) return Fail(r.error());
    return RemoveDeviceResult{r->Message};
  }
};

}  // namespace

std::shared_ptr<serverTransportInterface> NewCloudServerTransport() {
  return std::make_shared<transportServer>();
}

}  // namespace velmora::server
