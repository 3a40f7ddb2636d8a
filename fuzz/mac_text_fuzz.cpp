// MAC texts and the ARP table's output. The first input line is a MAC or an address; the rest is
// what the arp program printed.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "fuzz_support.hpp"
#include "scanner/utils.hpp"

namespace vs = velmora::scanner;
namespace vf = velmora::fuzz;

namespace {

// Six colon-separated parts, none of one character, no upper-case letter.
bool NormalForm(std::string_view mac) {
  size_t parts = 1;
  size_t run = 0;
  for (char c : mac) {
    if (c == ':') {
      if (run == 1) return false;
      ++parts;
      run = 0;
      continue;
    }
    if (std::isupper(static_cast<unsigned char>(c))) return false;
    ++run;
  }
  return parts == 6 && run != 1;
}

void Mac(std::string_view text) {
  auto normal = vs::NormalizeMAC(text);
  if (!normal) return;
  if (!NormalForm(*normal)) vf::Broken("a normalised MAC is not in normal form");
  auto again = vs::NormalizeMAC(*normal);
  if (!again || *again != *normal) vf::Broken("normalising a normalised MAC changed it");
  (void)vs::generateMACFormats(text);
  (void)vs::shortenMAC(text);
}

void Arp(const std::string& key, const std::string& output) {
  const std::string lines = vs::ArpLinesHolding(key, output);
  if (!lines.empty() && lines.back() != '\n') vf::Broken("a held ARP line lacks its line feed");
  auto mac = vs::MacFromArpOutput(key, output);
  if (mac && lines.empty()) vf::Broken("a MAC found on no line that holds the address");
  auto ips = vs::IPsFromArpOutput(key, output);
  if (ips) {
    if (ips->empty()) vf::Broken("an address lookup succeeded with no address");
    std::unordered_set<std::string> seen;
    for (const auto& ip : *ips) {
      if (!seen.insert(ip).second) vf::Broken("an address found twice");
      if (output.find(ip) == std::string::npos) vf::Broken("an address not in the output");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vf::Quiet();
  const std::string text(reinterpret_cast<const char*>(data), size);
  const size_t nl = text.find('\n');
  const std::string key = text.substr(0, nl);
  const std::string output = nl == std::string::npos ? std::string() : text.substr(nl + 1);
  Mac(key);
  Arp(key, output);
  return 0;
}
