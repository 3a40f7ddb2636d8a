// The Vnish family: Antminer models on the Vnish firmware. A REST API under /api/v1/ on port 80
// that hands out bearer tokens for the password, and a cgminer API on port 4028 that a network
// sweep finds.
#include <functional>
#include <iostream>
#include <random>

#include <nlohmann/json.hpp>

#include "family_registry.hpp"
#include "sim_core.hpp"
#include "vnish_state.hpp"

namespace velmora::farmsim::vnish {

namespace {

using json = nlohmann::json;

constexpr const char* kFixtureToken = "fixture-token-0001";
constexpr size_t kTokensKept = 8;

// Paths the firmware answers without a token.
bool Public(const std::string& path) {
  return path == "/api/v1/info" || path == "/api/v1/unlock" || path == "/api/v1/logs/miner" ||
         path == "/api/v1/logs/system";
}

std::string DefaultMac(const std::string& ip) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  std::sscanf(ip.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
  char buf[32];
  std::snprintf(buf, sizeof buf, "02:56:4E:%02X:%02X:%02X", b & 255, c & 255, d & 255);
  return buf;
}

// "a.b.c.d" with each part 0-255.
bool DottedQuad(const std::string& s) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  char tail = 0;
  return std::sscanf(s.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4 && a < 256 &&
         b < 256 && c < 256 && d < 256;
}

// Rebinds miner `id` to `target`; a failure is only reported, the answer being out already.
std::function<void()> MoveLater(Host* host, std::string id, std::string target) {
  return [host, id = std::move(id), target = std::move(target)] {
    Status moved = host->MoveMiner(id, target);
    if (!moved) std::cerr << "farmsim: " << id << " not moved: " << moved.error().message() << "\n";
  };
}

HttpResponse Answer(int status, const json& body) {
  return HttpResponse::Json(status, body.dump());
}

HttpResponse Refused(int status, const std::string& why) {
  return Answer(status, {{"err", why}});
}

class VnishMiner : public SimMiner {
 public:
  explicit VnishMiner(VnishState state) : s_(std::move(state)) {}

  std::string Family() const override { return "vnish"; }

  std::vector<ListenerDef> Listeners() const override {
    return {{"api", Protocol::kCgminer, 4028}, {"web", Protocol::kHttp, 80}};
  }

  // Enough of the cgminer API for a sweep to find the miner; the hub reads it over REST.
  std::string OnCgminer(std::string_view, const CgminerRequest& r) override {
    const long long now = Now();
    if (r.command == "version") {
      json reply = {{"STATUS",
                     {{{"STATUS", "S"},
                       {"When", now},
                       {"Code", 22},
                       {"Msg", "CGMiner versions"},
                       {"Description", "cgminer 4.11.1"}}}},
                    {"VERSION",
                     {{{"CGMiner", "4.11.1"},
                       {"API", "3.7"},
                       {"Miner", "vnish " + s_.firmware_version},
                       {"Type", s_.miner}}}},
                    {"id", 1}};
      return reply.dump();
    }
    json reply = {{"STATUS",
                   {{{"STATUS", "E"},
                     {"When", now},
                     {"Code", 14},
                     {"Msg", "Invalid command"},
                     {"Description", "cgminer 4.11.1"}}}},
                  {"id", 1}};
    return reply.dump();
  }

  HttpResponse OnHttp(std::string_view, const HttpRequest& r) override {
    if (!Public(r.path) && !Authorized(r)) return Refused(401, "unauthorized");
    if (r.method == "GET") return Read(r.path);
    if (r.method == "POST") return Write(r);
    return Refused(405, "method not allowed");
  }

  void Describe(json& out) const override {
    json pools = json::array();
    for (const auto& p : s_.pools) {
      pools.push_back(
          {{"url", p.url}, {"user", p.user}, {"accepted", p.accepted}, {"rejected", p.rejected}});
    }
    out = {{"model", s_.preset},
           {"miner", s_.miner},
           {"firmware_version", s_.firmware_version},
           {"mac", s_.mac},
           {"hostname", s_.hostname},
           {"uptime", std::max(0LL, Now() - s_.boot_epoch)},
           {"mining", s_.mining},
           {"led", s_.led},
           {"cooling", s_.cooling},
           {"pools", pools},
           {"network",
            {{"dhcp", s_.network.dhcp},
             {"ipaddress", s_.network.ipaddress},
             {"netmask", s_.network.netmask},
             {"gateway", s_.network.gateway},
             {"dnsservers", s_.network.dnsservers}}},
           {"preset", s_.preset_in_use},
           {"globals", s_.globals ? json{{"freq", s_.globals->first}, {"volt", s_.globals->second}}
                                  : json(nullptr)},
           {"reboots", s_.reboots},
           {"mining_restarts", s_.mining_restarts},
           {"password_changes", s_.password_changes},
           {"unlocks", s_.unlocks},
           {"tokens", s_.tokens.size()},
           {"fixed_time", s_.fixed_time ? json(*s_.fixed_time) : json(nullptr)}};
  }

  Status Patch(const json& patch) override {
    VnishState next = s_;
    json keys = patch;
    // Forgets every token, as a restarted web server does.
    if (auto it = keys.find("revoke_tokens"); it != keys.end()) {
      if (!it->is_boolean()) return Fail("revoke_tokens must be true or false");
      if (it->get<bool>()) next.tokens.clear();
      keys.erase("revoke_tokens");
    }
    if (auto st = ApplyVnishKeys(next, keys, Now()); !st) return st;
    s_ = std::move(next);
    return Ok();
  }

  std::vector<std::pair<std::string, std::string>> FixtureFiles() override {
    std::vector<std::pair<std::string, std::string>> files;
    for (const char* path : {"/api/v1/info", "/api/v1/summary", "/api/v1/status",
                             "/api/v1/settings", "/api/v1/chips", "/api/v1/autotune/presets"}) {
      files.emplace_back(FileName(path) + ".json", Read(path).body);
    }
    for (const char* path : {"/api/v1/logs/miner", "/api/v1/logs/system"}) {
      files.emplace_back(FileName(path) + ".txt", Read(path).body);
    }
    files.emplace_back("POST__api__v1__unlock.json", json{{"token", kFixtureToken}}.dump());
    return files;
  }

  std::string FixtureReadme(std::string_view folder) const override {
    return "# " + s_.miner + ", Vnish " + s_.firmware_version +
           ", default state\n\n"
           "Written by the farm simulator for a Vnish miner of preset `" +
           s_.preset +
           "` in its default state:\n\n    farmsim --dump-fixture tests/fixtures/vnish/" +
           std::string(folder) + " --family vnish --model " + s_.preset +
           "\n\n"
           "- `api__v1__<path>.json`: the body of GET /api/v1/<path> (`__` for `/`) with a valid "
           "bearer token;\n"
           "  `api__v1__info.json` and the logs are served without one.\n"
           "- `api__v1__logs__miner.txt`, `api__v1__logs__system.txt`: the log texts.\n"
           "- `POST__api__v1__unlock.json`: the answer to the unlock request for the right "
           "password,\n"
           "  with a fixed token (the simulator hands out random ones).\n\n"
           "The clock is fixed at " +
           std::to_string(Now()) + ", the uptime is " + std::to_string(Now() - s_.boot_epoch) +
           " s, the address " + ip() +
           ".\n\n"
           "`expected_payload.json` is not written by the simulator: it is the hub's telemetry "
           "payload\n"
           "for these replies, derived by hand from them and the payload rules, for a miner with "
           "ID 1001\n"
           "at 127.0.0.2 whose ARP lookup answers the MAC 02:00:5E:10:00:01 (hub version "
           "v1.8.0).\n";
  }

 private:
  [[nodiscard]] long long Now() const { return s_.fixed_time ? *s_.fixed_time : WallClock(); }

  static std::string FileName(std::string path) {
    path.erase(0, 1);
    for (size_t at = path.find('/'); at != std::string::npos; at = path.find('/', at + 2)) {
      path.replace(at, 1, "__");
    }
    return path;
  }

  bool Authorized(const HttpRequest& r) const {
    const std::string header = r.Header("Authorization");
    const std::string prefix = "Bearer ";
    if (header.rfind(prefix, 0) != 0) return false;
    return s_.tokens.count(header.substr(prefix.size())) > 0;
  }

  HttpResponse Read(const std::string& path) {
    const long long now = Now();
    if (path == "/api/v1/info") return Answer(200, InfoAnswer(s_, ip()));
    if (path == "/api/v1/summary") return Answer(200, SummaryAnswer(s_, now));
    if (path == "/api/v1/status") return Answer(200, StatusAnswer(s_, now));
    if (path == "/api/v1/settings") return Answer(200, SettingsAnswer(s_, ip()));
    if (path == "/api/v1/chips") return Answer(200, ChipsAnswer(s_));
    if (path == "/api/v1/autotune/presets") return Answer(200, PresetsAnswer(s_));
    if (path == "/api/v1/logs/miner") return HttpResponse::Text(200, MinerLog(s_));
    if (path == "/api/v1/logs/system") return HttpResponse::Text(200, SystemLog(s_, ip()));
    return Refused(404, "not found");
  }

  HttpResponse Write(const HttpRequest& r) {
    json body = json::parse(r.body, nullptr, false);
    if (!body.is_object()) return Refused(400, "invalid JSON body");
    const std::string& p = r.path;
    if (p == "/api/v1/unlock") return Unlock(body);
    if (p == "/api/v1/system/reboot") {
      if (!body.value("after", json()).is_number_integer()) return Refused(400, "after missing");
      ++s_.reboots;
      s_.boot_epoch = s_.state_epoch = Now();
      s_.mining = true;
      s_.led = false;
      // The web server restarts with the system and forgets the tokens it issued.
      s_.tokens.clear();
      return Answer(200, json::object());
    }
    if (p == "/api/v1/mining/resume" || p == "/api/v1/mining/pause" ||
        p == "/api/v1/mining/restart") {
      const bool run = p != "/api/v1/mining/pause";
      if (p == "/api/v1/mining/restart") ++s_.mining_restarts;
      if (run != s_.mining || p == "/api/v1/mining/restart") s_.state_epoch = Now();
      s_.mining = run;
      return Answer(200, json::object());
    }
    if (p == "/api/v1/find-miner") {
      auto on = body.find("on");
      if (on == body.end() || !on->is_boolean()) return Refused(400, "on missing");
      s_.led = on->get<bool>();
      return Answer(200, json::object());
    }
    if (p == "/api/v1/settings") return Settings(body);
    return Refused(404, "not found");
  }

  HttpResponse Unlock(const json& body) {
    auto pw = body.find("pw");
    if (pw == body.end() || !pw->is_string() || pw->get<std::string>() != s_.password) {
      return Refused(403, "wrong password");
    }
    ++s_.unlocks;
    std::string token = NewToken();
    if (s_.tokens.size() >= kTokensKept) s_.tokens.erase(s_.tokens.begin());
    s_.tokens.insert(token);
    return Answer(200, {{"token", token}});
  }

  static std::string NewToken() {
    static std::mt19937_64 random{std::random_device{}()};
    char buf[40];
    std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(random()),
                  static_cast<unsigned long long>(random()));
    return buf;
  }

  // One settings change: password, pools, overclocking or network; all-or-nothing.
  HttpResponse Settings(const json& body) {
    VnishState next = s_;
    bool moved = false;
    if (auto pw = body.find("password"); pw != body.end()) {
      if (!pw->is_object() || !pw->value("current", json()).is_string() ||
          !pw->value("pw", json()).is_string()) {
        return Refused(400, "password needs current and pw");
      }
      if ((*pw)["current"] != s_.password) return Refused(403, "wrong current password");
      if ((*pw)["pw"].get<std::string>().empty()) return Refused(400, "empty password");
      next.password = (*pw)["pw"].get<std::string>();
      ++next.password_changes;
    }
    if (auto miner = body.find("miner"); miner != body.end()) {
      if (!miner->is_object()) return Refused(400, "miner must be an object");
      if (auto pools = miner->find("pools"); pools != miner->end()) {
        if (!pools->is_array() || pools->empty() || pools->size() > 3) {
          return Refused(400, "pools must be a list of one to three pools");
        }
        std::vector<Pool> list;
        for (const auto& e : *pools) {
          if (!e.is_object() || !e.value("url", json()).is_string() ||
              !e.value("order", json()).is_number_integer()) {
            return Refused(400, "each pool needs a url and an order");
          }
          auto text = [&](const char* key) {
            return e.value(key, json()).is_string() ? e[key].get<std::string>() : std::string();
          };
          Pool p{text("url"), text("user"), text("pass")};
          for (const auto& old : s_.pools) {
            if (old.url == p.url && old.user == p.user) {
              p.accepted = old.accepted;
              p.rejected = old.rejected;
            }
          }
          list.push_back(std::move(p));
        }
        next.pools = std::move(list);
      }
      if (auto oc = miner->find("overclock"); oc != miner->end()) {
        if (!oc->is_object() || !oc->value("preset", json()).is_string()) {
          return Refused(400, "overclock needs a preset");
        }
        const std::string preset = (*oc)["preset"];
        if (std::find(s_.presets.begin(), s_.presets.end(), preset) == s_.presets.end()) {
          return Refused(400, "unknown preset");
        }
        next.preset_in_use = preset;
        next.globals.reset();
        if (auto g = oc->find("globals"); g != oc->end()) {
          if (!g->is_object() || !g->value("freq", json()).is_number_integer() ||
              !g->value("volt", json()).is_number_integer()) {
            return Refused(400, "globals need whole freq and volt");
          }
          next.globals = {(*g)["freq"].get<int>(), (*g)["volt"].get<int>()};
        }
      }
    }
    if (auto net = body.find("network"); net != body.end()) {
      if (!net->is_object() || !net->value("dhcp", json()).is_boolean() ||
          !net->value("hostname", json()).is_string() ||
          !net->value("dnsservers", json()).is_array()) {
        return Refused(400, "network needs hostname, dhcp and dnsservers");
      }
      Network n;
      n.dhcp = (*net)["dhcp"];
      for (const char* key : {"ipaddress", "netmask", "gateway"}) {
        const json v = net->value(key, json());
        if (!v.is_string() || (!n.dhcp && !DottedQuad(v.get<std::string>()))) {
          return Refused(400, std::string("invalid ") + key);
        }
      }
      n.ipaddress = (*net)["ipaddress"];
      n.netmask = (*net)["netmask"];
      n.gateway = (*net)["gateway"];
      for (const auto& d : (*net)["dnsservers"]) {
        if (!d.is_string()) return Refused(400, "dnsservers must be texts");
        n.dnsservers.push_back(d.get<std::string>());
      }
      next.network = std::move(n);
      next.hostname = (*net)["hostname"];
      moved = !next.network.dhcp && next.network.ipaddress != ip() &&
              IsLoopbackV4(next.network.ipaddress);
    }
    s_ = std::move(next);
    HttpResponse res = Answer(200, {{"restart_required", false}, {"reboot_required", moved}});
    // A static loopback address moves the simulated miner there once the answer is out.
    if (moved && host() != nullptr) res.after = MoveLater(host(), id(), s_.network.ipaddress);
    return res;
  }

  VnishState s_;
};

Result<std::shared_ptr<SimMiner>> BuildVnish(const json& config) {
  VnishState s;
  json keys = config;
  if (!keys.contains("model")) keys["model"] = "s19xp";
  const std::string ip = config.value("ip", std::string("127.0.0.1"));
  long long now = WallClock();
  if (auto it = config.find("fixed_time"); it != config.end() && it->is_number_integer()) {
    now = it->get<long long>();
  }
  s.boot_epoch = s.state_epoch = now - 90061;  // 1d 1h 1m 1s
  s.hostname = "vnish";
  s.network.netmask = "255.255.255.0";
  s.network.gateway = ip.substr(0, ip.rfind('.') + 1) + "1";
  s.network.dnsservers = {"1.1.1.1", "8.8.8.8"};
  s.pools = {{"stratum+tcp://btc.pool.test:3333", "farm.vnish", "x", 12034, 17},
             {"stratum+tcp://btc-eu.pool.test:3333", "farm.vnish", "x", 0, 0},
             {"stratum+tcp://btc-us.pool.test:443", "farm.vnish", "x", 0, 0}};
  for (const char* core : {"id", "ip", "family", "ports", "faults", "log_limit"}) keys.erase(core);
  if (auto st = ApplyVnishKeys(s, keys, now); !st) return Fail(st.error());
  if (s.mac.empty()) s.mac = DefaultMac(ip);
  return std::shared_ptr<SimMiner>(std::make_shared<VnishMiner>(std::move(s)));
}

const FamilyRegistrar kVnish("vnish", BuildVnish);

}  // namespace

}  // namespace velmora::farmsim::vnish
