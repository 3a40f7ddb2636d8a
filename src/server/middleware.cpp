#include "server/middleware.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "database/store.hpp"

namespace velmora::server {
namespace {

// Keeps the newest sessions only, so that repeated authorisations cannot grow memory.
constexpr size_t kMaxSessions = 64;

struct Session {
  std::string value;
  std::chrono::steady_clock::time_point expires;
};

std::mutex g_mu;
std::vector<Session> g_sessions;  // oldest first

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

}  // namespace

bool SecretEqual(std::string_view a, std::string_view b) {
  // Digests first: the comparison then neither stops early nor reveals the lengths.
  unsigned char da[SHA256_DIGEST_LENGTH];
  unsigned char db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  return CRYPTO_memcmp(da, db, sizeof da) == 0;
}

std::string NewSession() {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no random bytes for a session");
  Session s{Hex(raw, sizeof raw), std::chrono::steady_clock::now() + kSessionLifetime};
  std::lock_guard lock(g_mu);
  if (g_sessions.size() >= kMaxSessions) g_sessions.erase(g_sessions.begin());
  g_sessions.push_back(s);
  return s.value;
}

bool ValidSession(std::string_view value) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(g_mu);
  std::erase_if(g_sessions, [&](const Session& s) { return s.expires <= now; });
  bool found = false;
  // Every entry is compared, whatever matched before.
  for (const Session& s : g_sessions) found = SecretEqual(s.value, value) || found;
  return found;
}

void ClearSessions() {
  std::lock_guard lock(g_mu);
  g_sessions.clear();
}

std::string SessionCookie(std::string_view value) {
  return std::string(kSessionCookie) + "=" + std::string(value) + "; Path=/; Max-Age=" +
         std::to_string(
             std::chrono::duration_cast<std::chrono::seconds>(kSessionLifetime).count()) +
         "; HttpOnly; SameSite=Strict";
}

Handler authMiddlewareHandler(Handler next) {
  return [next = std::move(next)](const Request& r, Response& w) {
    auto tokens = database::GetTokens();
    if (!tokens || tokens->empty()) {
      w.status = 401;
      return;
    }
    bool allowed = false;
    for (const std::string& cookie : r.Cookies(kSessionCookie)) {
      allowed = ValidSession(cookie) || allowed;
    }
    if (auto key = r.Header(kApiKeyHeader); key && !key->empty() && !allowed) {
      for (const database::Token& t : *tokens) allowed = SecretEqual(t.Key, *key) || allowed;
    }
    if (!allowed) {
      w.status = 401;
      return;
    }
    next(r, w);
  };
}

}  // namespace velmora::server
