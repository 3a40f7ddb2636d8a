// Interim: the interface is final, the routines land next.
#include "controller/controller.hpp"

#include "database/store.hpp"
#include "logger/logger.hpp"
#include "util/fault.hpp"

namespace velmora::controller {
namespace {
std::mutex g_mu;
std::shared_ptr<DeviceController> g_current;
}  // namespace

void WaitGroup::Add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
}
void WaitGroup::Done() {
  std::lock_guard lock(mu_);
  if (--count_ <= 0) cv_.notify_all();
}
void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ <= 0; });
}
int WaitGroup::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

DeviceController::DeviceController(const database::Config& cfg)
    : HTTPTimeout(cfg.HTTPTimeout),
      WsWriteTimeout(cfg.WsWriteTimeout),
      PasswordVerificationTimeout(cfg.PasswordVerificationTimeout),
      RetryConnectionTimeout(cfg.RetryConnectionTimeout),
      Port(cfg.Port),
      DatabaseConf{std::chrono::milliseconds(cfg.RequestTimeout),
                   std::chrono::milliseconds(cfg.CacheLogTimeout), cfg.WhatsminerDownloadLog,
                   cfg.LoadingARP},
      st(std::make_shared<transportServer>()) {}

DeviceController::~DeviceController() = default;

void DeviceController::Run() {}
Status DeviceController::AddDevice(int64_t) { return Fail("controller is not ready"); }
void DeviceController::RemoveDevice(int64_t) {}
Status DeviceController::RestartDeviceByID(int64_t) { return Fail("MacAddress not fount"); }
void DeviceController::Close() {}
Status DeviceController::addDevice(const database::Device&) {
  return Fail("controller is not ready");
}
void DeviceController::restartDevice(const std::string&) {}
bool DeviceController::isDeviceAvailable(const std::shared_ptr<deviceContext>&) { return false; }
std::vector<database::Device> DeviceController::Devices() const { return {}; }
int DeviceController::RunningRoutines(int64_t) const { return -1; }
bool DeviceController::HasWrapper(int64_t) const { return false; }
void DeviceController::startRoutines(const std::shared_ptr<deviceContext>&) {}
void DeviceController::retryDeviceConnection(const std::shared_ptr<deviceContext>&) {}
void DeviceController::checkDeviceAvailability(const std::shared_ptr<deviceContext>&) {}

std::shared_ptr<DeviceController> newController() {
  auto cfg = database::GetConfig();
  if (!cfg) {
    LOG_ERROR("database.GetConfig return err:", cfg.error());
    throw util::Fault(cfg.error().message());
  }
  return std::make_shared<DeviceController>(*cfg);
}

void InitBaseController() { SetControllerObj(newController()); }

void SetControllerObj(std::shared_ptr<DeviceController> c) {
  std::lock_guard lock(g_mu);
  g_current = std::move(c);
}

std::shared_ptr<DeviceController> ControllerObj() {
  std::lock_guard lock(g_mu);
  return g_current;
}

}  // namespace velmora::controller
