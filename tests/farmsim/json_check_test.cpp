// The real-time server's quick JSON check decides every ASCII text as the JSON library does.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "farmsim/json_check.hpp"

namespace velmora::farmsim {
namespace {

JsonCheck Library(const std::string& text) {
  return nlohmann::json::accept(text) ? JsonCheck::kValid : JsonCheck::kInvalid;
}

TEST(JsonCheck, AgreesWithTheLibraryOnATable) {
  const std::vector<std::string> cases = {"",
                                          " ",
                                          "{}",
                                          "[]",
                                          " { } ",
                                          "[1,2,3]",
                                          "[1,2,]",
                                          "[,1]",
                                          "{\"a\":1}",
                                          "{\"a\":1,}",
                                          "{\"a\"}",
                                          "{\"a\":}",
                                          "{a:1}",
                                          "{\"a\":1 \"b\":2}",
                                          "{\"a\":[{\"b\":null}]}",
                                          "[[[[]]]]",
                                          "[[[[]]]",
                                          "]",
                                          "}",
                                          "true",
                                          "false",
                                          "null",
                                          "tru",
                                          "nul",
                                          "truex",
                                          "[true,false,null]",
                                          "0",
                                          "-0",
                                          "01",
                                          "-",
                                          "1.",
                                          ".5",
                                          "1.5",
                                          "1e5",
                                          "1E+5",
                                          "1e-5",
                                          "1e",
                                          "1e+",
                                          "+1",
                                          "-1.25e-3",
                                          "123456789012345678901234567890",
                                          "\"\"",
                                          "\"abc\"",
                                          "\"a\\\"b\"",
                                          "\"\\u0041\"",
                                          "\"\\u00zz\"",
                                          "\"\\x\"",
                                          "\"\\/\\b\\f\\n\\r\\t\\\\\"",
                                          "\"\\ud83d\\ude00\"",
                                          "\"\\ud83d\"",
                                          "\"\\ude00\"",
                                          "\"\\ud83dx\"",
                                          "\"\\ud83d\\u0041\"",
                                          "\"a\tb\"",
                                          "\"a\x7f\"",
                                          "\"unterminated",
                                          "{\"a\":1}{",
                                          "[1] 2",
                                          "{\"a\":{\"b\":{\"c\":[1,2,{\"d\":\"e\"}]}}}",
                                          " [ 1 , 2 ] ",
                                          "[\"\\u0000\"]",
                                          "{\"\":0}",
                                          "[1,[2,[3]],4]",
                                          "{\"a\":1,\"a\":2}",
                                          "[\"a\",]"};
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(CheckJsonText(text), Library(text));
  }
}

TEST(JsonCheck, LeavesTextsWithOtherBytesToTheLibrary) {
  EXPECT_EQ(CheckJsonText("[\"caf\xc3\xa9\"]"), JsonCheck::kUnsure);
  EXPECT_EQ(CheckJsonText("{\"\xc3\xa9\":1}"), JsonCheck::kUnsure);
  // Outside a string such a byte is no JSON at all.
  EXPECT_EQ(CheckJsonText("[1,\xc3\xa9]"), JsonCheck::kInvalid);
}

// Texts cut and spliced from a payload-like document, compared with the library.
TEST(JsonCheck, AgreesWithTheLibraryOnMutations) {
  const std::string base =
      R"({"id":1001,"ip":"127.0.0.2","chips":[[421,418.5,-3e2],[0,1E+2]],"psu":null,)"
      R"("ok":true,"off":false,"log":"a\"b\\c\u0041\n","nested":{"a":[{},[],{"b":[1,2]}]}})";
  std::mt19937 rng(7);
  const std::string alphabet = "{}[],:\"\\ -+.eE0123456789tfnulrsa\t";
  int valid = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = base;
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0:
          text.erase(at, 1);
          break;
        case 1:
          text.insert(at, 1, alphabet[rng() % alphabet.size()]);
          break;
        default:
          text[at] = alphabet[rng() % alphabet.size()];
      }
    }
    ASSERT_EQ(CheckJsonText(text), Library(text)) << text;
    valid += Library(text) == JsonCheck::kValid;
  }
  // The mutations reach both answers.
  EXPECT_GT(valid, 100);
  EXPECT_LT(valid, 19000);
}

}  // namespace
}  // namespace velmora::farmsim
