// Driver selection: which driver serves a miner at an address, and the operations built on it.
#include <chrono>
#include <optional>
#include <utility>

#include "device/cgminer/cgminer.hpp"
#include "device/device.hpp"
#include "device/empty_device/empty_device.hpp"
#include "device/whatsminer/whatsminer.hpp"
#include "logger/logger.hpp"
#include "scanner/utils.hpp"
#include "util/gofmt.hpp"

namespace velmora::device {
namespace {

// Every firmware family is reached on the cgminer API port.
constexpr int kMinerPort = 4028;
// Probes and scans build their drivers with these time-outs.
constexpr std::chrono::nanoseconds kProbeTimeout = std::chrono::seconds(300);
// The probe always logs in as this user; only the final driver uses the stored one.
constexpr const char* kProbeUser = "root";
// A miner found by a scan has no stored credentials yet; the probe needs some password.
constexpr const char* kScanDummyPassword = "scan";

Drivers withDefaults(Drivers d) {
  if (!d.newCGMiner) d.newCGMiner = cgminer::NewCGMiner;
  if (!d.newWhatsminer) d.newWhatsminer = whatsminer::NewWhatsminer;
  if (!d.newEmptyDevice) d.newEmptyDevice = empty_device::NewEmptyDevice;
  if (!d.arpLookup) d.arpLookup = HostArpLookup;
  return d;
}

Error driverNotBuilt(const std::string& ip) {
  return Error(util::Sprintf("no driver built for device ip:%s", ip));
}

// What the probe learnt: the driver kind, and the driver it built to learn it (with the
// selection's fixed user, the given password and the probe time-outs) and that driver's model.
struct Probed {
  std::string kind;
  std::shared_ptr<interfaces::Miner> driver;  // null for the mock driver
  std::optional<Result<std::string>> model;   // set when the probe read it
};

Task<Result<Probed>> probe(const std::string& ip, const std::string& password, const Drivers& d) {
  if (ip == "0.0.0.0") co_return Probed{std::string(kKindEmptyDevice), nullptr, std::nullopt};

  if (auto cg = co_await d.newCGMiner(ip, kMinerPort, kProbeUser, password, kProbeTimeout,
                                      kProbeTimeout)) {
    auto type = co_await cg->GetDeviceType();
    if (type) {
      LOG_INFO(ip, " is NewCGMiner");
      co_return Probed{std::string(kKindCGMiner), std::move(cg), std::move(type)};
    }
  }

  auto wm = d.newWhatsminer(ip, kMinerPort, password, kProbeTimeout, kProbeTimeout, true);
  if (!wm) co_return Fail(driverNotBuilt(ip));
  auto type = co_await wm->GetDeviceType();
  if (type) co_return Probed{std::string(kKindWhatsminer), std::move(wm), std::move(type)};
  LOG_INFO(type.error().message());
  co_return Fail(util::Sprintf("unknown type device ip:%s", ip));
}

// The probe's own driver: the one GetDeviceInfo and CheckPassword would build next is the same.
std::shared_ptr<interfaces::Miner> probeDriver(const Drivers& d, Probed& p) {
  if (p.driver) return p.driver;
  return d.newEmptyDevice();
}

}  // namespace

Task<Result<std::string>> getDeviceType(std::string ip, std::string password, Drivers drivers) {
  auto p = co_await probe(ip, password, withDefaults(std::move(drivers)));
  if (!p) co_return Fail(p.error());
  co_return p->kind;
}

Task<Result<std::shared_ptr<Device>>> NewDevice(std::string ip, std::string user,
                                                std::string password, int64_t id,
                                                std::chrono::milliseconds timeoutRequest,
                                                std::chrono::milliseconds timeoutCacheLog,
                                                bool whatsminerDownloadLog, bool loadingARP,
                                                Drivers drivers) {
  const Drivers d = withDefaults(std::move(drivers));
  auto kind = co_await probe(ip, password, d);
  if (!kind) {
    LOG_INFO(kind.error().message());
    co_return Fail(kind.error());
  }

  ConfigDevice config{timeoutRequest, timeoutCacheLog, whatsminerDownloadLog, loadingARP};
  std::shared_ptr<interfaces::Miner> miner;
  if (kind->kind == kKindCGMiner) {
    miner = co_await d.newCGMiner(ip, kMinerPort, user, password, timeoutRequest, timeoutCacheLog);
  } else if (kind->kind == kKindWhatsminer) {
    miner = d.newWhatsminer(ip, kMinerPort, password, timeoutRequest, timeoutCacheLog,
                            whatsminerDownloadLog);
  } else {
    miner = d.newEmptyDevice();
  }
  if (!miner) {
    auto err = driverNotBuilt(ip);
    LOG_INFO(err.message());
    co_return Fail(err);
  }

  auto wrapper = std::make_shared<device>(std::move(miner), id, ip, config, d.arpLookup);
  co_await wrapper->update();
  co_return std::shared_ptr<Device>(std::move(wrapper));
}

Task<DeviceInfo> GetDeviceInfo(std::string ip, Drivers drivers) {
  const Drivers d = withDefaults(std::move(drivers));
  auto kind = co_await probe(ip, kScanDummyPassword, d);
  if (!kind) {
    LOG_INFO(kind.error().message());
    co_return DeviceInfo{.Err = kind.error()};
  }
  LOG_DEBUG("Create new device ", kind->kind, " ", ip);

  auto miner = probeDriver(d, *kind);
  if (!miner) {
    auto err = driverNotBuilt(ip);
    LOG_INFO(err.message());
    co_return DeviceInfo{.Err = err};
  }

  // Not a conditional expression: g++ 12 destroys the temporaries of a co_await inside ?: twice.
  Result<std::string> model;
  if (kind->model) {
    model = std::move(*kind->model);
  } else {
    model = co_await miner->GetDeviceType();
  }
  if (!model) {
    LOG_INFO("GetDeviceInfo,GetDeviceType: ", model.error().message());
    co_return DeviceInfo{.Err = model.error()};
  }

  if (ip != "0.0.0.0") {
    if (auto mac = co_await d.arpLookup(ip))
      co_return DeviceInfo{.Model = *model, .Mac = *mac};
    else
      LOG_DEBUG("GetDeviceInfo,GetMacAddress by scanner: ", mac.error().message());
  }
  auto mac = co_await miner->GetMacAddress();
  if (!mac) {
    LOG_INFO("GetDeviceInfo,GetMacAddress: ", mac.error().message());
    co_return DeviceInfo{.Model = *model, .Err = mac.error()};
  }
  co_return DeviceInfo{.Model = *model, .Mac = *mac};
}

Task<Result<bool>> CheckPassword(std::string ip, std::string password, Drivers drivers) {
  const Drivers d = withDefaults(std::move(drivers));
  auto kind = co_await probe(ip, password, d);
  if (!kind) {
    LOG_INFO(kind.error().message());
    co_return Fail(kind.error());
  }
  auto miner = probeDriver(d, *kind);
  if (!miner) {
    auto err = driverNotBuilt(ip);
    LOG_INFO(err.message());
    co_return Fail(err);
  }
  auto ok = co_await miner->CheckPassword();
  if (!ok) LOG_INFO("CheckPassword: ", ok.error().message());
  co_return ok;
}

}  // namespace velmora::device
