// Avalon readers on documented and malformed replies, and on a failing transport.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "device/cgminer/avalon/avalon_test_util.hpp"

namespace velmora::device::cgminer::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using util::BlockOn;

auto ChainTuple(const Chain& c) {
  return std::make_tuple(c.Index, c.Rate, c.Voltage, c.Freq, c.Consumption, c.HWErrors, c.TempBoard,
                         c.TempChip);
}

// The status text with `from` replaced by `to`.
std::string With(const std::string& from, const std::string& to) {
  std::string text = kThreeBoards;
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

using AvalonReadTest = AvalonTest;

TEST_F(AvalonReadTest, ChainsSplitTheMinerAcrossItsBoards) {
  Script({{"estats", EstatsReply(kThreeBoards)}});
  auto chains = BlockOn(avalonGetChains(*c_));
  ASSERT_TRUE(chains.has_value()) << chains.error().message();
  std::vector<std::tuple<int16_t, float, float, float, float, int64_t, int16_t, int16_t>> got;
  for (const auto& chain : *chains) got.push_back(ChainTuple(chain));
  EXPECT_THAT(got,
              ElementsAre(std::make_tuple(0, 30411.52f, 1307.0f, 543.88f, 1100.0f, -1, 38, 84),
                          std::make_tuple(1, 30411.52f, 1307.0f, 543.88f, 1100.0f, -1, 38, 84),
                          std::make_tuple(2, 30411.52f, 1307.0f, 543.88f, 1100.0f, -1, 38, 83)));
  EXPECT_TRUE(h_.Logged("chains[{0 30411.52 1307 543.88 1100 -1 38 84}"));
}

struct StatusCase {
  const char* name;
  std::string reply;
  const char* chains;  // error of avalonGetChains, nullptr: succeeds
  const char* chips;   // error of avalonGetChips
  const char* temps;   // error of avalonGetChipsTemp
  const char* work;    // error of avalonGetCMGStatus
};

TEST_F(AvalonReadTest, StatusTextReadersFailOnTheirMissingItem) {
  const std::vector<StatusCase> cases = {
      {"no STATS", R"({"STATUS":[]})", "STATS not found or empty", "STATS not found or empty",
       "STATS not found or empty", "STATS not found or empty"},
      {"empty STATS", R"({"STATS":[]})", "STATS array not found or empty",
       "STATS array not found or empty", "STATS array not found or empty",
       "STATS array not found or empty"},
      {"MM ID0 not text", R"({"STATS":[{"MM ID0":5}]})", "MM ID0 not found or empty",
       "MM ID0 not found or empty", "MM ID0 not found or empty", "MM ID0 not found or empty"},
      {"no SYSTEMSTATU", EstatsReply("Temp[38] GHSspd[1.5]"), "SYSTEMSTATU not found or empty",
       "SYSTEMSTATU not found or empty", "SYSTEMSTATU not found or empty",
       "SYSTEMSTATU not found or empty"},
      {"board count a text", EstatsReply(With("Hash Board: 3 ", "Hash Board: three")),
       "hash Board not found or empty", "hash Board not found or empty",
       "hash Board not found or empty", nullptr},
      {"no Work", EstatsReply(With("Work: In Work, ", "")), nullptr, nullptr, nullptr,
       "Work not found or empty"},
      {"no GHSspd", EstatsReply(With("GHSspd[91234.56] ", "")), "GHSspd not found or empty",
       nullptr, nullptr, nullptr},
      {"PS too short", EstatsReply(With("PS[0 1209 1307 172 3300 1308 2441]", "PS[0 1209 1307]")),
       "invalid type for int", nullptr, nullptr, nullptr},
      {"PS power a text", EstatsReply(With("172 3300", "172 3300W")), "invalid type for int",
       nullptr, nullptr, nullptr},
      {"PS one value", EstatsReply(With("PS[0 1209 1307 172 3300 1308 2441]", "PS[5]")),
       "PS not found or empty", nullptr, nullptr, nullptr},
      {"no MTavg", EstatsReply(With("MTavg[84 84 83] ", "")), "MTavg not found or empty", nullptr,
       nullptr, nullptr},
      {"MTavg short of a board", EstatsReply(With("MTavg[84 84 83]", "MTavg[84 84]")),
       "invalid type for tempChip", nullptr, nullptr, nullptr},
      {"Freq a text", EstatsReply(With("Freq[543.88]", "Freq[auto]")), "freq not found or empty",
       nullptr, nullptr, nullptr},
      {"Temp fractional", EstatsReply(With("Temp[38]", "Temp[38.5]")), "temp not found or empty",
       nullptr, nullptr, nullptr},
      {"board with one chip", EstatsReply(With("PVT_T1[82 84 86 84]", "PVT_T1[82]")), nullptr,
       nullptr, "PVT_T1not found or empty", nullptr},
      {"board without voltages", EstatsReply(With("PVT_V2[295 295 296 297] ", "")), nullptr,
       "PVT_V2not found or empty", nullptr, nullptr},
      {"chip value a text", EstatsReply(With("PVT_V0[296 297", "PVT_V0[296 x")), nullptr,
       "PVT_V0 holds a value that is not an integer", nullptr, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Script({{"estats", tc.reply}});
    auto chains = BlockOn(avalonGetChains(*c_));
    auto chips = BlockOn(avalonGetChips(*c_));
    auto temps = BlockOn(avalonGetChipsTemp(*c_));
    auto work = BlockOn(avalonGetCMGStatus(*c_));
    const std::vector<std::pair<const char*, std::string>> outcomes = {
        {tc.chains, chains ? "" : chains.error().message()},
        {tc.chips, chips ? "" : chips.error().message()},
        {tc.temps, temps ? "" : temps.error().message()},
        {tc.work, work ? "" : work.error().message()},
    };
    for (const auto& [want, got] : outcomes) EXPECT_EQ(got, want == nullptr ? "" : want);
  }
}

TEST_F(AvalonReadTest, WholeRateAndFrequencyStillCount) {
  // The parser types 0.00 and 500.00 as integers; an idle board still has a rate of 0.
  Script({{"estats",
           EstatsReply(With("GHSspd[91234.56] Freq[543.88]", "GHSspd[0.00] Freq[500.00]"))}});
  auto chains = BlockOn(avalonGetChains(*c_));
  ASSERT_TRUE(chains.has_value()) << chains.error().message();
  ASSERT_EQ(chains->size(), 3u);
  EXPECT_EQ((*chains)[2].Rate, 0.0f);
  EXPECT_EQ((*chains)[2].Freq, 500.0f);
}

TEST_F(AvalonReadTest, NoBoardsGiveEmptyLists) {
  Script({{"estats", EstatsReply(With("Hash Board: 3 ", "Hash Board: 0 "))}});
  auto chains = BlockOn(avalonGetChains(*c_));
  ASSERT_TRUE(chains.has_value());
  EXPECT_THAT(*chains, IsEmpty());
  auto chips = BlockOn(avalonGetChips(*c_));
  ASSERT_TRUE(chips.has_value());
  EXPECT_THAT(*chips, IsEmpty());
}

TEST_F(AvalonReadTest, ChipsFansWorkAndUptimeFromTheStatusText) {
  Script({{"estats", EstatsReply(kThreeBoards, 90061)}});
  auto chips = BlockOn(avalonGetChips(*c_));
  ASSERT_TRUE(chips.has_value());
  EXPECT_EQ(*chips, (ChipMatrix{{296, 297, 295, 296}, {298, 296, 297, 295}, {295, 295, 296, 297}}));
  auto temps = BlockOn(avalonGetChipsTemp(*c_));
  ASSERT_TRUE(temps.has_value());
  EXPECT_EQ(*temps, (ChipMatrix{{83, 84, 85, 84}, {82, 84, 86, 84}, {81, 83, 85, 83}}));
  auto fans = BlockOn(avalonGetFans(*c_));
  ASSERT_TRUE(fans.has_value());
  EXPECT_THAT(*fans, ElementsAre(4200, 4230, 4190, 4210));
  auto work = BlockOn(avalonGetCMGStatus(*c_));
  ASSERT_TRUE(work.has_value());
  EXPECT_TRUE(*work);
  auto uptime = BlockOn(avalonGetUptime(*c_));
  ASSERT_TRUE(uptime.has_value());
  EXPECT_EQ(*uptime, "1d 1h 1m 1s");

  // Fan0 and Fan9 count; a fan that is not an integer is skipped; another state is not work.
  Script({{"estats", EstatsReply("Fan0[10] Fan5[x] Fan9[99] Fan10[7] FanR[60%] "
                                 "SYSTEMSTATU[Work: Idle, Hash Board: 0 ]")}});
  fans = BlockOn(avalonGetFans(*c_));
  ASSERT_TRUE(fans.has_value());
  EXPECT_THAT(*fans, ElementsAre(10, 99));
  work = BlockOn(avalonGetCMGStatus(*c_));
  ASSERT_TRUE(work.has_value());
  EXPECT_FALSE(*work);

  Script({{"estats", R"({"STATS":[{"MM ID0":"Temp[38]"}]})"}});
  uptime = BlockOn(avalonGetUptime(*c_));
  ASSERT_FALSE(uptime.has_value());
  EXPECT_EQ(uptime.error().message(), "elapsed not found or empty");
}

constexpr const char* kVersion =
    R"({"STATUS":[{"STATUS":"S"}],"VERSION":[{"CGMiner":"4.11.1","API":"3.7","PROD":"AvalonMiner 1246","MODEL":"1246","VERSION":"21052201_4ec6bb0_61407fa","MAC":"b4a2eb0011aa"}],"id":1})";

struct VersionCase {
  const char* name;
  std::string reply;
  std::string type;  // result or error of each reader
  std::string firmware;
  std::string mac;
};

TEST_F(AvalonReadTest, VersionReaders) {
  const std::vector<VersionCase> cases = {
      {"documented", kVersion, "AvalonMiner 1246", "21052201_4ec6bb0_61407fa", "b4:a2:eb:00:11:aa"},
      {"colon form kept", R"({"VERSION":[{"PROD":"A","VERSION":"v","MAC":"0A:1B:2C:3D:4E:5F"}]})",
       "A", "v", "0A:1B:2C:3D:4E:5F"},
      {"bare upper case", R"({"VERSION":[{"PROD":"A","VERSION":"v","MAC":"0A1B2C3D4E5F"}]})", "A",
       "v", "0A:1B:2C:3D:4E:5F"},
      {"only twelve characters used",
       R"({"VERSION":[{"PROD":"A","VERSION":"v","MAC":"0a1b2c3d4e5f77"}]})", "A", "v",
       "0a:1b:2c:3d:4e:5f"},
      {"short MAC", R"({"VERSION":[{"PROD":"A","VERSION":"v","MAC":"0a1b2c"}]})", "A", "v",
       "MAC shorter than twelve characters"},
      {"no MAC, PROD or VERSION", R"({"VERSION":[{"CGMiner":"4.11.1"}]})",
       "avalonGetDeviceType error: PROD not found or empty", "VERSION not found or empty",
       "MAC not found or empty"},
      {"VERSION an object", R"({"VERSION":{"PROD":"A"}})",
       "avalonGetDeviceType error: VERSION not found or empty", "VERSION not found or empty",
       "VERSION not found or empty"},
      {"VERSION empty", R"({"VERSION":[]})",
       "avalonGetDeviceType error: VERSION not found or empty", "VERSION array not found or empty",
       "VERSION array not found or empty"},
      {"first element a text", R"({"VERSION":["A"]})",
       "avalonGetDeviceType error: VERSION array not found or empty",
       "VERSION array not found or empty", "VERSION array not found or empty"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Script({{"version", tc.reply}});
    auto type = BlockOn(avalonGetDeviceType(*c_));
    auto firmware = BlockOn(avalonGetFirmwareVersion(*c_));
    auto mac = BlockOn(avalonGetMacAddress(*c_));
    EXPECT_EQ(type ? *type : type.error().message(), tc.type);
    EXPECT_EQ(firmware ? *firmware : firmware.error().message(), tc.firmware);
    EXPECT_EQ(mac ? *mac : mac.error().message(), tc.mac);
  }
}

TEST_F(AvalonReadTest, PoolsTakeEachMemberOrItsZeroValue) {
  Script(
      {{"pools",
        R"({"POOLS":[{"POOL":0,"URL":"stratum+tcp://pool.example:3333","Status":"Alive","Priority":0,"Accepted":1073.9,"Rejected":2,"User":"farm.w1","Stratum URL":"pool.example","Difficulty Accepted":4096.5,"Difficulty Rejected":"12","Stratum Difficulty":65536},{"POOL":1}]})"}});
  auto pools = BlockOn(avalonPools(*c_));
  ASSERT_TRUE(pools.has_value()) << pools.error().message();
  ASSERT_EQ(pools->size(), 2u);
  const Pool& p = (*pools)[0];
  EXPECT_EQ(std::tie(p.URL, p.Status, p.User, p.StratumURL),
            std::make_tuple("stratum+tcp://pool.example:3333", "Alive", "farm.w1", "pool.example"));
  EXPECT_EQ(std::tie(p.Accepted, p.Priority, p.Rejected), std::make_tuple(1073, 0, 2));
  EXPECT_EQ(std::tie(p.AcceptedDiff, p.RejectedDiff, p.Diff),
            std::make_tuple("4096.500000", "12", "65536.000000"));
  const Pool& empty = (*pools)[1];
  EXPECT_EQ(std::tie(empty.URL, empty.Diff, empty.Accepted), std::make_tuple("", "", 0));
  EXPECT_TRUE(h_.Logged("error not found 'Difficulty Accepted' in poolMap"));
  EXPECT_TRUE(h_.Logged("error not found stratumURL in poolMap"));

  for (const auto& [reply, error] : std::vector<std::pair<const char*, const char*>>{
           {R"({"POOLS":{}})", "POOLS not found or empty"},
           {R"({"POOLS":[{"URL":"a"},5]})", "POOL not found or empty"}}) {
    Script({{"pools", reply}});
    pools = BlockOn(avalonPools(*c_));
    ASSERT_FALSE(pools.has_value());
    EXPECT_EQ(pools.error().message(), error);
  }
}

struct NetworkCase {
  const char* name;
  std::string ip;
  std::string dns;
  std::string outcome;  // error text, or "dhcp|ip|mask|gateway|dns"
};

TEST_F(AvalonReadTest, NetworkSettingsFromTwoMessages) {
  const std::string ip =
      AscsetReply("ASC 0 set info: IP[D 192.168.1.50 255.255.255.0 192.168.1.1]");
  const std::string two_dns = AscsetReply("ASC 0 set info: DNS[8.8.8.8 8.8.4.4]");
  const std::vector<NetworkCase> cases = {
      {"DHCP, two servers", ip, two_dns,
       "1|192.168.1.50|255.255.255.0|192.168.1.1|8.8.8.8,8.8.4.4"},
      {"static, one server", AscsetReply("ASC 0 set info: IP[S 10.0.0.9 255.0.0.0 10.0.0.1]"),
       AscsetReply("ASC 0 set info: DNS[1.1.1.1]"), "0|10.0.0.9|255.0.0.0|10.0.0.1|1.1.1.1"},
      {"IP entry short", AscsetReply("ASC 0 set info: IP[D 192.168.1.50 255.255.255.0]"), two_dns,
       "IP not found info or empty"},
      {"IP entry missing", AscsetReply("ASC 0 set OK"), two_dns, "IP not found info or empty"},
      {"IP entry holds a number", AscsetReply("ASC 0 set info: IP[D 5 255.255.255.0 192.168.1.1]"),
       two_dns, "IP not found info or empty"},
      {"ip Msg not text", R"({"STATUS":[{"Msg":1}]})", two_dns, "MSG IP not found or empty"},
      {"no STATUS", R"({"id":1})", two_dns, "STATUS not found or empty"},
      {"empty STATUS", R"({"STATUS":[]})", two_dns, "STATUS array not found or empty"},
      {"dns Msg not text", ip, R"({"STATUS":[{"STATUS":"I"}]})", "MSG DNS not found or empty"},
      {"DNS entry missing", ip, AscsetReply("ASC 0 set OK"), "DNS not found or empty"},
      {"DNS entry a number", ip, AscsetReply("ASC 0 set info: DNS[5 8.8.8.8]"),
       "DNS not found or empty"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Script({{"ascset 0,ip", tc.ip}, {"ascset 0,dns", tc.dns}});
    auto net = BlockOn(avalonGetNetworkStats(*c_));
    std::string got;
    if (!net) {
      got = net.error().message();
    } else {
      ASSERT_TRUE(net->has_value());
      const NetworkConfig& n = **net;
      EXPECT_EQ(n.Hostname, "");
      got = std::string(n.DHCP ? "1" : "0") + "|" + n.Ipaddress + "|" + n.Netmask + "|" +
            n.Gateway + "|" + n.DNSServers;
    }
    EXPECT_EQ(got, tc.outcome);
  }
}

TEST_F(AvalonReadTest, LedStateFromItsMessage) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {AscsetReply("ASC 0 set info: LED[1]"), "true"},
      {AscsetReply("ASC 0 set info: LED[0]"), "false"},
      {AscsetReply("ASC 0 set OK"), "unknown LED info"},
      {R"({"STATUS":[{"STATUS":"I"}]})", "MSG led not found or empty"},
      {R"({"STATUS":["x"]})", "STATUS array not found or empty"},
  };
  for (const auto& [reply, want] : cases) {
    SCOPED_TRACE(reply);
    Script({{"ascset 0,led,1-255", reply}});
    auto lit = BlockOn(avalonGetLedInfo(*c_));
    EXPECT_EQ(lit ? (*lit ? "true" : "false") : lit.error().message(), want);
  }
  EXPECT_THAT(AscsetParameters(), ::testing::Each(std::string("0,led,1-255")));
}

TEST_F(AvalonReadTest, FixedAnswersAskNothing) {
  auto kernel = BlockOn(avalonGetKernelLog(*c_));
  ASSERT_TRUE(kernel.has_value());
  EXPECT_EQ(*kernel, "Avalon does not offer the capability to upload the Kernel Log via API");
  auto codes = BlockOn(avalonGetErrorCodes(*c_));
  ASSERT_TRUE(codes.has_value());
  EXPECT_THAT(*codes, IsEmpty());
  auto psu = BlockOn(avalonGetPSUInfo(*c_));
  ASSERT_TRUE(psu.has_value());
  EXPECT_FALSE(psu->has_value());
  auto cooling = BlockOn(avalonGetCooling(*c_));
  ASSERT_FALSE(cooling.has_value());
  EXPECT_EQ(cooling.error().message(), "cooling not found");
  auto password = BlockOn(avalonCheckPassword(*c_));
  ASSERT_TRUE(password.has_value());
  EXPECT_TRUE(*password);
  EXPECT_THAT(h_.journal->Entries(), IsEmpty());
}

TEST_F(AvalonReadTest, SystemLogIsTheLogPage) {
  h_.digest->SetHandler([](const util::HttpRequest&) -> Result<util::HttpResponse> {
    return velmora::testing::Answer(200, "cgminer log lines");
  });
  auto log = BlockOn(avalonGetSystemLog(*c_));
  ASSERT_TRUE(log.has_value()) << log.error().message();
  EXPECT_EQ(*log, "cgminer log lines");
  EXPECT_THAT(h_.journal->Entries(), ElementsAre("http GET /updatecglog.cgi"));
}

// Every reader on a connection that resets: its error comes back, its label is logged.
struct TransportCase {
  const char* label;
  std::function<Status()> run;
  bool wrapped;  // the error carries the label
};

TEST_F(AvalonReadTest, TransportFailuresAreLoggedAndReturned) {
  auto status = [](auto r) -> Status {
    if (r) return Ok();
    return Fail(r.error());
  };
  Cgminer& c = *c_;
  const std::vector<TransportCase> cases = {
      {"avalonGetDeviceType error on sendReadCGminerCommand",
       [&] { return status(BlockOn(avalonGetDeviceType(c))); }, true},
      {"avalonGetFirmwareVersion error on sendReadCGminerCommand",
       [&] { return status(BlockOn(avalonGetFirmwareVersion(c))); }, false},
      {"avalonGetMacAddress error on sendReadCGminerCommand",
       [&] { return status(BlockOn(avalonGetMacAddress(c))); }, false},
      {"avalonGetChains error on sendReadCGminerCommand",
       [&] { return status(BlockOn(avalonGetChains(c))); }, false},
      {"avalonGetChips error on sendReadCGminerCommand",
       [&] { return status(BlockOn(avalonGetChips(c))); }, false},
      {"avalonGetChipsTemp error on sendReadCGminerCommand",
       [&] { return status(BlockOn(avalonGetChipsTemp(c))); }, false},
      {"avalonGetFans error on sendReadCGminerCommand",
       [&] { return status(BlockOn(avalonGetFans(c))); }, false},
      {"avalonGetCMGStatus error on sendReadCGminerCommand",
       [&] { return status(BlockOn(avalonGetCMGStatus(c))); }, false},
      {"avalonGetUptime error on sendReadCGminerCommand",
       [&] { return status(BlockOn(avalonGetUptime(c))); }, false},
      {"avalonPools error on sendReadCGminerCommand",
       [&] { return status(BlockOn(avalonPools(c))); }, false},
      {"avalonGetNetworkStats error on sendReadCGminerCommand",
       [&] { return status(BlockOn(avalonGetNetworkStats(c))); }, false},
      {"avalonLedInfo error on sendReadCGminerCommand",
       [&] { return status(BlockOn(avalonGetLedInfo(c))); }, false},
  };
  h_.dialer->SetScript(nullptr);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    h_.log->Clear();
    Status s = tc.run();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message().rfind(tc.label, 0) == 0, tc.wrapped) << s.error().message();
    EXPECT_TRUE(h_.Logged(std::string(tc.label) + " ")) << tc.label;
  }
}

// The family keeps nothing between calls: every read asks the miner, the LED commands leave the
// driver's own LED flag alone; only one update's view shares a reply between its reads.
TEST_F(AvalonReadTest, NothingIsKeptBetweenCalls) {
  Script({{"estats", EstatsReply(kThreeBoards)},
          {"ascset", AscsetReply("ASC 0 set OK")},
          {"ascset 0,led,1-255", AscsetReply("ASC 0 set info: LED[1]")}});
  auto estats = [&] {
    size_t n = 0;
    for (const auto& r : h_.dialer->Requests()) n += r.value("command", "") == "estats";
    return n;
  };
  ASSERT_TRUE(BlockOn(c_->GetChains()).has_value());
  ASSERT_TRUE(BlockOn(c_->GetFans()).has_value());
  EXPECT_EQ(estats(), 2u);

  auto view = c_->Snapshot();
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(BlockOn(view->GetChains()).has_value());
  ASSERT_TRUE(BlockOn(view->GetChipsTemp()).has_value());
  ASSERT_TRUE(BlockOn(view->GetCMGStatus()).has_value());
  EXPECT_EQ(estats(), 3u);

  ASSERT_TRUE(BlockOn(c_->LedOn()).has_value());
  EXPECT_FALSE(c_->ledStatus().load());
  EXPECT_TRUE(BlockOn(c_->GetLedInfo()).value_or(false));
}

}  // namespace
}  // namespace velmora::device::cgminer::test
