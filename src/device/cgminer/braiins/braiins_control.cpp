// The family's control: GraphQL mutations in the login session. Every value from the operator or
// the cloud travels as a typed variable, never inside the document.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device/cgminer/braiins/braiins_api.hpp"
#include "device/cgminer/braiins/braiins_utility.hpp"
#include "logger/logger.hpp"
#include "util/cancel.hpp"
#include "util/event_loop.hpp"

namespace velmora::device::cgminer {

namespace {

using namespace std::chrono_literals;

// How long a static-address change waits for the miner before it reports success anyway.
constexpr auto kStaticIpWait = 2s;

// The config member `key` of a command, or nullptr.
const Json* ConfigValue(const ControlRequest& r, std::string_view key) {
  if (!r.Config) return nullptr;
  return Member(*r.Config, key);
}

// A mutation without variables whose answer carries an error fragment at `path`.
struct Action {
  const char* document;
  const char* root;             // "bos" or "bosminer"
  const char* action;           // the mutation's field under it
  const char* request_failure;  // logged, then the cause
  const char* miner_error;      // logged, then the message
  const char* success;
  bool closes_session;
};

Task<Status> RunAction(Cgminer& c, const Action& a) {
  auto data = co_await braiinsGraphQLMutation(c, a.document, Json::object());
  if (!data) {
    LOG_WARN(a.request_failure, data.error());
    co_return Fail(data.error());
  }
  if (a.closes_session) braiinsCloseSession(c);
  const std::string message = TextOf(At(*data, {a.root, a.action, "message"})).value_or("");
  if (!message.empty()) {
    LOG_WARN(a.miner_error, message);
    co_return Fail(message);
  }
  LOG_INFO(a.success);
  co_return Ok();
}

// The fault light set to `on`; the miner's answer says where it ended up.
Task<Status> SetFaultLight(Cgminer& c, bool on) {
  const Json variables = {{"enable", on}};
  auto data = co_await braiinsGraphQLMutation(c, braiins_doc::kSetFaultLightMutation, variables);
  if (!data) {
    LOG_WARN("SetFaultLight mutation execution error: ", data.error());
    co_return Fail(data.error());
  }
  if (FlagAt(*data, {"bos", "setFaultLight", "enabled"}) != on)
    co_return Fail(on ? "LED not turned on" : "LED not turned off");
  co_return Ok();
}

// What the static-address task reports: nullopt while it runs.
struct StaticIpReport {
  std::mutex mu;
  std::optional<Status> outcome;
  util::CancelToken done;
};

// Sends the static-address mutation through `view` (which keeps the driver's state alive) and
// reports once; the caller may have stopped waiting long before.
Task<void> staticIpTask(std::shared_ptr<Cgminer> view, Json variables,
                        std::shared_ptr<StaticIpReport> report) {
  auto data = co_await braiinsGraphQLMutation(*view, braiins_doc::kSetStaticIPMutation, variables);
  Status outcome;
  if (!data) {
    LOG_WARN("Mutation execution error for set static IP: ", data.error());
    outcome = Fail(data.error());
  } else if (TextOf(At(*data, {"bos", "network", "setStaticIp", "void"})).value_or("").empty()) {
    LOG_INFO("Static IP successfully set");
  } else {
    LOG_INFO("Unknown response when setting static IP.");
  }
  {
    std::lock_guard lock(report->mu);
    report->outcome = std::move(outcome);
  }
  report->done.Cancel();
}

// The DNS servers of a static-address command: a comma-separated text (not trimmed) or a list
// of texts.
Result<Json> DnsServers(const Json* value) {
  if (value != nullptr && value->is_string()) {
    Json list = Json::array();
    const std::string& text = value->get_ref<const std::string&>();
    size_t start = 0;
    while (true) {
      const size_t comma = text.find(',', start);
      list.push_back(text.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return list;
  }
  if (value != nullptr && value->is_array()) {
    for (const Json& entry : *value) {
      if (!entry.is_string()) return Fail("invalid type for dnsservers");
    }
    return *value;
  }
  return Fail("invalid type for dnsservers");
}

Task<Status> ChangeToStatic(Cgminer& c, const ControlRequest& r) {
  Json variables = Json::object();
  for (auto [key, variable] : {std::pair{"ip", "address"}, std::pair{"gateway", "gateway"},
                               std::pair{"mask", "netmask"}}) {
    auto text = TextOf(ConfigValue(r, key));
    if (!text) co_return Fail(std::string(key) + " is not a string");
    variables[variable] = std::move(*text);
  }
  auto dns = DnsServers(ConfigValue(r, "dnsservers"));
  if (!dns) co_return Fail(dns.error());
  variables["dnsServers"] = std::move(*dns);

  auto report = std::make_shared<StaticIpReport>();
  // A view of its own: the command handler may drop the driver while the miner moves.
  std::shared_ptr<Cgminer> view(static_cast<Cgminer*>(c.Snapshot().release()));
  util::EventLoop::Default().Spawn(staticIpTask(view, std::move(variables), report));
  const bool timed_out =
      co_await c.State<BraiinsState>().waitClock->SleepFor(kStaticIpWait, &report->done);
  std::optional<Status> outcome;
  {
    std::lock_guard lock(report->mu);
    outcome = report->outcome;
  }
  if (timed_out || !outcome) {
    LOG_INFO("Timeout reached while setting static IP, assuming success");
    co_return Ok();
  }
  if (!*outcome) co_return Fail(outcome->error());
  LOG_INFO("Static IP change completed");
  co_return Ok();
}

Task<Status> ChangeToDhcp(Cgminer& c) {
  auto data = co_await braiinsGraphQLMutation(c, braiins_doc::kSetDhcpMutation, Json::object());
  if (!data) {
    LOG_WARN("Mutation execution error for set DHCP: ", data.error());
    co_return Fail(data.error());
  }
  if (TextOf(At(*data, {"bos", "network", "setDhcp", "void"})).value_or("").empty()) {
    LOG_INFO("DHCP successfully set");
  } else {
    LOG_INFO("Unknown response when setting DHCP.");
  }
  co_return Ok();
}

// An ID from the miner's answer as the text an ID variable carries.
std::string IdText(const Json* id) {
  if (auto text = TextOf(id)) return std::move(*text);
  if (id != nullptr && id->is_number()) return std::to_string(TruncToInt64(id->get<double>()));
  return "";
}

// A number of the overclocking command's "data", or the command's own failure text.
Result<double> DataNumber(const Json& data, const char* key) {
  if (auto n = NumberOf(Member(data, key))) return *n;
  return Fail(std::string("the ") + key + " field is missing");
}

// The autotuning input for one overclocking command; every key is always sent.
Result<Json> AutotuningInput(const std::string& command, const Json& data) {
  Json scaling = {{"enabled", false},       {"powerStep", 0},           {"minPowerTarget", 0},
                  {"hashrateStep", 0.0},    {"minHashrateTarget", 0.0}, {"shutdownEnabled", false},
                  {"shutdownDuration", 0.0}};
  Json input = {{"mode", ""}, {"hashrateTarget", 0.0}, {"powerTarget", 0.0}};
  if (command == "time_on") {
    auto duration = DataNumber(data, "duration");
    if (!duration) return Fail(duration.error());
    scaling["shutdownEnabled"] = true;
    scaling["shutdownDuration"] = *duration;
  } else if (command == "power_target") {
    auto power = DataNumber(data, "power");
    if (!power) return Fail(power.error());
    input["mode"] = "POWER_TARGET";
    input["powerTarget"] = *power;
  } else if (command == "hashrate_target") {
    auto hashrate = DataNumber(data, "hashrate");
    if (!hashrate) return Fail(hashrate.error());
    input["mode"] = "HASHRATE_TARGET";
    input["hashrateTarget"] = *hashrate;
  } else if (command == "performance_scaling_power") {
    auto step = DataNumber(data, "powerStep");
    if (!step) return Fail(step.error());
    auto min = DataNumber(data, "minPowerTarget");
    if (!min) return Fail(min.error());
    scaling["enabled"] = true;
    scaling["powerStep"] = TruncToInt64(*step);
    scaling["minPowerTarget"] = TruncToInt64(*min);
  } else if (command == "performance_scaling_hashrate") {
    auto step = DataNumber(data, "hashrateStep");
    if (!step) return Fail(step.error());
    auto min = DataNumber(data, "minHashrateTarget");
    if (!min) return Fail(min.error());
    scaling["enabled"] = true;
    scaling["hashrateStep"] = *step;
    scaling["minHashrateTarget"] = *min;
  } else if (command != "time_off" && command != "performance_scaling_off") {
    return Fail("unknown command");
  }
  input["performanceScaling"] = std::move(scaling);
  return input;
}

}  // namespace

Task<Status> braiinsRebootDevice(Cgminer& c) {
  static const Action kReboot{braiins_doc::kRebootMutation,
                              "bos",
                              "reboot",
                              "RebootDevice mutation execution error ",
                              "braiinsRebootDevice error: ",
                              "The reboot was successful",
                              true};
  co_return co_await RunAction(c, kReboot);
}

Task<Status> braiinsStartMining(Cgminer& c) {
  static const Action kStart{braiins_doc::kStartMutation,
                             "bosminer",
                             "start",
                             "Start mutation execution error",
                             "Start error: ",
                             "The start was successful",
                             false};
  co_return co_await RunAction(c, kStart);
}

Task<Status> braiinsStopMining(Cgminer& c) {
  static const Action kStop{braiins_doc::kStopMutation,
                            "bosminer",
                            "stop",
                            "Stop mutation execution error",
                            "Stop error: ",
                            "The stop was successful",
                            true};
  co_return co_await RunAction(c, kStop);
}

Task<Status> braiinsRebootMiner(Cgminer& c) {
  static const Action kRestart{braiins_doc::kRestartMutation,
                               "bosminer",
                               "restart",
                               "RebootMiner mutation execution error",
                               "Reboot error: ",
                               "The reboot was successful",
                               true};
  co_return co_await RunAction(c, kRestart);
}

// {"bos":{"setPassword":{"__typename":"VoidResult"}}}
Task<Status> braiinsChangePassword(Cgminer& c, const ControlRequest& r) {
  auto password = TextOf(ConfigValue(r, "new"));
  if (!password) co_return Fail("newPassword not found in config");
  const Json variables = {{"newPassword", std::move(*password)}};
  auto data = co_await braiinsGraphQLMutation(c, braiins_doc::kSetPasswordMutation, variables);
  if (!data) {
    LOG_WARN("Mutation execution error for change password: ", data.error());
    co_return Fail(data.error());
  }
  braiinsCloseSession(c);
  const std::string type = TextOf(At(*data, {"bos", "setPassword", "__typename"})).value_or("");
  const std::string message = TextOf(At(*data, {"bos", "setPassword", "message"})).value_or("");
  if (type == "BosError" && !message.empty()) {
    LOG_WARN("Password setup error: ", message);
    co_return Fail(message);
  }
  if (type == "VoidResult") {
    LOG_INFO("Password successfully set");
    co_return Ok();
  }
  co_return Fail("unknown response type");
}

// {"bosminer":{"config":{"groups":[{"id":"0","pools":[{"id":"0","url":"stratum+tcp://...",...}]}]}}}
Task<Status> braiinsChangeMinerConfig(Cgminer& c, const ControlRequest& r) {
  const Json* pools = ConfigValue(r, "pools");
  if (pools == nullptr || !pools->is_array() || pools->empty()) {
    co_return Fail("invalid or missing pools configuration");
  }
  std::vector<Json> additions;
  for (const Json& pool : *pools) {
    if (!pool.is_object()) co_return Fail("invalid pool configuration format");
    auto url = TextOf(Member(pool, "url"));
    auto user = TextOf(Member(pool, "user"));
    auto pass = TextOf(Member(pool, "pass"));
    if (!url || !user || !pass)
      co_return Fail("invalid pool configuration: url, user and pass must be strings");
    additions.push_back({{"enabled", true},
                         {"groupID", "0"},
                         {"password", std::move(*pass)},
                         {"url", std::move(*url)},
                         {"user", std::move(*user)}});
  }

  auto current = co_await braiinsGraphQLQuery(c, braiins_doc::kBosminerConfig);
  Json existing = Json::object();
  if (current) {
    existing = std::move(*current);
  } else {
    LOG_WARN("Error when executing the request", current.error());
  }
  Json last = Json::object();
  for (const Json& group : ListAt(existing, {"bosminer", "config", "groups"})) {
    for (const Json& pool : ListAt(group, {"pools"})) {
      Json variables = {{"groupID", IdText(Member(group, "id"))},
                        {"poolID", IdText(Member(pool, "id"))}};
      auto removed =
          co_await braiinsGraphQLMutation(c, braiins_doc::kRemovePoolMutation, variables);
      if (!removed) {
        LOG_WARN("Mutation execution error for pool: ", removed.error());
        co_return Fail(removed.error());
      }
      last = std::move(*removed);
    }
  }
  for (const Json& variables : additions) {
    auto added = co_await braiinsGraphQLMutation(c, braiins_doc::kSettingsPoolCreate, variables);
    if (!added) {
      LOG_WARN("Mutation execution error for pool: ", added.error());
      co_return Fail(added.error());
    }
    last = std::move(*added);
  }
  LOG_INFO("update pools response", last.dump());
  co_return Ok();
}

Task<Status> braiinsChangeNetworkConfig(Cgminer& c, const ControlRequest& r) {
  const std::string protocol = TextOf(ConfigValue(r, "protocol")).value_or("");
  if (protocol == "static") co_return co_await ChangeToStatic(c, r);
  if (protocol == "dhcp") co_return co_await ChangeToDhcp(c);
  co_return Fail("braiinsChangeNetworkConfig error: invalid protocol");
}

Task<Status> braiinsToggleLed(Cgminer& c) {
  // Toggling turns the light on, whatever it showed before.
  co_return co_await c.operations().internalLedOn(c);
}

Task<Status> braiinsLedOn(Cgminer& c) {
  co_return co_await SetFaultLight(c, true);
}

Task<Status> braiinsLedOff(Cgminer& c) {
  co_return co_await SetFaultLight(c, false);
}

Task<Status> braiinsChangeOverclock(Cgminer& c, const ControlRequest& r) {
  auto command = TextOf(ConfigValue(r, "command"));
  if (!command) co_return Fail("the command field is missing");
  const Json* data = ConfigValue(r, "data");
  const bool needs_data = *command != "time_off" && *command != "performance_scaling_off";
  if (needs_data && (data == nullptr || !data->is_object())) {
    co_return Fail("the data field is missing");
  }
  auto input = AutotuningInput(*command, data != nullptr ? *data : Json::object());
  if (!input) co_return Fail(input.error());
  Json variables = {{"apply", true}};
  variables["input"] = std::move(*input);
  auto answer = co_await braiinsGraphQLMutation(c, braiins_doc::kSetPowerTargetMutation, variables);
  if (!answer) {
    LOG_WARN("Mutation execution error: ", answer.error());
    co_return Fail(answer.error());
  }
  LOG_INFO("Command executed successfully:", *command);
  co_return Ok();
}

}  // namespace velmora::device::cgminer
