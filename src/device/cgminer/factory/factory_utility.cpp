#include "device/cgminer/factory/factory_utility.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include "device/cgminer/factory/factory_api.hpp"
#include "device/cgminer/factory/factory_connection.hpp"
#include "logger/logger.hpp"
#include "util/json_writer.hpp"
#include "util/text.hpp"

namespace velmora::device::cgminer {

// ---- Values out of decoded answers.

void to_json(nlohmann::ordered_json& j, const factoryStatus& s) {
  nlohmann::ordered_json data = nullptr;
  if (!s.Antminer.ProfileData.empty()) {
    data = nlohmann::ordered_json::array();
    for (const FactoryProfile& p : s.Antminer.ProfileData) {
      nlohmann::ordered_json one = nlohmann::ordered_json::object();
      one["profile_name"] = p.ProfileName;
      one["profile_str"] = p.ProfileStr;
      data.push_back(std::move(one));
    }
  }
  nlohmann::ordered_json antminer = nlohmann::ordered_json::object();
  antminer["profile_data"] = std::move(data);
  j = nlohmann::ordered_json::object();
  j["antminer"] = std::move(antminer);
}

Result<const Json*> SecondStats(const Json& reply) {
  const Json* stats = Member(reply, "STATS");
  if (stats == nullptr || !stats->is_array() || stats->size() < 2) {
    return Fail("STATS not found or empty");
  }
  const Json& second = (*stats)[1];
  if (!second.is_object()) return Fail("STATS format unexpected");
  return &second;
}

// ---- Control.

namespace {

constexpr const char* kRebootPath = "/cgi-bin/reboot.cgi";
constexpr const char* kGetMinerConfPath = "/cgi-bin/get_miner_conf.cgi";
constexpr const char* kSetMinerConfPath = "/cgi-bin/set_miner_conf.cgi";
constexpr const char* kFindModePath = "/cgi-bin/find_mode.cgi";
constexpr const char* kPasswdPath = "/cgi-bin/passwd.cgi";
constexpr const char* kSetNetworkPath = "/cgi-bin/set_network_conf.cgi";
constexpr const char* kSystemInfoPath = "/cgi-bin/get_system_info.cgi";
constexpr const char* kProfilesPath = "/cgi-bin/get_profiles_and_validated_config.cgi";
constexpr const char* kGenerateProfilesPath = "/cgi-bin/set_generate_profiles.cgi";
constexpr const char* kDeleteAutotunePath = "/cgi-bin/delete_autotune_results.cgi";
constexpr const char* kSetMinerConfCustomPath = "/cgi-bin/set_miner_conf_custom.cgi";

// A payload sent as the raw body.
Json TextPayload(std::string text) {
  return Json{{"text", std::move(text)}};
}

Task<Result<std::string>> Get(Cgminer& c, const char* path) {
  co_return co_await cgminerRequestFactory(c, path, "GET", std::nullopt);
}

Task<Result<std::string>> PostText(Cgminer& c, const char* path, std::string text) {
  co_return co_await cgminerRequestFactory(c, path, "POST", TextPayload(std::move(text)));
}

// Encodes `map` (keys ascending) and POSTs it as the body.
Task<Result<std::string>> PostJson(Cgminer& c, const char* path, const Json& map) {
  auto encoded = util::ToGoJson(map);
  if (!encoded) co_return Fail(encoded.error());
  co_return co_await PostText(c, path, std::move(*encoded));
}

const Json& ConfigOf(const ControlRequest& r) {
  static const Json kEmpty = Json::object();
  return r.Config ? *r.Config : kEmpty;
}

// GET and decode the miner's current configuration.
Task<Result<Json>> ReadMinerConf(Cgminer& c, std::string_view op) {
  auto body = co_await Get(c, kGetMinerConfPath);
  if (!body) co_return Fail(Error::OnStep(op, "sendFactoryWriteCommand", body.error()));
  auto conf = DecodeJsonObject(*body);
  if (!conf) co_return Fail(Error::OnStep(op, "Unmarshal", conf.error()));
  co_return conf;
}

// Standard models: resend the pools as read with the wanted "miner-mode".
Task<Status> SetMinerMode(Cgminer& c, std::string_view op, int mode) {
  auto conf = co_await ReadMinerConf(c, op);
  if (!conf) co_return Fail(conf.error());
  const Json* pools = Member(*conf, "pools");
  if (pools == nullptr || !pools->is_array()) co_return Fail("pools not found or empty");
  Json map = Json::object();
  map["miner-mode"] = mode;
  map["pools"] = *pools;
  map["version"] = "4";
  auto reply = co_await PostJson(c, kSetMinerConfPath, map);
  StdoutLine(util::SprintLine(reply.value_or(""), ErrValue(reply)));
  if (!reply) co_return Fail(reply.error());
  co_return Ok();
}

// Two GETs in a row; only the second one's error counts.
Task<Status> RunTwo(Cgminer& c, const char* label, const char* first, const char* second) {
  StdoutLine(std::string(label) + " start");
  auto one = co_await Get(c, first);
  StdoutLine(util::SprintLine(label, one.value_or(""), ErrValue(one)));
  auto two = co_await Get(c, second);
  StdoutLine(util::SprintLine(label, two.value_or(""), ErrValue(two)));
  if (!two) co_return Fail(two.error());
  co_return Ok();
}

Task<Status> SetLed(Cgminer& c, bool on) {
  auto reply = co_await PostText(c, kFindModePath, on ? "mode=1" : "mode=0");
  // The flag follows the request whatever the miner answered.
  c.ledStatus() = on;
  if (!reply) co_return Fail(reply.error());
  co_return Ok();
}

struct PoolEntry {
  std::string url;
  std::string user;
  std::string pass;
};

// The first three pools of "pools"; each needs the texts "url", "user" and "pass".
Result<std::vector<PoolEntry>> ThreePools(const ControlRequest& r) {
  const Json* pools = Member(ConfigOf(r), "pools");
  if (pools == nullptr || !pools->is_array()) return Fail("pools not found or empty");
  if (pools->size() < 3) return Fail("at least three pools are required");
  std::vector<PoolEntry> out;
  for (size_t i = 0; i < 3; ++i) {
    const Json& p = (*pools)[i];
    auto url = TextOf(Member(p, "url"));
    auto user = TextOf(Member(p, "user"));
    auto pass = TextOf(Member(p, "pass"));
    if (!url || !user || !pass) {
      return Fail(util::Sprintf("pool %d needs the texts url, user and pass", i + 1));
    }
    out.push_back({std::move(*url), std::move(*user), std::move(*pass)});
  }
  return out;
}

}  // namespace

Task<Status> factoryRebootDevice(Cgminer& c) {
  StdoutLine("rebootDevice start");
  auto reply = co_await Get(c, kRebootPath);
  StdoutLine(util::SprintLine("rebootDevice", reply.value_or(""), ErrValue(reply)));
  if (!reply) co_return Fail(reply.error());
  co_return Ok();
}

Task<Status> factoryRebootMiner(Cgminer& c) {
  StdoutLine("factoryRebootMiner start");
  auto reply = co_await Get(c, kRebootPath);
  StdoutLine(util::SprintLine("factoryRebootMiner", reply.value_or(""), ErrValue(reply)));
  if (!reply) co_return Fail(reply.error());
  co_return Ok();
}

Task<Status> factoryStartMining(Cgminer& c) {
  co_return co_await SetMinerMode(c, "factoryStartMining", 0);
}

Task<Status> factoryStopMining(Cgminer& c) {
  co_return co_await SetMinerMode(c, "factoryStopMining", 1);
}

Task<Status> factoryStartMiningS9(Cgminer& c) {
  co_return co_await RunTwo(c, "factoryStartMining", "/cgi-bin/reboot_bmminer.cgi",
                            "/cgi-bin/reboot_cgminer.cgi");
}

Task<Status> factoryStopMiningS9(Cgminer& c) {
  co_return co_await RunTwo(c, "factoryStopMining", "/cgi-bin/stop_bmminer.cgi",
                            "/cgi-bin/stop_cgminer.cgi");
}

Task<Status> factoryToggleLed(Cgminer& c) {
  co_return co_await SetLed(c, true);
}

Task<Status> factoryLedOn(Cgminer& c) {
  co_return co_await SetLed(c, true);
}

Task<Status> factoryLedOff(Cgminer& c) {
  co_return co_await SetLed(c, false);
}

Task<Status> factoryChangePassword(Cgminer& c, const ControlRequest& r) {
  const Json& config = ConfigOf(r);
  std::string fields[3];
  const char* keys[3] = {"current", "new", "confirm"};
  for (int i = 0; i < 3; ++i) {
    auto v = TextOf(Member(config, keys[i]));
    if (!v) co_return Fail(util::Sprintf("the %s field is missing", keys[i]));
    fields[i] = std::move(*v);
  }
  // Member order matters to the CGI, so this is written as text rather than as a sorted map.
  std::string body = "{\"curPwd\":" + util::JsonQuote(fields[0]) +
                     ",\"newPwd\":" + util::JsonQuote(fields[1]) +
                     ",\"confirmPwd\":" + util::JsonQuote(fields[2]) + "}";
  auto reply = co_await PostText(c, kPasswdPath, std::move(body));
  if (!reply) co_return Fail(reply.error());
  StdoutLine(util::SprintLine("factoryChangePassword", *reply, ErrValue(reply)));
  auto answer = DecodeJsonObject(*reply);
  if (!answer) co_return Fail(answer.error());
  if (TextOf(Member(*answer, "stats")) == std::optional<std::string>("error")) {
    const Json* msg = Member(*answer, "msg");
    util::GoValue msg_value;
    if (auto t = TextOf(msg)) {
      msg_value = *t;
    } else if (auto n = NumberOf(msg)) {
      msg_value = *n;
    } else if (msg != nullptr && msg->is_boolean()) {
      msg_value = msg->get<bool>();
    }
    std::string text = util::Sprintf("error from server: %s", msg_value);
    LOG_ERRORF("error from server: %s", msg_value);
    co_return Fail(std::move(text));
  }
  co_return Ok();
}

Task<Status> factoryChangeMinerConfig(Cgminer& c, const ControlRequest& r) {
  auto pools = ThreePools(r);
  if (!pools) co_return Fail(pools.error());
  Json list = Json::array();
  for (const PoolEntry& p : *pools) {
    list.push_back(Json{{"pass", p.pass}, {"url", p.url}, {"user", p.user}});
  }
  Json map = Json::object();
  map["pools"] = std::move(list);
  map["version"] = "4";
  auto reply = co_await PostJson(c, kSetMinerConfPath, map);
  StdoutLine(util::SprintLine(reply.value_or(""), ErrValue(reply)));
  if (!reply) co_return Fail(reply.error());
  co_return Ok();
}

Task<Status> factoryChangeMinerConfigS9(Cgminer& c, const ControlRequest& r) {
  auto pools = ThreePools(r);
  if (!pools) co_return Fail(pools.error());
  static constexpr std::string_view kScheme = "stratum+tcp://";
  std::string text;
  for (size_t i = 0; i < pools->size(); ++i) {
    PoolEntry p = (*pools)[i];
    if (size_t at = p.url.find(kScheme); at != std::string::npos) p.url.erase(at, kScheme.size());
    // One value per line: a line break inside a value would shift every later setting.
    for (const std::string* v : {&p.url, &p.user, &p.pass}) {
      if (v->find_first_of("\r\n") != std::string::npos) {
        co_return Fail(util::Sprintf("pool %d holds a line break", i + 1));
      }
    }
    if (i > 0) text += '\n';
    text += p.url + '\n' + p.user + '\n' + p.pass;
  }
  auto reply = co_await PostText(c, kSetMinerConfPath, std::move(text));
  StdoutLine(util::SprintLine("factoryChangeMinerConfig", reply.value_or(""), ErrValue(reply)));
  if (!reply) co_return Fail(reply.error());
  co_return Ok();
}

Task<Status> factoryChangeNetworkConfig(Cgminer& c, const ControlRequest& r) {
  const Json& config = ConfigOf(r);
  const auto protocol = TextOf(Member(config, "protocol"));
  if (protocol == std::optional<std::string>("static")) {
    auto field = [&](const char* key) -> std::string {
      return TextOf(Member(config, key)).value_or("");
    };
    const std::string ip = field("ip");
    if (ip.empty()) co_return Fail("invalid or empty IP address");
    const std::string mask = field("mask");
    if (mask.empty()) co_return Fail("invalid or empty subnet mask");
    const std::string gateway = field("gateway");
    if (gateway.empty()) co_return Fail("invalid or empty gateway");
    const std::string dns_servers = field("dnsservers");
    if (dns_servers.empty()) co_return Fail("invalid or empty DNS servers");
    const std::string dns = dns_servers.substr(0, dns_servers.find(','));
    std::string body = "{\"ipHost\":\"Antminer\",\"ipPro\":2,\"ipAddress\":" + util::JsonQuote(ip) +
                       ",\"ipSub\":" + util::JsonQuote(mask) +
                       ",\"ipGateway\":" + util::JsonQuote(gateway) +
                       ",\"ipDns\":" + util::JsonQuote(dns) + "}";
    auto reply = co_await PostText(c, kSetNetworkPath, std::move(body));
    if (!reply) {
      // The miner moves to its new address before it answers, so a time-out means it took it.
      if (reply.error().Is(ErrorKind::kTimeout)) {
        StdoutLine(
            "Error: context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
        co_return Ok();
      }
      LOG_WARN("factoryChangeNetworkConfig error on sendReadCGminerCommand", reply.error());
      co_return Fail(reply.error());
    }
    StdoutLine(*reply);
    co_return Ok();
  }
  if (protocol == std::optional<std::string>("dhcp")) {
    auto reply =
        co_await PostText(c, kSetNetworkPath,
                          "{\"ipHost\": \"Antminer\", \"ipPro\": 1,\"ipAddress\": \"\",\"ipSub\": "
                          "\"\",\"ipGateway\": \"\",\"ipDns\": \"\"}");
    StdoutLine(reply.value_or(""));
    if (!reply) {
      LOG_WARN("factoryChangeNetworkConfig error on sendReadCGminerCommand", reply.error());
      co_return Fail(reply.error());
    }
    co_return Ok();
  }
  co_return Fail("factoryChangeNetworkConfig error: invalid protocol");
}

Task<Result<bool>> factoryCheckPassword(Cgminer& c) {
  auto body = co_await Get(c, kSystemInfoPath);
  if (!body) {
    co_return Fail(Error::OnStep("factoryCheckPassword", "sendReadCGminerCommand", body.error()));
  }
  auto info = DecodeJsonObject(*body);
  if (!info) co_return Fail(Error::OnStep("factoryCheckPassword", "Unmarshal", info.error()));
  auto mac = TextOf(Member(*info, "macaddr"));
  if (!mac) LOG_WARN("macaddr not found or empty");
  if (!mac || mac->empty()) co_return Fail("invalid password");
  co_return true;
}

Task<Result<std::string>> factoryGetProfileOverclocking(Cgminer& c) {
  constexpr std::string_view kOp = "factoryGetProfileOverclocking";
  auto body = co_await Get(c, kProfilesPath);
  if (!body) co_return Fail(Error::OnStep(kOp, "sendFactoryWriteCommand", body.error()));
  auto page = DecodeJsonObject(*body);
  if (!page) co_return Fail(Error::OnStep(kOp, "Unmarshal", page.error()));
  const Json* data = Member(*page, "data");
  if (data == nullptr || !data->is_array() || data->empty() || !(*data)[0].is_object()) {
    co_return Fail("factoryGetProfileOverclocking error on Unmarshal");
  }
  const Json* profiles = Member((*data)[0], "profiles");
  if (profiles == nullptr || !profiles->is_array()) {
    co_return Fail("factoryGetProfileOverclocking error on profiles");
  }
  factoryStatus status;
  for (const Json& p : *profiles) {
    if (!p.is_object()) co_return Fail("error: profile is not an object");
    auto name = TextOf(Member(p, "profile_name"));
    if (!name) co_return Fail("error: 'profile_name' not found or not a string");
    auto str = TextOf(Member(p, "profile_str"));
    if (!str) co_return Fail("error: 'profile_str' not found or not a string");
    status.Antminer.ProfileData.push_back({std::move(*name), std::move(*str)});
  }
  co_return util::ToGoJson(nlohmann::ordered_json(status));
}

Task<Status> factoryChangeOverclock(Cgminer& c, const ControlRequest& r) {
  const Json& config = ConfigOf(r);
  auto command = TextOf(Member(config, "command"));
  if (!command) co_return Fail("the command field is missing");
  const Json* data = Member(config, "data");

  if (*command == "set_profile") {
    if (data == nullptr || !data->is_object()) co_return Fail("the data field is missing");
    auto name = TextOf(Member(*data, "profile_name"));
    if (!name) co_return Fail("the profile_name field is missing");
    // Built before the co_await: g++ 12 cannot keep an initializer list in a coroutine frame.
    const Json map{{"version", "4"}, {"x-autotune-profile", *name}};
    auto reply = co_await PostJson(c, kSetMinerConfPath, map);
    if (!reply) co_return Fail(Error::WithCause("factoryChangeOverclock", reply.error()));
    co_return Ok();
  }
  if (*command == "set_new_profile") {
    if (data == nullptr || !data->is_object()) co_return Fail("the data field is missing");
    // The cloud's data has no minimum voltage of its own: "min_volt" when sent, else the maximum.
    const char* min_volt_key = Member(*data, "min_volt") != nullptr ? "min_volt" : "max_volt";
    // std::array, not a plain array: g++ 12 cannot keep a plain array in a coroutine frame.
    const std::array<std::pair<const char*, const char*>, 9> fields{{
        {"x-custom-profile-freq-min", "min_freq"},
        {"x-custom-profile-freq-max", "max_freq"},
        {"x-custom-profile-freq-step", "freq_step"},
        {"x-custom-profile-volt-min", min_volt_key},
        {"x-custom-profile-volt-max", "max_volt"},
        {"x-custom-profile-volt-step", "volt_step"},
        {"x-custom-profile-rounds-max", "max_rounds"},
        {"x-custom-profile-hashrate-ideal-trust", "ideal_hashrate"},
        {"x-custom-profile-chip-stable-trust", "chip_stable"},
    }};
    Json map = Json::object();
    for (const auto& [sent, source] : fields) {
      auto v = TextOf(Member(*data, source));
      if (!v) co_return Fail(util::Sprintf("the %s field is missing", source));
      map[sent] = std::move(*v);
    }
    map["version"] = "4";
    auto reply = co_await PostJson(c, kSetMinerConfPath, map);
    if (!reply) {
      LOG_ERROR("factoryChangeOverclock error", reply.error());
      co_return Fail(reply.error());
    }
    co_return Ok();
  }
  if (*command == "generated_profiles") {
    const Json map{{"data", "1"}, {"version", "4"}};
    auto reply = co_await PostJson(c, kGenerateProfilesPath, map);
    if (!reply) {
      LOG_ERROR(reply.error());
      co_return Fail(reply.error());
    }
    co_return Ok();
  }
  if (*command == "stop_profile_generation") {
    const Json map{{"data", "0"}, {"version", "4"}};
    auto reply = co_await PostJson(c, kGenerateProfilesPath, map);
    if (!reply) {
      LOG_ERROR("factoryChangeOverclock error", reply.error());
      co_return Fail(reply.error());
    }
    co_return Ok();
  }
  if (*command == "delete_autotune_results") {
    auto reply = co_await cgminerRequestFactory(c, kDeleteAutotunePath, "POST", Json::object());
    if (!reply) {
      LOG_ERROR("factoryChangeOverclock error ", reply.error());
      co_return Fail(reply.error());
    }
    co_return Ok();
  }
  co_return Fail("factoryChangeOverclock error: unknown command " + *command);
}

Task<Status> factoryChangeOverclockS17(Cgminer& c, const ControlRequest& r) {
  auto command = TextOf(Member(ConfigOf(r), "command"));
  if (!command) co_return Fail("the command field is missing");
  auto conf = co_await ReadMinerConf(c, "factoryChangeOverclockS17");
  if (!conf) co_return Fail(conf.error());

  std::vector<const char*> keys;
  if (*command == "enable_autotune_on") {
    keys = {"bitmain-autotune-profile", "user-profile-min-freq", "user-profile-max-freq",
            "user-profile-min-volt",    "user-profile-max-volt", "user-profile-volt-step",
            "user-profile-max-rounds"};
  } else if (*command == "enable_autotune_off") {
    keys = {"bitmain-autotune-profile"};
  } else if (*command == "ignore_minimum_voltage_limit") {
    keys = {"tuner-ignore-min-volt-limit"};
  } else {
    co_return Fail("factoryChangeOverclockS17");
  }
  std::string text;
  for (const char* key : keys) {
    auto v = TextOf(Member(*conf, key));
    if (!v) {
      co_return Fail(
          util::Sprintf("factoryChangeOverclockS17 error: %s not found or not a string", key));
    }
    text += *v;
    text += '\n';
  }
  auto reply = co_await PostText(c, kSetMinerConfCustomPath, std::move(text));
  if (!reply) co_return Fail(Error::WithCause("factoryChangeOverclockS17", reply.error()));
  co_return Ok();
}

}  // namespace velmora::device::cgminer
