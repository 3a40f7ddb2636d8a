#pragma once
// Pieces the Avalon reads and commands share: the status-text parser, the "ascset" exchange and
// its answer's message, and the check on values placed into parameter texts and forms.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "device/cgminer/cgminer.hpp"

namespace velmora::device::cgminer {

// The status text: "Key[value] Key[value] ..." as the miner packs its module state into one
// "estats" member or an "ascset" message, turned into a JSON object of typed values. Each entry
// "Key[value]" (entries separated by "] ") becomes member Key of the result:
// - a value holding ", " or ": " becomes an object of its "k: v" parts (parts without ": " are
//   dropped, values trimmed);
// - a value without a space becomes a scalar;
// - any other value becomes an array of the scalars between single spaces.
// A scalar is an integer when the text is a whole decimal number, a double when it is a
// fractional one, and the text itself otherwise. An entry without "[" is skipped.
nlohmann::json avalonEncoder(std::string_view text);

// The scalar of one value text, as above.
nlohmann::json AvalonScalar(std::string_view text);

// One "ascset" exchange with `parameter` as its parameter text.
[[nodiscard]] Task<Result<JsonRef>> AvalonAscset(Cgminer& c, std::string parameter);

// "STATUS"[0]."Msg" of an answer; nullopt when it is missing or not a text. Fails with "STATUS not
// found or empty" or "STATUS array not found or empty".
[[nodiscard]] Result<std::optional<std::string>> AvalonMessage(const Json& reply);

// True when `value` holds a control character or one of `separators`: placed into a parameter
// text or a form, it would change which fields the miner sees.
[[nodiscard]] bool AvalonBreaksFields(std::string_view value, std::string_view separators);

}  // namespace velmora::device::cgminer
