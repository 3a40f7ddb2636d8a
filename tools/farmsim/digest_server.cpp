#include "digest_server.hpp"

#include <openssl/evp.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <random>

namespace velmora::farmsim {

namespace {

constexpr long long kNonceLifetime = 600;  // seconds
constexpr size_t kTimeHex = 16;

char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// The parameters of a Digest Authorization header this server reads.
class DigestParams {
 public:
  enum Slot { kUsername, kRealm, kNonce, kUri, kResponse, kQop, kNc, kCnonce, kAlgorithm, kSlots };

  // name=value or name="quoted value", comma-separated; names in any case, the last one wins,
  // other names are ignored.
  explicit DigestParams(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
      while (i < s.size() && (s[i] == ' ' || s[i] == ',' || s[i] == '\t')) ++i;
      size_t eq = s.find('=', i);
      if (eq == std::string_view::npos) break;
      std::string_view name = s.substr(i, eq - i);
      while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
      int slot = SlotOf(name);
      i = eq + 1;
      while (i < s.size() && s[i] == ' ') ++i;
      std::string_view value;
      if (i < s.size() && s[i] == '"') {
        size_t start = ++i;
        bool escaped = false;
        while (i < s.size() && s[i] != '"') {
          if (s[i] == '\\' && i + 1 < s.size()) {
            escaped = true;
            ++i;
          }
          ++i;
        }
        value = s.substr(start, std::min(i, s.size()) - start);
        ++i;
        if (escaped && slot >= 0) value = Unescape(slot, value);
      } else {
        size_t start = i;
        while (i < s.size() && s[i] != ',') ++i;
        value = s.substr(start, i - start);
        while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
      }
      if (slot >= 0) {
        values_[slot] = value;
        present_[slot] = true;
      }
    }
  }

  [[nodiscard]] bool has(Slot slot) const { return present_[slot]; }
  [[nodiscard]] std::string_view operator[](Slot slot) const { return values_[slot]; }

 private:
  static int SlotOf(std::string_view name) {
    static constexpr std::array<std::string_view, kSlots> kNames = {
        "username", "realm", "nonce", "uri", "response", "qop", "nc", "cnonce", "algorithm"};
    for (size_t k = 0; k < kNames.size(); ++k) {
      // Length and first letter rule out most names before a full comparison.
      if (name.size() == kNames[k].size() && AsciiLower(name[0]) == kNames[k][0] &&
          EqualsNoCase(name, kNames[k])) {
        return static_cast<int>(k);
      }
    }
    return -1;
  }

  // A quoted value with its backslashes taken out.
  std::string_view Unescape(int slot, std::string_view raw) {
    std::string& out = unescaped_[slot];
    out.clear();
    for (size_t k = 0; k < raw.size(); ++k) {
      if (raw[k] == '\\' && k + 1 < raw.size()) ++k;
      out += raw[k];
    }
    return out;
  }

  std::array<std::string_view, kSlots> values_{};
  std::array<bool, kSlots> present_{};
  std::array<std::string, kSlots> unescaped_;
};

}  // namespace

std::string Md5Hex(std::string_view data) {
  // Fetched once: an implicit fetch on every digest costs more than the digest itself.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  static thread_local EVP_MD_CTX* const ctx = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestInit_ex2(ctx, md, nullptr);
  EVP_DigestUpdate(ctx, data.data(), data.size());
  EVP_DigestFinal_ex(ctx, digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * len, '\0');
  for (unsigned int i = 0; i < len; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  return out;
}

DigestAuth::DigestAuth(std::string realm) : realm_(std::move(realm)) {
  std::random_device rd;
  for (int i = 0; i < 4; ++i) secret_ += std::to_string(rd());
}

std::string DigestAuth::NonceAt(long long seconds) const {
  char t[kTimeHex + 1];
  std::snprintf(t, sizeof t, "%016llx", static_cast<unsigned long long>(seconds));
  return std::string(t) + Md5Hex(secret_ + ":" + t);
}

std::string DigestAuth::Challenge(bool stale, long long now) const {
  if (now != issued_at_) {
    issued_at_ = now;
    issued_nonce_ = NonceAt(now);
  }
  std::string c = "Digest realm=\"" + realm_ + "\", charset=\"UTF-8\", algorithm=MD5, nonce=\"" +
                  issued_nonce_ + "\", qop=\"auth\"";
  if (stale) c += ", stale=true";
  return c;
}

DigestCheck DigestAuth::Check(const HttpRequest& request, std::string_view user,
                              std::string_view password, long long now) const {
  std::string_view header = request.HeaderView("Authorization");
  if (header.size() < 7 || !EqualsNoCase(header.substr(0, 7), "Digest ")) {
    return DigestCheck::kMissing;
  }
  using P = DigestParams;
  DigestParams p(header.substr(7));
  for (P::Slot key : {P::kUsername, P::kRealm, P::kNonce, P::kUri, P::kResponse}) {
    if (!p.has(key)) return DigestCheck::kWrong;
  }
  if (p[P::kUsername] != user || p[P::kRealm] != realm_ || p[P::kUri] != request.target) {
    return DigestCheck::kWrong;
  }
  if (p.has(P::kAlgorithm) && !EqualsNoCase(p[P::kAlgorithm], "MD5")) return DigestCheck::kWrong;

  // A nonce is genuine when its tail is the keyed hash of its time; clients reuse one nonce for
  // many requests, so the last genuine one is remembered.
  std::string_view nonce = p[P::kNonce];
  if (nonce.size() <= kTimeHex) return DigestCheck::kWrong;
  std::string time_hex(nonce.substr(0, kTimeHex));
  if (nonce != genuine_nonce_) {
    if (nonce.substr(kTimeHex) != Md5Hex(secret_ + ":" + time_hex)) return DigestCheck::kWrong;
    genuine_nonce_ = std::string(nonce);
  }

  if (user != ha1_user_ || password != ha1_password_ || ha1_.empty()) {
    ha1_user_ = std::string(user);
    ha1_password_ = std::string(password);
    ha1_ = Md5Hex(ha1_user_ + ":" + realm_ + ":" + ha1_password_);
  }
  std::string ha2 = Md5Hex(request.method + ":" + std::string(p[P::kUri]));
  std::string expected;
  if (p.has(P::kQop)) {
    if (p[P::kQop] != "auth" || !p.has(P::kNc) || !p.has(P::kCnonce)) return DigestCheck::kWrong;
    expected = Md5Hex(ha1_ + ":" + std::string(nonce) + ":" + std::string(p[P::kNc]) + ":" +
                      std::string(p[P::kCnonce]) + ":auth:" + ha2);
  } else {
    expected = Md5Hex(ha1_ + ":" + std::string(nonce) + ":" + ha2);
  }
  if (!EqualsNoCase(p[P::kResponse], expected)) return DigestCheck::kWrong;

  long long issued = static_cast<long long>(std::strtoull(time_hex.c_str(), nullptr, 16));
  if (now - issued > kNonceLifetime || issued - now > 60) return DigestCheck::kStale;
  return DigestCheck::kOk;
}

}  // namespace velmora::farmsim
