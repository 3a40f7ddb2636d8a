#pragma once
// An MSK miner's state (model preset, identity, settings, run state), the configuration keys that
// set it, and what the miner writes from it: cgminer API replies and web API answers.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace velmora::farmsim::msk {

inline constexpr int kBoards = 3;

// One configured pool with the counters the API reports.
struct Pool {
  std::string url;
  std::string user;
  std::string pass;
  long long accepted = 0;
  long long rejected = 0;
  std::string status = "Alive";
  double diff = 65536;
};

// The saved network settings.
struct Network {
  bool dhcp = true;
  std::string address;  // static address; the bound one while DHCP
  std::string netmask = "255.0.0.0";
  std::string gateway = "127.0.0.1";
  std::string dns;
};

struct State {
  // Hardware (reset by a model change).
  std::string preset;               // "l7" or "s19"
  std::string type;                 // "Type" of "stats" and "version"
  std::vector<double> board_rates;  // as the firmware writes chain_rate (MH/s on L, GH/s on S/T)
  std::vector<double> board_power;  // watts
  std::vector<int> board_temps;
  std::vector<int> chip_temps;
  std::vector<long long> hw_errors;
  int freq = 0;
  double voltage = 0;  // volts
  int chips_per_board = 0;
  std::vector<int> fans;

  // Identity, settings and run state (kept across a model change).
  std::string mac;
  std::string hostname = "Antminer";
  std::string user = "root";
  std::string password = "root";
  std::vector<Pool> pools;
  Network network;
  bool mining = true;
  bool led = false;
  std::optional<long long> fixed_time;
  long long boot_epoch = 0;
  long long reboots = 0;
  long long restarts = 0;
  long long password_changes = 0;
  std::optional<std::string> kernel_log;
  std::optional<std::string> system_log;

  // S and T models: the hub reads their boards the stock way.
  [[nodiscard]] bool st_class() const;
  [[nodiscard]] long long Now() const;
  [[nodiscard]] long long Elapsed() const;
};

// The preset's hardware fields ("l7" or "s19").
void ApplyPreset(State& s, const std::string& preset);
// Applies configuration keys to `s` (the caller works on a copy and keeps it on success).
[[nodiscard]] Status ApplyKeys(State& s, const nlohmann::json& j);
// The state for the control API (never the password).
void Describe(const State& s, nlohmann::json& out);

// Reply to the cgminer command `command` ("Invalid command" for one the firmware lacks).
[[nodiscard]] std::string CgminerReply(const State& s, std::string_view command);
// Answers of the web API's read pages; nullopt for a path that is none.
[[nodiscard]] std::optional<std::string> ReadPage(const State& s, std::string_view ip,
                                                  std::string_view path);

}  // namespace velmora::farmsim::msk
