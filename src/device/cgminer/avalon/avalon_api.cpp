#include "device/cgminer/avalon/avalon_api.hpp"

#include <chrono>
#include <cmath>
#include <regex>
#include <utility>

#include "device/cgminer/avalon/avalon_utility.hpp"
#include "device/cgminer/factory/factory_api.hpp"
#include "device/cgminer/utility.hpp"
#include "logger/logger.hpp"
#include "util/gofmt.hpp"
#include "util/json_writer.hpp"

namespace velmora::device::cgminer {

namespace {

// The first "VERSION" object. `empty_is_missing` reports an empty list as a missing member, the
// way the device type does; the other readers report it as a missing first element.
Result<const Json*> FirstVersion(const Json& reply, bool empty_is_missing = false) {
  const Json* version = Member(reply, "VERSION");
  if (version == nullptr || !version->is_array() || (empty_is_missing && version->empty())) {
    return Fail("VERSION not found or empty");
  }
  if (version->empty() || !version->front().is_object()) {
    return Fail("VERSION array not found or empty");
  }
  return &version->front();
}

// "version" for a reader: the transport error is logged under `label` and returned unchanged.
Task<Result<JsonRef>> Version(Cgminer& c, const char* label) {
  auto reply = co_await c.sendReadCGminerCommand("version");
  if (!reply) LOG_WARNLN(label, reply.error());
  co_return reply;
}

// The text `key` of the first "VERSION" object; a missing one fails with "<key> not found or
// empty".
Task<Result<std::string>> VersionText(Cgminer& c, const char* label, const std::string& key) {
  auto reply = co_await Version(c, label);
  if (!reply) co_return Fail(reply.error());
  auto first = FirstVersion(**reply);
  if (!first) co_return Fail(first.error());
  auto text = TextOf(Member(**first, key));
  if (!text) co_return Fail(key + " not found or empty");
  co_return std::move(*text);
}

// "estats" for a reader.
Task<Result<JsonRef>> Estats(Cgminer& c, const char* label) {
  auto reply = co_await c.sendReadCGminerCommand("estats");
  if (!reply) LOG_WARNLN(label, reply.error());
  co_return reply;
}

Result<const Json*> FirstStats(const Json& reply) {
  const Json* stats = Member(reply, "STATS");
  if (stats == nullptr || !stats->is_array()) return Fail("STATS not found or empty");
  if (stats->empty() || !stats->front().is_object()) return Fail("STATS array not found or empty");
  return &stats->front();
}

// The first module's status text of "estats", parsed.
Task<Result<Json>> StatusText(Cgminer& c, const char* label) {
  auto reply = co_await Estats(c, label);
  if (!reply) co_return Fail(reply.error());
  auto first = FirstStats(**reply);
  if (!first) co_return Fail(first.error());
  auto text = TextOf(Member(**first, "MM ID0"));
  if (!text) co_return Fail("MM ID0 not found or empty");
  co_return avalonEncoder(*text);
}

// "SYSTEMSTATU"'s "Hash Board".
Result<int64_t> BoardCount(const Json& status) {
  const Json* system = Member(status, "SYSTEMSTATU");
  if (system == nullptr || !system->is_object()) return Fail("SYSTEMSTATU not found or empty");
  const Json* boards = Member(*system, "Hash Board");
  if (boards == nullptr || !boards->is_number_integer()) {
    return Fail("hash Board not found or empty");
  }
  return boards->get<int64_t>();
}

// A rate or a frequency: the parser types a whole value ("0.00", "500.00") as an integer, so
// both number kinds are taken.
std::optional<double> Measure(const Json* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<int64_t> Integer(const Json* v) {
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  return v->get<int64_t>();
}

const Json* Entry(const Json& list, size_t i) {
  return list.is_array() && i < list.size() ? &list[i] : nullptr;
}

int16_t Narrow(int64_t v) {
  return TruncToInt16(static_cast<double>(v));
}

// The per-chip lists "<prefix>0", "<prefix>1", ... of every board.
Task<Result<ChipMatrix>> ChipLists(Cgminer& c, const char* label, const char* prefix) {
  auto status = co_await StatusText(c, label);
  if (!status) co_return Fail(status.error());
  auto boards = BoardCount(*status);
  if (!boards) co_return Fail(boards.error());
  ChipMatrix out;
  for (int64_t i = 0; i < *boards; ++i) {
    const std::string key = prefix + std::to_string(i);
    const Json* list = Member(*status, key);
    if (list == nullptr || !list->is_array()) co_return Fail(key + "not found or empty");
    std::vector<int64_t> row;
    row.reserve(list->size());
    for (const Json& chip : *list) {
      auto value = Integer(&chip);
      if (!value) co_return Fail(key + " holds a value that is not an integer");
      row.push_back(*value);
    }
    out.push_back(std::move(row));
  }
  co_return out;
}

// The texts of an entry of a parsed message; nullopt when it is not a list of texts.
std::optional<std::vector<std::string>> Texts(const Json* v) {
  if (v == nullptr || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const Json& e : *v) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

// "version" answer on Avalon: {"VERSION": [{"PROD": "AvalonMiner 1246", "MAC": "...", ...}]}.
Task<Result<bool>> avalonIsTypeFirmware(Cgminer& c) {
  auto sent = co_await c.sendReadCGminerCommand("version");
  if (!sent) {
    co_return Fail(
        Error::Wrap("avalonIsTypeFirmware error on sendReadCGminerCommand", sent.error()));
  }
  auto first = FirstVersion(**sent);
  if (!first) co_return Fail("avalonIsTypeFirmware error: " + first.error().message());
  if (!TextOf(Member(**first, "PROD"))) {
    co_return Fail("avalonIsTypeFirmware error: PROD not found or empty");
  }
  co_return true;
}

Task<Result<std::string>> avalonWriteRequest(Cgminer& c, const std::string& url,
                                             const std::string& method, const Json& payload) {
  util::HttpRequest request;
  request.method = method;
  request.url = "http://" + c.host + url;
  if (payload.is_object() && payload.contains("text")) {
    const Json& text = payload["text"];
    if (!text.is_string()) {
      LOG_ERROR("avalonWriteRequest error on payload ", Error("text is not a string"));
      co_return Fail("avalonWriteRequest error: text is not a string");
    }
    request.body = text.get<std::string>();
  } else if (!payload.is_null()) {
    auto encoded = util::ToGoJson(payload);
    if (!encoded) co_return Fail(encoded.error());
    request.body = std::move(*encoded);
  }
  // The form header goes with JSON bodies too: the miner's web server expects it on every write.
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  auto response = co_await c.client->Do(request);
  if (!response) {
    LOG_ERROR("avalonWriteRequest error on send ", response.error());
    co_return Fail(response.error());
  }
  co_return std::move(response->body);
}

Task<Result<std::string>> avalonGetDeviceType(Cgminer& c) {
  constexpr const char* kLabel = "avalonGetDeviceType error on sendReadCGminerCommand";
  auto reply = co_await Version(c, kLabel);
  if (!reply) co_return Fail(Error::WrapColon(kLabel, reply.error()));
  auto first = FirstVersion(**reply, true);
  if (!first) co_return Fail("avalonGetDeviceType error: " + first.error().message());
  auto prod = TextOf(Member(**first, "PROD"));
  if (!prod) co_return Fail("avalonGetDeviceType error: PROD not found or empty");
  co_return std::move(*prod);
}

Task<Result<std::string>> avalonGetFirmwareVersion(Cgminer& c) {
  co_return co_await VersionText(c, "avalonGetFirmwareVersion error on sendReadCGminerCommand",
                                 "VERSION");
}

// "MAC":"0a1b2c3d4e5f" (bare) or "0a:1b:2c:3d:4e:5f".
Task<Result<std::string>> avalonGetMacAddress(Cgminer& c) {
  auto mac = co_await VersionText(c, "avalonGetMacAddress error on sendReadCGminerCommand", "MAC");
  if (!mac) co_return mac;
  static const std::regex kColonForm("^([0-9A-Fa-f]{2}:){5}[0-9A-Fa-f]{2}$");
  if (std::regex_match(*mac, kColonForm)) co_return std::move(*mac);
  if (mac->size() < 12) co_return Fail("MAC shorter than twelve characters");
  std::string out;
  for (size_t i = 0; i < 12; i += 2) {
    if (i > 0) out += ':';
    out += mac->substr(i, 2);
  }
  co_return out;
}

// "MM ID0":"Ver[1246-85] ... GHSspd[91234.56] ... PS[0 1209 1307 172 3300 1308 2441] ..."
Task<Result<std::vector<Chain>>> avalonGetChains(Cgminer& c) {
  auto status = co_await StatusText(c, "avalonGetChains error on sendReadCGminerCommand");
  if (!status) co_return Fail(status.error());
  auto boards = BoardCount(*status);
  if (!boards) co_return Fail(boards.error());
  auto rate = Measure(Member(*status, "GHSspd"));
  if (!rate) co_return Fail("GHSspd not found or empty");
  const Json* ps = Member(*status, "PS");
  if (ps == nullptr || !ps->is_array()) co_return Fail("PS not found or empty");
  auto voltage = Integer(Entry(*ps, 2));
  auto power = Integer(Entry(*ps, 4));
  if (!voltage || !power) co_return Fail("invalid type for int");
  const Json* mtavg = Member(*status, "MTavg");
  if (mtavg == nullptr || !mtavg->is_array()) co_return Fail("MTavg not found or empty");

  std::vector<Chain> chains;
  for (int64_t i = 0; i < *boards; ++i) {
    auto freq = Measure(Member(*status, "Freq"));
    if (!freq) co_return Fail("freq not found or empty");
    auto temp = Integer(Member(*status, "Temp"));
    if (!temp) co_return Fail("temp not found or empty");
    auto chip = Integer(Entry(*mtavg, static_cast<size_t>(i)));
    if (!chip) co_return Fail("invalid type for tempChip");
    Chain chain;
    chain.Index = Narrow(i);
    chain.Rate = static_cast<float>(*rate / static_cast<double>(*boards));
    chain.Voltage = static_cast<float>(*voltage);
    chain.Freq = static_cast<float>(*freq);
    chain.Consumption = static_cast<float>(*power) / static_cast<float>(*boards);
    chain.HWErrors = -1;
    chain.TempBoard = Narrow(*temp);
    chain.TempChip = Narrow(*chip);
    chains.push_back(chain);
  }
  LOG_DEBUG("chains", ChainsText(chains));
  co_return chains;
}

// "MM ID0":"... PVT_V0[1209 1210 ...] PVT_V1[...] ..."
Task<Result<ChipMatrix>> avalonGetChips(Cgminer& c) {
  co_return co_await ChipLists(c, "avalonGetChips error on sendReadCGminerCommand", "PVT_V");
}

Task<Result<ChipMatrix>> avalonGetChipsTemp(Cgminer& c) {
  co_return co_await ChipLists(c, "avalonGetChipsTemp error on sendReadCGminerCommand", "PVT_T");
}

// "MM ID0":"... Fan1[4200] Fan2[4230] ..."
Task<Result<std::vector<int64_t>>> avalonGetFans(Cgminer& c) {
  auto status = co_await StatusText(c, "avalonGetFans error on sendReadCGminerCommand");
  if (!status) co_return Fail(status.error());
  std::vector<int64_t> fans;
  for (int k = 0; k <= 9; ++k) {
    if (auto speed = Integer(Member(*status, "Fan" + std::to_string(k)))) fans.push_back(*speed);
  }
  co_return fans;
}

// "MM ID0":"... SYSTEMSTATU[Work: In Work, Hash Board: 3 ]"
Task<Result<bool>> avalonGetCMGStatus(Cgminer& c) {
  auto status = co_await StatusText(c, "avalonGetCMGStatus error on sendReadCGminerCommand");
  if (!status) co_return Fail(status.error());
  const Json* system = Member(*status, "SYSTEMSTATU");
  if (system == nullptr || !system->is_object()) co_return Fail("SYSTEMSTATU not found or empty");
  auto work = TextOf(Member(*system, "Work"));
  if (!work) co_return Fail("Work not found or empty");
  co_return *work == "In Work";
}

// First "STATS" object: "Elapsed":600 (seconds)
Task<Result<std::string>> avalonGetUptime(Cgminer& c) {
  auto reply = co_await Estats(c, "avalonGetUptime error on sendReadCGminerCommand");
  if (!reply) co_return Fail(reply.error());
  auto first = FirstStats(**reply);
  if (!first) co_return Fail(first.error());
  auto elapsed = NumberOf(Member(**first, "Elapsed"));
  if (!elapsed) co_return Fail("elapsed not found or empty");
  co_return formatDuration(std::chrono::nanoseconds(TruncToInt64(*elapsed * 1e9)));
}

// {"POOLS":[{"URL":"stratum+tcp://..","Status":"Alive","Priority":0,"Accepted":1073,...}],...}
Task<Result<std::vector<Pool>>> avalonPools(Cgminer& c) {
  auto reply = co_await c.sendReadCGminerCommand("pools");
  if (!reply) {
    LOG_WARNLN("avalonPools error on sendReadCGminerCommand", reply.error());
    co_return Fail(reply.error());
  }
  const Json* list = Member(**reply, "POOLS");
  if (list == nullptr || !list->is_array()) co_return Fail("POOLS not found or empty");

  auto integer = [](const Json& p, const char* key, const char* warning) -> int64_t {
    if (auto n = NumberOf(Member(p, key))) return TruncToInt64(*n);
    LOG_WARN(warning);
    return 0;
  };
  auto diff = [](const Json& p, const char* key, const char* warning) -> std::string {
    if (auto t = TextOrFixed(Member(p, key))) return std::move(*t);
    LOG_WARN(warning);
    return "";
  };
  auto text = [](const Json& p, const char* key, const char* warning) -> std::string {
    if (auto t = TextOf(Member(p, key))) return std::move(*t);
    LOG_WARN(warning);
    return "";
  };

  std::vector<Pool> pools;
  for (const Json& p : *list) {
    if (!p.is_object()) co_return Fail("POOL not found or empty");
    Pool pool;
    pool.Accepted = integer(p, "Accepted", "error not found accepted in poolMap");
    pool.AcceptedDiff =
        diff(p, "Difficulty Accepted", "error not found 'Difficulty Accepted' in poolMap");
    pool.Priority = integer(p, "Priority", "error not found priority in poolMap");
    pool.Rejected = integer(p, "Rejected", "error not found rejected in poolMap");
    pool.RejectedDiff =
        diff(p, "Difficulty Rejected", "error not found 'Difficulty Rejected' in poolMap");
    pool.Diff = diff(p, "Stratum Difficulty", "error not found diff in poolMap");
    pool.Status = text(p, "Status", "error not found status in poolMap");
    pool.StratumURL = text(p, "Stratum URL", "error not found stratumURL in poolMap");
    pool.URL = text(p, "URL", "error not found url in poolMap");
    pool.User = text(p, "User", "error not found user in poolMap");
    pools.push_back(std::move(pool));
  }
  co_return pools;
}

// "Msg":"ASC 0 set info: IP[D 192.168.1.50 255.255.255.0 192.168.1.1]", then
// "Msg":"ASC 0 set info: DNS[8.8.8.8 8.8.4.4]"
Task<Result<std::optional<NetworkConfig>>> avalonGetNetworkStats(Cgminer& c) {
  constexpr const char* kLabel = "avalonGetNetworkStats error on sendReadCGminerCommand";
  auto ip_reply = co_await AvalonAscset(c, "0,ip");
  if (!ip_reply) {
    LOG_WARNLN(kLabel, ip_reply.error());
    co_return Fail(ip_reply.error());
  }
  auto ip_msg = AvalonMessage(**ip_reply);
  if (!ip_msg) co_return Fail(ip_msg.error());
  if (!*ip_msg) co_return Fail("MSG IP not found or empty");
  auto ip = Texts(Member(avalonEncoder(**ip_msg), "ASC 0 set info: IP"));
  if (!ip || ip->size() < 4) co_return Fail("IP not found info or empty");
  NetworkConfig config;
  config.DHCP = (*ip)[0] == "D";
  config.Ipaddress = (*ip)[1];
  config.Netmask = (*ip)[2];
  config.Gateway = (*ip)[3];

  auto dns_reply = co_await AvalonAscset(c, "0,dns");
  if (!dns_reply) {
    LOG_WARNLN(kLabel, dns_reply.error());
    co_return Fail(dns_reply.error());
  }
  auto dns_msg = AvalonMessage(**dns_reply);
  if (!dns_msg) co_return Fail(dns_msg.error());
  if (!*dns_msg) co_return Fail("MSG DNS not found or empty");
  const Json parsed = avalonEncoder(**dns_msg);
  const Json* dns = Member(parsed, "ASC 0 set info: DNS");
  if (dns != nullptr && dns->is_string()) {
    // One server holds no space, so the parser leaves it a single text.
    config.DNSServers = dns->get<std::string>();
  } else {
    auto first = TextOf(Entry(dns == nullptr ? Json() : *dns, 0));
    if (!first) co_return Fail("DNS not found or empty");
    config.DNSServers = std::move(*first);
    if (const Json* second = Entry(*dns, 1)) {
      auto second_text = TextOf(second);
      if (!second_text) co_return Fail("DNS not found or empty");
      config.DNSServers += "," + *second_text;
    }
  }
  co_return std::optional<NetworkConfig>(std::move(config));
}

// "Msg":"ASC 0 set info: LED[1]"
Task<Result<bool>> avalonGetLedInfo(Cgminer& c) {
  auto reply = co_await AvalonAscset(c, "0,led,1-255");
  if (!reply) {
    LOG_WARNLN("avalonLedInfo error on sendReadCGminerCommand", reply.error());
    co_return Fail(reply.error());
  }
  auto msg = AvalonMessage(**reply);
  if (!msg) co_return Fail(msg.error());
  if (!*msg) co_return Fail("MSG led not found or empty");
  if (**msg == "ASC 0 set info: LED[1]") co_return true;
  if (**msg == "ASC 0 set info: LED[0]") co_return false;
  co_return Fail("unknown LED info");
}

Task<Result<std::string>> avalonGetKernelLog(Cgminer&) {
  co_return std::string("Avalon does not offer the capability to upload the Kernel Log via API");
}

Task<Result<std::string>> avalonGetSystemLog(Cgminer& c) {
  co_return co_await cgminerRequestFactory(c, "/updatecglog.cgi", "GET", std::nullopt);
}

Task<Result<std::vector<std::string>>> avalonGetErrorCodes(Cgminer&) {
  co_return std::vector<std::string>{};
}

Task<Result<std::optional<Json>>> avalonGetPSUInfo(Cgminer&) {
  co_return std::optional<Json>();
}

Task<Result<bool>> avalonGetCooling(Cgminer&) {
  co_return Fail("cooling not found");
}

// The family does not verify credentials.
Task<Result<bool>> avalonCheckPassword(Cgminer&) {
  co_return true;
}

}  // namespace velmora::device::cgminer
