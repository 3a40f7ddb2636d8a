#include "msk_state.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "json_text.hpp"
#include "sim_core.hpp"

namespace velmora::farmsim::msk {

namespace {

using json = nlohmann::json;

std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A per-board list: one number for every board, or exactly three numbers.
template <class T>
Status ReadBoards(const json& v, const std::string& key, double lo, double hi,
                  std::vector<T>& out) {
  std::vector<T> values;
  const json list = v.is_number() ? json::array({v, v, v}) : v;
  if (!list.is_array() || list.size() != kBoards) {
    return Fail(key + " must be a number or a list of 3 numbers");
  }
  for (const auto& e : list) {
    if (!e.is_number() || e.get<double>() < lo || e.get<double>() > hi) {
      return Fail(key + " values must be numbers from " + Fixed(lo, 0) + " to " + Fixed(hi, 0));
    }
    values.push_back(e.get<T>());
  }
  out = std::move(values);
  return Ok();
}

Status ReadText(const json& v, const std::string& key, std::string& out) {
  if (!v.is_string()) return Fail(key + " must be a text");
  out = v.get<std::string>();
  return Ok();
}

Status ReadPools(const json& v, std::vector<Pool>& out) {
  if (!v.is_array()) return Fail("pools must be a list");
  std::vector<Pool> pools;
  for (const auto& e : v) {
    if (!e.is_object()) return Fail("pools entries must be objects");
    Pool p;
    p.url = e.value("url", "");
    p.user = e.value("user", "");
    p.pass = e.value("pass", "");
    p.accepted = e.value("accepted", 0LL);
    p.rejected = e.value("rejected", 0LL);
    p.status = e.value("status", std::string("Alive"));
    p.diff = e.value("diff", 65536.0);
    pools.push_back(std::move(p));
  }
  out = std::move(pools);
  return Ok();
}

Status ReadNetwork(const json& v, Network& out) {
  if (!v.is_object() || !v.contains("dhcp") || !v["dhcp"].is_boolean()) {
    return Fail("network must be an object with a flag dhcp");
  }
  Network n = out;
  n.dhcp = v["dhcp"].get<bool>();
  n.address = v.value("address", n.address);
  n.netmask = v.value("netmask", n.netmask);
  n.gateway = v.value("gateway", n.gateway);
  n.dns = v.value("dns", n.dns);
  out = std::move(n);
  return Ok();
}

// "oooooooo oooooooo ..." with `bad` chips shown as x: the firmware's chip map.
std::string ChipMap(int chips, int bad) {
  std::string out;
  for (int i = 0; i < chips; ++i) {
    if (i > 0 && i % 8 == 0) out += ' ';
    out += i < bad ? 'x' : 'o';
  }
  return out;
}

// "58-60-62-60": four sensors around `center`.
std::string SensorText(int center) {
  return std::to_string(center - 2) + "-" + std::to_string(center) + "-" +
         std::to_string(center + 2) + "-" + std::to_string(center);
}

JsonObject StatusOf(const State& s, const char* code, int number, const char* msg) {
  JsonObject o;
  o.Str("STATUS", code).Int("When", s.Now()).Int("Code", number).Str("Msg", msg);
  o.Str("Description", "bmminer 1.0.0");
  return o;
}

std::string Reply(const State& s, int code, const char* msg, const char* member,
                  const std::string& list) {
  JsonObject o;
  o.Raw("STATUS", JsonList({StatusOf(s, "S", code, msg).str()}));
  o.Raw(member, list);
  o.Int("id", 1);
  return o.str();
}

std::string StatsReply(const State& s) {
  const double on = s.mining ? 1 : 0;
  JsonObject head;
  head.Str("BMMiner", "2.0.0").Str("Miner", "uart_trans.1.3");
  head.Str("CompileTime", "Mon Jun 5 10:22:13 CST 2023").Str("Type", s.type);
  JsonObject b;
  b.Int("STATS", 0).Str("ID", "BC50").Int("Elapsed", s.Elapsed()).Int("Calls", 0);
  b.Int("fan_num", static_cast<long long>(s.fans.size()));
  for (size_t i = 0; i < s.fans.size(); ++i) b.Int("fan" + std::to_string(i + 1), s.fans[i]);
  for (int n = 1; n <= kBoards; ++n) {
    const std::string k = std::to_string(n);
    const size_t i = static_cast<size_t>(n - 1);
    b.Str("chain_acs" + k, ChipMap(s.chips_per_board, s.hw_errors[i] > 0 ? 1 : 0));
    b.Str("chain_rate" + k, Fixed(s.board_rates[i] * on, 2));
    b.Int("freq" + k, s.freq);
    b.Int("chain_hw" + k, s.hw_errors[i]);
    if (s.st_class()) {
      b.Str("chain_voltage" + k, Fixed(s.voltage / 10, 2));
      b.Num("chain_power" + k, s.board_power[i] * on, 1);
      b.Str("temp_pcb" + k, SensorText(s.board_temps[i]));
      b.Str("temp_chip" + k, SensorText(s.chip_temps[i]));
    } else {
      b.Int("chain_vol" + k, static_cast<long long>(s.voltage * 10));
      b.Int("temp" + k, s.board_temps[i]);
      b.Int("temp2_" + k, s.chip_temps[i]);
    }
  }
  return Reply(s, 70, "BMMiner stats", "STATS", JsonList({head.str(), b.str()}));
}

std::string PoolsReply(const State& s) {
  std::vector<std::string> pools;
  for (size_t i = 0; i < s.pools.size(); ++i) {
    const Pool& p = s.pools[i];
    JsonObject o;
    o.Int("POOL", static_cast<long long>(i)).Str("URL", p.url).Str("Status", p.status);
    o.Int("Priority", static_cast<long long>(i)).Int("Accepted", p.accepted);
    o.Int("Rejected", p.rejected).Num("Difficulty Accepted", p.diff * p.accepted, 8);
    o.Num("Difficulty Rejected", p.diff * p.rejected, 8).Str("User", p.user);
    o.Bool("Stratum Active", i == 0 && s.mining).Num("Stratum Difficulty", p.diff, 8);
    pools.push_back(o.str());
  }
  return Reply(s, 7, "3 Pool(s)", "POOLS", JsonList(pools));
}

}  // namespace

bool State::st_class() const {
  const std::string upper = Upper(type);
  return upper.find('S') != std::string::npos || upper.find('T') != std::string::npos;
}

long long State::Now() const {
  if (fixed_time) return *fixed_time;
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

long long State::Elapsed() const {
  return std::max(0LL, Now() - boot_epoch);
}

namespace {

// The hardware of one model preset.
struct Preset {
  const char* name;
  const char* type;
  std::vector<double> rates;
  std::vector<double> power;
  std::vector<int> temps;
  std::vector<int> chip_temps;
  std::vector<long long> hw_errors;
  int freq;
  double voltage;
  int chips;
  std::vector<int> fans;
};

const Preset& PresetNamed(const std::string& name) {
  static const std::array<Preset, 2> kPresets = {{
      {"l7",
       "L7",
       {3160.41, 3158.2, 3162.75},
       {1120.5, 1118, 1121.5},
       {58, 59, 60},
       {68, 69, 70},
       {1, 0, 0},
       800,
       139,
       120,
       {4200, 4260, 4230, 4290}},
      {"s19",
       "S19j Pro",
       {33500.0, 33480.5, 33512.25},
       {1080, 1075.5, 1082},
       {60, 61, 62},
       {70, 71, 72},
       {0, 2, 0},
       525,
       136,
       126,
       {5880, 5910, 5940, 5970}},
  }};
  return name == "s19" ? kPresets[1] : kPresets[0];
}

}  // namespace

void ApplyPreset(State& s, const std::string& preset) {
  const Preset& p = PresetNamed(preset);
  s.preset = p.name;
  s.type = p.type;
  s.board_rates = p.rates;
  s.board_power = p.power;
  s.board_temps = p.temps;
  s.chip_temps = p.chip_temps;
  s.hw_errors = p.hw_errors;
  s.freq = p.freq;
  s.voltage = p.voltage;
  s.chips_per_board = p.chips;
  s.fans = p.fans;
}

Status ApplyKeys(State& s, const json& j) {
  if (!j.is_object()) return Fail("an MSK miner configuration must be an object");
  if (auto it = j.find("model"); it != j.end()) {
    if (!it->is_string() || it->get<std::string>().empty())
      return Fail("model must be a non-empty text");
    const std::string model = it->get<std::string>();
    const std::string upper = Upper(model);
    if (upper == "L7" || upper == "S19") {
      ApplyPreset(s, upper == "L7" ? "l7" : "s19");
    } else {
      // Any other model text: the preset of its class, with that text as the type.
      const bool st = upper.find('S') != std::string::npos || upper.find('T') != std::string::npos;
      ApplyPreset(s, st ? "s19" : "l7");
      s.type = model;
    }
  }
  for (const auto& [key, v] : j.items()) {
    Status st;
    if (key == "model" || IsCoreKey(key)) continue;
    if (key == "type") {
      st = ReadText(v, key, s.type);
    } else if (key == "board_rates") {
      st = ReadBoards(v, key, 0, 1e9, s.board_rates);
    } else if (key == "board_power") {
      st = ReadBoards(v, key, 0, 1e6, s.board_power);
    } else if (key == "board_temps") {
      st = ReadBoards(v, key, -40, 200, s.board_temps);
    } else if (key == "chip_temps") {
      st = ReadBoards(v, key, -40, 200, s.chip_temps);
    } else if (key == "hw_errors") {
      st = ReadBoards(v, key, 0, 1e12, s.hw_errors);
    } else if (key == "mac" || key == "hostname" || key == "user" || key == "password") {
      std::string& field = key == "mac"        ? s.mac
                           : key == "hostname" ? s.hostname
                           : key == "user"     ? s.user
                                               : s.password;
      st = ReadText(v, key, field);
    } else if (key == "pools") {
      st = ReadPools(v, s.pools);
    } else if (key == "network") {
      st = ReadNetwork(v, s.network);
    } else if (key == "mining" || key == "led") {
      if (!v.is_boolean()) return Fail(key + " must be true or false");
      (key == "mining" ? s.mining : s.led) = v.get<bool>();
    } else if (key == "uptime") {
      if (!v.is_number_integer() || v.get<long long>() < 0)
        return Fail("uptime must be an integer >= 0");
      s.boot_epoch = s.Now() - v.get<long long>();
    } else if (key == "fixed_time") {
      if (v.is_null()) {
        s.fixed_time.reset();
      } else if (v.is_number_integer()) {
        s.fixed_time = v.get<long long>();
      } else {
        return Fail("fixed_time must be an integer or null");
      }
    } else if (key == "kernel_log" || key == "system_log") {
      std::string text;
      st = ReadText(v, key, text);
      (key == "kernel_log" ? s.kernel_log : s.system_log) = text;
    } else {
      return Fail("unknown key " + key);
    }
    if (!st) return st;
  }
  return Ok();
}

void Describe(const State& s, json& out) {
  json pools = json::array();
  for (const auto& p : s.pools) {
    pools.push_back({{"url", p.url},
                     {"user", p.user},
                     {"accepted", p.accepted},
                     {"rejected", p.rejected},
                     {"status", p.status},
                     {"diff", p.diff}});
  }
  out = {{"model", s.preset},
         {"type", s.type},
         {"st_class", s.st_class()},
         {"board_rates", s.board_rates},
         {"board_power", s.board_power},
         {"board_temps", s.board_temps},
         {"chip_temps", s.chip_temps},
         {"hw_errors", s.hw_errors},
         {"fans", s.fans},
         {"mac", s.mac},
         {"hostname", s.hostname},
         {"user", s.user},
         {"uptime", s.Elapsed()},
         {"pools", pools},
         {"network",
          {{"dhcp", s.network.dhcp},
           {"address", s.network.address},
           {"netmask", s.network.netmask},
           {"gateway", s.network.gateway},
           {"dns", s.network.dns}}},
         {"mining", s.mining},
         {"led", s.led},
         {"reboots", s.reboots},
         {"restarts", s.restarts},
         {"password_changes", s.password_changes},
         {"fixed_time", s.fixed_time ? json(*s.fixed_time) : json(nullptr)}};
}

std::string CgminerReply(const State& s, std::string_view command) {
  if (command == "stats") return StatsReply(s);
  if (command == "pools") return PoolsReply(s);
  if (command == "version") {
    JsonObject v;
    v.Str("BMMiner", "2.0.0").Str("API", "3.1").Str("Miner", "uart_trans.1.3");
    v.Str("CompileTime", "Mon Jun 5 10:22:13 CST 2023").Str("Type", s.type);
    return Reply(s, 22, "BMMiner versions", "VERSION", JsonList({v.str()}));
  }
  JsonObject o;
  o.Raw("STATUS", JsonList({StatusOf(s, "E", 14, "Invalid command").str()}));
  o.Int("id", 1);
  return o.str();
}

std::optional<std::string> ReadPage(const State& s, std::string_view ip, std::string_view path) {
  if (path == "/api/get_network") {
    JsonObject network;
    network.Str("address", s.network.dhcp ? std::string(ip) : s.network.address);
    network.Str("netmask", s.network.netmask).Str("macaddr", s.mac);
    JsonObject config;
    config.Str("hostname", s.hostname).Str("nettype", s.network.dhcp ? "DHCP" : "Static");
    config.Str("gateway", s.network.gateway).Str("dns_servers", s.network.dns);
    JsonObject o;
    o.Raw("network", network.str()).Raw("net_config", config.str());
    return o.str();
  }
  if (path == "/api/info_v1") {
    std::vector<std::string> result;
    for (int i = 0; i < kBoards; ++i) {
      const double watts = s.mining ? s.board_power[static_cast<size_t>(i)] : 0;
      result.push_back(JsonList({std::to_string(i), Fixed(watts, 1)}));
    }
    JsonObject power;
    power.Raw("result", JsonList(result)).Str("unit", "W");
    JsonObject o;
    o.Str("type", s.type).Raw("power", power.str());
    return o.str();
  }
  if (path == "/api/kernel_log") {
    const std::string text = s.kernel_log.value_or(
        "[    0.000000] Booting Linux on physical CPU 0x0\n[    2.104000] msk: hash boards 3\n");
    return JsonObject().Raw("dmesg", JsonObject().Str("text", text).str()).str();
  }
  if (path == "/api/watchdog_log") {
    const std::string text =
        s.system_log.value_or("watchdog: miner started\nwatchdog: all boards running\n");
    return JsonObject().Str("text", text).str();
  }
  if (path == "/api/blink/status") return JsonObject().Bool("is_blinking", s.led).str();
  return std::nullopt;
}

}  // namespace velmora::farmsim::msk
