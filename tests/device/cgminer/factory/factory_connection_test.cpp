// The Digest transport to the stock CGI pages: request bytes, errors and logging against a fake
// client, then real Digest exchanges with a loopback server that checks the credentials.

#include "device/cgminer/factory/factory_connection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "device/cgminer/factory/factory_api.hpp"
#include "device/cgminer/factory/factory_test_util.hpp"
#include "device/cgminer/factory/factory_utility.hpp"
#include "support/http_test_server.hpp"
#include "support/process.hpp"
#include "util/async_http_client.hpp"

namespace velmora::device::cgminer {
namespace {

using factory_test::FactoryTest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// ---- Against the fake client.

TEST_F(FactoryTest, RequestBodiesAndShape) {
  struct Case {
    const char* name;
    std::string method;
    std::optional<Json> payload;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"no payload", "GET", std::nullopt, ""},
      {"null payload", "GET", Json(nullptr), ""},
      {"text sent as it stands", "POST", Json{{"text", "mode=1"}}, "mode=1"},
      {"text wins over other members", "POST", Json{{"text", "a\nb"}, {"other", 1}}, "a\nb"},
      {"map as JSON, keys ascending, HTML escaped", "POST",
       Json{{"zeta", 1.5}, {"alpha", "<x>"}, {"mid", Json::array({1, true})}},
       R"({"alpha":"\u003cx\u003e","mid":[1,true],"zeta":1.5})"},
      {"empty map", "POST", Json::object(), "{}"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Cgminer& c = Miner("");
    http().SetResponse("/cgi-bin/x.cgi", 200, "answer");
    auto r = BlockOn(cgminerRequestFactory(c, "/cgi-bin/x.cgi?a=1", k.method, k.payload));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, "answer");
    const auto seen = http().Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, k.method);
    EXPECT_EQ(seen[0].url, "http://127.0.0.2/cgi-bin/x.cgi?a=1");
    EXPECT_EQ(seen[0].body, k.body);
    EXPECT_THAT(seen[0].headers, IsEmpty());
    EXPECT_EQ(seen[0].timeout, std::optional<std::chrono::milliseconds>(std::chrono::seconds(30)));
  }
}

TEST_F(FactoryTest, StatusIsNotExamined) {
  Cgminer& c = Miner("");
  http().SetResponse("/cgi-bin/get_system_info.cgi", 500, "Internal error");
  EXPECT_EQ(BlockOn(cgminerRequestFactory(c, "/cgi-bin/get_system_info.cgi", "GET", std::nullopt))
                .value(),
            "Internal error");
  http().RejectCredentials(true);
  EXPECT_THAT(BlockOn(cgminerRequestFactory(c, "/cgi-bin/reboot.cgi", "GET", std::nullopt)).value(),
              ::testing::HasSubstr("<title>401 - Unauthorized</title>"));
}

TEST_F(FactoryTest, RequestFailures) {
  struct Case {
    const char* name;
    std::string path;
    std::string method;
    std::optional<Json> payload;
    std::string error;
    std::vector<std::string> logged;
    bool sent;
  };
  const std::string timeout = R"(Get "http://127.0.0.2/cgi-bin/x.cgi": Timeout was reached)";
  const std::vector<Case> cases = {
      {"transport failure",
       "/cgi-bin/x.cgi",
       "GET",
       std::nullopt,
       timeout,
       {"Cgminer cgminerRequestFactory RoundTrip " + timeout},
       true},
      {"invalid method",
       "/cgi-bin/x.cgi",
       "GE T",
       std::nullopt,
       R"(net/http: invalid method "GE T")",
       {R"(Cgminer cgminerRequestFactory NewRequest net/http: invalid method "GE T")"},
       false},
      {"control byte in the path",
       "/cgi-bin/x.cgi\n",
       "GET",
       std::nullopt,
       R"(parse "http://127.0.0.2/cgi-bin/x.cgi\n": net/url: invalid control character in URL)",
       {R"(Cgminer cgminerRequestFactory NewRequest parse "http://127.0.0.2/cgi-bin/x.cgi\n": )"
        "net/url: invalid control character in URL"},
       false},
      {"text that is not a text",
       "/cgi-bin/x.cgi",
       "POST",
       Json{{"text", 5}},
       "cgminerRequestFactory payload text is not a string",
       {},
       false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Cgminer& c = Miner("");
    http().SetError("/cgi-bin/x.cgi", Error(timeout, ErrorKind::kTimeout));
    ClearLog();
    auto r = BlockOn(cgminerRequestFactory(c, k.path, k.method, k.payload));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), k.error);
    EXPECT_EQ(Logged("ERROR"), k.logged);
    EXPECT_EQ(http().Requests().size(), k.sent ? 1u : 0u);
  }
  // The time-out stays recognisable to callers such as the network change.
  Cgminer& c = Miner("");
  http().SetError("/cgi-bin/x.cgi", Error(timeout, ErrorKind::kTimeout));
  EXPECT_TRUE(BlockOn(cgminerRequestFactory(c, "/cgi-bin/x.cgi", "GET", std::nullopt))
                  .error()
                  .Is(ErrorKind::kTimeout));
}

TEST(DecodeJsonObject, GoMapSemantics) {
  EXPECT_EQ(DecodeJsonObject(R"({"a":1})").value(), Json({{"a", 1.0}}));
  EXPECT_EQ(DecodeJsonObject("null").value(), Json::object());
  EXPECT_EQ(DecodeJsonObject("[1]").error().message(),
            "json: cannot unmarshal array into Go value of type map[string]interface {}");
  EXPECT_EQ(DecodeJsonObject(R"("x")").error().message(),
            "json: cannot unmarshal string into Go value of type map[string]interface {}");
  EXPECT_EQ(DecodeJsonObject("7").error().message(),
            "json: cannot unmarshal number into Go value of type map[string]interface {}");
  EXPECT_EQ(DecodeJsonObject("").error().message(), "unexpected end of JSON input");
}

TEST(GoParseFloat, SyntaxAndErrors) {
  const std::vector<std::pair<std::string, double>> good = {
      {"32110.25", 32110.25}, {"-1", -1},    {"+2.5", 2.5}, {"1e3", 1000}, {".5", 0.5}, {"5.", 5},
      {"1E-2", 0.01},         {"1e-400", 0}, {"007", 7},
  };
  for (const auto& [text, want] : good) EXPECT_EQ(GoParseFloat(text).value(), want) << text;
  EXPECT_TRUE(std::isinf(GoParseFloat("-Inf").value()));
  EXPECT_TRUE(std::isinf(GoParseFloat("infinity").value()));
  EXPECT_TRUE(std::isnan(GoParseFloat("NaN").value()));
  for (const char* bad : {"", " 1", "1 ", "1,5", "abc", "1e", "e1", ".", "+nan", "0x10", "1_000"}) {
    EXPECT_EQ(GoParseFloat(bad).error().message(),
              std::string("strconv.ParseFloat: parsing ") + GoQuote(bad) + ": invalid syntax")
        << bad;
  }
  EXPECT_EQ(GoParseFloat("1e400").error().message(),
            R"(strconv.ParseFloat: parsing "1e400": value out of range)");
  EXPECT_EQ(GoQuote("a\"b\\\n\x01"), R"("a\"b\\\n\x01")");
}

// ---- Real Digest exchanges on loopback.

std::string Md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// The parameters of a Digest Authorization header.
std::map<std::string, std::string> DigestParams(std::string_view header) {
  std::map<std::string, std::string> out;
  if (!header.starts_with("Digest ")) return out;
  header.remove_prefix(7);
  while (!header.empty()) {
    while (!header.empty() && (header.front() == ' ' || header.front() == ',')) {
      header.remove_prefix(1);
    }
    const size_t eq = header.find('=');
    if (eq == std::string_view::npos) break;
    std::string key(header.substr(0, eq));
    header.remove_prefix(eq + 1);
    std::string value;
    if (!header.empty() && header.front() == '"') {
      const size_t end = header.find('"', 1);
      value = std::string(header.substr(1, end - 1));
      header.remove_prefix(end == std::string_view::npos ? header.size() : end + 1);
    } else {
      const size_t end = header.find(',');
      value = std::string(header.substr(0, end));
      header.remove_prefix(end == std::string_view::npos ? header.size() : end);
    }
    out[key] = value;
  }
  return out;
}

// A CGI server that demands Digest (MD5, qop=auth) for user root and echoes what it got.
class DigestMiner {
 public:
  static constexpr const char* kRealm = "antMiner Configuration";
  static constexpr const char* kNonce = "4f1c0a0f9b7d";

  explicit DigestMiner(std::string password)
      : password_(std::move(password)),
        server_([this](const testing::RecordedRequest& r) { return Answer(r); }) {}

  [[nodiscard]] std::string host() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  [[nodiscard]] std::vector<testing::RecordedRequest> requests() const {
    return server_.requests();
  }

 private:
  testing::CannedResponse Answer(const testing::RecordedRequest& r) const {
    auto p = DigestParams(r.Header("Authorization").value_or(""));
    if (!p.empty() && p["username"] == "root" && p["realm"] == kRealm && p["nonce"] == kNonce &&
        p["uri"] == r.target) {
      const std::string ha1 = Md5Hex("root:" + std::string(kRealm) + ":" + password_);
      const std::string ha2 = Md5Hex(r.method + ":" + p["uri"]);
      const std::string want = Md5Hex(ha1 + ":" + kNonce + ":" + p["nc"] + ":" + p["cnonce"] + ":" +
                                      p["qop"] + ":" + ha2);
      if (p["qop"] == "auth" && p["response"] == want) {
        return {
            200, "OK", {{"Content-Type", "text/plain"}}, r.method + " " + r.target + " " + r.body};
      }
    }
    return {401,
            "Unauthorized",
            {{"WWW-Authenticate", std::string("Digest realm=\"") + kRealm + "\", nonce=\"" +
                                      kNonce + "\", qop=\"auth\", algorithm=MD5"},
             {"Content-Type", "text/html"}},
            testing::MinerErrorPage("401 - Unauthorized")};
  }

  std::string password_;
  testing::HttpTestServer server_;
};

class FactoryDigestTest : public FactoryTest {
 protected:
  // A driver that talks to `miner` through the transport the driver is built with.
  Cgminer& DriverFor(const DigestMiner& miner, const std::string& password) {
    return Driver(miner.host(), password);
  }
  // No Digest seam: the stock family makes the platform's transport with the credentials.
  Cgminer& Driver(const std::string& host, const std::string& password) {
    using namespace std::chrono_literals;
    driver_ = std::make_unique<Cgminer>(host, 4028, "root", password, 5s, 5min, Seams{});
    return *driver_;
  }
  std::unique_ptr<Cgminer> driver_;
};

TEST_F(FactoryDigestTest, TransportIsLimitedToThirtySecondsPerCall) {
  auto transport = NewFactoryDigestTransport("root", "pw");
  auto* curl = dynamic_cast<util::CurlAsyncHttpClient*>(transport.get());
  ASSERT_NE(curl, nullptr);
  EXPECT_EQ(curl->timeout(), std::chrono::milliseconds(30000));
}

// The first call answers the miner's challenge; while the nonce stays valid, later calls send
// their Digest answer at once and cost one exchange each.
TEST_F(FactoryDigestTest, FirstCallAnswersTheChallengeLaterCallsReuseIt) {
  DigestMiner miner("s3cret");
  Cgminer& c = DriverFor(miner, "s3cret");
  EXPECT_EQ(BlockOn(cgminerRequestFactory(c, "/cgi-bin/get_system_info.cgi", "GET", std::nullopt))
                .value(),
            "GET /cgi-bin/get_system_info.cgi ");
  const Json mode = {{"text", "mode=1"}};
  EXPECT_EQ(BlockOn(cgminerRequestFactory(c, "/cgi-bin/find_mode.cgi", "POST", mode)).value(),
            "POST /cgi-bin/find_mode.cgi mode=1");
  const Json generate = {{"version", "4"}, {"data", "1"}};
  EXPECT_EQ(
      BlockOn(cgminerRequestFactory(c, "/cgi-bin/set_generate_profiles.cgi", "POST", generate))
          .value(),
      R"(POST /cgi-bin/set_generate_profiles.cgi {"data":"1","version":"4"})");

  const auto seen = miner.requests();
  ASSERT_EQ(seen.size(), 4u) << "one challenge, then one exchange per call";
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    const bool challenge = i == 0;
    EXPECT_EQ(seen[i].Header("Authorization").has_value(), !challenge);
    if (!challenge) {
      EXPECT_THAT(*seen[i].Header("Authorization"), StartsWith("Digest username=\"root\""));
    }
    EXPECT_FALSE(seen[i].Header("Content-Type").has_value());
  }
  EXPECT_EQ(seen[0].target, "/cgi-bin/get_system_info.cgi");
  EXPECT_EQ(seen[2].target, "/cgi-bin/find_mode.cgi");
  EXPECT_EQ(seen[2].body, "mode=1");
}

TEST_F(FactoryDigestTest, WrongPasswordGivesTheErrorPageAsBody) {
  DigestMiner miner("s3cret");
  Cgminer& c = DriverFor(miner, "wrong");
  auto body =
      BlockOn(cgminerRequestFactory(c, "/cgi-bin/get_system_info.cgi", "GET", std::nullopt));
  ASSERT_TRUE(body.has_value()) << body.error().message();
  EXPECT_THAT(*body, ::testing::HasSubstr("<title>401 - Unauthorized</title>"));
  EXPECT_EQ(miner.requests().size(), 2u);
  // The reads that decode the body fail on it.
  EXPECT_EQ(BlockOn(factoryCheckPassword(c)).error().message(),
            "factoryCheckPassword error on Unmarshalinvalid character '<' looking for beginning "
            "of value");
}

TEST_F(FactoryDigestTest, UnreachableMinerIsATransportFailure) {
  const int port = testing::FreePort();
  Cgminer& c = Driver("127.0.0.1:" + std::to_string(port), "pw");
  auto r = BlockOn(cgminerRequestFactory(c, "/cgi-bin/reboot.cgi", "GET", std::nullopt));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), StartsWith("Get \"http://127.0.0.1:" + std::to_string(port) +
                                              "/cgi-bin/reboot.cgi\": "));
  EXPECT_THAT(Logged("ERROR"),
              ElementsAre("Cgminer cgminerRequestFactory RoundTrip " + r.error().message()));
}

}  // namespace
}  // namespace velmora::device::cgminer
