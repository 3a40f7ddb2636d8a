#include "vnish_state.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

namespace velmora::farmsim::vnish {

namespace {

using json = nlohmann::json;

double Round2(double v) {
  return std::round(v * 100) / 100;
}

Status ReadText(const json& v, const std::string& key, std::string& out) {
  if (!v.is_string()) return Fail(key + " must be a text");
  out = v.get<std::string>();
  return Ok();
}

Status ReadPools(const json& v, std::vector<Pool>& out) {
  if (!v.is_array() || v.size() > 8) return Fail("pools must be a list of at most 8 pools");
  std::vector<Pool> pools;
  for (const auto& p : v) {
    if (!p.is_object() || !p.value("url", json()).is_string() ||
        !p.value("user", json()).is_string()) {
      return Fail("each pool needs the texts url and user");
    }
    Pool pool;
    pool.url = p["url"].get<std::string>();
    pool.user = p["user"].get<std::string>();
    pool.pass = p.value("pass", std::string("x"));
    pool.accepted = p.value("accepted", 0LL);
    pool.rejected = p.value("rejected", 0LL);
    pools.push_back(std::move(pool));
  }
  out = std::move(pools);
  return Ok();
}

Status ReadNetwork(const json& v, Network& out) {
  if (!v.is_object() || !v.value("dhcp", json()).is_boolean()) {
    return Fail("network must be an object with a flag dhcp");
  }
  Network n;
  n.dhcp = v["dhcp"].get<bool>();
  n.ipaddress = v.value("ipaddress", std::string());
  n.netmask = v.value("netmask", std::string("255.255.255.0"));
  n.gateway = v.value("gateway", std::string());
  n.dnsservers = v.value("dnsservers", std::vector<std::string>{"1.1.1.1", "8.8.8.8"});
  out = std::move(n);
  return Ok();
}

// Lowest and highest of a board field over all boards.
std::pair<int, int> Span(const VnishState& s, int Board::*low, int Board::*high) {
  int lo = 0, hi = 0;
  for (size_t i = 0; i < s.boards.size(); ++i) {
    lo = i == 0 ? s.boards[i].*low : std::min(lo, s.boards[i].*low);
    hi = i == 0 ? s.boards[i].*high : std::max(hi, s.boards[i].*high);
  }
  return {lo, hi};
}

json MinMax(std::pair<int, int> span) {
  return {{"min", span.first}, {"max", span.second}};
}

}  // namespace

long long WallClock() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Status ApplyVnishPreset(VnishState& s, const std::string& preset) {
  if (preset == "s19xp") {
    s.miner = "Antminer S19 XP";
    s.firmware_version = "1.2.6";
    s.legacy = false;
    s.chips_per_board = 110;
    s.freq = 560;
    s.voltage = 13.6;
    s.board_power = 1010.5;
    s.boards = {
        {47012.5, 52, 61, 65, 74, 3}, {46880.25, 53, 62, 66, 75, 0}, {47105.75, 51, 60, 64, 73, 7}};
    s.fans = {4320, 4380, 4290, 4350};
    s.cooling = "auto";
    s.presets = {"disabled", "2800", "3010", "3250"};
  } else if (preset == "s21") {
    s.miner = "Antminer S21";
    s.firmware_version = "1.2.0";
    s.legacy = true;
    s.chips_per_board = 108;
    s.freq = 490;
    s.voltage = 12.9;
    s.board_power = 1180;
    s.boards = {
        {66800.5, 45, 51, 58, 66, 0}, {67010, 46, 52, 59, 67, 1}, {66950.25, 45, 50, 57, 65, 0}};
    s.fans = {};
    s.cooling = "immersion";
    s.presets = {"disabled", "3300", "3500"};
  } else {
    return Fail("model must be s19xp or s21");
  }
  s.preset = preset;
  return Ok();
}

Status ApplyVnishKeys(VnishState& s, const json& j, long long now) {
  if (!j.is_object()) return Fail("a Vnish miner's keys must be an object");
  if (auto it = j.find("model"); it != j.end()) {
    if (!it->is_string()) return Fail("model must be a text");
    if (auto st = ApplyVnishPreset(s, it->get<std::string>()); !st) return st;
  }
  static const std::map<std::string, std::string VnishState::*> kTexts = {
      {"miner", &VnishState::miner},       {"firmware_version", &VnishState::firmware_version},
      {"mac", &VnishState::mac},           {"hostname", &VnishState::hostname},
      {"password", &VnishState::password}, {"preset", &VnishState::preset_in_use},
      {"cooling", &VnishState::cooling}};
  for (const auto& [key, v] : j.items()) {
    Status st = Ok();
    if (key == "model") {
      continue;
    } else if (auto text = kTexts.find(key); text != kTexts.end()) {
      st = ReadText(v, key, s.*(text->second));
    } else if (key == "pools") {
      st = ReadPools(v, s.pools);
    } else if (key == "network") {
      st = ReadNetwork(v, s.network);
    } else if (key == "mining" || key == "led") {
      if (!v.is_boolean()) return Fail(key + " must be true or false");
      (key == "mining" ? s.mining : s.led) = v.get<bool>();
    } else if (key == "uptime") {
      if (!v.is_number_integer() || v.get<long long>() < 0) {
        return Fail("uptime must be a whole number of seconds");
      }
      s.boot_epoch = s.state_epoch = now - v.get<long long>();
    } else if (key == "fixed_time") {
      if (v.is_null()) {
        s.fixed_time.reset();
      } else if (v.is_number_integer()) {
        s.fixed_time = v.get<long long>();
      } else {
        return Fail("fixed_time must be epoch seconds or null");
      }
    } else {
      return Fail("unknown key for a Vnish miner: " + key);
    }
    if (!st) return st;
  }
  return Ok();
}

json InfoAnswer(const VnishState& s, const std::string& ip) {
  return {{"miner", s.miner},
          {"model", s.preset},
          {"fw_name", "Vnish"},
          {"fw_version", s.firmware_version},
          {"build_time", "2024-06-11 10:20:31"},
          {"platform", "xil"},
          {"install_type", "nand"},
          {"system",
           {{"os", "GNU/Linux"},
            {"network_status",
             {{"mac", s.mac},
              {"dhcp", s.network.dhcp},
              {"ip", ip},
              {"netmask", s.network.netmask},
              {"gateway", s.network.gateway},
              {"dns", s.network.dnsservers},
              {"hostname", s.hostname}}}}}};
}

json SummaryAnswer(const VnishState& s, long long now) {
  json chains = json::array();
  for (size_t i = 0; i < s.boards.size(); ++i) {
    const Board& b = s.boards[i];
    json chain = {{"id", i + 1},
                  {"frequency", s.freq},
                  {"voltage", s.voltage},
                  {"hashrate_ideal", b.rate},
                  {"hashrate_rt", s.mining ? b.rate : 0.0},
                  {"hw_errors", b.hw_errors},
                  {"chip_temp", {{"min", b.chip_min}, {"max", b.chip_max}}},
                  {"chip_statuses", {{"red", 0}, {"orange", 0}, {"grey", 0}}},
                  {"status", {{"state", s.mining ? "mining" : "stopped"}}}};
    // Older firmware names the board's power differently and has one board temperature.
    if (s.legacy) {
      chain["power_usage"] = s.board_power;
    } else {
      chain["power_consumption"] = s.board_power;
      chain["pcb_temp"] = {{"min", b.pcb_min}, {"max", b.pcb_max}};
    }
    chains.push_back(std::move(chain));
  }
  json pools = json::array();
  for (size_t i = 0; i < s.pools.size(); ++i) {
    const Pool& p = s.pools[i];
    pools.push_back({{"id", i},
                     {"url", p.url},
                     {"pool_type", "UserPool"},
                     {"user", p.user},
                     {"status", i == 0 ? "active" : "working"},
                     {"asic_boost", true},
                     {"diff", "65.5K"},
                     {"accepted", p.accepted},
                     {"rejected", p.rejected},
                     {"stale", 0},
                     {"ls_diff", p.accepted > 0 ? 65536.0 : 0.0},
                     {"ls_time", "0:00:07"},
                     {"diffa", static_cast<double>(p.accepted) * 65536.5}});
  }
  pools.push_back({{"id", s.pools.size()},
                   {"url", "DevFee"},
                   {"pool_type", "DevFee"},
                   {"user", "DevFee"},
                   {"status", "active"},
                   {"asic_boost", true},
                   {"diff", "32.7K"},
                   {"accepted", 412},
                   {"rejected", 1},
                   {"stale", 0},
                   {"ls_diff", 32768.0},
                   {"ls_time", "0:00:31"},
                   {"diffa", 13500416.25}});
  json fans = json::array();
  for (size_t i = 0; i < s.fans.size(); ++i) {
    fans.push_back({{"id", i}, {"rpm", s.fans[i]}, {"status", "ok"}, {"max_rpm", 6000}});
  }
  double rate = 0;
  for (const auto& b : s.boards) rate += s.mining ? b.rate : 0.0;
  return {{"miner",
           {{"miner_type", s.miner},
            {"miner_status",
             {{"miner_state", s.mining ? "mining" : "stopped"},
              {"miner_state_time", std::max(0LL, now - s.state_epoch)}}},
            {"instant_hashrate", Round2(rate / 1000)},
            {"power_consumption", s.board_power * static_cast<double>(s.boards.size())},
            {"pcb_temp", MinMax(Span(s, &Board::pcb_min, &Board::pcb_max))},
            {"chip_temp", MinMax(Span(s, &Board::chip_min, &Board::chip_max))},
            {"chains", chains},
            {"pools", pools},
            {"cooling",
             {{"fan_num", s.fans.size()},
              {"fans", fans},
              {"fan_duty", s.fans.empty() ? 0 : 60},
              {"settings", {{"mode", {{"name", s.cooling}}}}}}}}}};
}

json StatusAnswer(const VnishState& s, long long now) {
  return {{"miner_state", s.mining ? "mining" : "stopped"},
          {"miner_state_time", std::max(0LL, now - s.state_epoch)},
          {"find_miner", s.led},
          {"restart_required", false},
          {"reboot_required", false},
          {"unlocked", true}};
}

json SettingsAnswer(const VnishState& s, const std::string& ip) {
  json pools = json::array();
  for (size_t i = 0; i < s.pools.size(); ++i) {
    pools.push_back({{"url", s.pools[i].url},
                     {"user", s.pools[i].user},
                     {"pass", s.pools[i].pass},
                     {"order", i}});
  }
  json overclock = {{"preset", s.preset_in_use}};
  if (s.globals) overclock["globals"] = {{"freq", s.globals->first}, {"volt", s.globals->second}};
  return {{"miner", {{"pools", pools}, {"overclock", overclock}}},
          {"network",
           {{"hostname", s.hostname},
            {"dhcp", s.network.dhcp},
            {"ipaddress", s.network.dhcp ? ip : s.network.ipaddress},
            {"netmask", s.network.netmask},
            {"gateway", s.network.gateway},
            {"dnsservers", s.network.dnsservers}}},
          {"ui", {{"theme", "dark"}}}};
}

// A few chips carry a temperature sensor; hash rates vary a little around the board's mean.
json ChipsAnswer(const VnishState& s) {
  json chains = json::array();
  for (size_t b = 0; b < s.boards.size(); ++b) {
    const Board& board = s.boards[b];
    const double mean = s.chips_per_board > 0 ? board.rate / s.chips_per_board : 0;
    json chips = json::array();
    for (int i = 0; i < s.chips_per_board; ++i) {
      json chip = {{"id", i},
                   {"hashrate", s.mining ? Round2(mean * (0.96 + 0.008 * ((i * 7) % 11))) : 0.0},
                   {"freq", s.freq},
                   {"errors", 0},
                   {"grade", "green"}};
      if (i % 10 == 3) {
        const int spread = board.chip_max - board.chip_min + 1;
        chip["sensor"] = {{"chip_temp", board.chip_min + (i / 10) % spread}};
      }
      chips.push_back(std::move(chip));
    }
    chains.push_back({{"id", b + 1}, {"chips", std::move(chips)}});
  }
  return {{"chains", std::move(chains)}};
}

json PresetsAnswer(const VnishState& s) {
  json out = json::array();
  for (const auto& name : s.presets) {
    if (name == "disabled") {
      out.push_back({{"name", name}, {"pretty", "Disabled"}, {"status", "untuned"}});
    } else {
      out.push_back({{"name", name},
                     {"pretty", name + " watt"},
                     {"status", "tuned"},
                     {"modded_psu_required", false}});
    }
  }
  return out;
}

std::string MinerLog(const VnishState& s) {
  std::string out =
      "[2024/06/11 10:21:02] INFO: Vnish " + s.firmware_version + " on " + s.miner + "\n";
  for (size_t i = 0; i < s.boards.size(); ++i) {
    out += "[2024/06/11 10:21:05] INFO: chain " + std::to_string(i + 1) + ": " +
           std::to_string(s.chips_per_board) + " chips found\n";
  }
  out +=
      std::string("[2024/06/11 10:23:40] INFO: mining ") + (s.mining ? "started" : "paused") + "\n";
  return out;
}

std::string SystemLog(const VnishState& s, const std::string& ip) {
  return "Jun 11 10:20:58 " + s.hostname + " kernel: Booting Linux on physical CPU 0x0\n" +
         "Jun 11 10:21:00 " + s.hostname + " udhcpc: lease of " + ip + " obtained\n" +
         "Jun 11 10:21:01 " + s.hostname + " api: listening on port 80\n";
}

}  // namespace velmora::farmsim::vnish
