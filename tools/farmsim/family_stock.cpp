#include "family_stock.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "digest_server.hpp"
#include "json_text.hpp"

namespace velmora::farmsim {

namespace {

using json = nlohmann::json;

constexpr std::string_view kRealm = "antMiner Configuration";
constexpr int kMaxBoards = 16;
constexpr int kMaxFans = 16;

struct Pool {
  std::string url;
  std::string user;
  std::string pass;
  long long accepted = 0;
  long long rejected = 0;
  std::string status = "Alive";
  double diff = 65536;
};

struct Profile {
  std::string name;
  std::string text;
};

struct Network {
  bool dhcp = true;
  std::string ipaddress;
  std::string netmask;
  std::string gateway;
  std::string dnsservers;
};

// Everything a stock miner reports or keeps. Hardware fields come from the model preset.
struct StockState {
  // Hardware and firmware (reset by a model change).
  std::string model;  // preset: "s19" or "s9"
  std::string type;   // model text under "Type"
  std::string program;
  std::string firmware_version;
  std::string api_version;
  std::string miner_version;
  std::string compile_time;
  std::string kernel_version;
  std::string stats_id;
  int boards = 3;
  int first_board = 1;
  int chips_per_board = 126;
  std::vector<double> board_rates;
  std::vector<int> board_temps;
  std::vector<int> chip_temps;
  std::vector<long long> hw_errors;
  std::vector<std::vector<int>> bad_chips;
  int freq = 0;
  double voltage = 0;
  double consumption = 0;
  std::vector<int> fans;
  std::vector<Profile> profiles;
  std::string profile;
  std::map<std::string, std::string> autotune_conf;  // S9-class configuration texts

  // Identity, settings and run state (kept across a model change).
  std::string mac;
  std::string hostname;
  std::string user = "root";
  std::string password = "root";
  std::vector<Pool> pools;
  Network network;
  bool mining = true;
  bool led = false;
  bool generating_profiles = false;
  std::map<std::string, std::string> custom_profile;
  std::string last_custom_conf;
  std::optional<long long> fixed_time;
  long long boot_epoch = 0;
  long long reboots = 0;
  long long password_changes = 0;
  std::optional<std::string> kernel_log;
  std::optional<std::string> system_log;

  [[nodiscard]] bool s9_class() const { return model == "s9"; }
  [[nodiscard]] std::string description() const {
    return (program == "BMMiner" ? "bmminer " : "cgminer ") + std::string("1.0.0");
  }
};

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

// The preset's hardware and firmware fields.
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

// Preset for a "model" value: a preset name, or a model text classed by the hub's markers.
std::pair<std::string, std::optional<std::string>> PresetFor(const std::string& model) {
  std::string lower = model;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "s19" || lower == "standard") return {"s19", std::nullopt};
  if (lower == "s9" || lower == "s9-class") return {"s9", std::nullopt};
  return {IsS9ClassModel(model) ? "s9" : "s19", model};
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

// Applies configuration keys to a copy of the state; the caller commits it on success.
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

// --- pages of the web server ---

std::string LighttpdPage(const std::string& title) {
  return "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>\n"
         "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\"\n"
         "         \"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n"
         "<html xmlns=\"http://www.w3.org/1999/xhtml\" xml:lang=\"en\" lang=\"en\">\n"
         " <head>\n"
         "  <title>" +
         title +
         "</title>\n"
         " </head>\n"
         " <body>\n"
         "  <h1>" +
         title +
         "</h1>\n"
         " </body>\n"
         "</html>\n";
}

std::string Outcome(bool ok, std::string_view code, std::string_view msg) {
  return JsonObject()
      .Str("stats", ok ? "success" : "error")
      .Str("code", code)
      .Str("msg", msg)
      .str();
}

// cgminer's suffix form of a difficulty: 65536 -> "65.5K".
std::string SuffixDiff(double d) {
  if (d < 1000) return Fixed(d, 0);
  const char* units[] = {"K", "M", "G", "T", "P"};
  int u = -1;
  while (d >= 1000 && u < 4) {
    d /= 1000;
    ++u;
  }
  return Fixed(d, 1) + units[u];
}

// Form field of an x-www-form-urlencoded body such as "mode=1".
std::optional<std::string> FormField(std::string_view body, std::string_view name) {
  size_t i = 0;
  while (i <= body.size()) {
    size_t amp = body.find('&', i);
    if (amp == std::string_view::npos) amp = body.size();
    std::string_view pair = body.substr(i, amp - i);
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
      return Trim(pair.substr(eq + 1));
    }
    i = amp + 1;
  }
  return std::nullopt;
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t i = 0;
  while (i < text.size()) {
    size_t nl = text.find('\n', i);
    if (nl == std::string_view::npos) nl = text.size();
    std::string line(text.substr(i, nl - i));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    i = nl + 1;
  }
  return lines;
}

class StockMiner : public SimMiner {
 public:
  explicit StockMiner(StockState state) : s_(std::move(state)), auth_(std::string(kRealm)) {}

  std::string Family() const override { return "stock"; }

  std::vector<ListenerDef> Listeners() const override {
    return {{"api", Protocol::kCgminer, 4028}, {"web", Protocol::kHttp, 80}};
  }

  std::string OnCgminer(std::string_view, std::string_view request) override {
    std::string_view body = CgminerRequestBody(request);
    std::string command;
    if (!body.empty() && body.front() == '{') {
      json j = json::parse(body, nullptr, false);
      if (!j.is_object()) return StatusOnly(false, 23, "Invalid JSON");
      auto it = j.find("command");
      if (it == j.end() || !it->is_string()) return StatusOnly(false, 14, "Invalid command");
      command = it->get<std::string>();
    } else {
      command = CgminerCommandOf(request);
    }
    if (command == "version") return Version();
    if (command == "stats") return Stats();
    if (command == "pools") return Pools();
    if (command == "summary") return Summary();
    if (command == "devs") return Devs();
    if (command == "config") return Config();
    return StatusOnly(false, 14, "Invalid command");
  }

  HttpResponse OnHttp(std::string_view, const HttpRequest& r) override {
    DigestCheck check = auth_.Check(r, s_.user, s_.password);
    if (check != DigestCheck::kOk) {
      HttpResponse res = HttpResponse::Text(401, LighttpdPage("401 - Unauthorized"), "text/html");
      res.headers.emplace_back("WWW-Authenticate", auth_.Challenge(check == DigestCheck::kStale));
      return res;
    }
    return Serve(r);
  }

  void Describe(json& out) const override {
    json pools = json::array();
    for (const auto& p : s_.pools) {
      pools.push_back({{"url", p.url},
                       {"user", p.user},
                       {"accepted", p.accepted},
                       {"rejected", p.rejected},
                       {"status", p.status},
                       {"diff", p.diff}});
    }
    json profiles = json::array();
    for (const auto& p : s_.profiles)
      profiles.push_back({{"profile_name", p.name}, {"profile_str", p.text}});
    out = {{"model", s_.model},
           {"s9_class", s_.s9_class()},
           {"type", s_.type},
           {"program", s_.program},
           {"firmware_version", s_.firmware_version},
           {"boards", s_.boards},
           {"first_board", s_.first_board},
           {"chips_per_board", s_.chips_per_board},
           {"board_rates", s_.board_rates},
           {"board_temps", s_.board_temps},
           {"chip_temps", s_.chip_temps},
           {"hw_errors", s_.hw_errors},
           {"bad_chips", s_.bad_chips},
           {"freq", s_.freq},
           {"voltage", s_.voltage},
           {"consumption", s_.consumption},
           {"fans", s_.fans},
           {"mac", s_.mac},
           {"hostname", s_.hostname},
           {"uptime", Elapsed()},
           {"user", s_.user},
           {"password_changes", s_.password_changes},
           {"pools", pools},
           {"network",
            {{"dhcp", s_.network.dhcp},
             {"ipaddress", s_.network.ipaddress},
             {"netmask", s_.network.netmask},
             {"gateway", s_.network.gateway},
             {"dnsservers", s_.network.dnsservers}}},
           {"mining", s_.mining},
           {"led", s_.led},
           {"reboots", s_.reboots},
           {"profiles", profiles},
           {"profile", s_.profile},
           {"generating_profiles", s_.generating_profiles},
           {"custom_profile", s_.custom_profile},
           {"autotune_conf", s_.autotune_conf},
           {"last_custom_conf", s_.last_custom_conf},
           {"fixed_time", s_.fixed_time ? json(*s_.fixed_time) : json(nullptr)}};
  }

  Status Patch(const json& patch) override {
    StockState next = s_;
    long long uptime = Elapsed();
    if (auto st = ApplyKeys(next, patch, Now()); !st) return st;
    // A changed clock keeps the uptime unless the patch sets one.
    if (patch.contains("fixed_time") && !patch.contains("uptime")) {
      next.boot_epoch = (next.fixed_time ? *next.fixed_time : RealNow()) - uptime;
    }
    s_ = std::move(next);
    return Ok();
  }

  std::vector<std::pair<std::string, std::string>> FixtureFiles() override {
    std::vector<std::pair<std::string, std::string>> files;
    for (const char* command : {"version", "stats", "pools", "summary", "devs", "config"}) {
      std::string request = std::string("{\"command\":\"") + command + "\"}";
      files.emplace_back(std::string(command) + ".json",
                         FrameCgminerReply(OnCgminer("api", request), nullptr));
    }
    std::vector<std::string> pages = {"get_system_info.cgi", "get_network_info.cgi",
                                      "get_miner_conf.cgi", "get_blink_status.cgi",
                                      "get_profiles_and_validated_config.cgi"};
    std::vector<std::string> logs =
        s_.s9_class() ? std::vector<std::string>{"log.cgi", "hlog.cgi"}
                      : std::vector<std::string>{"get_kernel_log.cgi", "get_system_log.cgi"};
    auto add = [&](const std::string& page, const char* ext) {
      HttpRequest r;
      r.method = "GET";
      r.path = r.target = "/cgi-bin/" + page;
      files.emplace_back("cgi-bin__" + page + ext, Serve(r).body);
    };
    for (const auto& p : pages) add(p, ".json");
    for (const auto& p : logs) add(p, ".txt");
    return files;
  }

 private:
  [[nodiscard]] long long Now() const { return s_.fixed_time ? *s_.fixed_time : RealNow(); }
  [[nodiscard]] long long Elapsed() const { return std::max(0LL, Now() - s_.boot_epoch); }
  [[nodiscard]] std::string Program() const { return s_.program; }

  [[nodiscard]] double Rate(int b) const { return s_.mining ? s_.board_rates[b] : 0.0; }
  [[nodiscard]] double TotalRate() const {
    double t = 0;
    for (int b = 0; b < s_.boards; ++b) t += Rate(b);
    return t;
  }

  [[nodiscard]] std::string StatusObject(bool ok, int code, std::string_view msg) const {
    return JsonObject()
        .Str("STATUS", ok ? "S" : "E")
        .Int("When", Now())
        .Int("Code", code)
        .Str("Msg", msg)
        .Str("Description", s_.description())
        .str();
  }

  [[nodiscard]] std::string Reply(int code, std::string_view msg, std::string_view key,
                                  const std::vector<std::string>& items) const {
    return JsonObject()
        .Raw("STATUS", JsonList({StatusObject(true, code, msg)}))
        .Raw(key, JsonList(items))
        .Int("id", 1)
        .str();
  }

  [[nodiscard]] std::string StatusOnly(bool ok, int code, std::string_view msg) const {
    return JsonObject().Raw("STATUS", JsonList({StatusObject(ok, code, msg)})).Int("id", 1).str();
  }

  [[nodiscard]] std::string VersionObject() const {
    return JsonObject()
        .Str(Program(), s_.firmware_version)
        .Str("API", s_.api_version)
        .Str("Miner", s_.miner_version)
        .Str("CompileTime", s_.compile_time)
        .Str("Type", s_.type)
        .str();
  }

  // {"STATUS":[{"STATUS":"S",...,"Msg":"CGMiner
  // versions",...}],"VERSION":[{"CGMiner":"4.9.2",...,"Type":"..."}],"id":1}
  [[nodiscard]] std::string Version() const {
    return Reply(22, Program() + " versions", "VERSION", {VersionObject()});
  }

  // Chip map of board b: groups of eight, each after a space; "o" is a good chip, "x" a bad one.
  [[nodiscard]] std::string ChipMap(int b) const {
    std::string map;
    for (int c = 0; c < s_.chips_per_board; ++c) {
      if (c % 8 == 0) map += ' ';
      bool bad =
          b < static_cast<int>(s_.bad_chips.size()) &&
          std::find(s_.bad_chips[b].begin(), s_.bad_chips[b].end(), c) != s_.bad_chips[b].end();
      map += bad ? 'x' : 'o';
    }
    return map;
  }

  [[nodiscard]] std::string Stats() const {
    const bool s9 = s_.s9_class();
    const double total = TotalRate();
    JsonObject o;
    o.Int("STATS", 0)
        .Str("ID", s_.stats_id)
        .Int("Elapsed", Elapsed())
        .Int("Calls", 0)
        .Num("Wait", 0, 6)
        .Num("Max", 0, 6)
        .Num("Min", 99999999, 6)
        .Str("GHS 5s", Fixed(total, 2))
        .Num("GHS av", total, 2);
    if (!s9) o.Num("rate_30m", total, 2).Int("Mode", 2);
    o.Int("miner_count", s_.boards);
    if (s9) {
      o.Str("frequency", std::to_string(s_.freq));
    } else {
      o.Int("frequency", s_.freq);
    }
    int fan_num = 0;
    for (int f : s_.fans) fan_num += f != 0;
    o.Int("fan_num", fan_num);
    for (size_t f = 0; f < s_.fans.size(); ++f) o.Int("fan" + std::to_string(f + 1), s_.fans[f]);
    o.Int("temp_num", s_.boards);
    auto board_of = [&](int n) { return n - s_.first_board; };
    auto present = [&](int n) { return board_of(n) >= 0 && board_of(n) < s_.boards; };
    int temp_max = 0;
    if (s9) {
      // bmminer lists every chain slot, zero where no board sits.
      for (int n = 1; n <= kMaxBoards; ++n) {
        o.Int("temp" + std::to_string(n), present(n) ? s_.board_temps[board_of(n)] : 0);
      }
      for (int n = 1; n <= kMaxBoards; ++n) {
        o.Int("temp2_" + std::to_string(n), present(n) ? s_.chip_temps[board_of(n)] : 0);
      }
    } else {
      for (int b = 0; b < s_.boards; ++b) {
        std::string n = std::to_string(s_.first_board + b);
        int t = s_.board_temps[b], c = s_.chip_temps[b];
        o.Int("temp" + n, t).Int("temp2_" + n, c).Int("temp3_" + n, c);
        o.Str("temp_pcb" + n, std::to_string(t - 15) + "-" + std::to_string(t - 15) + "-" +
                                  std::to_string(t) + "-" + std::to_string(t));
        o.Str("temp_chip" + n, std::to_string(t) + "-" + std::to_string(t) + "-" +
                                   std::to_string(c) + "-" + std::to_string(c));
      }
    }
    for (int b = 0; b < s_.boards; ++b)
      temp_max = std::max({temp_max, s_.board_temps[b], s_.chip_temps[b]});
    double ideal = 0;
    for (int b = 0; b < s_.boards; ++b) ideal += s_.board_rates[b];
    o.Num("total_rateideal", ideal, 2);
    if (!s9) o.Str("rate_unit", "GH");
    o.Num("total_freqavg", s_.freq, 2)
        .Int("total_acn", static_cast<long long>(s_.chips_per_board) * s_.boards)
        .Num(s9 ? "total_rate" : "total rate", total, 2)
        .Int("temp_max", temp_max)
        .Num("Device Hardware%", 0, 4)
        .Int("no_matching_work", 0);
    for (int b = 0; b < s_.boards; ++b) {
      std::string n = std::to_string(s_.first_board + b);
      o.Int("chain_acn" + n, s_.chips_per_board)
          .Str("chain_acs" + n, ChipMap(b))
          .Int("chain_hw" + n, s_.hw_errors[b])
          .Str("chain_rate" + n, Fixed(Rate(b), 2))
          .Num("chain_rateideal" + n, s_.board_rates[b], 2)
          .Int("freq" + n, s_.freq);
      if (s9) {
        // bmminer writes these two as texts.
        o.Num("freq_avg" + n, s_.freq, 2)
            .Str("chain_vol" + n, Fixed(s_.voltage, 0))
            .Str("chain_consumption" + n, Fixed(s_.consumption, 0));
      } else {
        o.Int("chain_vol" + n, static_cast<long long>(s_.voltage))
            .Int("chain_consumption" + n, static_cast<long long>(s_.consumption));
      }
    }
    return Reply(70, Program() + " stats", "STATS", {VersionObject(), o.str()});
  }

  [[nodiscard]] std::string Pools() const {
    std::vector<std::string> items;
    for (size_t i = 0; i < s_.pools.size(); ++i) {
      const Pool& p = s_.pools[i];
      std::string host = p.url;
      if (auto pos = host.find("://"); pos != std::string::npos) host = host.substr(pos + 3);
      JsonObject o;
      o.Int("POOL", static_cast<long long>(i))
          .Str("URL", p.url)
          .Str("Status", p.status)
          .Int("Priority", static_cast<long long>(i))
          .Int("Quota", 1)
          .Str("Long Poll", "N")
          .Int("Getworks", p.accepted + p.rejected)
          .Int("Accepted", p.accepted)
          .Int("Rejected", p.rejected)
          .Int("Discarded", 0)
          .Int("Stale", 0)
          .Int("Get Failures", 0)
          .Int("Remote Failures", 0)
          .Str("User", p.user)
          .Str("Last Share Time", p.accepted > 0 ? "0:00:12" : "0");
      // bmminer writes the difficulty as a suffixed text; cgminer 4.x only as a number.
      if (s_.s9_class()) o.Str("Diff", SuffixDiff(p.diff));
      o.Int("Diff1 Shares", 0)
          .Str("Proxy Type", "")
          .Str("Proxy", "")
          .Num("Difficulty Accepted", p.diff * static_cast<double>(p.accepted), 8)
          .Num("Difficulty Rejected", p.diff * static_cast<double>(p.rejected), 8)
          .Num("Difficulty Stale", 0, 8)
          .Num("Last Share Difficulty", p.accepted > 0 ? p.diff : 0, 8)
          .Bool("Has Stratum", true)
          .Bool("Stratum Active", i == 0 && s_.mining)
          .Str("Stratum URL", i == 0 && s_.mining ? host : "");
      if (!s_.s9_class()) o.Num("Stratum Difficulty", p.diff, 8);
      o.Bool("Has GBT", false)
          .Int("Best Share", p.accepted > 0 ? 1837465 : 0)
          .Num("Pool Rejected%",
               p.accepted + p.rejected > 0 ? 100.0 * static_cast<double>(p.rejected) /
                                                 static_cast<double>(p.accepted + p.rejected)
                                           : 0,
               4)
          .Num("Pool Stale%", 0, 4);
      items.push_back(o.str());
    }
    return Reply(7, std::to_string(items.size()) + " Pool(s)", "POOLS", items);
  }

  [[nodiscard]] std::string Summary() const {
    long long accepted = 0, rejected = 0, hw = 0;
    double diff_accepted = 0, diff_rejected = 0;
    for (const auto& p : s_.pools) {
      accepted += p.accepted;
      rejected += p.rejected;
      diff_accepted += p.diff * static_cast<double>(p.accepted);
      diff_rejected += p.diff * static_cast<double>(p.rejected);
    }
    for (long long h : s_.hw_errors) hw += h;
    const double total = TotalRate();
    JsonObject o;
    o.Int("Elapsed", Elapsed())
        .Str("GHS 5s", Fixed(total, 2))
        .Num("GHS av", total, 2)
        .Int("Found Blocks", 0)
        .Int("Getworks", accepted + rejected)
        .Int("Accepted", accepted)
        .Int("Rejected", rejected)
        .Int("Hardware Errors", hw)
        .Num("Utility", 0, 2)
        .Int("Discarded", 0)
        .Int("Stale", 0)
        .Int("Get Failures", 0)
        .Int("Local Work", 0)
        .Int("Remote Failures", 0)
        .Int("Network Blocks", 0)
        .Num("Total MH", total * 1000.0 * static_cast<double>(Elapsed()), 4)
        .Num("Work Utility", 0, 2)
        .Num("Difficulty Accepted", diff_accepted, 8)
        .Num("Difficulty Rejected", diff_rejected, 8)
        .Num("Difficulty Stale", 0, 8)
        .Int("Best Share", accepted > 0 ? 1837465 : 0)
        .Num("Device Hardware%", 0, 4)
        .Num("Device Rejected%", 0, 4)
        .Num("Pool Rejected%",
             accepted + rejected > 0
                 ? 100.0 * static_cast<double>(rejected) / static_cast<double>(accepted + rejected)
                 : 0,
             4)
        .Num("Pool Stale%", 0, 4)
        .Int("Last getwork", Now());
    return Reply(11, "Summary", "SUMMARY", {o.str()});
  }

  [[nodiscard]] std::string Devs() const {
    std::vector<std::string> items;
    for (int b = 0; b < s_.boards; ++b) {
      items.push_back(JsonObject()
                          .Int("ASC", b)
                          .Str("Name", "BTM_SOC")
                          .Int("ID", s_.first_board + b)
                          .Str("Enabled", "Y")
                          .Str("Status", s_.mining ? "Alive" : "Dead")
                          .Num("Temperature", s_.board_temps[b], 2)
                          .Num("MHS av", Rate(b) * 1000.0, 2)
                          .Num("MHS 5s", Rate(b) * 1000.0, 2)
                          .Int("Hardware Errors", s_.hw_errors[b])
                          .Int("Device Elapsed", Elapsed())
                          .str());
    }
    return Reply(9, std::to_string(items.size()) + " ASC(s)", "DEVS", items);
  }

  [[nodiscard]] std::string Config() const {
    return Reply(33, Program() + " config", "CONFIG",
                 {JsonObject()
                      .Int("ASC Count", s_.boards)
                      .Int("PGA Count", 0)
                      .Int("Pool Count", static_cast<long long>(s_.pools.size()))
                      .Str("Strategy", "Failover")
                      .Int("Log Interval", 5)
                      .Str("Device Code", "")
                      .Str("OS", "Linux")
                      .Str("Hotplug", "None")
                      .str()});
  }

  // --- CGI pages ---

  [[nodiscard]] std::string IpAddress() const {
    return s_.network.dhcp || s_.network.ipaddress.empty() ? ip() : s_.network.ipaddress;
  }

  [[nodiscard]] JsonObject NetworkBase() const {
    const Network& n = s_.network;
    JsonObject o;
    o.Str("nettype", n.dhcp ? "DHCP" : "Static")
        .Str("netdevice", "eth0")
        .Str("macaddr", s_.mac)
        .Str("hostname", s_.hostname)
        .Str("ipaddress", IpAddress())
        .Str("netmask", n.dhcp ? "255.0.0.0" : n.netmask)
        .Str("gateway", n.dhcp ? "127.0.0.1" : n.gateway)
        .Str("dnsservers", n.dhcp ? "127.0.0.1" : n.dnsservers);
    return o;
  }

  [[nodiscard]] std::string NetworkInfo() const {
    const Network& n = s_.network;
    // conf_* hold the saved static settings; under DHCP only the type and host name are saved.
    return NetworkBase()
        .Str("conf_nettype", n.dhcp ? "DHCP" : "Static")
        .Str("conf_hostname", s_.hostname)
        .Str("conf_ipaddress", n.dhcp ? "" : n.ipaddress)
        .Str("conf_netmask", n.dhcp ? "" : n.netmask)
        .Str("conf_gateway", n.dhcp ? "" : n.gateway)
        .Str("conf_dnsservers", n.dhcp ? "" : n.dnsservers)
        .str();
  }

  [[nodiscard]] std::string SystemInfo() const {
    const Network& n = s_.network;
    JsonObject o;
    o.Str("minertype", s_.type)
        .Str("nettype", n.dhcp ? "DHCP" : "Static")
        .Str("netdevice", "eth0")
        .Str("macaddr", s_.mac)
        .Str("hostname", s_.hostname)
        .Str("ipaddress", IpAddress())
        .Str("netmask", n.dhcp ? "255.0.0.0" : n.netmask)
        .Str("gateway", n.dhcp ? "127.0.0.1" : n.gateway)
        .Str("dnsservers", n.dhcp ? "127.0.0.1" : n.dnsservers)
        .Str("system_mode", "GNU/Linux");
    if (s_.s9_class()) o.Str("ant_hwv", s_.miner_version);
    o.Str("system_kernel_version", s_.kernel_version)
        .Str("system_filesystem_version", s_.compile_time);
    if (s_.s9_class()) {
      o.Str("cgminer_version", s_.firmware_version);
    } else {
      o.Str("firmware_type", "Release").Str("serinum", "");
    }
    return o.str();
  }

  [[nodiscard]] std::string PoolConf() const {
    std::vector<std::string> pools;
    for (const auto& p : s_.pools) {
      pools.push_back(JsonObject().Str("url", p.url).Str("user", p.user).Str("pass", p.pass).str());
    }
    return JsonList(pools);
  }

  [[nodiscard]] std::string MinerConf() const {
    JsonObject o;
    o.Raw("pools", PoolConf())
        .Bool("api-listen", true)
        .Bool("api-network", true)
        .Str("api-groups", "A:stats:pools:devs:summary:version")
        .Str("api-allow", "A:0/0,W:*")
        .Bool("bitmain-fan-ctrl", false)
        .Str("bitmain-fan-pwm", "100")
        .Bool("bitmain-use-vil", true)
        .Str("bitmain-freq", std::to_string(s_.freq))
        .Str("bitmain-voltage", Fixed(s_.voltage, 0));
    if (s_.s9_class()) {
      for (const char* key :
           {"bitmain-autotune-profile", "user-profile-min-freq", "user-profile-max-freq",
            "user-profile-min-volt", "user-profile-max-volt", "user-profile-volt-step",
            "user-profile-max-rounds", "tuner-ignore-min-volt-limit"}) {
        auto it = s_.autotune_conf.find(key);
        o.Str(key, it == s_.autotune_conf.end() ? "" : it->second);
      }
    } else {
      o.Str("bitmain-ccdelay", "0")
          .Str("bitmain-pwth", "0")
          .Str("bitmain-work-mode", "0")
          .Str("bitmain-freq-level", "100")
          .Int("miner-mode", s_.mining ? 0 : 1)
          .Str("x-autotune-profile", s_.profile);
    }
    return o.str();
  }

  [[nodiscard]] std::string ProfilesPage() const {
    std::vector<std::string> profiles;
    for (const auto& p : s_.profiles) {
      profiles.push_back(JsonObject().Str("profile_name", p.name).Str("profile_str", p.text).str());
    }
    JsonObject custom;
    for (const auto& [k, v] : s_.custom_profile) custom.Str(k, v);
    JsonObject data;
    data.Raw("profiles", JsonList(profiles))
        .Str("current_profile", s_.profile)
        .Bool("generating", s_.generating_profiles)
        .Raw("custom_profile", custom.str())
        .Raw("validated_config", JsonObject()
                                     .Int("freq", s_.freq)
                                     .Int("voltage", static_cast<long long>(s_.voltage))
                                     .str());
    return JsonObject()
        .Str("stats", "success")
        .Str("code", "P000")
        .Str("msg", "")
        .Raw("data", JsonList({data.str()}))
        .str();
  }

  [[nodiscard]] std::string KernelLog() const {
    if (s_.kernel_log) return *s_.kernel_log;
    const bool s9 = s_.s9_class();
    std::string log;
    log += "[    0.000000] Booting Linux on physical CPU 0x0\n";
    log += "[    0.000000] " + s_.kernel_version + "\n";
    log += std::string("[    0.000000] CPU: ") +
           (s9 ? "ARMv7 Processor [413fc090] revision 0 (ARMv7), cr=18c5387d"
               : "ARMv7 Processor [410fc075] revision 5 (ARMv7), cr=10c5387d") +
           "\n";
    log += "[    0.000000] Memory: 1015236K/1048576K available\n";
    log +=
        "[    1.204512] macb e000b000.ethernet eth0: Cadence GEM rev 0x00020118 at 0xe000b000 irq "
        "28 (" +
        s_.mac + ")\n";
    log += "[    4.880219] UBIFS (ubi0:0): mounted UBI device 0, volume 0, name \"rootfs\"\n";
    log += "[    9.311406] macb e000b000.ethernet eth0: link up (1000/Full)\n";
    log += "[   12.004127] " + Upper(s_.program) + " start\n";
    for (int b = 0; b < s_.boards; ++b) {
      log += "[   15." + std::to_string(100000 + b * 1111) + "] chain " +
             std::to_string(s_.first_board + b) + ": " + std::to_string(s_.chips_per_board) +
             " chips found\n";
    }
    return log;
  }

  [[nodiscard]] std::string SystemLog() const {
    if (s_.system_log) return *s_.system_log;
    std::string prog = s_.program == "BMMiner" ? "bmminer" : "cgminer";
    std::string log;
    log += "Jan  1 00:00:05 " + s_.hostname + " syslog.info syslogd started: BusyBox v1.22.1\n";
    log += "Jan  1 00:00:09 " + s_.hostname + " daemon.info udhcpc[412]: lease of " + ip() +
           " obtained\n";
    log += "Jan  1 00:00:12 " + s_.hostname + " user.notice " + prog +
           ": Miner compile time: " + s_.compile_time + " type: " + s_.type + "\n";
    log += "Jan  1 00:00:20 " + s_.hostname + " user.notice " + prog + ": Pool 0 " +
           (s_.pools.empty() ? std::string("(none)") : s_.pools[0].url) + " alive\n";
    log += "Jan  1 00:00:31 " + s_.hostname + " user.notice " + prog + ": Start mining, " +
           std::to_string(s_.boards) + " chains\n";
    return log;
  }

  HttpResponse Done(std::string_view code) const {
    return HttpResponse::Json(200, Outcome(true, code, "OK!"));
  }
  HttpResponse Refuse(std::string_view code, std::string_view msg) const {
    return HttpResponse::Json(200, Outcome(false, code, msg));
  }
  static HttpResponse NotFound() {
    return HttpResponse::Text(404, LighttpdPage("404 - Not Found"), "text/html");
  }

  // Answers an authenticated request.
  HttpResponse Serve(const HttpRequest& r) {
    const std::string& p = r.path;
    const bool s9 = s_.s9_class();
    if (p == "/" || p == "/index.html") {
      return HttpResponse::Text(
          200, "<html><head><title>" + s_.type + "</title></head><body></body></html>\n",
          "text/html");
    }
    if (p == "/cgi-bin/get_system_info.cgi") return HttpResponse::Json(200, SystemInfo());
    if (p == "/cgi-bin/get_network_info.cgi") return HttpResponse::Json(200, NetworkInfo());
    if (p == "/cgi-bin/get_miner_conf.cgi") return HttpResponse::Json(200, MinerConf());
    if (p == "/cgi-bin/get_blink_status.cgi") {
      return HttpResponse::Json(200, JsonObject().Bool("blink", s_.led).str());
    }
    if (p == "/cgi-bin/get_profiles_and_validated_config.cgi")
      return HttpResponse::Json(200, ProfilesPage());
    // The older firmware has only the short log pages; the newer only the long ones.
    if ((!s9 && p == "/cgi-bin/get_kernel_log.cgi") || (s9 && p == "/cgi-bin/log.cgi")) {
      return HttpResponse::Text(200, KernelLog());
    }
    if ((!s9 && p == "/cgi-bin/get_system_log.cgi") || (s9 && p == "/cgi-bin/hlog.cgi")) {
      return HttpResponse::Text(200, SystemLog());
    }
    if (p == "/cgi-bin/reboot.cgi") {
      ++s_.reboots;
      s_.boot_epoch = Now();
      s_.led = false;
      return Done("R000");
    }
    if (p == "/cgi-bin/set_miner_conf.cgi") return SetMinerConf(r.body);
    if (p == "/cgi-bin/find_mode.cgi") {
      auto mode = FormField(r.body, "mode");
      if (!mode || (*mode != "0" && *mode != "1")) return Refuse("B001", "Invalid mode.");
      s_.led = *mode == "1";
      return Done("B000");
    }
    if (p == "/cgi-bin/passwd.cgi") return ChangePassword(r.body);
    if (p == "/cgi-bin/set_network_conf.cgi") return SetNetwork(r.body);
    if (p == "/cgi-bin/set_generate_profiles.cgi") {
      json j = json::parse(r.body, nullptr, false);
      if (!j.is_object() || !j.contains("data") || !j["data"].is_string() ||
          (j["data"] != "0" && j["data"] != "1")) {
        return Refuse("G001", "Invalid request.");
      }
      s_.generating_profiles = j["data"] == "1";
      return Done("G000");
    }
    if (p == "/cgi-bin/delete_autotune_results.cgi") {
      s_.profiles.clear();
      s_.profile.clear();
      s_.generating_profiles = false;
      return Done("D000");
    }
    if (s9) {
      if (p == "/cgi-bin/reboot_bmminer.cgi" || p == "/cgi-bin/reboot_cgminer.cgi") {
        s_.mining = true;
        return Done("M000");
      }
      if (p == "/cgi-bin/stop_bmminer.cgi" || p == "/cgi-bin/stop_cgminer.cgi") {
        s_.mining = false;
        return Done("M000");
      }
      if (p == "/cgi-bin/set_miner_conf_custom.cgi") return SetMinerConfCustom(r.body);
    }
    return NotFound();
  }

  HttpResponse SetMinerConf(const std::string& body) {
    const bool s9 = s_.s9_class();
    json j = json::parse(body, nullptr, false);
    if (!j.is_object()) {
      // The older firmware also takes url, user and pass lines, three per pool.
      if (!s9) return Refuse("M001", "Invalid configuration.");
      auto lines = SplitLines(body);
      if (lines.empty() || lines.size() % 3 != 0 || lines.size() > 24) {
        return Refuse("M001", "Invalid configuration.");
      }
      std::vector<Pool> pools;
      for (size_t i = 0; i < lines.size(); i += 3) {
        Pool p;
        p.url = lines[i];
        p.user = lines[i + 1];
        p.pass = lines[i + 2];
        pools.push_back(std::move(p));
      }
      s_.pools = std::move(pools);
      return Done("M000");
    }
    StockState next = s_;
    for (const auto& [key, v] : j.items()) {
      if (key == "pools") {
        if (!v.is_array()) return Refuse("M001", "Invalid pools.");
        std::vector<Pool> pools;
        for (const auto& e : v) {
          if (!e.is_object() || !e.contains("url") || !e["url"].is_string() ||
              !e.contains("user") || !e["user"].is_string() || !e.contains("pass") ||
              !e["pass"].is_string()) {
            return Refuse("M001", "Invalid pools.");
          }
          Pool p;
          p.url = e["url"].get<std::string>();
          p.user = e["user"].get<std::string>();
          p.pass = e["pass"].get<std::string>();
          // Keep the counters of a pool that stays where it was.
          for (const auto& old : s_.pools) {
            if (old.url == p.url && old.user == p.user) {
              p.accepted = old.accepted;
              p.rejected = old.rejected;
            }
          }
          pools.push_back(std::move(p));
        }
        next.pools = std::move(pools);
      } else if (key == "miner-mode" && !s9) {
        if (!v.is_number_integer() || (v.get<int>() != 0 && v.get<int>() != 1)) {
          return Refuse("M001", "Invalid miner-mode.");
        }
        next.mining = v.get<int>() == 0;
      } else if (key == "x-autotune-profile" && !s9) {
        if (!v.is_string()) return Refuse("M001", "Invalid profile.");
        std::string name = v.get<std::string>();
        bool known = std::any_of(s_.profiles.begin(), s_.profiles.end(),
                                 [&](const Profile& pr) { return pr.name == name; });
        if (!known) return Refuse("M002", "Unknown profile.");
        next.profile = name;
        next.custom_profile.clear();
      } else if (key.rfind("x-custom-profile-", 0) == 0 && !s9) {
        if (!v.is_string()) return Refuse("M001", "Invalid custom profile.");
        next.custom_profile[key] = v.get<std::string>();
      }
      // "version" and anything else the firmware does not know are ignored.
    }
    s_ = std::move(next);
    return Done("M000");
  }

  HttpResponse SetMinerConfCustom(const std::string& body) {
    auto lines = SplitLines(body);
    if (lines.empty()) return Refuse("M001", "Invalid configuration.");
    static const char* kSeven[] = {"bitmain-autotune-profile", "user-profile-min-freq",
                                   "user-profile-max-freq",    "user-profile-min-volt",
                                   "user-profile-max-volt",    "user-profile-volt-step",
                                   "user-profile-max-rounds"};
    if (lines.size() == 7) {
      for (size_t i = 0; i < 7; ++i) s_.autotune_conf[kSeven[i]] = lines[i];
    }
    s_.last_custom_conf = body;
    return Done("M000");
  }

  HttpResponse ChangePassword(const std::string& body) {
    json j = json::parse(body, nullptr, false);
    auto text = [&](const char* key) -> std::optional<std::string> {
      if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return std::nullopt;
      return j[key].get<std::string>();
    };
    auto cur = text("curPwd"), next = text("newPwd"), confirm = text("confirmPwd");
    if (!cur || !next || !confirm) return Refuse("P004", "Invalid request.");
    if (*cur != s_.password) return Refuse("P001", "Current password is incorrect.");
    if (next->empty()) return Refuse("P003", "New password is empty.");
    if (*next != *confirm) return Refuse("P002", "New passwords do not match.");
    s_.password = *next;
    ++s_.password_changes;
    return Done("P000");
  }

  HttpResponse SetNetwork(const std::string& body) {
    json j = json::parse(body, nullptr, false);
    if (!j.is_object() || !j.contains("ipPro") || !j["ipPro"].is_number_integer()) {
      return Refuse("N001", "Invalid network settings.");
    }
    auto text = [&](const char* key) {
      return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
    };
    int pro = j["ipPro"].get<int>();
    Network n;
    if (pro == 1) {
      n.dhcp = true;
    } else if (pro == 2) {
      n.dhcp = false;
      n.ipaddress = text("ipAddress");
      n.netmask = text("ipSub");
      n.gateway = text("ipGateway");
      n.dnsservers = text("ipDns");
      if (!IsIPv4(n.ipaddress) || !IsIPv4(n.netmask) ||
          (!n.gateway.empty() && !IsIPv4(n.gateway))) {
        return Refuse("N001", "Invalid network settings.");
      }
    } else {
      return Refuse("N001", "Invalid network settings.");
    }
    s_.network = n;
    if (std::string host = Trim(text("ipHost")); !host.empty()) s_.hostname = host;
    HttpResponse res = Done("N000");
    // A static loopback address moves the simulated miner there once the answer is out.
    if (!n.dhcp && n.ipaddress != ip() && IsLoopbackV4(n.ipaddress) && host() != nullptr) {
      Host* h = host();
      std::string id_copy = id(), target = n.ipaddress;
      res.after = [h, id_copy, target] {
        if (auto st = h->MoveMiner(id_copy, target); !st) {
          std::cerr << "farmsim: " << id_copy << " cannot move to " << target << ": "
                    << st.error().message() << "\n";
        }
      };
    }
    return res;
  }

  StockState s_;
  DigestAuth auth_;
};

Result<std::shared_ptr<SimMiner>> BuildStock(const json& config) {
  StockState s;
  ApplyPreset(s, "s19");
  s.hostname.clear();
  s.pools = DefaultPools();
  long long now = RealNow();
  if (auto it = config.find("fixed_time"); it != config.end() && it->is_number_integer()) {
    now = it->get<long long>();
  }
  s.boot_epoch = now - 90061;  // 1d 1h 1m 1s
  if (auto st = ApplyKeys(s, config, now); !st) return Fail(st.error());
  if (s.hostname.empty()) s.hostname = s.s9_class() ? "antMiner" : "Antminer";
  if (s.mac.empty()) s.mac = DefaultMac(config.value("ip", std::string("127.0.0.1")));
  return std::shared_ptr<SimMiner>(std::make_shared<StockMiner>(std::move(s)));
}

}  // namespace

bool IsS9ClassModel(std::string_view model) {
  std::string m = Upper(Trim(model));
  for (const char* marker : {"S9", "T17", "T9", "S17", "L3"}) {
    if (m.find(marker) != std::string::npos) return true;
  }
  return false;
}

void RegisterStockFamily(Sim& sim) {
  sim.RegisterFamily("stock", BuildStock);
}

}  // namespace velmora::farmsim
