#pragma once
// The one rule for secrets in what the hub logs or prints: members that carry a password, a pool
// password, a token or a key are masked wherever they sit in a JSON document, a password command's
// settings are masked whole, and a known secret is cut out of free text (error texts and peers'
// answers may quote what was sent).

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora::util {

// Stands in for every secret in the log and on standard output.
inline constexpr std::string_view kSecretMask = "******";

// Shorter secrets are too common as substrings to be told apart in free text.
inline constexpr size_t kMinScrubbedSecret = 4;

// A member name whose value is a secret, in any letter case.
[[nodiscard]] bool IsSecretKey(std::string_view key);

// Masks, at any depth, the value of every member IsSecretKey names; in an object whose "action"
// is "change_password", every value under its "config".
void MaskSecrets(nlohmann::json& value);
void MaskSecrets(nlohmann::ordered_json& value);

// A body for the log: JSON with its secrets masked, or only its size when it is not JSON (it
// cannot be masked reliably then).
[[nodiscard]] std::string MaskedBodyText(std::string_view body);

// `text` with every occurrence of each secret (of kMinScrubbedSecret bytes or more) masked.
[[nodiscard]] std::string ScrubSecrets(std::string text,
                                       std::initializer_list<std::string_view> secrets);

// `text` cut to `limit` bytes (on a UTF-8 boundary) with the number of bytes left out.
[[nodiscard]] std::string CapText(std::string text, size_t limit);

}  // namespace velmora::util
