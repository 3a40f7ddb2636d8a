#include "braiins_state.hpp"

#include <set>
#include <string>
#include <utility>

#include "families/stock/stock_state.hpp"

namespace velmora::farmsim::braiins {

namespace {

using json = nlohmann::json;

Status Text(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end()) return Ok();
  if (!it->is_string()) return Fail(std::string(key) + " must be a text");
  out = it->get<std::string>();
  return Ok();
}

Status Flag(const json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end()) return Ok();
  if (!it->is_boolean()) return Fail(std::string(key) + " must be true or false");
  out = it->get<bool>();
  return Ok();
}

Status Texts(const json& j, const char* key, std::vector<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end()) return Ok();
  if (!it->is_array()) return Fail(std::string(key) + " must be a list of texts");
  std::vector<std::string> next;
  for (const auto& e : *it) {
    if (!e.is_string()) return Fail(std::string(key) + " must be a list of texts");
    next.push_back(e.get<std::string>());
  }
  out = std::move(next);
  return Ok();
}

Status Boards(const json& j, BraiinsState& s) {
  auto it = j.find("boards");
  if (it == j.end()) return Ok();
  if (!it->is_array() || it->size() > 16) return Fail("boards must be a list of up to 16 boards");
  std::vector<Board> next;
  for (const auto& b : *it) {
    if (!b.is_object()) return Fail("a board must be an object");
    Board board;
    for (auto [key, field] :
         {std::pair{"mhs5S", &board.mhs5S}, std::pair{"voltageV", &board.voltageV},
          std::pair{"frequencyMhz", &board.frequencyMhz},
          std::pair{"hwErrorMhs15M", &board.hwErrorMhs15M}}) {
      if (b.contains(key)) {
        if (!b[key].is_number()) return Fail(std::string("board ") + key + " must be a number");
        *field = b[key].get<double>();
      }
    }
    if (b.contains("temps")) {
      if (!b["temps"].is_array()) return Fail("board temps must be a list of numbers");
      for (const auto& t : b["temps"]) {
        if (!t.is_number()) return Fail("board temps must be a list of numbers");
        board.temps.push_back(t.get<double>());
      }
    }
    next.push_back(std::move(board));
  }
  s.boards = std::move(next);
  return Ok();
}

Status Pools(const json& j, BraiinsState& s) {
  auto it = j.find("pools");
  if (it == j.end()) return Ok();
  if (!it->is_array()) return Fail("pools must be a list");
  PoolGroup group{"0", {}};
  for (const auto& p : *it) {
    if (!p.is_object()) return Fail("a pool must be an object");
    PoolConfig pool;
    pool.id = std::to_string(group.pools.size());
    pool.url = p.value("url", "");
    pool.user = p.value("user", "");
    pool.password = p.value("pass", "");
    pool.accepted = p.value("accepted", 0LL);
    pool.rejected = p.value("rejected", 0LL);
    group.pools.push_back(std::move(pool));
  }
  s.groups = {std::move(group)};
  return Ok();
}

Status NetworkKey(const json& j, BraiinsState& s) {
  auto it = j.find("network");
  if (it == j.end()) return Ok();
  if (!it->is_object()) return Fail("network must be an object");
  Network n;
  n.dhcp = it->value("dhcp", true);
  if (!n.dhcp) {
    n.address = it->value("address", "");
    n.netmask = it->value("netmask", "");
    n.gateway = it->value("gateway", "");
    if (auto st = Texts(*it, "dns", n.dns); !st) return st;
    if (!stock::IsIPv4(n.address) || !stock::IsIPv4(n.netmask)) {
      return Fail("a static network needs an address and a netmask");
    }
  }
  s.network = std::move(n);
  return Ok();
}

std::vector<PoolGroup> DefaultGroups() {
  return {{"0",
           {{"0", "stratum+tcp://pool.example.net:3333", "farm.worker1", "x", true, 1200, 3},
            {"1", "stratum+tcp://backup.example.net:3333", "farm.worker1", "x", true, 0, 0}}}};
}

}  // namespace

Status ApplyPreset(BraiinsState& s, const std::string& preset) {
  if (preset == "s19j_pro") {
    s.model_name = "Antminer S19j Pro";
    s.firmware = "bosminer-plus-tuner 23.10.1-6b5f27d0";
    s.boards = {{33150000, 13.45, 525, 0, {58, 71}},
                {32980000, 13.456, 525, 2.75, {59, 73}},
                {33010000, 13.45651, 525, 0, {57, 70}}};
    s.consumption = 3250;
    s.fans = {4560, 4620, 4500, 4580};
    s.tuner_status = "Stable";
    s.network = Network{};
    s.immersion = false;
    s.led = false;
    s.error_codes.clear();
  } else if (preset == "s9") {
    s.model_name = "Antminer S9";
    s.firmware = "bosminer-plus-tuner 22.08.1-0b3c2a5e";
    // One of the three chains is missing: the other two still get a third of the draw each.
    s.boards = {{4650000, 8.8, 650, 1.5, {62, 80}}, {4590000, 8.85, 650, 0, {61}}};
    s.consumption = 1350;
    s.fans = {5880, 5910};
    s.tuner_status = "Tuning individual chips";
    // An older rig: static address, immersion tank, its locate light on and two errors logged.
    s.network = {false, "10.11.0.9", "255.255.0.0", "10.11.0.1", {"10.11.0.1", "1.1.1.1"}};
    s.immersion = true;
    s.led = true;
    s.error_codes = {"E101", "E302"};
  } else {
    return Fail("unknown model " + preset + " (s19j_pro or s9)");
  }
  s.model = preset;
  return Ok();
}

Status ApplyKeys(BraiinsState& s, const json& j, long long now) {
  if (!j.is_object()) return Fail("a miner must be an object");
  static const std::set<std::string> kKeys = {
      "model",       "model_name", "firmware",     "tuner_status", "hostname",  "mac",
      "user",        "password",   "action_error", "led",          "immersion", "mining",
      "error_codes", "kernel_log", "system_log",   "boards",       "pools",     "network",
      "consumption", "fans",       "fixed_time",   "uptime"};
  for (const auto& [key, value] : j.items()) {
    if (kKeys.count(key) == 0) return Fail("unknown key for a Braiins OS miner: " + key);
  }
  if (auto it = j.find("model"); it != j.end()) {
    if (!it->is_string()) return Fail("model must be a text");
    if (auto st = ApplyPreset(s, it->get<std::string>()); !st) return st;
  }
  for (auto [key, field] :
       {std::pair{"model_name", &s.model_name}, std::pair{"firmware", &s.firmware},
        std::pair{"tuner_status", &s.tuner_status}, std::pair{"hostname", &s.hostname},
        std::pair{"mac", &s.mac}, std::pair{"user", &s.user}, std::pair{"password", &s.password},
        std::pair{"action_error", &s.action_error}}) {
    if (auto st = Text(j, key, *field); !st) return st;
  }
  for (auto [key, field] : {std::pair{"led", &s.led}, std::pair{"immersion", &s.immersion},
                            std::pair{"mining", &s.mining}}) {
    if (auto st = Flag(j, key, *field); !st) return st;
  }
  for (auto [key, field] :
       {std::pair{"error_codes", &s.error_codes}, std::pair{"kernel_log", &s.kernel_log},
        std::pair{"system_log", &s.system_log}}) {
    if (auto st = Texts(j, key, *field); !st) return st;
  }
  if (auto st = Boards(j, s); !st) return st;
  if (auto st = Pools(j, s); !st) return st;
  if (auto st = NetworkKey(j, s); !st) return st;
  if (auto it = j.find("consumption"); it != j.end()) {
    if (!it->is_number()) return Fail("consumption must be a number");
    s.consumption = it->get<double>();
  }
  if (auto it = j.find("fans"); it != j.end()) {
    if (!it->is_array()) return Fail("fans must be a list of numbers");
    std::vector<int> fans;
    for (const auto& f : *it) {
      if (!f.is_number_integer()) return Fail("fans must be a list of numbers");
      fans.push_back(f.get<int>());
    }
    s.fans = std::move(fans);
  }
  if (auto it = j.find("fixed_time"); it != j.end()) {
    if (it->is_null()) {
      s.fixed_time.reset();
    } else if (it->is_number_integer()) {
      s.fixed_time = it->get<long long>();
    } else {
      return Fail("fixed_time must be a number of seconds or null");
    }
  }
  if (auto it = j.find("uptime"); it != j.end()) {
    if (!it->is_number_integer() || it->get<long long>() < 0) {
      return Fail("uptime must be a number of seconds");
    }
    s.boot_epoch = now - it->get<long long>();
  }
  return Ok();
}

nlohmann::json DescribeState(const BraiinsState& s, long long now) {
  json boards = json::array();
  for (const auto& b : s.boards) {
    boards.push_back({{"mhs5S", b.mhs5S},
                      {"voltageV", b.voltageV},
                      {"frequencyMhz", b.frequencyMhz},
                      {"hwErrorMhs15M", b.hwErrorMhs15M},
                      {"temps", b.temps}});
  }
  json groups = json::array();
  for (const auto& g : s.groups) {
    json pools = json::array();
    for (const auto& p : g.pools) {
      pools.push_back({{"id", p.id}, {"url", p.url}, {"user", p.user}, {"enabled", p.enabled}});
    }
    groups.push_back({{"id", g.id}, {"pools", pools}});
  }
  return {{"model", s.model},
          {"model_name", s.model_name},
          {"firmware", s.firmware},
          {"boards", boards},
          {"consumption", s.consumption},
          {"fans", s.fans},
          {"tuner_status", s.tuner_status},
          {"hostname", s.hostname},
          {"mac", s.mac},
          {"user", s.user},
          {"groups", groups},
          {"network",
           {{"dhcp", s.network.dhcp},
            {"address", s.network.address},
            {"netmask", s.network.netmask},
            {"gateway", s.network.gateway},
            {"dns", s.network.dns}}},
          {"led", s.led},
          {"immersion", s.immersion},
          {"mining", s.mining},
          {"error_codes", s.error_codes},
          {"action_error", s.action_error},
          {"autotuning", s.autotuning},
          {"uptime", now - s.boot_epoch},
          {"reboots", s.reboots},
          {"restarts", s.restarts},
          {"password_changes", s.password_changes},
          {"logins", s.logins},
          {"failed_logins", s.failed_logins},
          {"fixed_time", s.fixed_time ? json(*s.fixed_time) : json(nullptr)}};
}

// Used by the factory below: a fresh miner's pools.
std::vector<PoolGroup> FreshGroups() {
  return DefaultGroups();
}

}  // namespace velmora::farmsim::braiins
