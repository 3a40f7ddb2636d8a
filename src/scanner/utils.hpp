#pragma once
// Lookups in the host's ARP table through the `arp` program, and MAC address normalisation.

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "scanner/arp_table.hpp"
#include "scanner/command.hpp"
#include "util/result.hpp"

namespace velmora::scanner {

// Makes the command that looks up one address.
using commandARPforSearchIPFunc = std::function<Result<Command>(const std::string& ip)>;
// Makes the command that lists the table to look for one MAC.
using commandARPforSearchMacFunc = std::function<Result<Command>(const std::string& mac)>;

// `arp <ip>`. Fails for an empty ip or one that arp would read as an option.
[[nodiscard]] Result<Command> commandARPforSearchIP(const std::string& ip);
// `arp -a`; prints "find mac: <mac>" first.
[[nodiscard]] Result<Command> commandARPforSearchMac(const std::string& mac);
// The same makers running `program` instead of arp (tests use a script).
commandARPforSearchIPFunc commandARPforSearchIPWith(std::string program);
commandARPforSearchMacFunc commandARPforSearchMacWith(std::string program);

// The MAC on the ARP line of `ip`, as printed (dashes turned into colons), from the process's
// shared reading of the table (SharedArpTable); blocks while a reading runs. Coroutines use
// GetMacAddressAsync.
[[nodiscard]] Result<std::string> GetMacAddress(const std::string& ip);
// Same with a given command maker, run for this lookup alone.
[[nodiscard]] Result<std::string> getMacAddress(const std::string& ip,
                                                const commandARPforSearchIPFunc& commandARP);

// Candidate addresses whose ARP lines hold the MAC in one of its four written forms, first
// occurrence order, no repeats, from the shared reading. Candidates must be confirmed by asking
// the machine. Coroutines use FindIPInNetworkAsync.
[[nodiscard]] Result<std::vector<std::string>> FindIPInNetwork(const std::string& mac);
// Same with a given command maker, run for this lookup alone.
[[nodiscard]] Result<std::vector<std::string>> findIPInNetwork(
    const std::string& mac, const commandARPforSearchMacFunc& commandARP);

// Fails with "invalid IP address: <ip>" for an empty ip or one that arp would read as an option.
[[nodiscard]] Status CheckArpAddress(const std::string& ip);
// The MAC on the first line of arp's output that holds `ip` as a whole address; fails with
// "no MAC address found in arp" when that line has none, "MAC address not found for IP: <ip>"
// when no line holds it.
[[nodiscard]] Result<std::string> MacFromArpOutput(const std::string& ip,
                                                   const std::string& output);
// The lines of arp's output that hold `ip` as a whole address, each ending in a line feed.
std::string ArpLinesHolding(const std::string& ip, const std::string& output);
// The addresses on the lines of arp's output that hold one of the MAC's forms; fails with "no IP
// address found in arp" at a line without one, "IP address not found for MAC: <mac>" when none.
[[nodiscard]] Result<std::vector<std::string>> IPsFromArpOutput(const std::string& mac,
                                                                const std::string& output);

// Lower case, six colon-separated parts, one-digit parts padded with a leading zero.
[[nodiscard]] Result<std::string> NormalizeMAC(std::string_view mac);
// Full upper, short upper, full lower, short lower; four empty texts when `m` does not normalise.
std::array<std::string, 4> generateMACFormats(std::string_view m);
// Leading zeros of each colon-separated part removed; an all-zero part becomes "0".
std::string shortenMAC(std::string_view mac);

}  // namespace velmora::scanner
