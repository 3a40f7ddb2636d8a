// Vnish readings: one REST answer per reading, picked apart key by key.

#include <chrono>
#include <cmath>
#include <utility>

#include "device/cgminer/utility.hpp"
#include "device/cgminer/vnish/vnish_api.hpp"
#include "logger/logger.hpp"
#include "util/gofmt.hpp"
#include "util/json_writer.hpp"

namespace velmora::device::cgminer {

namespace {

constexpr const char* kInfoPath = "/api/v1/info";
constexpr const char* kSummaryPath = "/api/v1/summary";
constexpr const char* kStatusPath = "/api/v1/status";
constexpr const char* kChipsPath = "/api/v1/chips";

// A decoded value for the log, as compact JSON with numbers in their shortest form.
std::string Shown(const Json& v) {
  auto text = util::ToGoJson(v);
  return text ? std::move(*text) : v.dump();
}
std::string Shown(const Json* v) {
  return v == nullptr ? "null" : Shown(*v);
}

// The object under `key`, or nullptr when it is missing or not an object.
const Json* ObjectAt(const Json& obj, const char* key) {
  const Json* v = Member(obj, key);
  return v != nullptr && v->is_object() ? v : nullptr;
}

const Json* ListAt(const Json& obj, const char* key) {
  const Json* v = Member(obj, key);
  return v != nullptr && v->is_array() ? v : nullptr;
}

// "miner" of a summary answer.
Result<const Json*> SummaryMiner(const Json& summary) {
  if (const Json* miner = ObjectAt(summary, "miner")) return miner;
  return Fail("miner info not found");
}

// (min + max) / 2 of a temperature object, fraction dropped; nullopt when either is missing.
std::optional<int16_t> MidTemp(const Json& temp) {
  auto low = NumberOf(Member(temp, "min"));
  auto high = NumberOf(Member(temp, "max"));
  if (!low || !high) return std::nullopt;
  return TruncToInt16((*low + *high) / 2);
}

// A number of `chain` as a float, or 0 with the warning "<key> not found in <chain>".
float ChainFloat(const Json& chain, const char* key) {
  if (auto n = NumberOf(Member(chain, key))) return static_cast<float>(*n);
  LOG_WARN(std::string(key) + " not found in ", Shown(chain));
  return 0;
}

// One board of a summary's "miner"."chains" list, at position `pos`.
Result<Chain> ReadChain(const Json& chain, const Json& miner, size_t pos) {
  if (!chain.is_object()) return Fail("vnishGetChains error: chain item is not a map");
  Chain out;
  if (auto id = NumberOf(Member(chain, "id"))) {
    out.Index = TruncToInt16(*id);
  } else {
    LOG_WARN("id not found in ", Shown(chain));
    out.Index = static_cast<int16_t>(pos);
  }
  out.Rate = ChainFloat(chain, "hashrate_rt");
  out.Voltage = ChainFloat(chain, "voltage");
  out.Freq = ChainFloat(chain, "frequency");
  if (auto n = NumberOf(Member(chain, "power_consumption"))) {
    out.Consumption = static_cast<float>(*n);
  } else {
    LOG_WARN("power_consumption not found in ", Shown(chain));
    out.Consumption = ChainFloat(chain, "power_usage");
  }
  if (auto n = NumberOf(Member(chain, "hw_errors"))) {
    out.HWErrors = TruncToInt64(*n);
  } else {
    LOG_WARN("hw_errors not found in ", Shown(chain));
  }

  const Json* board = ObjectAt(chain, "pcb_temp");
  if (board == nullptr) {
    board = ObjectAt(miner, "pcb_temp");
    if (board != nullptr) {
      LOG_WARN("pcb_temp not found in ", Shown(chain));
    } else {
      LOG_WARN("pcb_temp not found in miner ", Shown(miner));
    }
  }
  if (board != nullptr) {
    auto mid = MidTemp(*board);
    if (!mid) return Fail("vnishGetChains error: pcb_temp min or max not found");
    out.TempBoard = *mid;
  }
  if (const Json* chip = ObjectAt(chain, "chip_temp")) {
    auto mid = MidTemp(*chip);
    if (!mid) return Fail("vnishGetChains error: chip_temp min or max not found");
    out.TempChip = *mid;
  } else {
    LOG_WARN("chip_temp not found in ", Shown(chain));
  }
  return out;
}

// The "chip_temp" number of a chip's "sensor" object, if it has one.
std::optional<double> SensorTemp(const Json& chip) {
  const Json* sensor = Member(chip, "sensor");
  if (sensor == nullptr) return std::nullopt;
  return NumberOf(Member(*sensor, "chip_temp"));
}

}  // namespace

Task<Result<std::string>> vnishGetFirmwareVersion(Cgminer& c) {
  auto info = co_await vnishGetQueryRef(c, kInfoPath);
  if (!info)
    co_return Fail(
        Error::Wrap("vnishGetFirmwareVersion error on vnishGetReadQuery\n", info.error()));
  if (auto version = TextOf(Member(**info, "fw_version"))) co_return std::move(*version);
  co_return Fail("vnishGetFirmwareVersion error: fw_version not found");
}

// {"system": {"network_status": {"mac": "02:A5:7F:00:10:01", ...}, ...}, ...}
Task<Result<std::string>> vnishGetMacAddress(Cgminer& c) {
  auto info = co_await vnishGetQueryRef(c, kInfoPath);
  if (!info) co_return Fail("error load info");
  const Json* system = ObjectAt(**info, "system");
  if (system == nullptr) co_return Fail("system not found");
  const Json* network = ObjectAt(*system, "network_status");
  if (network == nullptr) co_return Fail("network_status not found");
  auto mac = TextOf(Member(*network, "mac"));
  if (!mac) co_return Fail("mac not found");
  co_return std::move(*mac);
}

// {"miner": {"chains": [{"id": 1, "hashrate_rt": 31250.5, "voltage": 13.2, "frequency": 525,
//   "power_consumption": 1090, "hw_errors": 3, "pcb_temp": {"min": 55, "max": 62},
//   "chip_temp": {"min": 68, "max": 75}}], "pcb_temp": {...}, ...}}
Task<Result<std::vector<Chain>>> vnishGetChains(Cgminer& c) {
  auto summary = co_await vnishGetQueryRef(c, kSummaryPath);
  if (!summary) {
    co_return Fail(Error::Wrap("vnishGetChains error on vnishGetReadQuery\n", summary.error()));
  }
  auto miner = SummaryMiner(**summary);
  if (!miner) co_return Fail(miner.error());
  const Json* list = ListAt(**miner, "chains");
  if (list == nullptr) co_return Fail("chains not found");
  std::vector<Chain> chains;
  for (size_t i = 0; i < list->size(); ++i) {
    auto chain = ReadChain((*list)[i], **miner, i);
    if (!chain) co_return Fail(chain.error());
    chains.push_back(*chain);
  }
  LOG_DEBUG("chains", ChainsText(chains));
  co_return chains;
}

// {"network": {"hostname": "miner-01", "dhcp": true, "ipaddress": "...", "netmask": "...",
//   "gateway": "...", "dnsservers": ["1.1.1.1", "8.8.8.8"]}, ...}
Task<Result<std::optional<NetworkConfig>>> vnishGetNetworkStats(Cgminer& c) {
  auto settings = co_await vnishGetQueryRef(c, "/api/v1/settings");
  if (!settings) co_return Fail(settings.error());
  const Json* network = ObjectAt(**settings, "network");
  if (network == nullptr) co_return Fail("network info not found");
  NetworkConfig config;
  auto hostname = TextOf(Member(*network, "hostname"));
  if (!hostname) co_return Fail("hostname not found");
  config.Hostname = std::move(*hostname);
  const Json* dhcp = Member(*network, "dhcp");
  if (dhcp == nullptr || !dhcp->is_boolean()) co_return Fail("dhcp not found");
  config.DHCP = dhcp->get<bool>();
  auto ip = TextOf(Member(*network, "ipaddress"));
  if (!ip) co_return Fail("ipaddress not found");
  config.Ipaddress = std::move(*ip);
  auto netmask = TextOf(Member(*network, "netmask"));
  if (!netmask) co_return Fail("netmask not found");
  config.Netmask = std::move(*netmask);
  auto gateway = TextOf(Member(*network, "gateway"));
  if (!gateway) co_return Fail("gateway not found");
  config.Gateway = std::move(*gateway);
  const Json* servers = ListAt(*network, "dnsservers");
  if (servers == nullptr) co_return Fail("dnsservers not found");
  if (servers->empty()) co_return Fail("dnsservers is empty");
  auto first = TextOf(&(*servers)[0]);
  if (!first) co_return Fail("dnsservers[] to string");
  config.DNSServers = std::move(*first);
  co_return std::optional<NetworkConfig>(std::move(config));
}

// {"chains": [{"id": 1, "chips": [{"id": 0, "hashrate": 101.6, "sensor": {"chip_temp": 70}}]}]}
Task<Result<ChipMatrix>> vnishGetChips(Cgminer& c) {
  auto answer = co_await vnishGetQueryRef(c, kChipsPath);
  if (!answer) {
    co_return Fail(Error::WrapColon("vnishGetChips error on vnishGetReadQuery", answer.error()));
  }
  const Json* chains = ListAt(**answer, "chains");
  if (chains == nullptr) co_return Fail("vnishGetChips error: chains not found");
  ChipMatrix boards;
  for (const Json& chain : *chains) {
    if (!chain.is_object()) co_return Fail("vnishGetChips error: chain item is not a map");
    const Json* chips = ListAt(chain, "chips");
    if (chips == nullptr) co_return Fail("vnishGetChips error: chips not found");
    std::vector<int64_t> row;
    row.reserve(chips->size());
    for (const Json& chip : *chips) {
      if (!chip.is_object()) co_return Fail("vnishGetChips error: chip item is not a map");
      if (auto rate = NumberOf(Member(chip, "hashrate"))) {
        row.push_back(TruncToInt64(*rate));
      } else {
        StdoutLine("vnishGetChips error: hashrate not found in chip item " + Shown(chip));
        row.push_back(0);
      }
    }
    boards.push_back(std::move(row));
  }
  co_return boards;
}

// A chip without a reading shows the nearest reading before it on its board; chips before the
// first reading show the first one.
Task<Result<ChipMatrix>> vnishGetChipsTemp(Cgminer& c) {
  auto answer = co_await vnishGetQueryRef(c, kChipsPath);
  if (!answer) {
    StdoutLine(util::SprintLine("error load chips", answer.error(), "null"));
    co_return Fail(answer.error());
  }
  const Json* chains = ListAt(**answer, "chains");
  if (chains == nullptr) co_return Fail("chains not found");
  ChipMatrix boards;
  for (const Json& chain : *chains) {
    if (!chain.is_object()) co_return Fail("chain item is not a map");
    const Json* chips = ListAt(chain, "chips");
    if (chips == nullptr) co_return Fail("chips not found");
    double current = 0;
    for (const Json& chip : *chips) {
      if (!chip.is_object()) co_return Fail("chip item is not a map");
      if (auto t = SensorTemp(chip)) {
        current = *t;
        break;
      }
    }
    std::vector<int64_t> row;
    row.reserve(chips->size());
    for (const Json& chip : *chips) {
      if (auto t = SensorTemp(chip)) {
        current = *t;
      } else {
        LOG_DEBUGF("chip_temp not found in %v", Shown(Member(chip, "sensor")));
      }
      row.push_back(TruncToInt64(current));
    }
    boards.push_back(std::move(row));
  }
  co_return boards;
}

Task<Result<std::string>> vnishGetKernelLog(Cgminer& c) {
  co_return co_await vnishGetLogs(c, "/api/v1/logs/miner");
}

Task<Result<std::string>> vnishGetSystemLog(Cgminer& c) {
  co_return co_await vnishGetLogs(c, "/api/v1/logs/system");
}

Task<Result<std::vector<std::string>>> vnishGetErrorCodes(Cgminer&) {
  co_return std::vector<std::string>{};
}

Task<Result<std::optional<Json>>> vnishGetPSUInfo(Cgminer&) {
  co_return std::optional<Json>(Json::object());
}

// {"miner": {"cooling": {"fans": [{"id": 0, "rpm": 5880}], "settings": {"mode": {...}}}}}
Task<Result<std::vector<int64_t>>> vnishGetFans(Cgminer& c) {
  auto summary = co_await vnishGetQueryRef(c, kSummaryPath);
  if (!summary) co_return Fail(summary.error());
  auto miner = SummaryMiner(**summary);
  if (!miner) co_return Fail(miner.error());
  const Json* cooling = ObjectAt(**miner, "cooling");
  if (cooling == nullptr) co_return Fail("cooling not found");
  const Json* fans = ListAt(*cooling, "fans");
  if (fans == nullptr) co_return Fail("fans not found");
  std::vector<int64_t> speeds;
  for (const Json& fan : *fans) {
    if (!fan.is_object()) co_return Fail("fan item is not a map");
    auto rpm = NumberOf(Member(fan, "rpm"));
    if (!rpm) co_return Fail("speed not found");
    speeds.push_back(TruncToInt64(*rpm));
  }
  co_return speeds;
}

// {"miner": {"pools": [{"id": 0, "url": "...", "user": "...", "status": "active",
//   "accepted": 1200, "rejected": 3, "diff": "65.5K", "diffa": 7.86e7, "ls_diff": 65536}]}}
Task<Result<std::vector<Pool>>> vnishPools(Cgminer& c) {
  auto summary = co_await vnishGetQueryRef(c, kSummaryPath);
  if (!summary) co_return Fail(summary.error());
  auto miner = SummaryMiner(**summary);
  if (!miner) co_return Fail(miner.error());
  const Json* list = ListAt(**miner, "pools");
  if (list == nullptr) co_return Fail("pools not found");
  std::vector<Pool> pools;
  for (const Json& p : *list) {
    Pool pool;
    auto number = [&](const char* key) { return NumberOf(Member(p, key)); };
    auto text = [&](const char* key) { return TextOf(Member(p, key)); };
    auto accepted = number("accepted");
    if (!accepted) co_return Fail("accepted not found");
    pool.Accepted = TruncToInt64(*accepted);
    auto diffa = number("diffa");
    if (!diffa) co_return Fail("diffa not found");
    pool.AcceptedDiff = util::FormatFloatF(*diffa);
    auto id = number("id");
    if (!id) co_return Fail("id not found");
    pool.Priority = TruncToInt64(*id);
    auto rejected = number("rejected");
    if (!rejected) co_return Fail("rejected not found");
    pool.Rejected = TruncToInt64(*rejected);
    auto ls_diff = number("ls_diff");
    if (!ls_diff) co_return Fail("rejected_diff not found");
    pool.RejectedDiff = util::FormatFloatF(*ls_diff);
    auto diff = text("diff");
    if (!diff) co_return Fail("diff not found");
    pool.Diff = std::move(*diff);
    auto status = text("status");
    if (!status) co_return Fail("status not found");
    pool.Status = std::move(*status);
    auto url = text("url");
    if (!url) co_return Fail("url not found");
    pool.StratumURL = *url;
    pool.URL = std::move(*url);
    auto user = text("user");
    if (!user) co_return Fail("user not found");
    pool.User = std::move(*user);
    pools.push_back(std::move(pool));
  }
  co_return pools;
}

// {"miner_state": "mining", "miner_state_time": 90061, "find_miner": false}
Task<Result<std::string>> vnishGetUptime(Cgminer& c) {
  auto status = co_await vnishGetQueryRef(c, kStatusPath);
  if (!status) co_return Fail("error load info");
  auto seconds = NumberOf(Member(**status, "miner_state_time"));
  if (!seconds) co_return Fail("miner_state_time not found");
  co_return formatDuration(std::chrono::nanoseconds(TruncToInt64(*seconds * 1e9)));
}

// {"miner": {"miner_status": {"miner_state": "mining", ...}, ...}}; any failure reads as running.
Task<Result<bool>> vnishGetCMGStatus(Cgminer& c) {
  auto summary = co_await vnishGetQueryRef(c, kSummaryPath);
  if (!summary) co_return Fail(summary.error());
  auto miner = SummaryMiner(**summary);
  if (!miner) co_return Fail(miner.error());
  const Json* status = ObjectAt(**miner, "miner_status");
  if (status == nullptr) co_return Fail("miner_status not found");
  auto state = TextOf(Member(*status, "miner_state"));
  if (!state) co_return Fail("miner_state not found");
  co_return *state == "mining" || *state == "auto-tuning";
}

Task<Result<bool>> vnishGetLedInfo(Cgminer& c) {
  auto status = co_await vnishGetQueryRef(c, kStatusPath);
  if (!status) co_return Fail("error load info");
  const Json* lit = Member(**status, "find_miner");
  if (lit == nullptr || !lit->is_boolean()) co_return Fail("find_miner not found");
  co_return lit->get<bool>();
}

// "miner"."cooling"."settings"."mode"."name": "immersion" for a miner in a tank.
Task<Result<bool>> vnishGetCooling(Cgminer& c) {
  auto summary = co_await vnishGetQueryRef(c, kSummaryPath);
  if (!summary) {
    co_return Fail(Error::WrapColon("vnishGetCooling error on vnishGetReadQuery", summary.error()));
  }
  auto miner = SummaryMiner(**summary);
  if (!miner) co_return Fail(miner.error());
  const Json* cooling = ObjectAt(**miner, "cooling");
  if (cooling == nullptr) co_return Fail("cooling not found");
  const Json* settings = ObjectAt(*cooling, "settings");
  if (settings == nullptr) co_return Fail("settings not found");
  const Json* mode = ObjectAt(*settings, "mode");
  if (mode == nullptr) co_return Fail("mode not found");
  auto name = TextOf(Member(*mode, "name"));
  if (!name) co_return Fail("name not found");
  co_return *name == "immersion";
}

Task<Result<bool>> vnishCheckPassword(Cgminer& c) {
  if (auto st = co_await vnishUpdateBearerToken(c); !st) co_return Fail("invalid password");
  co_return true;
}

Task<Result<std::string>> vnishGetProfileOverclocking(Cgminer& c) {
  auto presets = co_await vnishGetQueryInterface(c, "/api/v1/autotune/presets");
  if (!presets) {
    co_return Fail(Error::WrapColon("vnishGetProfileOverclocking error on vnishGetReadQueryMas",
                                    presets.error()));
  }
  Json document = {{"vnish", {{"profile_data", std::move(*presets)}}}};
  auto text = util::ToGoJson(document);
  if (!text) co_return Fail(text.error());
  co_return std::move(*text);
}

}  // namespace velmora::device::cgminer
