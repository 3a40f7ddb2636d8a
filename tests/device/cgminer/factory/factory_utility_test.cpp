// Stock-firmware control: the exact CGI requests each operation sends, its standard-output lines,
// and its failures.

#include "device/cgminer/factory/factory_utility.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "device/cgminer/factory/factory_api.hpp"
#include "device/cgminer/factory/factory_connection.hpp"
#include "device/cgminer/factory/factory_test_util.hpp"

namespace velmora::device::cgminer {
namespace {

using factory_test::FactoryTest;
using factory_test::kS19;
using factory_test::kS9;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kOk = R"({"stats":"success","code":"M000","msg":"OK!"})";

struct Sent {
  std::string method;
  std::string path;
  std::string body;
  bool operator==(const Sent&) const = default;
};

void PrintTo(const Sent& s, std::ostream* os) {
  *os << s.method << " " << s.path << " [" << s.body << "]";
}

ControlRequest Request(const std::string& config) {
  return ControlRequest{"command", Json::parse(config)};
}

class FactoryControlTest : public FactoryTest {
 protected:
  Cgminer& Stock(const char* folder) {
    Cgminer& c = Miner(folder);
    // Action pages the fixture folders have no file for answer like the miner does.
    for (const char* page :
         {"/cgi-bin/reboot.cgi", "/cgi-bin/reboot_bmminer.cgi", "/cgi-bin/reboot_cgminer.cgi",
          "/cgi-bin/stop_bmminer.cgi", "/cgi-bin/stop_cgminer.cgi"}) {
      http().SetResponse(page, 200, kOk);
    }
    return c;
  }

  // What reached the miner; every request must also be plain HTTP to the miner's address with
  // no header of our own and the transport's 30 s limit.
  std::vector<Sent> SentRequests() {
    std::vector<Sent> out;
    for (const testing::SeenRequest& r : http().Requests()) {
      EXPECT_EQ(r.url, "http://127.0.0.2" + r.path);
      EXPECT_THAT(r.headers, IsEmpty()) << r.path;
      EXPECT_EQ(r.timeout, std::optional<std::chrono::milliseconds>(std::chrono::seconds(30)));
      out.push_back({r.method, r.path, r.body});
    }
    return out;
  }
};

const std::string kFixturePools =
    R"([{"pass":"x","url":"stratum+tcp://stratum.pool.test:3333","user":"farm.worker1"},)"
    R"({"pass":"x","url":"stratum+tcp://stratum-eu.pool.test:3333","user":"farm.worker1"},)"
    R"({"pass":"x","url":"stratum+tcp://stratum-us.pool.test:443","user":"farm.worker1"}])";

const std::string kFourPools =
    R"({"pools":[{"url":"stratum+tcp://10.0.0.5:3333","user":"w1","pass":"p\"1"},)"
    R"({"url":"stratum+ssl://b.test:443","user":"w2","pass":"p2"},)"
    R"({"url":"xstratum+tcp://stratum+tcp://c:1","user":"w3","pass":"p3"},)"
    R"({"url":"ignored","user":"w4","pass":"p4"}]})";

const std::string kNewProfile =
    R"({"command":"set_new_profile","data":{"min_freq":"400","max_freq":"600","freq_step":"10",)"
    R"("max_volt":"1400","volt_step":"5","max_rounds":"3","ideal_hashrate":"95",)"
    R"("chip_stable":"90"%s}})";

std::string NewProfile(const std::string& extra) {
  std::string s = kNewProfile;
  s.replace(s.find("%s"), 2, extra);
  return s;
}

std::string NewProfileBody(const std::string& volt_min) {
  return R"({"version":"4","x-custom-profile-chip-stable-trust":"90",)"
         R"("x-custom-profile-freq-max":"600","x-custom-profile-freq-min":"400",)"
         R"("x-custom-profile-freq-step":"10","x-custom-profile-hashrate-ideal-trust":"95",)"
         R"("x-custom-profile-rounds-max":"3","x-custom-profile-volt-max":"1400",)"
         R"("x-custom-profile-volt-min":")" +
         volt_min + R"(","x-custom-profile-volt-step":"5"})";
}

struct ControlCase {
  const char* name;
  const char* folder;
  std::function<Status(Cgminer&)> run;
  std::vector<Sent> want;
  std::string stdout_text;
};

TEST_F(FactoryControlTest, EachOperationSendsItsRequests) {
  const std::string ok = kOk;
  // clang-format off
  const std::vector<ControlCase> cases = {
      {"reboot device", kS19, Sync(factoryRebootDevice),
       {{"GET", "/cgi-bin/reboot.cgi", ""}},
       "rebootDevice start\nrebootDevice " + ok + " <nil>\n"},
      {"reboot miner", kS19, Sync(factoryRebootMiner),
       {{"GET", "/cgi-bin/reboot.cgi", ""}},
       "factoryRebootMiner start\nfactoryRebootMiner " + ok + " <nil>\n"},
      {"start mining", kS19, Sync(factoryStartMining),
       {{"GET", "/cgi-bin/get_miner_conf.cgi", ""},
        {"POST", "/cgi-bin/set_miner_conf.cgi",
         R"({"miner-mode":0,"pools":)" + kFixturePools + R"(,"version":"4"})"}},
       ok + " <nil>\n"},
      {"stop mining", kS19, Sync(factoryStopMining),
       {{"GET", "/cgi-bin/get_miner_conf.cgi", ""},
        {"POST", "/cgi-bin/set_miner_conf.cgi",
         R"({"miner-mode":1,"pools":)" + kFixturePools + R"(,"version":"4"})"}},
       ok + " <nil>\n"},
      {"start mining, S9 class", kS9, Sync(factoryStartMiningS9),
       {{"GET", "/cgi-bin/reboot_bmminer.cgi", ""}, {"GET", "/cgi-bin/reboot_cgminer.cgi", ""}},
       "factoryStartMining start\nfactoryStartMining " + ok + " <nil>\nfactoryStartMining " + ok +
           " <nil>\n"},
      {"stop mining, S9 class", kS9, Sync(factoryStopMiningS9),
       {{"GET", "/cgi-bin/stop_bmminer.cgi", ""}, {"GET", "/cgi-bin/stop_cgminer.cgi", ""}},
       "factoryStopMining start\nfactoryStopMining " + ok + " <nil>\nfactoryStopMining " + ok +
           " <nil>\n"},
      {"toggle LED", kS19, Sync(factoryToggleLed), {{"POST", "/cgi-bin/find_mode.cgi", "mode=1"}}, ""},
      {"LED on", kS19, Sync(factoryLedOn), {{"POST", "/cgi-bin/find_mode.cgi", "mode=1"}}, ""},
      {"LED off", kS19, Sync(factoryLedOff), {{"POST", "/cgi-bin/find_mode.cgi", "mode=0"}}, ""},
      {"password", kS19,
       [](Cgminer& c) {
         return BlockOn(factoryChangePassword(
             c, Request(R"({"current":"old\"pw","new":"n<e>w","confirm":"n<e>w"})")));
       },
       {{"POST", "/cgi-bin/passwd.cgi",
         R"({"curPwd":"old\"pw","newPwd":"n\u003ce\u003ew","confirmPwd":"n\u003ce\u003ew"})"}},
       "factoryChangePassword " + ok + " <nil>\n"},
      {"pools", kS19, [](Cgminer& c) { return BlockOn(factoryChangeMinerConfig(c, Request(kFourPools))); },
       {{"POST", "/cgi-bin/set_miner_conf.cgi",
         R"({"pools":[{"pass":"p\"1","url":"stratum+tcp://10.0.0.5:3333","user":"w1"},)"
         R"({"pass":"p2","url":"stratum+ssl://b.test:443","user":"w2"},)"
         R"({"pass":"p3","url":"xstratum+tcp://stratum+tcp://c:1","user":"w3"}],"version":"4"})"}},
       ok + " <nil>\n"},
      {"pools, S9 class", kS9,
       [](Cgminer& c) { return BlockOn(factoryChangeMinerConfigS9(c, Request(kFourPools))); },
       {{"POST", "/cgi-bin/set_miner_conf.cgi",
         "10.0.0.5:3333\nw1\np\"1\nstratum+ssl://b.test:443\nw2\np2\nxstratum+tcp://c:1\nw3\np3"}},
       "factoryChangeMinerConfig " + ok + " <nil>\n"},
      {"static network", kS19,
       [](Cgminer& c) {
         return BlockOn(factoryChangeNetworkConfig(
             c, Request(R"({"protocol":"static","ip":"10.0.0.9","mask":"255.255.255.0",)"
                        R"("gateway":"10.0.0.1","dnsservers":"8.8.8.8,1.1.1.1"})")));
       },
       {{"POST", "/cgi-bin/set_network_conf.cgi",
         R"({"ipHost":"Antminer","ipPro":2,"ipAddress":"10.0.0.9","ipSub":"255.255.255.0",)"
         R"("ipGateway":"10.0.0.1","ipDns":"8.8.8.8"})"}},
       ok + "\n"},
      {"DHCP network", kS19,
       [](Cgminer& c) { return BlockOn(factoryChangeNetworkConfig(c, Request(R"({"protocol":"dhcp"})"))); },
       {{"POST", "/cgi-bin/set_network_conf.cgi",
         R"({"ipHost": "Antminer", "ipPro": 1,"ipAddress": "","ipSub": "","ipGateway": "",)"
         R"("ipDns": ""})"}},
       ok + "\n"},
      {"set profile", kS19,
       [](Cgminer& c) {
         return BlockOn(factoryChangeOverclock(
             c, Request(R"({"command":"set_profile","data":{"profile_name":"high_performance"}})")));
       },
       {{"POST", "/cgi-bin/set_miner_conf.cgi",
         R"({"version":"4","x-autotune-profile":"high_performance"})"}},
       ""},
      {"new profile without a minimum voltage", kS19,
       [](Cgminer& c) { return BlockOn(factoryChangeOverclock(c, Request(NewProfile("")))); },
       {{"POST", "/cgi-bin/set_miner_conf.cgi", NewProfileBody("1400")}},
       ""},
      {"new profile with a minimum voltage", kS19,
       [](Cgminer& c) {
         return BlockOn(factoryChangeOverclock(c, Request(NewProfile(R"(,"min_volt":"1200")"))));
       },
       {{"POST", "/cgi-bin/set_miner_conf.cgi", NewProfileBody("1200")}},
       ""},
      {"generate profiles", kS19,
       [](Cgminer& c) {
         return BlockOn(factoryChangeOverclock(c, Request(R"({"command":"generated_profiles"})")));
       },
       {{"POST", "/cgi-bin/set_generate_profiles.cgi", R"({"data":"1","version":"4"})"}},
       ""},
      {"stop profile generation", kS19,
       [](Cgminer& c) {
         return BlockOn(factoryChangeOverclock(c, Request(R"({"command":"stop_profile_generation"})")));
       },
       {{"POST", "/cgi-bin/set_generate_profiles.cgi", R"({"data":"0","version":"4"})"}},
       ""},
      {"delete autotune results", kS19,
       [](Cgminer& c) {
         return BlockOn(factoryChangeOverclock(c, Request(R"({"command":"delete_autotune_results"})")));
       },
       {{"POST", "/cgi-bin/delete_autotune_results.cgi", "{}"}},
       ""},
      {"autotune on, S9 class", kS9,
       [](Cgminer& c) {
         return BlockOn(factoryChangeOverclockS17(c, Request(R"({"command":"enable_autotune_on"})")));
       },
       {{"GET", "/cgi-bin/get_miner_conf.cgi", ""},
        {"POST", "/cgi-bin/set_miner_conf_custom.cgi", "0\n500\n700\n1800\n2000\n10\n3\n"}},
       ""},
      {"autotune off, S9 class", kS9,
       [](Cgminer& c) {
         return BlockOn(factoryChangeOverclockS17(c, Request(R"({"command":"enable_autotune_off"})")));
       },
       {{"GET", "/cgi-bin/get_miner_conf.cgi", ""},
        {"POST", "/cgi-bin/set_miner_conf_custom.cgi", "0\n"}},
       ""},
      {"ignore minimum voltage, S9 class", kS9,
       [](Cgminer& c) {
         return BlockOn(factoryChangeOverclockS17(
             c, Request(R"({"command":"ignore_minimum_voltage_limit"})")));
       },
       {{"GET", "/cgi-bin/get_miner_conf.cgi", ""},
        {"POST", "/cgi-bin/set_miner_conf_custom.cgi", "false\n"}},
       ""},
  };
  // clang-format on
  for (const ControlCase& k : cases) {
    SCOPED_TRACE(k.name);
    Cgminer& c = Stock(k.folder);
    ::testing::internal::CaptureStdout();
    auto st = k.run(c);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(SentRequests(), k.want);
    EXPECT_EQ(out, k.stdout_text);
    EXPECT_THAT(Logged("ERROR"), IsEmpty());
    EXPECT_THAT(Logged("WARNING"), IsEmpty());
  }
}

TEST_F(FactoryControlTest, LedFlagFollowsTheRequestEvenWhenItFails) {
  Cgminer& c = Stock(kS19);
  http().SetError("/cgi-bin/find_mode.cgi", Error("Post \"x\": EOF"));
  auto st = BlockOn(factoryToggleLed(c));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "Post \"x\": EOF");
  EXPECT_TRUE(BlockOn(factoryGetLedInfo(c)).value());
  EXPECT_FALSE(BlockOn(factoryLedOff(c)).has_value());
  EXPECT_FALSE(BlockOn(factoryGetLedInfo(c)).value());
  EXPECT_FALSE(BlockOn(factoryLedOn(c)).has_value());
  EXPECT_TRUE(BlockOn(factoryGetLedInfo(c)).value());
}

struct FailureCase {
  const char* name;
  const char* folder;
  std::function<void(testing::FixtureHttpClient&)> setup;
  std::function<Status(Cgminer&)> run;
  std::string error;
  std::vector<std::string> paths;  // requests sent before failing
  std::vector<std::string> logged_errors;
  std::vector<std::string> logged_warnings;
};

TEST_F(FactoryControlTest, FailuresAndRefusals) {
  const std::string refused = R"(Post "http://127.0.0.2/x": Couldn't connect to server)";
  const std::string not_json = "invalid character '<' looking for beginning of value";
  auto fail = [&](const char* path) {
    return [&, path](testing::FixtureHttpClient& h) { h.SetError(path, Error(refused)); };
  };
  auto reject = [](testing::FixtureHttpClient& h) { h.RejectCredentials(true); };
  auto none = [](testing::FixtureHttpClient&) {};
  auto answer = [](const char* path, const char* body) {
    return [=](testing::FixtureHttpClient& h) { h.SetResponse(path, 200, body); };
  };
  auto overclock = [](const char* config) {
    return [=](Cgminer& c) { return BlockOn(factoryChangeOverclock(c, Request(config))); };
  };
  auto overclock_s17 = [](const char* config) {
    return [=](Cgminer& c) { return BlockOn(factoryChangeOverclockS17(c, Request(config))); };
  };
  auto network = [](const char* config) {
    return [=](Cgminer& c) { return BlockOn(factoryChangeNetworkConfig(c, Request(config))); };
  };
  const std::string static_conf =
      R"({"protocol":"static","ip":"10.0.0.9","mask":"255.0.0.0","gateway":"10.0.0.1",)"
      R"("dnsservers":"8.8.8.8"})";
  const char* conf = "/cgi-bin/get_miner_conf.cgi";
  const char* set_conf = "/cgi-bin/set_miner_conf.cgi";
  const std::string round_trip = "Cgminer cgminerRequestFactory RoundTrip " + refused;

  // clang-format off
  const std::vector<FailureCase> cases = {
      // Mining on and off.
      {"start: configuration unreachable", kS19, fail(conf), Sync(factoryStartMining),
       "factoryStartMining error on sendFactoryWriteCommand" + refused, {conf}, {round_trip}, {}},
      {"start: configuration not JSON", kS19, reject, Sync(factoryStartMining),
       "factoryStartMining error on Unmarshal" + not_json, {conf}, {}, {}},
      {"stop: configuration unreachable", kS19, fail(conf), Sync(factoryStopMining),
       "factoryStopMining error on sendFactoryWriteCommand" + refused, {conf}, {round_trip}, {}},
      {"stop: configuration not JSON", kS19, reject, Sync(factoryStopMining),
       "factoryStopMining error on Unmarshal" + not_json, {conf}, {}, {}},
      {"stop: no pools list", kS19, answer(conf, R"({"pools":{}})"), Sync(factoryStopMining),
       "pools not found or empty", {conf}, {}, {}},
      {"start: write fails", kS19, fail(set_conf), Sync(factoryStartMining), refused,
       {conf, set_conf}, {round_trip}, {}},
      {"S9 start: only the second request counts", kS9, fail("/cgi-bin/reboot_bmminer.cgi"),
       Sync(factoryStartMiningS9), "", {"/cgi-bin/reboot_bmminer.cgi", "/cgi-bin/reboot_cgminer.cgi"},
       {round_trip}, {}},
      {"S9 stop: second request fails", kS9, fail("/cgi-bin/stop_cgminer.cgi"),
       Sync(factoryStopMiningS9), refused, {"/cgi-bin/stop_bmminer.cgi", "/cgi-bin/stop_cgminer.cgi"},
       {round_trip}, {}},
      {"reboot fails", kS19, fail("/cgi-bin/reboot.cgi"), Sync(factoryRebootDevice), refused,
       {"/cgi-bin/reboot.cgi"}, {round_trip}, {}},
      // Pools.
      {"two pools", kS19, none,
       [](Cgminer& c) {
         return BlockOn(factoryChangeMinerConfig(
             c, Request(R"({"pools":[{"url":"a","user":"b","pass":"c"},)"
                        R"({"url":"a","user":"b","pass":"c"}]})")));
       },
       "at least three pools are required", {}, {}, {}},
      {"no pools", kS9, none,
       [](Cgminer& c) { return BlockOn(factoryChangeMinerConfigS9(c, Request("{}"))); },
       "pools not found or empty", {}, {}, {}},
      {"pool without a password", kS19, none,
       [](Cgminer& c) {
         return BlockOn(factoryChangeMinerConfig(
             c, Request(R"({"pools":[{"url":"a","user":"b","pass":"c"},{"url":"a","user":"b"},)"
                        R"({"url":"a","user":"b","pass":"c"}]})")));
       },
       "pool 2 needs the texts url, user and pass", {}, {}, {}},
      {"S9 pool with a line break", kS9, none,
       [](Cgminer& c) {
         return BlockOn(factoryChangeMinerConfigS9(
             c, Request(R"({"pools":[{"url":"a","user":"b","pass":"c"},)"
                        R"({"url":"a","user":"b\nextra","pass":"c"},)"
                        R"({"url":"a","user":"b","pass":"c"}]})")));
       },
       "pool 2 holds a line break", {}, {}, {}},
      // Network.
      {"static without ip", kS19, none,
       network(R"({"protocol":"static","mask":"m","gateway":"g","dnsservers":"d"})"),
       "invalid or empty IP address", {}, {}, {}},
      {"static with empty mask", kS19, none,
       network(R"({"protocol":"static","ip":"i","mask":"","gateway":"g","dnsservers":"d"})"),
       "invalid or empty subnet mask", {}, {}, {}},
      {"static with numeric gateway", kS19, none,
       network(R"({"protocol":"static","ip":"i","mask":"m","gateway":1,"dnsservers":"d"})"),
       "invalid or empty gateway", {}, {}, {}},
      {"static without DNS", kS19, none,
       network(R"({"protocol":"static","ip":"i","mask":"m","gateway":"g"})"),
       "invalid or empty DNS servers", {}, {}, {}},
      {"unknown protocol", kS19, none, network(R"({"protocol":"pppoe"})"),
       "factoryChangeNetworkConfig error: invalid protocol", {}, {}, {}},
      {"no protocol", kS19, none, network("{}"),
       "factoryChangeNetworkConfig error: invalid protocol", {}, {}, {}},
      {"static refused", kS19, fail("/cgi-bin/set_network_conf.cgi"), network(static_conf.c_str()),
       refused, {"/cgi-bin/set_network_conf.cgi"}, {round_trip},
       {"factoryChangeNetworkConfig error on sendReadCGminerCommand" + refused}},
      {"DHCP refused", kS19, fail("/cgi-bin/set_network_conf.cgi"),
       network(R"({"protocol":"dhcp"})"), refused, {"/cgi-bin/set_network_conf.cgi"},
       {round_trip}, {"factoryChangeNetworkConfig error on sendReadCGminerCommand" + refused}},
      // Password.
      {"password without confirm", kS19, none,
       [](Cgminer& c) {
         return BlockOn(factoryChangePassword(c, Request(R"({"current":"a","new":"b"})")));
       },
       "the confirm field is missing", {}, {}, {}},
      {"password refused by the miner", kS19,
       answer("/cgi-bin/passwd.cgi",
              R"({"stats":"error","code":"P001","msg":"Current password is incorrect."})"),
       [](Cgminer& c) {
         return BlockOn(factoryChangePassword(c, Request(R"({"current":"a","new":"b","confirm":"b"})")));
       },
       "error from server: Current password is incorrect.", {"/cgi-bin/passwd.cgi"},
       {"error from server: Current password is incorrect."}, {}},
      {"password answer not JSON", kS19, reject,
       [](Cgminer& c) {
         return BlockOn(factoryChangePassword(c, Request(R"({"current":"a","new":"b","confirm":"b"})")));
       },
       not_json, {"/cgi-bin/passwd.cgi"}, {}, {}},
      {"password request fails", kS19, fail("/cgi-bin/passwd.cgi"),
       [](Cgminer& c) {
         return BlockOn(factoryChangePassword(c, Request(R"({"current":"a","new":"b","confirm":"b"})")));
       },
       refused, {"/cgi-bin/passwd.cgi"}, {round_trip}, {}},
      // Overclocking, standard models.
      {"no command", kS19, none, overclock(R"({"data":{}})"), "the command field is missing", {},
       {}, {}},
      {"set_profile without data", kS19, none, overclock(R"({"command":"set_profile"})"),
       "the data field is missing", {}, {}, {}},
      {"set_new_profile with data of the wrong type", kS19, none,
       overclock(R"({"command":"set_new_profile","data":"x"})"), "the data field is missing", {},
       {}, {}},
      {"set_new_profile with a number", kS19, none,
       overclock(R"({"command":"set_new_profile","data":{"min_freq":400}})"),
       "the min_freq field is missing", {}, {}, {}},
      {"set_profile request fails: the cause is not in the text", kS19, fail(set_conf),
       overclock(R"({"command":"set_profile","data":{"profile_name":"normal"}})"),
       "factoryChangeOverclock", {set_conf}, {round_trip}, {}},
      {"set_new_profile request fails", kS19, fail(set_conf),
       [](Cgminer& c) { return BlockOn(factoryChangeOverclock(c, Request(NewProfile("")))); }, refused,
       {set_conf}, {round_trip, "factoryChangeOverclock error" + refused}, {}},
      {"generated_profiles request fails", kS19, fail("/cgi-bin/set_generate_profiles.cgi"),
       overclock(R"({"command":"generated_profiles"})"), refused,
       {"/cgi-bin/set_generate_profiles.cgi"}, {round_trip, refused}, {}},
      {"stop_profile_generation request fails", kS19, fail("/cgi-bin/set_generate_profiles.cgi"),
       overclock(R"({"command":"stop_profile_generation"})"), refused,
       {"/cgi-bin/set_generate_profiles.cgi"},
       {round_trip, "factoryChangeOverclock error" + refused},
       {}},
      {"delete_autotune_results request fails", kS19,
       fail("/cgi-bin/delete_autotune_results.cgi"),
       overclock(R"({"command":"delete_autotune_results"})"), refused,
       {"/cgi-bin/delete_autotune_results.cgi"},
       {round_trip, "factoryChangeOverclock error " + refused}, {}},
      {"unknown overclocking command", kS19, none, overclock(R"({"command":"turbo"})"),
       "factoryChangeOverclock error: unknown command turbo", {}, {}, {}},
      // Overclocking, S9 class.
      {"S17 without command", kS9, none, overclock_s17("{}"), "the command field is missing", {},
       {}, {}},
      {"S17 unknown command reads the configuration first", kS9, none,
       overclock_s17(R"({"command":"turbo"})"), "factoryChangeOverclockS17", {conf}, {}, {}},
      {"S17 configuration unreachable", kS9, fail(conf),
       overclock_s17(R"({"command":"enable_autotune_off"})"),
       "factoryChangeOverclockS17 error on sendFactoryWriteCommand" + refused, {conf},
       {round_trip}, {}},
      {"S17 configuration not JSON", kS9, reject,
       overclock_s17(R"({"command":"enable_autotune_off"})"),
       "factoryChangeOverclockS17 error on Unmarshal" + not_json, {conf}, {}, {}},
      {"S17 value not a text", kS9, answer(conf, R"({"tuner-ignore-min-volt-limit":false})"),
       overclock_s17(R"({"command":"ignore_minimum_voltage_limit"})"),
       "factoryChangeOverclockS17 error: tuner-ignore-min-volt-limit not found or not a string",
       {conf}, {}, {}},
      {"S17 write fails", kS9, fail("/cgi-bin/set_miner_conf_custom.cgi"),
       overclock_s17(R"({"command":"enable_autotune_on"})"), "factoryChangeOverclockS17",
       {conf, "/cgi-bin/set_miner_conf_custom.cgi"}, {round_trip}, {}},
  };
  // clang-format on
  for (const FailureCase& k : cases) {
    SCOPED_TRACE(k.name);
    Cgminer& c = Stock(k.folder);
    k.setup(http());
    ClearLog();
    ::testing::internal::CaptureStdout();
    auto st = k.run(c);
    (void)::testing::internal::GetCapturedStdout();
    if (k.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), k.error);
    }
    std::vector<std::string> paths;
    for (const Sent& s : SentRequests()) paths.push_back(s.path);
    EXPECT_EQ(paths, k.paths);
    EXPECT_EQ(Logged("ERROR"), k.logged_errors);
    EXPECT_EQ(Logged("WARNING"), k.logged_warnings);
  }
}

TEST_F(FactoryControlTest, DroppedTransportErrorsStayReachableAsCause) {
  Cgminer& c = Stock(kS19);
  http().SetError("/cgi-bin/set_miner_conf.cgi", Error("late", ErrorKind::kTimeout));
  auto st = BlockOn(factoryChangeOverclock(
      c, Request(R"({"command":"set_profile","data":{"profile_name":"normal"}})")));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "factoryChangeOverclock");
  EXPECT_TRUE(st.error().Is(ErrorKind::kTimeout));
}

TEST_F(FactoryControlTest, NetworkTimeOutCountsForStaticOnly) {
  const Error timeout(
      R"(Post "http://127.0.0.2/cgi-bin/set_network_conf.cgi": Timeout was reached)",
      ErrorKind::kTimeout);
  {
    Cgminer& c = Stock(kS19);
    http().SetError("/cgi-bin/set_network_conf.cgi", timeout);
    ::testing::internal::CaptureStdout();
    auto st = BlockOn(factoryChangeNetworkConfig(
        c, Request(R"({"protocol":"static","ip":"10.0.0.9","mask":"255.0.0.0",)"
                   R"("gateway":"10.0.0.1","dnsservers":"8.8.8.8"})")));
    EXPECT_EQ(
        ::testing::internal::GetCapturedStdout(),
        "Error: context deadline exceeded (Client.Timeout exceeded while awaiting headers)\n");
    EXPECT_TRUE(st.has_value());
    EXPECT_THAT(Logged("WARNING"), IsEmpty());
  }
  {
    Cgminer& c = Stock(kS19);
    http().SetError("/cgi-bin/set_network_conf.cgi", timeout);
    ClearLog();
    ::testing::internal::CaptureStdout();
    auto st = BlockOn(factoryChangeNetworkConfig(c, Request(R"({"protocol":"dhcp"})")));
    (void)::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(ErrorKind::kTimeout));
    EXPECT_THAT(Logged("WARNING"),
                ElementsAre("factoryChangeNetworkConfig error on sendReadCGminerCommand" +
                            timeout.message()));
  }
}

TEST_F(FactoryControlTest, PasswordNeverReachesLogOrStdout) {
  Cgminer& c = Stock(kS19);
  http().SetResponse("/cgi-bin/passwd.cgi", 200, R"({"stats":"error","msg":"Invalid request."})");
  ::testing::internal::CaptureStdout();
  auto st = BlockOn(factoryChangePassword(
      c, Request(R"({"current":"Secr3tOld","new":"Secr3tNew","confirm":"Secr3tNew"})")));
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "error from server: Invalid request.");
  for (const std::string& text : std::vector<std::string>{out, st.error().message()}) {
    EXPECT_EQ(text.find("Secr3t"), std::string::npos) << text;
  }
  for (const std::string& line : log_->Lines()) {
    EXPECT_EQ(line.find("Secr3t"), std::string::npos) << line;
  }
}

// ---- Password check and profile reading.

TEST_F(FactoryControlTest, CheckPasswordAnswers) {
  struct Case {
    const char* name;
    std::function<void(testing::FixtureHttpClient&)> setup;
    std::string error;  // empty: true
    std::vector<std::string> warnings;
  };
  const std::string info = "/cgi-bin/get_system_info.cgi";
  const std::vector<Case> cases = {
      {"MAC present", [](testing::FixtureHttpClient&) {}, "", {}},
      {"wrong password: the 401 page does not decode",
       [](testing::FixtureHttpClient& h) { h.RejectCredentials(true); },
       "factoryCheckPassword error on Unmarshalinvalid character '<' looking for beginning of "
       "value",
       {}},
      {"transport failure",
       [&](testing::FixtureHttpClient& h) { h.SetError(info, Error("Get: refused")); },
       "factoryCheckPassword error on sendReadCGminerCommandGet: refused",
       {}},
      {"empty MAC",
       [&](testing::FixtureHttpClient& h) { h.SetResponse(info, 200, R"({"macaddr":""})"); },
       "invalid password",
       {}},
      {"MAC of another type",
       [&](testing::FixtureHttpClient& h) { h.SetResponse(info, 200, R"({"macaddr":7})"); },
       "invalid password",
       {"macaddr not found or empty"}},
      {"no MAC",
       [&](testing::FixtureHttpClient& h) { h.SetResponse(info, 200, "{}"); },
       "invalid password",
       {"macaddr not found or empty"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Cgminer& c = Stock(kS19);
    k.setup(http());
    ClearLog();
    auto r = BlockOn(factoryCheckPassword(c));
    if (k.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_TRUE(*r);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), k.error);
    }
    EXPECT_EQ(Logged("WARNING"), k.warnings);
    ASSERT_EQ(http().Requests().size(), 1u);
    EXPECT_EQ(http().Requests()[0].path, info);
  }
}

TEST_F(FactoryControlTest, ProfileDocument) {
  EXPECT_EQ(BlockOn(factoryGetProfileOverclocking(Stock(kS19))).value(),
            R"({"antminer":{"profile_data":[)"
            R"({"profile_name":"power_saving","profile_str":"Power saving: 88 TH/s, 2860 W"},)"
            R"({"profile_name":"normal","profile_str":"Normal: 96 TH/s, 3250 W"},)"
            R"({"profile_name":"high_performance",)"
            R"("profile_str":"High performance: 104 TH/s, 3600 W"}]}})");
  // An empty list is written as null.
  EXPECT_EQ(BlockOn(factoryGetProfileOverclocking(Stock(kS9))).value(),
            R"({"antminer":{"profile_data":null}})");

  const std::string page = "/cgi-bin/get_profiles_and_validated_config.cgi";
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"stats":"success"})", "factoryGetProfileOverclocking error on Unmarshal"},
      {R"({"data":[]})", "factoryGetProfileOverclocking error on Unmarshal"},
      {R"({"data":["x"]})", "factoryGetProfileOverclocking error on Unmarshal"},
      {R"({"data":[{"profiles":{}}]})", "factoryGetProfileOverclocking error on profiles"},
      {R"({"data":[{"profiles":[{"profile_name":"a","profile_str":"b"},3]}]})",
       "error: profile is not an object"},
      {R"({"data":[{"profiles":[{"profile_str":"b"}]}]})",
       "error: 'profile_name' not found or not a string"},
      {R"({"data":[{"profiles":[{"profile_name":"a","profile_str":["b"]}]}]})",
       "error: 'profile_str' not found or not a string"},
      {"<html>",
       "factoryGetProfileOverclocking error on Unmarshalinvalid character '<' looking "
       "for beginning of value"},
  };
  for (const auto& [body, want] : bad) {
    SCOPED_TRACE(body);
    Cgminer& c = Stock(kS19);
    http().SetResponse(page, 200, body);
    EXPECT_EQ(BlockOn(factoryGetProfileOverclocking(c)).error().message(), want);
  }
  Cgminer& c = Stock(kS19);
  http().SetError(page, Error("Get: refused"));
  EXPECT_EQ(BlockOn(factoryGetProfileOverclocking(c)).error().message(),
            "factoryGetProfileOverclocking error on sendFactoryWriteCommandGet: refused");
  // Texts with HTML characters are escaped as Go writes them.
  Cgminer& d = Stock(kS19);
  http().SetResponse(page, 200,
                     R"({"data":[{"profiles":[{"profile_name":"<a&b>","profile_str":"é"}]}]})");
  EXPECT_EQ(BlockOn(factoryGetProfileOverclocking(d)).value(),
            R"({"antminer":{"profile_data":[{"profile_name":"\u003ca\u0026b\u003e",)"
            R"("profile_str":"é"}]}})");
}

}  // namespace
}  // namespace velmora::device::cgminer
