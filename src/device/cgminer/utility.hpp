#pragma once
// Helpers every family's reads share: values picked out of decoded miner answers, Go's number
// parsing and quoting as the error texts need them, and standard-output lines.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/interfaces/miner.hpp"
#include "util/gofmt.hpp"
#include "util/result.hpp"

namespace velmora::device::cgminer {

using interfaces::Chain;
using Json = nlohmann::json;

// Member `key` of `obj` (exact name); nullptr when absent or when `obj` is not an object.
const Json* Member(const Json& obj, std::string_view key);
// The text `v` holds, if it is one.
std::optional<std::string> TextOf(const Json* v);
// The number `v` holds, if it is one.
std::optional<double> NumberOf(const Json* v);
// A text as it is, or a number written with six decimals ("%f"); nullopt for anything else.
std::optional<std::string> TextOrFixed(const Json* v);

// strconv.ParseFloat(s, 64): Go's decimal syntax (sign, "inf", "infinity", "nan") and error texts
// ("strconv.ParseFloat: parsing \"x\": invalid syntax", "...: value out of range").
[[nodiscard]] Result<double> GoParseFloat(std::string_view s);
// strconv.Atoi: optional sign and decimal digits within int64; nullopt when it does not parse.
std::optional<int64_t> GoAtoi(std::string_view s);
// strconv.Quote for the texts the hub quotes in errors.
std::string GoQuote(std::string_view s);

// Whole part of `v` as Go converts a float64 for values in range; NaN gives 0 and values outside
// the type's range are clamped, where Go's result is undefined.
int64_t TruncToInt64(double v);
// The same for a 16-bit integer.
int16_t TruncToInt16(double v);

// %v of a list of chains, as Go prints []Chain: [{0 32110.25 132 525 1080 0 59 74} ...].
std::string ChainsText(const std::vector<Chain>& chains);

// Writes `line` and a line feed to standard output in one piece.
void StdoutLine(std::string_view line);
// An outcome as Go prints an error value beside others: its message, or <nil>.
util::GoValue ErrValue(const Status& s);
template <class T>
util::GoValue ErrValue(const Result<T>& r) {
  if (r) return util::GoValue();
  return util::GoValue(r.error());
}

}  // namespace velmora::device::cgminer
