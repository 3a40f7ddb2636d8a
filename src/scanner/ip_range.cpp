#include "scanner/ip_range.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <unordered_set>

#include "util/gofmt.hpp"

namespace velmora::scanner {
namespace {

constexpr const char* kCIDRHint =
    "please Input a valid CIDR in this format (192.168.1.1/24, 10.0.0.0/8)";

// A run of consecutive IPv4 addresses; count may reach 2^32.
struct Span {
  uint32_t first = 0;
  uint64_t count = 0;
};

void PrintLine(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Dotted IPv4, or an IPv4-mapped IPv6 text, as a host-order number.
std::optional<uint32_t> ParseV4(const std::string& text) {
  in_addr a4{};
  if (::inet_pton(AF_INET, text.c_str(), &a4) == 1) return ntohl(a4.s_addr);
  in6_addr a6{};
  if (::inet_pton(AF_INET6, text.c_str(), &a6) != 1) return std::nullopt;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a6.s6_addr, kMapped, sizeof kMapped) != 0) return std::nullopt;
  uint32_t v = 0;
  for (int i = 12; i < 16; ++i) v = (v << 8) | a6.s6_addr[i];
  return v;
}

std::string DottedText(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", v >> 24, (v >> 16) & 0xff, (v >> 8) & 0xff,
                v & 0xff);
  return buf;
}

Result<Span> ParseRange(const std::string& value) {
  const size_t dash = value.find('-');
  if (dash == std::string::npos || value.find('-', dash + 1) != std::string::npos) {
    return Fail(util::Sprintf("wrong ipRange %s", value));
  }
  // The last address is checked first: its successor bounds the walk.
  const auto last = ParseV4(value.substr(dash + 1));
  if (!last) return Fail("Ip = nil");
  const auto first = ParseV4(value.substr(0, dash));
  if (!first) return Fail(util::Sprintf("invalid IP range: %s", value));
  // A reversed range is empty; walking it would wrap through the whole address space.
  if (*first > *last) return Span{*first, 0};
  return Span{*first, uint64_t{*last} - *first + 1};
}

Result<Span> ParseCIDR(const std::string& value) {
  const size_t slash = value.find('/');
  if (slash == std::string::npos) return Fail(kCIDRHint);
  in_addr a4{};
  if (::inet_pton(AF_INET, value.substr(0, slash).c_str(), &a4) != 1) return Fail(kCIDRHint);
  const std::string prefix_text = value.substr(slash + 1);
  if (prefix_text.empty() || prefix_text.size() > 3 ||
      !std::all_of(prefix_text.begin(), prefix_text.end(),
                   [](char c) { return c >= '0' && c <= '9'; })) {
    return Fail(kCIDRHint);
  }
  const int prefix = std::stoi(prefix_text);
  if (prefix > 32) return Fail(kCIDRHint);
  const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  return Span{ntohl(a4.s_addr) & mask, uint64_t{1} << (32 - prefix)};
}

std::vector<std::string> Expand(const Span& span) {
  std::vector<std::string> out;
  out.reserve(span.count);
  for (uint64_t i = 0; i < span.count; ++i) {
    out.push_back(DottedText(static_cast<uint32_t>(span.first + i)));
  }
  return out;
}

Result<std::vector<std::string>> ExpandBounded(const Result<Span>& span) {
  if (!span) return Fail(span.error());
  if (span->count > kMaxScanAddresses) return Fail(TooManyAddressesText());
  return Expand(*span);
}

// Sort key of lessIP: addresses by their 16-byte form, then names by text.
struct IPKey {
  bool is_name = false;
  std::array<uint8_t, 16> bytes{};
  std::string text;

  explicit IPKey(const std::string& ip) {
    in_addr a4{};
    in6_addr a6{};
    if (::inet_pton(AF_INET, ip.c_str(), &a4) == 1) {
      bytes[10] = bytes[11] = 0xff;
      std::memcpy(bytes.data() + 12, &a4.s_addr, 4);
    } else if (::inet_pton(AF_INET6, ip.c_str(), &a6) == 1) {
      std::memcpy(bytes.data(), a6.s6_addr, 16);
    } else {
      is_name = true;
      text = ip;
    }
  }
  bool operator<(const IPKey& o) const {
    if (is_name != o.is_name) return !is_name;
    if (is_name) return text < o.text;
    return bytes < o.bytes;
  }
};

}  // namespace

std::string TooManyAddressesText() {
  return util::Sprintf("too many addresses to scan: the targets expand to more than %d addresses",
                       kMaxScanAddresses);
}

Result<std::vector<std::string>> rangeIPGetter(const std::string& ipRange) {
  return ExpandBounded(ParseRange(ipRange));
}

Result<std::vector<std::string>> cdirgetter(const std::string& cidr) {
  return ExpandBounded(ParseCIDR(cidr));
}

Result<std::string> nextIP(const std::string& ip, uint32_t inc) {
  const auto v = ParseV4(ip);
  if (!v) return Fail("Ip = nil");
  return DottedText(*v + inc);
}

std::vector<std::string> removeDuplicates(const std::vector<std::string>& allIP) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  for (const auto& ip : allIP) {
    if (seen.insert(ip).second) out.push_back(ip);
  }
  return out;
}

bool lessIP(const std::string& ip1, const std::string& ip2) {
  return IPKey(ip1) < IPKey(ip2);
}

std::string socket(const std::string& ip, int port) {
  if (ip.find(':') != std::string::npos) return util::Sprintf("[%s]:%d", ip, port);
  return util::Sprintf("%s:%d", ip, port);
}

Result<std::vector<std::string>> ExpandTargets(const std::vector<IPRangeFormat>& targets) {
  std::vector<std::string> all;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string ip) {
    if (seen.insert(ip).second) all.push_back(std::move(ip));
  };
  for (const auto& target : targets) {
    Result<Span> span = Span{};
    if (target.Type == "ip") {
      add(target.Value);
    } else if (target.Type == "range") {
      span = ParseRange(target.Value);
      if (!span) {
        PrintLine(util::SprintLine("ScanNetwork ", span.error()));
        continue;
      }
    } else if (target.Type == "CIDR") {
      span = ParseCIDR(target.Value);
      if (!span) {
        PrintLine(util::SprintLine("address: ", target.Value, " error", span.error()));
        continue;
      }
    } else {
      continue;
    }
    // Refused before expanding, so a /0 never reaches memory.
    if (span->count > kMaxScanAddresses) return Fail(TooManyAddressesText());
    for (uint64_t i = 0; i < span->count; ++i) {
      add(DottedText(static_cast<uint32_t>(span->first + i)));
    }
    if (all.size() > kMaxScanAddresses) return Fail(TooManyAddressesText());
  }
  PrintLine(util::SprintLine("end create address "));
  return all;
}

}  // namespace velmora::scanner
