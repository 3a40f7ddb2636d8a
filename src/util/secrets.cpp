#include "util/secrets.hpp"

#include <array>

#include "util/gofmt.hpp"
#include "util/json_writer.hpp"
#include "util/text.hpp"

namespace velmora::util {
namespace {

// "new", "current" and "confirm" are the password command's members; the others are what the
// hub's own bodies and the firmwares' call a password, a pool password, a token or a key.
constexpr std::array<std::string_view, 13> kSecretKeys = {
    "password", "pass",    "pw",      "passwd", "token",  "api_key",   "apikey",
    "new",      "current", "confirm", "curPwd", "newPwd", "confirmPwd"};

template <class J>
void MaskAll(J& v) {
  if (v.is_object() || v.is_array()) {
    for (auto& element : v) MaskAll(element);
  } else {
    v = std::string(kSecretMask);
  }
}

template <class J>
bool IsPasswordCommand(const J& v) {
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (EqualFoldAscii(it.key(), "action") && it.value().is_string() &&
        it.value().template get_ref<const std::string&>() == "change_password") {
      return true;
    }
  }
  return false;
}

template <class J>
void Mask(J& v) {
  if (v.is_object()) {
    const bool password_command = IsPasswordCommand(v);
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (IsSecretKey(it.key())) {
        it.value() = std::string(kSecretMask);
      } else if (password_command && EqualFoldAscii(it.key(), "config")) {
        MaskAll(it.value());
      } else {
        Mask(it.value());
      }
    }
  } else if (v.is_array()) {
    for (auto& element : v) Mask(element);
  }
}

}  // namespace

bool IsSecretKey(std::string_view key) {
  for (std::string_view secret : kSecretKeys) {
    if (EqualFoldAscii(key, secret)) return true;
  }
  return false;
}

void MaskSecrets(nlohmann::json& value) {
  Mask(value);
}

void MaskSecrets(nlohmann::ordered_json& value) {
  Mask(value);
}

std::string MaskedBodyText(std::string_view body) {
  nlohmann::ordered_json v = nlohmann::ordered_json::parse(body, nullptr, false);
  if (v.is_discarded()) return Sprintf("(%d bytes, not JSON)", body.size());
  MaskSecrets(v);
  auto text = ToGoJson(v);
  return text ? *text : std::string("(not printable)");
}

std::string ScrubSecrets(std::string text, std::initializer_list<std::string_view> secrets) {
  for (std::string_view secret : secrets) {
    if (secret.size() < kMinScrubbedSecret) continue;
    for (size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + kSecretMask.size())) {
      text.replace(at, secret.size(), kSecretMask);
    }
  }
  return text;
}

std::string CapText(std::string text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t cut = limit;
  // Never split a UTF-8 sequence: step back over continuation bytes.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  const size_t left_out = text.size() - cut;
  text.resize(cut);
  text += Sprintf("... (%d more bytes)", left_out);
  return text;
}

}  // namespace velmora::util
