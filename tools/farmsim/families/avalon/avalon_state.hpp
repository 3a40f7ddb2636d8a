#pragma once
// A simulated Avalon miner's state (model preset, identity, settings, run state), the farm-file
// keys that set it, and the texts its cgminer API answers with.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace velmora::farmsim::avalon {

inline constexpr int kMaxBoards = 8;
inline constexpr int kMaxFans = 9;

struct Pool {
  std::string url;
  std::string user;
  std::string pass;
  long long accepted = 0;
  long long rejected = 0;
};

struct Network {
  bool dhcp = true;
  std::string ipaddress;  // empty: the miner's own address
  std::string netmask = "255.0.0.0";
  std::string gateway = "127.0.0.1";
  std::string dnsservers = "8.8.8.8 8.8.4.4";  // as the miner keeps them: space-separated
};

struct AvalonState {
  // Hardware and firmware (reset by a model change).
  std::string model;  // preset: "1246" or "1066"
  std::string prod;   // "PROD" of "version"
  std::string firmware_version;
  std::string hwtype;
  int boards = 3;
  int chips_per_board = 8;
  double rate = 0;  // GH/s of the whole miner
  double freq = 0;
  int temp = 0;                  // inlet temperature, one for every board
  std::vector<int> board_temps;  // average chip temperature per board
  int voltage = 0;               // PS entry 2
  int power = 0;                 // PS entry 4
  std::vector<int> fans;
  int workmode = 1;

  // Identity, settings and run state (kept across a model change).
  std::string mac;  // bare, as the firmware reports it
  std::string password = "admin";
  std::vector<Pool> pools;
  Network network;
  bool mining = true;
  bool led = false;
  std::optional<long long> fixed_time;
  long long boot_epoch = 0;
  long long reboots = 0;
  long long password_changes = 0;
  std::string system_log;
};

// Seconds since the epoch, from the system clock.
[[nodiscard]] long long RealNow();
// The preset's hardware and firmware fields.
[[nodiscard]] Status ApplyPreset(AvalonState& s, const std::string& model);
// Farm-file keys applied to `s` (the caller keeps the copy only on success); `now` is the clock
// an "uptime" key counts back from.
[[nodiscard]] Status ApplyKeys(AvalonState& s, const nlohmann::json& j, long long now);
// The default bare MAC of a miner at `ip`: b4a2eb and the low address bytes.
[[nodiscard]] std::string DefaultMac(const std::string& ip);

// The module status text of "estats" ("Ver[...] Elapsed[...] ... WORKMODE[...]").
[[nodiscard]] std::string StatusText(const AvalonState& s, long long elapsed);

}  // namespace velmora::farmsim::avalon
