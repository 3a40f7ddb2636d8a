// The one masking rule for what the hub logs: secret members at any depth, a password command's
// settings whole, known secrets in free text, and bounded quotes of peers' answers.

#include "util/secrets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::util {
namespace {

TEST(Secrets, BodiesAreMaskedAtAnyDepth) {
  struct Case {
    std::string body;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {R"([{"ip":"10.0.0.2","login":"root","password":"s3cret","token":"k3y"}])",
       R"([{"ip":"10.0.0.2","login":"root","password":"******","token":"******"}])"},
      {R"({"a":{"b":[{"Pass":"x"},{"pw":1,"curPwd":"y","API_KEY":null}]}})",
       R"({"a":{"b":[{"Pass":"******"},{"pw":"******","curPwd":"******","API_KEY":"******"}]}})"},
      // A password command: every value of its settings, whatever the member is called.
      {R"({"action":"change_password","config":{"user":"root","x":["a",{"b":"c"}]}})",
       R"({"action":"change_password","config":{"user":"******","x":["******",{"b":"******"}]}})"},
      // Another command keeps its settings readable.
      {R"({"action":"reboot","config":{"user":"root"}})",
       R"({"action":"reboot","config":{"user":"root"}})"},
      {"not json s3cret", "(15 bytes, not JSON)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(MaskedBodyText(c.body), c.logged);
  }
}

TEST(Secrets, KnownSecretsAreCutFromText) {
  EXPECT_EQ(ScrubSecrets("key abcd1234 and abcd1234abcd1234", {"abcd1234"}),
            "key ****** and ************");
  // Too short to tell apart from ordinary words: left alone.
  EXPECT_EQ(ScrubSecrets("root at root", {"root", "abc", ""}), "****** at ******");
  EXPECT_EQ(ScrubSecrets("abc", {"abc", ""}), "abc");
  // A secret that contains the mask does not loop.
  EXPECT_EQ(ScrubSecrets("x******y", {"******"}), "x******y");
}

TEST(Secrets, LongTextIsCappedOnACharacterBoundary) {
  EXPECT_EQ(CapText("short", 10), "short");
  EXPECT_EQ(CapText("0123456789ab", 10), "0123456789... (2 more bytes)");
  // "é" is two bytes: a cut inside it moves before it.
  EXPECT_EQ(CapText("abcé", 4), "abc... (2 more bytes)");
}

}  // namespace
}  // namespace velmora::util
