#include "util/gofmt.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace velmora::util {
namespace {

// Shortest round-trip decimal digits of a value: digits without a point, and the position of the
// decimal point relative to the first digit (dp), as Go's decimal type keeps them.
struct Digits {
  bool neg = false;
  std::string d;  // "0" for zero
  int dp = 0;     // value = 0.d * 10^dp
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
  size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  for (char c : mant) {
    if (c != '.') out.d.push_back(c);
  }
  while (out.d.size() > 1 && out.d.back() == '0') out.d.pop_back();
  out.dp = exp + 1;
  if (out.d == "0") out.dp = 0;
  return out;
}

// strconv's %e layout with all shortest digits.
std::string LayoutE(const Digits& g) {
  std::string s = g.neg ? "-" : "";
  s.push_back(g.d[0]);
  if (g.d.size() > 1) {
    s.push_back('.');
    s.append(g.d, 1);
  }
  int exp = g.d == "0" ? 0 : g.dp - 1;
  s.push_back('e');
  s.push_back(exp < 0 ? '-' : '+');
  int a = exp < 0 ? -exp : exp;
  if (a < 10) s.push_back('0');
  s += std::to_string(a);
  return s;
}

// strconv's %f layout with all shortest digits (padded with zeros, never exact digits).
std::string LayoutF(const Digits& g) {
  std::string s = g.neg ? "-" : "";
  int nd = static_cast<int>(g.d.size());
  if (g.dp <= 0) {
    s += "0";
  } else {
    for (int i = 0; i < g.dp; ++i) s.push_back(i < nd ? g.d[static_cast<size_t>(i)] : '0');
  }
  int decimals = nd - g.dp;
  if (decimals > 0) {
    s.push_back('.');
    for (int i = 0; i < decimals; ++i) {
      int j = g.dp + i;
      s.push_back(j >= 0 && j < nd ? g.d[static_cast<size_t>(j)] : '0');
    }
  }
  return s;
}

std::string LayoutG(const Digits& g) {
  if (g.d == "0") return g.neg ? "-0" : "0";
  int exp = g.dp - 1;
  if (exp < -4 || exp >= 6) return LayoutE(g);
  return LayoutF(g);
}

std::string Special(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

std::string JsonFixExp(std::string s) {
  size_t n = s.size();
  if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
    s.erase(n - 2, 1);
  }
  return s;
}

const char* TypeName(const GoValue& v) {
  switch (v.storage().index()) {
    case 0: return "<nil>";
    case 1: return "bool";
    case 2: return "int";
    case 3: return "uint";
    case 4: return "float64";
    case 5: return "float32";
    case 6: return "string";
    case 7: return "*errors.errorString";
    default: return "[]interface {}";
  }
}

std::string Pad(std::string s, int width, bool minus, bool zero) {
  if (width <= 0 || static_cast<int>(s.size()) >= width) return s;
  size_t n = static_cast<size_t>(width) - s.size();
  if (minus) return s + std::string(n, ' ');
  if (zero) {
    size_t sign = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    return s.substr(0, sign) + std::string(n, '0') + s.substr(sign);
  }
  return std::string(n, ' ') + s;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char b[8];
          std::snprintf(b, sizeof b, "\\x%02x", c);
          out += b;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

std::string Hex(std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string BadVerb(char verb, const GoValue& v) {
  if (std::holds_alternative<std::monostate>(v.storage())) return std::string("%!") + verb + "(<nil>)";
  return std::string("%!") + verb + "(" + TypeName(v) + "=" + FormatV(v) + ")";
}

std::string FormatOne(char verb, const GoValue& v, int prec, bool has_prec) {
  const auto& s = v.storage();
  switch (verb) {
    case 'v':
      if (has_prec) {
        if (auto* d = std::get_if<double>(&s)) {
          char buf[512];
          std::snprintf(buf, sizeof buf, "%.*g", prec, *d);
          return buf;
        }
      }
      return FormatV(v);
    case 's':
    case 'w':
      if (auto* str = std::get_if<std::string>(&s)) {
        return has_prec ? str->substr(0, static_cast<size_t>(prec)) : *str;
      }
      if (auto* e = std::get_if<Error>(&s)) return e->message();
      if (auto* l = std::get_if<GoValue::List>(&s)) {
        std::string out = "[";
        for (size_t i = 0; i < l->size(); ++i) {
          if (i) out += " ";
          out += FormatOne(verb, (*l)[i], prec, has_prec);
        }
        return out + "]";
      }
      return BadVerb(verb, v);
    case 'd':
      if (auto* i = std::get_if<int64_t>(&s)) return std::to_string(*i);
      if (auto* u = std::get_if<uint64_t>(&s)) return std::to_string(*u);
      if (auto* l = std::get_if<GoValue::List>(&s)) {
        std::string out = "[";
        for (size_t k = 0; k < l->size(); ++k) {
          if (k) out += " ";
          out += FormatOne(verb, (*l)[k], prec, has_prec);
        }
        return out + "]";
      }
      return BadVerb(verb, v);
    case 't':
      if (auto* b = std::get_if<bool>(&s)) return *b ? "true" : "false";
      return BadVerb(verb, v);
    case 'f':
    case 'F':
      if (auto* d = std::get_if<double>(&s)) return FormatFloatF(*d, has_prec ? prec : 6);
      if (auto* f = std::get_if<Float32>(&s)) return FormatFloatF(f->value, has_prec ? prec : 6);
      return BadVerb(verb, v);
    case 'q':
      if (auto* str = std::get_if<std::string>(&s)) return Quote(*str);
      if (auto* e = std::get_if<Error>(&s)) return Quote(e->message());
      return BadVerb(verb, v);
    case 'x':
      if (auto* str = std::get_if<std::string>(&s)) return Hex(*str);
      if (auto* i = std::get_if<int64_t>(&s)) {
        char buf[32];
        if (*i < 0) {
          std::snprintf(buf, sizeof buf, "-%llx", static_cast<unsigned long long>(-(*i)));
        } else {
          std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(*i));
        }
        return buf;
      }
      if (auto* u = std::get_if<uint64_t>(&s)) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(*u));
        return buf;
      }
      return BadVerb(verb, v);
    default:
      return BadVerb(verb, v);
  }
}

}  // namespace

std::string FormatFloatV(double v) {
  if (!std::isfinite(v)) return Special(v);
  return LayoutG(ShortestDigits(v));
}

std::string FormatFloat32V(float v) {
  if (!std::isfinite(v)) return Special(v);
  return LayoutG(ShortestDigits(v));
}

std::string FormatFloatF(double v, int precision) {
  if (!std::isfinite(v)) return Special(v);
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, precision);
  return std::string(buf, r.ptr);
}

Result<std::string> JsonFloat64(double v) {
  if (!std::isfinite(v)) return Fail("json: unsupported value: " + FormatFloatV(v));
  double a = std::fabs(v);
  Digits g = ShortestDigits(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) return JsonFixExp(LayoutE(g));
  if (a == 0) return std::string(std::signbit(v) ? "-0" : "0");
  return LayoutF(g);
}

Result<std::string> JsonFloat32(float v) {
  if (!std::isfinite(v)) return Fail("json: unsupported value: " + FormatFloat32V(v));
  float a = std::fabs(v);
  Digits g = ShortestDigits(v);
  if (a != 0 && (a < 1e-6f || a >= 1e21f)) return JsonFixExp(LayoutE(g));
  if (a == 0) return std::string(std::signbit(v) ? "-0" : "0");
  return LayoutF(g);
}

double Float32AsDouble(float v) {
  if (!std::isfinite(v)) return static_cast<double>(v);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return d;
}

namespace {
// Length of the valid UTF-8 sequence at s[i], or 0 when the byte starts none (Go's rules).
size_t Utf8Len(std::string_view s, size_t i, uint32_t* rune) {
  auto b = [&](size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
  unsigned c = b(i);
  size_t n = s.size() - i;
  auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return k < s.size() && b(k) >= lo && b(k) <= hi;
  };
  if (c < 0x80) {
    *rune = c;
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF && n >= 2 && cont(i + 1)) {
    *rune = ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && n >= 3) {
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned hi = c == 0xED ? 0x9F : 0xBF;
    if (cont(i + 1, lo, hi) && cont(i + 2)) {
      *rune = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
      return 3;
    }
  }
  if (c >= 0xF0 && c <= 0xF4 && n >= 4) {
    unsigned lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
    if (cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3)) {
      *rune = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
              (b(i + 3) & 0x3F);
      return 4;
    }
  }
  return 0;
}
}  // namespace

std::string SanitizeUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    size_t n = Utf8Len(s, i, &r);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string JsonQuote(std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    uint32_t r = 0;
    size_t n = Utf8Len(s, i, &r);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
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
  const auto& s = v.storage();
  switch (s.index()) {
    case 0: return "<nil>";
    case 1: return std::get<bool>(s) ? "true" : "false";
    case 2: return std::to_string(std::get<int64_t>(s));
    case 3: return std::to_string(std::get<uint64_t>(s));
    case 4: return FormatFloatV(std::get<double>(s));
    case 5: return FormatFloat32V(std::get<Float32>(s).value);
    case 6: return std::get<std::string>(s);
    case 7: return std::get<Error>(s).message();
    default: {
      const auto& l = std::get<GoValue::List>(s);
      std::string out = "[";
      for (size_t i = 0; i < l.size(); ++i) {
        if (i) out += " ";
        out += FormatV(l[i]);
      }
      return out + "]";
    }
  }
}

std::string SprintfV(std::string_view f, const std::vector<GoValue>& args) {
  std::string out;
  size_t argi = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 1 >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    bool minus = false, zero = false, plus = false;
    size_t j = i + 1;
    for (; j < f.size(); ++j) {
      if (f[j] == '-') minus = true;
      else if (f[j] == '0') zero = true;
      else if (f[j] == '+') plus = true;
      else if (f[j] == ' ' || f[j] == '#') continue;
      else break;
    }
    int width = 0;
    while (j < f.size() && f[j] >= '0' && f[j] <= '9') width = width * 10 + (f[j++] - '0');
    int prec = 0;
    bool has_prec = false;
    if (j < f.size() && f[j] == '.') {
      has_prec = true;
      ++j;
      while (j < f.size() && f[j] >= '0' && f[j] <= '9') prec = prec * 10 + (f[j++] - '0');
    }
    if (j >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[j];
    i = j;
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (argi >= args.size()) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    std::string piece = FormatOne(verb, args[argi++], prec, has_prec);
    if (plus && !piece.empty() && piece[0] != '-' && piece[0] != '%' &&
        (verb == 'd' || verb == 'f' || verb == 'v')) {
      piece = "+" + piece;
    }
    out += Pad(std::move(piece), width, minus, zero && verb != 's');
  }
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += std::string(TypeName(args[k])) + "=" + FormatV(args[k]);
    }
    out += ")";
  }
  return out;
}

std::string SprintV(const std::vector<GoValue>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0 && !args[i].is_string() && !args[i - 1].is_string()) out.push_back(' ');
    out += FormatV(args[i]);
  }
  return out;
}

std::string SprintLineV(const std::vector<GoValue>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += FormatV(args[i]);
  }
  return out;
}

}  // namespace velmora::util
