// Scan targets as the web interface sends them: single addresses, "first-last" ranges and CIDR
// blocks. Each input line is "<type> <value>"; every value is also parsed as a range and as a
// block on its own.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "fuzz_support.hpp"
#include "scanner/ip_range.hpp"

namespace vs = velmora::scanner;
namespace vf = velmora::fuzz;

namespace {

std::optional<uint32_t> V4(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

// A bounded list of dotted addresses, each one after the one before.
void CheckRun(const std::vector<std::string>& ips, const char* what) {
  if (ips.size() > vs::kMaxScanAddresses) vf::Broken(what);
  std::optional<uint32_t> prev;
  for (const auto& ip : ips) {
    auto v = V4(ip);
    if (!v) vf::Broken("an expanded address is not dotted IPv4");
    if (prev && *v != *prev + 1) vf::Broken("expanded addresses are not consecutive");
    prev = v;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vf::Quiet();
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<vs::IPRangeFormat> targets;
  size_t start = 0;
  while (start <= text.size() && targets.size() < 64) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    const size_t space = line.find(' ');
    vs::IPRangeFormat t;
    t.Type = line.substr(0, space);
    t.Value = space == std::string::npos ? line : line.substr(space + 1);
    if (auto r = vs::rangeIPGetter(t.Value)) CheckRun(*r, "a range beyond the bound");
    if (auto c = vs::cdirgetter(t.Value)) {
      CheckRun(*c, "a block beyond the bound");
      if (c->empty() || (c->size() & (c->size() - 1)) != 0)
        vf::Broken("a block's size is not a power of two");
    }
    if (auto n = vs::nextIP(t.Value, 1)) {
      if (!V4(*n)) vf::Broken("a next address is not dotted IPv4");
    }
    targets.push_back(std::move(t));
  }
  if (auto all = vs::ExpandTargets(targets)) {
    if (all->size() > vs::kMaxScanAddresses) vf::Broken("expanded targets beyond the bound");
    std::unordered_set<std::string> seen;
    for (const auto& ip : *all) {
      if (!seen.insert(ip).second) vf::Broken("an expanded target repeats");
    }
  }
  return 0;
}
