#pragma once
// What a stock miner writes, from its state: the cgminer API replies and the read pages of its web
// interface, member by member in the firmware's order. The cgminer replies carry holes for the
// numbers that move with the clock (text_template.hpp).

#include <optional>
#include <string>
#include <string_view>

#include "stock_state.hpp"

namespace velmora::farmsim::stock {

// Holes of the cgminer replies: "When" and "Last getwork" (seconds since the epoch), "Elapsed"
// (uptime in seconds) and "Total MH" (total rate in MH/s times the uptime, four decimals).
enum StockHole { kNowHole = 0, kElapsedHole = 1, kTotalMhHole = 2 };

inline constexpr std::string_view kJson = "application/json";

// A read page: body and content type.
struct PageText {
  std::string body;
  std::string_view content_type;
};

// True for the cgminer commands the firmware answers.
[[nodiscard]] bool IsStockCommand(std::string_view command);

// Total rate in GH/s; zero while mining is off.
[[nodiscard]] double TotalRate(const StockState& s);

// Reply to the cgminer command `command` ("Invalid command" for one the firmware lacks).
[[nodiscard]] std::string CgminerReplyText(const StockState& s, std::string_view command);
// A reply with only a STATUS member.
[[nodiscard]] std::string StatusOnlyText(const StockState& s, bool ok, int code,
                                         std::string_view msg);
// Body of the read page at `path` for a miner bound to `ip`; nullopt when `path` is no read page of
// this model.
[[nodiscard]] std::optional<PageText> ReadPage(const StockState& s, std::string_view ip,
                                               std::string_view path);

// The web server's page for an HTTP error, such as "404 - Not Found".
[[nodiscard]] std::string LighttpdPage(const std::string& title);
// Answer of a control page: {"stats":"success"|"error","code","msg"}.
[[nodiscard]] std::string Outcome(bool ok, std::string_view code, std::string_view msg);

}  // namespace velmora::farmsim::stock
