#pragma once
// A stock-firmware miner's state (model preset, identity, settings, run state) and the
// configuration keys that set it.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace velmora::farmsim::stock {

inline constexpr int kMaxBoards = 16;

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

// One overclocking profile of the standard model.
struct Profile {
  std::string name;
  std::string text;
};

// The saved network settings.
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

// Seconds since the epoch, from the system clock.
[[nodiscard]] long long RealNow();
// Upper-case copy of `s`.
[[nodiscard]] std::string Upper(std::string_view s);
// `s` without surrounding white space.
[[nodiscard]] std::string Trim(std::string_view s);

// The preset's hardware and firmware fields ("s19" or "s9").
void ApplyPreset(StockState& s, const std::string& preset);
// The default MAC address of a miner at `ip`: 02:A5 and the address bytes.
[[nodiscard]] std::string DefaultMac(const std::string& ip);
// The three pools a new miner starts with.
[[nodiscard]] std::vector<Pool> DefaultPools();
// True for a dotted IPv4 address.
[[nodiscard]] bool IsIPv4(const std::string& s);
// True for model texts the hub drives with the S9-class control pages.
[[nodiscard]] bool IsS9ClassModel(std::string_view model);

// Applies configuration keys to `s` (the caller works on a copy and keeps it on success); `now` is
// the clock an "uptime" key counts back from.
[[nodiscard]] Status ApplyKeys(StockState& s, const nlohmann::json& j, long long now);

}  // namespace velmora::farmsim::stock
