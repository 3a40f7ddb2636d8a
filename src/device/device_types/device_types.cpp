#include "device/device_types/device_types.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <vector>

namespace velmora::device::device_types {

namespace {

// Miners report this when their model could not be read; it must not be matched to a type.
constexpr std::string_view kUndefined = "undefined";

}  // namespace

std::string normalizeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+') {
      out += c;
    }
  }
  return out;
}

std::size_t levenshteinDistance(std::string_view s1, std::string_view s2) {
  // Two rows as long as the shorter text plus one.
  if (s1.size() < s2.size()) std::swap(s1, s2);
  std::vector<std::size_t> prev(s2.size() + 1);
  std::vector<std::size_t> cur(s2.size() + 1);
  std::iota(prev.begin(), prev.end(), std::size_t{0});
  for (std::size_t i = 1; i <= s1.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= s2.size(); ++j) {
      const std::size_t substitution = prev[j - 1] + (s1[i - 1] == s2[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, substitution});
    }
    std::swap(prev, cur);
  }
  return prev[s2.size()];
}

std::string FindBestMatch(std::string_view deviceName, const MinerTypesResult& devices) {
  if (deviceName == kUndefined) return std::string(kUndefined);
  const std::string name = normalizeText(deviceName);
  std::size_t best_score = std::numeric_limits<std::size_t>::max();
  std::string best_code;
  for (const MinerType& type : devices) {
    const std::size_t score = levenshteinDistance(name, normalizeText(type.Title));
    // Strictly smaller: on a tie the type the cloud lists first stays.
    if (score < best_score) {
      best_score = score;
      best_code = type.Code;
    }
  }
  return best_code;
}

}  // namespace velmora::device::device_types
