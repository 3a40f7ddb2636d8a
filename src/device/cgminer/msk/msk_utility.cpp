// MSK readings: boards, chips, network, logs, pools and the locator light.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "device/cgminer/factory/factory_utility.hpp"
#include "device/cgminer/msk/msk_api.hpp"
#include "device/cgminer/utility.hpp"
#include "logger/logger.hpp"
#include "util/gofmt.hpp"

namespace velmora::device::cgminer {

namespace {

constexpr int kBoards = 3;
constexpr int kPoolsRead = 3;

// The board statistics of "stats": its second "STATS" entry. `op` names the failed exchange.
Task<Result<Json>> boardStats(Cgminer& c, std::string_view op) {
  auto reply = co_await c.sendReadCGminerCommand("stats");
  if (!reply) co_return Fail(Error::OnStep(op, "sendReadCGminerCommand", reply.error()));
  auto second = SecondStats(**reply);
  if (!second) co_return Fail(second.error());
  co_return **second;
}

// A board value given as a text or a number; absent or of another type it reads as "0". A text
// that does not parse is logged with `warning` and `label` and reads as 0.
double boardDecimal(const Json& stats, const std::string& key, const char* warning,
                    const char* label) {
  const std::string text = TextOrFixed(Member(stats, key)).value_or("0");
  auto value = GoParseFloat(text);
  if (!value) {
    LOG_WARN(warning, value.error(), label, key, text);
    return 0;
  }
  return *value;
}

// A board number; logged with `warning` and read as 0 when it is missing.
double boardNumber(const Json& stats, const std::string& key, const char* warning) {
  if (auto n = NumberOf(Member(stats, key))) return *n;
  LOG_WARN(warning, key);
  return 0;
}

// strconv.Atoi's error for a text that is not a decimal integer.
Error atoiError(std::string_view part) {
  return Error("strconv.Atoi: parsing " + GoQuote(part) + ": invalid syntax");
}

// The average of a temperature text such as "60-62-64", in 16-bit arithmetic as the firmware's
// readers compute it; a part that is not an integer counts as 0.
int16_t averageTemperature(std::string_view text) {
  int16_t sum = 0;
  int16_t parts = 0;
  while (true) {
    const size_t dash = text.find('-');
    const std::string_view part = text.substr(0, dash);
    auto value = GoAtoi(part);
    if (!value) LOG_ERRORLN("conversion error:", atoiError(part));
    sum = static_cast<int16_t>(sum + static_cast<int16_t>(value.value_or(0)));
    parts = static_cast<int16_t>(parts + 1);
    if (dash == std::string_view::npos) break;
    text.remove_prefix(dash + 1);
  }
  return static_cast<int16_t>(sum / parts);
}

// A board temperature text, or empty (after a warning) when the key holds none.
std::string temperatureText(const Json& stats, const std::string& key, const char* warning) {
  if (auto t = TextOf(Member(stats, key))) return std::move(*t);
  LOG_WARN(warning, key);
  return "";
}

// The power per board of "/api/info_v1": {"power":{"result":[[0,3412.5],[1,3398.1],...]}}.
Result<std::vector<double>> boardPowers(const Json& info) {
  const Json* power = Member(info, "power");
  if (power == nullptr || !power->is_object()) return Fail("POWER not found or empty");
  const Json* result = Member(*power, "result");
  if (result == nullptr || !result->is_array()) return Fail("RESULT not found or empty");
  std::vector<double> out;
  for (const Json& entry : *result) {
    if (entry.is_array() && entry.size() == 2 && entry[1].is_number()) {
      out.push_back(entry[1].get<double>());
    }
  }
  return out;
}

std::string key(const char* name, int n) {
  return name + std::to_string(n);
}

}  // namespace

// Second STATS entry of an L model: "chain_rate1":"3160.41","chain_vol1":1390,"freq1":800,
// "chain_hw1":0,"temp1":61,"temp2_1":66,"chain_acs1":"oooo oooo",...
Task<Result<std::vector<Chain>>> mskGetChainsL(Cgminer& c) {
  auto stats = co_await boardStats(c, "mskGetChainsL");
  if (!stats) co_return Fail(stats.error());
  auto info = co_await mskGetQuery(c, "/api/info_v1");
  if (!info) co_return Fail(Error::OnStep("mskGetChainsL", "mskGetReadQuery", info.error()));
  auto powers = boardPowers(*info);
  if (!powers) co_return Fail(powers.error());

  std::vector<Chain> chains;
  for (int n = 1; n <= kBoards; ++n) {
    Chain chain;
    chain.Index = static_cast<int16_t>(n - 1);
    chain.Rate = static_cast<float>(
        boardDecimal(*stats, key("chain_rate", n), "rateReal error", "rate ") * 1000);
    chain.Voltage = static_cast<float>(
        boardDecimal(*stats, key("chain_vol", n), "volReal error", "voltage ") / 10);
    chain.Freq = static_cast<float>(boardNumber(*stats, key("freq", n), "freqStr error"));
    if (static_cast<size_t>(n) <= powers->size()) {
      chain.Consumption = static_cast<float>((*powers)[n - 1]);
    }
    chain.HWErrors = TruncToInt64(boardNumber(*stats, key("chain_hw", n), "HWErrors error"));
    chain.TempBoard = TruncToInt16(boardNumber(*stats, key("temp", n), "tempBoard error"));
    chain.TempChip = TruncToInt16(boardNumber(*stats, key("temp2_", n), "tempChip error"));
    chains.push_back(chain);
  }
  LOG_DEBUG("chains", ChainsText(chains));
  co_return chains;
}

// Second STATS entry of an S or T model: "chain_rate1":"1098.5","chain_voltage1":"134.2",
// "chain_power1":1100,"temp_pcb1":"60-62-64","temp_chip1":"70-72-74",...
Task<Result<std::vector<Chain>>> mskGetChainsS(Cgminer& c) {
  auto stats = co_await boardStats(c, "mskGetChainsS");
  if (!stats) co_return Fail(stats.error());

  std::vector<Chain> chains;
  for (int n = 1; n <= kBoards; ++n) {
    Chain chain;
    chain.Index = static_cast<int16_t>(n - 1);
    chain.Rate = static_cast<float>(
        boardDecimal(*stats, key("chain_rate", n), "rateReal error", "rate ") / 10);
    chain.Voltage = static_cast<float>(
        boardDecimal(*stats, key("chain_voltage", n), "volReal error", "voltage ") / 10 * 100);
    chain.Freq = static_cast<float>(boardNumber(*stats, key("freq", n), "freqStr error"));
    chain.Consumption =
        static_cast<float>(boardNumber(*stats, key("chain_power", n), "consumKey error"));
    chain.HWErrors = TruncToInt64(boardNumber(*stats, key("chain_hw", n), "HWErrors error"));
    chain.TempBoard =
        averageTemperature(temperatureText(*stats, key("temp_pcb", n), "tempBoard error"));
    chain.TempChip =
        averageTemperature(temperatureText(*stats, key("temp_chip", n), "tempChip error"));
    chains.push_back(chain);
  }
  LOG_DEBUG("chains", ChainsText(chains));
  co_return chains;
}

// Second STATS entry: "chain_acs1":"oooo oooo","chain_rate1":"3160.41" (MH/s).
Task<Result<ChipMatrix>> mskGetChips(Cgminer& c) {
  auto stats = co_await boardStats(c, "mskGetChips");
  if (!stats) co_return Fail(stats.error());

  ChipMatrix boards;
  for (int n = 1; n <= kBoards; ++n) {
    std::string chips = TextOf(Member(*stats, key("chain_acs", n))).value_or("");
    std::erase(chips, ' ');
    if (chips.empty()) continue;
    const std::string rate_text = TextOrFixed(Member(*stats, key("chain_rate", n))).value_or("0");
    const double rate = GoParseFloat(rate_text).value_or(0);
    const auto working = static_cast<double>(std::count(chips.begin(), chips.end(), 'o'));
    std::vector<int64_t> row;
    row.reserve(chips.size());
    for (char chip : chips) row.push_back(chip == 'o' ? TruncToInt64(rate * 1000 / working) : 0);
    boards.push_back(std::move(row));
  }
  co_return boards;
}

// {"network":{"address":"127.0.0.2","netmask":"255.0.0.0","macaddr":"02:4D:..."},
//  "net_config":{"hostname":"Antminer","nettype":"DHCP","gateway":"127.0.0.1",...}}
Task<Result<std::optional<NetworkConfig>>> mskGetNetworkStats(Cgminer& c) {
  auto info = co_await mskGetQuery(c, "/api/get_network");
  if (!info) co_return Fail(info.error());
  const Json* network = Member(*info, "network");
  if (network == nullptr || !network->is_object()) co_return Fail("network info not found");

  // The first missing value ends the reading.
  NetworkConfig config;
  auto address = TextOf(Member(*network, "address"));
  if (!address) co_return Fail("address not found");
  config.Ipaddress = std::move(*address);
  auto netmask = TextOf(Member(*network, "netmask"));
  if (!netmask) co_return Fail("netmask not found");
  config.Netmask = std::move(*netmask);
  const Json* net_config = Member(*info, "net_config");
  if (net_config == nullptr || !net_config->is_object()) {
    co_return Fail("net_config info not found");
  }
  auto hostname = TextOf(Member(*net_config, "hostname"));
  if (!hostname) co_return Fail("hostname not found");
  config.Hostname = std::move(*hostname);
  auto nettype = TextOf(Member(*net_config, "nettype"));
  if (!nettype) co_return Fail("nettype not found");
  config.DHCP = *nettype == "DHCP";
  auto gateway = TextOf(Member(*net_config, "gateway"));
  if (!gateway) co_return Fail("gateway not found");
  config.Gateway = std::move(*gateway);
  co_return std::optional<NetworkConfig>(std::move(config));
}

Task<Result<std::string>> mskGetMacAddress(Cgminer& c) {
  auto info = co_await mskGetQuery(c, "/api/get_network");
  if (!info) co_return Fail(info.error());
  const Json* network = Member(*info, "network");
  if (network == nullptr || !network->is_object()) co_return Fail("network info not found");
  auto mac = TextOf(Member(*network, "macaddr"));
  if (!mac) co_return Fail("macaddr not found");
  co_return std::move(*mac);
}

// {"dmesg":{"text":"[    0.000000] Booting Linux ..."}}
Task<Result<std::string>> mskGetKernelLog(Cgminer& c) {
  auto log = co_await mskGetLogs(c, "/api/kernel_log");
  if (!log) co_return Fail(log.error());
  const Json* dmesg = Member(*log, "dmesg");
  auto text = dmesg == nullptr ? std::nullopt : TextOf(Member(*dmesg, "text"));
  if (!text) co_return Fail("failed to get the KernelLog");
  co_return std::move(*text);
}

// {"text":"2023-11-14 22:13:20 watchdog: miner running ..."}
Task<Result<std::string>> mskGetSystemLog(Cgminer& c) {
  auto log = co_await mskGetLogs(c, "/api/watchdog_log");
  if (!log) co_return Fail(log.error());
  auto text = TextOf(Member(*log, "text"));
  if (!text) co_return Fail("failed to get the SystemLog");
  co_return std::move(*text);
}

Task<Result<std::optional<Json>>> mskGetPSUInfo(Cgminer&) {
  co_return Fail("mskGetPSUInfo not implemented");
}

// {"POOLS":[{"URL":"stratum+tcp://..","Status":"Alive","Priority":0,"Accepted":1073,...}],...}
Task<Result<std::vector<Pool>>> mskPools(Cgminer& c) {
  auto reply = co_await c.sendReadCGminerCommand("pools");
  if (!reply) co_return Fail(reply.error());
  const Json* list = Member(**reply, "POOLS");
  if (list == nullptr || !list->is_array()) co_return Fail("POOLS not found or empty");
  const size_t read = std::min<size_t>(list->size(), kPoolsRead);
  std::vector<Pool> pools;
  for (size_t i = 0; i < read; ++i) {
    const Json& entry = (*list)[i];
    if (!entry.is_object())
      co_return Fail(util::Sprintf("POOLS entry %d is not an object", static_cast<int64_t>(i)));
    pools.push_back(ReadPool(entry));
  }
  co_return pools;
}

Task<Result<bool>> mskGetCMGStatus(Cgminer&) {
  co_return true;
}

// {"is_blinking":false}
Task<Result<bool>> mskGetLedInfo(Cgminer& c) {
  auto status = co_await mskGetQuery(c, "/api/blink/status");
  if (!status) co_return Fail(Error::WithCause("error load info", status.error()));
  const Json* blinking = Member(*status, "is_blinking");
  if (blinking == nullptr || !blinking->is_boolean()) co_return Fail("is_blinking not found");
  co_return blinking->get<bool>();
}

Task<Result<bool>> mskCheckPassword(Cgminer& c) {
  auto st = co_await mskAuthentication(c);
  if (!st) co_return Fail(st.error());
  co_return true;
}

Task<Result<std::string>> mskGetProfileOverclocking(Cgminer&) {
  co_return Fail("mskGetProfileOverclocking not implemented");
}

}  // namespace velmora::device::cgminer
