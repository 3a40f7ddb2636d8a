// LuxOS reads: version, boards with power and voltage, network settings, fans, logs, profiles.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "device/cgminer/factory/factory_utility.hpp"
#include "device/cgminer/luxor/luxor_api.hpp"
#include "device/cgminer/utility.hpp"
#include "logger/logger.hpp"
#include "util/gofmt.hpp"
#include "util/json_writer.hpp"

namespace velmora::device::cgminer {

namespace {

constexpr int kBoards = 16;
constexpr size_t kLogLines = 30;

// The first object of the list under `key`, if the reply has a non-empty list there whose first
// element is an object.
const Json* FirstObject(const Json& reply, std::string_view key) {
  const Json* list = Member(reply, key);
  if (list == nullptr || !list->is_array() || list->empty() || !list->front().is_object()) {
    return nullptr;
  }
  return &list->front();
}

// The reply as one line of text for the log.
std::string ReplyText(const Json& reply) {
  return util::ToGoJson(reply).value_or(std::string());
}

// A per-board number; 0 with a debug line when it is missing.
double BoardNumber(const Json& stats, const std::string& key, const char* label) {
  if (auto n = NumberOf(Member(stats, key))) return *n;
  LOG_DEBUG(label, key);
  return 0;
}

// "config" read once per update by the network, MAC and cooling reads.
Task<Result<JsonRef>> Config(Cgminer& c) {
  return c.sendReadCGminerCommand("config");
}

// The last kLogLines pieces of `text` split at line feeds, each followed by a line feed.
std::string LastLines(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      break;
    }
    pieces.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  const size_t first = pieces.size() > kLogLines ? pieces.size() - kLogLines : 0;
  std::string out;
  for (size_t i = first; i < pieces.size(); ++i) {
    out += pieces[i];
    out += '\n';
  }
  return out;
}

// The firmware's log, downloaded once per update.
Task<Result<std::string>> LogText(Cgminer& c) {
  auto fetch = [&c]() { return luxorDownloadLogs(c, kLuxorLogFile); };
  co_return co_await c.Remembered<std::string>(std::string("luxor log ") + kLuxorLogFile,
                                               std::move(fetch));
}

}  // namespace

// {"VERSION":[{"LUXminer":"2024.5.1.123456","BMMiner":"3.0.0","API":"3.7",...}]}
Task<Result<std::string>> luxorGetFirmwareVersion(Cgminer& c) {
  auto reply = co_await c.sendReadCGminerCommand("version");
  if (!reply) {
    co_return Fail(
        Error::OnStep("luxorGetFirmwareVersion", "sendReadCGminerCommand", reply.error()));
  }
  const Json* version = Member(**reply, "VERSION");
  if (version == nullptr || !version->is_array() || version->empty() ||
      !version->front().is_object()) {
    co_return Fail("VERSION not found or empty");
  }
  const Json& first = version->front();
  auto lux = TextOf(Member(first, "LUXminer"));
  if (!lux) co_return Fail("LUXminer not found or empty");
  if (!lux->empty()) co_return "LUXminer." + *lux;
  auto bm = TextOf(Member(first, "BMMiner"));
  if (!bm || bm->empty()) co_return Fail("BMMiner not found or empty");
  co_return std::move(*bm);
}

// Second STATS object: "chain_rate1":"32110.25","freq1":525,"chain_hw1":12,"temp1":59,
// "temp2_1":74; then {"POWER":[{"Watts":3250}]} and {"VOLTAGE":[{"Voltage":13.2}]} per board.
Task<Result<std::vector<Chain>>> luxorGetChains(Cgminer& c) {
  auto reply = co_await c.sendReadCGminerCommand("stats");
  if (!reply) {
    co_return Fail(Error::OnStep("luxorGetChains", "sendReadCGminerCommand", reply.error()));
  }
  auto second = SecondStats(**reply);
  if (!second) co_return Fail(second.error());
  const Json& stats = **second;

  std::vector<Chain> chains;
  for (int n = 1; n <= kBoards; ++n) {
    auto rate_text = TextOf(Member(stats, util::Sprintf("chain_rate%d", n)));
    if (!rate_text || *rate_text == "0") continue;
    auto rate = GoParseFloat(*rate_text);
    if (!rate) continue;
    const double freq = BoardNumber(stats, util::Sprintf("freq%d", n), "freqStr error");
    const std::string hw_key = util::Sprintf("chain_hw%d", n);
    double hw = 0;
    if (auto v = NumberOf(Member(stats, hw_key))) {
      hw = *v;
    } else {
      LOG_DEBUG("HWErrors error", hw_key, 0);
    }
    double temp_board = 0;
    if (auto v = NumberOf(Member(stats, util::Sprintf("temp%d", n)))) {
      temp_board = *v;
    } else {
      LOG_DEBUG("tempBoard error");
    }
    double temp_chip = 0;
    if (auto v = NumberOf(Member(stats, util::Sprintf("temp2_%d", n)))) {
      temp_chip = *v;
    } else {
      LOG_DEBUG("tempChip error");
    }
    Chain chain;
    chain.Index = static_cast<int16_t>(chains.size());
    chain.Rate = static_cast<float>(*rate);
    chain.Freq = static_cast<float>(freq);
    chain.HWErrors = TruncToInt64(hw);
    chain.TempBoard = TruncToInt16(temp_board);
    chain.TempChip = TruncToInt16(temp_chip);
    chains.push_back(chain);
  }

  auto power = co_await c.sendReadCGminerCommand("power");
  if (!power) co_return Fail(power.error());
  float per_board = 0;
  if (const Json* first = FirstObject(**power, "POWER")) {
    if (auto watts = NumberOf(Member(*first, "Watts")); watts && !chains.empty()) {
      per_board = static_cast<float>(*watts) / static_cast<float>(chains.size());
    } else if (!watts) {
      LOG_ERROR("Watts not found", ReplyText(**power));
    }
  } else {
    LOG_ERROR("POWER not found", ReplyText(**power));
  }

  for (size_t j = 0; j < chains.size(); ++j) {
    chains[j].Consumption = per_board;
    Json parameter{{"parameter", std::to_string(j)}};
    auto voltage = co_await c.sendReadCGminerCommand("voltageget", std::move(parameter));
    if (!voltage) co_return Fail(voltage.error());
    if (const Json* first = FirstObject(**voltage, "VOLTAGE")) {
      if (auto v = NumberOf(Member(*first, "Voltage"))) {
        chains[j].Voltage = static_cast<float>(*v) * 100.0F;
      } else {
        LOG_ERROR("voltage not found", ReplyText(**voltage));
      }
    } else {
      LOG_ERROR("VOLTAGE not found", ReplyText(**voltage));
    }
  }
  LOG_DEBUG("chains", ChainsText(chains));
  co_return chains;
}

// {"CONFIG":[{"Hostname":"luxos","DHCP":true,"IPAddr":"10.0.0.5","Netmask":"255.255.255.0",
// "Gateway":"10.0.0.1","DNS Servers":"10.0.0.1","MACAddr":"02:4c:...","ImmersionMode":false}]}
Task<Result<std::optional<NetworkConfig>>> luxorGetNetworkStats(Cgminer& c) {
  auto reply = co_await Config(c);
  if (!reply) co_return Fail(reply.error());
  const Json* list = Member(**reply, "CONFIG");
  if (list == nullptr || !list->is_array() || list->empty()) {
    co_return Fail("CONFIG not found or empty");
  }
  const Json& config = list->front();
  if (!config.is_object()) co_return Fail("CONFIG can't convert or empty");

  NetworkConfig net;
  struct TextField {
    const char* key;
    std::string* field;
    const char* error;
  };
  auto hostname = TextOf(Member(config, "Hostname"));
  if (!hostname) co_return Fail("hostname not found or empty");
  net.Hostname = std::move(*hostname);
  const Json* dhcp = Member(config, "DHCP");
  if (dhcp == nullptr || !dhcp->is_boolean()) co_return Fail("DHCP not found or empty");
  net.DHCP = dhcp->get<bool>();
  const std::array<TextField, 4> fields = {{
      {"IPAddr", &net.Ipaddress, "IPaddress not found or empty"},
      {"Netmask", &net.Netmask, "netmask not found or empty"},
      {"Gateway", &net.Gateway, "gateway not found or empty"},
      {"DNS Servers", &net.DNSServers, "DNSServers not found or empty"},
  }};
  for (const auto& f : fields) {
    auto text = TextOf(Member(config, f.key));
    if (!text) co_return Fail(f.error);
    *f.field = std::move(*text);
  }
  co_return std::optional<NetworkConfig>(std::move(net));
}

Task<Result<std::string>> luxorGetMacAddress(Cgminer& c) {
  auto reply = co_await Config(c);
  if (!reply) {
    co_return Fail(Error::OnStep("luxorGetMacAddress", "sendReadCGminerCommand", reply.error()));
  }
  const Json* config = FirstObject(**reply, "CONFIG");
  if (config == nullptr) co_return Fail("CONFIG not found or empty");
  auto mac = TextOf(Member(*config, "MACAddr"));
  // An empty text is no address either; the caller falls back as for a missing one.
  if (!mac || mac->empty()) co_return Fail("MACAddr not found or empty");
  co_return std::move(*mac);
}

Task<Result<bool>> luxorGetCooling(Cgminer& c) {
  auto reply = co_await Config(c);
  if (!reply) co_return Fail(reply.error());
  const Json* config = FirstObject(**reply, "CONFIG");
  if (config == nullptr) co_return Fail("CONFIG not found or empty");
  const Json* immersion = Member(*config, "ImmersionMode");
  if (immersion == nullptr || !immersion->is_boolean()) {
    co_return Fail("ImmersionMode not found or empty");
  }
  co_return immersion->get<bool>();
}

// {"FANS":[{"ID":0,"RPM":5880,"Speed":100},...]}
Task<Result<std::vector<int64_t>>> luxorGetFans(Cgminer& c) {
  auto reply = co_await c.sendReadCGminerCommand("fans");
  if (!reply) {
    co_return Fail(Error::OnStep("luxorGetFans", "sendReadCGminerCommand", reply.error()));
  }
  const Json* list = Member(**reply, "FANS");
  if (list == nullptr || !list->is_array()) co_return Fail("FANS not found or empty");
  std::vector<int64_t> fans;
  for (const Json& fan : *list) {
    auto rpm = NumberOf(Member(fan, "RPM"));
    if (!rpm) co_return Fail("fan not found or empty");
    fans.push_back(TruncToInt64(*rpm));
  }
  co_return fans;
}

Task<Result<std::string>> luxorGetKernelLog(Cgminer& c) {
  auto text = co_await LogText(c);
  if (!text) {
    co_return Fail(Error::Wrap("luxorGetKernelLog error on luxorDownloadLogs ", text.error()));
  }
  co_return LastLines(*text);
}

Task<Result<std::string>> luxorGetSystemLog(Cgminer& c) {
  auto text = co_await LogText(c);
  if (!text) co_return Fail(text.error());
  co_return LastLines(*text);
}

Task<Result<bool>> luxorGetLedInfo(Cgminer& c) {
  co_return c.ledStatus().load();
}

// LuxOS takes the password on its own web login; the hub never needs it.
Task<Result<bool>> luxorCheckPassword(Cgminer&) {
  co_return true;
}

// {"PROFILES":[{"Profile Name":"default","Frequency":525,"Voltage":13.2,...}]} as it stands,
// inside {"luxor":{"profile_data":...}}.
Task<Result<std::string>> luxorGetProfileOverclocking(Cgminer& c) {
  auto reply = co_await c.sendReadCGminerCommand("profiles");
  if (!reply) {
    co_return Fail(
        Error::OnStep("luxorGetProfileOverclocking", "sendReadCGminerCommand", reply.error()));
  }
  Json document = Json::object();
  document["luxor"]["profile_data"] = **reply;
  auto text = util::ToGoJson(document);
  if (!text) {
    co_return Fail(
        Error::WrapColon("luxorGetProfileOverclocking error on json.Marshal", text.error()));
  }
  co_return std::move(*text);
}

}  // namespace velmora::device::cgminer
