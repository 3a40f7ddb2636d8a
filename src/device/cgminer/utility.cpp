#include "device/cgminer/utility.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include "util/text.hpp"

namespace velmora::device::cgminer {

const Json* Member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> TextOf(const Json* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<double> NumberOf(const Json* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<std::string> TextOrFixed(const Json* v) {
  if (auto t = TextOf(v)) return t;
  if (auto n = NumberOf(v)) return util::FormatFloatF(*n);
  return std::nullopt;
}

namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// digits [. digits] [e [sign] digits] with at least one mantissa digit.
bool DecimalSyntax(std::string_view s) {
  size_t i = 0;
  size_t digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

}  // namespace

std::string GoQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (u < 0x20 || u == 0x7f) {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

Result<double> GoParseFloat(std::string_view s) {
  auto failure = [&](const char* why) {
    return Fail("strconv.ParseFloat: parsing " + GoQuote(s) + ": " + why);
  };
  std::string_view rest = s;
  bool negative = false;
  bool signed_text = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    signed_text = true;
    rest.remove_prefix(1);
  }
  if (util::EqualFoldAscii(rest, "inf") || util::EqualFoldAscii(rest, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  // Go takes "nan" only without a sign.
  if (!signed_text && util::EqualFoldAscii(rest, "nan"))
    return std::numeric_limits<double>::quiet_NaN();
  if (!DecimalSyntax(rest)) return failure("invalid syntax");

  double value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // from_chars refuses both ends; Go only refuses overflow and rounds underflow to zero.
    const std::string copy(rest);
    errno = 0;
    value = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(value)) {
      return tl::unexpected<Error>(
          Error("strconv.ParseFloat: parsing " + GoQuote(s) + ": value out of range"));
    }
  } else if (ec != std::errc() || end != rest.data() + rest.size()) {
    return failure("invalid syntax");
  }
  return negative ? -value : value;
}

std::optional<int64_t> GoAtoi(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), IsDigit)) return std::nullopt;
  std::string_view text = !s.empty() && s.front() == '+' ? s.substr(1) : s;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

int64_t TruncToInt64(double v) {
  if (std::isnan(v)) return 0;
  // 2^63 is exactly representable; everything at or beyond it is clamped.
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

int16_t TruncToInt16(double v) {
  const int64_t whole = TruncToInt64(v);
  if (whole > std::numeric_limits<int16_t>::max()) return std::numeric_limits<int16_t>::max();
  if (whole < std::numeric_limits<int16_t>::min()) return std::numeric_limits<int16_t>::min();
  return static_cast<int16_t>(whole);
}

std::string ChainsText(const std::vector<Chain>& chains) {
  std::string out = "[";
  for (size_t i = 0; i < chains.size(); ++i) {
    const Chain& c = chains[i];
    if (i > 0) out += ' ';
    out += '{';
    out += util::SprintLine(c.Index, c.Rate, c.Voltage, c.Freq, c.Consumption, c.HWErrors,
                            c.TempBoard, c.TempChip);
    out += '}';
  }
  out += ']';
  return out;
}

void StdoutLine(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

util::GoValue ErrValue(const Status& s) {
  if (s) return util::GoValue();
  return util::GoValue(s.error());
}

}  // namespace velmora::device::cgminer
