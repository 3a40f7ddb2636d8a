// Stock-firmware reads against the two fixture miners, and their missing-key, wrong-type and
// transport-failure paths.

#include "device/cgminer/factory/factory_api.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "device/cgminer/factory/factory_test_util.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"

namespace velmora::device::cgminer {
namespace {

using factory_test::FactoryTest;
using factory_test::kS19;
using factory_test::kS9;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

auto ChainTuple(const Chain& c) {
  return std::make_tuple(c.Index, c.Rate, c.Voltage, c.Freq, c.Consumption, c.HWErrors, c.TempBoard,
                         c.TempChip);
}

auto PoolTuple(const Pool& p) {
  return std::make_tuple(p.Diff, p.StratumURL, p.Accepted, p.AcceptedDiff, p.Priority, p.Rejected,
                         p.RejectedDiff, p.Status, p.URL, p.User);
}

// The second STATS object wrapped in a whole reply, NUL-terminated as miners send it.
std::string StatsReply(const std::string& second) {
  return R"j({"STATUS":[{"STATUS":"S"}],"STATS":[{"Type":"Antminer S19j Pro (96T)"},)j" + second +
         "],\"id\":1}" + std::string(1, '\0');
}

std::string Fixture(const char* folder, const char* file) {
  return testing::ReadFile(testing::FixturePath(folder) + "/" + file);
}

// ---- Both fixture miners.

struct ModelCase {
  const char* folder;
  std::string version;
  std::string type;
  std::vector<std::tuple<int16_t, float, float, float, float, int64_t, int16_t, int16_t>> chains;
  std::vector<std::pair<int64_t, size_t>> chips;       // per board: value of an "o" chip, count
  std::vector<std::pair<int64_t, size_t>> chip_temps;  // per board: temperature, count
  std::vector<int64_t> fans;
  size_t fan_warnings;
  std::string diff;
  std::string hostname;
  std::string kernel_log_file;
  std::vector<std::string> kernel_log_paths;
  std::string system_log_file;
};

const std::vector<ModelCase>& ModelCases() {
  static const std::vector<ModelCase> cases = {
      {kS19,
       "4.9.2",
       "Antminer S19j Pro",
       {{0, 32110.25f, 132.0f, 525.0f, 1080.0f, 0, 59, 74},
        {1, 31987.40f, 132.0f, 525.0f, 1080.0f, 2, 61, 76},
        {2, 32204.71f, 132.0f, 525.0f, 1080.0f, 1, 60, 75}},
       {{254, 126}, {253, 126}, {255, 126}},  // 32110.25 / 126 = 254.8...
       {{74, 126}, {76, 126}, {75, 126}},     // largest piece of "59-59-74-74"
       {5880, 5910, 5850, 5940},
       12,              // fan5 to fan10 missing: two warnings each
       "65536.000000",  // no "Diff": "Stratum Difficulty" with six decimals
       "Antminer",
       "cgi-bin__get_kernel_log.cgi.txt",
       {"/cgi-bin/get_kernel_log.cgi"},
       "cgi-bin__get_system_log.cgi.txt"},
      {kS9,
       "2.0.0",
       "Antminer S9",
       // Boards on chains 6 to 8 are numbered from 0; text voltages "880" read as 88.
       {{0, 4651.32f, 88.0f, 650.0f, 440.0f, 3, 60, 75},
        {1, 4702.18f, 88.0f, 650.0f, 440.0f, 0, 62, 77},
        {2, 4660.94f, 88.0f, 650.0f, 440.0f, 1, 59, 74}},
       {{73, 63}, {74, 63}, {73, 63}},
       // No "temp_chip": built from temp6, temp2_6 and a missing temp3_6, "60-75-0".
       {{75, 63}, {77, 63}, {74, 63}},
       {5760, 6000},
       4,
       "65.5K",
       "antMiner",
       "cgi-bin__log.cgi.txt",
       {"/cgi-bin/get_kernel_log.cgi", "/cgi-bin/log.cgi"},
       "cgi-bin__hlog.cgi.txt"},
  };
  return cases;
}

TEST_F(FactoryTest, ReadsBothFixtureMiners) {
  for (const ModelCase& m : ModelCases()) {
    SCOPED_TRACE(m.folder);
    Cgminer& c = Miner(m.folder);
    ClearLog();

    EXPECT_EQ(BlockOn(factoryGetFirmwareVersion(c)).value(), m.version);
    EXPECT_EQ(BlockOn(factoryGetDeviceType(c)).value(), m.type);
    EXPECT_THAT(Logged("DEBUG"), ElementsAre("factoryGetDeviceType device type" + m.type));
    auto detected = BlockOn(factoryIsTypeFirmware(c));
    ASSERT_TRUE(detected.has_value()) << detected.error().message();
    EXPECT_TRUE(*detected);

    auto chains = BlockOn(factoryGetChains(c));
    ASSERT_TRUE(chains.has_value()) << chains.error().message();
    ASSERT_EQ(chains->size(), m.chains.size());
    for (size_t i = 0; i < m.chains.size(); ++i) EXPECT_EQ(ChainTuple((*chains)[i]), m.chains[i]);

    auto chips = BlockOn(factoryGetChips(c));
    ASSERT_TRUE(chips.has_value());
    ASSERT_EQ(chips->size(), m.chips.size());
    for (size_t i = 0; i < m.chips.size(); ++i) {
      EXPECT_EQ((*chips)[i], std::vector<int64_t>(m.chips[i].second, m.chips[i].first));
    }
    auto temps = BlockOn(factoryGetChipsTemp(c));
    ASSERT_TRUE(temps.has_value());
    ASSERT_EQ(temps->size(), m.chip_temps.size());
    for (size_t i = 0; i < m.chip_temps.size(); ++i) {
      EXPECT_EQ((*temps)[i], std::vector<int64_t>(m.chip_temps[i].second, m.chip_temps[i].first));
    }

    ClearLog();
    EXPECT_EQ(BlockOn(factoryGetFans(c)).value(), m.fans);
    EXPECT_EQ(Logged("WARNING").size(), m.fan_warnings);
    EXPECT_EQ(BlockOn(factoryGetUptime(c)).value(), "1d 1h 1m 1s");  // Elapsed 90061

    auto pools = BlockOn(factoryPools(c));
    ASSERT_TRUE(pools.has_value());
    ASSERT_EQ(pools->size(), 3u);
    EXPECT_EQ(PoolTuple((*pools)[0]),
              std::make_tuple(m.diff, std::string("stratum.pool.test:3333"), int64_t{1073},
                              std::string("70320128.000000"), int64_t{0}, int64_t{2},
                              std::string("131072.000000"), std::string("Alive"),
                              std::string("stratum+tcp://stratum.pool.test:3333"),
                              std::string("farm.worker1")));
    EXPECT_EQ(PoolTuple((*pools)[2]),
              std::make_tuple(m.diff, std::string(), int64_t{0}, std::string("0.000000"),
                              int64_t{2}, int64_t{0}, std::string("0.000000"), std::string("Alive"),
                              std::string("stratum+tcp://stratum-us.pool.test:443"),
                              std::string("farm.worker1")));

    ClearLog();
    auto net = BlockOn(factoryGetNetworkStats(c));
    ASSERT_TRUE(net.has_value() && net->has_value());
    const NetworkConfig& n = **net;
    // conf_gateway and conf_dnsservers are empty on a DHCP miner: the live values count.
    EXPECT_EQ(std::make_tuple(n.Hostname, n.DHCP, n.Ipaddress, n.Netmask, n.Gateway, n.DNSServers),
              std::make_tuple(m.hostname, true, std::string("127.0.0.2"), std::string("255.0.0.0"),
                              std::string("127.0.0.1"), std::string("127.0.0.1")));
    EXPECT_THAT(Logged("WARNING"), IsEmpty());
    EXPECT_EQ(BlockOn(factoryGetMacAddress(c)).value(), "02:A5:7F:00:00:02");

    http().ClearRequests();
    EXPECT_EQ(BlockOn(factoryGetKernelLog(c)).value(),
              Fixture(m.folder, m.kernel_log_file.c_str()));
    std::vector<std::string> paths;
    for (const auto& r : http().Requests()) paths.push_back(r.path);
    EXPECT_EQ(paths, m.kernel_log_paths);
    EXPECT_EQ(BlockOn(factoryGetSystemLog(c)).value(),
              Fixture(m.folder, m.system_log_file.c_str()));

    auto check = BlockOn(factoryCheckPassword(c));
    ASSERT_TRUE(check.has_value()) << check.error().message();
    EXPECT_TRUE(*check);
  }
}

TEST_F(FactoryTest, ReadsSendBareCommands) {
  Cgminer& c = Miner(kS19);
  ASSERT_TRUE(BlockOn(factoryGetFirmwareVersion(c)).has_value());
  ASSERT_TRUE(BlockOn(factoryGetChains(c)).has_value());
  ASSERT_TRUE(BlockOn(factoryPools(c)).has_value());
  EXPECT_THAT(dialer().Requests(), ElementsAre(R"({"command":"version"})", R"({"command":"stats"})",
                                               R"({"command":"pools"})"));
  EXPECT_THAT(dialer().Addresses(),
              ElementsAre("127.0.0.2:4028", "127.0.0.2:4028", "127.0.0.2:4028"));
}

TEST_F(FactoryTest, FixedAnswers) {
  Cgminer& c = Miner("");
  EXPECT_EQ(BlockOn(factoryGetErrorCodes(c)).error().message(),
            "factoryGetErrorCodes not implemented");
  EXPECT_EQ(BlockOn(factoryGetPSUInfo(c)).error().message(), "factoryGetPSUInfo not implemented");
  EXPECT_EQ(BlockOn(factoryGetCooling(c)).error().message(), "cooling not found");
  EXPECT_TRUE(BlockOn(factoryGetCMGStatus(c)).value());
  EXPECT_FALSE(BlockOn(factoryGetLedInfo(c)).value());
  c.ledStatus() = true;
  EXPECT_TRUE(BlockOn(factoryGetLedInfo(c)).value());
  EXPECT_THAT(dialer().Requests(), IsEmpty());
  EXPECT_THAT(http().Requests(), IsEmpty());
}

// ---- Detection probe and version.

TEST_F(FactoryTest, IsTypeFirmwareAnswers) {
  struct Case {
    const char* name;
    std::string reply;
    std::string error;  // empty: true
  };
  const std::vector<Case> cases = {
      {"CGMiner", R"({"VERSION":[{"CGMiner":"4.9.2"}]})", ""},
      {"BMMiner", R"({"VERSION":[{"BMMiner":"2.0.0"}]})", ""},
      {"BMMiner and LUXminer", R"({"VERSION":[{"BMMiner":"1.0.0","LUXminer":"2024.1"}]})",
       "factoryIsTypeFirmware error VERSION have LUXminer"},
      {"CGMiner wins over LUXminer", R"({"VERSION":[{"CGMiner":"4.9.2","LUXminer":"x"}]})", ""},
      {"LUXminer is not a text", R"({"VERSION":[{"BMMiner":"2.0.0","LUXminer":1}]})", ""},
      {"neither", R"({"VERSION":[{"PROD":"AvalonMiner 1246"}]})",
       "factoryIsTypeFirmware error on find VERSION or BMMiner"},
      {"CGMiner is not a text", R"({"VERSION":[{"CGMiner":4}]})",
       "factoryIsTypeFirmware error on find VERSION or BMMiner"},
      {"missing VERSION", R"({"STATUS":[{"STATUS":"E","Msg":"Invalid command"}]})",
       "factoryIsTypeFirmware error on find VERSION "},
      {"empty VERSION", R"({"VERSION":[]})", "factoryIsTypeFirmware error on find VERSION "},
      {"VERSION not a list", R"({"VERSION":{"CGMiner":"4.9.2"}})",
       "factoryIsTypeFirmware error on find VERSION "},
      {"first element not an object", R"({"VERSION":["CGMiner"]})",
       "factoryIsTypeFirmware error on find VERSION "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Cgminer& c = Miner("");
    dialer().SetReply("version", k.reply + std::string(1, '\0'));
    auto r = BlockOn(factoryIsTypeFirmware(c));
    if (k.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_TRUE(*r);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), k.error);
    }
  }
}

TEST_F(FactoryTest, FirmwareVersionAndDeviceTypeEdges) {
  struct Case {
    const char* name;
    std::function<Result<std::string>(Cgminer&)> read;
    const char* command;
    std::string reply;
    std::string want;  // the value, or the error text when `fails`
    bool fails;
  };
  const std::vector<Case> cases = {
      {"BMMiner before CGMiner", Sync(factoryGetFirmwareVersion), "version",
       R"({"VERSION":[{"CGMiner":"4.9.2","BMMiner":"2.0.0"}]})", "2.0.0", false},
      {"neither version key", Sync(factoryGetFirmwareVersion), "version",
       R"({"VERSION":[{"PROD":"x"}]})", "BMMiner or CGMiner not found or empty", true},
      {"empty version texts", Sync(factoryGetFirmwareVersion), "version",
       R"({"VERSION":[{"BMMiner":"","CGMiner":""}]})", "BMMiner or CGMiner not found or empty",
       true},
      {"no VERSION", Sync(factoryGetFirmwareVersion), "version", R"({"STATUS":[]})",
       "VERSION not found or empty", true},
      {"VERSION of texts", Sync(factoryGetFirmwareVersion), "version", R"({"VERSION":["4.9.2"]})",
       "VERSION not found or empty", true},
      {"parenthesised part removed", Sync(factoryGetDeviceType), "stats",
       R"j({"STATS":[{"Type":"Antminer S19j Pro (88T)"}]})j", "Antminer S19j Pro", false},
      {"greedy removal and trimming", Sync(factoryGetDeviceType), "stats",
       R"({"STATS":[{"Type":"  Antminer L3+ (Pro) x (y)  "}]})", "Antminer L3+", false},
      {"empty parentheses stay", Sync(factoryGetDeviceType), "stats",
       R"j({"STATS":[{"Type":"Antminer T9+ ()"}]})j", "Antminer T9+ ()", false},
      {"no STATS", Sync(factoryGetDeviceType), "stats", R"({"STATUS":[]})",
       "STATS not found or empty", true},
      {"empty STATS", Sync(factoryGetDeviceType), "stats", R"({"STATS":[]})",
       "STATS not found or empty", true},
      {"no Type", Sync(factoryGetDeviceType), "stats", R"({"STATS":[{"Model":"S19"}]})",
       "STATS not found or empty", true},
      {"Type not a text", Sync(factoryGetDeviceType), "stats", R"({"STATS":[{"Type":19}]})",
       "STATS not found or empty", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Cgminer& c = Miner("");
    dialer().SetReply(k.command, k.reply);
    auto r = k.read(c);
    if (k.fails) {
      ASSERT_FALSE(r.has_value()) << *r;
      EXPECT_EQ(r.error().message(), k.want);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, k.want);
    }
  }
}

// ---- Transport failures.

TEST_F(FactoryTest, CgminerTransportFailuresAreWrappedPerRead) {
  struct Case {
    const char* name;
    std::function<std::optional<Error>(Cgminer&)> run;
    std::string want;
  };
  auto err = [](auto r) -> std::optional<Error> {
    if (r) return std::nullopt;
    return r.error();
  };
  const std::string cause = "failed to dial: dial tcp 127.0.0.2:4028: connect: connection refused";
  const std::vector<Case> cases = {
      {"version", [&](Cgminer& c) { return err(BlockOn(factoryGetFirmwareVersion(c))); },
       "factoryGetFirmwareVersion error on sendReadCGminerCommand" + cause},
      {"probe", [&](Cgminer& c) { return err(BlockOn(factoryIsTypeFirmware(c))); },
       "factoryIsTypeFirmware error on sendReadCGminerCommand" + cause},
      {"device type", [&](Cgminer& c) { return err(BlockOn(factoryGetDeviceType(c))); }, cause},
      {"chains", [&](Cgminer& c) { return err(BlockOn(factoryGetChains(c))); },
       "factoryGetChains error on sendReadCGminerCommand" + cause},
      {"chips", [&](Cgminer& c) { return err(BlockOn(factoryGetChips(c))); },
       "factoryGetChips error on sendReadCGminerCommand" + cause},
      {"chip temps", [&](Cgminer& c) { return err(BlockOn(factoryGetChipsTemp(c))); },
       "factoryGetChipsTemp error on sendReadCGminerCommand" + cause},
      {"fans", [&](Cgminer& c) { return err(BlockOn(factoryGetFans(c))); },
       "factoryGetFans error on sendReadCGminerCommand" + cause},
      {"uptime", [&](Cgminer& c) { return err(BlockOn(factoryGetUptime(c))); },
       "factoryGetUptime error on sendReadCGminerCommand" + cause},
      {"pools", [&](Cgminer& c) { return err(BlockOn(factoryPools(c))); }, cause},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Cgminer& c = Miner(kS19);
    dialer().SetDialError(Error("dial tcp 127.0.0.2:4028: connect: connection refused"));
    ClearLog();
    auto e = k.run(c);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->message(), k.want);
    ASSERT_NE(e->cause(), nullptr) << "the transport error stays reachable";
    if (std::string(k.name) == "device type") {
      EXPECT_THAT(Logged("WARNING"),
                  ElementsAre("factoryGetDeviceType error on sendReadCGminerCommand" + cause));
    } else {
      EXPECT_THAT(Logged("WARNING"), IsEmpty());
    }
  }
}

TEST_F(FactoryTest, CgiTransportAndDecodeFailures) {
  const std::string cause =
      R"(Get "http://127.0.0.2/cgi-bin/get_network_info.cgi": Couldn't connect to server)";
  const std::string not_json = "invalid character '<' looking for beginning of value";
  struct Case {
    const char* name;
    bool transport;  // else the miner answers its 401 page, as with a wrong password
    std::function<std::optional<Error>(Cgminer&)> run;
    std::string want;
  };
  auto err = [](auto r) -> std::optional<Error> {
    if (r) return std::nullopt;
    return r.error();
  };
  const std::vector<Case> cases = {
      {"mac, transport", true, [&](Cgminer& c) { return err(BlockOn(factoryGetMacAddress(c))); },
       "factoryGetMacAddress error on sendReadCGminerCommand" + cause},
      {"mac, 401 page", false, [&](Cgminer& c) { return err(BlockOn(factoryGetMacAddress(c))); },
       "factoryGetMacAddress error on Unmarshal" + not_json},
      {"network, transport", true,
       [&](Cgminer& c) { return err(BlockOn(factoryGetNetworkStats(c))); },
       "factoryGetNetworkStats error on sendReadCGminerCommand" + cause},
      {"network, 401 page", false,
       [&](Cgminer& c) { return err(BlockOn(factoryGetNetworkStats(c))); },
       "factoryGetNetworkStats error on Unmarshal" + not_json},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Cgminer& c = Miner(kS19);
    if (k.transport) {
      http().SetError("/cgi-bin/get_network_info.cgi", Error(cause));
    } else {
      http().RejectCredentials(true);
    }
    ClearLog();
    auto e = k.run(c);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->message(), k.want);
    if (k.transport) {
      EXPECT_THAT(Logged("ERROR"), ElementsAre("Cgminer cgminerRequestFactory RoundTrip " + cause));
    }
  }
}

TEST_F(FactoryTest, LogReadsFallBackToTheOlderPage) {
  const std::string page_404 = testing::MinerErrorPage("404 - Not Found");
  struct Case {
    const char* name;
    std::function<Result<std::string>(Cgminer&)> read;
    const char* page;
    const char* fallback;
  };
  const std::vector<Case> cases = {
      {"kernel", Sync(factoryGetKernelLog), "/cgi-bin/get_kernel_log.cgi", "/cgi-bin/log.cgi"},
      {"system", Sync(factoryGetSystemLog), "/cgi-bin/get_system_log.cgi", "/cgi-bin/hlog.cgi"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The 404 page with status 200 still counts as missing.
    Cgminer& c = Miner("");
    http().SetResponse(k.page, 200, page_404);
    http().SetResponse(k.fallback, 200, "old log\n");
    EXPECT_EQ(k.read(c).value(), "old log\n");

    // A failed first request also falls back; the fallback's error is the read's error.
    Miner("");
    http().SetError(k.page, Error("first"));
    http().SetError(k.fallback, Error("second"));
    auto r = k.read(*miner_.driver);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "second");
    ASSERT_EQ(http().Requests().size(), 2u);
    EXPECT_EQ(http().Requests()[1].path, k.fallback);

    // Both missing: the fallback's 404 page is returned as the log, status unchecked.
    Miner("");
    EXPECT_EQ(k.read(*miner_.driver).value(), page_404);
  }
}

// ---- The second STATS object.

TEST_F(FactoryTest, StatsShapeErrors) {
  struct Read {
    const char* name;
    std::function<std::optional<std::string>(Cgminer&)> run;
  };
  auto msg = [](auto r) -> std::optional<std::string> {
    if (r) return std::nullopt;
    return r.error().message();
  };
  const std::vector<Read> reads = {
      {"chains", [&](Cgminer& c) { return msg(BlockOn(factoryGetChains(c))); }},
      {"chips", [&](Cgminer& c) { return msg(BlockOn(factoryGetChips(c))); }},
      {"chip temps", [&](Cgminer& c) { return msg(BlockOn(factoryGetChipsTemp(c))); }},
      {"fans", [&](Cgminer& c) { return msg(BlockOn(factoryGetFans(c))); }},
      {"uptime", [&](Cgminer& c) { return msg(BlockOn(factoryGetUptime(c))); }},
  };
  const std::vector<std::pair<std::string, std::string>> replies = {
      {R"({"STATUS":[{"STATUS":"S"}]})", "STATS not found or empty"},
      {R"({"STATS":{"a":1}})", "STATS not found or empty"},
      {R"({"STATS":[{"Type":"Antminer S9"}]})", "STATS not found or empty"},
      {R"({"STATS":[{"Type":"Antminer S9"},"boards"]})", "STATS format unexpected"},
      {R"({"STATS":[{"Type":"Antminer S9"},null]})", "STATS format unexpected"},
  };
  for (const Read& read : reads) {
    for (const auto& [reply, want] : replies) {
      SCOPED_TRACE(std::string(read.name) + " " + reply);
      Cgminer& c = Miner("");
      dialer().SetReply("stats", reply);
      EXPECT_EQ(read.run(c), std::optional<std::string>(want));
    }
  }
}

TEST_F(FactoryTest, ChainsFromOddBoards) {
  struct Case {
    const char* name;
    std::string second;
    std::vector<std::tuple<int16_t, float, float, float, float, int64_t, int16_t, int16_t>> want;
    std::vector<std::string> warnings;
  };
  const std::string full2 =
      R"("chain_vol2":1350,"freq2":600,"chain_consumption2":"1200","chain_hw2":7,"temp2":55,)"
      R"("temp2_2":66)";
  const std::vector<Case> cases = {
      {"text 0 is left out, the next board gets index 0",
       R"({"chain_rate1":"0","chain_rate2":"100.5",)" + full2 + "}",
       {{0, 100.5f, 135.0f, 600.0f, 1200.0f, 7, 55, 66}},
       {}},
      {"number 0 becomes 0.000000 and is listed",
       R"({"chain_rate2":0,)" + full2 + "}",
       {{0, 0.0f, 135.0f, 600.0f, 1200.0f, 7, 55, 66}},
       {}},
      {"rate of another type is skipped silently",
       R"({"chain_rate1":true,"chain_rate2":[1],"chain_rate3":null})",
       {},
       {}},
      {"unparsable rate is warned about and skipped",
       R"({"chain_rate1":"12,5"})",
       {},
       {R"(rateReal errorstrconv.ParseFloat: parsing "12,5": invalid syntaxrate chain_rate112,5)"}},
      {"missing per-board keys read as zero, each warned",
       R"({"chain_rate3":"1e3"})",
       {{0, 1000.0f, 0.0f, 0.0f, 0.0f, 0, 0, 0}},
       {"volStr errorchain_vol3",
        R"(volReal errorstrconv.ParseFloat: parsing "": invalid syntaxvoltage chain_vol3)",
        "freqStr errorfreq3", "consumStr errorchain_consumption3",
        R"(consumReal errorstrconv.ParseFloat: parsing "": invalid syntaxconsumption )"
        "chain_consumption3",
        "HWErrors errorchain_hw3", "tempBoard errortemp3", "tempChip errortemp2_3"}},
      {"wrong types: texts where numbers belong, bad voltage text",
       R"({"chain_rate1":"5","chain_vol1":"high","freq1":"600","chain_consumption1":900.5,)"
       R"("chain_hw1":"2","temp1":"50","temp2_1":61.9})",
       {{0, 5.0f, 0.0f, 0.0f, 900.5f, 0, 0, 61}},
       {R"(volReal errorstrconv.ParseFloat: parsing "high": invalid syntaxvoltage chain_vol1high)",
        "freqStr errorfreq1", "HWErrors errorchain_hw1", "tempBoard errortemp1"}},
      {"sixteen boards are read, a seventeenth is not",
       R"({"chain_rate16":"1","chain_vol16":10,"freq16":1,"chain_consumption16":1,"chain_hw16":1,)"
       R"("temp16":1,"temp2_16":1,"chain_rate17":"1"})",
       {{0, 1.0f, 1.0f, 1.0f, 1.0f, 1, 1, 1}},
       {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Cgminer& c = Miner("");
    dialer().SetReply("stats", StatsReply(k.second));
    ClearLog();
    auto chains = BlockOn(factoryGetChains(c));
    ASSERT_TRUE(chains.has_value()) << chains.error().message();
    std::vector<std::tuple<int16_t, float, float, float, float, int64_t, int16_t, int16_t>> got;
    for (const Chain& ch : *chains) got.push_back(ChainTuple(ch));
    EXPECT_EQ(got, k.want);
    EXPECT_EQ(Logged("WARNING"), k.warnings);
  }
}

TEST_F(FactoryTest, ChainsDebugLineListsTheBoards) {
  Cgminer& c = Miner(kS9);
  ASSERT_TRUE(BlockOn(factoryGetChains(c)).has_value());
  EXPECT_THAT(Logged("DEBUG"), ElementsAre("chains[{0 4651.32 88 650 440 3 60 75} "
                                           "{1 4702.18 88 650 440 0 62 77} "
                                           "{2 4660.94 88 650 440 1 59 74}]"));
}

TEST_F(FactoryTest, ChipsAndChipTemperatures) {
  struct Case {
    const char* name;
    std::string second;
    ChipMatrix chips;
    ChipMatrix temps;
  };
  const std::vector<Case> cases = {
      {"share of the rate per working chip",
       R"({"chain_acs1":"oooo xooo","chain_rate1":"700","temp_chip1":"60-61-75-76"})",
       {{100, 100, 100, 100, 0, 100, 100, 100}},
       {{76, 76, 76, 76, 0, 76, 76, 76}}},
      {"temperature text built from the board values",
       R"({"chain_acs2":"oxo","chain_rate2":30.5,"temp2":58,"temp2_2":70})",
       {{15, 0, 15}},
       {{70, 0, 70}}},
      {"board temperature 0 without a chip text leaves the board out of temps only",
       R"({"chain_acs1":"oo","chain_rate1":"10","temp1":0,"temp2_1":70})",
       {{5, 5}},
       {}},
      {"no chip map: board left out",
       R"({"chain_acs1":5,"chain_rate1":"10","temp_chip1":"50"})",
       {},
       {}},
      {"chip map of spaces only: board left out",
       R"({"chain_acs1":"   ","chain_rate1":"10","temp_chip1":"50"})",
       {},
       {}},
      {"rate text 0 is kept for chips",
       R"({"chain_acs1":"ox","chain_rate1":"0","temp_chip1":"a-41-b"})",
       {{0, 0}},
       {{41, 0}}},
      {"unparsable rate leaves chips out; temperature pieces that do not parse count as 0",
       R"({"chain_acs1":"oo","chain_rate1":"fast","temp_chip1":"hot-cold"})",
       {},
       {{0, 0}}},
      {"every chip faulty",
       R"({"chain_acs1":"xx","chain_rate1":"10","temp_chip1":"50"})",
       {{0, 0}},
       {{0, 0}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Cgminer& c = Miner("");
    dialer().SetReply("stats", StatsReply(k.second));
    EXPECT_EQ(BlockOn(factoryGetChips(c)).value(), k.chips);
    EXPECT_EQ(BlockOn(factoryGetChipsTemp(c)).value(), k.temps);
  }
}

TEST_F(FactoryTest, FansAndUptime) {
  Cgminer& c = Miner("");
  dialer().SetReply("stats", StatsReply(R"({"fan1":6000,"fan2":0,"fan3":"6120","fan4":"x",)"
                                        R"("fan5":true,"fan6":0.5,"fan7":5e3,"fan8":"0",)"
                                        R"("fan9":"-1","fan10":7,"fan11":9000,"Elapsed":93784})"));
  ClearLog();
  // fan6's 0.5 is not 0, so it is listed, truncated.
  EXPECT_EQ(BlockOn(factoryGetFans(c)).value(), (std::vector<int64_t>{6000, 6120, 0, 5000, -1, 7}));
  EXPECT_THAT(
      Logged("WARNING"),
      ElementsAre(R"(fanReal errorstrconv.ParseFloat: parsing "x": invalid syntaxfan fan4x)",
                  "fanStr errorfan5",
                  R"(fanReal errorstrconv.ParseFloat: parsing "": invalid syntaxfan fan5)"));
  EXPECT_EQ(BlockOn(factoryGetUptime(c)).value(), "1d 2h 3m 4s");

  dialer().SetReply("stats", StatsReply(R"({"Elapsed":"90061"})"));
  EXPECT_EQ(BlockOn(factoryGetUptime(c)).error().message(), "elapsed not found or empty");
  dialer().SetReply("stats", StatsReply(R"({"Elapsed":59.9})"));
  EXPECT_EQ(BlockOn(factoryGetUptime(c)).value(), "59s");
}

TEST_F(FactoryTest, PoolsWithMissingKeys) {
  Cgminer& c = Miner("");
  dialer().SetReply("pools", R"({"POOLS":[{},"not a pool",{"Diff":7,"Stratum Difficulty":"x",)"
                             R"("Accepted":"3","Status":1,"URL":"u","User":"w","Priority":2.9}]})");
  ClearLog();
  auto pools = BlockOn(factoryPools(c));
  ASSERT_TRUE(pools.has_value()) << pools.error().message();
  ASSERT_EQ(pools->size(), 2u);
  EXPECT_EQ(PoolTuple((*pools)[0]),
            std::make_tuple(std::string("0.000000"), std::string(), int64_t{0},
                            std::string("0.000000"), int64_t{0}, int64_t{0},
                            std::string("0.000000"), std::string(), std::string(), std::string()));
  EXPECT_EQ(
      PoolTuple((*pools)[1]),
      std::make_tuple(std::string("0.000000"), std::string(), int64_t{0}, std::string("0.000000"),
                      int64_t{2}, int64_t{0}, std::string("0.000000"), std::string(),
                      std::string("u"), std::string("w")));
  EXPECT_THAT(Logged("DEBUG"), ElementsAre("error convert Diff", "error convert Diff"));
  const std::vector<std::string> first = {"error convert Stratum Difficulty",
                                          "error convert Accepted",
                                          "error convert Difficulty Accepted",
                                          "error convert Priority",
                                          "error convert Rejected",
                                          "error convert Difficulty Rejected",
                                          "error convert Status",
                                          "error convert URL",
                                          "error convert User"};
  std::vector<std::string> want = first;
  for (const char* w : {"error convert Stratum Difficulty", "error convert Accepted",
                        "error convert Difficulty Accepted", "error convert Rejected",
                        "error convert Difficulty Rejected", "error convert Status"}) {
    want.push_back(w);
  }
  EXPECT_EQ(Logged("WARNING"), want);

  for (const char* reply : {R"({"STATUS":[]})", R"({"POOLS":{"0":{}}})"}) {
    dialer().SetReply("pools", reply);
    EXPECT_EQ(BlockOn(factoryPools(c)).error().message(), "POOLS not found or empty");
  }
  dialer().SetReply("pools", R"({"POOLS":[]})");
  EXPECT_THAT(BlockOn(factoryPools(c)).value(), IsEmpty());
}

TEST_F(FactoryTest, NetworkStatsWithMissingKeys) {
  struct Case {
    const char* name;
    std::string body;
    std::tuple<std::string, bool, std::string, std::string, std::string, std::string> want;
    std::vector<std::string> warnings;
  };
  const std::vector<std::string> all_missing = {
      "hostname not found or empty", "nettype not found or empty", "IPaddress not found or empty",
      "netmask not found or empty",  "gateway not found or empty", "DNSServers not found or empty"};
  const std::vector<Case> cases = {
      {"empty object", "{}", {"", false, "", "", "", ""}, all_missing},
      {"null decodes as an empty map", "null", {"", false, "", "", "", ""}, all_missing},
      {"configured values win over live ones",
       R"({"conf_hostname":"rig7","hostname":"Antminer","nettype":"Static","ipaddress":"10.0.0.9",)"
       R"("netmask":"255.255.255.0","conf_gateway":"10.0.0.1","gateway":"10.0.0.254",)"
       R"("conf_dnsservers":"8.8.8.8","dnsservers":"1.1.1.1"})",
       {"rig7", false, "10.0.0.9", "255.255.255.0", "10.0.0.1", "8.8.8.8"},
       {}},
      {"wrong types count as missing",
       R"({"hostname":1,"nettype":true,"ipaddress":[],"netmask":{},"gateway":2,"dnsservers":null})",
       {"", false, "", "", "", ""},
       all_missing},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Cgminer& c = Miner("");
    http().SetResponse("/cgi-bin/get_network_info.cgi", 200, k.body);
    ClearLog();
    auto net = BlockOn(factoryGetNetworkStats(c));
    ASSERT_TRUE(net.has_value() && net->has_value()) << net.error().message();
    const NetworkConfig& n = **net;
    EXPECT_EQ(std::make_tuple(n.Hostname, n.DHCP, n.Ipaddress, n.Netmask, n.Gateway, n.DNSServers),
              k.want);
    EXPECT_EQ(Logged("WARNING"), k.warnings);
  }

  Cgminer& c = Miner("");
  http().SetResponse("/cgi-bin/get_network_info.cgi", 200, R"(["DHCP"])");
  EXPECT_EQ(BlockOn(factoryGetNetworkStats(c)).error().message(),
            "factoryGetNetworkStats error on Unmarshaljson: cannot unmarshal array into Go value "
            "of type map[string]interface {}");
  for (const char* body : {R"({"macaddr":""})", R"({"macaddr":12})", "{}"}) {
    http().SetResponse("/cgi-bin/get_network_info.cgi", 200, body);
    EXPECT_EQ(BlockOn(factoryGetMacAddress(c)).error().message(), "macaddr not found or empty");
  }
}

TEST_F(FactoryTest, RepliesWithJoinedObjectsAndNoNul) {
  // Some firmware writes adjacent objects without a comma; the client repairs them.
  Cgminer& c = Miner("");
  dialer().SetReply("stats", R"({"STATS":[{"Type":"Antminer S9"}{"Elapsed":61}]})");
  EXPECT_EQ(BlockOn(factoryGetUptime(c)).value(), "1m 1s");
  EXPECT_EQ(BlockOn(factoryGetDeviceType(c)).value(), "Antminer S9");
}

TEST(FormatDuration, WholeUnitsLargestFirst) {
  using std::chrono::hours;
  using std::chrono::seconds;
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
      {seconds(0), "0s"},
      {seconds(59), "59s"},
      {seconds(60), "1m 0s"},
      {seconds(61), "1m 1s"},
      {hours(1), "1h 0m 0s"},
      {hours(1) + seconds(5), "1h 0m 5s"},
      {hours(25) + seconds(61), "1d 1h 1m 1s"},
      {hours(24 * 7), "1w 0m 0s"},
      {hours(24 * 8) + seconds(30), "1w 1d 0m 30s"},
      {std::chrono::milliseconds(1999), "1s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(formatDuration(d), want);
}

}  // namespace
}  // namespace velmora::device::cgminer
