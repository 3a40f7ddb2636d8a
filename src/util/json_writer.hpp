#pragma once
// JSON text as Go's encoding/json writes and reads it: compact output with Go's number and string
// forms, and lenient decoding of miner and cloud answers into generic values.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace velmora::util {

// Compact JSON in the value's own container order (json: sorted keys, as Go writes maps;
// ordered_json: insertion order, as Go writes structs). Integers as integers, floating values as
// JsonFloat64, strings as JsonQuote. NaN and infinities fail with "json: unsupported value: NaN".
[[nodiscard]] Result<std::string> ToGoJson(const nlohmann::json& value);
// The same for an insertion-ordered value.
[[nodiscard]] Result<std::string> ToGoJson(const nlohmann::ordered_json& value);

// Decodes one JSON value as json.Unmarshal does into an `any`: every number becomes a double,
// invalid UTF-8 and lone surrogate escapes in strings become U+FFFD, and a malformed text fails
// with Go's message ("invalid character 'x' looking for beginning of value", ...).
[[nodiscard]] Result<nlohmann::json> ParseGoJson(std::string_view text);
// Turns every integer of a parsed value into a double, as Go decodes numbers into an `any`.
void NumbersAsDoubles(nlohmann::json& v);
// Go's name of a decoded value's kind in unmarshal errors ("string", "number", "object", ...).
std::string_view JsonKindName(const nlohmann::json& v);

// The member of `obj` named `key`: an exact match first, otherwise the first ASCII
// case-insensitive match in key order; nullptr when there is none or `obj` is not an object.
const nlohmann::json* FindKeyFold(const nlohmann::json& obj, std::string_view key);

}  // namespace velmora::util
