#include "stock_replies.hpp"

#include <algorithm>

#include "json_text.hpp"
#include "text_template.hpp"

namespace velmora::farmsim::stock {

namespace {

// cgminer's suffix form of a difficulty: 65536 -> "65.5K".
std::string SuffixDiff(double d) {
  if (d < 1000) return Fixed(d, 0);
  const char* units[] = {"K", "M", "G", "T", "P"};
  int u = -1;
  while (d >= 1000 && u < 4) {
    d /= 1000;
    ++u;
  }
  return Fixed(d, 1) + units[u];
}

// Writes the texts of one miner's state; `ip` is the address it is bound to.
class Texts {
 public:
  Texts(const StockState& s, std::string_view ip) : s_(s), ip_(ip) {}

  [[nodiscard]] std::string Program() const { return s_.program; }

  [[nodiscard]] double Rate(int b) const { return s_.mining ? s_.board_rates[b] : 0.0; }
  [[nodiscard]] double TotalRate() const { return stock::TotalRate(s_); }

  [[nodiscard]] std::string StatusObject(bool ok, int code, std::string_view msg) const {
    return JsonObject()
        .Str("STATUS", ok ? "S" : "E")
        .Raw("When", TextTemplate::Hole(kNowHole))
        .Int("Code", code)
        .Str("Msg", msg)
        .Str("Description", s_.description())
        .str();
  }

  [[nodiscard]] std::string Reply(int code, std::string_view msg, std::string_view key,
                                  const std::vector<std::string>& items) const {
    return JsonObject()
        .Raw("STATUS", JsonList({StatusObject(true, code, msg)}))
        .Raw(key, JsonList(items))
        .Int("id", 1)
        .str();
  }

  [[nodiscard]] std::string StatusOnly(bool ok, int code, std::string_view msg) const {
    return JsonObject().Raw("STATUS", JsonList({StatusObject(ok, code, msg)})).Int("id", 1).str();
  }

  [[nodiscard]] std::string VersionObject() const {
    return JsonObject()
        .Str(Program(), s_.firmware_version)
        .Str("API", s_.api_version)
        .Str("Miner", s_.miner_version)
        .Str("CompileTime", s_.compile_time)
        .Str("Type", s_.type)
        .str();
  }

  // {"STATUS":[{"STATUS":"S",...,"Msg":"CGMiner
  // versions",...}],"VERSION":[{"CGMiner":"4.9.2",...,"Type":"..."}],"id":1}
  [[nodiscard]] std::string Version() const {
    return Reply(22, Program() + " versions", "VERSION", {VersionObject()});
  }

  // Chip map of board b: groups of eight, each after a space; "o" is a good chip, "x" a bad one.
  [[nodiscard]] std::string ChipMap(int b) const {
    std::string map;
    for (int c = 0; c < s_.chips_per_board; ++c) {
      if (c % 8 == 0) map += ' ';
      bool bad =
          b < static_cast<int>(s_.bad_chips.size()) &&
          std::find(s_.bad_chips[b].begin(), s_.bad_chips[b].end(), c) != s_.bad_chips[b].end();
      map += bad ? 'x' : 'o';
    }
    return map;
  }

  [[nodiscard]] std::string Stats() const {
    const bool s9 = s_.s9_class();
    const double total = TotalRate();
    JsonObject o;
    o.Int("STATS", 0)
        .Str("ID", s_.stats_id)
        .Raw("Elapsed", TextTemplate::Hole(kElapsedHole))
        .Int("Calls", 0)
        .Num("Wait", 0, 6)
        .Num("Max", 0, 6)
        .Num("Min", 99999999, 6)
        .Str("GHS 5s", Fixed(total, 2))
        .Num("GHS av", total, 2);
    if (!s9) o.Num("rate_30m", total, 2).Int("Mode", 2);
    o.Int("miner_count", s_.boards);
    if (s9) {
      o.Str("frequency", std::to_string(s_.freq));
    } else {
      o.Int("frequency", s_.freq);
    }
    int fan_num = 0;
    for (int f : s_.fans) fan_num += f != 0;
    o.Int("fan_num", fan_num);
    for (size_t f = 0; f < s_.fans.size(); ++f) o.Int("fan" + std::to_string(f + 1), s_.fans[f]);
    o.Int("temp_num", s_.boards);
    auto board_of = [&](int n) { return n - s_.first_board; };
    auto present = [&](int n) { return board_of(n) >= 0 && board_of(n) < s_.boards; };
    int temp_max = 0;
    if (s9) {
      // bmminer lists every chain slot, zero where no board sits.
      for (int n = 1; n <= kMaxBoards; ++n) {
        o.Int("temp" + std::to_string(n), present(n) ? s_.board_temps[board_of(n)] : 0);
      }
      for (int n = 1; n <= kMaxBoards; ++n) {
        o.Int("temp2_" + std::to_string(n), present(n) ? s_.chip_temps[board_of(n)] : 0);
      }
    } else {
      for (int b = 0; b < s_.boards; ++b) {
        std::string n = std::to_string(s_.first_board + b);
        int t = s_.board_temps[b], c = s_.chip_temps[b];
        o.Int("temp" + n, t).Int("temp2_" + n, c).Int("temp3_" + n, c);
        o.Str("temp_pcb" + n, std::to_string(t - 15) + "-" + std::to_string(t - 15) + "-" +
                                  std::to_string(t) + "-" + std::to_string(t));
        o.Str("temp_chip" + n, std::to_string(t) + "-" + std::to_string(t) + "-" +
                                   std::to_string(c) + "-" + std::to_string(c));
      }
    }
    for (int b = 0; b < s_.boards; ++b)
      temp_max = std::max({temp_max, s_.board_temps[b], s_.chip_temps[b]});
    double ideal = 0;
    for (int b = 0; b < s_.boards; ++b) ideal += s_.board_rates[b];
    o.Num("total_rateideal", ideal, 2);
    if (!s9) o.Str("rate_unit", "GH");
    o.Num("total_freqavg", s_.freq, 2)
        .Int("total_acn", static_cast<long long>(s_.chips_per_board) * s_.boards)
        .Num(s9 ? "total_rate" : "total rate", total, 2)
        .Int("temp_max", temp_max)
        .Num("Device Hardware%", 0, 4)
        .Int("no_matching_work", 0);
    for (int b = 0; b < s_.boards; ++b) {
      std::string n = std::to_string(s_.first_board + b);
      o.Int("chain_acn" + n, s_.chips_per_board)
          .Str("chain_acs" + n, ChipMap(b))
          .Int("chain_hw" + n, s_.hw_errors[b])
          .Str("chain_rate" + n, Fixed(Rate(b), 2))
          .Num("chain_rateideal" + n, s_.board_rates[b], 2)
          .Int("freq" + n, s_.freq);
      if (s9) {
        // bmminer writes these two as texts.
        o.Num("freq_avg" + n, s_.freq, 2)
            .Str("chain_vol" + n, Fixed(s_.voltage, 0))
            .Str("chain_consumption" + n, Fixed(s_.consumption, 0));
      } else {
        o.Int("chain_vol" + n, static_cast<long long>(s_.voltage))
            .Int("chain_consumption" + n, static_cast<long long>(s_.consumption));
      }
    }
    return Reply(70, Program() + " stats", "STATS", {VersionObject(), o.str()});
  }

  [[nodiscard]] std::string Pools() const {
    std::vector<std::string> items;
    for (size_t i = 0; i < s_.pools.size(); ++i) {
      const Pool& p = s_.pools[i];
      std::string host = p.url;
      if (auto pos = host.find("://"); pos != std::string::npos) host = host.substr(pos + 3);
      JsonObject o;
      o.Int("POOL", static_cast<long long>(i))
          .Str("URL", p.url)
          .Str("Status", p.status)
          .Int("Priority", static_cast<long long>(i))
          .Int("Quota", 1)
          .Str("Long Poll", "N")
          .Int("Getworks", p.accepted + p.rejected)
          .Int("Accepted", p.accepted)
          .Int("Rejected", p.rejected)
          .Int("Discarded", 0)
          .Int("Stale", 0)
          .Int("Get Failures", 0)
          .Int("Remote Failures", 0)
          .Str("User", p.user)
          .Str("Last Share Time", p.accepted > 0 ? "0:00:12" : "0");
      // bmminer writes the difficulty as a suffixed text; cgminer 4.x only as a number.
      if (s_.s9_class()) o.Str("Diff", SuffixDiff(p.diff));
      o.Int("Diff1 Shares", 0)
          .Str("Proxy Type", "")
          .Str("Proxy", "")
          .Num("Difficulty Accepted", p.diff * static_cast<double>(p.accepted), 8)
          .Num("Difficulty Rejected", p.diff * static_cast<double>(p.rejected), 8)
          .Num("Difficulty Stale", 0, 8)
          .Num("Last Share Difficulty", p.accepted > 0 ? p.diff : 0, 8)
          .Bool("Has Stratum", true)
          .Bool("Stratum Active", i == 0 && s_.mining)
          .Str("Stratum URL", i == 0 && s_.mining ? host : "");
      if (!s_.s9_class()) o.Num("Stratum Difficulty", p.diff, 8);
      o.Bool("Has GBT", false)
          .Int("Best Share", p.accepted > 0 ? 1837465 : 0)
          .Num("Pool Rejected%",
               p.accepted + p.rejected > 0 ? 100.0 * static_cast<double>(p.rejected) /
                                                 static_cast<double>(p.accepted + p.rejected)
                                           : 0,
               4)
          .Num("Pool Stale%", 0, 4);
      items.push_back(o.str());
    }
    return Reply(7, std::to_string(items.size()) + " Pool(s)", "POOLS", items);
  }

  [[nodiscard]] std::string Summary() const {
    long long accepted = 0, rejected = 0, hw = 0;
    double diff_accepted = 0, diff_rejected = 0;
    for (const auto& p : s_.pools) {
      accepted += p.accepted;
      rejected += p.rejected;
      diff_accepted += p.diff * static_cast<double>(p.accepted);
      diff_rejected += p.diff * static_cast<double>(p.rejected);
    }
    for (long long h : s_.hw_errors) hw += h;
    const double total = TotalRate();
    JsonObject o;
    o.Raw("Elapsed", TextTemplate::Hole(kElapsedHole))
        .Str("GHS 5s", Fixed(total, 2))
        .Num("GHS av", total, 2)
        .Int("Found Blocks", 0)
        .Int("Getworks", accepted + rejected)
        .Int("Accepted", accepted)
        .Int("Rejected", rejected)
        .Int("Hardware Errors", hw)
        .Num("Utility", 0, 2)
        .Int("Discarded", 0)
        .Int("Stale", 0)
        .Int("Get Failures", 0)
        .Int("Local Work", 0)
        .Int("Remote Failures", 0)
        .Int("Network Blocks", 0)
        .Raw("Total MH", TextTemplate::Hole(kTotalMhHole))
        .Num("Work Utility", 0, 2)
        .Num("Difficulty Accepted", diff_accepted, 8)
        .Num("Difficulty Rejected", diff_rejected, 8)
        .Num("Difficulty Stale", 0, 8)
        .Int("Best Share", accepted > 0 ? 1837465 : 0)
        .Num("Device Hardware%", 0, 4)
        .Num("Device Rejected%", 0, 4)
        .Num("Pool Rejected%",
             accepted + rejected > 0
                 ? 100.0 * static_cast<double>(rejected) / static_cast<double>(accepted + rejected)
                 : 0,
             4)
        .Num("Pool Stale%", 0, 4)
        .Raw("Last getwork", TextTemplate::Hole(kNowHole));
    return Reply(11, "Summary", "SUMMARY", {o.str()});
  }

  [[nodiscard]] std::string Devs() const {
    std::vector<std::string> items;
    for (int b = 0; b < s_.boards; ++b) {
      items.push_back(JsonObject()
                          .Int("ASC", b)
                          .Str("Name", "BTM_SOC")
                          .Int("ID", s_.first_board + b)
                          .Str("Enabled", "Y")
                          .Str("Status", s_.mining ? "Alive" : "Dead")
                          .Num("Temperature", s_.board_temps[b], 2)
                          .Num("MHS av", Rate(b) * 1000.0, 2)
                          .Num("MHS 5s", Rate(b) * 1000.0, 2)
                          .Int("Hardware Errors", s_.hw_errors[b])
                          .Raw("Device Elapsed", TextTemplate::Hole(kElapsedHole))
                          .str());
    }
    return Reply(9, std::to_string(items.size()) + " ASC(s)", "DEVS", items);
  }

  [[nodiscard]] std::string Config() const {
    return Reply(33, Program() + " config", "CONFIG",
                 {JsonObject()
                      .Int("ASC Count", s_.boards)
                      .Int("PGA Count", 0)
                      .Int("Pool Count", static_cast<long long>(s_.pools.size()))
                      .Str("Strategy", "Failover")
                      .Int("Log Interval", 5)
                      .Str("Device Code", "")
                      .Str("OS", "Linux")
                      .Str("Hotplug", "None")
                      .str()});
  }

  // --- CGI pages ---

  [[nodiscard]] std::string IpAddress() const {
    return s_.network.dhcp || s_.network.ipaddress.empty() ? std::string(ip_)
                                                           : s_.network.ipaddress;
  }

  [[nodiscard]] JsonObject NetworkBase() const {
    const Network& n = s_.network;
    JsonObject o;
    o.Str("nettype", n.dhcp ? "DHCP" : "Static")
        .Str("netdevice", "eth0")
        .Str("macaddr", s_.mac)
        .Str("hostname", s_.hostname)
        .Str("ipaddress", IpAddress())
        .Str("netmask", n.dhcp ? "255.0.0.0" : n.netmask)
        .Str("gateway", n.dhcp ? "127.0.0.1" : n.gateway)
        .Str("dnsservers", n.dhcp ? "127.0.0.1" : n.dnsservers);
    return o;
  }

  [[nodiscard]] std::string NetworkInfo() const {
    const Network& n = s_.network;
    // conf_* hold the saved static settings; under DHCP only the type and host name are saved.
    return NetworkBase()
        .Str("conf_nettype", n.dhcp ? "DHCP" : "Static")
        .Str("conf_hostname", s_.hostname)
        .Str("conf_ipaddress", n.dhcp ? "" : n.ipaddress)
        .Str("conf_netmask", n.dhcp ? "" : n.netmask)
        .Str("conf_gateway", n.dhcp ? "" : n.gateway)
        .Str("conf_dnsservers", n.dhcp ? "" : n.dnsservers)
        .str();
  }

  [[nodiscard]] std::string SystemInfo() const {
    const Network& n = s_.network;
    JsonObject o;
    o.Str("minertype", s_.type)
        .Str("nettype", n.dhcp ? "DHCP" : "Static")
        .Str("netdevice", "eth0")
        .Str("macaddr", s_.mac)
        .Str("hostname", s_.hostname)
        .Str("ipaddress", IpAddress())
        .Str("netmask", n.dhcp ? "255.0.0.0" : n.netmask)
        .Str("gateway", n.dhcp ? "127.0.0.1" : n.gateway)
        .Str("dnsservers", n.dhcp ? "127.0.0.1" : n.dnsservers)
        .Str("system_mode", "GNU/Linux");
    if (s_.s9_class()) o.Str("ant_hwv", s_.miner_version);
    o.Str("system_kernel_version", s_.kernel_version)
        .Str("system_filesystem_version", s_.compile_time);
    if (s_.s9_class()) {
      o.Str("cgminer_version", s_.firmware_version);
    } else {
      o.Str("firmware_type", "Release").Str("serinum", "");
    }
    return o.str();
  }

  [[nodiscard]] std::string PoolConf() const {
    std::vector<std::string> pools;
    for (const auto& p : s_.pools) {
      pools.push_back(JsonObject().Str("url", p.url).Str("user", p.user).Str("pass", p.pass).str());
    }
    return JsonList(pools);
  }

  [[nodiscard]] std::string MinerConf() const {
    JsonObject o;
    o.Raw("pools", PoolConf())
        .Bool("api-listen", true)
        .Bool("api-network", true)
        .Str("api-groups", "A:stats:pools:devs:summary:version")
        .Str("api-allow", "A:0/0,W:*")
        .Bool("bitmain-fan-ctrl", false)
        .Str("bitmain-fan-pwm", "100")
        .Bool("bitmain-use-vil", true)
        .Str("bitmain-freq", std::to_string(s_.freq))
        .Str("bitmain-voltage", Fixed(s_.voltage, 0));
    if (s_.s9_class()) {
      for (const char* key :
           {"bitmain-autotune-profile", "user-profile-min-freq", "user-profile-max-freq",
            "user-profile-min-volt", "user-profile-max-volt", "user-profile-volt-step",
            "user-profile-max-rounds", "tuner-ignore-min-volt-limit"}) {
        auto it = s_.autotune_conf.find(key);
        o.Str(key, it == s_.autotune_conf.end() ? "" : it->second);
      }
    } else {
      o.Str("bitmain-ccdelay", "0")
          .Str("bitmain-pwth", "0")
          .Str("bitmain-work-mode", "0")
          .Str("bitmain-freq-level", "100")
          .Int("miner-mode", s_.mining ? 0 : 1)
          .Str("x-autotune-profile", s_.profile);
    }
    return o.str();
  }

  [[nodiscard]] std::string ProfilesPage() const {
    std::vector<std::string> profiles;
    for (const auto& p : s_.profiles) {
      profiles.push_back(JsonObject().Str("profile_name", p.name).Str("profile_str", p.text).str());
    }
    JsonObject custom;
    for (const auto& [k, v] : s_.custom_profile) custom.Str(k, v);
    JsonObject data;
    data.Raw("profiles", JsonList(profiles))
        .Str("current_profile", s_.profile)
        .Bool("generating", s_.generating_profiles)
        .Raw("custom_profile", custom.str())
        .Raw("validated_config", JsonObject()
                                     .Int("freq", s_.freq)
                                     .Int("voltage", static_cast<long long>(s_.voltage))
                                     .str());
    return JsonObject()
        .Str("stats", "success")
        .Str("code", "P000")
        .Str("msg", "")
        .Raw("data", JsonList({data.str()}))
        .str();
  }

  [[nodiscard]] std::string KernelLog() const {
    if (s_.kernel_log) return *s_.kernel_log;
    const bool s9 = s_.s9_class();
    std::string log;
    log += "[    0.000000] Booting Linux on physical CPU 0x0\n";
    log += "[    0.000000] " + s_.kernel_version + "\n";
    log += std::string("[    0.000000] CPU: ") +
           (s9 ? "ARMv7 Processor [413fc090] revision 0 (ARMv7), cr=18c5387d"
               : "ARMv7 Processor [410fc075] revision 5 (ARMv7), cr=10c5387d") +
           "\n";
    log += "[    0.000000] Memory: 1015236K/1048576K available\n";
    log +=
        "[    1.204512] macb e000b000.ethernet eth0: Cadence GEM rev 0x00020118 at 0xe000b000 irq "
        "28 (" +
        s_.mac + ")\n";
    log += "[    4.880219] UBIFS (ubi0:0): mounted UBI device 0, volume 0, name \"rootfs\"\n";
    log += "[    9.311406] macb e000b000.ethernet eth0: link up (1000/Full)\n";
    log += "[   12.004127] " + Upper(s_.program) + " start\n";
    for (int b = 0; b < s_.boards; ++b) {
      log += "[   15." + std::to_string(100000 + b * 1111) + "] chain " +
             std::to_string(s_.first_board + b) + ": " + std::to_string(s_.chips_per_board) +
             " chips found\n";
    }
    return log;
  }

  [[nodiscard]] std::string SystemLog() const {
    if (s_.system_log) return *s_.system_log;
    std::string prog = s_.program == "BMMiner" ? "bmminer" : "cgminer";
    std::string log;
    log += "Jan  1 00:00:05 " + s_.hostname + " syslog.info syslogd started: BusyBox v1.22.1\n";
    log += "Jan  1 00:00:09 " + s_.hostname + " daemon.info udhcpc[412]: lease of " +
           std::string(ip_) + " obtained\n";
    log += "Jan  1 00:00:12 " + s_.hostname + " user.notice " + prog +
           ": Miner compile time: " + s_.compile_time + " type: " + s_.type + "\n";
    log += "Jan  1 00:00:20 " + s_.hostname + " user.notice " + prog + ": Pool 0 " +
           (s_.pools.empty() ? std::string("(none)") : s_.pools[0].url) + " alive\n";
    log += "Jan  1 00:00:31 " + s_.hostname + " user.notice " + prog + ": Start mining, " +
           std::to_string(s_.boards) + " chains\n";
    return log;
  }

 private:
  const StockState& s_;
  std::string_view ip_;
};

}  // namespace

std::string LighttpdPage(const std::string& title) {
  return "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>\n"
         "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\"\n"
         "         \"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n"
         "<html xmlns=\"http://www.w3.org/1999/xhtml\" xml:lang=\"en\" lang=\"en\">\n"
         " <head>\n"
         "  <title>" +
         title +
         "</title>\n"
         " </head>\n"
         " <body>\n"
         "  <h1>" +
         title +
         "</h1>\n"
         " </body>\n"
         "</html>\n";
}

std::string Outcome(bool ok, std::string_view code, std::string_view msg) {
  return JsonObject()
      .Str("stats", ok ? "success" : "error")
      .Str("code", code)
      .Str("msg", msg)
      .str();
}

double TotalRate(const StockState& s) {
  double t = 0;
  for (int b = 0; b < s.boards; ++b) t += s.mining ? s.board_rates[b] : 0.0;
  return t;
}

bool IsStockCommand(std::string_view command) {
  for (std::string_view known : {"version", "stats", "pools", "summary", "devs", "config"}) {
    if (command == known) return true;
  }
  return false;
}

std::string CgminerReplyText(const StockState& s, std::string_view command) {
  Texts t(s, "");
  if (command == "version") return t.Version();
  if (command == "stats") return t.Stats();
  if (command == "pools") return t.Pools();
  if (command == "summary") return t.Summary();
  if (command == "devs") return t.Devs();
  if (command == "config") return t.Config();
  return t.StatusOnly(false, 14, "Invalid command");
}

std::string StatusOnlyText(const StockState& s, bool ok, int code, std::string_view msg) {
  return Texts(s, "").StatusOnly(ok, code, msg);
}

std::optional<PageText> ReadPage(const StockState& s, std::string_view ip, std::string_view p) {
  Texts t(s, ip);
  const bool s9 = s.s9_class();
  if (p == "/" || p == "/index.html") {
    return PageText{"<html><head><title>" + s.type + "</title></head><body></body></html>\n",
                    "text/html"};
  }
  if (p == "/cgi-bin/get_system_info.cgi") return PageText{t.SystemInfo(), kJson};
  if (p == "/cgi-bin/get_network_info.cgi") return PageText{t.NetworkInfo(), kJson};
  if (p == "/cgi-bin/get_miner_conf.cgi") return PageText{t.MinerConf(), kJson};
  if (p == "/cgi-bin/get_blink_status.cgi") {
    return PageText{JsonObject().Bool("blink", s.led).str(), kJson};
  }
  if (p == "/cgi-bin/get_profiles_and_validated_config.cgi") {
    return PageText{t.ProfilesPage(), kJson};
  }
  // The older firmware has only the short log pages; the newer only the long ones.
  if ((!s9 && p == "/cgi-bin/get_kernel_log.cgi") || (s9 && p == "/cgi-bin/log.cgi")) {
    return PageText{t.KernelLog(), "text/plain"};
  }
  if ((!s9 && p == "/cgi-bin/get_system_log.cgi") || (s9 && p == "/cgi-bin/hlog.cgi")) {
    return PageText{t.SystemLog(), "text/plain"};
  }
  return std::nullopt;
}

}  // namespace velmora::farmsim::stock
