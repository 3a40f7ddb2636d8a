#pragma once
// The device controller: one context per managed miner, keyed by MAC, with its five routines
// (HTTP telemetry, real-time telemetry, commands, availability, password check) running as
// coroutines on the shared event loop.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "controller/transport.hpp"
#include "database/connector.hpp"
#include "device/device.hpp"
#include "util/async_mutex.hpp"
#include "util/cancel.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"
#include "util/task.hpp"

namespace velmora::controller {

// The settings the controller hands to every wrapper and driver.
using device::ConfigDevice;

// The fixed waits of the routines, as the miner's routines know them.
struct RoutineTimings {
  std::chrono::milliseconds HttpRetryWait{60000};      // after a failed HTTP telemetry run
  std::chrono::milliseconds SocketRetryWait{5000};     // after a failed real-time run
  std::chrono::milliseconds CommandCheckPeriod{5000};  // command routine's publisher check
  std::chrono::milliseconds PasswordRetryWait{60000};  // after a failed password-state store
  std::chrono::milliseconds AvailabilityPeriod{300000};
};

// One managed miner.
struct deviceContext {
  database::Device deviceInfo;                // guarded by mu
  std::shared_ptr<device::Device> deviceAPI;  // guarded by mu; null while searched for
  util::CancelToken ctx;                      // replaced under the controller lock
  std::shared_ptr<util::AsyncWaitGroup> wg = std::make_shared<util::AsyncWaitGroup>();
  std::string channelURL;                             // guarded by mu
  std::shared_ptr<transport::RealtimeClient> client;  // guarded by mu
  // Credentials set on the miner that the store did not take yet (user, password); every
  // restart tries the write again and, while it fails, runs the routines with these.
  std::optional<std::pair<std::string, std::string>> unsavedCredentials;  // guarded by mu
  // Each real-time routine's dial pace, kept across the clients it creates one after the other.
  std::shared_ptr<transport::ReconnectBackoff> publishBackoff =
      std::make_shared<transport::ReconnectBackoff>();
  std::shared_ptr<transport::ReconnectBackoff> controlBackoff =
      std::make_shared<transport::ReconnectBackoff>();
  std::mutex mu;
};

class DeviceController : public std::enable_shared_from_this<DeviceController> {
 public:
  explicit DeviceController(const database::Config& cfg);
  ~DeviceController();

  // Reads the stored miners and brings them up in the background: their wrappers are built
  // BringUpParallel at a time, then registered one at a time. Returns at once.
  void Run();
  // As Run, with the miners already read from the store.
  void Run(std::vector<database::Device> stored);
  // Reads miner `id` from the store and starts managing it.
  [[nodiscard]] Task<Status> AddDevice(int64_t id);
  // Stops miner `id`, waits for its routines and forgets it.
  [[nodiscard]] Task<void> RemoveDevice(int64_t id);
  // Restarts miner `id` from its stored record; "MacAddress not fount" when not managed.
  [[nodiscard]] Task<Status> RestartDeviceByID(int64_t id);
  // Cancels every miner's routines under the controller lock and refuses every later add (a
  // bring-up still running stops); does not wait for them.
  void Close();

  // Starts managing `device` (fails when its MAC is managed already). `built` is its wrapper
  // when the caller built it already, outside the lock.
  [[nodiscard]] Task<Status> addDevice(
      database::Device device,
      std::optional<Result<std::shared_ptr<device::Device>>> built = std::nullopt);
  // Restarts the miner stored under `mac`, holding the controller lock throughout.
  [[nodiscard]] Task<void> restartDevice(std::string mac);
  // Whether the miner still answers at its address with its stored MAC.
  [[nodiscard]] Task<bool> isDeviceAvailable(std::shared_ptr<deviceContext> deviceCtx);

  // Managed miners' records (for tests and diagnostics).
  [[nodiscard]] std::vector<database::Device> Devices() const;
  // Running routines of miner `id`; -1 when not managed.
  [[nodiscard]] int RunningRoutines(int64_t id) const;
  // Managed miners with exactly `routines` routines running, in one pass.
  [[nodiscard]] size_t CountRunning(int routines) const;
  // True when miner `id` is managed with a wrapper (running, not searched for).
  [[nodiscard]] bool HasWrapper(int64_t id) const;
  // True once every stored miner Run found has been registered (or refused).
  [[nodiscard]] bool BroughtUp() const;

  std::chrono::milliseconds HTTPTimeout{0};
  std::chrono::milliseconds WsWriteTimeout{0};
  std::chrono::milliseconds PasswordVerificationTimeout{0};
  std::chrono::milliseconds RetryConnectionTimeout{0};
  int64_t Port = 0;
  ConfigDevice DatabaseConf;

  // Seams, set before Run: the cloud, the drivers' network access, the ARP search, the clock and
  // the fixed waits.
  std::shared_ptr<serverTransport> st;
  device::Drivers drivers;
  std::function<Task<Result<std::vector<std::string>>>(std::string mac)> findIPInNetwork;
  util::Clock* clock = &util::Clock::Steady();
  RoutineTimings timings;
  // Wrappers built at once while the stored miners come up.
  size_t BringUpParallel = 64;

 private:
  struct Routines;
  friend struct Routines;

  // Starts the five routines of `dc` with its current token and wait group.
  void startRoutines(const std::shared_ptr<deviceContext>& dc);
  // Starts the search for an unreachable miner (not counted by the wait group).
  void retryDeviceConnection(const std::shared_ptr<deviceContext>& dc);
  // Builds the wrapper of a stored record with the controller's settings.
  [[nodiscard]] Task<Result<std::shared_ptr<device::Device>>> buildDevice(
      const database::Device& info);
  [[nodiscard]] Task<void> bringUp(std::vector<database::Device> stored);
  [[nodiscard]] std::shared_ptr<deviceContext> findByID(int64_t id) const;

  util::AsyncMutex lock_;          // the controller lock: add, remove, restart, close
  mutable std::mutex devices_mu_;  // guards `devices` for the plain readers
  std::map<std::string, std::shared_ptr<deviceContext>> devices;
  std::atomic<bool> brought_up_{false};
  std::atomic<bool> closed_{false};
};

// Reads the settings and builds an empty controller; a failed read is a fault.
std::shared_ptr<DeviceController> newController();
// Builds a new controller and makes it the current one.
void InitBaseController();
// As InitBaseController, with settings already read from the store.
void InitBaseController(const database::Config& cfg);
// The current controller (replaced on every pass of the entry point's loop).
std::shared_ptr<DeviceController> ControllerObj();
// Makes `c` the current controller (tests).
void SetControllerObj(std::shared_ptr<DeviceController> c);
// Lets go of the current controller and waits, at most `limit`, until its routines have ended
// and it is gone; true when it went in time (or there was none). A closed controller's routines
// end on their own: waiting for them lets the next controller reuse their memory instead of
// growing the heap beside them.
bool ReleaseController(std::chrono::milliseconds limit);

}  // namespace velmora::controller
