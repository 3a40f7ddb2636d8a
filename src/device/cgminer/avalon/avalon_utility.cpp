#include "device/cgminer/avalon/avalon_utility.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include "device/cgminer/utility.hpp"
#include "util/text.hpp"

namespace velmora::device::cgminer {

namespace {

using Json = nlohmann::json;

// The pieces of `text` between occurrences of `sep`, empty ones included.
template <class Fn>
void ForEachPiece(std::string_view text, std::string_view sep, Fn&& fn) {
  while (true) {
    const size_t at = text.find(sep);
    fn(text.substr(0, at));
    if (at == std::string_view::npos) return;
    text.remove_prefix(at + sep.size());
  }
}

Json MapValue(std::string_view value) {
  Json out = Json::object();
  ForEachPiece(value, ", ", [&](std::string_view part) {
    const size_t colon = part.find(": ");
    if (colon == std::string_view::npos) return;
    out[std::string(part.substr(0, colon))] = AvalonScalar(util::TrimSpace(part.substr(colon + 2)));
  });
  return out;
}

Json ListValue(std::string_view value) {
  Json out = Json::array();
  ForEachPiece(value, " ", [&](std::string_view part) {
    if (!part.empty()) out.push_back(AvalonScalar(part));
  });
  return out;
}

}  // namespace

Json AvalonScalar(std::string_view text) {
  auto number = GoParseFloat(text);
  if (!number) return std::string(text);
  const double v = *number;
  // Whole numbers inside the 64-bit range are integers; 2^63 itself is not representable.
  if (std::isfinite(v) && v == std::trunc(v) && v >= -9223372036854775808.0 &&
      v < 9223372036854775808.0) {
    return static_cast<int64_t>(v);
  }
  return v;
}

Json avalonEncoder(std::string_view text) {
  Json out = Json::object();
  ForEachPiece(text, "] ", [&](std::string_view entry) {
    const size_t open = entry.find('[');
    if (open == std::string_view::npos) return;
    std::string_view value = entry.substr(open + 1);
    // Only the last entry still carries its closing bracket.
    if (!value.empty() && value.back() == ']') value.remove_suffix(1);
    Json typed;
    if (value.find(", ") != std::string_view::npos || value.find(": ") != std::string_view::npos) {
      typed = MapValue(value);
    } else if (value.find(' ') == std::string_view::npos) {
      typed = AvalonScalar(value);
    } else {
      typed = ListValue(value);
    }
    out[std::string(entry.substr(0, open))] = std::move(typed);
  });
  return out;
}

Task<Result<JsonRef>> AvalonAscset(Cgminer& c, std::string parameter) {
  const Json parameters{{"parameter", std::move(parameter)}};
  co_return co_await c.sendReadCGminerCommand("ascset", parameters);
}

Result<std::optional<std::string>> AvalonMessage(const Json& reply) {
  const Json* status = Member(reply, "STATUS");
  if (status == nullptr || !status->is_array()) return Fail("STATUS not found or empty");
  if (status->empty() || !status->front().is_object()) {
    return Fail("STATUS array not found or empty");
  }
  return TextOf(Member(status->front(), "Msg"));
}

bool AvalonBreaksFields(std::string_view value, std::string_view separators) {
  for (char ch : value) {
    const auto u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u == 0x7f || separators.find(ch) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace velmora::device::cgminer
