// LuxOS reads on documented and malformed replies: version, boards with power and voltage,
// network settings, MAC, cooling, fans, the log download with its cache, and the profile document.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/cgminer/driver_harness.hpp"
#include "device/cgminer/luxor/luxor_api.hpp"
#include "support/fake_miner_seams.hpp"
#include "util/event_loop.hpp"

namespace velmora::device::cgminer::test {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using util::BlockOn;
using velmora::testing::Answer;
using velmora::testing::ReplyTable;

using LuxorReadTest = DriverTest;

// A text read on one reply of one command: the value, or the error.
struct TextCase {
  const char* reply;
  std::string want;  // the value, or the error text when `fails`
  bool fails = false;
};

void ExpectTexts(DriverHarness& h, Cgminer& c, Task<Result<std::string>> (*read)(Cgminer&),
                 const char* command, const std::vector<TextCase>& cases) {
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.reply);
    h.dialer->SetScript(ReplyTable({{command, tc.reply}}));
    auto r = BlockOn(read(c));
    if (tc.fails) {
      ASSERT_FALSE(r.has_value()) << *r;
      EXPECT_EQ(r.error().message(), tc.want);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, tc.want);
    }
  }
}

TEST_F(LuxorReadTest, FirmwareVersion) {
  ExpectTexts(
      h_, *c_, luxorGetFirmwareVersion, "version",
      {
          {R"({"VERSION":[{"LUXminer":"2024.1.1","BMMiner":"3.0.0"}]})", "LUXminer.2024.1.1"},
          {R"({"VERSION":[{"LUXminer":"","BMMiner":"3.0.0"}]})", "3.0.0"},
          {R"({"VERSION":[{"LUXminer":"","BMMiner":""}]})", "BMMiner not found or empty", true},
          {R"({"VERSION":[{"LUXminer":""}]})", "BMMiner not found or empty", true},
          {R"({"VERSION":[{"BMMiner":"3.0.0"}]})", "LUXminer not found or empty", true},
          {R"({"VERSION":[{"LUXminer":2024}]})", "LUXminer not found or empty", true},
          {R"({"VERSION":[]})", "VERSION not found or empty", true},
          {R"({"VERSION":["LUXminer"]})", "VERSION not found or empty", true},
          {R"({"STATUS":[]})", "VERSION not found or empty", true},
      });
  h_.dialer->SetScript(nullptr);
  auto r = BlockOn(luxorGetFirmwareVersion(*c_));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(),
              StartsWith("luxorGetFirmwareVersion error on sendReadCGminerCommandfailed to read"));
}

TEST_F(LuxorReadTest, MacAddress) {
  ExpectTexts(
      h_, *c_, luxorGetMacAddress, "config",
      {
          {R"({"CONFIG":[{"MACAddr":"02:4c:00:00:00:07"}]})", "02:4c:00:00:00:07"},
          {R"({"CONFIG":[{"MACAddr":""}]})", "MACAddr not found or empty", true},
          {R"({"CONFIG":[{"MACAddr":7}]})", "MACAddr not found or empty", true},
          {R"({"CONFIG":[]})", "CONFIG not found or empty", true},
          {R"({"CONFIG":["x"]})", "CONFIG not found or empty", true},
          {R"({"CONFIG":{"MACAddr":"02:4c:00:00:00:07"}})", "CONFIG not found or empty", true},
      });
}

std::string StatsReply(const json& boards) {
  return json{{"STATS", json::array({json{{"Type", "Antminer S19j Pro"}}, boards})}}.dump();
}

// The documented case: boards 1 and 3 hash, board 2 reports "0"; 3000 W shared by two boards.
TEST_F(LuxorReadTest, ChainsSkipIdleBoardsAndShareThePower) {
  const json boards = {{"chain_rate1", "31000.5"},
                       {"freq1", 525},
                       {"chain_hw1", 12},
                       {"temp1", 59.7},
                       {"temp2_1", 74},
                       {"chain_rate2", "0"},
                       {"freq2", 525},
                       {"chain_rate3", "30000"},
                       {"freq3", 500},
                       {"chain_hw3", 3},
                       {"temp3", 61},
                       {"temp2_3", 76.9}};
  std::vector<std::string> voltages;
  h_.dialer->SetScript([&](const json& request) -> std::optional<std::string> {
    const std::string command = request.value("command", "");
    if (command == "stats") return StatsReply(boards);
    if (command == "power") return R"({"POWER":[{"Watts":3000}]})";
    if (command == "voltageget") {
      voltages.push_back(request.value("parameter", "?"));
      return voltages.size() == 1 ? R"({"VOLTAGE":[{"Voltage":13.2}]})"
                                  : R"({"VOLTAGE":[{"Voltage":12.75}]})";
    }
    return std::nullopt;
  });
  auto r = BlockOn(luxorGetChains(*c_));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_THAT(voltages, ElementsAre("0", "1"));
  const Chain& a = (*r)[0];
  const Chain& b = (*r)[1];
  EXPECT_EQ(a.Index, 0);
  EXPECT_EQ(b.Index, 1);
  EXPECT_FLOAT_EQ(a.Rate, 31000.5F);
  EXPECT_FLOAT_EQ(b.Rate, 30000.0F);
  EXPECT_FLOAT_EQ(a.Freq, 525.0F);
  EXPECT_FLOAT_EQ(b.Freq, 500.0F);
  EXPECT_EQ(a.HWErrors, 12);
  EXPECT_EQ(a.TempBoard, 59);
  EXPECT_EQ(b.TempChip, 76);
  EXPECT_EQ(a.Consumption, 1500.0F);
  EXPECT_EQ(b.Consumption, 1500.0F);
  EXPECT_EQ(a.Voltage, 1320.0F);
  EXPECT_EQ(b.Voltage, 1275.0F);
}

// What a chain read makes of missing or malformed members.
TEST_F(LuxorReadTest, ChainsOnMalformedReplies) {
  struct Case {
    const char* name;
    std::string stats;
    std::optional<std::string> power;    // nullopt: the connection is reset
    std::optional<std::string> voltage;  // nullopt: the connection is reset
    std::string error;                   // non-empty: the read fails with this text
    size_t boards = 0;
    float consumption = 0;
    float voltage_value = 0;
    int64_t hw = 0;
    const char* logged = nullptr;
  };
  const std::string one_board = StatsReply({{"chain_rate1", "100"}});
  const std::vector<Case> cases = {
      {"no STATS", R"({"STATUS":[]})", "{}", "{}", "STATS not found or empty"},
      {"one STATS object", R"({"STATS":[{"Type":"x"}]})", "{}", "{}", "STATS not found or empty"},
      {"second STATS not an object", R"({"STATS":[{},"x"]})", "{}", "{}",
       "STATS format unexpected"},
      {"rate as a number skips the board", StatsReply({{"chain_rate1", 100}}),
       R"({"POWER":[{"Watts":900}]})", "{}", "", 0},
      {"rate that does not parse skips the board", StatsReply({{"chain_rate1", "fast"}}),
       R"({"POWER":[{"Watts":900}]})", "{}", "", 0},
      {"missing per-board keys read as zero", one_board, R"({"POWER":[{"Watts":900}]})",
       R"({"VOLTAGE":[{"Voltage":13}]})", "", 1, 900, 1300, 0, "HWErrors error"},
      {"no Watts", one_board, R"({"POWER":[{"Volts":12}]})", R"({"VOLTAGE":[{"Voltage":13}]})", "",
       1, 0, 1300, 0, "Watts not found"},
      {"no POWER", one_board, R"({"STATUS":[]})", R"({"VOLTAGE":[{"Voltage":13}]})", "", 1, 0, 1300,
       0, "POWER not found"},
      {"no Voltage", one_board, R"({"POWER":[{"Watts":900}]})", R"({"VOLTAGE":[{"Board":0}]})", "",
       1, 900, 0, 0, "voltage not found"},
      {"no VOLTAGE", one_board, R"({"POWER":[{"Watts":900}]})", R"({"VOLTAGE":[]})", "", 1, 900, 0,
       0, "VOLTAGE not found"},
      {"power unreachable", one_board, std::nullopt, "{}", "failed to read"},
      {"voltage unreachable", one_board, R"({"POWER":[{"Watts":900}]})", std::nullopt,
       "failed to read"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    h_.log->Clear();
    h_.dialer->SetScript([&](const json& request) -> std::optional<std::string> {
      const std::string command = request.value("command", "");
      if (command == "stats") return tc.stats;
      if (command == "power") return tc.power;
      if (command == "voltageget") return tc.voltage;
      return std::nullopt;
    });
    auto r = BlockOn(luxorGetChains(*c_));
    if (!tc.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_THAT(r.error().message(), HasSubstr(tc.error));
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->size(), tc.boards);
    if (tc.boards > 0) {
      EXPECT_EQ((*r)[0].Consumption, tc.consumption);
      EXPECT_EQ((*r)[0].Voltage, tc.voltage_value);
      EXPECT_EQ((*r)[0].HWErrors, tc.hw);
    }
    if (tc.logged != nullptr) {
      EXPECT_TRUE(h_.Logged(tc.logged)) << tc.logged;
    }
  }
  h_.dialer->SetScript(nullptr);
  auto r = BlockOn(luxorGetChains(*c_));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(),
              StartsWith("luxorGetChains error on sendReadCGminerCommandfailed to read"));
}

constexpr const char* kConfig =
    R"({"CONFIG":[{"Hostname":"luxos-7","DHCP":false,"IPAddr":"10.0.0.7","Netmask":"255.255.255.0",)"
    R"("Gateway":"10.0.0.1","DNS Servers":"10.0.0.1 8.8.8.8","MACAddr":"02:4c:00:00:00:07",)"
    R"("ImmersionMode":true}]})";

TEST_F(LuxorReadTest, NetworkSettingsAndCooling) {
  h_.dialer->SetScript(ReplyTable({{"config", kConfig}}));
  auto net = BlockOn(luxorGetNetworkStats(*c_));
  ASSERT_TRUE(net.has_value()) << net.error().message();
  ASSERT_TRUE(net->has_value());
  EXPECT_EQ((*net)->Hostname, "luxos-7");
  EXPECT_FALSE((*net)->DHCP);
  EXPECT_EQ((*net)->Ipaddress, "10.0.0.7");
  EXPECT_EQ((*net)->Netmask, "255.255.255.0");
  EXPECT_EQ((*net)->Gateway, "10.0.0.1");
  EXPECT_EQ((*net)->DNSServers, "10.0.0.1 8.8.8.8");
  auto cooling = BlockOn(luxorGetCooling(*c_));
  ASSERT_TRUE(cooling.has_value()) << cooling.error().message();
  EXPECT_TRUE(*cooling);
}

// Each member in the order the read checks them: removing it, or giving it the wrong type, fails
// with its own text.
TEST_F(LuxorReadTest, NetworkSettingsRefuseMissingMembers) {
  struct Case {
    const char* key;
    json wrong;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"Hostname", 1, "hostname not found or empty"},
      {"DHCP", "true", "DHCP not found or empty"},
      {"IPAddr", nullptr, "IPaddress not found or empty"},
      {"Netmask", false, "netmask not found or empty"},
      {"Gateway", json::array(), "gateway not found or empty"},
      {"DNS Servers", 8, "DNSServers not found or empty"},
  };
  const json full = json::parse(kConfig);
  for (const auto& tc : cases) {
    for (bool remove : {true, false}) {
      SCOPED_TRACE(std::string(tc.key) + (remove ? " removed" : " mistyped"));
      json reply = full;
      if (remove) {
        reply["CONFIG"][0].erase(tc.key);
      } else {
        reply["CONFIG"][0][tc.key] = tc.wrong;
      }
      h_.dialer->SetScript(ReplyTable({{"config", reply.dump()}}));
      auto r = BlockOn(luxorGetNetworkStats(*c_));
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), tc.error);
    }
  }
  for (const auto& [reply, error] : std::vector<std::pair<std::string, std::string>>{
           {R"({"CONFIG":[]})", "CONFIG not found or empty"},
           {R"({"STATUS":[]})", "CONFIG not found or empty"},
           {R"({"CONFIG":[3]})", "CONFIG can't convert or empty"}}) {
    SCOPED_TRACE(reply);
    h_.dialer->SetScript(ReplyTable({{"config", reply}}));
    auto r = BlockOn(luxorGetNetworkStats(*c_));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), error);
  }
}

TEST_F(LuxorReadTest, CoolingNeedsABooleanImmersionMode) {
  for (const auto& [reply, error] : std::vector<std::pair<std::string, std::string>>{
           {R"({"CONFIG":[{"ImmersionMode":"true"}]})", "ImmersionMode not found or empty"},
           {R"({"CONFIG":[{}]})", "ImmersionMode not found or empty"},
           {R"({"STATUS":[]})", "CONFIG not found or empty"}}) {
    SCOPED_TRACE(reply);
    h_.dialer->SetScript(ReplyTable({{"config", reply}}));
    auto r = BlockOn(luxorGetCooling(*c_));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), error);
  }
  h_.dialer->SetScript(ReplyTable({{"config", R"({"CONFIG":[{"ImmersionMode":false}]})"}}));
  auto r = BlockOn(luxorGetCooling(*c_));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
}

TEST_F(LuxorReadTest, Fans) {
  struct Case {
    const char* reply;
    std::vector<int64_t> fans;
    const char* error = nullptr;
  };
  const std::vector<Case> cases = {
      {R"({"FANS":[{"ID":0,"RPM":5880.9},{"ID":1,"RPM":0},{"ID":2,"RPM":6000}]})", {5880, 0, 6000}},
      {R"({"FANS":[]})", {}},
      {R"({"FANS":[{"RPM":5880},{"ID":1}]})", {}, "fan not found or empty"},
      {R"({"FANS":[{"RPM":"5880"}]})", {}, "fan not found or empty"},
      {R"({"FANS":[5880]})", {}, "fan not found or empty"},
      {R"({"FANS":{"RPM":5880}})", {}, "FANS not found or empty"},
      {R"({"STATUS":[]})", {}, "FANS not found or empty"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.reply);
    h_.dialer->SetScript(ReplyTable({{"fans", tc.reply}}));
    auto r = BlockOn(luxorGetFans(*c_));
    if (tc.error != nullptr) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), tc.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, tc.fans);
    }
  }
  h_.dialer->SetScript(nullptr);
  auto r = BlockOn(luxorGetFans(*c_));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(),
              StartsWith("luxorGetFans error on sendReadCGminerCommandfailed to read"));
}

std::string NumberedLines(int count, bool final_newline) {
  std::string text;
  for (int i = 1; i <= count; ++i) {
    text += "line " + std::to_string(i);
    if (i < count || final_newline) text += '\n';
  }
  return text;
}

TEST_F(LuxorReadTest, LogsKeepTheLastThirtyPieces) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      // The empty piece after the final line feed counts as one of the thirty.
      {"100 lines ending in a line feed", NumberedLines(100, true),
       NumberedLines(100, true).substr(NumberedLines(71, true).size()) + "\n"},
      {"100 lines without a final line feed", NumberedLines(100, false),
       NumberedLines(100, true).substr(NumberedLines(70, true).size())},
      {"three lines", "a\nb\nc", "a\nb\nc\n"},
      {"empty", "", "\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A driver of its own, so each case starts with an empty cache.
    DriverHarness h;
    auto c = h.Unclaimed();
    h.http->SetHandler([&](const util::HttpRequest&) -> Result<util::HttpResponse> {
      return Answer(200, tc.body);
    });
    auto kernel = BlockOn(luxorGetKernelLog(*c));
    auto system = BlockOn(luxorGetSystemLog(*c));
    ASSERT_TRUE(kernel.has_value()) << kernel.error().message();
    ASSERT_TRUE(system.has_value()) << system.error().message();
    EXPECT_EQ(*kernel, tc.want);
    EXPECT_EQ(*system, tc.want);
  }
}

// Two reads within the cache time-out make one request; a failed download is not kept.
TEST_F(LuxorReadTest, LogDownloadCache) {
  int calls = 0;
  bool fail = true;
  h_.http->SetHandler([&](const util::HttpRequest&) -> Result<util::HttpResponse> {
    ++calls;
    if (fail) return Fail("GET: connection refused");
    return Answer(404, "no such file\n");
  });
  auto kernel = BlockOn(luxorGetKernelLog(*c_));
  ASSERT_FALSE(kernel.has_value());
  EXPECT_EQ(kernel.error().message(),
            "luxorGetKernelLog error on luxorDownloadLogs GET: connection refused");
  auto system = BlockOn(luxorGetSystemLog(*c_));
  ASSERT_FALSE(system.has_value());
  EXPECT_EQ(system.error().message(), "GET: connection refused");
  EXPECT_EQ(calls, 2);

  // Any status is a download; the body is the log.
  fail = false;
  kernel = BlockOn(luxorGetKernelLog(*c_));
  system = BlockOn(luxorGetSystemLog(*c_));
  ASSERT_TRUE(kernel.has_value());
  ASSERT_TRUE(system.has_value());
  EXPECT_EQ(*kernel, "no such file\n\n");
  EXPECT_EQ(calls, 3);
  const auto requests = h_.http->Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().method, "GET");
  EXPECT_EQ(requests.back().url, "http://127.0.0.1:8080/log/download?file=current/luxminer.log");

  // A driver whose entries expire at once asks every time.
  using namespace std::chrono_literals;
  auto uncached = std::make_shared<Cgminer>(kHost, 4028, "root", kPassword, 300ms, 0s, h_.seams());
  ASSERT_TRUE(BlockOn(luxorGetKernelLog(*uncached)).has_value());
  ASSERT_TRUE(BlockOn(luxorGetKernelLog(*uncached)).has_value());
  EXPECT_EQ(calls, 5);
}

TEST_F(LuxorReadTest, ProfileDocumentWrapsTheWholeReply) {
  h_.dialer->SetScript(ReplyTable(
      {{"profiles",
        R"({"STATUS":[{"STATUS":"S"}],"PROFILES":[{"Profile Name":"default","Frequency":525,"Voltage":13.2}],"id":1})"}}));
  auto r = BlockOn(luxorGetProfileOverclocking(*c_));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r,
            R"({"luxor":{"profile_data":{"PROFILES":[{"Frequency":525,"Profile Name":"default",)"
            R"("Voltage":13.2}],"STATUS":[{"STATUS":"S"}],"id":1}}})");
  h_.dialer->SetScript(nullptr);
  r = BlockOn(luxorGetProfileOverclocking(*c_));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(),
              StartsWith("luxorGetProfileOverclocking error on sendReadCGminerCommandfailed"));
}

TEST_F(LuxorReadTest, LedAndPasswordAskNothing) {
  c_->ledStatus() = true;
  auto led = BlockOn(luxorGetLedInfo(*c_));
  auto password = BlockOn(luxorCheckPassword(*c_));
  ASSERT_TRUE(led.has_value());
  ASSERT_TRUE(password.has_value());
  EXPECT_TRUE(*led);
  EXPECT_TRUE(*password);
  EXPECT_TRUE(h_.journal->Entries().empty());
}

}  // namespace
}  // namespace velmora::device::cgminer::test
