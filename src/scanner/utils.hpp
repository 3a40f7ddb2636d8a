#pragma once
// Lookups in the host's ARP table through the `arp` program, and MAC address normalisation.

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace velmora::scanner {

// A program and its arguments, run without a shell.
struct Command {
  std::string program;  // a name looked up in PATH, or a path holding a slash
  std::vector<std::string> args;
};

// Makes the command that looks up one address.
using commandARPforSearchIPFunc = std::function<Result<Command>(const std::string& ip)>;
// Makes the command that lists the table to look for one MAC.
using commandARPforSearchMacFunc = std::function<Result<Command>(const std::string& mac)>;

// The program both production command makers run.
inline constexpr std::string_view kArpProgram = "arp";

// `arp <ip>`. Fails for an empty ip or one that arp would read as an option.
[[nodiscard]] Result<Command> commandARPforSearchIP(const std::string& ip);
// `arp -a`; prints "find mac: <mac>" first.
[[nodiscard]] Result<Command> commandARPforSearchMac(const std::string& mac);
// The same makers running `program` instead of arp (tests use a script).
commandARPforSearchIPFunc commandARPforSearchIPWith(std::string program);
commandARPforSearchMacFunc commandARPforSearchMacWith(std::string program);

// Runs the command and returns its standard output; a start failure or a non-zero exit fails.
[[nodiscard]] Result<std::string> RunCommandOutput(const Command& command);

// The MAC on the ARP line of `ip`, as printed (dashes turned into colons).
[[nodiscard]] Result<std::string> GetMacAddress(const std::string& ip);
// Same with a given command maker.
[[nodiscard]] Result<std::string> getMacAddress(const std::string& ip,
                                                const commandARPforSearchIPFunc& commandARP);

// Candidate addresses whose ARP lines hold the MAC in one of its four written forms, first
// occurrence order, no repeats. Candidates must be confirmed by asking the machine.
[[nodiscard]] Result<std::vector<std::string>> FindIPInNetwork(const std::string& mac);
// Same with a given command maker.
[[nodiscard]] Result<std::vector<std::string>> findIPInNetwork(
    const std::string& mac, const commandARPforSearchMacFunc& commandARP);

// Lower case, six colon-separated parts, one-digit parts padded with a leading zero.
[[nodiscard]] Result<std::string> NormalizeMAC(std::string_view mac);
// Full upper, short upper, full lower, short lower; four empty texts when `m` does not normalise.
std::array<std::string, 4> generateMACFormats(std::string_view m);
// Leading zeros of each colon-separated part removed; an all-zero part becomes "0".
std::string shortenMAC(std::string_view mac);

}  // namespace velmora::scanner
