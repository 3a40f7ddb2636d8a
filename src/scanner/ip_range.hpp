#pragma once
// Scan targets (single address, first-last range, CIDR block) and their expansion into one
// list of IPv4 address texts.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace velmora::scanner {

// One scan target as the web interface sends it.
struct IPRangeFormat {
  std::string Type;   // "ip", "range" or "CIDR", exactly so spelled; anything else is skipped
  std::string Value;  // an address, "first-last", or "network/prefix"
};

// Most addresses one scan request may expand to (a /16); larger requests are refused whole.
inline constexpr size_t kMaxScanAddresses = 65536;

// Text of the refusal of a request above kMaxScanAddresses.
std::string TooManyAddressesText();

// Addresses of "first-last", both included; empty when first lies after last. Fails with
// "wrong ipRange %s", "Ip = nil", "invalid IP range: %s", or the refusal when more than
// kMaxScanAddresses.
[[nodiscard]] Result<std::vector<std::string>> rangeIPGetter(const std::string& ipRange);

// Addresses of an IPv4 CIDR block, network and broadcast addresses included, ascending.
// Fails with the format hint, or the refusal when the block is larger than kMaxScanAddresses.
[[nodiscard]] Result<std::vector<std::string>> cdirgetter(const std::string& cidr);

// The IPv4 address `inc` places after `ip` (dotted, or IPv4-mapped IPv6), modulo 2^32, as
// dotted text. Fails with "Ip = nil" when `ip` is not an IPv4 address.
[[nodiscard]] Result<std::string> nextIP(const std::string& ip, uint32_t inc);

// The list without repeats, keeping each text's first occurrence.
std::vector<std::string> removeDuplicates(const std::vector<std::string>& allIP);

// Result order: by 16-byte IPv6 form (IPv4 numerically); texts that are no address (host
// names) come after every address, in text order.
bool lessIP(const std::string& ip1, const std::string& ip2);

// "ip:port"; an IPv6 literal is put in brackets so that it can be dialled.
std::string socket(const std::string& ip, int port);

// Expands targets in the given order, printing the malformed ones and "end create address " on
// standard output, without repeats. Fails with the refusal when more than kMaxScanAddresses.
[[nodiscard]] Result<std::vector<std::string>> ExpandTargets(
    const std::vector<IPRangeFormat>& targets);

}  // namespace velmora::scanner
