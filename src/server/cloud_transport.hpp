#pragma once
// The web service's cloud operations backed by the cloud HTTP client.

#include <memory>

#include "server/transport.hpp"

namespace velmora::server {

// The default serverTransport: forwards each call to the cloud HTTP API.
std::shared_ptr<serverTransportInterface> NewCloudServerTransport();

}  // namespace velmora::server
