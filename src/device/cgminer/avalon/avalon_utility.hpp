#pragma once
// Pieces the Avalon reads and commands share: the "ascset" exchange and its answer's message.

#include <optional>
#include <string>
#include <string_view>

#include "device/cgminer/cgminer.hpp"

namespace velmora::device::cgminer {

// One "ascset" exchange with `parameter` as its parameter text.
[[nodiscard]] Task<Result<JsonRef>> AvalonAscset(Cgminer& c, std::string parameter);

// "STATUS"[0]."Msg" of an answer; nullopt when it is missing or not a text. Fails with "STATUS not
// found or empty" or "STATUS array not found or empty".
[[nodiscard]] Result<std::optional<std::string>> AvalonMessage(const Json& reply);

// True when `value` holds a control character or one of `separators`: placed into a parameter
// text or a form, it would change which fields the miner sees.
[[nodiscard]] bool AvalonBreaksFields(std::string_view value, std::string_view separators);

}  // namespace velmora::device::cgminer
