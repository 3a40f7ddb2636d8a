#include "scanner/utils.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <unordered_set>

#include "logger/logger.hpp"
#include "scanner/sys_text.hpp"

namespace velmora::scanner {
namespace {

using detail::PrintLine;

std::vector<std::string> SplitLines(const std::string& s) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t end = s.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(s.substr(start));
      return lines;
    }
    lines.push_back(s.substr(start, end - start));
    start = end + 1;
  }
}

bool IsAddressChar(char c) {
  return c == '.' || std::isdigit(static_cast<unsigned char>(c));
}

// True when `ip` stands in `line` as a whole address: 192.168.1.1 must not match inside
// 192.168.1.10 or 10.192.168.1.1.
bool ContainsWholeAddress(std::string_view line, std::string_view ip) {
  if (ip.empty()) return false;
  for (size_t pos = line.find(ip); pos != std::string_view::npos; pos = line.find(ip, pos + 1)) {
    size_t end = pos + ip.size();
    bool clean_before = pos == 0 || !IsAddressChar(line[pos - 1]);
    bool clean_after = end >= line.size() || !IsAddressChar(line[end]);
    if (clean_before && clean_after) return true;
  }
  return false;
}

bool IsHex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}
bool IsDigit(char c) {
  return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// End of "[0-9a-fA-F]{1,2}(:[0-9a-fA-F]{1,2}){5}" matched from `pos`, trying the longer group
// first as a backtracking matcher does; npos when there is none.
size_t MatchMacAt(std::string_view s, size_t pos, int group) {
  for (size_t len : {size_t{2}, size_t{1}}) {
    if (pos + len > s.size()) continue;
    bool hex = true;
    for (size_t k = pos; k < pos + len; ++k) hex = hex && IsHex(s[k]);
    if (!hex) continue;
    size_t next = pos + len;
    if (group == 5) return next;
    if (next < s.size() && s[next] == ':') {
      size_t end = MatchMacAt(s, next + 1, group + 1);
      if (end != std::string_view::npos) return end;
    }
  }
  return std::string_view::npos;
}

// First (leftmost) six-group MAC text in `s`.
std::optional<std::string> FindMac(std::string_view s) {
  for (size_t p = 0; p < s.size(); ++p) {
    size_t end = MatchMacAt(s, p, 0);
    if (end != std::string_view::npos) return std::string(s.substr(p, end - p));
  }
  return std::nullopt;
}

// First (leftmost) "digits.digits.digits.digits" in `s`, the last group taking every digit.
std::optional<std::string> FindIPv4(std::string_view s) {
  for (size_t p = 0; p < s.size(); ++p) {
    size_t i = p;
    bool ok = true;
    for (int group = 0; group < 4 && ok; ++group) {
      size_t start = i;
      while (i < s.size() && IsDigit(s[i])) ++i;
      ok = i > start;
      if (ok && group < 3) {
        ok = i < s.size() && s[i] == '.';
        ++i;
      }
    }
    if (ok) return std::string(s.substr(p, i - p));
  }
  return std::nullopt;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::vector<std::string> SplitColon(std::string_view s) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t end = s.find(':', start);
    if (end == std::string_view::npos) {
      parts.emplace_back(s.substr(start));
      return parts;
    }
    parts.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
}

std::string JoinColon(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back(':');
    out += parts[i];
  }
  return out;
}

}  // namespace

Result<Command> commandARPforSearchIP(const std::string& ip) {
  return commandARPforSearchIPWith(std::string(kArpProgram))(ip);
}

Result<Command> commandARPforSearchMac(const std::string& mac) {
  return commandARPforSearchMacWith(std::string(kArpProgram))(mac);
}

commandARPforSearchIPFunc commandARPforSearchIPWith(std::string program) {
  return [program = std::move(program)](const std::string& ip) -> Result<Command> {
    if (auto ok = CheckArpAddress(ip); !ok) return Fail(ok.error());
    return Command{program, {std::string(kArpNumeric), ip}};
  };
}

commandARPforSearchMacFunc commandARPforSearchMacWith(std::string program) {
  return [program = std::move(program)](const std::string& mac) -> Result<Command> {
    PrintLine("find mac: " + mac);
    return ArpListCommand(program);
  };
}

Result<std::string> GetMacAddress(const std::string& ip) {
  return SharedArpTable().MacAddressBlocking(ip);
}

Result<std::string> getMacAddress(const std::string& ip,
                                  const commandARPforSearchIPFunc& commandARP) {
  auto cmd = commandARP(ip);
  if (!cmd) return Fail(cmd.error());
  auto output = RunCommandOutput(*cmd);
  if (!output) return Fail(output.error());
  PrintLine("outputString: " + *output);
  return MacFromArpOutput(ip, *output);
}

Status CheckArpAddress(const std::string& ip) {
  // An address that starts with "-" would turn into an arp option (-f reloads the table from a
  // file, -s/-d edit it).
  if (ip.empty() || ip[0] == '-' || ip.find('\0') != std::string::npos) {
    return Fail("invalid IP address: " + ip);
  }
  return Ok();
}

Result<std::string> MacFromArpOutput(const std::string& ip, const std::string& output) {
  for (std::string& line : SplitLines(output)) {
    if (!ContainsWholeAddress(line, ip)) continue;
    std::replace(line.begin(), line.end(), '-', ':');
    auto mac = FindMac(line);
    if (!mac) return Fail("no MAC address found in arp");
    return *mac;
  }
  return Fail("MAC address not found for IP: " + ip);
}

std::string ArpLinesHolding(const std::string& ip, const std::string& output) {
  std::string lines;
  for (const std::string& line : SplitLines(output)) {
    if (ContainsWholeAddress(line, ip)) lines += line + "\n";
  }
  return lines;
}

Result<std::vector<std::string>> FindIPInNetwork(const std::string& mac) {
  return SharedArpTable().FindIPsBlocking(mac);
}

Result<std::vector<std::string>> findIPInNetwork(const std::string& mac,
                                                 const commandARPforSearchMacFunc& commandARP) {
  auto cmd = commandARP(mac);
  if (!cmd) return Fail(cmd.error());
  auto output = RunCommandOutput(*cmd);
  if (!output) return Fail(output.error());
  PrintLine("outputString: " + *output);
  return IPsFromArpOutput(mac, *output);
}

Result<std::vector<std::string>> IPsFromArpOutput(const std::string& mac,
                                                  const std::string& output) {
  const auto forms = generateMACFormats(mac);
  std::vector<std::string> found;
  for (const std::string& line : SplitLines(output)) {
    for (const std::string& form : forms) {
      // A MAC that does not normalise leaves its forms empty, and every line contains "".
      if (form.empty() || line.find(form) == std::string::npos) continue;
      auto ip = FindIPv4(line);
      if (!ip) return Fail("no IP address found in arp");
      found.push_back(std::move(*ip));
    }
  }
  if (found.empty()) return Fail("IP address not found for MAC: " + mac);

  std::vector<std::string> unique;
  std::unordered_set<std::string> seen;
  for (auto& ip : found) {
    if (seen.insert(ip).second) unique.push_back(std::move(ip));
  }
  return unique;
}

Result<std::string> NormalizeMAC(std::string_view mac) {
  std::vector<std::string> parts = SplitColon(Lower(mac));
  if (parts.size() != 6) return Fail("invalid MAC address format");
  for (auto& p : parts) {
    if (p.size() == 1) p = "0" + p;
  }
  return JoinColon(parts);
}

std::array<std::string, 4> generateMACFormats(std::string_view m) {
  auto normalized = NormalizeMAC(m);
  if (!normalized) {
    LOG_INFO("error in generateMACFormats ", normalized.error());
    return {};
  }
  std::string digits;
  for (char c : *normalized) {
    if (c != ':' && c != '-' && c != '.') digits.push_back(c);
  }
  digits = Lower(digits);
  // Texts with fewer than twelve characters give short (possibly empty) pairs at the end.
  std::vector<std::string> pairs;
  for (size_t i = 0; i < 12; i += 2) pairs.push_back(i < digits.size() ? digits.substr(i, 2) : "");
  std::string full_lower = JoinColon(pairs);
  std::string short_lower = shortenMAC(full_lower);
  return {Upper(full_lower), Upper(short_lower), full_lower, short_lower};
}

std::string shortenMAC(std::string_view mac) {
  std::vector<std::string> parts = SplitColon(mac);
  for (auto& p : parts) {
    size_t first = p.find_first_not_of('0');
    p = first == std::string::npos ? "0" : p.substr(first);
  }
  return JoinColon(parts);
}

}  // namespace velmora::scanner
