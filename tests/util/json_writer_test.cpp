#include "util/json_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/gofmt.hpp"

namespace velmora::util {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::string Written(const json& v) {
  auto r = ToGoJson(v);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r.value_or("<error>");
}

std::string Written(const ordered_json& v) {
  auto r = ToGoJson(v);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r.value_or("<error>");
}

TEST(GoJsonWriter, ScalarsAndNumbers) {
  struct Case {
    json value;
    const char* want;
  };
  const std::vector<Case> cases = {
      {nullptr, "null"},
      {true, "true"},
      {false, "false"},
      {json(int64_t{-5}), "-5"},
      {json(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {json(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {13.0, "13"},
      {13.5, "13.5"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {-0.0, "-0"},
      {json(Float32AsDouble(30411.52f)), "30411.52"},
      {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"bad \xff byte", R"("bad \ufffd byte")"},
      {json::array(), "[]"},
      {json::object(), "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(Written(c.value), c.want);
}

TEST(GoJsonWriter, MapKeysSortedAsGoSortsThem) {
  json v;
  v["b"] = 1;
  v["é"] = "x";
  v["a"] = 2.5;
  v["Z"] = json::array();
  v["aa"] = nullptr;
  v["9"] = 2;
  v["_"] = json::array({1, 2.5});
  v["10"] = 1;
  v["B"] = true;
  EXPECT_EQ(Written(v),
            R"({"10":1,"9":2,"B":true,"Z":[],"_":[1,2.5],"a":2.5,"aa":null,"b":1,"é":"x"})");
}

TEST(GoJsonWriter, OrderedObjectsKeepInsertionOrder) {
  ordered_json inner;
  inner["y"] = ordered_json::array({1, 2.5, "x", ordered_json::object()});
  inner["b"] = nullptr;
  ordered_json v;
  v["z"] = 1;
  v["a"] = inner;
  v["list"] = ordered_json::array({ordered_json{{"k2", 1}, {"k1", 2}}, ordered_json::array()});
  v["<key>"] = "&";
  EXPECT_EQ(Written(v), R"({"z":1,"a":{"y":[1,2.5,"x",{}],"b":null},)"
                        R"("list":[{"k2":1,"k1":2},[]],"\u003ckey\u003e":"\u0026"})");
}

TEST(GoJsonWriter, NonFiniteNumbersFail) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    json value;
    const char* message;
  };
  const std::vector<Case> cases = {
      {json(nan), "json: unsupported value: NaN"},
      {json::array({1, json::object({{"x", inf}})}), "json: unsupported value: +Inf"},
      {json::object({{"a", -inf}}), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    auto r = ToGoJson(c.value);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
  ordered_json o;
  o["v"] = nan;
  auto r = ToGoJson(o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "json: unsupported value: NaN");
}

TEST(GoJsonDecode, NumbersBecomeDoublesAndRoundTripLikeGo) {
  auto v = ParseGoJson(R"({"big":12345678901234567890,"i":13,"f":13.0,"e":1e2})");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  for (const char* key : {"big", "i", "f", "e"}) EXPECT_TRUE(v->at(key).is_number_float()) << key;
  EXPECT_EQ(Written(*v), R"({"big":12345678901234567000,"e":100,"f":13,"i":13})");

  auto nested =
      ParseGoJson(R"( [1, -2, [3, {"n": 18446744073709551616}], -0, -0.0, 1e-05, 1E+2] )");
  ASSERT_TRUE(nested.has_value()) << nested.error().message();
  EXPECT_TRUE(nested->at(0).is_number_float());
  EXPECT_TRUE(nested->at(2).at(1).at("n").is_number_float());
  EXPECT_TRUE(std::signbit(nested->at(3).get<double>()));  // Go keeps the sign of -0
  EXPECT_EQ(Written(*nested), R"([1,-2,[3,{"n":18446744073709552000}],-0,-0,0.00001,100])");

  auto scalar = ParseGoJson("7");
  ASSERT_TRUE(scalar.has_value());
  EXPECT_TRUE(scalar->is_number_float());
}

TEST(GoJsonDecode, StringsAreRepairedAsGoDoes) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"\"a\xff"
       "b\"",
       "a" + r + "b"},
      {"\"\xe2\x82\"", r + r},
      {R"("\ud800")", r},
      {R"("\udc00x")", r + "x"},
      {R"("\ud800\u0041")", r + "A"},
      {R"("\ud800\ud800")", r + r},
      {R"("\ud83d\ude00")", "😀"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, not an escape
      {R"("tab\tquote\"\u00e9\/")", "tab\tquote\"é/"},
  };
  for (const auto& c : cases) {
    auto v = ParseGoJson(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().message();
    EXPECT_EQ(v->get<std::string>(), c.want) << c.text;
  }
  auto keyed = ParseGoJson("{\"k\xff\":\"\\udfff\"}");
  ASSERT_TRUE(keyed.has_value()) << keyed.error().message();
  EXPECT_EQ(keyed->at("k" + r).get<std::string>(), r);

  auto dup = ParseGoJson(R"({"a":1,"a":2})");  // the last duplicate wins, as in Go
  ASSERT_TRUE(dup.has_value());
  EXPECT_EQ(dup->at("a").get<double>(), 2.0);
}

TEST(GoJsonDecode, SyntaxErrorsCarryGoMessages) {
  struct Case {
    std::string text;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {"[1", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"'a'", R"(invalid character '\'' looking for beginning of value)"},
      {"\x01", R"(invalid character '\x01' looking for beginning of value)"},
      {"\xef\xbb\xbf{}", "invalid character 'ï' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", R"(invalid character '"' after object key:value pair)"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"1x", "invalid character 'x' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"nul", "invalid character ' ' in literal null (expecting 'l')"},
      {"[fals]", "invalid character ']' in literal false (expecting 'e')"},
      {"-", "invalid character ' ' in numeric literal"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e", "invalid character ' ' in exponent of numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"\"a\nb\"", R"(invalid character '\n' in string literal)"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", R"(invalid character 'g' in \u hexadecimal character escape)"},
      {std::string(10001, '['), "invalid character '[' exceeded max depth"},
      {"1e400", "json: cannot unmarshal number 1e400 into Go value of type float64"},
      {R"(["x", -1e999])", "json: cannot unmarshal number -1e999 into Go value of type float64"},
  };
  for (const auto& c : cases) {
    auto v = ParseGoJson(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error().message(), c.message) << c.text;
  }
}

TEST(GoJsonDecode, DeepNestingWithinGoLimitParsesAndWrites) {
  const std::string text = std::string(10000, '[') + std::string(10000, ']');
  auto v = ParseGoJson(text);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(Written(*v), text);
}

TEST(GoJsonFindKeyFold, ExactMatchFirstThenCaseInsensitive) {
  auto v = ParseGoJson(R"({"ips":[1],"Type":"ip","TYPE":"range","value":"x","Välue":"y"})");
  ASSERT_TRUE(v.has_value());
  struct Case {
    const char* key;
    const char* want;  // dump of the found member, or nullptr
  };
  const std::vector<Case> cases = {
      {"Ips", "[1.0]"},    // only a folded match
      {"Type", "\"ip\""},  // exact match preferred over "TYPE"
      {"TYPE", "\"range\""},
      {"type", "\"range\""},  // first folded match in key order: "TYPE" < "Type"
      {"VALUE", "\"x\""},
      {"VÄLUE", nullptr},  // folding is ASCII only
      {"missing", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const json* found = FindKeyFold(*v, c.key);
    if (c.want == nullptr) {
      EXPECT_EQ(found, nullptr) << c.key;
    } else {
      ASSERT_NE(found, nullptr) << c.key;
      EXPECT_EQ(found->dump(), c.want) << c.key;
    }
  }
  EXPECT_EQ(FindKeyFold(json::array({1}), "a"), nullptr);
  EXPECT_EQ(FindKeyFold(json("text"), "a"), nullptr);
}

}  // namespace
}  // namespace velmora::util
