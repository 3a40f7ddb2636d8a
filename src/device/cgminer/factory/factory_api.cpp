#include "device/cgminer/factory/factory_api.hpp"

#include <chrono>
#include <string_view>
#include <utility>

#include "device/cgminer/factory/factory_connection.hpp"
#include "device/cgminer/factory/factory_utility.hpp"
#include "device/cgminer/utility.hpp"
#include "logger/logger.hpp"
#include "util/gofmt.hpp"
#include "util/text.hpp"

namespace velmora::device::cgminer {

namespace {

constexpr int kBoards = 16;
constexpr int kFans = 10;
constexpr const char* kNetworkInfoPath = "/cgi-bin/get_network_info.cgi";
constexpr std::string_view kNotFoundTitle = "<title>404 - Not Found</title>";

Task<Result<JsonRef>> Command(Cgminer& c, const char* command) {
  return c.sendReadCGminerCommand(command);
}

Task<Result<JsonRef>> Stats(Cgminer& c, std::string_view op) {
  auto reply = co_await Command(c, "stats");
  if (!reply) co_return Fail(Error::OnStep(op, "sendReadCGminerCommand", reply.error()));
  co_return reply;
}

// Deletes every "(...)" part the way Go's regexp `\(.+\)` does: leftmost first, greedy, and never
// across a line feed.
std::string DropParenthesised(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '(') {
      size_t line_end = s.find('\n', i);
      if (line_end == std::string_view::npos) line_end = s.size();
      const size_t close = s.substr(0, line_end).rfind(')');
      if (close != std::string_view::npos && close >= i + 2) {
        i = close + 1;
        continue;
      }
    }
    out += s[i];
    ++i;
  }
  return out;
}

std::string RemoveSpaces(std::string_view s) {
  std::string out;
  for (char ch : s) {
    if (ch != ' ') out += ch;
  }
  return out;
}

// A per-board value given as text or as a number; warns and reads 0 when neither parses.
double BoardValue(const Json& stats, const std::string& key, const char* type_warning,
                  const char* parse_warning, const char* label) {
  std::string text;
  if (auto t = TextOrFixed(Member(stats, key))) {
    text = std::move(*t);
  } else {
    LOG_WARN(type_warning, key);
  }
  auto value = GoParseFloat(text);
  if (!value) {
    LOG_WARN(parse_warning, value.error(), label, key, text);
    return 0;
  }
  return *value;
}

// A per-board number; warns and reads 0 when it is missing.
double BoardNumber(const Json& stats, const std::string& key, const char* warning) {
  if (auto n = NumberOf(Member(stats, key))) return *n;
  LOG_WARN(warning, key);
  return 0;
}

// The network page decoded, for the reads that use it.
Task<Result<Json>> NetworkInfo(Cgminer& c, std::string_view op) {
  auto body = co_await cgminerRequestFactory(c, kNetworkInfoPath, "GET", std::nullopt);
  if (!body) co_return Fail(Error::OnStep(op, "sendReadCGminerCommand", body.error()));
  auto info = DecodeJsonObject(*body);
  if (!info) co_return Fail(Error::OnStep(op, "Unmarshal", info.error()));
  co_return info;
}

// A log page, or its older name when the newer one is missing.
Task<Result<std::string>> LogPage(Cgminer& c, const char* path, const char* fallback) {
  auto body = co_await cgminerRequestFactory(c, path, "GET", std::nullopt);
  if (body && body->find(kNotFoundTitle) == std::string::npos) co_return body;
  co_return co_await cgminerRequestFactory(c, fallback, "GET", std::nullopt);
}

// The first non-empty text among `keys`; warns with `warning` when there is none.
std::string FirstText(const Json& obj, std::initializer_list<const char*> keys,
                      const char* warning) {
  for (const char* key : keys) {
    if (auto t = TextOf(Member(obj, key)); t && !t->empty()) return std::move(*t);
  }
  LOG_WARN(warning);
  return "";
}

}  // namespace

// {"VERSION":[{"CGMiner":"4.9.2","API":"3.7","Type":"Antminer S19j Pro (96T)",...}],...}
Task<Result<bool>> factoryIsTypeFirmware(Cgminer& c) {
  auto reply = co_await Command(c, "version");
  if (!reply) {
    co_return Fail(Error::OnStep("factoryIsTypeFirmware", "sendReadCGminerCommand", reply.error()));
  }
  const Json* version = Member(**reply, "VERSION");
  if (version == nullptr || !version->is_array() || version->empty() ||
      !(*version)[0].is_object()) {
    co_return Fail("factoryIsTypeFirmware error on find VERSION ");
  }
  const Json& first = (*version)[0];
  if (TextOf(Member(first, "CGMiner"))) co_return true;
  if (TextOf(Member(first, "BMMiner"))) {
    // LuxOS keeps the BMMiner member; it is its own family.
    if (TextOf(Member(first, "LUXminer"))) {
      co_return Fail("factoryIsTypeFirmware error VERSION have LUXminer");
    }
    co_return true;
  }
  co_return Fail("factoryIsTypeFirmware error on find VERSION or BMMiner");
}

Task<Result<std::string>> factoryGetFirmwareVersion(Cgminer& c) {
  auto reply = co_await Command(c, "version");
  if (!reply) {
    co_return Fail(
        Error::OnStep("factoryGetFirmwareVersion", "sendReadCGminerCommand", reply.error()));
  }
  const Json* version = Member(**reply, "VERSION");
  if (version == nullptr || !version->is_array() || version->empty() ||
      !(*version)[0].is_object()) {
    co_return Fail("VERSION not found or empty");
  }
  for (const char* key : {"BMMiner", "CGMiner"}) {
    if (auto t = TextOf(Member((*version)[0], key)); t && !t->empty()) co_return std::move(*t);
  }
  co_return Fail("BMMiner or CGMiner not found or empty");
}

// {"STATS":[{"CGMiner":"4.9.2","Type":"Antminer S19j Pro (96T)"},{...per board...}],...}
Task<Result<std::string>> factoryGetDeviceType(Cgminer& c) {
  auto reply = co_await Command(c, "stats");
  if (!reply) {
    LOG_WARN("factoryGetDeviceType error on sendReadCGminerCommand", reply.error());
    co_return Fail(reply.error());
  }
  const Json* stats = Member(**reply, "STATS");
  if (stats == nullptr || !stats->is_array() || stats->empty()) {
    co_return Fail("STATS not found or empty");
  }
  auto type = TextOf(Member((*stats)[0], "Type"));
  if (!type) co_return Fail("STATS not found or empty");
  std::string model = util::TrimSpace(DropParenthesised(*type));
  LOG_DEBUG("factoryGetDeviceType device type", model);
  co_return model;
}

// Second STATS object: "chain_rate1":"32110.25","chain_vol1":1320,"freq1":525,"chain_hw1":0,...
Task<Result<std::vector<Chain>>> factoryGetChains(Cgminer& c) {
  auto reply = co_await Stats(c, "factoryGetChains");
  if (!reply) co_return Fail(reply.error());
  auto second = SecondStats(**reply);
  if (!second) co_return Fail(second.error());
  const Json& stats = **second;

  std::vector<Chain> chains;
  for (int n = 1; n <= kBoards; ++n) {
    const std::string rate_key = util::Sprintf("chain_rate%d", n);
    auto rate_text = TextOrFixed(Member(stats, rate_key));
    if (!rate_text || *rate_text == "0") continue;
    auto rate = GoParseFloat(*rate_text);
    if (!rate) {
      LOG_WARN("rateReal error", rate.error(), "rate ", rate_key, *rate_text);
      continue;
    }
    const double voltage = BoardValue(stats, util::Sprintf("chain_vol%d", n), "volStr error",
                                      "volReal error", "voltage ");
    const double freq = BoardNumber(stats, util::Sprintf("freq%d", n), "freqStr error");
    const double consumption = BoardValue(stats, util::Sprintf("chain_consumption%d", n),
                                          "consumStr error", "consumReal error", "consumption ");
    const double hw = BoardNumber(stats, util::Sprintf("chain_hw%d", n), "HWErrors error");
    const double temp_board = BoardNumber(stats, util::Sprintf("temp%d", n), "tempBoard error");
    const double temp_chip = BoardNumber(stats, util::Sprintf("temp2_%d", n), "tempChip error");

    Chain chain;
    chain.Index = static_cast<int16_t>(chains.size());
    chain.Rate = static_cast<float>(*rate);
    chain.Voltage = static_cast<float>(voltage / 10);
    chain.Freq = static_cast<float>(freq);
    chain.Consumption = static_cast<float>(consumption);
    chain.HWErrors = TruncToInt64(hw);
    chain.TempBoard = TruncToInt16(temp_board);
    chain.TempChip = TruncToInt16(temp_chip);
    chains.push_back(chain);
  }
  LOG_DEBUG("chains", ChainsText(chains));
  co_return chains;
}

// Second STATS object: "chain_acs1":" oooooooo oooooooo ...","chain_rate1":"32110.25"
Task<Result<ChipMatrix>> factoryGetChips(Cgminer& c) {
  auto reply = co_await Stats(c, "factoryGetChips");
  if (!reply) co_return Fail(reply.error());
  auto second = SecondStats(**reply);
  if (!second) co_return Fail(second.error());
  const Json& stats = **second;

  ChipMatrix boards;
  for (int n = 1; n <= kBoards; ++n) {
    auto chip_map = TextOf(Member(stats, util::Sprintf("chain_acs%d", n)));
    if (!chip_map) continue;
    auto rate_text = TextOrFixed(Member(stats, util::Sprintf("chain_rate%d", n)));
    if (!rate_text) continue;
    auto rate = GoParseFloat(*rate_text);
    if (!rate) continue;
    const std::string chips = RemoveSpaces(*chip_map);
    if (chips.empty()) continue;
    const auto working = static_cast<double>(std::count(chips.begin(), chips.end(), 'o'));
    std::vector<int64_t> row;
    row.reserve(chips.size());
    for (char chip : chips) row.push_back(chip == 'o' ? TruncToInt64(*rate / working) : 0);
    boards.push_back(std::move(row));
  }
  co_return boards;
}

// Second STATS object: "temp_chip1":"59-59-74-74", or "temp6":60,"temp2_6":75 on older firmware
Task<Result<ChipMatrix>> factoryGetChipsTemp(Cgminer& c) {
  auto reply = co_await Stats(c, "factoryGetChipsTemp");
  if (!reply) co_return Fail(reply.error());
  auto second = SecondStats(**reply);
  if (!second) co_return Fail(second.error());
  const Json& stats = **second;

  ChipMatrix boards;
  for (int n = 1; n <= kBoards; ++n) {
    auto chip_map = TextOf(Member(stats, util::Sprintf("chain_acs%d", n)));
    if (!chip_map) continue;
    auto temps = TextOf(Member(stats, util::Sprintf("temp_chip%d", n)));
    if (!temps) {
      auto board = NumberOf(Member(stats, util::Sprintf("temp%d", n)));
      if (!board || *board == 0) continue;
      const double second_temp = NumberOf(Member(stats, util::Sprintf("temp2_%d", n))).value_or(0);
      const double third_temp = NumberOf(Member(stats, util::Sprintf("temp3_%d", n))).value_or(0);
      temps = util::Sprintf("%d-%d-%d", TruncToInt64(*board), TruncToInt64(second_temp),
                            TruncToInt64(third_temp));
    }
    int64_t hottest = 0;
    std::string_view rest = *temps;
    while (true) {
      const size_t dash = rest.find('-');
      if (auto v = GoAtoi(rest.substr(0, dash)); v && *v > hottest) hottest = *v;
      if (dash == std::string_view::npos) break;
      rest.remove_prefix(dash + 1);
    }
    const std::string chips = RemoveSpaces(*chip_map);
    if (chips.empty()) continue;
    std::vector<int64_t> row;
    row.reserve(chips.size());
    for (char chip : chips) row.push_back(chip == 'o' ? hottest : 0);
    boards.push_back(std::move(row));
  }
  co_return boards;
}

Task<Result<std::optional<NetworkConfig>>> factoryGetNetworkStats(Cgminer& c) {
  auto info = co_await NetworkInfo(c, "factoryGetNetworkStats");
  if (!info) co_return Fail(info.error());
  NetworkConfig config;
  config.Hostname = FirstText(*info, {"conf_hostname", "hostname"}, "hostname not found or empty");
  if (auto nettype = TextOf(Member(*info, "nettype")); nettype && !nettype->empty()) {
    config.DHCP = *nettype == "DHCP";
  } else {
    LOG_WARN("nettype not found or empty");
  }
  config.Ipaddress = FirstText(*info, {"ipaddress"}, "IPaddress not found or empty");
  config.Netmask = FirstText(*info, {"netmask"}, "netmask not found or empty");
  config.Gateway = FirstText(*info, {"conf_gateway", "gateway"}, "gateway not found or empty");
  config.DNSServers =
      FirstText(*info, {"conf_dnsservers", "dnsservers"}, "DNSServers not found or empty");
  co_return std::optional<NetworkConfig>(std::move(config));
}

// {"nettype":"DHCP","macaddr":"02:A5:7F:00:00:02","hostname":"Antminer",...}
Task<Result<std::string>> factoryGetMacAddress(Cgminer& c) {
  auto info = co_await NetworkInfo(c, "factoryGetMacAddress");
  if (!info) co_return Fail(info.error());
  auto mac = TextOf(Member(*info, "macaddr"));
  if (!mac || mac->empty()) co_return Fail("macaddr not found or empty");
  co_return std::move(*mac);
}

Task<Result<std::string>> factoryGetKernelLog(Cgminer& c) {
  co_return co_await LogPage(c, "/cgi-bin/get_kernel_log.cgi", "/cgi-bin/log.cgi");
}

Task<Result<std::string>> factoryGetSystemLog(Cgminer& c) {
  co_return co_await LogPage(c, "/cgi-bin/get_system_log.cgi", "/cgi-bin/hlog.cgi");
}

Task<Result<std::vector<std::string>>> factoryGetErrorCodes(Cgminer&) {
  co_return Fail("factoryGetErrorCodes not implemented");
}

Task<Result<std::optional<Json>>> factoryGetPSUInfo(Cgminer&) {
  co_return Fail("factoryGetPSUInfo not implemented");
}

// Second STATS object: "fan1":5880,"fan2":5910,... (0 for an empty slot)
Task<Result<std::vector<int64_t>>> factoryGetFans(Cgminer& c) {
  auto reply = co_await Stats(c, "factoryGetFans");
  if (!reply) co_return Fail(reply.error());
  auto second = SecondStats(**reply);
  if (!second) co_return Fail(second.error());
  std::vector<int64_t> fans;
  for (int n = 1; n <= kFans; ++n) {
    const double speed =
        BoardValue(**second, util::Sprintf("fan%d", n), "fanStr error", "fanReal error", "fan ");
    if (speed != 0) fans.push_back(TruncToInt64(speed));
  }
  co_return fans;
}

// Second STATS object: "Elapsed":90061 (seconds)
Task<Result<std::string>> factoryGetUptime(Cgminer& c) {
  auto reply = co_await Stats(c, "factoryGetUptime");
  if (!reply) co_return Fail(reply.error());
  auto second = SecondStats(**reply);
  if (!second) co_return Fail(second.error());
  auto elapsed = NumberOf(Member(**second, "Elapsed"));
  if (!elapsed) co_return Fail("elapsed not found or empty");
  co_return formatDuration(std::chrono::nanoseconds(TruncToInt64(*elapsed * 1e9)));
}

// One "POOLS" entry: {"URL":"stratum+tcp://..","Status":"Alive","Priority":0,"Accepted":1073,...}
Pool ReadPool(const Json& p) {
  auto integer = [&](const char* key) -> int64_t {
    if (auto n = NumberOf(Member(p, key))) return TruncToInt64(*n);
    LOG_WARN(util::Sprintf("error convert %s", key));
    return 0;
  };
  auto fixed = [&](const char* key) -> std::string {
    if (auto n = NumberOf(Member(p, key))) return util::FormatFloatF(*n);
    LOG_WARN(util::Sprintf("error convert %s", key));
    return util::FormatFloatF(0);
  };
  auto text = [&](const char* key) -> std::string {
    if (auto t = TextOf(Member(p, key))) return std::move(*t);
    LOG_WARN(util::Sprintf("error convert %s", key));
    return "";
  };

  Pool pool;
  if (auto diff = TextOf(Member(p, "Diff"))) {
    pool.Diff = std::move(*diff);
  } else {
    LOG_DEBUG("error convert Diff");
    pool.Diff = fixed("Stratum Difficulty");
  }
  pool.StratumURL = TextOf(Member(p, "Stratum URL")).value_or("");
  pool.Accepted = integer("Accepted");
  pool.AcceptedDiff = fixed("Difficulty Accepted");
  pool.Priority = integer("Priority");
  pool.Rejected = integer("Rejected");
  pool.RejectedDiff = fixed("Difficulty Rejected");
  pool.Status = text("Status");
  pool.URL = text("URL");
  pool.User = text("User");
  return pool;
}

Task<Result<std::vector<Pool>>> factoryPools(Cgminer& c) {
  auto reply = co_await Command(c, "pools");
  if (!reply) co_return Fail(reply.error());
  const Json* list = Member(**reply, "POOLS");
  if (list == nullptr || !list->is_array()) co_return Fail("POOLS not found or empty");

  std::vector<Pool> pools;
  for (const Json& p : *list) {
    // A pool that is not an object has nothing to read; the others still count.
    if (!p.is_object()) continue;
    pools.push_back(ReadPool(p));
  }
  co_return pools;
}

Task<Result<bool>> factoryGetCMGStatus(Cgminer&) {
  co_return true;
}

Task<Result<bool>> factoryGetLedInfo(Cgminer& c) {
  co_return c.ledStatus().load();
}

Task<Result<bool>> factoryGetCooling(Cgminer&) {
  co_return Fail("cooling not found");
}

}  // namespace velmora::device::cgminer
