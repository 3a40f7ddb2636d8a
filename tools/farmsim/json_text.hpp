#pragma once
// JSON text written member by member in a fixed order with printf-style numbers, the way the
// miners' own programs write their replies (unlike a sorted JSON library dump).

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::farmsim {

// `s` as a JSON string literal.
inline std::string JsonQuote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// `v` with exactly `decimals` digits after the point ("%.*f").
inline std::string Fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Items already in JSON form, joined into a list.
inline std::string JsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ",";
    out += items[i];
  }
  return out + "]";
}

// An object built member by member, in call order.
class JsonObject {
 public:
  JsonObject& Str(std::string_view key, std::string_view v) { return Raw(key, JsonQuote(v)); }
  JsonObject& Int(std::string_view key, long long v) { return Raw(key, std::to_string(v)); }
  JsonObject& Num(std::string_view key, double v, int decimals) {
    return Raw(key, Fixed(v, decimals));
  }
  JsonObject& Bool(std::string_view key, bool v) { return Raw(key, v ? "true" : "false"); }
  JsonObject& Raw(std::string_view key, std::string_view json) {
    if (!body_.empty()) body_ += ",";
    body_ += JsonQuote(key);
    body_ += ":";
    body_ += json;
    return *this;
  }
  [[nodiscard]] std::string str() const { return "{" + body_ + "}"; }

 private:
  std::string body_;
};

}  // namespace velmora::farmsim
