#include "util/gofmt.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace velmora::util {
namespace {

using List = GoValue::List;

// Outputs recorded from a real Go toolchain for float64 inputs: %v, %f and encoding/json.
struct OracleRow {
  const char* name;
  double value;
  const char* v;
  const char* f;
  const char* json;
};

double RuntimeSum() {
  volatile double a = 0.1;
  volatile double b = 0.2;
  return a + b;
}

TEST(GoFloatOracle, Float64RowsMatchGo) {
  const std::vector<OracleRow> rows = {
      {"13", 13, "13", "13.000000", "13"},
      {"13.5", 13.5, "13.5", "13.500000", "13.5"},
      {"0.1+0.2", RuntimeSum(), "0.30000000000000004", "0.300000", "0.30000000000000004"},
      {"1e21", 1e21, "1e+21", "1000000000000000000000.000000", "1e+21"},
      {"1e20", 1e20, "1e+20", "100000000000000000000.000000", "100000000000000000000"},
      {"123456", 123456, "123456", "123456.000000", "123456"},
      {"1e6", 1e6, "1e+06", "1000000.000000", "1000000"},
      {"1234567", 1234567, "1.234567e+06", "1234567.000000", "1234567"},
      {"123456789.123", 123456789.123, "1.23456789123e+08", "123456789.123000", "123456789.123"},
      {"1e-4", 1e-4, "0.0001", "0.000100", "0.0001"},
      {"1e-5", 1e-5, "1e-05", "0.000010", "0.00001"},
      {"1e-7", 1e-7, "1e-07", "0.000000", "1e-7"},
      {"9.99e-7", 9.99e-7, "9.99e-07", "0.000001", "9.99e-7"},
      {"4.468743327960138e16", 4.468743327960138e16, "4.468743327960138e+16",
       "44687433279601376.000000", "44687433279601380"},
      {"12345678901234567890", 12345678901234567890.0, "1.2345678901234567e+19",
       "12345678901234567168.000000", "12345678901234567000"},
      {"0.0078125", 0.0078125, "0.0078125", "0.007812", "0.0078125"},
      {"-0", -0.0, "-0", "-0.000000", "-0"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Sprintf("%v", r.value), r.v);
    EXPECT_EQ(FormatFloatV(r.value), r.v);
    EXPECT_EQ(Sprint(r.value), r.v);
    EXPECT_EQ(Sprintf("%f", r.value), r.f);
    EXPECT_EQ(FormatFloatF(r.value), r.f);
    auto json = JsonFloat64(r.value);
    ASSERT_TRUE(json.has_value()) << json.error().message();
    EXPECT_EQ(*json, r.json);
  }
}

TEST(GoFloatOracle, Float32RowsUseFloat32ShortestDigits) {
  const float a = 30411.52f;
  EXPECT_EQ(Sprintf("%v", a), "30411.52");
  EXPECT_EQ(FormatFloat32V(a), "30411.52");
  EXPECT_EQ(Sprintf("%f", static_cast<double>(a)), "30411.519531");
  EXPECT_EQ(Sprintf("%f", a), "30411.519531");
  EXPECT_EQ(JsonFloat32(a).value(), "30411.52");

  const auto b = static_cast<float>(123456789.123);
  EXPECT_EQ(Sprintf("%v", b), "1.2345679e+08");
  EXPECT_EQ(JsonFloat32(b).value(), "123456790");

  // The default to_chars form would give the exact "33677688".
  EXPECT_EQ(JsonFloat32(33677688.0f).value(), "33677690");
  EXPECT_EQ(Sprintf("%v", 1e6f), "1e+06");
  EXPECT_EQ(Sprintf("%v", 123456.0f), "123456");
  EXPECT_EQ(Sprintf("%v", 1.2345678f), "1.2345678");

  // Stored as a double, a float keeps printing in its float32 form.
  EXPECT_EQ(JsonFloat64(Float32AsDouble(a)).value(), "30411.52");
  EXPECT_EQ(JsonFloat64(Float32AsDouble(33677688.0f)).value(), "33677690");
}

TEST(GoFloatOracle, NonFiniteValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(Sprintf("%v %v %v", nan, inf, -inf), "NaN +Inf -Inf");
  EXPECT_EQ(Sprintf("%f %f %f", nan, inf, -inf), "NaN +Inf -Inf");
  EXPECT_EQ(Sprintf("%v", std::numeric_limits<float>::infinity()), "+Inf");

  struct Case {
    double v;
    const char* message;
  };
  for (const auto& c : std::vector<Case>{{nan, "json: unsupported value: NaN"},
                                         {inf, "json: unsupported value: +Inf"},
                                         {-inf, "json: unsupported value: -Inf"}}) {
    auto r = JsonFloat64(c.v);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
  auto r32 = JsonFloat32(std::numeric_limits<float>::quiet_NaN());
  ASSERT_FALSE(r32.has_value());
  EXPECT_EQ(r32.error().message(), "json: unsupported value: NaN");
}

TEST(GoFloatOracle, JsonExponentCutoffs) {
  struct Case {
    double v;
    const char* want;
  };
  const std::vector<Case> f64 = {
      {1e-6, "0.000001"},      {9.99999e-7, "9.99999e-7"},
      {-1e-6, "-0.000001"},    {1e-10, "1e-10"},
      {1e21, "1e+21"},         {9.99e20, "999000000000000000000"},
      {-1.5e300, "-1.5e+300"}, {5e-324, "5e-324"},
      {1e100, "1e+100"},       {0.5, "0.5"},
  };
  for (const auto& c : f64) EXPECT_EQ(JsonFloat64(c.v).value(), c.want) << c.want;

  struct Case32 {
    float v;
    const char* want;
  };
  const std::vector<Case32> f32 = {
      {1e-6f, "0.000001"}, {9.99e-7f, "9.99e-7"},
      {1e21f, "1e+21"},    {1e20f, "100000000000000000000"},
      {-0.0f, "-0"},       {0.1f, "0.1"},
  };
  for (const auto& c : f32) EXPECT_EQ(JsonFloat32(c.v).value(), c.want) << c.want;
}

struct FormatCase {
  const char* format;
  std::vector<GoValue> args;
  const char* want;
};

void ExpectFormats(const std::vector<FormatCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(SprintfV(c.format, c.args), c.want) << "format: " << c.format;
  }
}

TEST(GoSprintf, Integers) {
  ExpectFormats({
      {"%d", {12345}, "12345"},
      {"%v", {-12345}, "-12345"},
      {"%d", {std::numeric_limits<int64_t>::min()}, "-9223372036854775808"},
      {"%d", {std::numeric_limits<uint64_t>::max()}, "18446744073709551615"},
      {"%10d", {-12345}, "    -12345"},
      {"%+10d", {12345}, "    +12345"},
      {"%010d", {-12345}, "-000012345"},
      {"%-10d|", {12345}, "12345     |"},
      {"%+d %+d", {0, -3}, "+0 -3"},
      {"% d", {12345}, " 12345"},
      {"%.0d", {0}, ""},
      {"%6.0d", {0}, "      "},
      {"%06.0d", {0}, "      "},
      {"%010.3d", {-1}, "      -001"},
      {"%20.8d", {1234}, "            00001234"},
      {"%-20.8d|", {-1234}, "-00001234           |"},
      {"%+v", {5}, "5"},  // %+v is a flagless form for numbers
      {"% v", {5}, " 5"},
      {"%x %X %#x %#X", {0x12abcdef, 0x12abcdef, 255, 0}, "12abcdef 12ABCDEF 0xff 0X0"},
      {"%x", {-1}, "-1"},
      {"%#08x", {1}, "0x00000001"},
      {"%b %#b %b", {7, 7, -6}, "111 0b111 -110"},
      {"%o %#o %O", {01234, 01234, -01234}, "1234 01234 -0o1234"},
      {"%c%c%c", {'x', 0xe4, 0x672c}, "xä本"},
      {"%c", {-1}, "\xEF\xBF\xBD"},
      {"%3c|%-3c|", {'x', 'y'}, "  x|y  |"},
      {"%q %q %q %+q", {'x', '\n', '\'', 0xff}, "'x' '\\n' '\\'' '\\u00ff'"},
      {"%U %#U %#U %.8U", {0x1234, 0x263a, '\n', 2}, "U+1234 U+263A '☺' U+000A U+00000002"},
      {"%#v", {uint64_t{255}}, "0xff"},
  });
}

TEST(GoSprintf, Strings) {
  ExpectFormats({
      {"%s|%v", {"abc", "abc"}, "abc|abc"},
      {"%5s|%-5s|%05s", {"abc", "abc", "abc"}, "  abc|abc  |00abc"},
      {"%0-5s|", {"abc"}, "abc  |"},
      {"%2s", {"\u263a"}, " ☺"},  // width counts runes
      {"%.5s", {"日本語日本語"}, "日本語日本"},
      {"%.0s|%.10s", {"abc", "abc"}, "|abc"},
      {"%20.5s", {"qwertyuiop"}, "               qwert"},
      {"%q", {"abc"}, "\"abc\""},
      {"%q", {"\a\b\f\n\r\t\v\"\\"}, "\"\\a\\b\\f\\n\\r\\t\\v\\\"\\\\\""},
      {"%q",
       {"abc\xff"
        "def"},
       "\"abc\\xffdef\""},
      {"%q %+q", {"日本語", "日本語"}, "\"日本語\" \"\\u65e5\\u672c\\u8a9e\""},
      {"%#q %#q", {"abc", "\n"}, "`abc` \"\\n\""},
      {"%q", {"\U0010ffff"}, "\"\\U0010ffff\""},
      {"%08q|%-8q|", {"abc", "abc"}, "000\"abc\"|\"abc\"   |"},
      {"%10.1q", {"日本語日本語"}, "       \"日\""},
      {"%x|%X|% x|%#x|%# X",
       {"xyz", "xyz", "xyz", "xyz", "xyz"},
       "78797a|78797A|78 79 7a|0x78797a|0X78 0X79 0X7A"},
      {"%.1x|%x|%2x|", {"日本語", "", ""}, "e6||  |"},
      {"%# 010x", {"\xab\xcd"}, "00xab 0xcd"},
      {"%#v", {"foo"}, "\"foo\""},
      {"%t %v %5t|%-6v|", {true, false, true, false}, "true false  true|false |"},
  });
}

TEST(GoSprintf, Floats) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  ExpectFormats({
      {"%+.3e %+.3e", {0.0, 1.0}, "+0.000e+00 +1.000e+00"},
      {"%e %E", {1234.5678e3, -1e-9}, "1.234568e+06 -1.000000E-09"},
      {"%g %g %g", {1234.5678e3, 1234.5678e-8, -7.0}, "1.2345678e+06 1.2345678e-05 -7"},
      {"%g %G", {static_cast<float>(1234.5678e3), -1e-9}, "1.2345678e+06 -1E-09"},
      {"%+.3g % .3g %.3v", {1.0, 1.0, 1234.5}, "+1  1 1.23e+03"},
      {"%+07.2f|%+07.2f|%-07.2f|%+-07.2f|",
       {1.0, -1.0, 1.0, -1.0},
       "+001.00|-001.00|1.00   |-1.00  |"},
      {"% 07.2f|%07.2f|% .2f", {1.0, -1.0, 1.0}, " 001.00|-001.00| 1.00"},
      {"%20f|%20.8f|%-20f|",
       {12345678901.23456789, 1.23456789e-3, 1.23456789e3},
       "  12345678901.234568|          0.00123457|1234.567890         |"},
      {"%.1f %.1f %.2f %.0f", {0.25, 0.75, 1.005, 2.5}, "0.2 0.8 1.00 2"},
      {"%.1f", {30411.52}, "30411.5"},
      {"%F", {-7.0}, "-7.000000"},
      {"%06v|%05v", {-10.0, 1.5}, "-00010|001.5"},
      {"%#g %#g %#g %#.0f %#.4g %#.0g",
       {1.1, 123456.0, 1e-323, 1.0, 0.012, 1100000.0},
       "1.10000 123456. 1.00000e-323 1. 0.01200 1.e+06"},
      {"%b %b", {1.0, 1.0f}, "4503599627370496p-52 8388608p-23"},
      {"%x %+.3x % .3X %#.0x %#.4x",
       {1.0, 1.0, -1.0, 123.0, 123.0},
       "0x1p+00 +0x1.000p+00 -0X1.000P+00 0x1.p+07 0x1.ec00p+06"},
      {"%.0x", {1.5}, "0x1p+01"},
      {"%f|%.1f|% f|%20f|% 20F|",
       {inf, -inf, nan, inf, inf},
       "+Inf|-Inf| NaN|                +Inf|                 Inf|"},
      {"%+020e|%-020f|% +20E|%20g|",
       {inf, -inf, nan, nan},
       "                +Inf|-Inf                |                +NaN|                 NaN|"},
      {"%#v %#v", {1.0, 1000000.0}, "1 1e+06"},
  });
}

TEST(GoSprintf, ListsNilAndTypes) {
  const Error boom("boom");
  ExpectFormats({
      {"%v", {List{1, "hello", 2.5, nullptr}}, "[1 hello 2.5 <nil>]"},
      {"%v|%d", {List{}, List{1, nullptr}}, "[]|[1 <nil>]"},
      {"%v", {std::vector<int>{1, 2, 3}}, "[1 2 3]"},
      {"%v", {std::vector<std::string>{"a", "b"}}, "[a b]"},
      {"%v", {List{1, List{2, 3}}}, "[1 [2 3]]"},
      {"%d|%x|%#x|%q",
       {std::vector<int>{1, 2, 15}, std::vector<int>{1, 2, 15}, std::vector<int>{1, 2, 15},
        List{"a", "b"}},
       "[1 2 15]|[1 2 f]|[0x1 0x2 0xf]|[\"a\" \"b\"]"},
      {"%6v|%06v|%-6v|% v|%+d",
       {List{1, 11, 111}, List{1, 11, 111}, List{1, 11, 111}, List{1, 11, 111}, List{1, 11, 111}},
       "[     1     11    111]|[000001 000011 000111]|[1      11     111   ]|[ 1  11  111]|"
       "[+1 +11 +111]"},
      {"%06v|%06v", {List{10.0, 10}, List{-10.0, 10}}, "[000010 000010]|[-00010 000010]"},
      {"%03.6v|%03.0v", {List{1, 2.0, "x"}, List{0, 2.0, "x"}}, "[000001 002 00x]|[    002 000]"},
      {"%s", {List{"a", 1}}, "[a %!s(int=1)]"},
      {"%#v",
       {List{1, "hello", 2.5, nullptr}},
       "[]interface {}{1, \"hello\", 2.5, interface {}(nil)}"},
      {"%v|%10v|%-10v|", {nullptr, nullptr, nullptr}, "<nil>|     <nil>|<nil>     |"},
      {"%T %T %T %T %T %T %T",
       {1, 1.5, 1.5f, "s", true, List{}, boom},
       "int float64 float32 string bool []interface {} *errors.errorString"},
      {"%T|%10T|", {nullptr, nullptr}, "<nil>|     <nil>|"},
  });
}

TEST(GoSprintf, ErrorsFormatByMessage) {
  const Error boom("boom");
  ExpectFormats({
      {"%v|%s|%w|%q|%x", {boom, boom, boom, boom, boom}, "boom|boom|boom|\"boom\"|626f6f6d"},
      {"%10v|%-6s|", {boom, boom}, "      boom|boom  |"},
      {"%v", {List{boom, 1}}, "[boom 1]"},
      // Verbs an error does not answer print the value behind it, as Go does.
      {"%d", {boom}, "&{%!d(string=boom)}"},
      {"%w|%w|%w", {"x", 5, nullptr}, "%!w(string=x)|%!w(int=5)|%!w(<nil>)"},
      {"%w", {List{1}}, "%!w([]interface {}=[1])"},
  });
}

TEST(GoSprintf, BadVerbsAndArgumentErrors) {
  ExpectFormats({
      {"%d", {"hello"}, "%!d(string=hello)"},
      {"%s %s %s", {5, true, 1.5}, "%!s(int=5) %!s(bool=true) %!s(float64=1.5)"},
      {"%t|%f|%z", {1.5, 5, uint64_t{7}}, "%!t(float64=1.5)|%!f(int=5)|%!z(uint=7)"},
      {"%☠|%☠|%☠|%☠",
       {0, "hello", 1.2345678f, nullptr},
       "%!☠(int=0)|%!☠(string=hello)|%!☠(float32=1.2345678)|%!☠(<nil>)"},
      {"%☠", {List{0, 1}}, "[%!☠(int=0) %!☠(int=1)]"},
      {"%s|%d", {nullptr, nullptr}, "%!s(<nil>)|%!d(<nil>)"},
      {"%p", {27}, "%!p(int=27)"},
      {"%*d", {5, "foo"}, "%!d(string=  foo)"},  // the width still applies inside
      {"%d %d", {1}, "1 %!d(MISSING)"},
      {"%s", {}, "%!s(MISSING)"},
      {"", {2}, "%!(EXTRA int=2)"},
      {"", {nullptr}, "%!(EXTRA <nil>)"},
      {"no args", {"hello"}, "no args%!(EXTRA string=hello)"},
      {"%d", {1, "a", 2.5, Error("e")}, "1%!(EXTRA string=a, float64=2.5, *errors.errorString=e)"},
      {"%s %", {"hello"}, "hello %!(NOVERB)"},
      {"%s %.2", {"hello"}, "hello %!(NOVERB)"},
      {"%-1", {100}, "%!(NOVERB)%!(EXTRA int=100)"},
      {"%010.2", {"12345"}, "%!(NOVERB)%!(EXTRA string=12345)"},
      {"%017091901790959340919092959340919017929593813360", {0}, "%!(NOVERB)%!(EXTRA int=0)"},
      {"%.", {3}, "%!.(int=3)"},
      {"100%% %5%|%d", {7}, "100% %|7"},
  });
}

TEST(GoSprintf, ArgumentIndexesAndStars) {
  ExpectFormats({
      {"%[2]d %[1]d", {1, 2}, "2 1"},
      {"%[2]*[1]d", {2, 5}, "    2"},
      {"%[3]*.[2]*[1]f", {12.0, 2, 6}, " 12.00"},
      {"%[1]*.[3]f", {6, 3, 12.0}, "    12"},
      {"%d %d %d %#[1]o %#o %#o", {11, 12, 13}, "11 12 13 013 014 015"},
      {"%d %d %d %#[1]o %#o %#o %#o", {11, 12, 13}, "11 12 13 013 014 015 %!o(MISSING)"},
      {"%[d", {2, 1}, "%!d(BADINDEX)"},
      {"%[]d", {2, 1}, "%!d(BADINDEX)"},
      {"%[-3]d", {2, 1}, "%!d(BADINDEX)"},
      {"%[99]d", {2, 1}, "%!d(BADINDEX)"},
      {"%]d", {2, 1}, "%!](int=2)d%!(EXTRA int=1)"},
      {"%[3]", {2, 1}, "%!(NOVERB)"},
      {"%[1].2d|%[1]2d", {5, 6}, "%!d(BADINDEX)|%!d(BADINDEX)"},
      {"%3.[2]d", {7}, "%!d(BADINDEX)"},
      {"%[5]d %[2]d %d", {1, 2, 3}, "%!d(BADINDEX) 2 3"},
      {"%d %[3]d %d", {1, 2}, "1 %!d(BADINDEX) 2"},
      {"%.[]", {}, "%!](BADINDEX)"},
      {"%.-3d", {42}, "%!-(int=42)3d"},
      {"%-2147483648d", {42}, "%!(NOVERB)%!(EXTRA int=42)"},
      {"%*d|%-*d|%*d|", {4, 42, 4, 42, -4, 42}, "  42|42  |42  |"},
      {"%.*d|%*.*d|%0*d", {4, 42, 8, 4, 42, uint64_t{4}, 42}, "0042|    0042|0042"},
      {"%*d", {nullptr, 42}, "%!(BADWIDTH)42"},
      {"%*d", {10000000, 42}, "%!(BADWIDTH)42"},
      {"%.*d", {-1, 42}, "%!(BADPREC)42"},
      {"%.*d", {uint64_t{1} << 63, 42}, "%!(BADPREC)42"},
      {"%*% %d", {20, 5}, "% 5"},
      {"%*", {4}, "%!(NOVERB)"},
  });
}

TEST(GoSprint, SpacesOnlyBetweenNonStrings) {
  const Error boom("boom");
  EXPECT_EQ(Sprint("<", 1, ">:", 1, 2, 3, "!"), "<1>:1 2 3!");
  EXPECT_EQ(Sprint(boom, boom), "boom boom");  // an error is not a string operand
  EXPECT_EQ(Sprint("a", nullptr, 1), "a<nil> 1");
  EXPECT_EQ(Sprint(1.5, true, 1e6f), "1.5 true 1e+06");
  EXPECT_EQ(Sprint("a", "b", std::vector<int>{1, 2}), "ab[1 2]");
  EXPECT_EQ(Sprint(), "");
  EXPECT_EQ(SprintLine("<", 1, ">:", 1, 2, 3, "!"), "< 1 >: 1 2 3 !");
  EXPECT_EQ(SprintLine("a", "b", boom), "a b boom");
  EXPECT_EQ(SprintLine(), "");
  EXPECT_EQ(FormatV(GoValue(List{1, "x", true, nullptr})), "[1 x true <nil>]");
}

TEST(GoErrorf, KeepsTheWrappedErrorAsCause) {
  const Error timeout("i/o timeout", ErrorKind::kTimeout);
  Error e = Errorf("failed to dial: %w", timeout);
  EXPECT_EQ(e.message(), "failed to dial: i/o timeout");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "i/o timeout");
  EXPECT_TRUE(e.Is(ErrorKind::kTimeout));

  Error plain = Errorf("step %d: %v", 3, timeout);
  EXPECT_EQ(plain.message(), "step 3: i/o timeout");
  EXPECT_EQ(plain.cause(), nullptr);
  EXPECT_FALSE(plain.Is(ErrorKind::kTimeout));

  Error not_error = Errorf("%w", "text");
  EXPECT_EQ(not_error.message(), "%!w(string=text)");
  EXPECT_EQ(not_error.cause(), nullptr);
}

TEST(GoJsonQuote, EscapesLikeEncodingJson) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain text/with slash", R"("plain text/with slash")"},
      {R"(<a href="x">&</a>)", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")"},
      {"\x7f", "\"\x7f\""},
      {R"(a\b"c)", R"("a\\b\"c")"},
      {"\u2028x\u2029", R"("\u2028x\u2029")"},
      {"é日😀€", "\"é日😀€\""},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},  // truncated sequence: one per byte
      {"\xe2\x82"
       "A",
       R"("\ufffd\ufffdA")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                   // a real U+FFFD stays as it is
  };
  for (const auto& c : cases) EXPECT_EQ(JsonQuote(c.in), c.want) << c.want;
}

TEST(GoSanitizeUtf8, ReplacesEachInvalidByte) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"ascii", "ascii"},
      {"é日😀", "é日😀"},
      {"a\xff"
       "b",
       "a" + r + "b"},
      {"\xe2\x82", r + r},
      {"\xe2\x82\xac", "€"},
      {"\xf0\x9f\x98", r + r + r},
      {"\x80\xbf", r + r},
      {"\xed\xa0\x80", r + r + r},
      {"\xc0\xaf\xc1\xbf", r + r + r + r},
      {"\xf5\x80\x80\x80", r + r + r + r},
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},  // U+10FFFF is valid
      {"\xe0\x9f\x80", r + r + r},               // overlong three-byte form
      {"x\xc3", "x" + r},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeUtf8(c.in), c.want);
}

}  // namespace
}  // namespace velmora::util
