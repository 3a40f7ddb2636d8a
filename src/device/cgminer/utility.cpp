#include <string>

#include "device/cgminer/cgminer.hpp"
#include "util/gofmt.hpp"

namespace velmora::device::cgminer {

std::string formatDuration(std::chrono::nanoseconds d) {
  using std::chrono::duration_cast;
  constexpr auto kWeek = std::chrono::hours(24 * 7);
  constexpr auto kDay = std::chrono::hours(24);
  std::string out;
  auto add = [&](const char* format, int64_t count) {
    if (!out.empty()) out += ' ';
    out += util::Sprintf(format, count);
  };
  const int64_t weeks = d / kWeek;
  if (weeks > 0) add("%dw", weeks);
  d -= kWeek * weeks;
  const int64_t days = d / kDay;
  if (days > 0) add("%dd", days);
  d -= kDay * days;
  const int64_t hours = d / std::chrono::hours(1);
  if (hours > 0) add("%dh", hours);
  d -= std::chrono::hours(hours);
  const int64_t minutes = d / std::chrono::minutes(1);
  // Once a larger unit is written, the minutes are written even when zero.
  if (minutes > 0 || !out.empty()) add("%dm", minutes);
  d -= std::chrono::minutes(minutes);
  add("%ds", static_cast<int64_t>(d / std::chrono::seconds(1)));
  return out;
}

}  // namespace velmora::device::cgminer
