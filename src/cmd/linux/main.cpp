// The hub's entry point: no arguments, no configuration file.
#include "util/http_client.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>

#include "cmd/linux/entry.hpp"
#include "logger/logger.hpp"
#include "server/cloud_transport.hpp"
#include "util/paths.hpp"
#include "version/version.hpp"

int main(int, char** argv) {
  // The hub outlives the terminal that started it: the terminal's hang-up, and standard output
  // gone with it (a write then fails instead of ending the process).
  std::signal(SIGHUP, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  velmora::util::SetInvocationPath(argv[0]);
  velmora::logger::InitLogger(velmora::logger::Level::kDebug, velmora::version::Version);
  (void)velmora::util::InitCurlGlobal();
  velmora::server::SetServerTransport(velmora::server::NewCloudServerTransport());
  // _Exit: background tasks may still run; nothing is buffered that exit() would flush.
  std::_Exit(velmora::cmd::RunHub(velmora::cmd::HubServices(), std::chrono::seconds(1)));
}
