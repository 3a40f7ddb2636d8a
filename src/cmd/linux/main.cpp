// The hub's entry point: no arguments, no configuration file.
#include "util/http_client.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>

#include "cmd/linux/entry.hpp"
#include "logger/logger.hpp"
#include "server/cloud_transport.hpp"
#include "util/event_loop.hpp"
#include "util/heap.hpp"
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
  // Left alone for months: what bursts of work freed goes back to the system once a minute.
  velmora::util::EventLoop::Default().Spawn(velmora::util::TrimHeapEvery(
      velmora::util::Clock::Steady(), std::chrono::minutes(1), nullptr));
  // _Exit: background tasks may still run; nothing is buffered that exit() would flush.
  std::_Exit(velmora::cmd::RunHub(velmora::cmd::HubServices(), std::chrono::seconds(1)));
}
