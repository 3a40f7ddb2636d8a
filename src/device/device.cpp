#include "device/device.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "logger/logger.hpp"
#include "scanner/arp_table.hpp"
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

Task<Result<std::string>> HostArpLookup(std::string ip) {
  co_return co_await scanner::GetMacAddressAsync(std::move(ip));
}

device::device(std::shared_ptr<interfaces::Miner> minerInfo, int64_t id, std::string ip,
               ConfigDevice config, MacLookup arpLookup)
    : minerInfo(std::move(minerInfo)),
      ID(id),
      IP(std::move(ip)),
      MinerConfig(nlohmann::json::object()),
      Config(config),
      arpLookup_(arpLookup ? std::move(arpLookup) : MacLookup(HostArpLookup)) {}

Task<Status> device::ChangeMinerConfig(const interfaces::ControlRequest& r) {
  co_return logged(co_await minerInfo->ChangeMinerConfig(r));
}
Task<Status> device::ChangeNetworkConfig(const interfaces::ControlRequest& r) {
  co_return logged(co_await minerInfo->ChangeNetworkConfig(r));
}
Task<Status> device::ChangeOverclock(const interfaces::ControlRequest& r) {
  co_return logged(co_await minerInfo->ChangeOverclock(r));
}
Task<Status> device::ChangePassword(const interfaces::ControlRequest& r) {
  co_return logged(co_await minerInfo->ChangePassword(r));
}
Task<Result<bool>> device::GetCheckPassword() {
  co_return logged(co_await minerInfo->CheckPassword());
}
Task<Result<std::string>> device::GetMacAddress() {
  return minerInfo->GetMacAddress();
}
Task<Result<std::string>> device::GetProfileOverclocking() {
  co_return logged(co_await minerInfo->GetProfileOverclocking());
}
Task<Status> device::LedOff() {
  co_return logged(co_await minerInfo->LedOff());
}
Task<Status> device::LedOn() {
  co_return logged(co_await minerInfo->LedOn());
}
Task<Status> device::RebootDevice() {
  co_return logged(co_await minerInfo->RebootDevice());
}
Task<Status> device::RebootMiner() {
  co_return logged(co_await minerInfo->RebootMiner());
}
Task<Status> device::StartMining() {
  co_return logged(co_await minerInfo->StartMining());
}
Task<Status> device::StopMining() {
  co_return logged(co_await minerInfo->StopMining());
}
Task<Status> device::ToggleLed() {
  co_return logged(co_await minerInfo->ToggleLed());
}

Task<Result<std::vector<Pool>>> device::GetPools() {
  auto pools = co_await minerInfo->Pools();
  if (!pools) co_return Fail(pools.error());
  // Pool holds only values, so the copy shares nothing with the driver.
  co_return std::vector<Pool>(*pools);
}

Task<Result<std::string>> device::GetPayload() {
  auto lock = co_await mu_.Lock();
  if (!minerInfo->GetLoadingPayload()) co_return Fail(std::string(kRestartGateError));
  co_await updateLocked();
  co_return serialise();
}

Task<void> device::update() {
  auto lock = co_await mu_.Lock();
  co_await updateLocked();
}

// The failure line of one step: label, ID, a blank, the error.
#define VELMORA_STEP_FAILED(label, err) LOG_INFO(label, ID, " ", (err).message())

Task<void> device::updateLocked() {
  // One view for the whole update: each request goes to the miner once.
  std::unique_ptr<interfaces::Miner> snapshot = minerInfo->Snapshot();
  interfaces::Miner& m = snapshot ? *snapshot : *minerInfo;

  if (auto v = co_await m.GetFirmwareVersion()) {
    FirmwareVersion = *v;
  } else {
    VELMORA_STEP_FAILED("FirmwareVersion error", v.error());
    FirmwareVersion = "unknown";
  }

  if (auto v = co_await m.GetChains()) {
    Chains = std::move(*v);
  } else {
    VELMORA_STEP_FAILED("Chain error", v.error());
    Chains.reset();
  }

  if (auto v = co_await m.GetDeviceType()) {
    deviceType = *v;
  } else {
    VELMORA_STEP_FAILED("deviceType error", v.error());
    deviceType = "string";
  }

  co_await updateMac(m);

  if (auto v = co_await m.GetUptime()) {
    Uptime = *v;
  } else {
    VELMORA_STEP_FAILED("uptime error", v.error());
    Uptime = "0s";
  }

  // Pool holds only values, so the copy shares nothing with the driver.
  if (auto v = co_await m.Pools()) {
    Pools = std::move(*v);
  } else {
    VELMORA_STEP_FAILED("pool error", v.error());
    Pools.clear();
  }

  if (auto v = co_await m.GetChips()) {
    Chips = std::move(*v);
  } else {
    VELMORA_STEP_FAILED("GetChips error ", v.error());
    Chips = interfaces::ChipMatrix{};
  }

  if (auto v = co_await m.GetChipsTemp()) {
    ChipsTemp = std::move(*v);
  } else {
    VELMORA_STEP_FAILED("GetChips temp error", v.error());
    ChipsTemp = interfaces::ChipMatrix{};
  }

  updateMinerConfig();

  if (auto v = co_await m.GetLedInfo()) {
    MinerConfig["ledOn"] = *v;
  } else {
    VELMORA_STEP_FAILED("ledstat error", v.error());
    MinerConfig["ledOn"] = false;
  }

  if (auto v = co_await m.GetCooling()) {
    MinerConfig["liquidCooling"] = *v;
  } else {
    VELMORA_STEP_FAILED("cooling error", v.error());
    MinerConfig["liquidCooling"] = false;
  }

  if (auto v = co_await m.GetNetworkStats()) {
    NetworkConfig = std::move(*v);
  } else {
    VELMORA_STEP_FAILED("networkStats error", v.error());
    NetworkConfig.reset();
  }

  if (auto v = co_await m.GetKernelLog()) {
    KernelLog = lastBytes(std::move(*v));
  } else {
    VELMORA_STEP_FAILED("kernelLog error", v.error());
    KernelLog = "kernelLog not found";
  }
  if (auto v = co_await m.GetSystemLog()) {
    SysLog = lastBytes(std::move(*v));
  } else {
    VELMORA_STEP_FAILED("systemLog error", v.error());
    SysLog = "systemLog not found";
  }

  if (auto v = co_await m.GetErrorCodes()) {
    ErrorCodes = std::move(*v);
  } else {
    VELMORA_STEP_FAILED("errorCodes error", v.error());
    ErrorCodes = std::vector<std::string>{};
  }

  if (auto v = co_await m.GetFans()) {
    Fans = std::move(*v);
  } else {
    VELMORA_STEP_FAILED("GetFans error", v.error());
    Fans = std::vector<int64_t>{};
  }

  if (auto v = co_await m.GetPSUInfo()) {
    PSUInfo = std::move(*v);
  } else {
    VELMORA_STEP_FAILED("GetPSUInfo error", v.error());
    PSUInfo = nlohmann::json{{"temp", nlohmann::json::array({0})}, {"fan", 0}};
  }

  // A failed read counts as mining: better stale boards than none.
  if (auto v = co_await m.GetCMGStatus()) {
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

Task<void> device::updateMac(interfaces::Miner& m) {
  if (IP == "0.0.0.0" && Config.LoadingARP) {
    if (auto mac = co_await m.GetMacAddress()) {
      Mac = *mac;
    } else {
      VELMORA_STEP_FAILED("get macAddress by miner error", mac.error());
      Mac = "unknown";
    }
    co_return;
  }
  if (auto mac = co_await arpLookup_(IP)) {
    Mac = *mac;
    co_return;
  } else {
    VELMORA_STEP_FAILED("get macAddress by network error", mac.error());
  }
  if (auto mac = co_await m.GetMacAddress()) {
    Mac = *mac;
  } else {
    VELMORA_STEP_FAILED("get macAddress by miner error", mac.error());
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
