#pragma once
// The entry point's sequence: the restart loop and the fault path, with its collaborators
// injectable.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "database/connector.hpp"
#include "util/result.hpp"

namespace velmora::cmd {

// What the restart loop drives; main wires the real controller, store and web service.
struct LoopServices {
  // build a controller with these settings and make it current
  std::function<void(const database::Config&)> init_controller;
  // start it with the stored miners; returns at once
  std::function<void(std::vector<database::Device>)> run_controller;
  std::function<void()> close_controller;  // cancel its miners; returns at once
  std::function<Result<database::Config>()> get_config;
  std::function<Result<std::vector<database::Device>>()> get_devices;
  // waits between reads of a store another program holds
  database::Sleeper sleep = database::SleepFor;
  // start the web service; the port it listens on (0 while it has none)
  std::function<int(const std::string& address)> run_server;
  std::function<void()> close_server;
  std::function<void()> wait_restart;  // blocks until one restart signal is taken
};

// Listen address for the settings: "127.0.0.1:<port>" when listening locally, else
// "0.0.0.0:<port>".
std::string ListenAddress(const database::Config& cfg);

// Runs passes of the loop for ever, or `passes` times when given (tests). The settings and the
// miner list of a pass are read before the pass starts, the next pass's while this one still
// serves, so a store held by another program only delays a restart; a read that fails
// otherwise raises a fault.
void RestartLoop(const LoopServices& services, std::optional<int> passes = std::nullopt);

// The real services of the hub.
LoopServices HubServices();

// The whole entry point after the logger: opens the store, loops; on a fault closes the store,
// logs the fault with its stack trace, waits `fault_pause` and returns exit status 1.
int RunHub(const LoopServices& services, std::chrono::milliseconds fault_pause);

}  // namespace velmora::cmd
