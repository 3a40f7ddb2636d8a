// Interim controller: it reads the settings as the real one does, and manages no miner yet.
#include "controller/controller.hpp"

#include <mutex>

#include "database/store.hpp"
#include "logger/logger.hpp"
#include "util/fault.hpp"

namespace velmora::controller {
namespace {
std::mutex g_mu;
std::shared_ptr<DeviceController> g_current;
}  // namespace

DeviceController::DeviceController(const database::Config& cfg)
    : HTTPTimeout(cfg.HTTPTimeout),
      WsWriteTimeout(cfg.WsWriteTimeout),
      PasswordVerificationTimeout(cfg.PasswordVerificationTimeout),
      RetryConnectionTimeout(cfg.RetryConnectionTimeout),
      DatabaseConf{std::chrono::milliseconds(cfg.RequestTimeout),
                   std::chrono::milliseconds(cfg.CacheLogTimeout), cfg.WhatsminerDownloadLog,
                   cfg.LoadingARP},
      Port(cfg.Port) {}

void DeviceController::Run() {}

void DeviceController::Close() {}

std::shared_ptr<DeviceController> newController() {
  auto cfg = database::GetConfig();
  if (!cfg) {
    LOG_ERROR("database.GetConfig return err:", cfg.error());
    throw util::Fault(cfg.error().message());
  }
  return std::make_shared<DeviceController>(*cfg);
}

void InitBaseController() {
  auto c = newController();
  std::lock_guard lock(g_mu);
  g_current = std::move(c);
}

std::shared_ptr<DeviceController> ControllerObj() {
  std::lock_guard lock(g_mu);
  return g_current;
}

}  // namespace velmora::controller
