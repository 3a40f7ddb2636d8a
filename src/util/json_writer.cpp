#include "util/json_writer.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/gofmt.hpp"
#include "util/text.hpp"

namespace velmora::util {
namespace {

// ---- writing ---------------------------------------------------------------------------------

template <class Json>
Status AppendScalar(const Json& v, std::string& out) {
  switch (v.type()) {
    case nlohmann::detail::value_t::null:
      out += "null";
      break;
    case nlohmann::detail::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      break;
    case nlohmann::detail::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      break;
    case nlohmann::detail::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      break;
    case nlohmann::detail::value_t::number_float: {
      auto s = JsonFloat64(v.template get<double>());
      if (!s) return Fail(s.error());
      out += *s;
      break;
    }
    case nlohmann::detail::value_t::string:
      out += JsonQuote(v.template get_ref<const typename Json::string_t&>());
      break;
    case nlohmann::detail::value_t::binary:
      return Fail("json: unsupported type: binary");
    default:
      return Fail("json: unsupported value: discarded");
  }
  return Ok();
}

// Walks the tree with an explicit stack so that deeply nested answers cannot exhaust the stack.
template <class Json>
Result<std::string> Write(const Json& root) {
  struct Frame {
    const Json* node;
    typename Json::const_iterator next;
    bool first;
  };
  std::string out;
  std::vector<Frame> stack;
  auto open = [&](const Json& v) -> Status {
    if (v.is_object() || v.is_array()) {
      out.push_back(v.is_object() ? '{' : '[');
      stack.push_back(Frame{&v, v.cbegin(), true});
      return Ok();
    }
    return AppendScalar(v, out);
  };
  if (auto s = open(root); !s) return Fail(s.error());
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.node->cend()) {
      out.push_back(f.node->is_object() ? '}' : ']');
      stack.pop_back();
      continue;
    }
    if (!f.first) out.push_back(',');
    f.first = false;
    const auto it = f.next++;
    if (f.node->is_object()) {
      out += JsonQuote(it.key());
      out.push_back(':');
    }
    if (auto s = open(*it); !s) return Fail(s.error());  // may reallocate the stack: f is dead here
  }
  return out;
}

// ---- reading ---------------------------------------------------------------------------------

constexpr size_t kMaxNestingDepth = 10000;

bool IsSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
bool IsDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}
bool IsHex(unsigned char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A byte as Go's scanner shows it in messages: 'x', '\n', '\'', 'ï' (bytes read as Latin-1).
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string rune;
  if (c < 0x80) {
    rune.push_back(static_cast<char>(c));
  } else {
    rune.push_back(static_cast<char>(0xC0 | (c >> 6)));
    rune.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  const std::string quoted = Sprintf("%q", rune);
  return "'" + quoted.substr(1, quoted.size() - 2) + "'";
}

// Checks a text byte by byte the way encoding/json's scanner does, so that a malformed text
// is reported with the same message Go gives.
class SyntaxChecker {
 public:
  // Empty when `data` holds exactly one JSON value (with optional surrounding space).
  std::string Check(std::string_view data) {
    for (char ch : data) {
      Step(static_cast<unsigned char>(ch));
      if (!err_.empty()) return err_;
    }
    if (end_top_) return "";
    Step(' ');
    if (end_top_) return "";
    return err_.empty() ? "unexpected end of JSON input" : err_;
  }

 private:
  enum class State {
    kBeginValue,
    kBeginValueOrEmpty,
    kBeginStringOrEmpty,
    kBeginString,
    kEndValue,
    kEndTop,
    kInString,
    kInStringEsc,
    kInStringEscU,
    kNeg,
    kInt,
    kZero,
    kDot,
    kDot0,
    kExp,
    kExpSign,
    kExp0,
    kLiteral,
  };
  enum class Parse { kObjectKey, kObjectValue, kArrayValue };

  void Error(unsigned char c, std::string_view context) {
    err_ = "invalid character " + QuoteChar(c) + " " + std::string(context);
  }

  void Push(unsigned char c, Parse p) {
    stack_.push_back(p);
    if (stack_.size() > kMaxNestingDepth) Error(c, "exceeded max depth");
  }

  void Pop() {
    stack_.pop_back();
    if (stack_.empty()) {
      state_ = State::kEndTop;
      end_top_ = true;
    } else {
      state_ = State::kEndValue;
    }
  }

  void StartLiteral(const char* word) {
    literal_ = word;
    literal_pos_ = 1;
    state_ = State::kLiteral;
  }

  void BeginValue(unsigned char c) {
    if (IsSpace(c)) return;
    switch (c) {
      case '{':
        state_ = State::kBeginStringOrEmpty;
        Push(c, Parse::kObjectKey);
        return;
      case '[':
        state_ = State::kBeginValueOrEmpty;
        Push(c, Parse::kArrayValue);
        return;
      case '"':
        state_ = State::kInString;
        return;
      case '-':
        state_ = State::kNeg;
        return;
      case '0':
        state_ = State::kZero;
        return;
      case 't':
        StartLiteral("true");
        return;
      case 'f':
        StartLiteral("false");
        return;
      case 'n':
        StartLiteral("null");
        return;
      default:
        break;
    }
    if (c >= '1' && c <= '9') {
      state_ = State::kInt;
      return;
    }
    Error(c, "looking for beginning of value");
  }

  void BeginString(unsigned char c) {
    if (IsSpace(c)) return;
    if (c == '"') {
      state_ = State::kInString;
      return;
    }
    Error(c, "looking for beginning of object key string");
  }

  void EndTop(unsigned char c) {
    if (!IsSpace(c)) Error(c, "after top-level value");
  }

  void EndValue(unsigned char c) {
    if (stack_.empty()) {
      state_ = State::kEndTop;
      end_top_ = true;
      EndTop(c);
      return;
    }
    if (IsSpace(c)) {
      state_ = State::kEndValue;
      return;
    }
    switch (stack_.back()) {
      case Parse::kObjectKey:
        if (c == ':') {
          stack_.back() = Parse::kObjectValue;
          state_ = State::kBeginValue;
          return;
        }
        Error(c, "after object key");
        return;
      case Parse::kObjectValue:
        if (c == ',') {
          stack_.back() = Parse::kObjectKey;
          state_ = State::kBeginString;
          return;
        }
        if (c == '}') {
          Pop();
          return;
        }
        Error(c, "after object key:value pair");
        return;
      case Parse::kArrayValue:
        if (c == ',') {
          state_ = State::kBeginValue;
          return;
        }
        if (c == ']') {
          Pop();
          return;
        }
        Error(c, "after array element");
        return;
    }
  }

  void AfterZero(unsigned char c) {
    if (c == '.') {
      state_ = State::kDot;
    } else if (c == 'e' || c == 'E') {
      state_ = State::kExp;
    } else {
      EndValue(c);
    }
  }

  void ExpSign(unsigned char c) {
    if (IsDigit(c)) {
      state_ = State::kExp0;
    } else {
      Error(c, "in exponent of numeric literal");
    }
  }

  void Step(unsigned char c) {
    switch (state_) {
      case State::kBeginValueOrEmpty:
        if (IsSpace(c)) return;
        if (c == ']') {
          EndValue(c);
        } else {
          BeginValue(c);
        }
        return;
      case State::kBeginValue:
        BeginValue(c);
        return;
      case State::kBeginStringOrEmpty:
        if (IsSpace(c)) return;
        if (c == '}') {
          stack_.back() = Parse::kObjectValue;
          EndValue(c);
        } else {
          BeginString(c);
        }
        return;
      case State::kBeginString:
        BeginString(c);
        return;
      case State::kEndValue:
        EndValue(c);
        return;
      case State::kEndTop:
        EndTop(c);
        return;
      case State::kInString:
        if (c == '"') {
          state_ = State::kEndValue;
        } else if (c == '\\') {
          state_ = State::kInStringEsc;
        } else if (c < 0x20) {
          Error(c, "in string literal");
        }
        return;
      case State::kInStringEsc:
        if (c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't' || c == '\\' || c == '/' ||
            c == '"') {
          state_ = State::kInString;
        } else if (c == 'u') {
          state_ = State::kInStringEscU;
          hex_left_ = 4;
        } else {
          Error(c, "in string escape code");
        }
        return;
      case State::kInStringEscU:
        if (!IsHex(c)) {
          Error(c, "in \\u hexadecimal character escape");
        } else if (--hex_left_ == 0) {
          state_ = State::kInString;
        }
        return;
      case State::kNeg:
        if (c == '0') {
          state_ = State::kZero;
        } else if (c >= '1' && c <= '9') {
          state_ = State::kInt;
        } else {
          Error(c, "in numeric literal");
        }
        return;
      case State::kInt:
        if (!IsDigit(c)) AfterZero(c);
        return;
      case State::kZero:
        AfterZero(c);
        return;
      case State::kDot:
        if (IsDigit(c)) {
          state_ = State::kDot0;
        } else {
          Error(c, "after decimal point in numeric literal");
        }
        return;
      case State::kDot0:
        if (IsDigit(c)) return;
        if (c == 'e' || c == 'E') {
          state_ = State::kExp;
        } else {
          EndValue(c);
        }
        return;
      case State::kExp:
        if (c == '+' || c == '-') {
          state_ = State::kExpSign;
        } else {
          ExpSign(c);
        }
        return;
      case State::kExpSign:
        ExpSign(c);
        return;
      case State::kExp0:
        if (!IsDigit(c)) EndValue(c);
        return;
      case State::kLiteral: {
        const std::string_view word(literal_);
        if (c != static_cast<unsigned char>(word[literal_pos_])) {
          Error(c, "in literal " + std::string(word) + " (expecting '" + word[literal_pos_] + "')");
        } else if (++literal_pos_ == word.size()) {
          state_ = State::kEndValue;
        }
        return;
      }
    }
  }

  State state_ = State::kBeginValue;
  std::vector<Parse> stack_;
  bool end_top_ = false;
  std::string err_;
  int hex_left_ = 0;
  const char* literal_ = "";
  size_t literal_pos_ = 0;
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The code unit of the "\uXXXX" escape at s[i], or -1 if there is none.
int EscapeAt(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    if (!IsHex(static_cast<unsigned char>(s[k]))) return -1;
    v = v * 16 + HexValue(s[k]);
  }
  return v;
}

// Rewrites a syntactically valid text into what the JSON library accepts with Go's meaning:
// invalid UTF-8 and lone surrogate escapes inside strings become U+FFFD, and "-0" is written as
// "-0.0" so that its sign survives as a double.
std::string Normalize(std::string_view in) {
  std::string out;
  out.reserve(in.size() + 8);
  size_t i = 0;
  while (i < in.size()) {
    const char c = in[i];
    // A sign that starts a value (not an exponent's) followed by a bare zero.
    if (c == '-' && i + 1 < in.size() && in[i + 1] == '0' &&
        (i == 0 || (in[i - 1] != 'e' && in[i - 1] != 'E')) &&
        (i + 2 >= in.size() || (in[i + 2] != '.' && in[i + 2] != 'e' && in[i + 2] != 'E'))) {
      out += "-0.0";
      i += 2;
      continue;
    }
    if (c != '"') {
      out.push_back(c);
      ++i;
      continue;
    }
    out.push_back('"');
    ++i;
    while (i < in.size() && in[i] != '"') {
      if (in[i] == '\\') {
        const int unit = EscapeAt(in, i);
        if (unit >= 0xD800 && unit <= 0xDFFF) {
          const int low = unit <= 0xDBFF ? EscapeAt(in, i + 6) : -1;
          if (low >= 0xDC00 && low <= 0xDFFF) {
            out.append(in.substr(i, 12));
            i += 12;
          } else {
            out += "\\ufffd";
            i += 6;
          }
          continue;
        }
        out.append(in.substr(i, 2));
        i += 2;
        continue;
      }
      if (static_cast<unsigned char>(in[i]) < 0x80) {
        out.push_back(in[i++]);
        continue;
      }
      // Sanitize the run of non-ASCII bytes up to the next ASCII byte.
      size_t j = i;
      while (j < in.size() && static_cast<unsigned char>(in[j]) >= 0x80) ++j;
      out += SanitizeUtf8(in.substr(i, j - i));
      i = j;
    }
    if (i < in.size()) {
      out.push_back('"');
      ++i;
    }
  }
  return out;
}

}  // namespace

void NumbersAsDoubles(nlohmann::json& v) {
  // Iterative: a reply may nest as deep as the parser allows, deeper than a thread's stack.
  std::vector<nlohmann::json*> todo{&v};
  while (!todo.empty()) {
    nlohmann::json& e = *todo.back();
    todo.pop_back();
    switch (e.type()) {
      case nlohmann::json::value_t::number_integer:
      case nlohmann::json::value_t::number_unsigned:
        e = e.get<double>();
        break;
      case nlohmann::json::value_t::array:
      case nlohmann::json::value_t::object:
        for (auto& child : e) {
          if (child.is_structured() || child.is_number_integer()) todo.push_back(&child);
        }
        break;
      default:
        break;
    }
  }
}

Result<std::string> ToGoJson(const nlohmann::json& value) {
  return Write(value);
}

Result<std::string> ToGoJson(const nlohmann::ordered_json& value) {
  return Write(value);
}

Result<nlohmann::json> ParseGoJson(std::string_view text) {
  if (std::string err = SyntaxChecker().Check(text); !err.empty()) return Fail(std::move(err));
  const std::string normalized = Normalize(text);
  try {
    auto parsed = nlohmann::json::parse(normalized);
    // Go decodes every number of a generic value as float64.
    NumbersAsDoubles(parsed);
    return parsed;
  } catch (const nlohmann::json::out_of_range& e) {
    // 406: a number beyond float64's range, which Go refuses the same way.
    const std::string what = e.what();
    const size_t open = what.find('\'');
    const size_t close = what.rfind('\'');
    if (e.id == 406 && open != std::string::npos && close > open) {
      return Fail("json: cannot unmarshal number " + what.substr(open + 1, close - open - 1) +
                  " into Go value of type float64");
    }
    return Fail(std::string("json: ") + e.what());
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string("json: ") + e.what());
  }
}

const nlohmann::json* FindKeyFold(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (util::EqualFoldAscii(it.key(), key)) return &it.value();
  }
  return nullptr;
}

std::string_view JsonKindName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

}  // namespace velmora::util
