#include "device/device.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "logger/logger.hpp"
#include "scanner/utils.hpp"
#include "util/json_writer.hpp"
#include "version/version.hpp"

namespace velmora::device {
namespace {

using interfaces::Pool;

// Pool passwords never reach the telemetry; every pool entry carries this instead.
constexpr std::string_view kPoolPassPlaceholder = "xxx";
// The newest part of a log that is sent.
constexpr size_t kMaxLogBytes = 2000;

std::string lastBytes(std::string s) {
  if (s.size() > kMaxLogBytes) s.erase(0, s.size() - kMaxLogBytes);
  return s;
}

bool isDevFee(const std::string& url) {
  std::string lower = url;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == "devfee";
}

// Writes a logged failure and passes the result through unchanged.
template <class R>
R logged(R r) {
  if (!r) LOG_INFO(r.error().message());
  return r;
}

template <class T>
nlohmann::ordered_json listOrNull(const std::optional<T>& v) {
  if (!v) return nullptr;
  return nlohmann::ordered_json(*v);
}

}  // namespace

device::device(std::shared_ptr<interfaces::Miner> minerInfo, int64_t id, std::string ip,
               ConfigDevice config, MacLookup arpLookup)
    : minerInfo(std::move(minerInfo)),
      ID(id),
      IP(std::move(ip)),
      MinerConfig(nlohmann::json::object()),
      Config(config),
      arpLookup_(arpLookup ? std::move(arpLookup) : MacLookup(scanner::GetMacAddress)) {}

Status device::ChangeMinerConfig(const interfaces::ControlRequest& r) {
  return logged(minerInfo->ChangeMinerConfig(r));
}
Status device::ChangeNetworkConfig(const interfaces::ControlRequest& r) {
  return logged(minerInfo->ChangeNetworkConfig(r));
}
Status device::ChangeOverclock(const interfaces::ControlRequest& r) {
  return logged(minerInfo->ChangeOverclock(r));
}
Status device::ChangePassword(const interfaces::ControlRequest& r) {
  return logged(minerInfo->ChangePassword(r));
}
Result<bool> device::GetCheckPassword() {
  return logged(minerInfo->CheckPassword());
}
Result<std::string> device::GetMacAddress() {
  return minerInfo->GetMacAddress();
}
Result<std::string> device::GetProfileOverclocking() {
  return logged(minerInfo->GetProfileOverclocking());
}
Status device::LedOff() {
  return logged(minerInfo->LedOff());
}
Status device::LedOn() {
  return logged(minerInfo->LedOn());
}
Status device::RebootDevice() {
  return logged(minerInfo->RebootDevice());
}
Status device::RebootMiner() {
  return logged(minerInfo->RebootMiner());
}
Status device::StartMining() {
  return logged(minerInfo->StartMining());
}
Status device::StopMining() {
  return logged(minerInfo->StopMining());
}
Status device::ToggleLed() {
  return logged(minerInfo->ToggleLed());
}

Result<std::vector<Pool>> device::GetPools() {
  auto pools = minerInfo->Pools();
  if (!pools) return Fail(pools.error());
  // Pool holds only values, so the copy shares nothing with the driver.
  return std::vector<Pool>(*pools);
}

Result<std::string> device::GetPayload() {
  std::lock_guard lock(mu_);
  if (!minerInfo->GetLoadingPayload()) return Fail(std::string(kRestartGateError));
  updateLocked();
  return serialise();
}

void device::update() {
  std::lock_guard lock(mu_);
  updateLocked();
}

// The failure line of one step: label, ID, a blank, the error.
#define VELMORA_STEP_FAILED(label, err) LOG_INFO(label, ID, " ", (err).message())

void device::updateLocked() {
  if (auto v = minerInfo->GetFirmwareVersion()) {
    FirmwareVersion = *v;
  } else {
    VELMORA_STEP_FAILED("FirmwareVersion error", v.error());
    FirmwareVersion = "unknown";
  }

  if (auto v = minerInfo->GetChains()) {
    Chains = std::move(*v);
  } else {
    VELMORA_STEP_FAILED("Chain error", v.error());
    Chains.reset();
  }

  if (auto v = minerInfo->GetDeviceType()) {
    deviceType = *v;
  } else {
    VELMORA_STEP_FAILED("deviceType error", v.error());
    deviceType = "string";
  }

  updateMac();

  if (auto v = minerInfo->GetUptime()) {
    Uptime = *v;
  } else {
    VELMORA_STEP_FAILED("uptime error", v.error());
    Uptime = "0s";
  }

  if (auto v = GetPools()) {
    Pools = std::move(*v);
  } else {
    VELMORA_STEP_FAILED("pool error", v.error());
    Pools.clear();
  }

  if (auto v = minerInfo->GetChips()) {
    Chips = std::move(*v);
  } else {
    VELMORA_STEP_FAILED("GetChips error ", v.error());
    Chips = interfaces::ChipMatrix{};
  }

  if (auto v = minerInfo->GetChipsTemp()) {
    ChipsTemp = std::move(*v);
  } else {
    VELMORA_STEP_FAILED("GetChips temp error", v.error());
    ChipsTemp = interfaces::ChipMatrix{};
  }

  updateMinerConfig();

  if (auto v = minerInfo->GetLedInfo()) {
    MinerConfig["ledOn"] = *v;
  } else {
    VELMORA_STEP_FAILED("ledstat error", v.error());
    MinerConfig["ledOn"] = false;
  }

  if (auto v = minerInfo->GetCooling()) {
    MinerConfig["liquidCooling"] = *v;
  } else {
    VELMORA_STEP_FAILED("cooling error", v.error());
    MinerConfig["liquidCooling"] = false;
  }

  if (auto v = minerInfo->GetNetworkStats()) {
    NetworkConfig = std::move(*v);
  } else {
    VELMORA_STEP_FAILED("networkStats error", v.error());
    NetworkConfig.reset();
  }

  if (auto v = minerInfo->GetKernelLog()) {
    KernelLog = lastBytes(std::move(*v));
  } else {
    VELMORA_STEP_FAILED("kernelLog error", v.error());
    KernelLog = "kernelLog not found";
  }
  if (auto v = minerInfo->GetSystemLog()) {
    SysLog = lastBytes(std::move(*v));
  } else {
    VELMORA_STEP_FAILED("systemLog error", v.error());
    SysLog = "systemLog not found";
  }

  if (auto v = minerInfo->GetErrorCodes()) {
    ErrorCodes = std::move(*v);
  } else {
    VELMORA_STEP_FAILED("errorCodes error", v.error());
    ErrorCodes = std::vector<std::string>{};
  }

  if (auto v = minerInfo->GetFans()) {
    Fans = std::move(*v);
  } else {
    VELMORA_STEP_FAILED("GetFans error", v.error());
    Fans = std::vector<int64_t>{};
  }

  if (auto v = minerInfo->GetPSUInfo()) {
    PSUInfo = std::move(*v);
  } else {
    VELMORA_STEP_FAILED("GetPSUInfo error", v.error());
    PSUInfo = nlohmann::json{{"temp", nlohmann::json::array({0})}, {"fan", 0}};
  }

  // A failed read counts as mining: better stale boards than none.
  if (auto v = minerInfo->GetCMGStatus()) {
    if (!*v) {
      Chains = std::vector<interfaces::Chain>{};
      Pools.clear();
      Uptime = "0s";
    }
  } else {
    VELMORA_STEP_FAILED("GetCMGStatus error", v.error());
  }

  WorkerVersion = std::string(version::Version);
}

void device::updateMac() {
  if (IP == "0.0.0.0" && Config.LoadingARP) {
    if (auto m = minerInfo->GetMacAddress()) {
      Mac = *m;
    } else {
      VELMORA_STEP_FAILED("get macAddress by miner error", m.error());
      Mac = "unknown";
    }
    return;
  }
  if (auto m = arpLookup_(IP)) {
    Mac = *m;
    return;
  } else {
    VELMORA_STEP_FAILED("get macAddress by network error", m.error());
  }
  if (auto m = minerInfo->GetMacAddress()) {
    Mac = *m;
  } else {
    VELMORA_STEP_FAILED("get macAddress by miner error", m.error());
    Mac = "unknown";
  }
}

#undef VELMORA_STEP_FAILED

void device::updateMinerConfig() {
  MinerConfig = nlohmann::json::object();
  MinerConfig["string"] = "string";
  auto pools = nlohmann::json::array();
  for (const auto& p : Pools) {
    if (isDevFee(p.URL)) continue;
    if (p.URL.empty() && p.User.empty()) continue;
    pools.push_back({{"pass", kPoolPassPlaceholder}, {"url", p.URL}, {"user", p.User}});
  }
  MinerConfig["pools"] = std::move(pools);
}

Result<std::string> device::serialise() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = ID;
  j["ip"] = IP;
  j["mac"] = Mac;
  j["firmwareVersion"] = FirmwareVersion;
  j["workerVersion"] = WorkerVersion;
  j["pools"] = nlohmann::ordered_json(Pools);
  j["chains"] = listOrNull(Chains);
  j["chips"] = listOrNull(Chips);
  j["chipsTemp"] = listOrNull(ChipsTemp);
  j["errors"] = listOrNull(ErrorCodes);
  j["fans"] = listOrNull(Fans);
  // Maps are sorted (nlohmann::json), so their keys come out in ascending byte order.
  j["psu"] = PSUInfo ? nlohmann::ordered_json(*PSUInfo) : nlohmann::ordered_json(nullptr);
  j["networkConfig"] = listOrNull(NetworkConfig);
  j["minerConfig"] = nlohmann::ordered_json(MinerConfig);
  j["kernelLog"] = KernelLog;
  j["sysLog"] = SysLog;
  j["uptime"] = Uptime;
  return util::ToGoJson(j);
}

}  // namespace velmora::device
