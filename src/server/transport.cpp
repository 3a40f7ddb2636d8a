#include "server/transport.hpp"

#include <mutex>
#include <utility>

namespace velmora::server {
namespace {

// Stands in until the entry point installs the real cloud client.
class Unwired final : public serverTransportInterface {
 public:
  Result<AuthorizationResult> AuthorizationCheck(const std::string&) override { return Missing(); }
  Result<CreateDeviceResult> CreateDevice(const std::string&, const std::string&,
                                          const std::string&) override {
    return Missing();
  }
  Result<std::vector<MinerType>> GetMinerTypes() override { return Missing(); }
  Result<RemoveDeviceResult> RemoveDevice(const std::string&, int64_t) override {
    return Missing();
  }

 private:
  static tl::unexpected<Error> Missing() { return Fail("cloud client is not configured"); }
};

std::mutex g_mu;
std::shared_ptr<serverTransportInterface> g_transport;

}  // namespace

void SetServerTransport(std::shared_ptr<serverTransportInterface> transport) {
  std::lock_guard lock(g_mu);
  g_transport = std::move(transport);
}

std::shared_ptr<serverTransportInterface> serverTransport() {
  std::lock_guard lock(g_mu);
  if (!g_transport) g_transport = std::make_shared<Unwired>();
  return g_transport;
}

}  // namespace velmora::server
