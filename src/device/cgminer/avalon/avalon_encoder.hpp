#pragma once
// The Avalon status text: "Key[value] Key[value] ..." as the miner packs its module state into one
// "estats" member or an "ascset" message, turned into a JSON object of typed values.

#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora::device::cgminer {

// Each entry "Key[value]" (entries separated by "] ") becomes member Key of the result:
// - a value holding ", " or ": " becomes an object of its "k: v" parts (parts without ": " are
//   dropped, values trimmed);
// - a value without a space becomes a scalar;
// - any other value becomes an array of the scalars between single spaces.
// A scalar is an integer when the text is a whole decimal number, a double when it is a
// fractional one, and the text itself otherwise. An entry without "[" is skipped.
nlohmann::json avalonEncoder(std::string_view text);

// The scalar of one value text, as above.
nlohmann::json AvalonScalar(std::string_view text);

}  // namespace velmora::device::cgminer
