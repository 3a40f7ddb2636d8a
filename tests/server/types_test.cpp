// Body conventions and lenient decoding, on the records directly.
#include "server/types.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velmora::server {
namespace {

TEST(Types, RecordedStatusTakesEffectOnlyWithAJsonBody) {
  Response silent;
  RecordStatus(silent, 404);
  EXPECT_EQ(silent.status, 200);
  EXPECT_EQ(silent.body, "");

  Response w;
  RecordStatus(w, 404);
  WriteJSON(w, nlohmann::ordered_json{{"z", "<a&b>"},
                                      {"a", ListOrNull(nlohmann::ordered_json::array())}});
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.Header("content-type"), "application/json");
  // Keys in the order given, an empty list as null, HTML characters escaped, a line feed.
  EXPECT_EQ(w.body, "{\"z\":\"\\u003ca\\u0026b\\u003e\",\"a\":null}\n");
}

TEST(Types, HttpErrorIsPlainTextWithNosniff) {
  Response w;
  w.SetHeader("Content-Type", "text/plain");
  HttpError(w, "File not found", 404);
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "File not found\n");
  EXPECT_EQ(w.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.headers.size(), 2u);
}

TEST(Types, FieldReaderIsLenientAndReportsTheFirstTypeError) {
  auto body =
      DecodeBody(R"({"NAME":"x","Count":3,"flag":true,"extra":{"a":1},"gone":null})", "rec");
  ASSERT_TRUE(body);
  FieldReader f(&*body, "rec");
  std::string name;
  int64_t count = 0;
  bool flag = false;
  std::string gone = "kept";
  std::string missing = "kept";
  f.String("name", name);
  f.Int("count", count);
  f.Bool("flag", flag);
  f.String("gone", gone);
  f.String("missing", missing);
  EXPECT_TRUE(f.status());
  EXPECT_EQ(name, "x");
  EXPECT_EQ(count, 3);
  EXPECT_TRUE(flag);
  EXPECT_EQ(gone, "kept");
  EXPECT_EQ(missing, "kept");

  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {R"({"count":"3"})",
       "json: cannot unmarshal string into Go struct field rec.count of type int64"},
      {R"({"count":2.5})",
       "json: cannot unmarshal number 2.5 into Go struct field rec.count of type int64"},
      {R"({"count":1e19})",
       "json: cannot unmarshal number 10000000000000000000 into Go struct field rec.count of type "
       "int64"},
      {R"({"flag":1,"count":"x"})",
       "json: cannot unmarshal number into Go struct field rec.flag of type bool"},
  };
  for (const auto& c : cases) {
    auto v = DecodeBody(c.body, "rec");
    ASSERT_TRUE(v);
    FieldReader r(&*v, "rec");
    int64_t n = 7;
    bool b = false;
    r.Bool("flag", b);
    r.Int("count", n);
    ASSERT_FALSE(r.status()) << c.body;
    EXPECT_EQ(r.status().error().message(), c.error);
  }
}

TEST(Types, DecodeBodyAcceptsObjectsAndNullOnly) {
  EXPECT_TRUE(DecodeBody("null", "rec"));
  EXPECT_TRUE(DecodeBody(" {} ", "rec"));
  EXPECT_EQ(DecodeBody("", "rec").error().message(), "unexpected end of JSON input");
  EXPECT_EQ(DecodeBody("\"x\"", "rec").error().message(),
            "json: cannot unmarshal string into Go value of type server.rec");
  EXPECT_EQ(DecodeBody("{} {}", "rec").error().message(),
            "invalid character '{' after top-level value");
}

TEST(Types, CookiesAreFoundByNameInEveryCookieHeader) {
  Request r;
  r.headers = {{"Cookie", "a=1; s=first"}, {"cookie", " s=\"second\" ;b=2"}, {"X", "s=no"}};
  EXPECT_EQ(r.Cookies("s"), (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(r.Cookies("c").empty());
}

}  // namespace
}  // namespace velmora::server
