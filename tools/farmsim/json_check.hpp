#pragma once
// A quick check that a text is one JSON value, for the real-time server, which is sent a payload
// of several kilobytes a thousand times a second on a large farm. It decides ASCII texts the way
// nlohmann::json::accept does, several times faster; a text with other bytes is left to the
// library.

#include <string_view>
#include <vector>

namespace velmora::farmsim {

enum class JsonCheck { kValid, kInvalid, kUnsure };

// One JSON value (RFC 8259), white space around it allowed; kUnsure when the text holds a byte
// outside ASCII.
inline JsonCheck CheckJsonText(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  auto blank = [&] {
    while (i < n && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  };
  auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  auto digits = [&] {
    size_t start = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  // The four hex digits after "\u" at i, as a number; -1 when malformed.
  auto code_unit = [&]() -> long {
    if (i + 4 > n) return -1;
    long v = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = s[i + k];
      if (!hex(c)) return -1;
      v = v * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    i += 4;
    return v;
  };
  // A string starting at the quote at i; false when malformed.
  bool unsure = false;
  auto string = [&]() -> bool {
    ++i;
    while (i < n) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"') {
        ++i;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        unsure = true;
        return false;
      }
      if (c != '\\') {
        ++i;
        continue;
      }
      if (++i >= n) return false;
      char e = s[i++];
      if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
          e == 't') {
        continue;
      }
      if (e != 'u') return false;
      long unit = code_unit();
      if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        // A high surrogate must be followed by an escaped low one.
        if (i + 2 > n || s[i] != '\\' || s[i + 1] != 'u') return false;
        i += 2;
        long low = code_unit();
        if (low < 0xDC00 || low > 0xDFFF) return false;
      }
    }
    return false;
  };
  auto number = [&]() -> bool {
    if (s[i] == '-') ++i;
    if (i >= n) return false;
    if (s[i] == '0') {
      ++i;
    } else if (!digits()) {
      return false;
    }
    if (i < n && s[i] == '.') {
      ++i;
      if (!digits()) return false;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
      if (!digits()) return false;
    }
    return true;
  };

  // Containers open at i, innermost last: '{' or '['.
  std::vector<char> open;
  blank();
  for (;;) {
    // A value at i.
    if (i >= n) return unsure ? JsonCheck::kUnsure : JsonCheck::kInvalid;
    char c = s[i];
    bool ok = true;
    if (c == '{' || c == '[') {
      ++i;
      blank();
      if (i < n && s[i] == (c == '{' ? '}' : ']')) {
        ++i;  // empty container: a complete value
      } else {
        open.push_back(c);
        if (c == '{') {
          if (i >= n || s[i] != '"' || !string()) ok = false;
          blank();
          if (ok && (i >= n || s[i++] != ':')) ok = false;
          blank();
        }
        if (ok) continue;
      }
    } else if (c == '"') {
      ok = string();
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      ok = number();
    } else if (s.substr(i, 4) == "true" || s.substr(i, 4) == "null") {
      i += 4;
    } else if (s.substr(i, 5) == "false") {
      i += 5;
    } else {
      ok = false;
    }
    if (!ok) return unsure ? JsonCheck::kUnsure : JsonCheck::kInvalid;
    // After a complete value: close containers or go on to the next member or element.
    for (;;) {
      blank();
      if (open.empty()) return i == n ? JsonCheck::kValid : JsonCheck::kInvalid;
      if (i >= n) return JsonCheck::kInvalid;
      char closer = open.back() == '{' ? '}' : ']';
      if (s[i] == closer) {
        ++i;
        open.pop_back();
        continue;
      }
      if (s[i] != ',') return JsonCheck::kInvalid;
      ++i;
      blank();
      if (open.back() == '{') {
        if (i >= n || s[i] != '"' || !string()) {
          return unsure ? JsonCheck::kUnsure : JsonCheck::kInvalid;
        }
        blank();
        if (i >= n || s[i++] != ':') return JsonCheck::kInvalid;
        blank();
      }
      break;
    }
  }
}

}  // namespace velmora::farmsim
