// The family's readings: GraphQL queries in the login session and cgminer API commands.

#include "device/cgminer/braiins/braiins_utility.hpp"

#include <chrono>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "device/cgminer/braiins/braiins_api.hpp"
#include "logger/logger.hpp"
#include "util/json_writer.hpp"

namespace velmora::device::cgminer {

namespace {

// A reading's GraphQL query; a failure is logged at warning level and handed back.
Task<Result<Json>> Read(Cgminer& c, const char* document) {
  auto data = co_await braiinsGraphQLQuery(c, document);
  if (!data) LOG_WARN("Error when executing the request", data.error());
  co_return data;
}

// The readings that carry on with an empty answer when their query fails.
Task<Json> ReadOrEmpty(Cgminer& c, const char* document) {
  auto data = co_await Read(c, document);
  if (!data) co_return Json::object();
  co_return std::move(*data);
}

// The lines of a log query joined with line feeds; non-text entries are skipped.
std::string JoinLines(const Json& data) {
  std::string out;
  bool first = true;
  for (const Json& line : ListAt(data, {"bos", "log"})) {
    if (!line.is_string()) continue;
    if (!first) out += '\n';
    out += line.get<std::string>();
    first = false;
  }
  return out;
}

double NumberAt(const Json& root, std::initializer_list<std::string_view> path) {
  return NumberOf(At(root, path)).value_or(0);
}

// The first object of the upper-case list `key` of a cgminer reply, or nullptr.
const Json* FirstEntry(const Json& reply, const char* key) {
  const Json* list = Member(reply, key);
  if (list == nullptr || !list->is_array() || list->empty()) return nullptr;
  return &list->front();
}

}  // namespace

const Json* At(const Json& root, std::initializer_list<std::string_view> path) {
  const Json* v = &root;
  for (std::string_view key : path) {
    v = Member(*v, key);
    if (v == nullptr) return nullptr;
  }
  return v;
}

const Json& ListAt(const Json& root, std::initializer_list<std::string_view> path) {
  static const Json kEmpty = Json::array();
  const Json* v = At(root, path);
  if (v == nullptr || !v->is_array()) return kEmpty;
  return *v;
}

bool FlagAt(const Json& root, std::initializer_list<std::string_view> path) {
  const Json* v = At(root, path);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// {"VERSION":[{"BOSer":"bosminer-plus-tuner 0.2.0-4d5b2d3c4","API":"3.7"}]}
Task<Result<std::string>> braiinsGetFirmwareVersion(Cgminer& c) {
  auto reply = co_await c.sendReadCGminerCommand("version");
  if (!reply) {
    co_return Fail(
        Error::OnStep("braiinsGetFirmwareVersion", "sendReadCGminerCommand", reply.error()));
  }
  const Json* first = FirstEntry(**reply, "VERSION");
  if (first == nullptr) co_return Fail("VERSION not found or empty");
  auto boser = TextOf(Member(*first, "BOSer"));
  if (!boser) co_return Fail("BOSer not found or empty");
  co_return "BOSer " + *boser;
}

// {"bosminer":{"info":{"workSolver":{"childSolvers":[{"hwErrorMhs15M":0.5,"hwDetails":{
// "frequencyMhz":650,"voltageV":13.45},"temperatures":[{"degreesC":58.5},{"degreesC":72}],
// "realHashrate":{"mhs5S":33000000}}],"power":{"approxConsumptionW":3300}}}}}
Task<Result<std::vector<Chain>>> braiinsGetChains(Cgminer& c) {
  const Json data = co_await ReadOrEmpty(c, braiins_doc::kChainsQuery);
  const Json* solver = At(data, {"bosminer", "info", "workSolver"});
  std::vector<Chain> chains;
  if (solver == nullptr) co_return chains;
  // The firmware reports the whole miner's draw; it is split in three whatever the board count.
  const float share = static_cast<float>(NumberAt(*solver, {"power", "approxConsumptionW"})) / 3.0F;
  int16_t index = 0;
  for (const Json& board : ListAt(*solver, {"childSolvers"})) {
    const Json& temps = ListAt(board, {"temperatures"});
    // A board with fewer than two sensors reads 0 for the missing ones.
    auto temp = [&](size_t i) {
      return i < temps.size() ? TruncToInt16(NumberAt(temps[i], {"degreesC"})) : int16_t{0};
    };
    Chain chain;
    chain.Index = index++;
    chain.Rate = static_cast<float>(NumberAt(board, {"realHashrate", "mhs5S"}) / 1000);
    chain.Voltage =
        static_cast<float>(std::round(NumberAt(board, {"hwDetails", "voltageV"}) * 1000) / 10);
    chain.Freq = static_cast<float>(NumberAt(board, {"hwDetails", "frequencyMhz"}));
    chain.Consumption = share;
    chain.HWErrors = TruncToInt64(NumberAt(board, {"hwErrorMhs15M"}));
    chain.TempBoard = temp(0);
    chain.TempChip = temp(1);
    chains.push_back(chain);
  }
  co_return chains;
}

// {"bos":{"hostname":"miner-1","network":{"void":""}}} (DHCP) or
// {"bos":{"hostname":"miner-1","network":{"address":"10.0.0.5","netmask":...,"dnsServers":[..]}}}
Task<Result<std::optional<NetworkConfig>>> braiinsGetNetworkStats(Cgminer& c) {
  const Json data = co_await ReadOrEmpty(c, braiins_doc::kNetwork);
  NetworkConfig config;
  config.Hostname = TextOf(At(data, {"bos", "hostname"})).value_or("");
  const Json* dhcp = At(data, {"bos", "network", "void"});
  if (dhcp != nullptr && !dhcp->is_null()) {
    config.DHCP = true;
    config.Ipaddress = c.host;
    co_return config;
  }
  config.Ipaddress = TextOf(At(data, {"bos", "network", "address"})).value_or("");
  config.Netmask = TextOf(At(data, {"bos", "network", "netmask"})).value_or("");
  config.Gateway = TextOf(At(data, {"bos", "network", "gateway"})).value_or("");
  for (const Json& dns : ListAt(data, {"bos", "network", "dnsServers"})) {
    if (!dns.is_string()) continue;
    if (!config.DNSServers.empty()) config.DNSServers += ',';
    config.DNSServers += dns.get<std::string>();
  }
  co_return config;
}

Task<Result<std::string>> braiinsGetMacAddress(Cgminer& c) {
  auto data = co_await Read(c, braiins_doc::kMacAddress);
  if (!data) co_return Fail(data.error());
  co_return TextOf(At(*data, {"bos", "macAddress"})).value_or("");
}

Task<Result<ChipMatrix>> braiinsGetChips(Cgminer&) {
  co_return Fail("braiinsGetChips not implemented");
}

Task<Result<ChipMatrix>> braiinsGetChipsTemp(Cgminer&) {
  co_return Fail("braiinsGetChipsTemp not implemented");
}

// {"bos":{"log":["line 1","line 2"]}}
Task<Result<std::string>> braiinsGetKernelLog(Cgminer& c) {
  co_return JoinLines(co_await ReadOrEmpty(c, braiins_doc::kBosminerLog));
}

Task<Result<std::string>> braiinsGetSystemLog(Cgminer& c) {
  co_return JoinLines(co_await ReadOrEmpty(c, braiins_doc::kSysLog));
}

// {"bos":{"errors":[{"errorCodes":[{"code":"E101"},{"code":"E202"}]}]}}
Task<Result<std::vector<std::string>>> braiinsGetErrorCodes(Cgminer& c) {
  auto data = co_await Read(c, braiins_doc::kErrorCodes);
  if (!data) co_return Fail(data.error());
  std::vector<std::string> codes;
  for (const Json& entry : ListAt(*data, {"bos", "errors"})) {
    for (const Json& code : ListAt(entry, {"errorCodes"})) {
      if (auto text = TextOf(Member(code, "code"))) codes.push_back(std::move(*text));
    }
  }
  co_return codes;
}

// {"FANS":[{"FAN":0,"RPM":4560,"Speed":60},{"FAN":1,"RPM":4620,"Speed":60}]}
Task<Result<std::vector<int64_t>>> braiinsGetFans(Cgminer& c) {
  auto reply = co_await c.sendReadCGminerCommand("fans");
  if (!reply) {
    co_return Fail(Error::OnStep("braiinsGetFans", "sendReadCGminerCommand", reply.error()));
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

Task<Result<std::optional<Json>>> braiinsGetPSUInfo(Cgminer&) {
  co_return Fail("braiinsGetPSUInfo not implemented");
}

// {"SUMMARY":[{"Elapsed":93784,"MHS av":99000000.0,...}]}
Task<Result<std::string>> braiinsGetUptime(Cgminer& c) {
  auto reply = co_await c.sendReadCGminerCommand("summary");
  if (!reply) {
    co_return Fail(Error::OnStep("braiinsGetUptime", "sendReadCGminerCommand", reply.error()));
  }
  const Json* first = FirstEntry(**reply, "SUMMARY");
  if (first == nullptr) co_return Fail("SUMMARY not found or empty");
  auto elapsed = NumberOf(Member(*first, "Elapsed"));
  if (!elapsed) co_return Fail("elapsed not found or empty");
  co_return formatDuration(std::chrono::nanoseconds(TruncToInt64(*elapsed * 1e9)));
}

Task<Result<bool>> braiinsGetCMGStatus(Cgminer&) {
  co_return true;
}

// {"bos":{"faultLight":false}}
Task<Result<bool>> braiinsGetLedInfo(Cgminer& c) {
  const Json data = co_await ReadOrEmpty(c, braiins_doc::kFaultLigh);
  const bool on = FlagAt(data, {"bos", "faultLight"});
  c.ledStatus().store(on);
  co_return on;
}

// {"bosminer":{"config":{"fanControl":{"immersionModeEnabled":false}}}}
Task<Result<bool>> braiinsGetCooling(Cgminer& c) {
  auto data = co_await Read(c, braiins_doc::kFan);
  if (!data) co_return Fail(data.error());
  co_return FlagAt(*data, {"bosminer", "config", "fanControl", "immersionModeEnabled"});
}

// {"TUNERSTATUS":[{"TunerChainStatus":[{"HashchainIndex":6,"Status":"Tuning individual chips"}]}]}
Task<Result<std::string>> braiinsGetProfileOverclocking(Cgminer& c) {
  auto reply = co_await c.sendReadCGminerCommand("tunerstatus");
  if (!reply) {
    co_return Fail(Error::OnStep("braiinsOverclock", "sendReadCGminerCommand", reply.error()));
  }
  const Json* tuner = Member(**reply, "TUNERSTATUS");
  if (tuner == nullptr || !tuner->is_array() || tuner->empty()) {
    co_return Fail("TUNERSTATUS not found or empty");
  }
  if (!tuner->front().is_object()) co_return Fail("invalid TUNERSTATUS format");
  const Json* chains = Member(tuner->front(), "TunerChainStatus");
  if (chains == nullptr || !chains->is_array() || chains->empty()) {
    co_return Fail("TunerChainStatus not found or empty");
  }
  if (!chains->front().is_object()) co_return Fail("invalid TunerChainStatus format");
  auto status = TextOf(Member(chains->front(), "Status"));
  if (!status) co_return Fail("status field not found or empty");
  Json doc = {{"Braiins", {{"ProfileData", *status}}}};
  auto text = util::ToGoJson(doc);
  if (!text) co_return Fail(text.error());
  co_return std::move(*text);
}

}  // namespace velmora::device::cgminer
