// The stock family as the hub meets it: cgminer replies, Digest-protected CGI pages and their
// effects, and the fixture folders the simulator writes, against the built binary.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "farmsim/farmsim_client.hpp"
#include "support/farmsim_process.hpp"
#include "support/paths.hpp"

namespace velmora::testing {
namespace {

using json = nlohmann::json;

std::string Md5Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// A GET with Digest credentials computed from `nonce`, as a client that keeps the challenge does.
std::string DigestGet(const std::string& uri, const std::string& nonce, const std::string& password,
                      int nc) {
  char count[16];
  std::snprintf(count, sizeof count, "%08x", nc);
  std::string ha1 = Md5Hex("root:antMiner Configuration:" + password);
  std::string ha2 = Md5Hex("GET:" + uri);
  std::string response = Md5Hex(ha1 + ":" + nonce + ":" + count + ":c0ffee:auth:" + ha2);
  return "GET " + uri + " HTTP/1.1\r\nHost: miner\r\nAuthorization: Digest username=\"root\", " +
         "realm=\"antMiner Configuration\", nonce=\"" + nonce + "\", uri=\"" + uri +
         "\", cnonce=\"c0ffee\", nc=" + count + ", qop=auth, response=\"" + response +
         "\", algorithm=MD5\r\n\r\n";
}

// The nonce of a 401 answer's challenge.
std::string NonceOf(const std::string& head) {
  auto at = head.find("nonce=\"");
  if (at == std::string::npos) return "";
  at += 7;
  return head.substr(at, head.find('"', at) - at);
}

TEST_F(FarmsimTest, CgminerRepliesAreNulTerminatedJson) {
  struct Case {
    const char* miner;
    const char* command;
    const char* member;
  };
  const Case cases[] = {
      {"std", "version", "VERSION"}, {"std", "stats", "STATS"}, {"std", "pools", "POOLS"},
      {"std", "summary", "SUMMARY"}, {"std", "devs", "DEVS"},   {"s9", "version", "VERSION"},
      {"s9", "stats", "STATS"},      {"s9", "pools", "POOLS"},  {"s9", "config", "CONFIG"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.miner) + " " + c.command);
    Exchange ex = Api(c.miner, R"({"command":")" + std::string(c.command) + R"("})");
    ASSERT_TRUE(ex.connected);
    ASSERT_FALSE(ex.reply.empty());
    EXPECT_EQ(ex.reply.back(), '\0');
    EXPECT_EQ(std::count(ex.reply.begin(), ex.reply.end(), '\0'), 1);
    json j = json::parse(ex.reply.substr(0, ex.reply.size() - 1), nullptr, false);
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j["STATUS"][0]["STATUS"], "S");
    ASSERT_TRUE(j[c.member].is_array());
    EXPECT_FALSE(j[c.member].empty());
  }

  // What detection and the reads rely on.
  json v = ApiJson("std", "version")["VERSION"][0];
  EXPECT_EQ(v["CGMiner"], "4.9.2");
  EXPECT_FALSE(v.contains("BMMiner"));
  json v9 = ApiJson("s9", "version")["VERSION"][0];
  EXPECT_EQ(v9["BMMiner"], "2.0.0");
  for (const json& ver : {v, v9}) {
    for (const char* other : {"PROD", "LUXminer", "BOSer"}) EXPECT_FALSE(ver.contains(other));
  }
  json stats = ApiJson("s9", "stats")["STATS"];
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0]["Type"], "Antminer S9");
  EXPECT_TRUE(stats[1]["chain_rate6"].is_string());  // the S9's boards are chains 6 to 8
  EXPECT_FALSE(stats[1].contains("chain_rate1"));
  EXPECT_TRUE(stats[1]["Elapsed"].is_number());

  Exchange unknown = Api("std", R"({"command":"frobnicate"})");
  ASSERT_FALSE(unknown.reply.empty());
  EXPECT_EQ(unknown.reply.back(), '\0');
  json e = Repaired(unknown.reply);
  EXPECT_EQ(e["STATUS"][0]["STATUS"], "E");
  EXPECT_EQ(e["STATUS"][0]["Msg"], "Invalid command");
}

TEST_F(FarmsimTest, DigestChallengeThenSuccess) {
  HttpResult anonymous = Cgi("std", "GET", "get_system_info.cgi", "", nullptr);
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_NE(anonymous.headers.find(R"(WWW-Authenticate: Digest realm="antMiner Configuration")"),
            std::string::npos);
  EXPECT_NE(anonymous.headers.find(R"(qop="auth")"), std::string::npos);
  EXPECT_NE(anonymous.headers.find("algorithm=MD5"), std::string::npos);

  HttpResult ok = Cgi("std", "GET", "get_system_info.cgi");
  EXPECT_EQ(ok.rc, CURLE_OK);
  EXPECT_EQ(ok.statuses, (std::vector<long>{401, 200}));
  json info = json::parse(ok.body, nullptr, false);
  ASSERT_TRUE(info.is_object());
  EXPECT_EQ(info["macaddr"], "02:A5:7F:00:00:02");
  EXPECT_EQ(info["minertype"], "Antminer S19j Pro (96T)");

  // Each miner has its own password; a wrong one ends in the 401 page, as on the real firmware.
  for (const auto& [id, password] :
       std::vector<std::pair<std::string, const char*>>{{"std", "nope"}, {"s9", "root"}}) {
    SCOPED_TRACE(id);
    HttpResult wrong = Cgi(id, "GET", "get_network_info.cgi", "", password);
    EXPECT_EQ(wrong.statuses, (std::vector<long>{401, 401}));
    EXPECT_NE(wrong.body.find("<title>401 - Unauthorized</title>"), std::string::npos);
    EXPECT_TRUE(json::parse(wrong.body, nullptr, false).is_discarded());
  }
  EXPECT_EQ(Cgi("s9", "GET", "get_network_info.cgi", "", "s9pass").status, 200);

  // Other families' pages are not there, even with credentials.
  EXPECT_EQ(Http("http://127.0.0.2:" + std::to_string(miners_["std"].web) + "/api/v1/info", "GET",
                 "", "root")
                .status,
            404);
}

TEST_F(FarmsimTest, ControlPagesChangeWhatTheNextReadShows) {
  // Locate LED.
  EXPECT_EQ(CgiJson("std", "get_blink_status.cgi")["blink"], false);
  EXPECT_EQ(json::parse(Cgi("std", "POST", "find_mode.cgi", "mode=1").body)["stats"], "success");
  EXPECT_EQ(CgiJson("std", "get_blink_status.cgi")["blink"], true);
  EXPECT_EQ(State("std")["led"], true);
  Cgi("std", "POST", "find_mode.cgi", "mode=0");
  EXPECT_EQ(CgiJson("std", "get_blink_status.cgi")["blink"], false);

  // Standard model: mining off and on through the miner configuration.
  json conf = CgiJson("std", "get_miner_conf.cgi");
  json stop = {{"miner-mode", 1}, {"pools", conf["pools"]}, {"version", "4"}};
  Cgi("std", "POST", "set_miner_conf.cgi", stop.dump());
  EXPECT_EQ(CgiJson("std", "get_miner_conf.cgi")["miner-mode"], 1);
  EXPECT_EQ(ApiJson("std", "stats")["STATS"][1]["chain_rate1"], "0.00");
  stop["miner-mode"] = 0;
  Cgi("std", "POST", "set_miner_conf.cgi", stop.dump());
  EXPECT_EQ(State("std")["mining"], true);
  EXPECT_NE(ApiJson("std", "stats")["STATS"][1]["chain_rate1"], "0.00");

  // Standard model: pools.
  json pools = {{"pools",
                 {{{"pass", "p1"}, {"url", "stratum+tcp://a.pool.test:3333"}, {"user", "u1"}},
                  {{"pass", "p2"}, {"url", "stratum+tcp://b.pool.test:3333"}, {"user", "u2"}},
                  {{"pass", "p3"}, {"url", "stratum+tcp://c.pool.test:3333"}, {"user", "u3"}}}},
                {"version", "4"}};
  Cgi("std", "POST", "set_miner_conf.cgi", pools.dump());
  json listed = ApiJson("std", "pools")["POOLS"];
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[1]["URL"], "stratum+tcp://b.pool.test:3333");
  EXPECT_EQ(listed[2]["User"], "u3");

  // The S9-class pages exist only on the S9-class model.
  EXPECT_EQ(Cgi("std", "GET", "stop_bmminer.cgi").status, 404);
  EXPECT_EQ(State("std")["mining"], true);
  for (const char* page : {"stop_bmminer.cgi", "stop_cgminer.cgi"}) {
    EXPECT_EQ(Cgi("s9", "GET", page, "", "s9pass").status, 200);
  }
  EXPECT_EQ(State("s9")["mining"], false);
  EXPECT_EQ(ApiJson("s9", "stats")["STATS"][1]["chain_rate6"], "0.00");
  Cgi("s9", "GET", "reboot_bmminer.cgi", "", "s9pass");
  Cgi("s9", "GET", "reboot_cgminer.cgi", "", "s9pass");
  EXPECT_EQ(State("s9")["mining"], true);

  // S9-class pools: url, user, pass lines.
  Cgi("s9", "POST", "set_miner_conf.cgi",
      "10.0.0.5:3333\nw1\nx\nb.pool.test:25\nw2\ny\nc.pool.test:25\nw3\nz", "s9pass");
  listed = ApiJson("s9", "pools")["POOLS"];
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["URL"], "10.0.0.5:3333");
  EXPECT_EQ(listed[2]["User"], "w3");

  // Profiles: select one, then delete the autotuning results.
  Cgi("std", "POST", "set_miner_conf.cgi",
      R"({"version":"4","x-autotune-profile":"power_saving"})");
  json prof = CgiJson("std", "get_profiles_and_validated_config.cgi")["data"][0];
  EXPECT_EQ(prof["current_profile"], "power_saving");
  EXPECT_EQ(prof["profiles"].size(), 3u);
  Cgi("std", "POST", "delete_autotune_results.cgi", "{}");
  EXPECT_TRUE(
      CgiJson("std", "get_profiles_and_validated_config.cgi")["data"][0]["profiles"].empty());

  // Reboot restarts the uptime.
  long long before = ApiJson("std", "stats")["STATS"][1]["Elapsed"].get<long long>();
  Cgi("std", "GET", "reboot.cgi");
  EXPECT_LT(ApiJson("std", "stats")["STATS"][1]["Elapsed"].get<long long>(), before);
  EXPECT_EQ(State("std")["reboots"], 1);
}

TEST_F(FarmsimTest, PasswordChangeTakesEffectOnTheNextRequest) {
  json wrong = json::parse(
      Cgi("std", "POST", "passwd.cgi", R"({"curPwd":"bad","newPwd":"n\"ew","confirmPwd":"n\"ew"})")
          .body);
  EXPECT_EQ(wrong["stats"], "error");
  EXPECT_EQ(Cgi("std", "GET", "get_system_info.cgi").status, 200);

  json ok = json::parse(
      Cgi("std", "POST", "passwd.cgi", R"({"curPwd":"root","newPwd":"n\"ew","confirmPwd":"n\"ew"})")
          .body);
  EXPECT_EQ(ok["stats"], "success");
  EXPECT_EQ(Cgi("std", "GET", "get_system_info.cgi").status, 401);
  EXPECT_EQ(Cgi("std", "GET", "get_system_info.cgi", "", "n\"ew").status, 200);

  json state = State("std");
  EXPECT_EQ(state["password_changes"], 1);
  EXPECT_FALSE(state.contains("password"));  // never shown

  ControlJson("PATCH", "/miners/std", R"({"password":"root"})", 200);
  EXPECT_EQ(Cgi("std", "GET", "get_system_info.cgi").status, 200);
}

// The fixture folders are what the simulator serves; regenerating them must change nothing.
TEST(FarmsimFixtures, DumpMatchesCommittedFolders) {
  const std::pair<const char*, const char*> folders[] = {
      {"s19", "antminer_s19j_pro__cgminer_4.9.2__01"},
      {"s9", "antminer_s9__bmminer_2.0.0__01"},
  };
  for (const auto& [model, folder] : folders) {
    SCOPED_TRACE(folder);
    TempDir tmp;
    std::filesystem::path out = std::filesystem::path(tmp.path()) / folder;
    ASSERT_EQ(RunProgram({FarmsimBinary(), "--dump-fixture", out.string(), "--model", model}), 0);
    std::filesystem::path committed = SourcePath(std::string("tests/fixtures/factory/") + folder);
    std::vector<std::string> want, got;
    for (const auto& e : std::filesystem::directory_iterator(committed)) {
      // The hub's expected payload and the folder's description sit beside the replies but are
      // not served by the miner.
      const auto name = e.path().filename();
      if (name != "expected_payload.json" && name != "meta.json") want.push_back(name);
    }
    for (const auto& e : std::filesystem::directory_iterator(out))
      got.push_back(e.path().filename());
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got, want);
    for (const auto& name : want) {
      EXPECT_EQ(ReadFile(out / name), ReadFile(committed / name)) << name;
    }
    std::string stats = ReadFile(committed / "stats.json");
    ASSERT_FALSE(stats.empty());
    EXPECT_EQ(stats.back(), '\0');
  }
}

// A client that keeps the challenge sends its credentials with every request on one kept-alive
// connection; a nonce stays good until the miner's clock has moved ten minutes on, and is then
// refused as stale with a fresh one to use.
TEST_F(FarmsimTest, DigestChallengeIsReusedOnAKeptAliveConnection) {
  ControlJson("PATCH", "/miners/std", R"({"fixed_time":1700000000})", 200);
  const Miner& m = miners_["std"];
  RawHttp conn;
  ASSERT_TRUE(conn.Connect(m.ip, m.web));
  long status = 0;
  std::string head, body;
  ASSERT_TRUE(conn.Exchange("GET /cgi-bin/get_blink_status.cgi HTTP/1.1\r\nHost: miner\r\n\r\n",
                            status, head, body));
  EXPECT_EQ(status, 401);
  const std::string nonce = NonceOf(head);
  ASSERT_FALSE(nonce.empty()) << head;

  const std::pair<const char*, const char*> pages[] = {
      {"/cgi-bin/get_blink_status.cgi", "blink"},
      {"/cgi-bin/get_system_info.cgi", "macaddr"},
      {"/cgi-bin/get_network_info.cgi", "ipaddress"},
      {"/cgi-bin/get_miner_conf.cgi", "pools"}};
  int nc = 0;
  for (const auto& [page, member] : pages) {
    SCOPED_TRACE(page);
    ASSERT_TRUE(conn.Exchange(DigestGet(page, nonce, "root", ++nc), status, head, body));
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(json::parse(body, nullptr, false).contains(member)) << body;
  }

  // Answers that are refused outright carry no stale flag; the connection stays usable.
  std::string forged = nonce;
  forged.back() = forged.back() == '0' ? '1' : '0';
  const std::pair<const char*, std::string> refused[] = {
      {"wrong password", DigestGet("/cgi-bin/get_blink_status.cgi", nonce, "nope", ++nc)},
      {"forged nonce", DigestGet("/cgi-bin/get_blink_status.cgi", forged, "root", ++nc)},
  };
  for (const auto& [name, request] : refused) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(conn.Exchange(request, status, head, body));
    EXPECT_EQ(status, 401);
    EXPECT_EQ(head.find("stale=true"), std::string::npos) << head;
  }

  ControlJson("PATCH", "/miners/std", R"({"fixed_time":1700000599})", 200);
  ASSERT_TRUE(conn.Exchange(DigestGet("/cgi-bin/get_blink_status.cgi", nonce, "root", ++nc), status,
                            head, body));
  EXPECT_EQ(status, 200);
  ControlJson("PATCH", "/miners/std", R"({"fixed_time":1700000601})", 200);
  ASSERT_TRUE(conn.Exchange(DigestGet("/cgi-bin/get_blink_status.cgi", nonce, "root", ++nc), status,
                            head, body));
  EXPECT_EQ(status, 401);
  EXPECT_NE(head.find("stale=true"), std::string::npos) << head;
  const std::string fresh = NonceOf(head);
  EXPECT_NE(fresh, nonce);
  ASSERT_TRUE(conn.Exchange(DigestGet("/cgi-bin/get_blink_status.cgi", fresh, "root", 1), status,
                            head, body));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(json::parse(body)["blink"], false);
}

// Replies are built once per state and kept: a patch, a control page or the clock must still show
// in the next read, and only on the miner it concerns.
TEST_F(FarmsimTest, RepliesFollowTheStateAndTheClock) {
  ControlJson("POST", "/miners", R"({"id":"twin","ip":"127.0.0.8","model":"s19"})", 201);
  miners_["twin"] = Locate("twin");

  // On the real clock the same reply moves on with time.
  json before = ApiJson("std", "stats");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  json after = ApiJson("std", "stats");
  const long long waited =
      after["STATUS"][0]["When"].get<long long>() - before["STATUS"][0]["When"].get<long long>();
  EXPECT_GE(waited, 1);
  EXPECT_EQ(after["STATS"][1]["Elapsed"].get<long long>(),
            before["STATS"][1]["Elapsed"].get<long long>() + waited);

  // On a fixed clock every stamp shows it.
  ControlJson("PATCH", "/miners/std", R"({"fixed_time":1700000000,"uptime":100})", 200);
  EXPECT_EQ(ApiJson("std", "stats")["STATUS"][0]["When"], 1700000000);
  EXPECT_EQ(ApiJson("std", "stats")["STATS"][1]["Elapsed"], 100);
  json summary = ApiJson("std", "summary")["SUMMARY"][0];
  EXPECT_EQ(summary["Last getwork"], 1700000000);
  EXPECT_EQ(summary["Elapsed"], 100);
  EXPECT_NEAR(summary["Total MH"].get<double>(), summary["GHS av"].get<double>() * 1000.0 * 100.0,
              0.01);
  EXPECT_EQ(ApiJson("std", "devs")["DEVS"][0]["Device Elapsed"], 100);

  ControlJson("PATCH", "/miners/std", R"({"board_temps":70,"hostname":"patched"})", 200);
  EXPECT_EQ(ApiJson("std", "stats")["STATS"][1]["temp1"], 70);
  EXPECT_EQ(CgiJson("std", "get_system_info.cgi")["hostname"], "patched");
  EXPECT_EQ(ApiJson("twin", "stats")["STATS"][1]["temp1"], 59);
  EXPECT_EQ(CgiJson("twin", "get_system_info.cgi")["hostname"], "Antminer");
  EXPECT_NE(ApiJson("twin", "stats")["STATUS"][0]["When"], 1700000000);

  // A control page changes what the pages show.
  EXPECT_EQ(CgiJson("std", "get_blink_status.cgi")["blink"], false);
  Cgi("std", "POST", "find_mode.cgi", "mode=1");
  EXPECT_EQ(CgiJson("std", "get_blink_status.cgi")["blink"], true);
  EXPECT_EQ(CgiJson("twin", "get_blink_status.cgi")["blink"], false);
  ControlJson("DELETE", "/miners/twin", "", 200);
}

}  // namespace
}  // namespace velmora::testing
