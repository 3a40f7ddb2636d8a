#include "digest_server.hpp"

#include <openssl/evp.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>

namespace velmora::farmsim {

namespace {

constexpr long long kNonceLifetime = 600;  // seconds
constexpr size_t kTimeHex = 16;

long long NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Parameters of a Digest Authorization header: name=value or name="quoted value", comma-separated.
std::map<std::string, std::string> ParseParams(std::string_view s) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == ',' || s[i] == '\t')) ++i;
    size_t eq = s.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string name(s.substr(i, eq - i));
    while (!name.empty() && name.back() == ' ') name.pop_back();
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    i = eq + 1;
    while (i < s.size() && s[i] == ' ') ++i;
    std::string value;
    if (i < s.size() && s[i] == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        value += s[i++];
      }
      ++i;
    } else {
      while (i < s.size() && s[i] != ',') value += s[i++];
      while (!value.empty() && value.back() == ' ') value.pop_back();
    }
    out[name] = value;
  }
  return out;
}

}  // namespace

std::string Md5Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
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

std::string DigestAuth::Challenge(bool stale) const {
  std::string c = "Digest realm=\"" + realm_ + "\", charset=\"UTF-8\", algorithm=MD5, nonce=\"" +
                  NonceAt(NowSeconds()) + "\", qop=\"auth\"";
  if (stale) c += ", stale=true";
  return c;
}

DigestCheck DigestAuth::Check(const HttpRequest& request, std::string_view user,
                              std::string_view password) const {
  std::string header = request.Header("Authorization");
  if (header.size() < 7 || !EqualsNoCase(std::string_view(header).substr(0, 7), "Digest ")) {
    return DigestCheck::kMissing;
  }
  auto p = ParseParams(std::string_view(header).substr(7));
  for (const char* key : {"username", "realm", "nonce", "uri", "response"}) {
    if (!p.count(key)) return DigestCheck::kWrong;
  }
  if (p["username"] != user || p["realm"] != realm_ || p["uri"] != request.target) {
    return DigestCheck::kWrong;
  }
  if (p.count("algorithm") && !EqualsNoCase(p["algorithm"], "MD5")) return DigestCheck::kWrong;

  const std::string& nonce = p["nonce"];
  if (nonce.size() <= kTimeHex) return DigestCheck::kWrong;
  std::string time_hex = nonce.substr(0, kTimeHex);
  if (nonce.substr(kTimeHex) != Md5Hex(secret_ + ":" + time_hex)) return DigestCheck::kWrong;

  std::string ha1 = Md5Hex(std::string(user) + ":" + realm_ + ":" + std::string(password));
  std::string ha2 = Md5Hex(request.method + ":" + p["uri"]);
  std::string expected;
  if (p.count("qop")) {
    if (p["qop"] != "auth" || !p.count("nc") || !p.count("cnonce")) return DigestCheck::kWrong;
    expected = Md5Hex(ha1 + ":" + nonce + ":" + p["nc"] + ":" + p["cnonce"] + ":auth:" + ha2);
  } else {
    expected = Md5Hex(ha1 + ":" + nonce + ":" + ha2);
  }
  if (!EqualsNoCase(p["response"], expected)) return DigestCheck::kWrong;

  long long issued = static_cast<long long>(std::strtoull(time_hex.c_str(), nullptr, 16));
  long long now = NowSeconds();
  if (now - issued > kNonceLifetime || issued - now > 60) return DigestCheck::kStale;
  return DigestCheck::kOk;
}

}  // namespace velmora::farmsim
