// MSK readings: the board readers of L and of S/T models, chips, network settings, MAC, logs,
// pools, the locator light and the password check, on the documented replies and malformed ones.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/cgminer/msk/msk_test_util.hpp"

namespace velmora::device::cgminer::test {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using util::BlockOn;
using velmora::testing::ReplyTable;

// A "stats" reply whose board statistics (the second entry) are `boards`.
std::string Stats(const json& boards) {
  return json{{"STATUS", json::array({json{{"STATUS", "S"}}})},
              {"STATS", json::array({json{{"Type", "L7"}}, boards})}}
      .dump();
}

class MskReadingsTest : public MskTest {
 protected:
  void ServeStats(const json& boards) {
    h_.dialer->SetScript(ReplyTable({{"stats", Stats(boards)}}));
  }
};

struct BoardCase {
  const char* name;
  ReadFn<std::vector<Chain>> reader;
  json boards;                               // the board statistics of "stats"
  std::map<std::string, std::string> pages;  // web pages served
  std::vector<BoardRow> rows;
  std::vector<std::string> warnings;  // texts the log must hold
  std::vector<std::string> exchanges;
};

TEST_F(MskReadingsTest, BoardsOfBothModelClasses) {
  const std::vector<BoardCase> cases = {
      // Two numeric pairs in the power list: the third board gets no power.
      {"L model",
       mskGetChainsL,
       {{"chain_rate1", "3160.41"},
        {"chain_vol1", 1390},
        {"freq1", 800},
        {"chain_hw1", 3.9},
        {"temp1", 61.7},
        {"temp2_1", 66},
        {"chain_rate2", 2.5},
        {"chain_vol2", "bad"},
        {"freq2", 790},
        {"chain_rate3", "x1"},
        {"chain_vol3", json::array()}},
       {{"/api/info_v1",
         R"({"power":{"result":[[0,3400.5],"skip",[1,"n"],[1,3390,7],[2,3380]]}})"}},
       {BoardRow{0, 3160410, 139, 800, 3400.5, 3, 61, 66}, BoardRow{1, 2500, 0, 790, 3380, 0, 0, 0},
        BoardRow{2, 0, 0, 0, 0, 0, 0, 0}},
       {"volReal error", "rateReal error", "freqStr error"},
       {"tcp stats", "http GET /api/info_v1"}},
      // 60-62-64 averages 62; 61-62 gives 61 (123 / 2 truncated); "60-x-63" counts x as 0
      // (123 / 3); "-5" is an empty part and 5: 5 / 2; a missing power key leaves the frequency.
      {"S model",
       mskGetChainsS,
       {{"chain_rate1", "1098.5"},
        {"chain_voltage1", "13.42"},
        {"freq1", 525},
        {"chain_power1", 1100.5},
        {"chain_hw1", 2},
        {"temp_pcb1", "60-62-64"},
        {"temp_chip1", "61-62"},
        {"chain_rate2", 980},
        {"freq2", 510},
        {"temp_pcb2", "60-x-63"},
        {"temp_chip2", 70},
        {"chain_rate3", "nan?"},
        {"temp_pcb3", "-5"}},
       {},
       {BoardRow{0, 109.85f, 134.2f, 525, 1100.5, 2, 62, 61}, BoardRow{1, 98, 0, 510, 0, 0, 41, 0},
        BoardRow{2, 0, 0, 0, 0, 0, 2, 0}},
       {"conversion error:", "consumKey error", "tempChip error", "rateReal error"},
       {"tcp stats"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    h_.ClearRecords();
    ServeStats(tc.boards);
    Serve(tc.pages);
    auto chains = BlockOn(tc.reader(*c_));
    ASSERT_TRUE(chains.has_value()) << chains.error().message();
    EXPECT_THAT(Rows(*chains), ::testing::ElementsAreArray(tc.rows));
    for (const auto& w : tc.warnings) EXPECT_TRUE(h_.Logged(w)) << w;
    EXPECT_THAT(h_.journal->Entries(), ::testing::ElementsAreArray(tc.exchanges));
  }
  h_.dialer->SetScript(nullptr);
  auto failed = BlockOn(mskGetChainsS(*c_));
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().message(),
              ::testing::StartsWith("mskGetChainsS error on sendReadCGminerCommand"));
}

struct FailureCase {
  const char* name;
  std::string stats;                // "stats" reply; empty: the connection is reset
  std::optional<std::string> info;  // "/api/info_v1" answer; nullopt: 404 (not JSON)
  const char* error;                // the error, or its beginning
};

TEST_F(MskReadingsTest, LBoardsFailOnMissingMembers) {
  const std::string good = Stats(json{{"chain_rate1", "1"}});
  const std::vector<FailureCase> cases = {
      {"transport", "", std::nullopt, "mskGetChainsL error on sendReadCGminerCommand"},
      {"one STATS entry", R"({"STATS":[{"Type":"L7"}]})", std::nullopt, "STATS not found or empty"},
      {"board entry not an object", R"({"STATS":[{"Type":"L7"},5]})", std::nullopt,
       "STATS format unexpected"},
      {"info page fails", good, std::nullopt, "mskGetChainsL error on mskGetReadQuery"},
      {"no power", good, R"({"hashrate":1})", "POWER not found or empty"},
      {"no result", good, R"({"power":{"sum":1}})", "RESULT not found or empty"},
      {"info not an object", good, "[1,2]", "POWER not found or empty"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (tc.stats.empty()) {
      h_.dialer->SetScript(nullptr);
    } else {
      h_.dialer->SetScript(ReplyTable({{"stats", tc.stats}}));
    }
    if (tc.info) {
      Serve({{"/api/info_v1", *tc.info}});
    } else {
      Serve({});
    }
    auto chains = BlockOn(mskGetChainsL(*c_));
    ASSERT_FALSE(chains.has_value());
    EXPECT_THAT(chains.error().message(), ::testing::StartsWith(tc.error));
  }
}

TEST_F(MskReadingsTest, ChipsSplitTheBoardRateOverWorkingChips) {
  ServeStats({{"chain_acs1", "oo xo"},
              {"chain_rate1", "3"},
              {"chain_acs2", "ox"},
              {"chain_rate2", "fast"},
              {"chain_acs3", ""},
              {"chain_rate3", 9}});
  auto chips = BlockOn(mskGetChips(*c_));
  ASSERT_TRUE(chips.has_value()) << chips.error().message();
  EXPECT_THAT(*chips, ElementsAre(ElementsAre(1000, 1000, 0, 1000), ElementsAre(0, 0)));

  h_.dialer->SetScript(ReplyTable({{"stats", R"({"STATS":[]})"}}));
  auto failed = BlockOn(mskGetChips(*c_));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "STATS not found or empty");
}

TEST_F(MskReadingsTest, NetworkSettingsAndMac) {
  Serve(
      {{"/api/get_network",
        R"({"network":{"address":"10.0.0.7","netmask":"255.255.255.0","macaddr":"02:4D:53:00:00:07"},
              "net_config":{"hostname":"Antminer","nettype":"Static","gateway":"10.0.0.1","dns_servers":"8.8.8.8"}})"}});
  auto config = BlockOn(mskGetNetworkStats(*c_));
  ASSERT_TRUE(config.has_value()) << config.error().message();
  ASSERT_TRUE(config->has_value());
  const NetworkConfig& n = **config;
  EXPECT_EQ(n.Ipaddress, "10.0.0.7");
  EXPECT_EQ(n.Netmask, "255.255.255.0");
  EXPECT_EQ(n.Hostname, "Antminer");
  EXPECT_FALSE(n.DHCP);
  EXPECT_EQ(n.Gateway, "10.0.0.1");
  EXPECT_EQ(n.DNSServers, "");
  auto mac = BlockOn(mskGetMacAddress(*c_));
  ASSERT_TRUE(mac.has_value());
  EXPECT_EQ(*mac, "02:4D:53:00:00:07");
}

struct NetworkCase {
  std::string answer;
  const char* stats_error;
  const char* mac_error;  // nullptr: the MAC reads
};

TEST_F(MskReadingsTest, NetworkReadingStopsAtTheFirstMissingValue) {
  const std::vector<NetworkCase> cases = {
      {R"({"net":{}})", "network info not found", "network info not found"},
      {R"({"network":{"netmask":"m","macaddr":"a"}})", "address not found", nullptr},
      {R"({"network":{"address":"a"}})", "netmask not found", "macaddr not found"},
      {R"({"network":{"address":"a","netmask":"m"}})", "net_config info not found",
       "macaddr not found"},
      {R"({"network":{"address":"a","netmask":"m"},"net_config":{}})", "hostname not found",
       "macaddr not found"},
      {R"({"network":{"address":"a","netmask":"m"},"net_config":{"hostname":"h"}})",
       "nettype not found", "macaddr not found"},
      {R"({"network":{"address":"a","netmask":"m"},"net_config":{"hostname":"h","nettype":"DHCP"}})",
       "gateway not found", "macaddr not found"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.answer);
    Serve({{"/api/get_network", tc.answer}});
    auto config = BlockOn(mskGetNetworkStats(*c_));
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().message(), tc.stats_error);
    auto mac = BlockOn(mskGetMacAddress(*c_));
    EXPECT_EQ(mac.has_value(), tc.mac_error == nullptr);
    if (tc.mac_error != nullptr && !mac) {
      EXPECT_EQ(mac.error().message(), tc.mac_error);
    }
  }
}

struct LogCase {
  const char* kernel;
  const char* system;
  std::optional<std::string> kernel_text;  // nullopt: "failed to get the KernelLog"
  std::optional<std::string> system_text;  // nullopt: "failed to get the SystemLog"
};

TEST_F(MskReadingsTest, LogsReadTheirTextMembers) {
  const std::vector<LogCase> cases = {
      {R"({"dmesg":{"text":"boot\nok"}})", R"({"text":"watchdog ok"})", "boot\nok", "watchdog ok"},
      {R"({"dmesg":"boot"})", R"({"text":5})", std::nullopt, std::nullopt},
      {R"({"text":"boot"})", R"({"dmesg":{"text":"x"}})", std::nullopt, std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.kernel);
    Serve({{"/api/kernel_log", tc.kernel}, {"/api/watchdog_log", tc.system}});
    auto kernel = BlockOn(mskGetKernelLog(*c_));
    auto system = BlockOn(mskGetSystemLog(*c_));
    if (tc.kernel_text) {
      ASSERT_TRUE(kernel.has_value());
      EXPECT_EQ(*kernel, *tc.kernel_text);
    } else {
      ASSERT_FALSE(kernel.has_value());
      EXPECT_EQ(kernel.error().message(), "failed to get the KernelLog");
    }
    if (tc.system_text) {
      ASSERT_TRUE(system.has_value());
      EXPECT_EQ(*system, *tc.system_text);
    } else {
      ASSERT_FALSE(system.has_value());
      EXPECT_EQ(system.error().message(), "failed to get the SystemLog");
    }
  }
  // A log page that is not a JSON object fails the read with the transport's error.
  Serve({{"/api/kernel_log", "[1]"}});
  auto kernel = BlockOn(mskGetKernelLog(*c_));
  ASSERT_FALSE(kernel.has_value());
  EXPECT_EQ(kernel.error().message(), "log answer is not a JSON object");
  const auto sent = h_.http->Requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(util::FindHeader(sent.back().headers, "Content-Type"), std::nullopt);
}

TEST_F(MskReadingsTest, PoolsReadAtMostThreeEntries) {
  const json pool = {{"URL", "stratum+tcp://a:3333"},
                     {"User", "w.1"},
                     {"Status", "Alive"},
                     {"Priority", 0},
                     {"Accepted", 12.9},
                     {"Rejected", 1},
                     {"Difficulty Accepted", 65536},
                     {"Difficulty Rejected", 0.5},
                     {"Stratum Difficulty", 4096},
                     {"Stratum URL", "a"}};
  json second = pool;
  second.erase("Accepted");
  second["Diff"] = "8K";
  json pools = json::array({pool, second, pool, pool, pool});
  h_.dialer->SetScript(ReplyTable({{"pools", json{{"POOLS", pools}}.dump()}}));
  auto read = BlockOn(mskPools(*c_));
  ASSERT_TRUE(read.has_value()) << read.error().message();
  ASSERT_EQ(read->size(), 3u);
  const Pool& p = (*read)[0];
  EXPECT_EQ(p.URL, "stratum+tcp://a:3333");
  EXPECT_EQ(p.User, "w.1");
  EXPECT_EQ(p.Status, "Alive");
  EXPECT_EQ(p.Accepted, 12);
  EXPECT_EQ(p.AcceptedDiff, "65536.000000");
  EXPECT_EQ(p.RejectedDiff, "0.500000");
  EXPECT_EQ(p.Diff, "4096.000000");
  EXPECT_EQ(p.StratumURL, "a");
  EXPECT_EQ((*read)[1].Diff, "8K");
  EXPECT_EQ((*read)[1].Accepted, 0);
  EXPECT_TRUE(h_.Logged("error convert Accepted"));

  struct Bad {
    std::string reply;
    const char* error;
  };
  const std::vector<Bad> bad = {
      {R"({"POOLS":{}})", "POOLS not found or empty"},
      {R"({"STATUS":[]})", "POOLS not found or empty"},
      {R"({"POOLS":[{},"x"]})", "POOLS entry 1 is not an object"},
  };
  for (const auto& tc : bad) {
    SCOPED_TRACE(tc.reply);
    h_.dialer->SetScript(ReplyTable({{"pools", tc.reply}}));
    auto r = BlockOn(mskPools(*c_));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), tc.error);
  }
  // Entries past the third are not looked at.
  h_.dialer->SetScript(ReplyTable({{"pools", R"({"POOLS":[{},{},{},"x"]})"}}));
  auto r = BlockOn(mskPools(*c_));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size(), 3u);
}

struct LedCase {
  std::optional<std::string> answer;  // nullopt: the page is not JSON
  std::optional<bool> lit;            // nullopt: the read fails
  const char* error;
};

TEST_F(MskReadingsTest, LedStateFromBlinkStatus) {
  const std::vector<LedCase> cases = {
      {R"({"is_blinking":true})", true, nullptr},
      {R"({"is_blinking":false})", false, nullptr},
      {R"({"is_blinking":"yes"})", std::nullopt, "is_blinking not found"},
      {R"({})", std::nullopt, "is_blinking not found"},
      {std::nullopt, std::nullopt, "error load info"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.answer.value_or("not JSON"));
    if (tc.answer) {
      Serve({{"/api/blink/status", *tc.answer}});
    } else {
      Serve({});
    }
    auto lit = BlockOn(mskGetLedInfo(*c_));
    if (tc.lit) {
      ASSERT_TRUE(lit.has_value());
      EXPECT_EQ(*lit, *tc.lit);
    } else {
      ASSERT_FALSE(lit.has_value());
      EXPECT_EQ(lit.error().message(), tc.error);
    }
  }
}

TEST_F(MskReadingsTest, PasswordCheckLogsInEvenWhenLoggedIn) {
  Serve({{"/admin/login", R"({"error":"Authentication failed"})"}});
  auto refused = BlockOn(mskCheckPassword(*c_));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "authentication failed: Authentication failed");

  Serve({});
  auto accepted = BlockOn(mskCheckPassword(*c_));
  ASSERT_TRUE(accepted.has_value());
  EXPECT_TRUE(*accepted);
  EXPECT_THAT(h_.journal->Entries(),
              ElementsAre("http POST /admin/login", "http POST /admin/login"));
  for (const auto& line : h_.log->Lines())
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr(kPassword)));
}

TEST_F(MskReadingsTest, FixedAnswersAskNothing) {
  auto cmg = BlockOn(mskGetCMGStatus(*c_));
  ASSERT_TRUE(cmg.has_value());
  EXPECT_TRUE(*cmg);
  auto psu = BlockOn(mskGetPSUInfo(*c_));
  ASSERT_FALSE(psu.has_value());
  EXPECT_EQ(psu.error().message(), "mskGetPSUInfo not implemented");
  auto profile = BlockOn(mskGetProfileOverclocking(*c_));
  ASSERT_FALSE(profile.has_value());
  EXPECT_EQ(profile.error().message(), "mskGetProfileOverclocking not implemented");
  EXPECT_THAT(h_.journal->Entries(), IsEmpty());
}

}  // namespace
}  // namespace velmora::device::cgminer::test
