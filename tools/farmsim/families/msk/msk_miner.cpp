// The MSK family: a custom firmware on Antminer hardware. cgminer API on port 4028; a web API on
// port 80 behind a multipart log-in whose session lives in a cookie.
#include <iostream>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "family_registry.hpp"
#include "json_text.hpp"
#include "msk_state.hpp"
#include "sim_core.hpp"

namespace velmora::farmsim::msk {

namespace {

using json = nlohmann::json;

constexpr std::string_view kCookie = "session_id";
constexpr const char* kConfirmed = R"({"message":"ok","success":true})";

// The value of `name` in a header such as `multipart/form-data; boundary=x` or a Cookie line.
std::optional<std::string> Param(std::string_view header, std::string_view name, char sep) {
  size_t i = 0;
  while (i < header.size()) {
    size_t end = header.find(sep, i);
    if (end == std::string_view::npos) end = header.size();
    std::string_view item = header.substr(i, end - i);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    if (item.size() > name.size() && item.substr(0, name.size()) == name &&
        item[name.size()] == '=') {
      std::string_view value = item.substr(name.size() + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
    i = end + 1;
  }
  return std::nullopt;
}

// The text fields of a multipart/form-data body.
std::map<std::string, std::string> FormFields(const HttpRequest& r) {
  std::map<std::string, std::string> out;
  auto boundary = Param(r.HeaderView("Content-Type"), "boundary", ';');
  if (!boundary) return out;
  const std::string delimiter = "--" + *boundary;
  std::string_view body = r.body;
  size_t at = body.find(delimiter);
  while (at != std::string_view::npos) {
    size_t start = at + delimiter.size();
    if (body.substr(start, 2) == "--") break;
    size_t next = body.find(delimiter, start);
    if (next == std::string_view::npos) break;
    std::string_view part = body.substr(start, next - start);
    size_t blank = part.find("\r\n\r\n");
    if (blank != std::string_view::npos) {
      std::string_view head = part.substr(0, blank);
      std::string_view data = part.substr(blank + 4);
      if (data.size() >= 2 && data.substr(data.size() - 2) == "\r\n") data.remove_suffix(2);
      size_t disp = head.find("name=\"");
      if (disp != std::string_view::npos) {
        size_t close = head.find('"', disp + 6);
        if (close != std::string_view::npos) {
          out[std::string(head.substr(disp + 6, close - disp - 6))] = std::string(data);
        }
      }
    }
    at = next;
  }
  return out;
}

HttpResponse Message(int status, const char* key, std::string_view text) {
  return HttpResponse::Json(status, JsonObject().Str(key, text).str());
}

bool IsIPv4(const std::string& s) {
  unsigned a, b, c, d;
  char tail;
  return std::sscanf(s.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4 && a < 256 &&
         b < 256 && c < 256 && d < 256;
}

class MskMiner : public SimMiner {
 public:
  explicit MskMiner(State state) : s_(std::move(state)) {}

  std::string Family() const override { return "msk"; }

  std::vector<ListenerDef> Listeners() const override {
    return {{"api", Protocol::kCgminer, 4028}, {"web", Protocol::kHttp, 80}};
  }

  std::string OnCgminer(std::string_view, const CgminerRequest& r) override {
    return CgminerReply(s_, r.command);
  }

  HttpResponse OnHttp(std::string_view, const HttpRequest& r) override {
    if (r.path == "/admin/login" && r.method == "POST") return Login(r);
    if (!r.path.starts_with("/api/")) return NotFound();
    if (!LoggedIn(r)) return Message(401, "error", "Unauthorized");
    if (r.method == "GET") {
      if (auto page = ReadPage(s_, ip(), r.path)) return HttpResponse::Json(200, *page);
      return NotFound();
    }
    if (r.method == "POST") return Act(r);
    return NotFound();
  }

  void Describe(json& out) const override {
    msk::Describe(s_, out);
    out["sessions"] = sessions_.size();
  }

  Status Patch(const json& patch) override {
    State next = s_;
    if (auto st = ApplyKeys(next, patch); !st) return st;
    s_ = std::move(next);
    return Ok();
  }

  std::vector<std::pair<std::string, std::string>> FixtureFiles() override {
    std::vector<std::pair<std::string, std::string>> files;
    for (const char* command : {"version", "stats", "pools"}) {
      files.emplace_back(std::string(command) + ".json",
                         FrameCgminerReply(CgminerReply(s_, command), nullptr));
    }
    files.emplace_back("POST__admin__login.json",
                       JsonObject().Str("message", "Successfully authenticated user").str());
    for (const char* page :
         {"get_network", "info_v1", "kernel_log", "watchdog_log", "blink/status"}) {
      std::string name = std::string("api__") + page + ".json";
      if (auto slash = name.find('/'); slash != std::string::npos) name.replace(slash, 1, "__");
      files.emplace_back(name, *ReadPage(s_, ip(), std::string("/api/") + page));
    }
    return files;
  }

  std::string FixtureReadme(std::string_view folder) const override {
    return "# " + s_.type +
           ", MSK firmware, default state\n\n"
           "Derived from the documented replies. These files are exactly what the farm simulator "
           "serves\nfor an MSK miner of model `" +
           s_.preset +
           "` in its default state, written by\n\n"
           "    farmsim --dump-fixture tests/fixtures/msk/" +
           std::string(folder) + " --family msk --model " + s_.preset +
           "\n\n"
           "- `<command>.json`: the cgminer API reply to {\"command\":\"<command>\"}, ending with "
           "the NUL\n  byte the miner writes after the JSON object.\n"
           "- `POST__admin__login.json`: the answer to the multipart log-in with the right "
           "credentials\n  (user root, password root).\n"
           "- `api__<page>.json`: the body of GET /api/<page> (a `/` in the page is written "
           "`__`)\n  within the logged-in session.\n\n"
           "Readers: \"version\" gives the firmware version; \"stats\" the model, boards, chips, "
           "chip\ntemperatures, fans and uptime; \"pools\" the pools; get_network the network "
           "settings;\ninfo_v1 the power per board of L models; kernel_log and watchdog_log the "
           "logs;\nblink/status the locator light.\n\n"
           "The clock is fixed at " +
           std::to_string(s_.Now()) + ", the uptime is " + std::to_string(s_.Elapsed()) +
           " s, the address " + ip() +
           ". Regenerate rather than edit.\n\n"
           "`expected_payload.json` is the one file the simulator does not write: the hub's "
           "telemetry\npayload for these replies, derived by hand from them, for a miner with ID "
           "1001 at 127.0.0.2\nwhose ARP lookup answers the MAC 02:00:5E:10:00:01 (hub version "
           "v1.8.0). Keep it when\nregenerating; the device tests compare the payload with it "
           "byte for byte.\n";
  }

 private:
  static HttpResponse NotFound() { return Message(404, "error", "Not found"); }

  HttpResponse Login(const HttpRequest& r) {
    auto fields = FormFields(r);
    if (fields["username"] != s_.user || fields["password"] != s_.password) {
      return Message(401, "error", "Authentication failed");
    }
    const std::string token = id() + "-" + std::to_string(++session_counter_);
    sessions_.insert(token);
    HttpResponse res = Message(200, "message", "Successfully authenticated user");
    res.headers.emplace_back("Set-Cookie", std::string(kCookie) + "=" + token + "; Path=/");
    return res;
  }

  bool LoggedIn(const HttpRequest& r) const {
    auto token = Param(r.HeaderView("Cookie"), kCookie, ';');
    return token && sessions_.count(*token) > 0;
  }

  // Ends every session once the answer is out, as a restart of the web server does.
  HttpResponse EndingSessions(HttpResponse res) {
    res.after = [this] { sessions_.clear(); };
    return res;
  }

  HttpResponse Act(const HttpRequest& r) {
    const std::string& p = r.path;
    json body = json::parse(r.body, nullptr, false);
    if (p == "/api/reboot") {
      ++s_.reboots;
      s_.boot_epoch = s_.Now();
      s_.mining = true;
      s_.led = false;
      return EndingSessions(HttpResponse::Json(200, kConfirmed));
    }
    if (p == "/api/miner_resume" || p == "/api/miner_restart") {
      if (p == "/api/miner_restart") ++s_.restarts;
      s_.mining = true;
      return HttpResponse::Json(200, kConfirmed);
    }
    if (p == "/api/miner_pause") {
      s_.mining = false;
      return HttpResponse::Text(200, "ok");
    }
    if (p == "/api/blink/start" || p == "/api/blink/stop") {
      s_.led = p == "/api/blink/start";
      return HttpResponse::Text(200, "ok");
    }
    if (p == "/api/change_password") return ChangePassword(body);
    if (p == "/api/miner_settings") return SetPools(body);
    if (p == "/api/network_conf") return SetNetwork(body);
    return NotFound();
  }

  static HttpResponse Refuse(std::string_view why) {
    return HttpResponse::Json(200, JsonObject().Str("message", why).Bool("success", false).str());
  }

  HttpResponse ChangePassword(const json& j) {
    if (!j.is_object() || !j.contains("old_password") || !j["old_password"].is_string() ||
        !j.contains("new_password") || !j["new_password"].is_string()) {
      return Refuse("Invalid request");
    }
    if (j["old_password"] != s_.password) return Refuse("Old password is incorrect");
    if (j["new_password"].get<std::string>().empty()) return Refuse("New password is empty");
    s_.password = j["new_password"].get<std::string>();
    ++s_.password_changes;
    return EndingSessions(HttpResponse::Json(200, kConfirmed));
  }

  HttpResponse SetPools(const json& j) {
    if (!j.is_object() || !j.contains("pools") || !j["pools"].is_array()) {
      return Refuse("Invalid pools");
    }
    std::vector<Pool> pools;
    for (const auto& e : j["pools"]) {
      if (!e.is_object() || !e.value("url", json()).is_string() ||
          !e.value("user", json()).is_string() || !e.value("pass", json()).is_string()) {
        return Refuse("Invalid pools");
      }
      Pool p;
      p.url = e["url"].get<std::string>();
      p.user = e["user"].get<std::string>();
      p.pass = e["pass"].get<std::string>();
      pools.push_back(std::move(p));
    }
    s_.pools = std::move(pools);
    return HttpResponse::Json(200, kConfirmed);
  }

  HttpResponse SetNetwork(const json& j) {
    auto text = [&](const char* key) -> std::optional<std::string> {
      if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return std::nullopt;
      return j[key].get<std::string>();
    };
    auto type = text("nettype");
    if (!type || (*type != "DHCP" && *type != "Static")) return Refuse("Invalid nettype");
    Network n = s_.network;
    n.dhcp = *type == "DHCP";
    if (!n.dhcp) {
      auto address = text("ip_address"), mask = text("netmask"), gateway = text("gateway");
      if (!address || !IsIPv4(*address) || !mask || !IsIPv4(*mask) || !gateway) {
        return Refuse("Invalid network settings");
      }
      n.address = *address;
      n.netmask = *mask;
      n.gateway = *gateway;
      n.dns = text("dns_servers").value_or("");
    }
    s_.network = n;
    if (auto host = text("hostname"); host && !host->empty()) s_.hostname = *host;
    HttpResponse res = EndingSessions(HttpResponse::Json(200, kConfirmed));
    // A static loopback address moves the simulated miner there once the answer is out.
    if (!n.dhcp && n.address != ip() && IsLoopbackV4(n.address) && host() != nullptr) {
      Host* h = host();
      std::string id_copy = id(), target = n.address;
      auto end_sessions = res.after;
      res.after = [h, id_copy, target, end_sessions] {
        end_sessions();
        if (auto st = h->MoveMiner(id_copy, target); !st) {
          std::cerr << "farmsim: " << id_copy << " cannot move to " << target << ": "
                    << st.error().message() << "\n";
        }
      };
    }
    return res;
  }

  State s_;
  std::set<std::string> sessions_;
  long long session_counter_ = 0;
};

Result<std::shared_ptr<SimMiner>> BuildMsk(const json& config) {
  State s;
  ApplyPreset(s, "l7");
  s.pools = {
      Pool{"stratum+tcp://ltc.pool.example:3333", "farm.msk1", "x", 1200, 3, "Alive", 131072},
      Pool{"stratum+tcp://ltc-backup.pool.example:3333", "farm.msk1", "x", 0, 0, "Alive", 131072},
      Pool{"stratum+tcp://ltc-third.pool.example:443", "farm.msk1", "x", 0, 0, "Dead", 131072}};
  if (auto it = config.find("fixed_time"); it != config.end() && it->is_number_integer()) {
    s.fixed_time = it->get<long long>();
  }
  s.boot_epoch = s.Now() - 90061;  // 1d 1h 1m 1s
  if (auto st = ApplyKeys(s, config); !st) return Fail(st.error());
  if (s.mac.empty()) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    std::sscanf(config.value("ip", std::string("127.0.0.1")).c_str(), "%u.%u.%u.%u", &a, &b, &c,
                &d);
    char buf[32];
    std::snprintf(buf, sizeof buf, "02:4D:%02X:%02X:%02X:%02X", a & 255, b & 255, c & 255, d & 255);
    s.mac = buf;
  }
  return std::shared_ptr<SimMiner>(std::make_shared<MskMiner>(std::move(s)));
}

const FamilyRegistrar kMsk("msk", BuildMsk);

}  // namespace

}  // namespace velmora::farmsim::msk
