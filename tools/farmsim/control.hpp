#pragma once
// The simulator's control API for tests: HTTP with JSON bodies on a loopback port.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "sim_core.hpp"

namespace velmora::farmsim {

// A JSON answer (compact, invalid UTF-8 replaced, line feed at the end).
[[nodiscard]] HttpResponse ControlReply(int status, const nlohmann::json& body);
// {"error": text} with the given status.
[[nodiscard]] HttpResponse ControlProblem(int status, const std::string& text);
// 405 with the Allow header.
[[nodiscard]] HttpResponse ControlMethodNotAllowed(const std::string& allow);
// Non-empty segments of a path ("/a//b/" -> a, b).
[[nodiscard]] std::vector<std::string> PathSegments(const std::string& path);
// Percent-decoded value of `name` in a query string ('+' stays '+'); nullopt when absent.
[[nodiscard]] std::optional<std::string> QueryValue(const std::string& query,
                                                    const std::string& name);
// Percent-decodes `text`; malformed escapes stay as they are.
[[nodiscard]] std::string PercentDecode(const std::string& text);

// Answers one control request (see README.md for the routes).
[[nodiscard]] HttpResponse HandleControl(Sim& sim, const HttpRequest& request);

}  // namespace velmora::farmsim
