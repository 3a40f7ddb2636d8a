#include "device/device_types/device_types.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::device::device_types {
namespace {

using device::MinerType;
using device::MinerTypesResult;

TEST(NormalizeText, KeepsLettersDigitsAndPlusLowerCased) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Antminer S19j Pro+", "antminers19jpro+"},
      {"S19 XP", "s19xp"},
      {"s19-xp", "s19xp"},
      {"  Avalon_1246 (v2)  ", "avalon1246v2"},
      {"\xC3\x9Cn\xC3\xAF"
       "code \xD0\x96 123",
       "ncode123"},  // non-ASCII letters are dropped
      {"ab\xFF"
       "cd",
       "abcd"},  // so are stray bytes
      {"--- ///", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(normalizeText(in), want) << in;
  }
}

TEST(LevenshteinDistance, ClassicEditDistanceEitherWay) {
  struct Case {
    std::string a, b;
    std::size_t want;
  };
  const std::vector<Case> cases = {
      {"", "", 0},
      {"abc", "", 3},
      {"abc", "abc", 0},
      {"kitten", "sitting", 3},
      {"flaw", "lawn", 2},
      {"s19", "s19pro", 3},
      {"antminers19", "antminers9", 1},
      {"abcdef", "azced", 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(levenshteinDistance(c.a, c.b), c.want) << c.a << " / " << c.b;
    EXPECT_EQ(levenshteinDistance(c.b, c.a), c.want) << c.b << " / " << c.a;
  }
}

const MinerTypesResult kTypes = {
    {1, "Antminer S19", "s19"},
    {2, "Antminer S19 Pro", "s19pro"},
    {3, "Antminer S19j Pro+", "s19jpro+"},
    {4, "Antminer S19 XP", "s19xp"},
    {5, "Avalon 1246", "a1246"},
};

TEST(FindBestMatch, PicksTheClosestTitle) {
  struct Case {
    const char* name;
    std::string device;
    MinerTypesResult types;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty list", "Antminer S19", {}, ""},
      {"undefined with an empty list", "undefined", {}, "undefined"},
      {"undefined with types", "undefined", kTypes, "undefined"},
      {"only the exact word is special", "Undefined", {{1, "undefined", "u"}}, "u"},
      {"exact title", "Antminer S19 Pro", kTypes, "s19pro"},
      {"plus sign counts", "Antminer S19j Pro+", kTypes, "s19jpro+"},
      {"brand missing", "S19 XP", kTypes, "s19xp"},
      {"punctuation and case", "ANTMINER s19-xp", kTypes, "s19xp"},
      {"nothing alike still matches", "zzzz", kTypes, "a1246"},
      {"tie keeps the earlier type", "ab", {{1, "aa", "first"}, {2, "bb", "second"}}, "first"},
      {"tie order reversed", "ab", {{2, "bb", "second"}, {1, "aa", "first"}}, "second"},
      {"codes play no part", "s19xp", {{1, "Avalon 1246", "s19xp"}, {2, "S19", "s19"}}, "s19"},
      {"nothing kept: shortest title wins",
       "--- ***",
       {{1, "Antminer S19", "a"}, {2, "T9+", "b"}, {3, "S9", "c"}},
       "c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FindBestMatch(c.device, c.types), c.want) << c.name;
  }
}

TEST(FindBestMatch, SpellingVariantsScoreTheSame) {
  const std::vector<std::pair<std::string, std::string>> variants = {
      {"S19 XP", "s19-xp"},
      {"Antminer S19j Pro+", "antminer_s19J-PRO+"},
      {"Avalon 1246", "AVALON1246"}};
  for (const auto& [a, b] : variants) {
    for (const MinerType& t : kTypes) {
      EXPECT_EQ(levenshteinDistance(normalizeText(a), normalizeText(t.Title)),
                levenshteinDistance(normalizeText(b), normalizeText(t.Title)))
          << a << " / " << b << " vs " << t.Title;
    }
    EXPECT_EQ(FindBestMatch(a, kTypes), FindBestMatch(b, kTypes)) << a << " / " << b;
  }
}

}  // namespace
}  // namespace velmora::device::device_types
