#pragma once
// The device controller: one context per managed miner with its routines.

#include <chrono>
#include <memory>

#include "database/connector.hpp"
#include "device/device.hpp"

namespace velmora::controller {

// The settings the controller hands to every wrapper and driver.
using device::ConfigDevice;

class DeviceController {
 public:
  explicit DeviceController(const database::Config& cfg);

  // Starts every stored miner in background tasks; returns at once.
  void Run();
  // Cancels every miner's routines; returns without waiting for them.
  void Close();

  std::chrono::milliseconds HTTPTimeout{0};
  std::chrono::milliseconds WsWriteTimeout{0};
  std::chrono::milliseconds PasswordVerificationTimeout{0};
  std::chrono::milliseconds RetryConnectionTimeout{0};
  ConfigDevice DatabaseConf;
  int64_t Port = 0;
};

// Reads the settings and builds an empty controller; a failed read is a fault.
std::shared_ptr<DeviceController> newController();
// Builds a new controller and makes it the current one.
void InitBaseController();
// The current controller (replaced on every pass of the entry point's loop).
std::shared_ptr<DeviceController> ControllerObj();

}  // namespace velmora::controller
