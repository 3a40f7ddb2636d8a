// Vnish readings on the firmware's documented answers and on malformed ones: each reader's
// value, or its exact error text.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/cgminer/vnish/vnish_test_util.hpp"
#include "util/event_loop.hpp"
#include "util/json_writer.hpp"

namespace velmora::device::cgminer::test {
namespace {

using util::BlockOn;
using velmora::testing::Answer;
using velmora::testing::UrlPath;

const std::string kInfo =
    R"({"miner":"Antminer S19 Pro","fw_version":"1.2.6","build_time":"2024-03-01",)"
    R"("system":{"network_status":{"mac":"02:A5:7F:00:10:01","dhcp":true}}})";

// Board 6 has its own temperatures; the second board has no id, reports power_usage only and
// takes the miner's board temperature.
const std::string kSummary =
    R"({"miner":{"miner_status":{"miner_state":"mining","miner_state_time":90061},)"
    R"("pcb_temp":{"min":50,"max":60},"chains":[)"
    R"({"id":6,"hashrate_rt":31250.5,"voltage":13.2,"frequency":525,"power_consumption":1090,)"
    R"("hw_errors":3,"pcb_temp":{"min":55,"max":62},"chip_temp":{"min":68,"max":75}},)"
    R"({"hashrate_rt":30100.25,"voltage":13.1,"frequency":520,"power_usage":1050,"hw_errors":0,)"
    R"("chip_temp":{"min":70,"max":77}}],)"
    R"("cooling":{"fans":[{"id":0,"rpm":5880},{"id":1,"rpm":5910.7}],)"
    R"("settings":{"mode":{"name":"auto"}}},)"
    R"("pools":[{"id":0,"url":"stratum+tcp://pool.test:3333","user":"farm.w1","status":"active",)"
    R"("accepted":1200,"rejected":3,"diff":"65.5K","diffa":1024.5,"ls_diff":65536},)"
    R"({"id":1,"url":"DevFee","user":"dev","status":"active","accepted":7.9,"rejected":0,)"
    R"("diff":"1K","diffa":0,"ls_diff":0}]}})";

const std::string kSettings =
    R"({"network":{"hostname":"vnish-01","dhcp":false,"ipaddress":"10.0.0.5",)"
    R"("netmask":"255.255.255.0","gateway":"10.0.0.1","dnsservers":["1.1.1.1","8.8.8.8"]}})";

// Board 1: readings [absent, 61, absent, 63], one chip without a hash rate. Board 2: no reading.
const std::string kChips =
    R"({"chains":[{"id":1,"chips":[{"id":0,"hashrate":101.6},)"
    R"({"id":1,"hashrate":99.2,"sensor":{"chip_temp":61}},{"id":2,"sensor":{}},)"
    R"({"id":3,"hashrate":100,"sensor":{"chip_temp":63.9}}]},)"
    R"({"id":2,"chips":[{"hashrate":5},{"hashrate":6.5}]}]})";

const std::string kStatus =
    R"({"miner_state":"mining","miner_state_time":90061,"find_miner":true})";

const std::string kPresets = R"([{"name":"disabled"},{"name":"1100W","pretty":"1100 watt"}])";

std::map<std::string, std::string> Documented() {
  return {{"/api/v1/info", kInfo},         {"/api/v1/summary", kSummary},
          {"/api/v1/settings", kSettings}, {"/api/v1/chips", kChips},
          {"/api/v1/status", kStatus},     {"/api/v1/autotune/presets", kPresets}};
}

// A reading's value as compact JSON in the payload's key order, or its error.
using Reader = std::function<Result<std::string>(Cgminer&)>;

template <class T>
std::string Render(const T& v) {
  return util::ToGoJson(nlohmann::ordered_json(v)).value();
}
std::string Render(const std::optional<NetworkConfig>& v) {
  return v ? Render(*v) : "null";
}
std::string Render(const std::optional<Json>& v) {
  return v ? util::ToGoJson(*v).value() : "null";
}

template <class T>
Reader Read(Task<Result<T>> (*fn)(Cgminer&)) {
  return [fn](Cgminer& c) -> Result<std::string> {
    auto r = BlockOn(fn(c));
    if (!r) return Fail(r.error());
    return Render(*r);
  };
}

// A text reading as it is.
Reader ReadText(Task<Result<std::string>> (*fn)(Cgminer&)) {
  return [fn](Cgminer& c) { return BlockOn(fn(c)); };
}

struct ReadCase {
  const char* name;
  Reader read;
  std::map<std::string, std::string> changed;  // replies replacing the documented ones
  std::string want;                            // the value, or the error text when `fails`
  bool fails = false;
};

class VnishReadingsTest : public VnishMinerTest {
 protected:
  void SetUp() override {
    VnishMinerTest::SetUp();
    SetToken(kToken);
  }
};

TEST_F(VnishReadingsTest, DocumentedAndMalformedAnswers) {
  const std::string chains =
      R"([{"index":6,"rate":31250.5,"voltage":13.2,"freq":525,"consumption":1090,"HWErrors":3,)"
      R"("tempBoard":58,"tempChip":71},{"index":1,"rate":30100.25,"voltage":13.1,"freq":520,)"
      R"("consumption":1050,"HWErrors":0,"tempBoard":55,"tempChip":73}])";
  const std::string pools =
      R"([{"accepted":1200,"acceptedDiff":"1024.500000","priority":0,"rejected":3,)"
      R"("rejectedDiff":"65536.000000","diff":"65.5K","status":"active",)"
      R"("stratumURL":"stratum+tcp://pool.test:3333","url":"stratum+tcp://pool.test:3333",)"
      R"("user":"farm.w1"},{"accepted":7,"acceptedDiff":"0.000000","priority":1,"rejected":0,)"
      R"("rejectedDiff":"0.000000","diff":"1K","status":"active","stratumURL":"DevFee",)"
      R"("url":"DevFee","user":"dev"}])";
  auto summary_with = [](const std::string& miner) {
    return std::map<std::string, std::string>{{"/api/v1/summary", R"({"miner":)" + miner + "}"}};
  };
  auto settings_with = [](const std::string& network) {
    return std::map<std::string, std::string>{
        {"/api/v1/settings", R"({"network":)" + network + "}"}};
  };
  const std::string net = R"("hostname":"h","dhcp":true,"ipaddress":"i","netmask":"m",)";
  // clang-format off
  const std::vector<ReadCase> cases = {
      {"model", Read(vnishGetDeviceType), {}, R"("Antminer S19 Pro")"},
      {"model missing", Read(vnishGetDeviceType), {{"/api/v1/info", R"({"fw_version":"1"})"}},
       "miner info not found", true},
      {"model of a list answer", Read(vnishGetDeviceType), {{"/api/v1/info", "[1]"}},
       "miner info not found", true},
      {"firmware", Read(vnishGetFirmwareVersion), {}, R"("1.2.6")"},
      {"firmware missing", Read(vnishGetFirmwareVersion), {{"/api/v1/info", R"({"miner":"x"})"}},
       "vnishGetFirmwareVersion error: fw_version not found", true},
      {"mac", Read(vnishGetMacAddress), {}, R"("02:A5:7F:00:10:01")"},
      {"mac without system", Read(vnishGetMacAddress), {{"/api/v1/info", R"({"miner":"x"})"}},
       "system not found", true},
      {"mac without network", Read(vnishGetMacAddress),
       {{"/api/v1/info", R"({"system":{"network":{}}})"}}, "network_status not found", true},
      {"mac not a text", Read(vnishGetMacAddress),
       {{"/api/v1/info", R"({"system":{"network_status":{"mac":5}}})"}}, "mac not found", true},
      {"chains", Read(vnishGetChains), {}, chains},
      {"chains without miner", Read(vnishGetChains), {{"/api/v1/summary", "{}"}},
       "miner info not found", true},
      {"chains missing", Read(vnishGetChains), summary_with("{}"), "chains not found", true},
      {"chain not an object", Read(vnishGetChains), summary_with(R"({"chains":[7]})"),
       "vnishGetChains error: chain item is not a map", true},
      {"board temperature without max", Read(vnishGetChains),
       summary_with(R"({"chains":[{"id":1,"pcb_temp":{"min":50}}]})"),
       "vnishGetChains error: pcb_temp min or max not found", true},
      {"chain with nothing but an id", Read(vnishGetChains),
       summary_with(R"({"chains":[{"id":2.9}]})"),
       R"([{"index":2,"rate":0,"voltage":0,"freq":0,"consumption":0,"HWErrors":0,"tempBoard":0,)"
       R"("tempChip":0}])"},
      {"network", Read(vnishGetNetworkStats), {},
       R"({"hostname":"vnish-01","dhcp":false,"ipaddress":"10.0.0.5","netmask":"255.255.255.0",)"
       R"("gateway":"10.0.0.1","dnsservers":"1.1.1.1"})"},
      {"network missing", Read(vnishGetNetworkStats), {{"/api/v1/settings", "{}"}},
       "network info not found", true},
      {"dhcp not a flag", Read(vnishGetNetworkStats), settings_with(R"({"hostname":"h","dhcp":1})"),
       "dhcp not found", true},
      {"gateway missing", Read(vnishGetNetworkStats),
       settings_with("{" + net + R"("dnsservers":["1"]})"), "gateway not found", true},
      {"dns not a list", Read(vnishGetNetworkStats),
       settings_with("{" + net + R"("gateway":"g","dnsservers":"1.1.1.1"})"),
       "dnsservers not found", true},
      {"dns list empty", Read(vnishGetNetworkStats),
       settings_with("{" + net + R"("gateway":"g","dnsservers":[]})"), "dnsservers is empty", true},
      {"dns entry not a text", Read(vnishGetNetworkStats),
       settings_with("{" + net + R"("gateway":"g","dnsservers":[1]})"),
       "dnsservers[] to string", true},
      {"chips", Read(vnishGetChips), {}, "[[101,99,0,100],[5,6]]"},
      {"chips without chains", Read(vnishGetChips), {{"/api/v1/chips", "{}"}},
       "vnishGetChips error: chains not found", true},
      {"chips of a board missing", Read(vnishGetChips), {{"/api/v1/chips", R"({"chains":[{}]})"}},
       "vnishGetChips error: chips not found", true},
      {"chip not an object", Read(vnishGetChips),
       {{"/api/v1/chips", R"({"chains":[{"chips":[1]}]})"}},
       "vnishGetChips error: chip item is not a map", true},
      {"chip temperatures", Read(vnishGetChipsTemp), {}, "[[61,61,61,63],[0,0]]"},
      {"chip temperatures without chains", Read(vnishGetChipsTemp), {{"/api/v1/chips", "[]"}},
       "chains not found", true},
      {"chip temperatures without chips", Read(vnishGetChipsTemp),
       {{"/api/v1/chips", R"({"chains":[{"chips":{}}]})"}}, "chips not found", true},
      {"fans", Read(vnishGetFans), {}, "[5880,5910]"},
      {"fan without rpm", Read(vnishGetFans),
       summary_with(R"({"cooling":{"fans":[{"rpm":1},{"id":1}]}})"), "speed not found", true},
      {"fans missing", Read(vnishGetFans), summary_with(R"({"cooling":{}})"), "fans not found",
       true},
      {"cooling missing", Read(vnishGetFans), summary_with("{}"), "cooling not found", true},
      {"pools", Read(vnishPools), {}, pools},
      {"pools missing", Read(vnishPools), summary_with("{}"), "pools not found", true},
      {"pool without diffa", Read(vnishPools), summary_with(R"({"pools":[{"accepted":1}]})"),
       "diffa not found", true},
      {"pool without ls_diff", Read(vnishPools),
       summary_with(R"({"pools":[{"accepted":1,"diffa":1,"id":0,"rejected":0}]})"),
       "rejected_diff not found", true},
      {"pool url not a text", Read(vnishPools),
       summary_with(R"({"pools":[{"accepted":1,"diffa":1,"id":0,"rejected":0,"ls_diff":0,)"
                    R"("diff":"1","status":"s","url":5}]})"),
       "url not found", true},
      {"mining", Read(vnishGetCMGStatus), {}, "true"},
      {"auto-tuning", Read(vnishGetCMGStatus),
       summary_with(R"({"miner_status":{"miner_state":"auto-tuning"}})"), "true"},
      {"stopped", Read(vnishGetCMGStatus),
       summary_with(R"({"miner_status":{"miner_state":"stopped"}})"), "false"},
      {"mining state missing", Read(vnishGetCMGStatus), summary_with(R"({"miner_status":{}})"),
       "miner_state not found", true},
      {"uptime", Read(vnishGetUptime), {}, R"("1d 1h 1m 1s")"},
      {"uptime missing", Read(vnishGetUptime), {{"/api/v1/status", R"({"miner_state_time":"1"})"}},
       "miner_state_time not found", true},
      {"light", Read(vnishGetLedInfo), {}, "true"},
      {"light not a flag", Read(vnishGetLedInfo), {{"/api/v1/status", R"({"find_miner":1})"}},
       "find_miner not found", true},
      {"air cooling", Read(vnishGetCooling), {}, "false"},
      {"immersion", Read(vnishGetCooling),
       summary_with(R"({"cooling":{"settings":{"mode":{"name":"immersion"}}}})"), "true"},
      {"cooling settings missing", Read(vnishGetCooling), summary_with(R"({"cooling":{}})"),
       "settings not found", true},
      {"cooling mode not an object", Read(vnishGetCooling),
       summary_with(R"({"cooling":{"settings":{"mode":"immersion"}}})"), "mode not found", true},
      {"cooling name missing", Read(vnishGetCooling),
       summary_with(R"({"cooling":{"settings":{"mode":{}}}})"), "name not found", true},
      {"presets", ReadText(vnishGetProfileOverclocking), {},
       R"({"vnish":{"profile_data":[{"name":"disabled"},{"name":"1100W","pretty":"1100 watt"}]}})"},
      {"presets not JSON", Read(vnishGetProfileOverclocking),
       {{"/api/v1/autotune/presets", "<html>"}},
       "vnishGetProfileOverclocking error on vnishGetReadQueryMas: invalid character '<' looking "
       "for beginning of value", true},
      {"error codes", Read(vnishGetErrorCodes), {}, "[]"},
      {"power supply", Read(vnishGetPSUInfo), {}, "{}"},
  };
  // clang-format on
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto replies = Documented();
    for (const auto& [path, body] : tc.changed) replies[path] = body;
    Serve(replies);
    ::testing::internal::CaptureStdout();
    auto got = tc.read(*c_);
    ::testing::internal::GetCapturedStdout();
    if (tc.fails) {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().message(), tc.want);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, tc.want);
    }
  }
}

TEST_F(VnishReadingsTest, UnreachableMiner) {
  Unreachable();
  // clang-format off
  const std::vector<std::pair<Reader, std::string>> cases = {
      {Read(vnishGetDeviceType), "connection refused"},
      {Read(vnishGetFirmwareVersion),
       "vnishGetFirmwareVersion error on vnishGetReadQuery\nconnection refused"},
      {Read(vnishGetChains), "vnishGetChains error on vnishGetReadQuery\nconnection refused"},
      {Read(vnishGetMacAddress), "error load info"},
      {Read(vnishGetChips), "vnishGetChips error on vnishGetReadQuery: connection refused"},
      {Read(vnishGetChipsTemp), "connection refused"},
      {Read(vnishGetNetworkStats), "connection refused"},
      {Read(vnishGetFans), "connection refused"},
      {Read(vnishPools), "connection refused"},
      {Read(vnishGetCMGStatus), "connection refused"},
      {Read(vnishGetUptime), "error load info"},
      {Read(vnishGetLedInfo), "error load info"},
      {Read(vnishGetCooling), "vnishGetCooling error on vnishGetReadQuery: connection refused"},
      {Read(vnishGetKernelLog), "connection refused"},
  };
  // clang-format on
  for (const auto& [read, want] : cases) {
    SCOPED_TRACE(want);
    ::testing::internal::CaptureStdout();
    auto got = read(*c_);
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), want);
  }
  auto cause = BlockOn(vnishGetChips(*c_));
  ASSERT_FALSE(cause.has_value());
  ASSERT_NE(cause.error().cause(), nullptr);
  EXPECT_EQ(cause.error().cause()->message(), "connection refused");
}

TEST_F(VnishReadingsTest, ChipsPrintTheChipWithoutHashRate) {
  Serve(Documented());
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(BlockOn(vnishGetChips(*c_)).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "vnishGetChips error: hashrate not found in chip item {\"id\":2,\"sensor\":{}}\n");
}

TEST_F(VnishReadingsTest, LogsGoWithoutTokenAndKeepErrorPages) {
  h_.http->SetHandler([](const util::HttpRequest& r) -> Result<util::HttpResponse> {
    if (UrlPath(r.url) == "/api/v1/logs/miner") return Answer(200, "miner line 1\nline 2\n");
    return Answer(500, "<html>internal error</html>");
  });
  EXPECT_EQ(BlockOn(vnishGetKernelLog(*c_)).value(), "miner line 1\nline 2\n");
  EXPECT_EQ(BlockOn(vnishGetSystemLog(*c_)).value(), "<html>internal error</html>");
  auto requests = h_.http->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(UrlPath(requests[1].url), "/api/v1/logs/system");
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(util::FindHeader(r.headers, "Authorization"), std::nullopt);
  }
}

// The token is renewed by the password check; a refused unlock leaves the old one.
TEST_F(VnishReadingsTest, PasswordCheckIsAnUnlock) {
  SetToken("stale");
  Serve(Documented());
  auto ok = BlockOn(vnishCheckPassword(*c_));
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(*ok);
  EXPECT_EQ(Token(), kToken);

  h_.http->SetHandler([](const util::HttpRequest&) -> Result<util::HttpResponse> {
    return Answer(403, R"({"err":"wrong password"})");
  });
  auto refused = BlockOn(vnishCheckPassword(*c_));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "invalid password");
  EXPECT_EQ(Token(), kToken);
}

// A miner restarted since the token was issued answers 401 once; the reading still succeeds, and
// neither the token nor the password reaches the log.
TEST_F(VnishReadingsTest, TokenTheMinerNoLongerAcceptsIsRenewed) {
  SetToken("from-before-reboot");
  Serve(Documented());
  auto model = BlockOn(vnishGetDeviceType(*c_));
  ASSERT_TRUE(model.has_value()) << model.error().message();
  EXPECT_EQ(*model, "Antminer S19 Pro");
  EXPECT_THAT(h_.journal->Entries(),
              ::testing::ElementsAre("http GET /api/v1/info", "http POST /api/v1/unlock",
                                     "http GET /api/v1/info"));
  for (const auto& line : h_.log->Lines()) {
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr(kToken)));
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("from-before-reboot")));
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr(kPassword)));
  }
}

}  // namespace
}  // namespace velmora::device::cgminer::test
