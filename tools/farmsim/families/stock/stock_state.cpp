#include "stock_state.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "json_text.hpp"
#include "sim_core.hpp"

namespace velmora::farmsim::stock {

namespace {

using json = nlohmann::json;

constexpr int kMaxFans = 16;

// Preset for a "model" value: a preset name, or a model text classed by the hub's markers.
std::pair<std::string, std::optional<std::string>> PresetFor(const std::string& model) {
  std::string lower = model;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "s19" || lower == "standard") return {"s19", std::nullopt};
  if (lower == "s9" || lower == "s9-class") return {"s9", std::nullopt};
  return {IsS9ClassModel(model) ? "s9" : "s19", model};
}

// --- configuration and patches ---

Status ReadText(const json& v, const std::string& key, std::string& out, bool allow_empty = true) {
  if (!v.is_string() || (!allow_empty && v.get<std::string>().empty())) {
    return Fail(key + " must be a" + (allow_empty ? "" : " non-empty") + " text");
  }
  out = v.get<std::string>();
  return Ok();
}

Status ReadInt(const json& v, const std::string& key, long long lo, long long hi, long long& out) {
  if (!v.is_number_integer() || v.get<long long>() < lo || v.get<long long>() > hi) {
    return Fail(key + " must be an integer from " + std::to_string(lo) + " to " +
                std::to_string(hi));
  }
  out = v.get<long long>();
  return Ok();
}

Status ReadNumber(const json& v, const std::string& key, double lo, double hi, double& out) {
  if (!v.is_number() || v.get<double>() < lo || v.get<double>() > hi) {
    return Fail(key + " must be a number from " + Fixed(lo, 0) + " to " + Fixed(hi, 0));
  }
  out = v.get<double>();
  return Ok();
}

// A per-board list: one value for every board, or a list of exactly `boards` values.
template <class T>
Status ReadPerBoard(const json& v, const std::string& key, int boards, double lo, double hi,
                    std::vector<T>& out) {
  auto one = [&](const json& e, T& dst) -> Status {
    if (!e.is_number() || e.get<double>() < lo || e.get<double>() > hi) {
      return Fail(key + " values must be numbers from " + Fixed(lo, 0) + " to " + Fixed(hi, 0));
    }
    dst = e.get<T>();
    return Ok();
  };
  if (v.is_number()) {
    T value{};
    if (auto st = one(v, value); !st) return st;
    out.assign(boards, value);
    return Ok();
  }
  if (!v.is_array() || static_cast<int>(v.size()) != boards) {
    return Fail(key + " must be a number or a list of " + std::to_string(boards) + " numbers");
  }
  out.clear();
  for (const auto& e : v) {
    T value{};
    if (auto st = one(e, value); !st) return st;
    out.push_back(value);
  }
  return Ok();
}

Status ReadPools(const json& v, std::vector<Pool>& out) {
  if (!v.is_array() || v.size() > 8) return Fail("pools must be a list of at most 8 objects");
  std::vector<Pool> pools;
  for (const auto& p : v) {
    if (!p.is_object()) return Fail("each pool must be an object");
    Pool pool;
    pool.accepted = 0;
    for (const auto& [key, e] : p.items()) {
      Status st;
      if (key == "url") {
        st = ReadText(e, "pool url", pool.url);
      } else if (key == "user") {
        st = ReadText(e, "pool user", pool.user);
      } else if (key == "pass") {
        st = ReadText(e, "pool pass", pool.pass);
      } else if (key == "status") {
        st = ReadText(e, "pool status", pool.status, false);
      } else if (key == "accepted") {
        st = ReadInt(e, "pool accepted", 0, 1LL << 40, pool.accepted);
      } else if (key == "rejected") {
        st = ReadInt(e, "pool rejected", 0, 1LL << 40, pool.rejected);
      } else if (key == "diff") {
        st = ReadNumber(e, "pool diff", 1, 1e15, pool.diff);
      } else {
        return Fail("unknown pool key: " + key);
      }
      if (!st) return st;
    }
    pools.push_back(std::move(pool));
  }
  out = std::move(pools);
  return Ok();
}

Status ReadNetwork(const json& v, Network& net) {
  if (!v.is_object()) return Fail("network must be an object");
  Network n = net;
  for (const auto& [key, e] : v.items()) {
    Status st;
    if (key == "dhcp") {
      if (!e.is_boolean()) return Fail("network dhcp must be true or false");
      n.dhcp = e.get<bool>();
    } else if (key == "ipaddress") {
      st = ReadText(e, "network ipaddress", n.ipaddress);
    } else if (key == "netmask") {
      st = ReadText(e, "network netmask", n.netmask);
    } else if (key == "gateway") {
      st = ReadText(e, "network gateway", n.gateway);
    } else if (key == "dnsservers") {
      st = ReadText(e, "network dnsservers", n.dnsservers);
    } else {
      return Fail("unknown network key: " + key);
    }
    if (!st) return st;
  }
  if (!n.dhcp && (n.ipaddress.empty() || n.netmask.empty())) {
    return Fail("a static network needs ipaddress and netmask");
  }
  net = n;
  return Ok();
}

}  // namespace

long long RealNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

void ApplyPreset(StockState& s, const std::string& preset) {
  s.model = preset;
  s.bad_chips.clear();
  s.custom_profile.clear();
  s.last_custom_conf.clear();
  s.generating_profiles = false;
  if (preset == "s9") {
    s.type = "Antminer S9";
    s.program = "BMMiner";
    s.firmware_version = "2.0.0";
    s.api_version = "3.1";
    s.miner_version = "16.8.1.3";
    s.compile_time = "Fri Nov 17 17:37:49 CST 2017";
    s.kernel_version =
        "Linux 3.14.0-xilinx-ge8a2f71-dirty #82 SMP PREEMPT Tue May 16 19:49:53 CST 2017";
    s.stats_id = "BC50";
    s.boards = 3;
    s.first_board = 6;  // the S9's boards sit on chains 6 to 8
    s.chips_per_board = 63;
    s.board_rates = {4651.32, 4702.18, 4660.94};
    s.board_temps = {60, 62, 59};
    s.chip_temps = {75, 77, 74};
    s.hw_errors = {3, 0, 1};
    s.freq = 650;
    s.voltage = 880;
    s.consumption = 440;
    s.fans = {0, 0, 5760, 0, 0, 6000, 0, 0};
    s.profiles.clear();
    s.profile = "";
    s.autotune_conf = {{"bitmain-autotune-profile", "0"}, {"user-profile-min-freq", "500"},
                       {"user-profile-max-freq", "700"},  {"user-profile-min-volt", "1800"},
                       {"user-profile-max-volt", "2000"}, {"user-profile-volt-step", "10"},
                       {"user-profile-max-rounds", "3"},  {"tuner-ignore-min-volt-limit", "false"}};
  } else {
    s.type = "Antminer S19j Pro (96T)";
    s.program = "CGMiner";
    s.firmware_version = "4.9.2";
    s.api_version = "3.7";
    s.miner_version = "uart_trans.1.3";
    s.compile_time = "Mon Jun 28 10:19:38 CST 2021";
    s.kernel_version = "Linux 4.9.113 #1 SMP PREEMPT Mon Jun 28 10:03:47 CST 2021";
    s.stats_id = "BTM_SOC0";
    s.boards = 3;
    s.first_board = 1;
    s.chips_per_board = 126;
    s.board_rates = {32110.25, 31987.4, 32204.71};
    s.board_temps = {59, 61, 60};
    s.chip_temps = {74, 76, 75};
    s.hw_errors = {0, 2, 1};
    s.freq = 525;
    s.voltage = 1320;
    s.consumption = 1080;
    s.fans = {5880, 5910, 5850, 5940};
    s.profiles = {{"power_saving", "Power saving: 88 TH/s, 2860 W"},
                  {"normal", "Normal: 96 TH/s, 3250 W"},
                  {"high_performance", "High performance: 104 TH/s, 3600 W"}};
    s.profile = "normal";
    s.autotune_conf.clear();
  }
}

std::string DefaultMac(const std::string& ip) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  std::sscanf(ip.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
  char buf[32];
  std::snprintf(buf, sizeof buf, "02:A5:%02X:%02X:%02X:%02X", a & 255, b & 255, c & 255, d & 255);
  return buf;
}

std::vector<Pool> DefaultPools() {
  Pool p1{"stratum+tcp://stratum.pool.test:3333", "farm.worker1", "x", 1073, 2, "Alive", 65536};
  Pool p2{"stratum+tcp://stratum-eu.pool.test:3333", "farm.worker1", "x", 0, 0, "Alive", 65536};
  Pool p3{"stratum+tcp://stratum-us.pool.test:443", "farm.worker1", "x", 0, 0, "Alive", 65536};
  return {p1, p2, p3};
}

bool IsIPv4(const std::string& s) {
  unsigned a, b, c, d;
  char tail;
  return std::sscanf(s.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4 && a < 256 &&
         b < 256 && c < 256 && d < 256;
}

Status ApplyKeys(StockState& s, const json& j, long long now) {
  if (!j.is_object()) return Fail("a stock miner configuration must be an object");
  if (auto it = j.find("model"); it != j.end()) {
    if (!it->is_string() || it->get<std::string>().empty())
      return Fail("model must be a non-empty text");
    auto [preset, type] = PresetFor(it->get<std::string>());
    ApplyPreset(s, preset);
    if (type) s.type = *type;
  }
  // Board count first: the per-board lists are checked against it.
  if (auto it = j.find("boards"); it != j.end()) {
    long long n = 0;
    if (auto st = ReadInt(*it, "boards", 0, kMaxBoards, n); !st) return st;
    s.boards = static_cast<int>(n);
  }
  auto fit = [&](auto& list, auto fill) {
    if (static_cast<int>(list.size()) == s.boards) return;
    auto last = list.empty() ? fill : list.back();
    list.resize(s.boards, last);
  };
  fit(s.board_rates, 0.0);
  fit(s.board_temps, 0);
  fit(s.chip_temps, 0);
  fit(s.hw_errors, 0LL);

  for (const auto& [key, v] : j.items()) {
    Status st;
    long long n = 0;
    if (key == "model" || key == "boards" || IsCoreKey(key)) {
      continue;
    } else if (key == "type") {
      st = ReadText(v, key, s.type, false);
    } else if (key == "firmware_version") {
      st = ReadText(v, key, s.firmware_version, false);
    } else if (key == "first_board") {
      st = ReadInt(v, key, 1, kMaxBoards, n);
      if (st) s.first_board = static_cast<int>(n);
    } else if (key == "chips_per_board") {
      st = ReadInt(v, key, 0, 1024, n);
      if (st) s.chips_per_board = static_cast<int>(n);
    } else if (key == "board_rates") {
      st = ReadPerBoard(v, key, s.boards, 0, 1e9, s.board_rates);
    } else if (key == "board_temps") {
      st = ReadPerBoard(v, key, s.boards, -40, 200, s.board_temps);
    } else if (key == "chip_temps") {
      st = ReadPerBoard(v, key, s.boards, -40, 200, s.chip_temps);
    } else if (key == "hw_errors") {
      st = ReadPerBoard(v, key, s.boards, 0, 1e12, s.hw_errors);
    } else if (key == "bad_chips") {
      if (!v.is_array() || static_cast<int>(v.size()) > s.boards) {
        return Fail("bad_chips must be a list (one list of chip numbers per board)");
      }
      std::vector<std::vector<int>> bad;
      for (const auto& board : v) {
        if (!board.is_array()) return Fail("bad_chips must be a list of lists");
        std::vector<int> chips;
        for (const auto& c : board) {
          if (!c.is_number_integer() || c.get<int>() < 0)
            return Fail("bad chip numbers must be integers >= 0");
          chips.push_back(c.get<int>());
        }
        bad.push_back(std::move(chips));
      }
      s.bad_chips = std::move(bad);
    } else if (key == "freq") {
      st = ReadInt(v, key, 0, 5000, n);
      if (st) s.freq = static_cast<int>(n);
    } else if (key == "voltage") {
      st = ReadNumber(v, key, 0, 100000, s.voltage);
    } else if (key == "consumption") {
      st = ReadNumber(v, key, 0, 100000, s.consumption);
    } else if (key == "fans") {
      if (!v.is_array() || v.size() > kMaxFans)
        return Fail("fans must be a list of at most 16 speeds");
      std::vector<int> fans;
      for (const auto& f : v) {
        if (!f.is_number_integer() || f.get<int>() < 0 || f.get<int>() > 30000) {
          return Fail("fan speeds must be integers from 0 to 30000");
        }
        fans.push_back(f.get<int>());
      }
      s.fans = std::move(fans);
    } else if (key == "mac") {
      st = ReadText(v, key, s.mac, false);
    } else if (key == "hostname") {
      st = ReadText(v, key, s.hostname, false);
    } else if (key == "uptime") {
      st = ReadInt(v, key, 0, 1LL << 32, n);
      if (st) s.boot_epoch = now - n;
    } else if (key == "user") {
      st = ReadText(v, key, s.user, false);
    } else if (key == "password") {
      st = ReadText(v, key, s.password);
    } else if (key == "pools") {
      st = ReadPools(v, s.pools);
    } else if (key == "network") {
      st = ReadNetwork(v, s.network);
    } else if (key == "mining" || key == "led") {
      if (!v.is_boolean()) return Fail(key + " must be true or false");
      (key == "mining" ? s.mining : s.led) = v.get<bool>();
    } else if (key == "profiles") {
      if (!v.is_array()) return Fail("profiles must be a list");
      std::vector<Profile> profiles;
      for (const auto& p : v) {
        if (!p.is_object() || !p.contains("profile_name") || !p["profile_name"].is_string() ||
            !p.contains("profile_str") || !p["profile_str"].is_string()) {
          return Fail("each profile needs the texts profile_name and profile_str");
        }
        profiles.push_back(
            {p["profile_name"].get<std::string>(), p["profile_str"].get<std::string>()});
      }
      s.profiles = std::move(profiles);
    } else if (key == "profile") {
      st = ReadText(v, key, s.profile);
    } else if (key == "fixed_time") {
      if (v.is_null()) {
        s.fixed_time.reset();
      } else {
        st = ReadInt(v, key, 0, 1LL << 40, n);
        if (st) s.fixed_time = n;
      }
    } else if (key == "kernel_log" || key == "system_log") {
      std::string text;
      st = ReadText(v, key, text);
      if (st) (key == "kernel_log" ? s.kernel_log : s.system_log) = text;
    } else {
      return Fail("unknown key for a stock miner: " + key);
    }
    if (!st) return st;
  }
  if (s.first_board + s.boards - 1 > kMaxBoards) {
    return Fail("first_board + boards - 1 must not exceed 16");
  }
  for (const auto& board : s.bad_chips) {
    for (int c : board) {
      if (c >= s.chips_per_board) return Fail("a bad chip number is not below chips_per_board");
    }
  }
  return Ok();
}

bool IsS9ClassModel(std::string_view model) {
  std::string m = Upper(Trim(model));
  for (const char* marker : {"S9", "T17", "T9", "S17", "L3"}) {
    if (m.find(marker) != std::string::npos) return true;
  }
  return false;
}

}  // namespace velmora::farmsim::stock
