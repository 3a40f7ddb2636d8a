#pragma once
// A Braiins OS miner's state (model preset, boards, pools, network, run state, login) and the
// configuration keys that set it.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace velmora::farmsim::braiins {

struct Board {
  double mhs5S = 0;
  double voltageV = 0;
  double frequencyMhz = 0;
  double hwErrorMhs15M = 0;
  std::vector<double> temps;  // board sensor first, then chip sensor
};

struct PoolConfig {
  std::string id;
  std::string url;
  std::string user;
  std::string password;
  bool enabled = true;
  long long accepted = 0;
  long long rejected = 0;
};

struct PoolGroup {
  std::string id;
  std::vector<PoolConfig> pools;
};

struct Network {
  bool dhcp = true;
  std::string address;
  std::string netmask;
  std::string gateway;
  std::vector<std::string> dns;
};

struct BraiinsState {
  // Hardware and firmware (reset by a model change).
  std::string model;       // preset: "s19j_pro" or "s9"
  std::string model_name;  // the text under modelName
  std::string firmware;    // the text under "BOSer"
  std::vector<Board> boards;
  double consumption = 0;  // whole miner, watts
  std::vector<int> fans;
  std::string tuner_status;

  std::string hostname;
  std::string mac;
  std::string user = "root";
  std::string password = "root";
  std::vector<PoolGroup> groups;
  Network network;
  bool led = false;
  bool immersion = false;
  bool mining = true;
  std::vector<std::string> error_codes;
  std::vector<std::string> kernel_log;
  std::vector<std::string> system_log;
  // The miner refuses reboot, start, stop and restart with this message when set.
  std::string action_error;
  nlohmann::json autotuning;  // the last autotuning input applied
  long long boot_epoch = 0;
  std::optional<long long> fixed_time;

  // Counters the control API shows.
  int reboots = 0;
  int restarts = 0;
  int password_changes = 0;
  int logins = 0;
  int failed_logins = 0;
};

// The preset's hardware and firmware fields ("s19j_pro" or "s9").
[[nodiscard]] Status ApplyPreset(BraiinsState& s, const std::string& preset);
// Applies configuration keys to `s` (the caller works on a copy and keeps it on success); `now`
// is the clock an "uptime" key counts back from.
[[nodiscard]] Status ApplyKeys(BraiinsState& s, const nlohmann::json& j, long long now);
// The pools a new miner starts with: one group "0" with two pools.
[[nodiscard]] std::vector<PoolGroup> FreshGroups();
// The state as the control API shows it (never the password).
[[nodiscard]] nlohmann::json DescribeState(const BraiinsState& s, long long now);

}  // namespace velmora::farmsim::braiins
