#pragma once
// A LuxOS miner's state (model preset, identity, settings, run state, the one logon session) and
// what it writes from it: the cgminer API replies and its log file.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace velmora::farmsim::luxor {

inline constexpr int kMaxBoards = 16;

// One configured pool with the counters the API reports.
struct Pool {
  std::string url;
  std::string user;
  std::string pass;
  long long accepted = 0;
  long long rejected = 0;
};

// One tuning profile.
struct Profile {
  std::string name;
  int frequency = 0;
  double voltage = 0;
};

// The saved network settings.
struct Network {
  bool dhcp = true;
  std::string ipaddress;
  std::string netmask;
  std::string gateway;
  std::string dnsservers;  // servers separated by ";"
};

struct LuxorState {
  // Hardware and firmware (reset by a model change).
  std::string model;     // preset: "s19" or "s9"
  std::string type;      // model text under "Type"
  std::string luxminer;  // version under "LUXminer"; older builds leave it empty
  std::string bmminer;   // version under "BMMiner"
  int boards = 3;
  int chips_per_board = 126;
  std::vector<double> board_rates;  // GH/s; 0 for a board that does not hash
  std::vector<double> board_temps;
  std::vector<double> chip_temps;
  std::vector<long long> hw_errors;
  std::vector<double> voltages;  // volts per board position
  int freq = 0;
  double watts = 0;
  std::vector<int> fans;

  // Identity, settings and run state (kept across a model change).
  std::string mac;
  std::string hostname;
  Network network;
  bool immersion = false;
  std::vector<Pool> pools;
  std::vector<Profile> profiles;
  std::string profile;  // the profile in use
  bool mining = true;   // false while curtailed ("sleep")
  std::string led = "off";
  std::optional<long long> fixed_time;
  long long boot_epoch = 0;   // the system's start
  long long miner_epoch = 0;  // the mining program's start
  long long reboots = 0;
  long long miner_restarts = 0;
  std::optional<std::string> log;  // replaces the generated log

  // The one session the firmware keeps.
  std::string session_id;  // empty: none open
  long long session_used = 0;
  long long session_timeout = 300;  // seconds a session lives without being used
  long long sessions_opened = 0;
};

// Seconds since the epoch by the miner's clock.
[[nodiscard]] long long Now(const LuxorState& s);

// The preset's hardware and firmware fields ("s19" or "s9").
void ApplyPreset(LuxorState& s, const std::string& preset);
// Applies configuration keys to `s` (the caller works on a copy and keeps it on success).
[[nodiscard]] Status ApplyKeys(LuxorState& s, const nlohmann::json& j, long long now);
// The state for the control API, without secrets (no pool passwords, no session ID).
void DescribeState(const LuxorState& s, long long now, nlohmann::json& out);

// Reply to a read command; nullopt for a command that is not a read of this firmware.
[[nodiscard]] std::optional<std::string> ReadReply(const LuxorState& s, std::string_view command,
                                                   std::string_view parameter);
// A reply with only a STATUS member ("S" or "E").
[[nodiscard]] std::string StatusReply(const LuxorState& s, bool ok, int code, std::string_view msg);
// A logon reply: the new session, or (when `id` is empty) the refusal without one.
[[nodiscard]] std::string LogonReply(const LuxorState& s, const std::string& id);
// The log file "current/luxminer.log".
[[nodiscard]] std::string LogText(const LuxorState& s);

}  // namespace velmora::farmsim::luxor
