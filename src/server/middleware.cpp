#include "server/middleware.hpp"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "database/store.hpp"
#include "util/text.hpp"

namespace velmora::server {
namespace {

using Clock = std::chrono::steady_clock;
using Digest = std::string;  // SHA-256 of a key, raw bytes

struct Session {
  std::string value;
  Digest key;  // the key that opened it
  Clock::time_point expires;
};

std::mutex g_mu;
std::vector<Session> g_sessions;  // oldest first, under g_mu
// Sign-ins still allowed at once, and when that was last worked out (under g_mu).
double g_sign_ins = kSignInBurst;
Clock::time_point g_sign_ins_at = Clock::now();

std::string Hex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 0xF]);
  }
  return out;
}

Digest DigestOf(std::string_view key) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), d);
  return Digest(reinterpret_cast<const char*>(d), sizeof d);
}

void RefillLocked(Clock::time_point now) {
  const double refill = std::chrono::duration<double>(now - g_sign_ins_at) /
                        std::chrono::duration<double>(kSignInRefill);
  g_sign_ins = std::min<double>(kSignInBurst, g_sign_ins + refill);
  g_sign_ins_at = now;
}

void ExpireLocked(Clock::time_point now) {
  std::erase_if(g_sessions, [&](const Session& s) { return s.expires <= now; });
}

// Splits "name:port" or "[v6]:port" into the name and the port text ("" when none); false when
// the port is not a number.
bool SplitHostPort(std::string_view host, std::string_view& name, std::string_view& port) {
  port = {};
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return false;
      port = rest.substr(1);
    }
  } else {
    size_t colon = host.rfind(':');
    name = host.substr(0, colon);
    if (colon != std::string_view::npos) port = host.substr(colon + 1);
  }
  if (port.size() > 5) return false;
  return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IpLiteral(std::string_view name) {
  unsigned char buf[16];
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    std::string inner(name.substr(1, name.size() - 2));
    return ::inet_pton(AF_INET6, inner.c_str(), buf) == 1;
  }
  std::string text(name);
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1;
}

bool OwnHostName(std::string_view name) {
  char own[256] = {};
  if (::gethostname(own, sizeof own - 1) != 0) return false;
  return own[0] != '\0' && util::EqualFoldAscii(name, own);
}

// "name:port" with the name in lower case and port 80 left out, for comparing origins.
std::string Canonical(std::string_view name, std::string_view port) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!port.empty() && port != "80") out += ":" + std::string(port);
  return out;
}

}  // namespace

bool HostAllowed(std::string_view host) {
  std::string_view name;
  std::string_view port;
  if (!SplitHostPort(host, name, port) || name.empty()) return false;
  return IpLiteral(name) || util::EqualFoldAscii(name, "localhost") || OwnHostName(name);
}

bool ChangesState(std::string_view method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

bool OriginAllowed(const std::optional<std::string>& origin, std::string_view host) {
  if (!origin) return true;
  constexpr std::string_view kScheme = "http://";
  std::string_view o = *origin;
  if (o.size() <= kScheme.size() || !util::EqualFoldAscii(o.substr(0, kScheme.size()), kScheme)) {
    return false;  // "null", https, or anything else that is not this hub
  }
  std::string_view origin_name;
  std::string_view origin_port;
  std::string_view host_name;
  std::string_view host_port;
  if (!SplitHostPort(o.substr(kScheme.size()), origin_name, origin_port) ||
      !SplitHostPort(host, host_name, host_port)) {
    return false;
  }
  return Canonical(origin_name, origin_port) == Canonical(host_name, host_port);
}

bool SecretEqual(std::string_view a, std::string_view b) {
  // Digests first: the comparison then neither stops early nor reveals the lengths.
  const Digest da = DigestOf(a);
  const Digest db = DigestOf(b);
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

std::optional<std::string> NewSession(std::string_view key) {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no random bytes for a session");
  const auto now = Clock::now();
  Session s{Hex(raw, sizeof raw), DigestOf(key), now + kSessionLifetime};
  std::lock_guard lock(g_mu);
  RefillLocked(now);
  if (g_sign_ins < 1) return std::nullopt;
  g_sign_ins -= 1;
  ExpireLocked(now);
  if (g_sessions.size() >= kMaxSessions) g_sessions.erase(g_sessions.begin());
  g_sessions.push_back(s);
  return s.value;
}

bool SignInAllowed() {
  std::lock_guard lock(g_mu);
  RefillLocked(Clock::now());
  return g_sign_ins >= 1;
}

bool ValidSession(std::string_view value) {
  const auto now = Clock::now();
  std::lock_guard lock(g_mu);
  ExpireLocked(now);
  bool found = false;
  // Every entry is compared, whatever matched before.
  for (const Session& s : g_sessions) found = SecretEqual(s.value, value) || found;
  return found;
}

bool SignedIn(const Request& r, const std::vector<database::Token>& tokens) {
  bool signed_in = false;
  if (auto key = r.Header(kApiKeyHeader); key && !key->empty()) {
    for (const database::Token& t : tokens) signed_in = SecretEqual(t.Key, *key) || signed_in;
  }
  const auto cookies = r.Cookies(kSessionCookie);
  if (signed_in || cookies.empty()) return signed_in;
  std::vector<Digest> stored;
  stored.reserve(tokens.size());
  for (const database::Token& t : tokens) stored.push_back(DigestOf(t.Key));
  const auto now = Clock::now();
  std::lock_guard lock(g_mu);
  ExpireLocked(now);
  for (const Session& s : g_sessions) {
    bool named = false;
    for (const std::string& cookie : cookies) named = SecretEqual(s.value, cookie) || named;
    if (!named) continue;
    for (const Digest& d : stored) {
      signed_in = CRYPTO_memcmp(d.data(), s.key.data(), d.size()) == 0 || signed_in;
    }
  }
  return signed_in;
}

void EndSession(std::string_view value) {
  std::lock_guard lock(g_mu);
  std::erase_if(g_sessions, [&](const Session& s) { return SecretEqual(s.value, value); });
}

void EndSessionsOf(std::string_view key) {
  const Digest d = DigestOf(key);
  std::lock_guard lock(g_mu);
  std::erase_if(g_sessions, [&](const Session& s) { return s.key == d; });
}

void ClearSessions() {
  std::lock_guard lock(g_mu);
  g_sessions.clear();
  g_sign_ins = kSignInBurst;
  g_sign_ins_at = Clock::now();
}

std::string SessionCookie(std::string_view value) {
  return std::string(kSessionCookie) + "=" + std::string(value) + "; Path=/; Max-Age=" +
         std::to_string(
             std::chrono::duration_cast<std::chrono::seconds>(kSessionLifetime).count()) +
         "; HttpOnly; SameSite=Strict";
}

std::string EndedSessionCookie() {
  return std::string(kSessionCookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict";
}

Handler authMiddlewareHandler(Handler next) {
  return [next = std::move(next)](const Request& r, Response& w) {
    auto tokens = database::GetTokens();
    if (!tokens || tokens->empty() || !SignedIn(r, *tokens)) {
      w.status = 401;
      return;
    }
    next(r, w);
  };
}

}  // namespace velmora::server
