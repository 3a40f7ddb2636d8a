#pragma once
// State of a simulated Vnish miner: the hardware of its model preset, what the control requests
// change (mining, light, pools, network, password, overclocking), the tokens it has issued, and
// the REST answers built from it.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace velmora::farmsim::vnish {

struct Board {
  double rate = 0;  // GH/s
  int pcb_min = 0, pcb_max = 0;
  int chip_min = 0, chip_max = 0;
  int hw_errors = 0;
};

struct Pool {
  std::string url, user, pass;
  long long accepted = 0, rejected = 0;
};

struct Network {
  bool dhcp = true;
  std::string ipaddress, netmask, gateway;
  std::vector<std::string> dnsservers;
};

struct VnishState {
  // Hardware and firmware (from the preset).
  std::string preset;            // "s19xp" or "s21"
  std::string miner;             // model text under "miner"
  std::string firmware_version;  // "fw_version"
  bool legacy = false;  // older firmware: "power_usage" per board, board temperature per miner
  int chips_per_board = 0;
  double freq = 0, voltage = 0, board_power = 0;
  std::vector<Board> boards;
  std::vector<int> fans;
  std::string cooling = "auto";  // "auto", "manual" or "immersion"
  std::vector<std::string> presets;

  // What control requests change.
  std::string mac, hostname;
  std::string password = "admin";
  Network network;
  std::vector<Pool> pools;
  bool mining = true;
  bool led = false;
  std::string preset_in_use = "disabled";
  std::optional<std::pair<int, int>> globals;  // freq, volt set by hand
  long long boot_epoch = 0;                    // the miner's start
  long long state_epoch = 0;                   // the mining state's start
  std::optional<long long> fixed_time;

  // Counters for tests.
  int reboots = 0, mining_restarts = 0, password_changes = 0, unlocks = 0;

  // Tokens the miner accepts; a reboot forgets them.
  std::set<std::string> tokens;
};

// Seconds since the epoch by the system clock.
[[nodiscard]] long long WallClock();
// The preset's hardware and firmware fields.
[[nodiscard]] Status ApplyVnishPreset(VnishState& s, const std::string& preset);
// Applies configuration (or control patch) keys to `s`; `now` is what "uptime" counts back from.
[[nodiscard]] Status ApplyVnishKeys(VnishState& s, const nlohmann::json& j, long long now);

// Answers built from the state at time `now` for a miner at `ip`.
[[nodiscard]] nlohmann::json InfoAnswer(const VnishState& s, const std::string& ip);
[[nodiscard]] nlohmann::json SummaryAnswer(const VnishState& s, long long now);
[[nodiscard]] nlohmann::json StatusAnswer(const VnishState& s, long long now);
[[nodiscard]] nlohmann::json SettingsAnswer(const VnishState& s, const std::string& ip);
[[nodiscard]] nlohmann::json ChipsAnswer(const VnishState& s);
[[nodiscard]] nlohmann::json PresetsAnswer(const VnishState& s);
[[nodiscard]] std::string MinerLog(const VnishState& s);
[[nodiscard]] std::string SystemLog(const VnishState& s, const std::string& ip);

}  // namespace velmora::farmsim::vnish
