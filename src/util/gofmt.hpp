#pragma once
// Go-compatible text formatting: the verbs the hub's texts use, Go's list and line joining,
// shortest float forms, and Go's JSON string and number encoding.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "util/result.hpp"

namespace velmora::util {

// Marks a number as a 32-bit float so it prints in float32's shortest form.
struct Float32 {
  float value;
};

// One argument as Go's fmt sees it.
class GoValue {
 public:
  using List = std::vector<GoValue>;
  using Storage = std::variant<std::monostate, bool, int64_t, uint64_t, double, Float32,
                               std::string, Error, List>;

  GoValue() = default;  // nil
  GoValue(std::nullptr_t) {}
  GoValue(bool v) : v_(v) {}
  GoValue(const char* v) : v_(std::string(v ? v : "")) {}
  GoValue(std::string v) : v_(std::move(v)) {}
  GoValue(std::string_view v) : v_(std::string(v)) {}
  GoValue(double v) : v_(v) {}
  GoValue(float v) : v_(Float32{v}) {}
  GoValue(Float32 v) : v_(v) {}
  GoValue(Error v) : v_(std::move(v)) {}
  template <class T,
            std::enable_if_t<
                std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>, int> = 0>
  GoValue(T v) : v_(static_cast<int64_t>(v)) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                          std::is_unsigned_v<T>,
                                      int> = 0>
  GoValue(T v) : v_(static_cast<uint64_t>(v)) {}
  template <class T>
  GoValue(const std::vector<T>& list) : v_(List(list.begin(), list.end())) {}

  [[nodiscard]] const Storage& storage() const { return v_; }
  [[nodiscard]] bool is_string() const { return std::holds_alternative<std::string>(v_); }

 private:
  Storage v_;
};

// fmt.Sprintf: verbs v s d t f F e E g G x X q w b o O c U T %, flags "+- #0", width and
// precision (also "*" and "[n]"), and Go's error forms (%!d(string=x), MISSING, EXTRA, NOVERB).
// %w prints an error's message as fmt.Errorf does; any other operand gives %!w(...).
std::string SprintfV(std::string_view format, const std::vector<GoValue>& args);
// fmt.Sprint: operands joined, with a space between two neighbours when neither is a text.
std::string SprintV(const std::vector<GoValue>& args);
// fmt.Sprintln without its trailing line feed: operands joined with single spaces.
std::string SprintLineV(const std::vector<GoValue>& args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return SprintfV(format, std::vector<GoValue>{GoValue(args)...});
}
// fmt.Errorf: the formatted message, keeping the first error operand of a %w as the cause.
Error ErrorfV(std::string_view format, const std::vector<GoValue>& args);

template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  return ErrorfV(format, std::vector<GoValue>{GoValue(args)...});
}
template <class... A>
std::string Sprint(const A&... args) {
  return SprintV(std::vector<GoValue>{GoValue(args)...});
}
template <class... A>
std::string SprintLine(const A&... args) {
  return SprintLineV(std::vector<GoValue>{GoValue(args)...});
}

// %v of one value.
std::string FormatV(const GoValue& v);
// %v of a float64: shortest round-trip digits, exponent form when the exponent is < -4 or >= 6.
std::string FormatFloatV(double v);
// %v of a float32: the same with float32's shortest digits.
std::string FormatFloat32V(float v);
// %f with `precision` decimals (6 by default), exactly rounded.
std::string FormatFloatF(double v, int precision = 6);

// A float64 as encoding/json writes it. Fails for NaN and infinities.
[[nodiscard]] Result<std::string> JsonFloat64(double v);
// A float32 as encoding/json writes it. Fails for NaN and infinities.
[[nodiscard]] Result<std::string> JsonFloat32(float v);
// The double whose shortest form equals the float's shortest form (for storing float32 in JSON
// trees).
double Float32AsDouble(float v);
// A JSON string literal as encoding/json writes it: quotes, \u003c \u003e \u0026, U+2028/9 escaped,
// \b \f \n \r \t short forms, other control bytes as \u00xx, each invalid UTF-8 byte as \ufffd.
std::string JsonQuote(std::string_view s);
// Each byte that does not start a valid UTF-8 sequence becomes U+FFFD (Go's DecodeRune rules).
std::string SanitizeUtf8(std::string_view s);
// True when `s` is valid UTF-8 (SanitizeUtf8 would change nothing).
bool ValidUtf8(std::string_view s);

}  // namespace velmora::util
