// The farm simulator's core as a black box: how cgminer requests end, faults on demand, the
// request log and miners that come, go and move, against the built binary on loopback addresses
// with ephemeral ports. The stock family's own behaviour is tested in stock/.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "farmsim/farmsim_client.hpp"

namespace velmora::testing {
namespace {

using json = nlohmann::json;

TEST_F(FarmsimTest, RequestEndsByBraceBalanceOrHalfClose) {
  struct Case {
    const char* name;
    std::vector<std::string> parts;
    bool half_close;
  };
  const Case cases[] = {
      {"one write, no terminator", {R"({"command":"version"})"}, false},
      {"split write with a brace inside a string",
       {R"({"command":"version","parameter":"a}{)", R"(b"})"},
       false},
      {"half-close after the object", {R"({"command":"version"})"}, true},
  };
  const Miner& m = miners_["std"];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(ControlJson("DELETE", "/miners/std/requests", "", 200).is_object(), true);
    Exchange ex = TcpExchange(m.ip, m.api, c.parts, c.half_close);
    ASSERT_TRUE(ex.connected);
    json reply = Repaired(ex.reply);
    ASSERT_TRUE(reply.is_object()) << ex.reply;
    EXPECT_EQ(reply["VERSION"][0]["CGMiner"], "4.9.2");

    json log = ControlJson("GET", "/miners/std/requests", "", 200)["requests"];
    ASSERT_EQ(log.size(), 1u);
    std::string sent;
    for (const auto& p : c.parts) sent += p;
    EXPECT_EQ(log[0]["raw"], sent);
    EXPECT_EQ(log[0]["command"], "version");
    EXPECT_EQ(log[0]["protocol"], "cgminer");
  }
}

TEST_F(FarmsimTest, JoinedObjectsQuirkOnDemand) {
  ControlJson("PATCH", "/miners/s9", R"({"faults":{"api":{"join_objects":true,"only":["stats"]}}})",
              200);
  Exchange stats = Api("s9", R"({"command":"stats"})");
  EXPECT_NE(stats.reply.find("}{\"STATS\":0"), std::string::npos);
  EXPECT_EQ(stats.reply.back(), '\0');
  EXPECT_TRUE(
      json::parse(stats.reply.substr(0, stats.reply.size() - 1), nullptr, false).is_discarded());
  json repaired = Repaired(stats.reply);
  ASSERT_TRUE(repaired.is_object());
  EXPECT_EQ(repaired["STATS"].size(), 2u);

  // Only the listed command is affected.
  Exchange pools = Api("s9", R"({"command":"pools"})");
  EXPECT_EQ(pools.reply.find("}{"), std::string::npos);

  ControlJson("PATCH", "/miners/s9", R"({"faults":{"api":null}})", 200);
  EXPECT_EQ(Api("s9", R"({"command":"stats"})").reply.find("}{"), std::string::npos);
}

TEST_F(FarmsimTest, ApiFaultsOnDemand) {
  struct Case {
    const char* fault;
    bool reply_empty;
    bool json_after_repair;
    bool nul_end;
  };
  const Case cases[] = {
      {R"({"close":true})", true, false, false},
      {R"({"garbage":true})", false, false, false},
      {R"({"no_nul":true})", false, true, false},
      {R"({"delay_ms":300})", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    ControlJson("PATCH", "/miners/std", std::string(R"({"faults":{"api":)") + c.fault + "}}", 200);
    Exchange ex = Api("std", R"({"command":"version"})");
    ASSERT_TRUE(ex.connected);
    EXPECT_EQ(ex.reply.empty(), c.reply_empty);
    if (!c.reply_empty) {
      EXPECT_EQ(Repaired(ex.reply).is_object(), c.json_after_repair) << ex.reply;
      EXPECT_EQ(ex.reply.back() == '\0', c.nul_end);
    }
    ControlJson("PATCH", "/miners/std", R"({"faults":{"api":null}})", 200);
  }

  // A counted fault wears off; a listener that is down refuses connections.
  ControlJson("PATCH", "/miners/std", R"({"faults":{"api":{"close":true,"count":1}}})", 200);
  EXPECT_TRUE(Api("std", R"({"command":"version"})").reply.empty());
  EXPECT_TRUE(Repaired(Api("std", R"({"command":"version"})").reply).is_object());
  ControlJson("PATCH", "/miners/std", R"({"faults":{"api":{"down":true}}})", 200);
  EXPECT_FALSE(Api("std", R"({"command":"version"})").connected);
  ControlJson("PATCH", "/miners/std", R"({"faults":{"api":{"down":false}}})", 200);
  EXPECT_TRUE(Repaired(Api("std", R"({"command":"version"})").reply).is_object());
}

TEST_F(FarmsimTest, RequestLogHoldsRawBytesAndHttpDetails) {
  ControlJson("DELETE", "/miners/std/requests", "", 200);
  const std::string raw = std::string(R"({"command":"pools","parameter":")") + "\xff\x01" + R"("})";
  // Not valid JSON (raw bytes in a string): answered with the API's error, logged byte for byte.
  json answer = Repaired(Api("std", raw).reply);
  EXPECT_EQ(answer["STATUS"][0]["Msg"], "Invalid JSON");
  Cgi("std", "POST", "find_mode.cgi", "mode=1");

  json log = ControlJson("GET", "/miners/std/requests", "", 200)["requests"];
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["raw_base64"], "eyJjb21tYW5kIjoicG9vbHMiLCJwYXJhbWV0ZXIiOiL/ASJ9");
  EXPECT_EQ(log[0]["command"], "");
  // The digest exchange: an unauthorised first try, then the request with its body.
  EXPECT_EQ(log[1]["status"], 401);
  EXPECT_EQ(log[2]["status"], 200);
  EXPECT_EQ(log[2]["method"], "POST");
  EXPECT_EQ(log[2]["path"], "/cgi-bin/find_mode.cgi");
  EXPECT_EQ(log[2]["body"], "mode=1");
  bool has_auth = false;
  for (const auto& h : log[2]["headers"]) has_auth |= h[0] == "Authorization";
  EXPECT_TRUE(has_auth);

  uint64_t next = log[2]["seq"].get<uint64_t>() + 1;
  Api("std", R"({"command":"version"})");
  json later =
      ControlJson("GET", "/miners/std/requests?since=" + std::to_string(next), "", 200)["requests"];
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0]["raw"], R"({"command":"version"})");

  EXPECT_EQ(ControlJson("DELETE", "/miners/std/requests", "", 200)["cleared"], 4);
  EXPECT_TRUE(ControlJson("GET", "/miners/std/requests", "", 200)["requests"].empty());
}

TEST_F(FarmsimTest, MinersComeGoAndMoveAtRuntime) {
  json added = ControlJson("POST", "/miners",
                           R"({"id":"late","ip":"127.0.0.5","model":"Antminer T17e"})", 201);
  ASSERT_EQ(added["miners"].size(), 1u);
  EXPECT_EQ(added["miners"][0]["model"], "s9");  // classed like the hub classes it
  miners_["late"] = Locate("late");
  EXPECT_EQ(ApiJson("late", "stats")["STATS"][0]["Type"], "Antminer T17e");
  EXPECT_EQ(ControlJson("GET", "/miners", "", 200)["miners"].size(), 3u);

  ControlJson("POST", "/miners", R"({"id":"late","ip":"127.0.0.6"})", 409);
  ControlJson("POST", "/miners", R"({"ip":"10.1.2.3"})", 400);
  ControlJson("PATCH", "/miners/late", R"({"colour":"red"})", 400);

  ControlJson("DELETE", "/miners/late", "", 200);
  EXPECT_FALSE(Api("late", R"({"command":"version"})").connected);
  ControlJson("GET", "/miners/late", "", 404);

  // Moved by the control API: the old address refuses, the new one answers on the same port.
  Miner old = miners_["std"];
  json moved = ControlJson("POST", "/miners/std/move", R"({"ip":"127.0.0.6"})", 200);
  EXPECT_EQ(moved["ip"], "127.0.0.6");
  miners_["std"] = Locate("std");
  EXPECT_EQ(miners_["std"].api, old.api);
  EXPECT_TRUE(Repaired(Api("std", R"({"command":"version"})").reply).is_object());
  EXPECT_FALSE(TcpExchange(old.ip, old.api, {R"({"command":"version"})"}, false).connected);
  EXPECT_EQ(CgiJson("std", "get_network_info.cgi")["ipaddress"], "127.0.0.6");

  // Moved by its own static network setting, once the answer is out.
  json net = {{"ipHost", "Antminer"},     {"ipPro", 2},
              {"ipAddress", "127.0.0.7"}, {"ipSub", "255.0.0.0"},
              {"ipGateway", "127.0.0.1"}, {"ipDns", "127.0.0.1"}};
  HttpResult r = Cgi("std", "POST", "set_network_conf.cgi", net.dump());
  EXPECT_EQ(json::parse(r.body)["stats"], "success");
  std::string ip;
  for (int i = 0; i < 50 && ip != "127.0.0.7"; ++i) {
    ip = ControlJson("GET", "/miners/std", "", 200)["ip"];
    if (ip != "127.0.0.7") std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(ip, "127.0.0.7");
  miners_["std"] = Locate("std");
  json info = CgiJson("std", "get_network_info.cgi");
  EXPECT_EQ(info["nettype"], "Static");
  EXPECT_EQ(info["conf_ipaddress"], "127.0.0.7");
}

// The hub's shapes are read without a JSON parser, every other shape with one; both must reach
// the family with the same command and log it the same way.
TEST_F(FarmsimTest, CommandsInEveryShapeReachTheFamily) {
  struct Case {
    std::string raw;
    bool half_close;
    const char* logged;  // "command" in the log
    const char* member;  // reply member holding the answer, or null for an error
    const char* msg;     // the error's Msg when member is null
  };
  const Case cases[] = {
      {R"({"command":"version"})", false, "version", "VERSION", nullptr},
      {R"({"command":"stats","parameter":"0"})", false, "stats", "STATS", nullptr},
      {R"({"parameter":"0","command":"pools"})", false, "pools", "POOLS", nullptr},
      {R"({ "command" : "devs" })", false, "devs", "DEVS", nullptr},
      {R"({"command":"ver\u0073ion"})", false, "version", "VERSION", nullptr},
      {R"({"command":"summary","parameter":"a\"b"})", false, "summary", "SUMMARY", nullptr},
      {"config|0\n", false, "config", "CONFIG", nullptr},
      {R"({"command":"frobnicate"})", false, "frobnicate", nullptr, "Invalid command"},
      {R"({"command":5})", false, "", nullptr, "Invalid command"},
      {R"({"command":"version")", true, "", nullptr, "Invalid JSON"},
  };
  const Miner& m = miners_["std"];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    ControlJson("DELETE", "/miners/std/requests", "", 200);
    Exchange ex = TcpExchange(m.ip, m.api, {c.raw}, c.half_close);
    json reply = Repaired(ex.reply);
    ASSERT_TRUE(reply.is_object()) << ex.reply;
    if (c.member != nullptr) {
      EXPECT_EQ(reply["STATUS"][0]["STATUS"], "S");
      EXPECT_TRUE(reply[c.member].is_array());
    } else {
      EXPECT_EQ(reply["STATUS"][0]["Msg"], c.msg);
    }
    json log = ControlJson("GET", "/miners/std/requests", "", 200)["requests"];
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["command"], c.logged);
    EXPECT_EQ(log[0]["raw"], c.raw);
  }
}

// A farm started with --latency-ms answers every request that much later, without calling it a
// fault; a delay fault adds to it.
TEST(FarmsimOptions, LatencyDelaysEveryAnswer) {
  TempDir dir;
  FarmsimProcess farm;
  ASSERT_EQ(farm.Start(dir.file("farm.json"), R"({"miners":[{"id":"a","ip":"127.0.0.2"}]})",
                       {"--api-port", "0", "--web-port", "0", "--latency-ms", "250"}),
            "");
  std::string body;
  ASSERT_EQ(farm.Control("GET", "/miners/a", "", body), 200);
  json d = json::parse(body);
  const std::string ip = d["ip"];
  const int api = d["ports"]["api"], web = d["ports"]["web"];
  ASSERT_EQ(
      farm.Control("PATCH", "/miners/a", R"({"faults":{"api":{"delay_ms":200,"count":1}}})", body),
      200);

  using Clock = std::chrono::steady_clock;
  auto elapsed_ms = [](Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
  };
  auto t0 = Clock::now();
  Exchange faulty = TcpExchange(ip, api, {R"({"command":"version"})"}, false);
  EXPECT_GE(elapsed_ms(t0), 450);
  t0 = Clock::now();
  Exchange plain = TcpExchange(ip, api, {R"({"command":"version"})"}, false);
  EXPECT_GE(elapsed_ms(t0), 250);
  EXPECT_TRUE(Repaired(faulty.reply).is_object());
  EXPECT_TRUE(Repaired(plain.reply).is_object());
  t0 = Clock::now();
  HttpResult page =
      Http("http://" + ip + ":" + std::to_string(web) + "/cgi-bin/get_blink_status.cgi", "GET", "",
           "root");
  EXPECT_EQ(page.statuses, (std::vector<long>{401, 200}));
  EXPECT_GE(elapsed_ms(t0), 500);

  ASSERT_EQ(farm.Control("GET", "/miners/a/requests", "", body), 200);
  json log = json::parse(body)["requests"];
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0]["fault"], "delay");
  for (size_t i = 1; i < log.size(); ++i) EXPECT_FALSE(log[i].contains("fault")) << log[i];
}

// Request logs share a memory budget split between the miners: a miner that logs large requests
// drops its oldest ones and counts them, and leaves the others' logs alone.
TEST(FarmsimOptions, RequestLogsKeepWithinTheirShareOfTheBudget) {
  TempDir dir;
  FarmsimProcess farm;
  ASSERT_EQ(farm.Start(dir.file("farm.json"),
                       R"({"miners":[{"id":"a","ip":"127.0.0.2"},{"id":"b","ip":"127.0.0.3"}]})",
                       {"--api-port", "0", "--web-port", "0", "--log-budget-mib", "1"}),
            "");
  auto web_of = [&](const std::string& id) {
    std::string body;
    EXPECT_EQ(farm.Control("GET", "/miners/" + id, "", body), 200);
    json d = json::parse(body);
    return std::make_pair(d["ip"].get<std::string>(), d["ports"]["web"].get<int>());
  };
  // Each miner's share is half a MiB; eight bodies of 100 kB do not fit.
  auto [ip_a, web_a] = web_of("a");
  RawHttp conn;
  ASSERT_TRUE(conn.Connect(ip_a, web_a));
  for (char tag = 'A'; tag < 'A' + 8; ++tag) {
    std::string body(100000, tag);
    long status = 0;
    std::string head, answer;
    ASSERT_TRUE(
        conn.Exchange("POST /cgi-bin/find_mode.cgi HTTP/1.1\r\nHost: a\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body,
                      status, head, answer));
    EXPECT_EQ(status, 401);
  }
  auto [ip_b, web_b] = web_of("b");
  RawHttp other;
  ASSERT_TRUE(other.Connect(ip_b, web_b));
  long status = 0;
  std::string head, answer;
  ASSERT_TRUE(other.Exchange("GET / HTTP/1.1\r\nHost: b\r\n\r\n", status, head, answer));

  std::string body;
  ASSERT_EQ(farm.Control("GET", "/miners/a/requests", "", body), 200);
  json a = json::parse(body);
  ASSERT_FALSE(a["requests"].empty());
  EXPECT_LT(a["requests"].size(), 6u);
  EXPECT_EQ(a["requests"].size() + a["dropped"].get<size_t>(), 8u);
  EXPECT_EQ(a["next_seq"], 9);
  EXPECT_EQ(a["requests"].back()["body"], std::string(100000, 'H'));  // the newest stays
  ASSERT_EQ(farm.Control("GET", "/miners/b/requests", "", body), 200);
  json b = json::parse(body);
  EXPECT_EQ(b["requests"].size(), 1u);
  EXPECT_EQ(b["dropped"], 0);
}

// Families are found by name; an unknown one is refused wherever a miner is made.
TEST_F(FarmsimTest, UnknownFamilyIsRefused) {
  json refused = ControlJson("POST", "/miners", R"({"family":"nope","ip":"127.0.0.9"})", 400);
  EXPECT_EQ(refused["error"], "unknown family: nope");
  TempDir tmp;
  EXPECT_EQ(RunProgram({FarmsimBinary(), "--dump-fixture", tmp.file("out"), "--family", "nope"}),
            1);
  EXPECT_FALSE(std::filesystem::exists(tmp.file("out")));
}

// Out of descriptors, the farm closes its oldest idle kept-alive connections to take new ones,
// instead of leaving every new client waiting.
TEST(FarmsimOptions, IdleConnectionsMakeRoomWhenDescriptorsRunOut) {
  TempDir dir;
  FarmsimProcess farm;
  ASSERT_EQ(farm.Start(dir.file("farm.json"),
                       R"({"generate":[{"count":4,"first_ip":"127.0.0.2","id_prefix":"m"}]})",
                       {"--api-port", "0", "--web-port", "0", "--descriptor-limit", "48"}),
            "");
  std::vector<std::pair<std::string, int>> webs;
  for (int i = 1; i <= 4; ++i) {
    std::string body;
    ASSERT_EQ(farm.Control("GET", "/miners/m" + std::to_string(i), "", body), 200);
    json d = json::parse(body);
    webs.emplace_back(d["ip"].get<std::string>(), d["ports"]["web"].get<int>());
  }
  // More kept-alive connections than the limit allows, each answered and left idle.
  constexpr int kConnections = 60;
  std::vector<std::unique_ptr<RawHttp>> conns;
  for (int i = 0; i < kConnections; ++i) {
    SCOPED_TRACE(i);
    auto c = std::make_unique<RawHttp>();
    const auto& [ip, port] = webs[i % webs.size()];
    ASSERT_TRUE(c->Connect(ip, port));
    long status = 0;
    std::string head, answer;
    ASSERT_TRUE(c->Exchange("GET / HTTP/1.1\r\nHost: m\r\n\r\n", status, head, answer));
    EXPECT_EQ(status, 401);
    conns.push_back(std::move(c));
  }
  // The oldest were closed to make room; the newest are still open and served.
  long status = 0;
  std::string head, answer;
  EXPECT_FALSE(conns.front()->Exchange("GET / HTTP/1.1\r\nHost: m\r\n\r\n", status, head, answer));
  EXPECT_TRUE(conns.back()->Exchange("GET / HTTP/1.1\r\nHost: m\r\n\r\n", status, head, answer));
  EXPECT_EQ(status, 401);
  std::string body;
  EXPECT_EQ(farm.Control("GET", "/health", "", body), 200);
}

}  // namespace
}  // namespace velmora::testing
