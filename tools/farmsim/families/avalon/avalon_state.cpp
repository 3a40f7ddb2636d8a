#include "avalon_state.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "json_text.hpp"

namespace velmora::farmsim::avalon {

namespace {

using json = nlohmann::json;

// A number of type T within [lo, hi]; integral types take JSON integers only.
template <class T>
Status ReadIn(const json& v, const std::string& key, T lo, T hi, T& out) {
  constexpr bool kWhole = std::is_integral_v<T>;
  if (!(kWhole ? v.is_number_integer() : v.is_number()) || v.get<T>() < lo || v.get<T>() > hi) {
    return Fail(key + (kWhole ? " must be an integer" : " must be a number") + " in [" +
                Fixed(static_cast<double>(lo), 0) + ", " + Fixed(static_cast<double>(hi), 0) + "]");
  }
  out = v.get<T>();
  return Ok();
}

Status ReadInt(const json& v, const std::string& key, long long lo, long long hi, long long& out) {
  return ReadIn(v, key, lo, hi, out);
}

// A text the miner puts inside a bracketed value or a form: no brackets, commas or '&'.
Status ReadText(const json& v, const std::string& key, std::string& out) {
  if (!v.is_string()) return Fail(key + " must be a text");
  const std::string text = v.get<std::string>();
  if (text.find_first_of("[]&,\n\r") != std::string::npos) {
    return Fail(key + " must not hold brackets, commas, '&' or line ends");
  }
  out = text;
  return Ok();
}

Status ReadInts(const json& v, const std::string& key, size_t max, int lo, int hi,
                std::vector<int>& out) {
  if (!v.is_array() || v.size() > max) {
    return Fail(key + " must be a list of at most " + std::to_string(max) + " integers");
  }
  std::vector<int> values;
  for (const auto& e : v) {
    long long n = 0;
    if (auto st = ReadInt(e, key + " entry", lo, hi, n); !st) return st;
    values.push_back(static_cast<int>(n));
  }
  out = std::move(values);
  return Ok();
}

Status ReadPools(const json& v, std::vector<Pool>& out) {
  if (!v.is_array() || v.size() > 3) return Fail("pools must be a list of at most three pools");
  std::vector<Pool> pools;
  for (const auto& e : v) {
    if (!e.is_object()) return Fail("each pool must be an object with url, user and pass");
    Pool p;
    for (auto [key, field] :
         {std::pair{"url", &p.url}, std::pair{"user", &p.user}, std::pair{"pass", &p.pass}}) {
      if (auto st = ReadText(e.value(key, json("")), std::string("pool ") + key, *field); !st) {
        return st;
      }
    }
    pools.push_back(std::move(p));
  }
  out = std::move(pools);
  return Ok();
}

Status ReadNetwork(const json& v, Network& n) {
  if (!v.is_object()) return Fail("network must be an object");
  const std::array<std::pair<const char*, std::string*>, 4> texts{{{"ipaddress", &n.ipaddress},
                                                                   {"netmask", &n.netmask},
                                                                   {"gateway", &n.gateway},
                                                                   {"dnsservers", &n.dnsservers}}};
  for (const auto& [key, e] : v.items()) {
    if (key == "dhcp" && e.is_boolean()) {
      n.dhcp = e.get<bool>();
      continue;
    }
    auto field =
        std::find_if(texts.begin(), texts.end(), [&](const auto& t) { return key == t.first; });
    if (field == texts.end())
      return Fail("network takes dhcp (true or false) and texts " +
                  std::string("ipaddress, netmask, gateway, dnsservers"));
    if (auto st = ReadText(e, "network " + key, *field->second); !st) return st;
  }
  return Ok();
}

// The board list at the board count, the last value repeated.
void Fit(std::vector<int>& list, int boards, int fill) {
  if (static_cast<int>(list.size()) == boards) return;
  const int last = list.empty() ? fill : list.back();
  list.resize(static_cast<size_t>(boards), last);
}

std::string Ints(const std::vector<int>& values) {
  std::string out;
  for (int v : values) {
    if (!out.empty()) out += ' ';
    out += std::to_string(v);
  }
  return out;
}

}  // namespace

long long RealNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Status ApplyPreset(AvalonState& s, const std::string& model) {
  if (model == "1246") {
    s.prod = "AvalonMiner 1246";
    s.firmware_version = "21052201_4ec6bb0_61407fa";
    s.hwtype = "MM4v2_X3";
    s.boards = 3;
    s.chips_per_board = 8;
    s.rate = 91234.56;
    s.freq = 543.88;
    s.temp = 38;
    s.board_temps = {84, 84, 83};
    s.voltage = 1307;
    s.power = 3300;
    s.fans = {4200, 4230, 4190, 4210};
    s.workmode = 1;
  } else if (model == "1066") {
    s.prod = "AvalonMiner 1066";
    s.firmware_version = "20122801_5a0d6c3_2e6ab27";
    s.hwtype = "MM3v2_X3";
    s.boards = 2;
    s.chips_per_board = 6;
    s.rate = 50112.5;
    s.freq = 500.25;
    s.temp = 31;
    s.board_temps = {78, 79};
    s.voltage = 1245;
    s.power = 3250;
    s.fans = {3960, 3990};
    s.workmode = 0;
  } else {
    return Fail("model must be \"1246\" or \"1066\"");
  }
  s.model = model;
  return Ok();
}

std::string DefaultMac(const std::string& ip) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (std::sscanf(ip.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) c = d = 0;
  char mac[16];
  std::snprintf(mac, sizeof mac, "b4a2eb%02x%02x%02x", b & 0xff, c & 0xff, d & 0xff);
  return mac;
}

Status ApplyKeys(AvalonState& s, const json& j, long long now) {
  if (!j.is_object()) return Fail("an avalon miner configuration must be an object");
  if (auto it = j.find("model"); it != j.end()) {
    if (!it->is_string()) return Fail("model must be \"1246\" or \"1066\"");
    if (auto st = ApplyPreset(s, it->get<std::string>()); !st) return st;
  }
  // Board count first: the per-board lists follow it.
  if (auto it = j.find("boards"); it != j.end()) {
    long long n = 0;
    if (auto st = ReadInt(*it, "boards", 0, kMaxBoards, n); !st) return st;
    s.boards = static_cast<int>(n);
  }
  for (const auto& [key, v] : j.items()) {
    Status st;
    long long n = 0;
    if (key == "model" || key == "boards" || key == "id" || key == "ip" || key == "family" ||
        key == "ports" || key == "faults" || key == "log_limit") {
      continue;
    } else if (key == "chips_per_board") {
      st = ReadInt(v, key, 1, 256, n);
      if (st) s.chips_per_board = static_cast<int>(n);
    } else if (key == "rate") {
      st = ReadIn(v, key, 0.0, 1e7, s.rate);
    } else if (key == "freq") {
      st = ReadIn(v, key, 0.0, 2000.0, s.freq);
    } else if (key == "temp") {
      st = ReadInt(v, key, -40, 200, n);
      if (st) s.temp = static_cast<int>(n);
    } else if (key == "board_temps") {
      st = ReadInts(v, key, kMaxBoards, -40, 200, s.board_temps);
    } else if (key == "voltage") {
      st = ReadInt(v, key, 0, 100000, n);
      if (st) s.voltage = static_cast<int>(n);
    } else if (key == "power") {
      st = ReadInt(v, key, 0, 100000, n);
      if (st) s.power = static_cast<int>(n);
    } else if (key == "fans") {
      st = ReadInts(v, key, kMaxFans, 0, 30000, s.fans);
    } else if (key == "workmode") {
      st = ReadInt(v, key, 0, 2, n);
      if (st) s.workmode = static_cast<int>(n);
    } else if (key == "mac") {
      st = ReadText(v, key, s.mac);
    } else if (key == "password") {
      st = ReadText(v, key, s.password);
    } else if (key == "pools") {
      st = ReadPools(v, s.pools);
    } else if (key == "network") {
      st = ReadNetwork(v, s.network);
    } else if (key == "mining") {
      if (!v.is_boolean()) return Fail("mining must be true or false");
      s.mining = v.get<bool>();
    } else if (key == "led") {
      if (!v.is_boolean()) return Fail("led must be true or false");
      s.led = v.get<bool>();
    } else if (key == "system_log") {
      if (!v.is_string()) return Fail("system_log must be a text");
      s.system_log = v.get<std::string>();
    } else if (key == "fixed_time") {
      if (v.is_null()) {
        s.fixed_time.reset();
      } else {
        st = ReadInt(v, key, 0, 1LL << 40, n);
        if (st) s.fixed_time = n;
      }
    } else if (key == "uptime") {
      st = ReadInt(v, key, 0, 1LL << 32, n);
      if (st) s.boot_epoch = now - n;
    } else {
      return Fail("unknown avalon key " + key);
    }
    if (!st) return st;
  }
  Fit(s.board_temps, s.boards, 80);
  return Ok();
}

std::string StatusText(const AvalonState& s, long long elapsed) {
  const bool work = s.mining;
  std::string t = "Ver[" + s.model + "-85-" + s.firmware_version + "] LVer[15.2] BVer[15.2] HVer[" +
                  s.hwtype + "] Elapsed[" + std::to_string(elapsed) + "] BOOTBY[0x04.00000000]";
  t += " Temp[" + std::to_string(s.temp) + "]";
  for (size_t k = 0; k < s.fans.size(); ++k) {
    t += " Fan" + std::to_string(k + 1) + "[" + std::to_string(s.fans[k]) + "]";
  }
  t += " FanR[60%] PS[0 1209 " + std::to_string(s.voltage) + " 172 " +
       std::to_string(work ? s.power : 0) + " 1308 2441]";
  t += " GHSspd[" + Fixed(work ? s.rate : 0, 2) + "] DH[1.257%]";
  t += " Freq[" + Fixed(s.freq, 2) + "]";
  std::vector<int> mtavg(s.board_temps.begin(), s.board_temps.begin() + s.boards);
  t += " MTavg[" + Ints(mtavg) + "] TA[" + std::to_string(s.boards * s.chips_per_board) + "]";
  t += std::string(" SYSTEMSTATU[Work: ") + (work ? "In Work" : "Idle") +
       ", Hash Board: " + std::to_string(s.boards) + " ]";
  // Per chip: the board's average and a spread of one either side.
  for (int i = 0; i < s.boards; ++i) {
    std::vector<int> temps, volts;
    for (int c = 0; c < s.chips_per_board; ++c) {
      temps.push_back(mtavg[static_cast<size_t>(i)] + (c % 3) - 1);
      volts.push_back(296 + ((c + i) % 3) - 1);
    }
    t += " PVT_T" + std::to_string(i) + "[" + Ints(temps) + "]";
    t += " PVT_V" + std::to_string(i) + "[" + Ints(volts) + "]";
  }
  t += " WORKMODE[" + std::to_string(s.workmode) + "]";
  return t;
}

}  // namespace velmora::farmsim::avalon
