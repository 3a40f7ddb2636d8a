#pragma once
// The gate in front of every API route but authorisation, and the operator sessions it accepts.

#include <chrono>
#include <string>
#include <string_view>

#include "server/types.hpp"

namespace velmora::server {

// Name of the operator session cookie.
inline constexpr std::string_view kSessionCookie = "velmora_session";
// Header through which scripts present a stored API key instead of a session.
inline constexpr std::string_view kApiKeyHeader = "X-API-TOKEN";
// Lifetime of an operator session.
inline constexpr std::chrono::hours kSessionLifetime{24 * 30};

// Starts an operator session and returns its cookie value (64 hex digits from a CSPRNG).
// Sessions live in this process, across restarts of the web service.
std::string NewSession();
// True when `value` names a live session.
bool ValidSession(std::string_view value);
// Ends every session (the last stored key was removed).
void ClearSessions();
// The Set-Cookie value that hands `value` to the browser.
std::string SessionCookie(std::string_view value);

// Equality of two secrets in time independent of where they differ.
bool SecretEqual(std::string_view a, std::string_view b);

// Wraps a gated handler: it runs only when a key is stored and the request carries a live
// session cookie or a stored key in X-API-TOKEN; otherwise 401 with an empty body.
Handler authMiddlewareHandler(Handler next);

}  // namespace velmora::server
