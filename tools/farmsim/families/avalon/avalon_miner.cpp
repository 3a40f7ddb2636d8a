// The Avalon family: a cgminer-based firmware that packs its module state into one bracketed
// status text under "estats" and takes its settings through "ascset" parameter texts on port
// 4028; passwords, pools and the log go through its web pages on port 80.
#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "avalon_state.hpp"
#include "family_registry.hpp"
#include "json_text.hpp"
#include "sim_core.hpp"

namespace velmora::farmsim::avalon {

namespace {

using json = nlohmann::ordered_json;

constexpr const char* kDescription = "cgminer 4.11.1";

// The pieces of `text` between occurrences of `sep`.
std::vector<std::string> Split(std::string_view text, char sep) {
  std::vector<std::string> out;
  while (true) {
    const size_t at = text.find(sep);
    out.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

// Form field of an unescaped form text such as "passwd=a&confirm=a".
std::optional<std::string> FormField(std::string_view body, const std::string& name) {
  for (const std::string& pair : Split(body, '&')) {
    if (pair.size() > name.size() && pair.compare(0, name.size(), name) == 0 &&
        pair[name.size()] == '=') {
      return pair.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

std::string TrimSpaces(std::string_view s) {
  const size_t first = s.find_first_not_of(' ');
  if (first == std::string_view::npos) return "";
  return std::string(s.substr(first, s.find_last_not_of(' ') - first + 1));
}

bool IsIPv4(const std::string& s) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  char tail = 0;
  return std::sscanf(s.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4 && a < 256 &&
         b < 256 && c < 256 && d < 256;
}

class AvalonMiner : public SimMiner {
 public:
  explicit AvalonMiner(AvalonState state) : s_(std::move(state)) {}

  std::string Family() const override { return "avalon"; }

  std::vector<ListenerDef> Listeners() const override {
    return {{"api", Protocol::kCgminer, 4028}, {"web", Protocol::kHttp, 80}};
  }

  std::string OnCgminer(std::string_view, const CgminerRequest& r) override {
    if (r.json && !r.valid) return Status("E", 23, "Invalid JSON").dump();
    if (r.command == "version") return Version();
    if (r.command == "estats") return Estats();
    if (r.command == "pools") return Pools();
    if (r.command == "ascset") return Ascset(r.parameter);
    return Status("E", 14, "Invalid command").dump();
  }

  HttpResponse OnHttp(std::string_view, const HttpRequest& r) override {
    if (r.method == "GET" && r.path == "/updatecglog.cgi") {
      return HttpResponse::Text(200, s_.system_log);
    }
    if (r.method == "POST" && r.path == "/admin.cgi") {
      auto pass = FormField(r.body, "passwd");
      auto confirm = FormField(r.body, "confirm");
      if (!pass || !confirm || pass->empty() || *pass != *confirm) {
        return HttpResponse::Text(200, Page("Password not changed"), "text/html");
      }
      s_.password = *pass;
      ++s_.password_changes;
      return HttpResponse::Text(200, Page("Password changed"), "text/html");
    }
    if (r.method == "POST" && r.path == "/cgconf.cgi") return SetPools(r.body);
    return HttpResponse::Text(404, Page("404 Not Found"), "text/html");
  }

  void Describe(nlohmann::json& out) const override {
    nlohmann::json pools = nlohmann::json::array();
    for (const auto& p : s_.pools) {
      pools.push_back({{"url", p.url}, {"user", p.user}, {"accepted", p.accepted}});
    }
    out = {{"model", s_.model},
           {"type", s_.prod},
           {"firmware_version", s_.firmware_version},
           {"boards", s_.boards},
           {"chips_per_board", s_.chips_per_board},
           {"rate", s_.rate},
           {"freq", s_.freq},
           {"temp", s_.temp},
           {"board_temps", s_.board_temps},
           {"voltage", s_.voltage},
           {"power", s_.power},
           {"fans", s_.fans},
           {"workmode", s_.workmode},
           {"mac", s_.mac},
           {"uptime", Elapsed()},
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
           {"password_changes", s_.password_changes},
           {"fixed_time", s_.fixed_time ? nlohmann::json(*s_.fixed_time) : nlohmann::json()}};
  }

  velmora::Status Patch(const nlohmann::json& patch) override {
    AvalonState next = s_;
    const long long uptime = Elapsed();
    // An uptime counts back from the clock the patch leaves; a clock change alone keeps it.
    const auto clock = patch.find("fixed_time");
    const bool clock_changes = clock != patch.end();
    const long long now = !clock_changes               ? Now()
                          : clock->is_number_integer() ? clock->get<long long>()
                                                       : RealNow();
    if (auto st = ApplyKeys(next, patch, now); !st) return st;
    if (clock_changes && !patch.contains("uptime")) next.boot_epoch = now - uptime;
    s_ = std::move(next);
    return Ok();
  }

  std::vector<std::pair<std::string, std::string>> FixtureFiles() override {
    std::vector<std::pair<std::string, std::string>> files;
    auto api = [&](const std::string& file, const std::string& request) {
      files.emplace_back(
          file, FrameCgminerReply(OnCgminer("api", ParseCgminerRequest(request)), nullptr));
    };
    for (const char* command : {"version", "estats", "pools"}) {
      api(std::string(command) + ".json", std::string("{\"command\":\"") + command + "\"}");
    }
    // Only the reading parameters: the control ones would change the state.
    for (const char* file_parameter :
         {"0_ip|0,ip", "0_dns|0,dns", "0_led_1-255|0,led,1-255", "0_255|0,255"}) {
      const std::string_view both(file_parameter);
      const size_t bar = both.find('|');
      api("ascset__" + std::string(both.substr(0, bar)) + ".json",
          "{\"command\":\"ascset\",\"parameter\":\"" + std::string(both.substr(bar + 1)) + "\"}");
    }
    files.emplace_back("updatecglog.cgi.txt", s_.system_log);
    return files;
  }

  std::string FixtureReadme(std::string_view folder) const override {
    return "# " + s_.prod + ", firmware " + s_.firmware_version +
           ", default state\n\n"
           "These files are exactly what the farm simulator serves for an Avalon miner of "
           "model `" +
           s_.model +
           "`\nin its default state, written by\n\n"
           "    farmsim --dump-fixture tests/fixtures/avalon/" +
           std::string(folder) + " --family avalon --model " + s_.model +
           "\n\n"
           "- `<command>.json`: the cgminer API reply to {\"command\":\"<command>\"}, ending with "
           "the NUL byte.\n"
           "- `ascset__<parameter>.json`: the reply to {\"command\":\"ascset\",\"parameter\":...}, "
           "the\n  parameter's commas written as `_` (`ascset__0_led_1-255.json` answers "
           "\"0,led,1-255\").\n"
           "- `updatecglog.cgi.txt`: the body of GET /updatecglog.cgi.\n\n"
           "The clock is fixed at " +
           std::to_string(Now()) + " (the \"When\" members), the uptime is " +
           std::to_string(Elapsed()) + " s, the address " + ip() +
           ".\n\n"
           "`expected_payload.json` is the one file the simulator does not write: the hub's "
           "telemetry\npayload for these replies, derived by hand from them, for a miner with ID "
           "1001 at 127.0.0.2\nwhose ARP lookup answers the MAC 02:00:5E:10:00:01 (hub version "
           "v1.8.0).\n";
  }

 private:
  [[nodiscard]] long long Now() const { return s_.fixed_time ? *s_.fixed_time : RealNow(); }
  [[nodiscard]] long long Elapsed() const { return std::max(0LL, Now() - s_.boot_epoch); }

  static std::string Page(const std::string& title) {
    return "<html><head><title>" + title + "</title></head><body>" + title + "</body></html>";
  }

  [[nodiscard]] json Status(const char* status, int code, const std::string& msg) const {
    return json{{"STATUS", json::array({json{{"STATUS", status},
                                             {"When", Now()},
                                             {"Code", code},
                                             {"Msg", msg},
                                             {"Description", kDescription}}})},
                {"id", 1}};
  }

  std::string Version() const {
    json reply = Status("S", 22, "CGMiner versions");
    reply.erase("id");
    reply["VERSION"] = json::array({json{{"CGMiner", "4.11.1"},
                                         {"API", "3.7"},
                                         {"STM8", "20.08.01"},
                                         {"PROD", s_.prod},
                                         {"MODEL", s_.model},
                                         {"HWTYPE", s_.hwtype},
                                         {"SWTYPE", "MM319"},
                                         {"VERSION", s_.firmware_version},
                                         {"LOADER", "d0d779de.00"},
                                         {"DNA", "020100008c26d3e1"},
                                         {"MAC", s_.mac},
                                         {"UPAPI", "2"}}});
    reply["id"] = 1;
    return reply.dump();
  }

  std::string Estats() const {
    json reply = Status("S", 70, "CGMiner stats");
    reply.erase("id");
    const long long elapsed = Elapsed();
    reply["STATS"] = json::array({json{{"STATS", 0},
                                       {"ID", "AVA100"},
                                       {"Elapsed", elapsed},
                                       {"Calls", 0},
                                       {"Wait", 0.0},
                                       {"Max", 0.0},
                                       {"Min", 99999999.0},
                                       {"MM ID0", StatusText(s_, elapsed)},
                                       {"MM Count", 1},
                                       {"Smart Speed", 1},
                                       {"Connector", "AUC"}}});
    reply["id"] = 1;
    return reply.dump();
  }

  std::string Pools() const {
    json reply = Status("S", 7, std::to_string(s_.pools.size()) + " Pool(s)");
    reply.erase("id");
    json pools = json::array();
    for (size_t i = 0; i < s_.pools.size(); ++i) {
      const Pool& p = s_.pools[i];
      const bool up = s_.mining && !p.url.empty();
      pools.push_back(
          json{{"POOL", i},
               {"URL", p.url},
               {"Status", up ? "Alive" : "Dead"},
               {"Priority", i},
               {"Accepted", p.accepted},
               {"Rejected", p.rejected},
               {"User", p.user},
               {"Stratum Active", up && i == 0},
               {"Stratum URL",
                up ? p.url.substr(p.url.find("//") == std::string::npos ? 0 : p.url.find("//") + 2)
                   : ""},
               {"Stratum Difficulty", up ? 65536.0 : 0.0},
               {"Difficulty Accepted", static_cast<double>(p.accepted) * 65536.0},
               {"Difficulty Rejected", static_cast<double>(p.rejected) * 65536.0}});
    }
    reply["POOLS"] = std::move(pools);
    reply["id"] = 1;
    return reply.dump();
  }

  // One "ascset": "0,<what>[,<values>]".
  std::string Ascset(const std::string& parameter) {
    auto info = [&](const std::string& msg) { return Status("I", 118, msg).dump(); };
    auto ok = [&] { return info("ASC 0 set OK"); };
    auto refuse = [&] { return Status("E", 119, "ASC 0 set info: invalid parameter").dump(); };
    const std::vector<std::string> p = Split(parameter, ',');
    if (p.size() < 2 || p[0] != "0") return refuse();
    const std::string& what = p[1];
    if (p.size() == 2 && what == "ip") {
      const std::string address = s_.network.ipaddress.empty() ? ip() : s_.network.ipaddress;
      return info("ASC 0 set info: IP[" + std::string(s_.network.dhcp ? "D" : "S") + " " + address +
                  " " + s_.network.netmask + " " + s_.network.gateway + "]");
    }
    if (p.size() == 2 && what == "dns")
      return info("ASC 0 set info: DNS[" + s_.network.dnsservers + "]");
    if (p.size() == 2 && what == "255") {
      return info("ASC 0 set info: WORKMODE[" + std::to_string(s_.workmode) + "]");
    }
    if (p.size() == 2 && (what == "0" || what == "1")) {
      s_.workmode = what == "1" ? 1 : 0;
      return ok();
    }
    if (p.size() == 3 && what == "led") {
      if (p[2] == "1-255")
        return info("ASC 0 set info: LED[" + std::string(s_.led ? "1" : "0") + "]");
      if (p[2] != "1-0" && p[2] != "1-1") return refuse();
      s_.led = p[2] == "1-1";
      return ok();
    }
    if (p.size() == 3 && what == "hashpower" && p[2] == "0") {
      s_.mining = false;
      return info("ASC 0 set info: Power off hash now ...");
    }
    if (p.size() == 3 && what == "reboot" && p[2] == "0") {
      ++s_.reboots;
      s_.boot_epoch = Now();
      s_.mining = true;
      s_.led = false;
      return ok();
    }
    if (p.size() == 3 && what == "ip" && p[2] == "d") {
      s_.network.dhcp = true;
      s_.network.ipaddress.clear();
      return ok();
    }
    if (p.size() == 6 && what == "ip" && p[2] == "s") {
      Network n = s_.network;
      n.dhcp = false;
      n.ipaddress = TrimSpaces(p[3]);
      n.netmask = TrimSpaces(p[4]);
      n.gateway = TrimSpaces(p[5]);
      if (!IsIPv4(n.ipaddress) || !IsIPv4(n.netmask) || !IsIPv4(n.gateway)) return refuse();
      s_.network = n;
      return ok();
    }
    if (p.size() == 3 && what == "dns") {
      const std::string servers = TrimSpaces(p[2]);
      if (servers.empty()) return refuse();
      s_.network.dnsservers = servers;
      return ok();
    }
    return refuse();
  }

  HttpResponse SetPools(const std::string& body) {
    std::vector<Pool> pools;
    for (int i = 1; i <= 3; ++i) {
      const std::string n = std::to_string(i);
      auto url = FormField(body, "pool" + n);
      auto user = FormField(body, "worker" + n);
      auto pass = FormField(body, "passwd" + n);
      if (!url || !user || !pass) {
        return HttpResponse::Text(200, Page("Configuration not saved"), "text/html");
      }
      Pool p{*url, *user, *pass};
      for (const auto& old : s_.pools) {
        if (old.url == p.url && old.user == p.user) {
          p.accepted = old.accepted;
          p.rejected = old.rejected;
        }
      }
      pools.push_back(std::move(p));
    }
    s_.pools = std::move(pools);
    return HttpResponse::Text(200, Page("Configuration saved"), "text/html");
  }

  AvalonState s_;
};

Result<std::shared_ptr<SimMiner>> BuildAvalon(const nlohmann::json& config) {
  AvalonState s;
  if (auto st = ApplyPreset(s, "1246"); !st) return Fail(st.error());
  s.pools = {{"stratum+tcp://pool.example.com:3333", "farm.avalon", "x", 5120, 3},
             {"stratum+tcp://pool-b.example.com:3333", "farm.avalon", "x", 0, 0},
             {"stratum+tcp://pool-c.example.com:3333", "farm.avalon", "x", 0, 0}};
  s.system_log =
      "[2026-01-01 00:00:00] Started cgminer 4.11.1\n"
      "[2026-01-01 00:00:05] Stratum from pool 0 detected new block\n";
  // The 1066 leaves the factory with a static address, one name server and its LED lit; farm-file
  // keys below may change that.
  if (config.value("model", std::string()) == "1066") {
    s.network = {false, "", "255.255.255.0", "127.0.0.1", "1.1.1.1"};
    s.led = true;
  }
  long long now = RealNow();
  if (auto it = config.find("fixed_time"); it != config.end() && it->is_number_integer()) {
    now = it->get<long long>();
  }
  s.boot_epoch = now - 90061;  // 1d 1h 1m 1s
  if (auto st = ApplyKeys(s, config, now); !st) return Fail(st.error());
  if (s.mac.empty()) {
    s.mac = DefaultMac(config.contains("ip") && config["ip"].is_string()
                           ? config["ip"].get<std::string>()
                           : std::string("127.0.0.1"));
  }
  return std::shared_ptr<SimMiner>(std::make_shared<AvalonMiner>(std::move(s)));
}

const FamilyRegistrar kAvalon("avalon", BuildAvalon);

}  // namespace

}  // namespace velmora::farmsim::avalon
