#pragma once
// The device controller: one context per managed miner, keyed by MAC, with its five routines
// (HTTP telemetry, real-time telemetry, commands, availability, password check) running as
// timer-driven tasks on the shared worker pool.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "controller/transport.hpp"
#include "database/connector.hpp"
#include "device/device.hpp"
#include "util/result.hpp"
#include "util/scheduler.hpp"

namespace velmora::controller {

// The settings the controller hands to every wrapper and driver.
using device::ConfigDevice;

// Counts running routines; Wait blocks until none is left.
class WaitGroup {
 public:
  void Add(int n);
  void Done();
  void Wait();
  [[nodiscard]] int Count() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// The fixed waits of the routines; tests shorten them, production keeps the defaults.
struct RoutineTimings {
  std::chrono::milliseconds HttpRetryWait{60000};      // after a failed HTTP telemetry run
  std::chrono::milliseconds SocketRetryWait{5000};     // after a failed real-time run
  std::chrono::milliseconds CommandCheckPeriod{5000};  // command routine's publisher check
  std::chrono::milliseconds PasswordRetryWait{60000};  // after a failed password-state store
  std::chrono::milliseconds AvailabilityPeriod{300000};
};

// One managed miner.
struct deviceContext {
  database::Device deviceInfo;
  std::shared_ptr<device::Device> deviceAPI;  // null while the miner is searched for
  util::CancelToken ctx;
  std::shared_ptr<WaitGroup> wg = std::make_shared<WaitGroup>();
  std::string channelURL;                             // guarded by mu
  std::shared_ptr<transport::RealtimeClient> client;  // guarded by mu
  std::mutex mu;
};

class DeviceController : public std::enable_shared_from_this<DeviceController> {
 public:
  explicit DeviceController(const database::Config& cfg);
  ~DeviceController();

  // Starts every stored miner, each in a background task; returns at once.
  void Run();
  // Reads miner `id` from the store and starts managing it.
  [[nodiscard]] Status AddDevice(int64_t id);
  // Stops miner `id`, waits for its routines and forgets it.
  void RemoveDevice(int64_t id);
  // Restarts miner `id` from its stored record; "MacAddress not fount" when not managed.
  [[nodiscard]] Status RestartDeviceByID(int64_t id);
  // Cancels every miner's routines; returns without waiting for them.
  void Close();

  // Starts managing `device` (fails when its MAC is managed already).
  [[nodiscard]] Status addDevice(const database::Device& device);
  // Restarts the miner stored under `mac`, holding the controller lock throughout.
  void restartDevice(const std::string& mac);
  // Whether the miner still answers at its address with its stored MAC.
  bool isDeviceAvailable(const std::shared_ptr<deviceContext>& deviceCtx);

  // Managed miners' records (for tests and diagnostics).
  [[nodiscard]] std::vector<database::Device> Devices() const;
  // Running routines of miner `id`; -1 when not managed.
  [[nodiscard]] int RunningRoutines(int64_t id) const;
  // True when miner `id` is managed with a wrapper (running, not searched for).
  [[nodiscard]] bool HasWrapper(int64_t id) const;

  std::chrono::milliseconds HTTPTimeout{0};
  std::chrono::milliseconds WsWriteTimeout{0};
  std::chrono::milliseconds PasswordVerificationTimeout{0};
  std::chrono::milliseconds RetryConnectionTimeout{0};
  int64_t Port = 0;
  ConfigDevice DatabaseConf;

  // Seams, set before Run: the cloud, the drivers' network access, the ARP search, the waits.
  std::shared_ptr<serverTransport> st;
  device::Drivers drivers;
  std::function<Result<std::vector<std::string>>(const std::string& mac)> findIPInNetwork;
  RoutineTimings timings;

 private:
  struct Routines;
  friend struct Routines;

  void startRoutines(const std::shared_ptr<deviceContext>& dc);
  void retryDeviceConnection(const std::shared_ptr<deviceContext>& dc);
  void checkDeviceAvailability(const std::shared_ptr<deviceContext>& dc);

  std::map<std::string, std::shared_ptr<deviceContext>> devices;
  mutable std::mutex mu;
};

// Reads the settings and builds an empty controller; a failed read is a fault.
std::shared_ptr<DeviceController> newController();
// Builds a new controller and makes it the current one.
void InitBaseController();
// The current controller (replaced on every pass of the entry point's loop).
std::shared_ptr<DeviceController> ControllerObj();
// Makes `c` the current controller (tests).
void SetControllerObj(std::shared_ptr<DeviceController> c);

}  // namespace velmora::controller
