#pragma once
// Server side of HTTP Digest access authentication (RFC 7616, MD5 with qop=auth), as the stock
// firmware's web server asks for it.

#include <string>
#include <string_view>

#include "sim_core.hpp"

namespace velmora::farmsim {

// Outcome of checking a request's credentials.
enum class DigestCheck {
  kOk,       // right user and password
  kMissing,  // no Digest Authorization header
  kWrong,    // malformed, other user or realm, wrong password, forged nonce
  kStale,    // right password on a nonce that has expired
};

// Issues challenges and checks answers for one realm. Nonces are self-validating (time plus a
// keyed hash), so no per-client state is kept: a client may reuse a nonce for as long as it lives
// (ten minutes), then gets a challenge with stale=true. The nonce of the current second, the last
// nonce found genuine and the hash of the last credentials are kept, so that a client reusing its
// challenge costs two MD5 digests per request.
class DigestAuth {
 public:
  explicit DigestAuth(std::string realm);

  // The WWW-Authenticate value of a 401 answer; `now` is the server's clock in seconds since the
  // epoch, which dates the nonce.
  [[nodiscard]] std::string Challenge(bool stale, long long now) const;
  // Checks the Authorization header of `request` against `user` and `password` at `now`.
  [[nodiscard]] DigestCheck Check(const HttpRequest& request, std::string_view user,
                                  std::string_view password, long long now) const;
  [[nodiscard]] const std::string& realm() const { return realm_; }

 private:
  [[nodiscard]] std::string NonceAt(long long seconds) const;

  std::string realm_;
  std::string secret_;
  mutable long long issued_at_ = -1;  // second of issued_nonce_
  mutable std::string issued_nonce_;
  mutable std::string genuine_nonce_;
  mutable std::string ha1_user_, ha1_password_, ha1_;
};

// Lower-case hex MD5 of `data`.
[[nodiscard]] std::string Md5Hex(std::string_view data);

}  // namespace velmora::farmsim
