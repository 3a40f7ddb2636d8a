// The LuxOS family: LuxOS on Antminer models. cgminer API with logon sessions on port 4028; the
// firmware's log files over HTTP on port 8080.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <iostream>
#include <optional>

#include <nlohmann/json.hpp>

#include "families/stock/stock_state.hpp"
#include "family_registry.hpp"
#include "json_text.hpp"
#include "luxor_state.hpp"
#include "sim_core.hpp"

namespace velmora::farmsim::luxor {

namespace {

using json = nlohmann::json;

constexpr std::string_view kLogPath = "/log/download";
constexpr std::string_view kLogFile = "current/luxminer.log";

// "a,b,c" -> {"a","b","c"}; an empty text gives one empty field.
std::vector<std::string> Fields(std::string_view text, char separator = ',') {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t at = text.find(separator, start);
    out.emplace_back(stock::Trim(text.substr(start, at - start)));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

bool ParseNumber(const std::string& text, double& out) {
  char tail = 0;
  return std::sscanf(text.c_str(), "%lf%c", &out, &tail) == 1;
}

class LuxorMiner : public SimMiner {
 public:
  explicit LuxorMiner(LuxorState state) : s_(std::move(state)) {}

  std::string Family() const override { return "luxor"; }

  std::vector<ListenerDef> Listeners() const override {
    return {{"api", Protocol::kCgminer, 4028}, {"log", Protocol::kHttp, 8080}};
  }

  std::string OnCgminer(std::string_view, const CgminerRequest& r) override {
    if (r.json && !r.valid) return StatusReply(s_, false, 23, "Invalid JSON");
    if (auto reply = ReadReply(s_, r.command, r.parameter)) return *reply;
    if (r.command == "logon") return Logon();
    if (r.command == "kill") {
      s_.session_id.clear();
      return StatusReply(s_, true, 342, "Session killed");
    }
    if (r.command == "logoff") {
      if (!SessionValid(r.parameter)) return StatusReply(s_, false, 45, "Invalid session id");
      s_.session_id.clear();
      return StatusReply(s_, true, 343, "Session closed");
    }
    if (r.command == "addpool" || r.command == "removepool") return PoolCommand(r);
    if (auto handler = SessionCommand(r.command)) {
      // The parameter is the session ID, then the command's own fields.
      const size_t comma = r.parameter.find(',');
      const std::string id = r.parameter.substr(0, comma);
      if (!SessionValid(id)) return StatusReply(s_, false, 45, "Invalid session id");
      s_.session_used = Now(s_);
      const std::string own =
          comma == std::string::npos ? std::string() : r.parameter.substr(comma + 1);
      return (this->**handler)(own);
    }
    return StatusReply(s_, false, 14, "Invalid command");
  }

  HttpResponse OnHttp(std::string_view, const HttpRequest& r) override {
    if (r.method == "GET" && r.path == kLogPath && r.query == "file=" + std::string(kLogFile)) {
      return HttpResponse::Text(200, LogText(s_));
    }
    return HttpResponse::Text(404, "file not found\n");
  }

  void Describe(json& out) const override { DescribeState(s_, Now(s_), out); }

  Status Patch(const json& patch) override {
    LuxorState next = s_;
    long long now = Now(s_);
    if (auto it = patch.find("fixed_time"); it != patch.end() && it->is_number_integer()) {
      now = it->get<long long>();
    }
    json keys = patch;
    // Ends the session on the miner's side, as its time-out or a reboot would.
    if (auto it = keys.find("end_session"); it != keys.end()) {
      if (!it->is_boolean()) return Fail("end_session must be true or false");
      if (it->get<bool>()) next.session_id.clear();
      keys.erase("end_session");
    }
    if (auto st = ApplyKeys(next, keys, now); !st) return st;
    s_ = std::move(next);
    return Ok();
  }

  std::vector<std::pair<std::string, std::string>> FixtureFiles() override {
    std::vector<std::pair<std::string, std::string>> files;
    auto add = [&](const std::string& name, const std::string& request) {
      files.emplace_back(
          name, FrameCgminerReply(OnCgminer("api", ParseCgminerRequest(request)), nullptr));
    };
    for (const char* command :
         {"version", "stats", "pools", "summary", "config", "fans", "power", "profiles"}) {
      add(std::string(command) + ".json", std::string("{\"command\":\"") + command + "\"}");
    }
    // The fixture dialer serves a command by name only: the voltage of board position 0.
    add("voltageget.json", R"({"command":"voltageget","parameter":"0"})");
    files.emplace_back("log__download.txt", LogText(s_));
    return files;
  }

  std::string FixtureReadme(std::string_view folder) const override {
    const std::string version = s_.luxminer.empty() ? s_.bmminer : s_.luxminer;
    const std::string notes =
        s_.model == "s9"
            ? "This preset plays an older build: \"LUXminer\" is an empty text, so the version "
              "is read from\n\"BMMiner\"; board 2 does not hash (\"chain_rate2\" is \"0\") "
              "and is left out of the chains; the\nminer is immersion-cooled.\n\n"
            : "";
    return "# " + s_.type + ", LuxOS " + version +
           ", default state\n\n"
           "Written by the farm simulator: these files are exactly what it serves for a LuxOS "
           "miner of\npreset `" +
           s_.model + "` in its default state, from\n\n" +
           "    farmsim --dump-fixture tests/fixtures/luxor/" + std::string(folder) +
           " --family luxor --model " + s_.model + "\n\n" + notes +
           "- `<command>.json`: the cgminer API reply to {\"command\":\"<command>\"}, ending "
           "with the NUL\n"
           "  byte the miner writes after the JSON object.\n"
           "- `voltageget.json`: the reply to {\"command\":\"voltageget\",\"parameter\":\"0\"}. "
           "The fixture\n"
           "  dialer answers by command name, so every board position gets this reply.\n"
           "- `log__download.txt`: the body of GET :8080/log/download?file=current/luxminer.log, "
           "which both\n  log reads use; the next update takes it from the download cache "
           "(`cached_across_updates`\n  in meta.json).\n\n"
           "The clock is fixed at " +
           std::to_string(Now(s_)) + " (the \"When\" members), the mining program's uptime is " +
           std::to_string(std::max(0LL, Now(s_) - s_.miner_epoch)) + " s, the address " + ip() +
           ".\nRegenerate rather than edit: a test checks that the simulator still writes these "
           "bytes.\n\n"
           "`expected_payload.json` is the one file the simulator does not write: the hub's "
           "telemetry\n"
           "payload for these replies, derived from them by the family's reading rules and the "
           "payload rules\n(not by running the hub), for a miner with ID 1001 at 127.0.0.2 whose "
           "ARP lookup answers the\nMAC 02:00:5E:10:00:01 (hub version v1.8.0). Keep it when "
           "regenerating; the device tests\ncompare the payload with it byte for byte.\n";
  }

 private:
  using Handler = std::string (LuxorMiner::*)(const std::string&);

  [[nodiscard]] bool SessionValid(std::string_view id) const {
    return !s_.session_id.empty() && id == s_.session_id &&
           Now(s_) - s_.session_used < s_.session_timeout;
  }

  std::string Logon() {
    const long long now = Now(s_);
    if (!s_.session_id.empty() && now - s_.session_used < s_.session_timeout) {
      return LogonReply(s_, "");
    }
    ++s_.sessions_opened;
    char id[32];
    std::snprintf(
        id, sizeof id, "%08llx",
        static_cast<unsigned long long>(s_.sessions_opened) * 2654435761ULL % 0xffffffffULL);
    s_.session_id = id;
    s_.session_used = now;
    return LogonReply(s_, s_.session_id);
  }

  static std::optional<Handler> SessionCommand(std::string_view command) {
    static const std::vector<std::pair<std::string_view, Handler>> kCommands = {
        {"rebootdevice", &LuxorMiner::RebootDevice},
        {"resetminer", &LuxorMiner::ResetMiner},
        {"curtail", &LuxorMiner::Curtail},
        {"ledset", &LuxorMiner::LedSet},
        {"netset", &LuxorMiner::NetSet},
        {"profileset", &LuxorMiner::ProfileSet},
        {"profilerem", &LuxorMiner::ProfileRem},
        {"profilenew", &LuxorMiner::ProfileNew}};
    for (const auto& [name, handler] : kCommands) {
      if (name == command) return handler;
    }
    return std::nullopt;
  }

  std::string Done(int code, std::string_view msg) const {
    return StatusReply(s_, true, code, msg);
  }
  std::string Refuse(int code, std::string_view msg) const {
    return StatusReply(s_, false, code, msg);
  }

  std::string RebootDevice(const std::string&) {
    ++s_.reboots;
    s_.boot_epoch = s_.miner_epoch = Now(s_);
    s_.mining = true;
    s_.led = "off";
    s_.session_id.clear();
    return Done(344, "Rebooting");
  }

  std::string ResetMiner(const std::string&) {
    ++s_.miner_restarts;
    s_.miner_epoch = Now(s_);
    return Done(345, "Resetting LUXminer");
  }

  std::string Curtail(const std::string& mode) {
    if (mode != "sleep" && mode != "wakeup") return Refuse(346, "Invalid curtail mode");
    s_.mining = mode == "wakeup";
    return Done(347, mode == "sleep" ? "Sleeping" : "Waking up");
  }

  std::string LedSet(const std::string& own) {
    auto f = Fields(own);
    if (f.size() != 2 || (f[0] != "red" && f[0] != "green") ||
        (f[1] != "on" && f[1] != "off" && f[1] != "blink")) {
      return Refuse(348, "Invalid LED setting");
    }
    s_.led = f[1];
    return Done(349, "LED set");
  }

  std::string NetSet(const std::string& own) {
    Network n = s_.network;
    std::string hostname = s_.hostname;
    for (const auto& field : Fields(own)) {
      const size_t eq = field.find('=');
      if (eq == std::string::npos) return Refuse(350, "Invalid network setting");
      const std::string key = field.substr(0, eq), value = field.substr(eq + 1);
      if (key == "dhcp" && (value == "true" || value == "false")) {
        n.dhcp = value == "true";
      } else if (key == "hostname") {
        hostname = value;
      } else if (key == "ipaddress") {
        n.ipaddress = value;
      } else if (key == "netmask") {
        n.netmask = value;
      } else if (key == "gateway") {
        n.gateway = value;
      } else if (key == "dnsservers") {
        n.dnsservers = value;
      } else {
        return Refuse(350, "Invalid network setting");
      }
    }
    if (!n.dhcp && (!stock::IsIPv4(n.ipaddress) || !stock::IsIPv4(n.netmask))) {
      return Refuse(350, "Invalid network setting");
    }
    s_.network = n;
    s_.hostname = hostname;
    // A static loopback address moves the simulated miner there, as a real one would go.
    if (!n.dhcp && n.ipaddress != ip() && IsLoopbackV4(n.ipaddress) && host() != nullptr) {
      if (auto st = host()->MoveMiner(id(), n.ipaddress); !st) {
        std::cerr << "farmsim: " << id() << " cannot move to " << n.ipaddress << ": "
                  << st.error().message() << "\n";
      }
    }
    return Done(351, "Network set");
  }

  std::vector<Profile>::iterator FindProfile(const std::string& name) {
    return std::find_if(s_.profiles.begin(), s_.profiles.end(),
                        [&](const Profile& p) { return p.name == name; });
  }

  std::string ProfileSet(const std::string& name) {
    if (FindProfile(name) == s_.profiles.end()) return Refuse(353, "Unknown profile");
    s_.profile = name;
    return Done(354, "Profile set");
  }

  std::string ProfileRem(const std::string& name) {
    auto it = FindProfile(name);
    if (it == s_.profiles.end()) return Refuse(353, "Unknown profile");
    if (name == s_.profile) return Refuse(355, "Profile in use");
    s_.profiles.erase(it);
    return Done(356, "Profile removed");
  }

  // name, frequency, voltage and optionally three per-board voltages ("*" keeps the default).
  std::string ProfileNew(const std::string& own) {
    auto f = Fields(own);
    double frequency = 0, voltage = 0;
    if ((f.size() != 3 && f.size() != 6) || f[0].empty() || !ParseNumber(f[1], frequency) ||
        !ParseNumber(f[2], voltage)) {
      return Refuse(357, "Invalid profile");
    }
    if (FindProfile(f[0]) != s_.profiles.end()) return Refuse(358, "Profile exists");
    s_.profiles.push_back({f[0], static_cast<int>(frequency), voltage});
    return Done(359, "Profile created");
  }

  // Pool commands need no session.
  std::string PoolCommand(const CgminerRequest& r) {
    if (r.command == "removepool") {
      int index = -1;
      if (std::sscanf(r.parameter.c_str(), "%d", &index) != 1 || index < 0 ||
          static_cast<size_t>(index) >= s_.pools.size()) {
        return Refuse(107, "Invalid pool id");
      }
      s_.pools.erase(s_.pools.begin() + index);
      return Done(68, "Removed pool " + std::to_string(index));
    }
    auto f = Fields(r.parameter);
    if (f.size() < 3 || f.size() > 4 || f[0].empty()) return Refuse(25, "Invalid addpool");
    s_.pools.push_back({f[0], f[1], f[2], 0, 0});
    return Done(55, "Added pool " + std::to_string(s_.pools.size() - 1));
  }

  LuxorState s_;
};

Result<std::shared_ptr<SimMiner>> BuildLuxor(const json& config) {
  LuxorState s;
  ApplyPreset(s, "s19");
  s.pools = {{"stratum+tcp://stratum.pool.test:3333", "farm.lux1", "x", 1073, 2},
             {"stratum+tcp://stratum-eu.pool.test:3333", "farm.lux1", "x", 0, 0},
             {"stratum+tcp://stratum-us.pool.test:443", "farm.lux1", "x", 0, 0}};
  long long now = stock::RealNow();
  if (auto it = config.find("fixed_time"); it != config.end() && it->is_number_integer()) {
    now = it->get<long long>();
  }
  s.boot_epoch = s.miner_epoch = now - 90061;  // 1d 1h 1m 1s
  const std::string ip = config.value("ip", std::string("127.0.0.1"));
  s.network.ipaddress = ip;
  s.network.netmask = "255.0.0.0";
  s.network.gateway = "127.0.0.1";
  s.network.dnsservers = "127.0.0.1";
  if (auto st = ApplyKeys(s, config, now); !st) return Fail(st.error());
  if (s.hostname.empty()) s.hostname = "luxos-" + s.model;
  // 02:4C and the address bytes, beside the stock family's 02:A5.
  if (s.mac.empty()) s.mac = "02:4C" + stock::DefaultMac(ip).substr(5);
  return std::shared_ptr<SimMiner>(std::make_shared<LuxorMiner>(std::move(s)));
}

const FamilyRegistrar kLuxor("luxor", BuildLuxor);

}  // namespace

}  // namespace velmora::farmsim::luxor
