// Driver selection: which driver serves a miner at an address, and the operations built on it.
#include <chrono>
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
  if (!d.arpLookup) d.arpLookup = scanner::GetMacAddress;
  return d;
}

// The driver of `kind` with the selection's fixed user, the given password and the probe
// time-outs. Null only if a builder hands back nothing.
std::shared_ptr<interfaces::Miner> buildProbeDriver(const Drivers& d, const std::string& kind,
                                                    const std::string& ip,
                                                    const std::string& password) {
  if (kind == kKindCGMiner) {
    return d.newCGMiner(ip, kMinerPort, kProbeUser, password, kProbeTimeout, kProbeTimeout);
  }
  if (kind == kKindWhatsminer) {
    return d.newWhatsminer(ip, kMinerPort, password, kProbeTimeout, kProbeTimeout, true);
  }
  return d.newEmptyDevice();
}

Error driverNotBuilt(const std::string& ip) {
  return Error(util::Sprintf("no driver built for device ip:%s", ip));
}

Result<std::string> probe(const std::string& ip, const std::string& password, const Drivers& d) {
  if (ip == "0.0.0.0") return std::string(kKindEmptyDevice);

  if (auto cg = d.newCGMiner(ip, kMinerPort, kProbeUser, password, kProbeTimeout, kProbeTimeout)) {
    if (cg->GetDeviceType()) {
      LOG_INFO(ip, " is NewCGMiner");
      return std::string(kKindCGMiner);
    }
  }

  auto wm = d.newWhatsminer(ip, kMinerPort, password, kProbeTimeout, kProbeTimeout, true);
  if (!wm) return Fail(driverNotBuilt(ip));
  auto type = wm->GetDeviceType();
  if (type) return std::string(kKindWhatsminer);
  LOG_INFO(type.error().message());
  return Fail(util::Sprintf("unknown type device ip:%s", ip));
}

}  // namespace

Result<std::string> getDeviceType(const std::string& ip, const std::string& password,
                                  const Drivers& drivers) {
  return probe(ip, password, withDefaults(drivers));
}

Result<std::shared_ptr<Device>> NewDevice(const std::string& ip, const std::string& user,
                                          const std::string& password, int64_t id,
                                          std::chrono::milliseconds timeoutRequest,
                                          std::chrono::milliseconds timeoutCacheLog,
                                          bool whatsminerDownloadLog, bool loadingARP,
                                          const Drivers& drivers) {
  const Drivers d = withDefaults(drivers);
  auto kind = probe(ip, password, d);
  if (!kind) {
    LOG_INFO(kind.error().message());
    return Fail(kind.error());
  }

  ConfigDevice config{timeoutRequest, timeoutCacheLog, whatsminerDownloadLog, loadingARP};
  std::shared_ptr<interfaces::Miner> miner;
  if (*kind == kKindCGMiner) {
    miner = d.newCGMiner(ip, kMinerPort, user, password, timeoutRequest, timeoutCacheLog);
  } else if (*kind == kKindWhatsminer) {
    miner = d.newWhatsminer(ip, kMinerPort, password, timeoutRequest, timeoutCacheLog,
                            whatsminerDownloadLog);
  } else {
    miner = d.newEmptyDevice();
  }
  if (!miner) {
    auto err = driverNotBuilt(ip);
    LOG_INFO(err.message());
    return Fail(err);
  }

  auto wrapper = std::make_shared<device>(std::move(miner), id, ip, config, d.arpLookup);
  wrapper->update();
  return std::shared_ptr<Device>(std::move(wrapper));
}

DeviceInfo GetDeviceInfo(const std::string& ip, const Drivers& drivers) {
  const Drivers d = withDefaults(drivers);
  auto kind = probe(ip, kScanDummyPassword, d);
  if (!kind) {
    LOG_INFO(kind.error().message());
    return DeviceInfo{.Err = kind.error()};
  }
  LOG_DEBUG("Create new device ", *kind, " ", ip);

  auto miner = buildProbeDriver(d, *kind, ip, kScanDummyPassword);
  if (!miner) {
    auto err = driverNotBuilt(ip);
    LOG_INFO(err.message());
    return DeviceInfo{.Err = err};
  }

  auto model = miner->GetDeviceType();
  if (!model) {
    LOG_INFO("GetDeviceInfo,GetDeviceType: ", model.error().message());
    return DeviceInfo{.Err = model.error()};
  }

  if (ip != "0.0.0.0") {
    if (auto mac = d.arpLookup(ip))
      return DeviceInfo{.Model = *model, .Mac = *mac};
    else
      LOG_DEBUG("GetDeviceInfo,GetMacAddress by scanner: ", mac.error().message());
  }
  auto mac = miner->GetMacAddress();
  if (!mac) {
    LOG_INFO("GetDeviceInfo,GetMacAddress: ", mac.error().message());
    return DeviceInfo{.Model = *model, .Err = mac.error()};
  }
  return DeviceInfo{.Model = *model, .Mac = *mac};
}

Result<bool> CheckPassword(const std::string& ip, const std::string& password,
                           const Drivers& drivers) {
  const Drivers d = withDefaults(drivers);
  auto kind = probe(ip, password, d);
  if (!kind) {
    LOG_INFO(kind.error().message());
    return Fail(kind.error());
  }
  auto miner = buildProbeDriver(d, *kind, ip, password);
  if (!miner) {
    auto err = driverNotBuilt(ip);
    LOG_INFO(err.message());
    return Fail(err);
  }
  auto ok = miner->CheckPassword();
  if (!ok) LOG_INFO("CheckPassword: ", ok.error().message());
  return ok;
}

}  // namespace velmora::device
