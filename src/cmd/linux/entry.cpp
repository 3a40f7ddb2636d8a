#include "cmd/linux/entry.hpp"

#include <thread>

#include "controller/controller.hpp"
#include "database/store.hpp"
#include "logger/logger.hpp"
#include "scanner/find_device.hpp"
#include "server/server.hpp"
#include "util/fault.hpp"
#include "util/gofmt.hpp"

namespace velmora::cmd {

std::string ListenAddress(const database::Config& cfg) {
  std::string host = cfg.NetworkLocalListing ? "127.0.0.1" : "0.0.0.0";
  return host + ":" + std::to_string(cfg.Port);
}

namespace {

constexpr std::chrono::milliseconds kControllerReleaseLimit{30000};

// What one pass runs with.
struct PassState {
  database::Config config;
  std::vector<database::Device> devices;
};

// Reads the settings and the miners, waiting for a store another program holds.
PassState ReadPassState(const LoopServices& s) {
  auto cfg = database::RetryWhileBusy<Result<database::Config>>("settings", s.get_config, s.sleep);
  if (!cfg) {
    LOG_ERROR("Don't have config");
    throw util::Fault(cfg.error().message());
  }
  auto devices = database::RetryWhileBusy<Result<std::vector<database::Device>>>(
      "miner list", s.get_devices, s.sleep);
  if (!devices) throw util::Fault(devices.error().message());
  return PassState{*cfg, std::move(*devices)};
}

}  // namespace

void RestartLoop(const LoopServices& s, std::optional<int> passes) {
  PassState state = ReadPassState(s);
  for (int pass = 0; !passes || pass < *passes; ++pass) {
    s.init_controller(state.config);
    s.run_controller(std::move(state.devices));
    LOG_INFO("Velmora controller started");
    const database::Config& cfg = state.config;
    std::string host = cfg.NetworkLocalListing ? "127.0.0.1" : "0.0.0.0";
    // The service may have fallen back to another port than the stored one.
    const int port = s.run_server(ListenAddress(cfg));
    if (port != 0) LOG_INFOF("Running server on host %s, on port %d", host, port);
    s.wait_restart();
    // Read while this pass still serves its miners: a held store delays the restart only.
    PassState next = ReadPassState(s);
    s.close_controller();
    LOG_INFO("Velmora controller stopped");
    s.close_server();
    LOG_INFO("Server stopped");
    state = std::move(next);
  }
}

LoopServices HubServices() {
  LoopServices s;
  s.init_controller = [](const database::Config& cfg) {
    // The last pass's routines end within their request time-out once cancelled.
    (void)controller::ReleaseController(kControllerReleaseLimit);
    controller::InitBaseController(cfg);
  };
  s.run_controller = [](std::vector<database::Device> devices) {
    controller::ControllerObj()->Run(std::move(devices));
  };
  s.close_controller = [] { controller::ControllerObj()->Close(); };
  s.get_config = []() -> Result<database::Config> {
    Result<database::Config> cfg = Fail(Error());
    try {
      cfg = database::GetConfig();
    } catch (const database::QueryFault& f) {
      cfg = Fail(f.error());
    }
    if (!cfg) LOG_ERROR("database.GetConfig return err:", cfg.error());
    return cfg;
  };
  s.get_devices = []() -> Result<std::vector<database::Device>> {
    try {
      return database::GetDevices();
    } catch (const database::QueryFault& f) {
      return Fail(f.error());
    }
  };
  s.run_server = [](const std::string& address) { return server::Run(address); };
  s.close_server = [] { server::Close(); };
  s.wait_restart = [] { (void)server::RestartChannel().Receive(); };
  return s;
}

int RunHub(const LoopServices& services, std::chrono::milliseconds fault_pause) {
  std::string description;
  std::string trace;
  try {
    // Sweeps hold one descriptor per probe.
    (void)scanner::RaiseFileLimit();
    database::InitDatabase();
    // Closes the store on every way out of the loop, before the fault is reported.
    struct CloseOnExit {
      ~CloseOnExit() { database::CloseDatabase(); }
    } close_on_exit;
    RestartLoop(services);
    return 0;
  } catch (const util::Fault& f) {
    description = f.what();
    trace = f.trace();
  } catch (const std::exception& e) {
    description = e.what();
    trace = util::StackTrace();
  } catch (...) {
    description = "unknown fault";
    trace = util::StackTrace();
  }
  LOG_ERRORF("Recovered in main: %v\nStack trace:\n%s", description, trace);
  std::this_thread::sleep_for(fault_pause);
  return 1;
}

}  // namespace velmora::cmd
