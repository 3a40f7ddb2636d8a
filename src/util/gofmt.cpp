#include "util/gofmt.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace velmora::util {
namespace {

constexpr char32_t kRuneError = 0xFFFD;
constexpr char32_t kMaxRune = 0x10FFFF;
constexpr const char* kLowerDigits = "0123456789abcdefx";
constexpr const char* kUpperDigits = "0123456789ABCDEFX";
// Widths and precisions above this are treated as malformed, as Go does.
constexpr int kMaxNum = 1000000;

// ---- UTF-8 -----------------------------------------------------------------------------------

// Decodes the rune at s[i] by Go's utf8.DecodeRune rules: an invalid or truncated sequence yields
// (U+FFFD, 1) so that each bad byte is handled on its own.
size_t DecodeRune(std::string_view s, size_t i, char32_t* rune) {
  auto b = [&](size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
  const unsigned c = b(i);
  const size_t n = s.size() - i;
  auto cont = [&](size_t k, unsigned lo, unsigned hi) { return b(k) >= lo && b(k) <= hi; };
  *rune = kRuneError;
  if (c < 0x80) {
    *rune = c;
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF) {
    if (n < 2 || !cont(i + 1, 0x80, 0xBF)) return 1;
    *rune = ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = c == 0xED ? 0x9F : 0xBF;
    if (n < 3 || !cont(i + 1, lo, hi) || !cont(i + 2, 0x80, 0xBF)) return 1;
    *rune = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
    if (n < 4 || !cont(i + 1, lo, hi) || !cont(i + 2, 0x80, 0xBF) || !cont(i + 3, 0x80, 0xBF)) {
      return 1;
    }
    *rune = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
            (b(i + 3) & 0x3F);
    return 4;
  }
  return 1;
}

bool ValidRune(char32_t r) {
  return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF);
}

// Appends r as UTF-8; surrogates and out-of-range values become U+FFFD like utf8.AppendRune.
void AppendRune(std::string& out, char32_t r) {
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Number of runes, each invalid byte counting as one (widths are measured in runes).
int RuneCount(std::string_view s) {
  int n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    char32_t r;
    i += DecodeRune(s, i, &r);
  }
  return n;
}

// Approximates unicode.IsPrint without Unicode tables: controls, format characters, separators
// other than the ASCII space, private use, surrogates and noncharacters are not printable.
// Unassigned code points inside the covered blocks are treated as printable.
bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA1 || r == 0xAD) return false;
  if (!ValidRune(r)) return false;
  if (r == 0x034F || r == 0x061C || r == 0x06DD || r == 0x070F || r == 0x1680 || r == 0x180E ||
      r == 0x3000 || r == 0xFEFF || r == 0x110BD) {
    return false;
  }
  if ((r >= 0x0600 && r <= 0x0605) || (r >= 0x2000 && r <= 0x200F) ||
      (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F) ||
      (r >= 0xE000 && r <= 0xF8FF) || (r >= 0xFDD0 && r <= 0xFDEF) ||
      (r >= 0xFFF9 && r <= 0xFFFB) || (r >= 0x1D173 && r <= 0x1D17A)) {
    return false;
  }
  if ((r & 0xFFFE) == 0xFFFE) return false;       // U+xFFFE, U+xFFFF
  if (r >= 0x40000 && r < 0xE0100) return false;  // unassigned planes and tag characters
  if (r > 0xE01EF) return false;                  // private use planes
  return true;
}

// ---- strconv ---------------------------------------------------------------------------------

void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (ascii_only ? (r < 0x80 && IsPrint(r)) : IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    out.push_back(kLowerDigits[(r >> 4) & 0xF]);
    out.push_back(kLowerDigits[r & 0xF]);
    return;
  }
  if (!ValidRune(r)) r = kRuneError;
  const int digits = r < 0x10000 ? 4 : 8;
  out += r < 0x10000 ? "\\u" : "\\U";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kLowerDigits[(r >> shift) & 0xF]);
  }
}

// strconv.Quote / QuoteToASCII: each invalid byte is written as \xhh.
std::string Quote(std::string_view s, bool ascii_only) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    const size_t n = DecodeRune(s, i, &r);
    if (n == 1 && r == kRuneError) {
      const auto c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kLowerDigits[c >> 4]);
      out.push_back(kLowerDigits[c & 0xF]);
    } else {
      AppendEscapedRune(out, r, '"', ascii_only);
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

// strconv.QuoteRune / QuoteRuneToASCII.
std::string QuoteRune(char32_t r, bool ascii_only) {
  if (!ValidRune(r)) r = kRuneError;
  std::string out = "'";
  AppendEscapedRune(out, r, '\'', ascii_only);
  out.push_back('\'');
  return out;
}

// strconv.CanBackquote.
bool CanBackquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    const size_t n = DecodeRune(s, i, &r);
    i += n;
    if (n > 1) {
      if (r == 0xFEFF) return false;
      continue;
    }
    if (r == kRuneError) return false;
    if ((r < ' ' && r != '\t') || r == '`' || r == 0x7F) return false;
  }
  return true;
}

// Shortest round-trip decimal digits of a value: value = 0.d × 10^dp.
struct Digits {
  bool neg = false;
  std::string d;  // "0" for zero
  int dp = 0;
};

template <class F>
Digits ShortestDigits(F x) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  Digits out;
  if (!s.empty() && s[0] == '-') {
    out.neg = true;
    s.remove_prefix(1);
  }
  const size_t e = s.find('e');
  int exp = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  for (char c : s.substr(0, e)) {
    if (c != '.') out.d.push_back(c);
  }
  while (out.d.size() > 1 && out.d.back() == '0') out.d.pop_back();
  out.dp = out.d == "0" ? 0 : exp + 1;
  return out;
}

// %e layout of shortest digits: d.ddde±dd.
std::string LayoutE(const Digits& g, char e = 'e') {
  std::string s = g.neg ? "-" : "";
  s.push_back(g.d[0]);
  if (g.d.size() > 1) {
    s.push_back('.');
    s.append(g.d, 1);
  }
  const int exp = g.d == "0" ? 0 : g.dp - 1;
  s.push_back(e);
  s.push_back(exp < 0 ? '-' : '+');
  const int a = exp < 0 ? -exp : exp;
  if (a < 10) s.push_back('0');
  s += std::to_string(a);
  return s;
}

// %f layout of shortest digits: padded with zeros, never the exact binary expansion.
std::string LayoutF(const Digits& g) {
  std::string s = g.neg ? "-" : "";
  const int nd = g.d == "0" ? 0 : static_cast<int>(g.d.size());
  if (g.dp <= 0) {
    s += "0";
  } else {
    for (int i = 0; i < g.dp; ++i) s.push_back(i < nd ? g.d[static_cast<size_t>(i)] : '0');
  }
  if (nd > g.dp) {
    s.push_back('.');
    for (int j = g.dp; j < nd; ++j) {
      s.push_back(j >= 0 ? g.d[static_cast<size_t>(j)] : '0');
    }
  }
  return s;
}

// %g with the shortest digits: Go decides with precision 6, so exponents < -4 or >= 6 use %e.
std::string LayoutG(const Digits& g, char e = 'e') {
  if (g.d == "0") return g.neg ? "-0" : "0";
  const int exp = g.dp - 1;
  if (exp < -4 || exp >= 6) return LayoutE(g, e);
  return LayoutF(g);
}

// Mantissa and binary exponent as strconv sees them: value = mant × 2^(exp - mantbits).
struct Binary {
  bool neg;
  uint64_t mant;
  int exp;
  int mantbits;
};

Binary Decompose(double v, int bit_size) {
  Binary b{};
  int expbits = 0, bias = 0;
  uint64_t bits = 0;
  if (bit_size == 32) {
    bits = std::bit_cast<uint32_t>(static_cast<float>(v));
    b.mantbits = 23, expbits = 8, bias = -127;
    b.neg = (bits >> 31) != 0;
  } else {
    bits = std::bit_cast<uint64_t>(v);
    b.mantbits = 52, expbits = 11, bias = -1023;
    b.neg = (bits >> 63) != 0;
  }
  b.exp = static_cast<int>((bits >> b.mantbits) & ((uint64_t{1} << expbits) - 1));
  b.mant = bits & ((uint64_t{1} << b.mantbits) - 1);
  if (b.exp == 0) {
    b.exp = 1;  // subnormal
  } else {
    b.mant |= uint64_t{1} << b.mantbits;
  }
  b.exp += bias;
  return b;
}

// %b: decimal mantissa, 'p', binary exponent.
std::string FormatFloatB(double v, int bit_size) {
  const Binary b = Decompose(v, bit_size);
  const int exp = b.exp - b.mantbits;
  return std::string(b.neg ? "-" : "") + std::to_string(b.mant) + "p" + (exp >= 0 ? "+" : "") +
         std::to_string(exp);
}

// %x: -0x1.hhhhp±dd, rounded to `prec` hex digits (ties to even) when prec is 0..14.
std::string FormatFloatX(double v, int bit_size, int prec, bool upper) {
  Binary b = Decompose(v, bit_size);
  uint64_t mant = b.mant;
  int exp = mant == 0 ? 0 : b.exp;
  mant <<= 60 - b.mantbits;
  while (mant != 0 && (mant & (uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    --exp;
  }
  if (prec >= 0 && prec < 15) {
    const unsigned shift = static_cast<unsigned>(prec) * 4;
    const uint64_t extra = (mant << shift) & ((uint64_t{1} << 60) - 1);
    mant >>= 60 - shift;
    if ((extra | (mant & 1)) > (uint64_t{1} << 59)) ++mant;
    mant <<= 60 - shift;
    if ((mant & (uint64_t{1} << 61)) != 0) {
      mant >>= 1;
      ++exp;
    }
  }
  const char* hex = upper ? kUpperDigits : kLowerDigits;
  std::string s = b.neg ? "-" : "";
  s.push_back('0');
  s.push_back(upper ? 'X' : 'x');
  s.push_back(static_cast<char>('0' + ((mant >> 60) & 1)));
  mant <<= 4;
  if (prec < 0 && mant != 0) {
    s.push_back('.');
    while (mant != 0) {
      s.push_back(hex[(mant >> 60) & 15]);
      mant <<= 4;
    }
  } else if (prec > 0) {
    s.push_back('.');
    for (int i = 0; i < prec; ++i) {
      s.push_back(hex[(mant >> 60) & 15]);
      mant <<= 4;
    }
  }
  s.push_back(upper ? 'P' : 'p');
  s.push_back(exp < 0 ? '-' : '+');
  const int a = exp < 0 ? -exp : exp;
  if (a < 10) s.push_back('0');
  s += std::to_string(a);
  return s;
}

// Exactly rounded fixed/scientific/general form with an explicit precision.
std::string ToCharsPrecision(double v, std::chars_format fmt, int prec) {
  std::string buf(static_cast<size_t>(prec) + 400, '\0');
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, fmt, prec);
  if (r.ec != std::errc()) return "";
  buf.resize(static_cast<size_t>(r.ptr - buf.data()));
  return buf;
}

// strconv.FormatFloat(v, fmt, prec, bitSize).
std::string StrconvFloat(double v, char fmt, int prec, int bit_size) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  const bool upper = fmt == 'E' || fmt == 'G' || fmt == 'X';
  if (fmt == 'b') return FormatFloatB(v, bit_size);
  if (fmt == 'x' || fmt == 'X') return FormatFloatX(v, bit_size, prec, upper);
  if (prec < 0) {
    const Digits g = bit_size == 32 ? ShortestDigits(static_cast<float>(v)) : ShortestDigits(v);
    switch (fmt) {
      case 'e':
      case 'E':
        return LayoutE(g, upper ? 'E' : 'e');
      case 'f':
        return LayoutF(g);
      default:
        return LayoutG(g, upper ? 'E' : 'e');
    }
  }
  std::string s;
  switch (fmt) {
    case 'e':
    case 'E':
      s = ToCharsPrecision(v, std::chars_format::scientific, prec);
      break;
    case 'f':
      s = ToCharsPrecision(v, std::chars_format::fixed, prec);
      break;
    default:
      s = ToCharsPrecision(v, std::chars_format::general, prec == 0 ? 1 : prec);
      break;
  }
  if (upper) {
    for (char& c : s) {
      if (c == 'e') c = 'E';
    }
  }
  return s;
}

// ---- fmt -------------------------------------------------------------------------------------

struct Flags {
  bool wid_present = false;
  bool prec_present = false;
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  bool plus_v = false;   // %+v
  bool sharp_v = false;  // %#v
  int wid = 0;
  int prec = 0;
};

const char* TypeName(const GoValue& v) {
  switch (v.storage().index()) {
    case 0:
      return "<nil>";
    case 1:
      return "bool";
    case 2:
      return "int";
    case 3:
      return "uint";
    case 4:
      return "float64";
    case 5:
      return "float32";
    case 6:
      return "string";
    case 7:
      return "*errors.errorString";
    default:
      return "[]interface {}";
  }
}

// One formatting run: the output buffer, the current verb's flags, and Go's printer state.
class Printer {
 public:
  std::string out;
  Flags f;
  // Index of the first error operand consumed by %w, or -1.
  int wrapped = -1;

  void DoPrintf(std::string_view format, const std::vector<GoValue>& a);

  void DoPrint(const std::vector<GoValue>& a) {
    bool prev_string = false;
    for (size_t i = 0; i < a.size(); ++i) {
      const bool is_string = a[i].is_string();
      if (i > 0 && !is_string && !prev_string) out.push_back(' ');
      PrintArg(a[i], 'v');
      prev_string = is_string;
    }
  }

  void DoPrintLine(const std::vector<GoValue>& a) {
    for (size_t i = 0; i < a.size(); ++i) {
      if (i > 0) out.push_back(' ');
      PrintArg(a[i], 'v');
    }
  }

  // A top-level operand.
  void PrintArg(const GoValue& v, char32_t verb) {
    if (std::holds_alternative<std::monostate>(v.storage())) {
      if (verb == 'T' || verb == 'v') {
        PadString("<nil>");
      } else {
        BadVerb(verb, nullptr);
      }
      return;
    }
    if (verb == 'T') {
      FmtS(TypeName(v));
      return;
    }
    if (verb == 'p') {  // there are no addresses to show
      BadVerb(verb, &v);
      return;
    }
    PrintValue(v, verb, 0);
  }

 private:
  bool erroring_ = false;

  // ---- padding ----
  void WritePadding(int n) {
    if (n <= 0) return;
    out.append(static_cast<size_t>(n), f.zero && !f.minus ? '0' : ' ');
  }
  void PadString(std::string_view s) {
    if (!f.wid_present || f.wid == 0) {
      out += s;
      return;
    }
    const int width = f.wid - RuneCount(s);
    if (!f.minus) {
      WritePadding(width);
      out += s;
    } else {
      out += s;
      WritePadding(width);
    }
  }
  // Pads without zero filling (numbers that already placed their zeros, quoted runes...).
  void PadNoZero(std::string_view s) {
    const bool z = f.zero;
    f.zero = false;
    PadString(s);
    f.zero = z;
  }

  // ---- primitive formats ----
  void FmtInteger(uint64_t u, int base, bool is_signed, char32_t verb, const char* digits) {
    const bool negative = is_signed && static_cast<int64_t>(u) < 0;
    if (negative) u = 0 - u;
    int prec = 0;
    if (f.prec_present) {
      prec = f.prec;
      if (prec == 0 && u == 0) {  // "%.0d" of zero prints nothing but the padding
        const bool z = f.zero;
        f.zero = false;
        WritePadding(f.wid);
        f.zero = z;
        return;
      }
    } else if (f.zero && !f.minus && f.wid_present) {
      prec = f.wid;
      if (negative || f.plus || f.space) --prec;  // room for the sign
    }
    std::string rev;  // digits, least significant first
    const auto b = static_cast<uint64_t>(base);
    do {
      rev.push_back(digits[u % b]);
      u /= b;
    } while (u != 0);
    while (static_cast<int>(rev.size()) < prec) rev.push_back('0');
    if (f.sharp) {
      if (base == 2) {
        rev += "b0";
      } else if (base == 8 && rev.back() != '0') {
        rev.push_back('0');
      } else if (base == 16) {
        rev.push_back(digits[16]);
        rev.push_back('0');
      }
    }
    if (verb == 'O') rev += "o0";
    if (negative) {
      rev.push_back('-');
    } else if (f.plus) {
      rev.push_back('+');
    } else if (f.space) {
      rev.push_back(' ');
    }
    PadNoZero(std::string(rev.rbegin(), rev.rend()));
  }

  void FmtUnicode(uint64_t u) {
    int prec = 4;
    if (f.prec_present && f.prec > 4) prec = f.prec;
    std::string hex;
    for (uint64_t x = u;; x >>= 4) {
      hex.insert(hex.begin(), kUpperDigits[x & 0xF]);
      if (x < 16) break;
    }
    std::string s = "U+";
    if (static_cast<int>(hex.size()) < prec) s.append(static_cast<size_t>(prec) - hex.size(), '0');
    s += hex;
    if (f.sharp && u <= kMaxRune && IsPrint(static_cast<char32_t>(u))) {
      s += " '";
      AppendRune(s, static_cast<char32_t>(u));
      s += "'";
    }
    PadNoZero(s);
  }

  void FmtC(uint64_t c) {
    std::string s;
    AppendRune(s, c > kMaxRune ? kRuneError : static_cast<char32_t>(c));
    PadString(s);
  }

  void FmtQc(uint64_t c) {
    PadString(QuoteRune(c > kMaxRune ? kRuneError : static_cast<char32_t>(c), f.plus));
  }

  std::string_view Truncate(std::string_view s) const {
    if (!f.prec_present) return s;
    int n = f.prec;
    for (size_t i = 0; i < s.size();) {
      if (--n < 0) return s.substr(0, i);
      char32_t r;
      i += DecodeRune(s, i, &r);
    }
    return s;
  }

  void FmtS(std::string_view s) { PadString(Truncate(s)); }

  void FmtSx(std::string_view s, const char* digits) {
    size_t length = s.size();
    if (f.prec_present && static_cast<size_t>(f.prec) < length)
      length = static_cast<size_t>(f.prec);
    int width = 2 * static_cast<int>(length);
    if (width > 0) {
      if (f.space) {
        if (f.sharp) width *= 2;
        width += static_cast<int>(length) - 1;
      } else if (f.sharp) {
        width += 2;
      }
    } else {
      if (f.wid_present) WritePadding(f.wid);
      return;
    }
    if (f.wid_present && f.wid > width && !f.minus) WritePadding(f.wid - width);
    if (f.sharp) {
      out.push_back('0');
      out.push_back(digits[16]);
    }
    for (size_t i = 0; i < length; ++i) {
      if (f.space && i > 0) {
        out.push_back(' ');
        if (f.sharp) {
          out.push_back('0');
          out.push_back(digits[16]);
        }
      }
      const auto c = static_cast<unsigned char>(s[i]);
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0xF]);
    }
    if (f.wid_present && f.wid > width && f.minus) WritePadding(f.wid - width);
  }

  void FmtQ(std::string_view s) {
    s = Truncate(s);
    if (f.sharp && CanBackquote(s)) {
      PadString("`" + std::string(s) + "`");
      return;
    }
    PadString(Quote(s, f.plus));
  }

  void FmtFloat(double v, int size, char verb, int prec) {
    if (f.prec_present) prec = f.prec;
    std::string num = StrconvFloat(v, verb, prec, size);
    if (num[0] != '-' && num[0] != '+') num.insert(num.begin(), '+');
    if (f.space && num[0] == '+' && !f.plus) num[0] = ' ';
    if (num[1] == 'I' || num[1] == 'N') {  // never zero-padded; NaN's sign only when asked
      if (num[1] == 'N' && !f.space && !f.plus) num.erase(0, 1);
      PadNoZero(num);
      return;
    }
    if (f.sharp && verb != 'b') ApplySharp(num, verb, prec);
    if (f.plus || num[0] != '+') {
      if (f.zero && !f.minus && f.wid_present && f.wid > static_cast<int>(num.size())) {
        out.push_back(num[0]);
        WritePadding(f.wid - static_cast<int>(num.size()));
        out.append(num, 1);
        return;
      }
      PadString(num);
      return;
    }
    PadString(std::string_view(num).substr(1));
  }

  // The '#' flag: always a decimal point, and %g/%x keep their trailing zeros.
  static void ApplySharp(std::string& num, char verb, int prec) {
    int digits = 0;
    if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'x') digits = prec == -1 ? 6 : prec;
    std::string tail;
    bool has_point = false;
    bool nonzero = false;
    for (size_t i = 1; i < num.size(); ++i) {
      const char c = num[i];
      if (c == '.') {
        has_point = true;
      } else if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
        tail = num.substr(i);
        num.resize(i);
        break;
      } else {
        if (c != '0') nonzero = true;
        if (nonzero) --digits;
      }
    }
    if (!has_point) {
      if (num.size() == 2 && num[1] == '0') --digits;  // a lone leading zero counts once
      num.push_back('.');
    }
    for (; digits > 0; --digits) num.push_back('0');
    num += tail;
  }

  // ---- operand kinds ----
  void BadVerb(char32_t verb, const GoValue* v) {
    erroring_ = true;
    out += "%!";
    AppendRune(out, verb);
    out.push_back('(');
    if (v == nullptr) {
      out += "<nil>";
    } else {
      out += TypeName(*v);
      out.push_back('=');
      PrintArg(*v, 'v');
    }
    out.push_back(')');
    erroring_ = false;
  }

  void FmtBool(bool b, char32_t verb, const GoValue& v) {
    if (verb == 't' || verb == 'v') {
      PadString(b ? "true" : "false");
    } else {
      BadVerb(verb, &v);
    }
  }

  void FmtIntegerVerb(uint64_t u, bool is_signed, char32_t verb, const GoValue& v) {
    switch (verb) {
      case 'v':
        if (f.sharp_v && !is_signed) {
          const bool sharp = f.sharp;
          f.sharp = true;
          FmtInteger(u, 16, false, 'v', kLowerDigits);
          f.sharp = sharp;
        } else {
          FmtInteger(u, 10, is_signed, verb, kLowerDigits);
        }
        break;
      case 'd':
        FmtInteger(u, 10, is_signed, verb, kLowerDigits);
        break;
      case 'b':
        FmtInteger(u, 2, is_signed, verb, kLowerDigits);
        break;
      case 'o':
      case 'O':
        FmtInteger(u, 8, is_signed, verb, kLowerDigits);
        break;
      case 'x':
        FmtInteger(u, 16, is_signed, verb, kLowerDigits);
        break;
      case 'X':
        FmtInteger(u, 16, is_signed, verb, kUpperDigits);
        break;
      case 'c':
        FmtC(u);
        break;
      case 'q':
        FmtQc(u);
        break;
      case 'U':
        FmtUnicode(u);
        break;
      default:
        BadVerb(verb, &v);
    }
  }

  void FmtFloatVerb(double d, int size, char32_t verb, const GoValue& v) {
    switch (verb) {
      case 'v':
        FmtFloat(d, size, 'g', -1);
        break;
      case 'b':
      case 'g':
      case 'G':
      case 'x':
      case 'X':
        FmtFloat(d, size, static_cast<char>(verb), -1);
        break;
      case 'f':
      case 'e':
      case 'E':
        FmtFloat(d, size, static_cast<char>(verb), 6);
        break;
      case 'F':
        FmtFloat(d, size, 'f', 6);
        break;
      default:
        BadVerb(verb, &v);
    }
  }

  void FmtStringVerb(std::string_view s, char32_t verb, const GoValue& v) {
    switch (verb) {
      case 'v':
        if (f.sharp_v) {
          FmtQ(s);
        } else {
          FmtS(s);
        }
        break;
      case 's':
        FmtS(s);
        break;
      case 'x':
        FmtSx(s, kLowerDigits);
        break;
      case 'X':
        FmtSx(s, kUpperDigits);
        break;
      case 'q':
        FmtQ(s);
        break;
      default:
        BadVerb(verb, &v);
    }
  }

  // An error: its message for the text verbs; otherwise Go falls back to the value behind the
  // error (a pointer to a struct holding the message).
  void FmtError(const Error& e, char32_t verb) {
    const GoValue msg(e.message());
    if (!erroring_) {
      if (f.sharp_v) {
        out += "&errors.errorString{s:";
        out += Quote(e.message(), false);
        out += "}";
        return;
      }
      if (verb == 'w') verb = 'v';
      if (verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q') {
        FmtStringVerb(e.message(), verb, msg);
        return;
      }
    }
    out += "&{";
    FmtStringVerb(e.message(), verb, msg);
    out += "}";
  }

  void PrintValue(const GoValue& v, char32_t verb, int depth) {
    const auto& s = v.storage();
    switch (s.index()) {
      case 0:  // a nil element of a list
        out += f.sharp_v ? "interface {}(nil)" : "<nil>";
        break;
      case 1:
        FmtBool(std::get<bool>(s), verb, v);
        break;
      case 2:
        FmtIntegerVerb(static_cast<uint64_t>(std::get<int64_t>(s)), true, verb, v);
        break;
      case 3:
        FmtIntegerVerb(std::get<uint64_t>(s), false, verb, v);
        break;
      case 4:
        FmtFloatVerb(std::get<double>(s), 64, verb, v);
        break;
      case 5:
        FmtFloatVerb(static_cast<double>(std::get<Float32>(s).value), 32, verb, v);
        break;
      case 6:
        FmtStringVerb(std::get<std::string>(s), verb, v);
        break;
      case 7:
        FmtError(std::get<Error>(s), verb);
        break;
      default: {
        if (verb == 'w' && !erroring_) {  // only an error can be wrapped
          BadVerb(verb, &v);
          break;
        }
        const auto& list = std::get<GoValue::List>(s);
        out += f.sharp_v ? "[]interface {}{" : "[";
        for (size_t i = 0; i < list.size(); ++i) {
          if (i > 0) out += f.sharp_v ? ", " : " ";
          PrintValue(list[i], verb, depth + 1);
        }
        out += f.sharp_v ? "}" : "]";
      }
    }
  }
};

// Parses a decimal number at format[i..end); too large a number counts as malformed and
// consumes the rest of the format, as in Go.
bool ParseNum(std::string_view format, size_t& i, size_t end, int& num) {
  num = 0;
  bool is_num = false;
  if (i >= end) return false;
  for (; i < end && format[i] >= '0' && format[i] <= '9'; ++i) {
    if (num > kMaxNum) {
      num = 0;
      i = end;
      return false;
    }
    num = num * 10 + (format[i] - '0');
    is_num = true;
  }
  return is_num;
}

// An explicit operand index "[n]" at format[i]. Returns whether one was present.
struct ArgIndex {
  bool found = false;
  bool good = true;
};

ArgIndex ParseArgIndex(std::string_view format, size_t& i, size_t& arg_num, size_t num_args,
                       bool& reordered) {
  ArgIndex res;
  if (i >= format.size() || format[i] != '[') return res;
  reordered = true;
  // Find the closing bracket.
  size_t close = i + 1;
  while (close < format.size() && format[close] != ']') ++close;
  if (format.size() - i < 3 || close >= format.size()) {
    ++i;  // no index: skip the bracket only
    res.good = false;
    return res;
  }
  size_t j = i + 1;
  int n = 0;
  const bool ok = ParseNum(format, j, close, n) && j == close;
  i = close + 1;
  res.found = ok;
  if (ok && n >= 1 && static_cast<size_t>(n) <= num_args) {
    arg_num = static_cast<size_t>(n - 1);
  } else {
    res.good = false;
  }
  return res;
}

// An operand used as a width or precision ("*"): only integers qualify.
bool IntFromArg(const std::vector<GoValue>& a, size_t& arg_num, int& num) {
  num = 0;
  if (arg_num >= a.size()) return false;
  const auto& s = a[arg_num].storage();
  bool is_int = false;
  if (const auto* i = std::get_if<int64_t>(&s)) {
    num = static_cast<int>(*i);
    is_int = *i >= -kMaxNum && *i <= kMaxNum;
  } else if (const auto* u = std::get_if<uint64_t>(&s)) {
    num = static_cast<int>(*u);
    is_int = *u <= static_cast<uint64_t>(kMaxNum);
  }
  ++arg_num;
  if (!is_int) num = 0;
  return is_int;
}

void Printer::DoPrintf(std::string_view format, const std::vector<GoValue>& a) {
  const size_t end = format.size();
  size_t arg_num = 0;
  bool after_index = false;
  bool reordered = false;
  for (size_t i = 0; i < end;) {
    bool good_arg_num = true;
    const size_t lasti = i;
    while (i < end && format[i] != '%') ++i;
    out.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    ++i;  // the '%'

    f = Flags{};
    for (; i < end; ++i) {
      const char c = format[i];
      if (c == '#') {
        f.sharp = true;
      } else if (c == '0') {
        f.zero = true;
      } else if (c == '+') {
        f.plus = true;
      } else if (c == '-') {
        f.minus = true;
      } else if (c == ' ') {
        f.space = true;
      } else {
        break;
      }
    }

    ArgIndex idx = ParseArgIndex(format, i, arg_num, a.size(), reordered);
    after_index = idx.found;
    good_arg_num = good_arg_num && idx.good;

    if (i < end && format[i] == '*') {
      ++i;
      f.wid_present = IntFromArg(a, arg_num, f.wid);
      if (!f.wid_present) out += "%!(BADWIDTH)";
      if (f.wid < 0) {  // a negative width means left alignment
        f.wid = -f.wid;
        f.minus = true;
        f.zero = false;
      }
      after_index = false;
    } else {
      f.wid_present = ParseNum(format, i, end, f.wid);
      if (after_index && f.wid_present) good_arg_num = false;  // "%[3]2d"
    }

    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (after_index) good_arg_num = false;  // "%[3].2d"
      idx = ParseArgIndex(format, i, arg_num, a.size(), reordered);
      after_index = idx.found;
      good_arg_num = good_arg_num && idx.good;
      if (i < end && format[i] == '*') {
        ++i;
        f.prec_present = IntFromArg(a, arg_num, f.prec);
        if (f.prec < 0) {
          f.prec = 0;
          f.prec_present = false;
        }
        if (!f.prec_present) out += "%!(BADPREC)";
        after_index = false;
      } else {
        f.prec_present = ParseNum(format, i, end, f.prec);
        if (!f.prec_present) {
          f.prec = 0;
          f.prec_present = true;
        }
      }
    }

    if (!after_index) {
      idx = ParseArgIndex(format, i, arg_num, a.size(), reordered);
      after_index = idx.found;
      good_arg_num = good_arg_num && idx.good;
    }

    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }

    char32_t verb;
    i += DecodeRune(format, i, &verb);

    if (verb == '%') {  // takes no operand and ignores width and precision
      out.push_back('%');
      continue;
    }
    if (!good_arg_num) {
      out += "%!";
      AppendRune(out, verb);
      out += "(BADINDEX)";
      continue;
    }
    if (arg_num >= a.size()) {
      out += "%!";
      AppendRune(out, verb);
      out += "(MISSING)";
      continue;
    }
    if (verb == 'w' && wrapped < 0 && std::holds_alternative<Error>(a[arg_num].storage())) {
      wrapped = static_cast<int>(arg_num);
    }
    if (verb == 'v' || verb == 'w') {
      f.sharp_v = f.sharp;
      f.sharp = false;
      f.plus_v = f.plus;
      f.plus = false;
    }
    PrintArg(a[arg_num], verb);
    ++arg_num;
  }

  if (!reordered && arg_num < a.size()) {
    f = Flags{};
    out += "%!(EXTRA ";
    for (size_t k = arg_num; k < a.size(); ++k) {
      if (k > arg_num) out += ", ";
      if (std::holds_alternative<std::monostate>(a[k].storage())) {
        out += "<nil>";
      } else {
        out += TypeName(a[k]);
        out.push_back('=');
        PrintArg(a[k], 'v');
      }
    }
    out.push_back(')');
  }
}

}  // namespace

std::string FormatFloatV(double v) {
  return StrconvFloat(v, 'g', -1, 64);
}

std::string FormatFloat32V(float v) {
  return StrconvFloat(static_cast<double>(v), 'g', -1, 32);
}

std::string FormatFloatF(double v, int precision) {
  return StrconvFloat(v, 'f', precision < 0 ? 6 : precision, 64);
}

namespace {
// encoding/json's float layout: %f with shortest digits, %e outside [1e-6, 1e21), "e-07" as "e-7".
std::string JsonNumber(const Digits& g, bool exp_form) {
  if (!exp_form) return LayoutF(g);
  std::string s = LayoutE(g);
  const size_t n = s.size();
  if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  return s;
}
}  // namespace

Result<std::string> JsonFloat64(double v) {
  if (!std::isfinite(v)) return Fail("json: unsupported value: " + FormatFloatV(v));
  const double a = std::fabs(v);
  return JsonNumber(ShortestDigits(v), a != 0 && (a < 1e-6 || a >= 1e21));
}

Result<std::string> JsonFloat32(float v) {
  if (!std::isfinite(v)) return Fail("json: unsupported value: " + FormatFloat32V(v));
  const float a = std::fabs(v);
  return JsonNumber(ShortestDigits(v), a != 0 && (a < 1e-6f || a >= 1e21f));
}

double Float32AsDouble(float v) {
  if (!std::isfinite(v)) return static_cast<double>(v);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return d;
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t r;
    const size_t n = DecodeRune(s, i, &r);
    if (n == 1 && r == kRuneError) return false;
    i += n;
  }
  return true;
}

std::string SanitizeUtf8(std::string_view s) {
  if (ValidUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    const size_t n = DecodeRune(s, i, &r);
    if (n == 1 && r == kRuneError) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string JsonQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    // Runs of bytes that need no escape go in one piece.
    size_t plain = i;
    while (plain < s.size()) {
      const auto b = static_cast<unsigned char>(s[plain]);
      if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&') break;
      ++plain;
    }
    if (plain > i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(kLowerDigits[c >> 4]);
            out.push_back(kLowerDigits[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    char32_t r;
    const size_t n = DecodeRune(s, i, &r);
    if (n == 1 && r == kRuneError) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string FormatV(const GoValue& v) {
  Printer p;
  p.PrintArg(v, 'v');
  return std::move(p.out);
}

std::string SprintfV(std::string_view format, const std::vector<GoValue>& args) {
  Printer p;
  p.DoPrintf(format, args);
  return std::move(p.out);
}

Error ErrorfV(std::string_view format, const std::vector<GoValue>& args) {
  Printer p;
  p.DoPrintf(format, args);
  if (p.wrapped < 0) return Error(std::move(p.out));
  const auto& cause = std::get<Error>(args[static_cast<size_t>(p.wrapped)].storage());
  return Error::WithCause(std::move(p.out), cause);
}

std::string SprintV(const std::vector<GoValue>& args) {
  Printer p;
  p.DoPrint(args);
  return std::move(p.out);
}

std::string SprintLineV(const std::vector<GoValue>& args) {
  Printer p;
  p.DoPrintLine(args);
  return std::move(p.out);
}

}  // namespace velmora::util
