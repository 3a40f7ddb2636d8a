// Braiins OS readings: the GraphQL readers on documented answers, failed requests and answers
// with parts missing, and the cgminer API readers on their replies and malformed ones.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/cgminer/braiins/braiins_test_util.hpp"
#include "device/cgminer/utility.hpp"
#include "util/event_loop.hpp"

namespace velmora::device::cgminer::test {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using util::BlockOn;
using velmora::testing::ReplyTable;

using BraiinsReadingTest = DriverTest;

// A reader's outcome as one line: the value, or "error: " and the error's text.
template <class T, class Show>
std::string Line(const Result<T>& r, Show show) {
  if (!r) return "error: " + r.error().message();
  return show(*r);
}

std::string Text(const std::string& s) {
  return s;
}
std::string Flag(bool b) {
  return b ? "true" : "false";
}
std::string Texts(const std::vector<std::string>& v) {
  std::string out = "[";
  for (const auto& s : v) out += (out.size() > 1 ? " " : "") + s;
  return out + "]";
}
std::string Ints(const std::vector<int64_t>& v) {
  std::string out = "[";
  for (int64_t n : v) out += (out.size() > 1 ? " " : "") + std::to_string(n);
  return out + "]";
}
std::string Network(const std::optional<NetworkConfig>& n) {
  if (!n) return "null";
  return n->Hostname + "|" + Flag(n->DHCP) + "|" + n->Ipaddress + "|" + n->Netmask + "|" +
         n->Gateway + "|" + n->DNSServers;
}

using Reader = std::function<std::string(Cgminer&)>;

const Reader kChains = [](Cgminer& c) {
  return Line(BlockOn(braiinsGetChains(c)), [](const auto& v) { return ChainsText(v); });
};
const Reader kNetwork = [](Cgminer& c) {
  return Line(BlockOn(braiinsGetNetworkStats(c)), Network);
};
const Reader kMac = [](Cgminer& c) { return Line(BlockOn(braiinsGetMacAddress(c)), Text); };
const Reader kKernelLog = [](Cgminer& c) { return Line(BlockOn(braiinsGetKernelLog(c)), Text); };
const Reader kSystemLog = [](Cgminer& c) { return Line(BlockOn(braiinsGetSystemLog(c)), Text); };
const Reader kErrors = [](Cgminer& c) { return Line(BlockOn(braiinsGetErrorCodes(c)), Texts); };
const Reader kLed = [](Cgminer& c) { return Line(BlockOn(braiinsGetLedInfo(c)), Flag); };
const Reader kCooling = [](Cgminer& c) { return Line(BlockOn(braiinsGetCooling(c)), Flag); };
const Reader kType = [](Cgminer& c) { return Line(BlockOn(braiinsGetDeviceType(c)), Text); };

json Board(double mhs, double volts, double freq, double hw, std::vector<double> temps) {
  json t = json::array();
  for (double d : temps) t.push_back({{"name", "sensor"}, {"degreesC", d}});
  return {{"name", "chain"},
          {"hwErrorMhs15M", hw},
          {"hwDetails", {{"frequencyMhz", freq}, {"voltageV", volts}}},
          {"temperatures", t},
          {"realHashrate", {{"mhs5S", mhs}}}};
}

json Solvers(json boards, double watts) {
  return {{"bosminer",
           {{"info",
             {{"workSolver",
               {{"childSolvers", boards}, {"power", {{"approxConsumptionW", watts}}}}}}}}}};
}

struct GraphQLCase {
  const char* label;
  Reader read;
  const char* operation;
  Result<json> answer;
  std::string expected;
  const char* logged = nullptr;  // a line that must be in the log
};

TEST_F(BraiinsReadingTest, GraphQLReadersOnAnswersAndFailures) {
  const Result<json> down = Fail("connection refused");
  const std::vector<GraphQLCase> cases = {
      {"three boards share the draw; voltage rounds half away from zero", kChains, "chainsQuery",
       Solvers(json::array({Board(33000000, 13.456, 650, 2.9, {58.7, 72.2}),
                            Board(32500000, 13.45649, 640, 0, {57, 70}),
                            Board(31000000, 13.45651, 630, 0, {56, 69})}),
               3300),
       "[{0 33000 1345.6 650 1100 2 58 72} {1 32500 1345.6 640 1100 0 57 70} "
       "{2 31000 1345.7 630 1100 0 56 69}]"},
      {"two boards still get a third each", kChains, "chainsQuery",
       Solvers(
           json::array({Board(1000, 12.8, 500, 0, {50, 60}), Board(2000, 12.8, 500, 0, {50, 60})}),
           3300),
       "[{0 1 1280 500 1100 0 50 60} {1 2 1280 500 1100 0 50 60}]"},
      {"a board with one sensor reads 0 for the chip", kChains, "chainsQuery",
       Solvers(json::array({Board(1000, 12.8, 500, 0, {50})}), 0), "[{0 1 1280 500 0 0 50 0}]"},
      {"no boards", kChains, "chainsQuery", Solvers(json::array(), 3300), "[]"},
      {"failed board query gives an empty list", kChains, "chainsQuery", down, "[]",
       "Error when executing the request"},
      {"DHCP: the driver's own address, the rest empty", kNetwork, "network",
       json{{"bos", {{"hostname", "bos-1"}, {"network", {{"void", ""}}}}}},
       "bos-1|true|127.0.0.1|||"},
      {"static address, DNS servers joined with commas", kNetwork, "network",
       json{{"bos",
             {{"hostname", "bos-2"},
              {"network",
               {{"address", "10.0.0.5"},
                {"netmask", "255.255.255.0"},
                {"gateway", "10.0.0.1"},
                {"dnsServers", {"1.1.1.1", "8.8.8.8"}}}}}}},
       "bos-2|false|10.0.0.5|255.255.255.0|10.0.0.1|1.1.1.1,8.8.8.8"},
      {"failed network query never fails", kNetwork, "network", down, "|false||||"},
      {"MAC address", kMac, "macAddress", json{{"bos", {{"macAddress", "02:A5:7F:00:00:09"}}}},
       "02:A5:7F:00:00:09"},
      {"failed MAC query fails", kMac, "macAddress", down, "error: connection refused"},
      {"kernel log lines", kKernelLog, "bosminerLog", json{{"bos", {{"log", {"a", "b", "c"}}}}},
       "a\nb\nc"},
      {"failed kernel log is empty", kKernelLog, "bosminerLog", down, ""},
      {"system log lines", kSystemLog, "sysLog", json{{"bos", {{"log", {"x", "y"}}}}}, "x\ny"},
      {"failed system log is empty", kSystemLog, "sysLog", down, ""},
      {"error codes flattened in order", kErrors, "errorCodes",
       json{{"bos",
             {{"errors",
               {{{"errorCodes", {{{"code", "E1"}}, {{"code", "E2"}}}}},
                {{"errorCodes", {{{"code", "E3"}}}}}}}}}},
       "[E1 E2 E3]"},
      {"no error codes", kErrors, "errorCodes", json{{"bos", {{"errors", json::array()}}}}, "[]"},
      {"failed error codes fail", kErrors, "errorCodes", down, "error: connection refused"},
      {"fault light on", kLed, "faultLigh", json{{"bos", {{"faultLight", true}}}}, "true"},
      {"immersion cooling", kCooling, "fan",
       json{{"bosminer", {{"config", {{"fanControl", {{"immersionModeEnabled", true}}}}}}}},
       "true"},
      {"cooling config error reads false", kCooling, "fan",
       json{{"bosminer", {{"config", {{"message", "no config"}}}}}}, "false"},
      {"failed cooling query fails", kCooling, "fan", down, "error: connection refused"},
      {"model name", kType, "typesDev",
       json{{"bosminer", {{"info", {{"modelName", "Antminer S19j Pro"}}}}}}, "Antminer S19j Pro"},
      {"failed model query fails", kType, "typesDev", down, "error: connection refused",
       "Error when executing the request connection refused"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    h_.ClearRecords();
    ScriptedEndpoint endpoint(h_);
    endpoint.Set(tc.operation, tc.answer);
    EXPECT_EQ(tc.read(*c_), tc.expected);
    EXPECT_EQ(endpoint.Names().back(), tc.operation);
    if (tc.logged != nullptr) {
      EXPECT_TRUE(h_.Logged(tc.logged));
    }
  }
}

TEST_F(BraiinsReadingTest, FailedFaultLightQueryReadsOffAndClearsTheState) {
  ScriptedEndpoint endpoint(h_);
  endpoint.Set("faultLigh", json{{"bos", {{"faultLight", true}}}});
  ASSERT_EQ(kLed(*c_), "true");
  EXPECT_TRUE(c_->ledStatus().load());
  endpoint.Set("faultLigh", Fail("timeout"));
  EXPECT_EQ(kLed(*c_), "false");
  EXPECT_FALSE(c_->ledStatus().load());
}

TEST_F(BraiinsReadingTest, ModelNameNeedsNoLogin) {
  ScriptedEndpoint endpoint(h_);
  endpoint.Set("typesDev", json{{"bosminer", {{"info", {{"modelName", "Antminer S9"}}}}}});
  EXPECT_EQ(kType(*c_), "Antminer S9");
  EXPECT_THAT(endpoint.Names(), ElementsAre("typesDev"));
  EXPECT_TRUE(isExpired(*c_));
}

TEST_F(BraiinsReadingTest, UnofferedReadingsSendNothing) {
  EXPECT_EQ(BlockOn(braiinsGetChips(*c_)).error().message(), "braiinsGetChips not implemented");
  EXPECT_EQ(BlockOn(braiinsGetChipsTemp(*c_)).error().message(),
            "braiinsGetChipsTemp not implemented");
  EXPECT_EQ(BlockOn(braiinsGetPSUInfo(*c_)).error().message(), "braiinsGetPSUInfo not implemented");
  auto mining = BlockOn(braiinsGetCMGStatus(*c_));
  ASSERT_TRUE(mining.has_value());
  EXPECT_TRUE(*mining);
  EXPECT_THAT(h_.journal->Entries(), IsEmpty());
}

struct ApiCase {
  const char* label;
  Reader read;
  const char* command;
  std::string reply;
  std::string expected;
};

const Reader kVersion = [](Cgminer& c) {
  return Line(BlockOn(braiinsGetFirmwareVersion(c)), Text);
};
const Reader kFans = [](Cgminer& c) { return Line(BlockOn(braiinsGetFans(c)), Ints); };
const Reader kUptime = [](Cgminer& c) { return Line(BlockOn(braiinsGetUptime(c)), Text); };
const Reader kProfile = [](Cgminer& c) {
  return Line(BlockOn(braiinsGetProfileOverclocking(c)), Text);
};

TEST_F(BraiinsReadingTest, CgminerApiReadersOnRepliesAndMalformedOnes) {
  const std::vector<ApiCase> cases = {
      {"version", kVersion, "version", R"({"VERSION":[{"BOSer":"bosminer-plus-tuner 0.2.0"}]})",
       "BOSer bosminer-plus-tuner 0.2.0"},
      {"empty VERSION", kVersion, "version", R"({"VERSION":[]})",
       "error: VERSION not found or empty"},
      {"VERSION not a list", kVersion, "version", R"({"VERSION":{"BOSer":"x"}})",
       "error: VERSION not found or empty"},
      {"BOSer not a text", kVersion, "version", R"({"VERSION":[{"BOSer":2}]})",
       "error: BOSer not found or empty"},
      {"fans in order, fraction dropped", kFans, "fans",
       R"({"FANS":[{"FAN":0,"RPM":4560.9},{"FAN":1,"RPM":4620}]})", "[4560 4620]"},
      {"fan without RPM", kFans, "fans", R"({"FANS":[{"RPM":4560},{"FAN":1}]})",
       "error: fan not found or empty"},
      {"fan entry not an object", kFans, "fans", R"({"FANS":[4560]})",
       "error: fan not found or empty"},
      {"no FANS list", kFans, "fans", R"({"STATUS":[]})", "error: FANS not found or empty"},
      {"uptime", kUptime, "summary", R"({"SUMMARY":[{"Elapsed":93784}]})", "1d 2h 3m 4s"},
      {"empty SUMMARY", kUptime, "summary", R"({"SUMMARY":[]})",
       "error: SUMMARY not found or empty"},
      {"no Elapsed", kUptime, "summary", R"({"SUMMARY":[{"MHS av":1}]})",
       "error: elapsed not found or empty"},
      {"tuner status, escaped as the cloud expects", kProfile, "tunerstatus",
       R"({"TUNERSTATUS":[{"TunerChainStatus":[{"Status":"Stable <ok> & done"}]}]})",
       R"({"Braiins":{"ProfileData":"Stable \u003cok\u003e \u0026 done"}})"},
      {"no TUNERSTATUS", kProfile, "tunerstatus", R"({"X":1})",
       "error: TUNERSTATUS not found or empty"},
      {"empty TUNERSTATUS", kProfile, "tunerstatus", R"({"TUNERSTATUS":[]})",
       "error: TUNERSTATUS not found or empty"},
      {"TUNERSTATUS entry not an object", kProfile, "tunerstatus", R"({"TUNERSTATUS":[1]})",
       "error: invalid TUNERSTATUS format"},
      {"no TunerChainStatus", kProfile, "tunerstatus", R"({"TUNERSTATUS":[{}]})",
       "error: TunerChainStatus not found or empty"},
      {"TunerChainStatus entry not an object", kProfile, "tunerstatus",
       R"({"TUNERSTATUS":[{"TunerChainStatus":["x"]}]})", "error: invalid TunerChainStatus format"},
      {"Status not a text", kProfile, "tunerstatus",
       R"({"TUNERSTATUS":[{"TunerChainStatus":[{"Status":3}]}]})",
       "error: status field not found or empty"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    h_.ClearRecords();
    h_.dialer->SetScript(ReplyTable({{tc.command, tc.reply}}));
    EXPECT_EQ(tc.read(*c_), tc.expected);
    ASSERT_EQ(h_.dialer->Requests().size(), 1u);
    EXPECT_EQ(h_.dialer->Requests()[0], json({{"command", tc.command}}));
  }
}

TEST_F(BraiinsReadingTest, CgminerApiFailuresNameTheirOperation) {
  const std::vector<std::pair<Reader, std::string>> cases = {
      {kVersion, "error: braiinsGetFirmwareVersion error on sendReadCGminerCommand"},
      {kFans, "error: braiinsGetFans error on sendReadCGminerCommand"},
      {kUptime, "error: braiinsGetUptime error on sendReadCGminerCommand"},
      {kProfile, "error: braiinsOverclock error on sendReadCGminerCommand"},
  };
  h_.dialer->SetScript(nullptr);
  for (const auto& [read, prefix] : cases) {
    const std::string line = read(*c_);
    EXPECT_THAT(line, StartsWith(prefix));
    EXPECT_GT(line.size(), prefix.size()) << "the cause follows directly";
  }
}

}  // namespace
}  // namespace velmora::device::cgminer::test
