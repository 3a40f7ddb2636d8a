#include "luxor_state.hpp"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "families/stock/stock_state.hpp"
#include "json_text.hpp"

namespace velmora::farmsim::luxor {

namespace {

using json = nlohmann::json;

constexpr int kApiCode = 22;

// The value of board position `i`, or the last one given, or 0.
template <class T>
T PerBoard(const std::vector<T>& v, int i) {
  if (v.empty()) return T{};
  return v[std::min<size_t>(static_cast<size_t>(i), v.size() - 1)];
}

// "When", "Code", "Msg", "Description" as LuxOS writes them before a reply's data.
std::string StatusList(const LuxorState& s, bool ok, int code, std::string_view msg) {
  return "[" +
         JsonObject()
             .Str("STATUS", ok ? "S" : "E")
             .Int("When", Now(s))
             .Int("Code", code)
             .Str("Msg", msg)
             .Str("Description", "LUXminer " + (s.luxminer.empty() ? s.bmminer : s.luxminer))
             .str() +
         "]";
}

std::string Reply(const LuxorState& s, int code, std::string_view msg, std::string_view member,
                  const std::string& list) {
  return JsonObject()
      .Raw("STATUS", StatusList(s, true, code, msg))
      .Raw(member, list)
      .Int("id", 1)
      .str();
}

double TotalRate(const LuxorState& s) {
  if (!s.mining) return 0;
  double total = 0;
  for (int i = 0; i < s.boards; ++i) total += PerBoard(s.board_rates, i);
  return total;
}

std::string Version(const LuxorState& s) {
  return Reply(s, kApiCode, "LUXminer versions", "VERSION",
               "[" +
                   JsonObject()
                       .Str("API", "3.7")
                       .Str("BMMiner", s.bmminer)
                       .Str("LUXminer", s.luxminer)
                       .Str("Type", s.type)
                       .str() +
                   "]");
}

std::string Stats(const LuxorState& s) {
  const long long elapsed = std::max(0LL, Now(s) - s.miner_epoch);
  JsonObject first;
  first.Str("BMMiner", s.bmminer).Str("Miner", "LUXminer").Str("Type", s.type);
  JsonObject boards;
  boards.Int("STATS", 0).Str("ID", "LUX0").Int("Elapsed", elapsed);
  boards.Int("fan_num", static_cast<long long>(s.fans.size()));
  for (size_t i = 0; i < s.fans.size(); ++i) boards.Int("fan" + std::to_string(i + 1), s.fans[i]);
  for (int i = 0; i < s.boards; ++i) {
    const std::string n = std::to_string(i + 1);
    const double rate = s.mining ? PerBoard(s.board_rates, i) : 0;
    boards.Num("temp" + n, PerBoard(s.board_temps, i), 0);
    boards.Num("temp2_" + n, PerBoard(s.chip_temps, i), 0);
    boards.Num("temp3_" + n, PerBoard(s.chip_temps, i), 0);
    boards.Int("freq" + n, rate == 0 ? 0 : s.freq);
    boards.Str("chain_rate" + n, rate == 0 ? "0" : Fixed(rate, 2));
    boards.Int("chain_hw" + n, PerBoard(s.hw_errors, i));
    // A board that does not hash shows no chips.
    std::string chips;
    if (rate != 0) {
      for (int c = 0; c < s.chips_per_board; ++c) {
        if (c % 8 == 0) chips += ' ';
        chips += 'o';
      }
    }
    boards.Str("chain_acs" + n, chips);
  }
  return Reply(s, 70, "LUXminer stats", "STATS", "[" + first.str() + "," + boards.str() + "]");
}

std::string Pools(const LuxorState& s) {
  std::vector<std::string> items;
  for (size_t i = 0; i < s.pools.size(); ++i) {
    const Pool& p = s.pools[i];
    items.push_back(JsonObject()
                        .Int("POOL", static_cast<long long>(i))
                        .Str("URL", p.url)
                        .Str("Status", s.mining ? "Alive" : "Dead")
                        .Int("Priority", static_cast<long long>(i))
                        .Int("Accepted", p.accepted)
                        .Int("Rejected", p.rejected)
                        .Str("User", p.user)
                        .Str("Stratum URL", i == 0 && s.mining ? p.url : "")
                        .Num("Difficulty Accepted", static_cast<double>(p.accepted) * 65536, 8)
                        .Num("Difficulty Rejected", static_cast<double>(p.rejected) * 65536, 8)
                        .Num("Stratum Difficulty", 65536, 8)
                        .str());
  }
  return Reply(s, 7, std::to_string(s.pools.size()) + " Pool(s)", "POOLS", JsonList(items));
}

std::string Summary(const LuxorState& s) {
  const double rate = TotalRate(s) * 1000;  // MH/s
  return Reply(s, 11, "Summary", "SUMMARY",
               "[" +
                   JsonObject()
                       .Int("Elapsed", std::max(0LL, Now(s) - s.miner_epoch))
                       .Num("MHS av", rate, 2)
                       .Num("MHS 5s", rate, 2)
                       .str() +
                   "]");
}

std::string Config(const LuxorState& s) {
  return Reply(s, 33, "LUXminer config", "CONFIG",
               "[" +
                   JsonObject()
                       .Int("ASC Count", s.boards)
                       .Str("Hostname", s.hostname)
                       .Bool("DHCP", s.network.dhcp)
                       .Str("IPAddr", s.network.ipaddress)
                       .Str("Netmask", s.network.netmask)
                       .Str("Gateway", s.network.gateway)
                       .Str("DNS Servers", s.network.dnsservers)
                       .Str("MACAddr", s.mac)
                       .Bool("ImmersionMode", s.immersion)
                       .Str("Profile", s.profile)
                       .Bool("IsAtmeEnabled", false)
                       .str() +
                   "]");
}

std::string Fans(const LuxorState& s) {
  std::vector<std::string> items;
  for (size_t i = 0; i < s.fans.size(); ++i) {
    items.push_back(JsonObject()
                        .Int("ID", static_cast<long long>(i))
                        .Int("RPM", s.fans[i])
                        .Int("Speed", s.fans[i] == 0 ? 0 : 100)
                        .str());
  }
  return Reply(s, 202, std::to_string(s.fans.size()) + " Fan(s)", "FANS", JsonList(items));
}

std::string Power(const LuxorState& s) {
  const double watts = s.mining ? s.watts : 0;
  return Reply(s, 335, "Power", "POWER",
               "[" + JsonObject().Num("PSU", 0, 0).Num("Watts", watts, 0).str() + "]");
}

std::optional<std::string> VoltageGet(const LuxorState& s, std::string_view parameter) {
  int board = -1;
  std::string text(parameter);
  if (std::sscanf(text.c_str(), "%d", &board) != 1 || board < 0 || board >= s.boards ||
      std::to_string(board) != text) {
    return StatusReply(s, false, 337, "Invalid board");
  }
  return Reply(
      s, 336, "Voltage", "VOLTAGE",
      "[" + JsonObject().Int("Board", board).Num("Voltage", PerBoard(s.voltages, board), 2).str() +
          "]");
}

std::string Profiles(const LuxorState& s) {
  std::vector<std::string> items;
  for (const auto& p : s.profiles) {
    items.push_back(JsonObject()
                        .Str("Profile Name", p.name)
                        .Int("Frequency", p.frequency)
                        .Num("Voltage", p.voltage, 2)
                        .Bool("Active", p.name == s.profile)
                        .str());
  }
  return Reply(s, 352, "Profiles", "PROFILES", JsonList(items));
}

}  // namespace

long long Now(const LuxorState& s) {
  return s.fixed_time ? *s.fixed_time : stock::RealNow();
}

void ApplyPreset(LuxorState& s, const std::string& preset) {
  s.model = preset;
  if (preset == "s9") {
    // An older build: the version sits under BMMiner, board 2 does not hash.
    s.type = "Antminer S9";
    s.luxminer = "";
    s.bmminer = "2022.11.23";
    s.boards = 3;
    s.chips_per_board = 63;
    s.board_rates = {4651.32, 0, 4660.94};
    s.board_temps = {60, 38, 59};
    s.chip_temps = {75, 40, 74};
    s.hw_errors = {3, 0, 1};
    s.voltages = {8.8, 8.6, 8.75};
    s.freq = 650;
    s.watts = 930;
    s.fans = {5760, 6000};
    s.profiles = {{"default", 650, 8.8}, {"eco", 550, 8.4}};
    s.profile = "default";
    s.immersion = true;
  } else {
    s.type = "Antminer S19j Pro";
    s.luxminer = "2024.5.1.145927-3e3b0cd2";
    s.bmminer = "1.0.0";
    s.boards = 3;
    s.chips_per_board = 126;
    s.board_rates = {32110.25, 31987.4, 32204.71};
    s.board_temps = {59, 61, 60};
    s.chip_temps = {74, 76, 75};
    s.hw_errors = {0, 2, 1};
    s.voltages = {13.2, 13.25, 13.3};
    s.freq = 525;
    s.watts = 3250;
    s.fans = {5880, 5910, 5850, 5940};
    s.profiles = {{"default", 525, 13.2}, {"415MHz", 415, 12.6}, {"675MHz", 675, 14.1}};
    s.profile = "default";
    s.immersion = false;
  }
}

Status ApplyKeys(LuxorState& s, const json& j, long long now) {
  if (!j.is_object()) return Fail("a miner's configuration must be a JSON object");
  if (auto it = j.find("model"); it != j.end()) {
    if (!it->is_string() || (*it != "s19" && *it != "s9")) return Fail("model must be s19 or s9");
    ApplyPreset(s, it->get<std::string>());
  }
  auto text = [&](const char* key, std::string& out) -> Status {
    auto it = j.find(key);
    if (it == j.end()) return Ok();
    if (!it->is_string()) return Fail(std::string(key) + " must be a text");
    out = it->get<std::string>();
    return Ok();
  };
  auto flag = [&](const char* key, bool& out) -> Status {
    auto it = j.find(key);
    if (it == j.end()) return Ok();
    if (!it->is_boolean()) return Fail(std::string(key) + " must be true or false");
    out = it->get<bool>();
    return Ok();
  };
  for (auto [key, field] : {std::pair{"type", &s.type}, std::pair{"luxminer", &s.luxminer},
                            std::pair{"bmminer", &s.bmminer}, std::pair{"mac", &s.mac},
                            std::pair{"hostname", &s.hostname}}) {
    if (auto st = text(key, *field); !st) return st;
  }
  for (auto [key, field] : {std::pair{"immersion", &s.immersion}, std::pair{"mining", &s.mining}}) {
    if (auto st = flag(key, *field); !st) return st;
  }
  if (auto it = j.find("boards"); it != j.end()) {
    if (!it->is_number_integer() || *it < 0 || *it > kMaxBoards) {
      return Fail("boards must be an integer from 0 to 16");
    }
    s.boards = it->get<int>();
  }
  // One number for every board, or a list with one per board.
  auto per_board = [&](const char* key, std::vector<double>& out) -> Status {
    auto it = j.find(key);
    if (it == j.end()) return Ok();
    if (it->is_number()) {
      out.assign(1, it->get<double>());
      return Ok();
    }
    if (!it->is_array()) return Fail(std::string(key) + " must be a number or a list of numbers");
    std::vector<double> values;
    for (const auto& v : *it) {
      if (!v.is_number()) return Fail(std::string(key) + " must be a number or a list of numbers");
      values.push_back(v.get<double>());
    }
    out = std::move(values);
    return Ok();
  };
  for (auto [key, field] :
       {std::pair{"board_rates", &s.board_rates}, std::pair{"board_temps", &s.board_temps},
        std::pair{"chip_temps", &s.chip_temps}, std::pair{"voltages", &s.voltages}}) {
    if (auto st = per_board(key, *field); !st) return st;
  }
  if (auto it = j.find("watts"); it != j.end()) {
    if (!it->is_number() || *it < 0) return Fail("watts must be a number of at least 0");
    s.watts = it->get<double>();
  }
  if (auto it = j.find("fans"); it != j.end()) {
    if (!it->is_array()) return Fail("fans must be a list of integers");
    std::vector<int> fans;
    for (const auto& f : *it) {
      if (!f.is_number_integer()) return Fail("fans must be a list of integers");
      fans.push_back(f.get<int>());
    }
    s.fans = std::move(fans);
  }
  if (auto it = j.find("pools"); it != j.end()) {
    if (!it->is_array()) return Fail("pools must be a list");
    std::vector<Pool> pools;
    for (const auto& p : *it) {
      if (!p.is_object() || !p.value("url", json()).is_string() ||
          !p.value("user", json()).is_string()) {
        return Fail("each pool needs the texts url and user");
      }
      pools.push_back({p["url"].get<std::string>(), p["user"].get<std::string>(),
                       p.value("pass", std::string("x")), p.value("accepted", 0LL),
                       p.value("rejected", 0LL)});
    }
    s.pools = std::move(pools);
  }
  if (auto it = j.find("network"); it != j.end()) {
    if (!it->is_object() || !it->value("dhcp", json()).is_boolean()) {
      return Fail("network must be an object with a dhcp flag");
    }
    Network n;
    n.dhcp = (*it)["dhcp"].get<bool>();
    for (auto [key, field] :
         {std::pair{"ipaddress", &n.ipaddress}, std::pair{"netmask", &n.netmask},
          std::pair{"gateway", &n.gateway}, std::pair{"dnsservers", &n.dnsservers}}) {
      auto v = it->find(key);
      if (v == it->end()) continue;
      if (!v->is_string()) return Fail(std::string("network ") + key + " must be a text");
      *field = v->get<std::string>();
    }
    s.network = n;
  }
  if (auto it = j.find("led"); it != j.end()) {
    if (!it->is_string() || (*it != "on" && *it != "off" && *it != "blink")) {
      return Fail("led must be on, off or blink");
    }
    s.led = it->get<std::string>();
  }
  if (auto it = j.find("uptime"); it != j.end()) {
    if (!it->is_number_integer() || *it < 0) return Fail("uptime must be whole seconds");
    s.boot_epoch = s.miner_epoch = now - it->get<long long>();
  }
  if (auto it = j.find("session_timeout"); it != j.end()) {
    if (!it->is_number_integer() || *it < 1) return Fail("session_timeout must be whole seconds");
    s.session_timeout = it->get<long long>();
  }
  if (auto it = j.find("fixed_time"); it != j.end()) {
    if (it->is_null()) {
      s.fixed_time.reset();
    } else if (it->is_number_integer()) {
      s.fixed_time = it->get<long long>();
    } else {
      return Fail("fixed_time must be whole seconds or null");
    }
  }
  if (auto it = j.find("log"); it != j.end()) {
    if (!it->is_string() && !it->is_null()) return Fail("log must be a text or null");
    s.log = it->is_null() ? std::nullopt : std::optional<std::string>(it->get<std::string>());
  }
  return Ok();
}

void DescribeState(const LuxorState& s, long long now, json& out) {
  json pools = json::array();
  for (const auto& p : s.pools) {
    pools.push_back(
        {{"url", p.url}, {"user", p.user}, {"accepted", p.accepted}, {"rejected", p.rejected}});
  }
  json profiles = json::array();
  for (const auto& p : s.profiles) {
    profiles.push_back({{"name", p.name}, {"frequency", p.frequency}, {"voltage", p.voltage}});
  }
  const bool open = !s.session_id.empty() && now - s.session_used < s.session_timeout;
  out = {{"model", s.model},
         {"type", s.type},
         {"luxminer", s.luxminer},
         {"bmminer", s.bmminer},
         {"boards", s.boards},
         {"board_rates", s.board_rates},
         {"voltages", s.voltages},
         {"watts", s.watts},
         {"fans", s.fans},
         {"mac", s.mac},
         {"hostname", s.hostname},
         {"network",
          {{"dhcp", s.network.dhcp},
           {"ipaddress", s.network.ipaddress},
           {"netmask", s.network.netmask},
           {"gateway", s.network.gateway},
           {"dnsservers", s.network.dnsservers}}},
         {"immersion", s.immersion},
         {"pools", pools},
         {"profiles", profiles},
         {"profile", s.profile},
         {"mining", s.mining},
         {"led", s.led},
         {"uptime", std::max(0LL, now - s.miner_epoch)},
         {"reboots", s.reboots},
         {"miner_restarts", s.miner_restarts},
         {"session_open", open},
         {"sessions_opened", s.sessions_opened},
         {"session_timeout", s.session_timeout},
         {"fixed_time", s.fixed_time ? json(*s.fixed_time) : json(nullptr)}};
}

std::optional<std::string> ReadReply(const LuxorState& s, std::string_view command,
                                     std::string_view parameter) {
  if (command == "version") return Version(s);
  if (command == "stats") return Stats(s);
  if (command == "pools") return Pools(s);
  if (command == "summary") return Summary(s);
  if (command == "config") return Config(s);
  if (command == "fans") return Fans(s);
  if (command == "power") return Power(s);
  if (command == "voltageget") return VoltageGet(s, parameter);
  if (command == "profiles") return Profiles(s);
  return std::nullopt;
}

std::string StatusReply(const LuxorState& s, bool ok, int code, std::string_view msg) {
  return JsonObject().Raw("STATUS", StatusList(s, ok, code, msg)).Int("id", 1).str();
}

std::string LogonReply(const LuxorState& s, const std::string& id) {
  if (id.empty()) {
    return StatusReply(s, false, 341, "Another session is active");
  }
  return Reply(s, 340, "Session created", "SESSION",
               "[" + JsonObject().Str("SessionID", id).str() + "]");
}

std::string LogText(const LuxorState& s) {
  if (s.log) return *s.log;
  // Forty lines, so the hub's cut to its last thirty shows.
  std::string text;
  const long long start = s.miner_epoch;
  for (int i = 0; i < 40; ++i) {
    char line[96];
    std::snprintf(line, sizeof line, "[%lld] board %d: %d chips (%d/40)\n", start + i,
                  i % std::max(1, s.boards), s.chips_per_board, i + 1);
    text += line;
  }
  return text;
}

}  // namespace velmora::farmsim::luxor
