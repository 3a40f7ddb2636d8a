// The hub's entry point: no arguments, no configuration file.
#include "util/http_client.hpp"

#include <chrono>
#include <cstdlib>

#include "cmd/linux/entry.hpp"
#include "logger/logger.hpp"
#include "server/cloud_transport.hpp"
#include "util/paths.hpp"
#include "version/version.hpp"

int main(int, char** argv) {
  velmora::util::SetInvocationPath(argv[0]);
  velmora::logger::InitLogger(velmora::logger::Level::kDebug, velmora::version::Version);
  (void)velmora::util::InitCurlGlobal();
  velmora::server::SetServerTransport(velmora::server::NewCloudServerTransport());
  // _Exit: background tasks may still run; nothing is buffered that exit() would flush.
  std::_Exit(velmora::cmd::RunHub(velmora::cmd::HubServices(), std::chrono::seconds(1)));
}
