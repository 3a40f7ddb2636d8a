// The status-text parser: how each value text is typed.

#include "device/cgminer/avalon/avalon_utility.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::device::cgminer {
namespace {

using nlohmann::json;

struct EncoderCase {
  const char* text;
  json expected;
};

TEST(AvalonEncoderTest, TypesEachValue) {
  const std::vector<EncoderCase> cases = {
      {"SYSTEMSTATU[Work: In Work, Hash Board: 3 ]",
       {{"SYSTEMSTATU", {{"Work", "In Work"}, {"Hash Board", 3}}}}},
      {"PS[0 1209 1307 172 2253 1308 2441]", {{"PS", {0, 1209, 1307, 172, 2253, 1308, 2441}}}},
      {"GHSspd[0.00]", {{"GHSspd", 0}}},
      {"Freq[543.88]", {{"Freq", 543.88}}},
      {"Ver[1246-85]", {{"Ver", "1246-85"}}},
      {"N[3.0] IP[192.168.1.5] D[D] Neg[-2] E[1e3]",
       {{"N", 3}, {"IP", "192.168.1.5"}, {"D", "D"}, {"Neg", -2}, {"E", 1000}}},
      // ", " without ": " leaves no part: an empty map.
      {"X[1, 2]", {{"X", json::object()}}},
      // A lone ": " part is a map of one; the key stays untrimmed, the value is trimmed.
      {"M[ k:   v  ]", {{"M", {{" k", "v"}}}}},
      // Double spaces give no empty entries; a key is taken as it stands.
      {"L[1  2 x] Sp ace[7]", {{"L", {1, 2, "x"}}, {"Sp ace", 7}}},
      {"DH[1.257%] Empty[]", {{"DH", "1.257%"}, {"Empty", ""}}},
      // Beyond the 64-bit range a whole number stays a double.
      {"Big[1e19]", {{"Big", 1e19}}},
      // Text without brackets has no entries; an unbracketed piece is skipped.
      {"", json::object()},
      {"junk Temp[38]", {{"junk Temp", 38}}},
      {"junk] Temp[38]", {{"Temp", 38}}},
      {"Temp[38] ", {{"Temp", 38}}},
      {"Temp[38", {{"Temp", 38}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    const json got = avalonEncoder(tc.text);
    EXPECT_EQ(got, tc.expected);
    // Integers and fractions are told apart, not only equal in value.
    for (const auto& [key, value] : tc.expected.items()) {
      ASSERT_TRUE(got.contains(key));
      EXPECT_EQ(got[key].type(), value.type()) << key;
    }
  }
}

}  // namespace
}  // namespace velmora::device::cgminer
