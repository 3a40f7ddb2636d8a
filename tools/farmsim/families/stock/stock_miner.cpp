// The stock family: the maker's firmware on Antminer models, a standard model and an S9-class
// model. cgminer API on port 4028; CGI pages behind HTTP Digest on port 80.
#include <algorithm>
#include <iostream>
#include <optional>

#include <nlohmann/json.hpp>

#include "digest_server.hpp"
#include "family_registry.hpp"
#include "json_text.hpp"
#include "sim_core.hpp"
#include "stock_replies.hpp"
#include "stock_state.hpp"
#include "text_template.hpp"

namespace velmora::farmsim::stock {

namespace {

using json = nlohmann::json;

constexpr std::string_view kRealm = "antMiner Configuration";

// Form field of an x-www-form-urlencoded body such as "mode=1".
std::optional<std::string> FormField(std::string_view body, std::string_view name) {
  size_t i = 0;
  while (i <= body.size()) {
    size_t amp = body.find('&', i);
    if (amp == std::string_view::npos) amp = body.size();
    std::string_view pair = body.substr(i, amp - i);
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
      return Trim(pair.substr(eq + 1));
    }
    i = amp + 1;
  }
  return std::nullopt;
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t i = 0;
  while (i < text.size()) {
    size_t nl = text.find('\n', i);
    if (nl == std::string_view::npos) nl = text.size();
    std::string line(text.substr(i, nl - i));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    i = nl + 1;
  }
  return lines;
}

class StockMiner : public SimMiner {
 public:
  explicit StockMiner(StockState state) : s_(std::move(state)), auth_(std::string(kRealm)) {}

  std::string Family() const override { return "stock"; }

  std::vector<ListenerDef> Listeners() const override {
    return {{"api", Protocol::kCgminer, 4028}, {"web", Protocol::kHttp, 80}};
  }

  std::string OnCgminer(std::string_view, const CgminerRequest& r) override {
    if (r.json && !r.valid) {
      return Fill(
          Cached(replies_, "{", [&] { return StatusOnlyText(s_, false, 23, "Invalid JSON"); }));
    }
    // Every command the firmware lacks gets the same reply, kept once.
    std::string_view key = IsStockCommand(r.command) ? std::string_view(r.command) : "";
    return Fill(Cached(replies_, key, [&] { return CgminerReplyText(s_, r.command); }));
  }

  HttpResponse OnHttp(std::string_view, const HttpRequest& r) override {
    // Nonces follow the miner's clock, so a frozen clock keeps them fresh and a clock moved on
    // makes them stale.
    const long long now = Now();
    DigestCheck check = auth_.Check(r, s_.user, s_.password, now);
    if (check != DigestCheck::kOk) {
      HttpResponse res = HttpResponse::Text(401, LighttpdPage("401 - Unauthorized"), "text/html");
      res.headers.emplace_back("WWW-Authenticate",
                               auth_.Challenge(check == DigestCheck::kStale, now));
      return res;
    }
    return Serve(r);
  }

  void Describe(json& out) const override {
    json pools = json::array();
    for (const auto& p : s_.pools) {
      pools.push_back({{"url", p.url},
                       {"user", p.user},
                       {"accepted", p.accepted},
                       {"rejected", p.rejected},
                       {"status", p.status},
                       {"diff", p.diff}});
    }
    json profiles = json::array();
    for (const auto& p : s_.profiles)
      profiles.push_back({{"profile_name", p.name}, {"profile_str", p.text}});
    out = {{"model", s_.model},
           {"s9_class", s_.s9_class()},
           {"type", s_.type},
           {"program", s_.program},
           {"firmware_version", s_.firmware_version},
           {"boards", s_.boards},
           {"first_board", s_.first_board},
           {"chips_per_board", s_.chips_per_board},
           {"board_rates", s_.board_rates},
           {"board_temps", s_.board_temps},
           {"chip_temps", s_.chip_temps},
           {"hw_errors", s_.hw_errors},
           {"bad_chips", s_.bad_chips},
           {"freq", s_.freq},
           {"voltage", s_.voltage},
           {"consumption", s_.consumption},
           {"fans", s_.fans},
           {"mac", s_.mac},
           {"hostname", s_.hostname},
           {"uptime", Elapsed()},
           {"user", s_.user},
           {"password_changes", s_.password_changes},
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
           {"profiles", profiles},
           {"profile", s_.profile},
           {"generating_profiles", s_.generating_profiles},
           {"custom_profile", s_.custom_profile},
           {"autotune_conf", s_.autotune_conf},
           {"last_custom_conf", s_.last_custom_conf},
           {"fixed_time", s_.fixed_time ? json(*s_.fixed_time) : json(nullptr)}};
  }

  Status Patch(const json& patch) override {
    StockState next = s_;
    long long uptime = Elapsed();
    // An uptime in the patch counts back from the clock the patch leaves, as at start-up.
    long long now = Now();
    if (auto it = patch.find("fixed_time"); it != patch.end()) {
      if (it->is_number_integer()) now = it->get<long long>();
      if (it->is_null()) now = RealNow();
    }
    if (auto st = ApplyKeys(next, patch, now); !st) return st;
    // A changed clock keeps the uptime unless the patch sets one.
    if (patch.contains("fixed_time") && !patch.contains("uptime")) {
      next.boot_epoch = (next.fixed_time ? *next.fixed_time : RealNow()) - uptime;
    }
    s_ = std::move(next);
    Changed();
    return Ok();
  }

  std::vector<std::pair<std::string, std::string>> FixtureFiles() override {
    std::vector<std::pair<std::string, std::string>> files;
    for (const char* command : {"version", "stats", "pools", "summary", "devs", "config"}) {
      std::string request = std::string("{\"command\":\"") + command + "\"}";
      files.emplace_back(
          std::string(command) + ".json",
          FrameCgminerReply(OnCgminer("api", ParseCgminerRequest(request)), nullptr));
    }
    std::vector<std::string> pages = {"get_system_info.cgi", "get_network_info.cgi",
                                      "get_miner_conf.cgi", "get_blink_status.cgi",
                                      "get_profiles_and_validated_config.cgi"};
    std::vector<std::string> logs =
        s_.s9_class() ? std::vector<std::string>{"log.cgi", "hlog.cgi"}
                      : std::vector<std::string>{"get_kernel_log.cgi", "get_system_log.cgi"};
    auto add = [&](const std::string& page, const char* ext) {
      HttpRequest r;
      r.method = "GET";
      r.path = r.target = "/cgi-bin/" + page;
      files.emplace_back("cgi-bin__" + page + ext, Serve(r).body);
    };
    for (const auto& p : pages) add(p, ".json");
    for (const auto& p : logs) add(p, ".txt");
    return files;
  }

  std::string FixtureReadme(std::string_view folder) const override {
    const std::string model = s_.model;
    return "# " + s_.type + ", " + s_.program + " " + s_.firmware_version +
           ", default state\n\n"
           "Derived from the documented replies. These files are exactly what the farm simulator "
           "serves\n"
           "for a stock-firmware miner of preset `" +
           model +
           "` in its default state, written by\n\n"
           "    farmsim --dump-fixture tests/fixtures/factory/" +
           std::string(folder) + " --model " + model +
           "\n\n"
           "- `<command>.json`: the cgminer API reply to {\"command\":\"<command>\"}, ending with "
           "the NUL\n"
           "  byte the miner writes after the JSON object.\n"
           "- `cgi-bin__<page>.json` / `.txt`: the body of GET /cgi-bin/<page> with valid Digest "
           "credentials\n"
           "  (user root, password root, realm \"antMiner Configuration\").\n\n"
           "The clock is fixed at " +
           std::to_string(Now()) + " (the \"When\" members), the uptime is " +
           std::to_string(Elapsed()) +
           " s,\n"
           "the address " +
           ip() +
           ". Regenerate rather than edit: a test checks that\n"
           "the simulator still writes these bytes.\n\n"
           "`expected_payload.json` is the one file the simulator does not write: the hub's "
           "telemetry\n"
           "payload for these replies, derived by hand from them, for a miner with ID 1001 at "
           "127.0.0.2\n"
           "whose ARP lookup answers the MAC 02:00:5E:10:00:01 (hub version v1.8.0). Keep it when\n"
           "regenerating; the device tests compare the payload with it byte for byte.\n";
  }

 private:
  [[nodiscard]] long long Now() const { return s_.fixed_time ? *s_.fixed_time : RealNow(); }
  [[nodiscard]] long long Elapsed() const { return std::max(0LL, Now() - s_.boot_epoch); }

  // A text built from the state, under `key`; kept until the state changes.
  struct Kept {
    std::string key;
    std::shared_ptr<const TextTemplate> text;
    std::string_view content_type;  // pages only
  };
  template <class Build>
  const Kept& Cached(std::vector<Kept>& kept, std::string_view key, const Build& build,
                     std::string_view content_type = {}) {
    for (const auto& k : kept) {
      if (k.key == key) return k;
    }
    // Pages hold free texts (logs), so only replies are read for holes.
    bool marked = &kept == &replies_;
    kept.push_back({std::string(key), InternTemplate(build(), marked), content_type});
    return kept.back();
  }

  // Forgets every text built from the state.
  void Changed() {
    replies_.clear();
    pages_.clear();
  }

  // A reply with its clock holes filled for now.
  [[nodiscard]] std::string Fill(const Kept& kept) const {
    const TextTemplate& text = *kept.text;
    if (!text.has_holes()) return text.text();
    const long long now = Now();
    const long long elapsed = std::max(0LL, now - s_.boot_epoch);
    return text.Fill([&](int hole) {
      switch (hole) {
        case kNowHole:
          return std::to_string(now);
        case kElapsedHole:
          return std::to_string(elapsed);
        default:
          return Fixed(TotalRate(s_) * 1000.0 * static_cast<double>(elapsed), 4);
      }
    });
  }

  HttpResponse Done(std::string_view code) const {
    return HttpResponse::Json(200, Outcome(true, code, "OK!"));
  }
  HttpResponse Refuse(std::string_view code, std::string_view msg) const {
    return HttpResponse::Json(200, Outcome(false, code, msg));
  }
  static HttpResponse NotFound() {
    return HttpResponse::Text(404, LighttpdPage("404 - Not Found"), "text/html");
  }

  // Answers an authenticated request.
  HttpResponse Serve(const HttpRequest& r) {
    const std::string& p = r.path;
    const bool s9 = s_.s9_class();
    // The read pages show the address the miner is bound to.
    if (pages_ip_ != ip()) {
      pages_.clear();
      pages_ip_ = ip();
    }
    for (const auto& page : pages_) {
      if (page.key == p)
        return HttpResponse::Text(200, page.text->text(), std::string(page.content_type));
    }
    if (auto page = ReadPage(s_, ip(), p)) {
      const Kept& kept = Cached(
          pages_, p, [&] { return page->body; }, page->content_type);
      return HttpResponse::Text(200, kept.text->text(), std::string(kept.content_type));
    }
    // What follows may change the state: forget what was built from it.
    Changed();
    if (p == "/cgi-bin/reboot.cgi") {
      ++s_.reboots;
      s_.boot_epoch = Now();
      s_.led = false;
      return Done("R000");
    }
    if (p == "/cgi-bin/set_miner_conf.cgi") return SetMinerConf(r.body);
    if (p == "/cgi-bin/find_mode.cgi") {
      auto mode = FormField(r.body, "mode");
      if (!mode || (*mode != "0" && *mode != "1")) return Refuse("B001", "Invalid mode.");
      s_.led = *mode == "1";
      return Done("B000");
    }
    if (p == "/cgi-bin/passwd.cgi") return ChangePassword(r.body);
    if (p == "/cgi-bin/set_network_conf.cgi") return SetNetwork(r.body);
    if (p == "/cgi-bin/set_generate_profiles.cgi") {
      json j = json::parse(r.body, nullptr, false);
      if (!j.is_object() || !j.contains("data") || !j["data"].is_string() ||
          (j["data"] != "0" && j["data"] != "1")) {
        return Refuse("G001", "Invalid request.");
      }
      s_.generating_profiles = j["data"] == "1";
      return Done("G000");
    }
    if (p == "/cgi-bin/delete_autotune_results.cgi") {
      s_.profiles.clear();
      s_.profile.clear();
      s_.generating_profiles = false;
      return Done("D000");
    }
    if (s9) {
      if (p == "/cgi-bin/reboot_bmminer.cgi" || p == "/cgi-bin/reboot_cgminer.cgi") {
        s_.mining = true;
        return Done("M000");
      }
      if (p == "/cgi-bin/stop_bmminer.cgi" || p == "/cgi-bin/stop_cgminer.cgi") {
        s_.mining = false;
        return Done("M000");
      }
      if (p == "/cgi-bin/set_miner_conf_custom.cgi") return SetMinerConfCustom(r.body);
    }
    return NotFound();
  }

  HttpResponse SetMinerConf(const std::string& body) {
    const bool s9 = s_.s9_class();
    json j = json::parse(body, nullptr, false);
    if (!j.is_object()) {
      // The older firmware also takes url, user and pass lines, three per pool.
      if (!s9) return Refuse("M001", "Invalid configuration.");
      auto lines = SplitLines(body);
      if (lines.empty() || lines.size() % 3 != 0 || lines.size() > 24) {
        return Refuse("M001", "Invalid configuration.");
      }
      std::vector<Pool> pools;
      for (size_t i = 0; i < lines.size(); i += 3) {
        Pool p;
        p.url = lines[i];
        p.user = lines[i + 1];
        p.pass = lines[i + 2];
        pools.push_back(std::move(p));
      }
      s_.pools = std::move(pools);
      return Done("M000");
    }
    StockState next = s_;
    for (const auto& [key, v] : j.items()) {
      if (key == "pools") {
        if (!v.is_array()) return Refuse("M001", "Invalid pools.");
        std::vector<Pool> pools;
        for (const auto& e : v) {
          if (!e.is_object() || !e.contains("url") || !e["url"].is_string() ||
              !e.contains("user") || !e["user"].is_string() || !e.contains("pass") ||
              !e["pass"].is_string()) {
            return Refuse("M001", "Invalid pools.");
          }
          Pool p;
          p.url = e["url"].get<std::string>();
          p.user = e["user"].get<std::string>();
          p.pass = e["pass"].get<std::string>();
          // Keep the counters of a pool that stays where it was.
          for (const auto& old : s_.pools) {
            if (old.url == p.url && old.user == p.user) {
              p.accepted = old.accepted;
              p.rejected = old.rejected;
            }
          }
          pools.push_back(std::move(p));
        }
        next.pools = std::move(pools);
      } else if (key == "miner-mode" && !s9) {
        if (!v.is_number_integer() || (v.get<int>() != 0 && v.get<int>() != 1)) {
          return Refuse("M001", "Invalid miner-mode.");
        }
        next.mining = v.get<int>() == 0;
      } else if (key == "x-autotune-profile" && !s9) {
        if (!v.is_string()) return Refuse("M001", "Invalid profile.");
        std::string name = v.get<std::string>();
        bool known = std::any_of(s_.profiles.begin(), s_.profiles.end(),
                                 [&](const Profile& pr) { return pr.name == name; });
        if (!known) return Refuse("M002", "Unknown profile.");
        next.profile = name;
        next.custom_profile.clear();
      } else if (key.rfind("x-custom-profile-", 0) == 0 && !s9) {
        if (!v.is_string()) return Refuse("M001", "Invalid custom profile.");
        next.custom_profile[key] = v.get<std::string>();
      }
      // "version" and anything else the firmware does not know are ignored.
    }
    s_ = std::move(next);
    return Done("M000");
  }

  HttpResponse SetMinerConfCustom(const std::string& body) {
    auto lines = SplitLines(body);
    if (lines.empty()) return Refuse("M001", "Invalid configuration.");
    static const char* kSeven[] = {"bitmain-autotune-profile", "user-profile-min-freq",
                                   "user-profile-max-freq",    "user-profile-min-volt",
                                   "user-profile-max-volt",    "user-profile-volt-step",
                                   "user-profile-max-rounds"};
    if (lines.size() == 7) {
      for (size_t i = 0; i < 7; ++i) s_.autotune_conf[kSeven[i]] = lines[i];
    }
    s_.last_custom_conf = body;
    return Done("M000");
  }

  HttpResponse ChangePassword(const std::string& body) {
    json j = json::parse(body, nullptr, false);
    auto text = [&](const char* key) -> std::optional<std::string> {
      if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return std::nullopt;
      return j[key].get<std::string>();
    };
    auto cur = text("curPwd"), next = text("newPwd"), confirm = text("confirmPwd");
    if (!cur || !next || !confirm) return Refuse("P004", "Invalid request.");
    if (*cur != s_.password) return Refuse("P001", "Current password is incorrect.");
    if (next->empty()) return Refuse("P003", "New password is empty.");
    if (*next != *confirm) return Refuse("P002", "New passwords do not match.");
    s_.password = *next;
    ++s_.password_changes;
    return Done("P000");
  }

  HttpResponse SetNetwork(const std::string& body) {
    json j = json::parse(body, nullptr, false);
    if (!j.is_object() || !j.contains("ipPro") || !j["ipPro"].is_number_integer()) {
      return Refuse("N001", "Invalid network settings.");
    }
    auto text = [&](const char* key) {
      return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
    };
    int pro = j["ipPro"].get<int>();
    Network n;
    if (pro == 1) {
      n.dhcp = true;
    } else if (pro == 2) {
      n.dhcp = false;
      n.ipaddress = text("ipAddress");
      n.netmask = text("ipSub");
      n.gateway = text("ipGateway");
      n.dnsservers = text("ipDns");
      if (!IsIPv4(n.ipaddress) || !IsIPv4(n.netmask) ||
          (!n.gateway.empty() && !IsIPv4(n.gateway))) {
        return Refuse("N001", "Invalid network settings.");
      }
    } else {
      return Refuse("N001", "Invalid network settings.");
    }
    s_.network = n;
    if (std::string host = Trim(text("ipHost")); !host.empty()) s_.hostname = host;
    HttpResponse res = Done("N000");
    // A static loopback address moves the simulated miner there once the answer is out.
    if (!n.dhcp && n.ipaddress != ip() && IsLoopbackV4(n.ipaddress) && host() != nullptr) {
      Host* h = host();
      std::string id_copy = id(), target = n.ipaddress;
      res.after = [h, id_copy, target] {
        if (auto st = h->MoveMiner(id_copy, target); !st) {
          std::cerr << "farmsim: " << id_copy << " cannot move to " << target << ": "
                    << st.error().message() << "\n";
        }
      };
    }
    return res;
  }

  StockState s_;
  DigestAuth auth_;
  std::vector<Kept> replies_;  // cgminer replies by command
  std::vector<Kept> pages_;    // read pages by path
  std::string pages_ip_;       // the address pages_ were built for
};

Result<std::shared_ptr<SimMiner>> BuildStock(const json& config) {
  StockState s;
  ApplyPreset(s, "s19");
  s.hostname.clear();
  s.pools = DefaultPools();
  long long now = RealNow();
  if (auto it = config.find("fixed_time"); it != config.end() && it->is_number_integer()) {
    now = it->get<long long>();
  }
  s.boot_epoch = now - 90061;  // 1d 1h 1m 1s
  if (auto st = ApplyKeys(s, config, now); !st) return Fail(st.error());
  if (s.hostname.empty()) s.hostname = s.s9_class() ? "antMiner" : "Antminer";
  if (s.mac.empty()) s.mac = DefaultMac(config.value("ip", std::string("127.0.0.1")));
  return std::shared_ptr<SimMiner>(std::make_shared<StockMiner>(std::move(s)));
}

const FamilyRegistrar kStock("stock", BuildStock);

}  // namespace

}  // namespace velmora::farmsim::stock
