#pragma once
// The checks in front of the API: which host and origin a request may come through, the gate in
// front of every route but authorisation, and the operator sessions it accepts.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/connector.hpp"
#include "server/types.hpp"

namespace velmora::server {

// Name of the operator session cookie.
inline constexpr std::string_view kSessionCookie = "velmora_session";
// Header through which scripts present a stored API key instead of a session.
inline constexpr std::string_view kApiKeyHeader = "X-API-TOKEN";
// Lifetime of an operator session.
inline constexpr std::chrono::hours kSessionLifetime{24 * 30};
// Sessions held at once; a new one beyond this ends the oldest.
inline constexpr std::size_t kMaxSessions = 64;
// Sign-ins that may follow each other at once; after that one more per kSignInRefill, so that the
// session table cannot be churned to push others' sessions out.
inline constexpr int kSignInBurst = 10;
inline constexpr std::chrono::seconds kSignInRefill{6};

// True when a Host header value names this machine the way a browser on the LAN reaches it: an IP
// literal, "localhost" or the machine's own host name, each with an optional port. Any other name
// may be a DNS name rebound to this address by a foreign page.
bool HostAllowed(std::string_view host);
// True for a method that may change state (anything but GET, HEAD and OPTIONS).
bool ChangesState(std::string_view method);
// True when a request with `origin` (nullopt when it has none, as API clients send) may change
// state on the hub reached through `host`: the origin must be the hub's own, http:// and `host`.
bool OriginAllowed(const std::optional<std::string>& origin, std::string_view host);

// Starts an operator session opened with the stored key `key` and returns its cookie value (64
// hex digits from a CSPRNG); nullopt when sign-ins come faster than kSignInBurst/kSignInRefill
// allow. Sessions live in this process, across restarts of the web service.
std::optional<std::string> NewSession(std::string_view key);
// True when another sign-in would be allowed now (it is not taken).
bool SignInAllowed();
// True when `value` names a live session.
bool ValidSession(std::string_view value);
// True when the request carries a live session whose key is still among `tokens`, or one of
// `tokens` in X-API-TOKEN.
bool SignedIn(const Request& r, const std::vector<database::Token>& tokens);
// Ends the session `value`, if there is one.
void EndSession(std::string_view value);
// Ends every session opened with `key`.
void EndSessionsOf(std::string_view key);
// Ends every session and forgets past sign-ins (the last stored key was removed).
void ClearSessions();
// The Set-Cookie value that hands `value` to the browser.
std::string SessionCookie(std::string_view value);
// The Set-Cookie value that makes the browser drop its session cookie.
std::string EndedSessionCookie();

// Equality of two secrets in time independent of where they differ.
bool SecretEqual(std::string_view a, std::string_view b);

// Wraps a gated handler: it runs only when a key is stored and the request is signed in
// (SignedIn); otherwise 401 with an empty body.
Handler authMiddlewareHandler(Handler next);

}  // namespace velmora::server
