// The farm simulator as a black box: raw cgminer exchanges, Digest-protected CGI pages and the
// control API, against the built binary on loopback addresses with ephemeral ports.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/farmsim_process.hpp"
#include "support/paths.hpp"

namespace velmora::testing {
namespace {

using json = nlohmann::json;

// Outcome of one raw TCP exchange.
struct Exchange {
  bool connected = false;
  std::string reply;
};

// Connects to ip:port, writes `parts` (pausing between them), optionally half-closes, and reads
// until the peer closes (or 10 s pass).
Exchange TcpExchange(const std::string& ip, int port, const std::vector<std::string>& parts,
                     bool half_close) {
  Exchange ex;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return ex;
  }
  ex.connected = true;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)!send(fd, parts[i].data(), parts[i].size(), MSG_NOSIGNAL);
  }
  if (half_close) shutdown(fd, SHUT_WR);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[8192];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    ex.reply.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return ex;
}

// Result of one HTTP request through libcurl.
struct HttpResult {
  CURLcode rc = CURLE_OK;
  long status = 0;
  std::vector<long> statuses;  // every status line received, in order
  std::string headers;
  std::string body;
};

size_t Append(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<HttpResult*>(user);
  std::string line(data, size * n);
  r->headers += line;
  if (line.rfind("HTTP/", 0) == 0)
    r->statuses.push_back(std::stol(line.substr(line.find(' ') + 1)));
  return size * n;
}

// A request with Digest credentials when `password` is given.
HttpResult Http(const std::string& url, const std::string& method, const std::string& body,
                const char* password) {
  HttpResult r;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  if (password != nullptr) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_DIGEST);
    curl_easy_setopt(curl, CURLOPT_USERNAME, "root");
    curl_easy_setopt(curl, CURLOPT_PASSWORD, password);
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r);
  r.rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_cleanup(curl);
  return r;
}

// A cgminer reply with the "}{" repair the hub's client makes.
json Repaired(std::string reply) {
  reply.erase(std::remove(reply.begin(), reply.end(), '\0'), reply.end());
  std::string fixed;
  for (size_t i = 0; i < reply.size(); ++i) {
    fixed += reply[i];
    if (reply[i] == '}' && i + 1 < reply.size() && reply[i + 1] == '{') fixed += ',';
  }
  return json::parse(fixed, nullptr, false);
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Miner {
  std::string ip;
  int api = 0;
  int web = 0;
};

class FarmsimTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }

  void SetUp() override {
    const std::string config = R"({"miners":[
      {"id":"std","ip":"127.0.0.2","model":"s19"},
      {"id":"s9","ip":"127.0.0.3","model":"s9","password":"s9pass"}]})";
    std::string problem =
        farm_.Start(dir_.file("farm.json"), config, {"--api-port", "0", "--web-port", "0"});
    ASSERT_EQ(problem, "");
    for (const char* id : {"std", "s9"}) miners_[id] = Locate(id);
  }

  Miner Locate(const std::string& id) {
    json d = ControlJson("GET", "/miners/" + id, "", 200);
    return {d["ip"].get<std::string>(), d["ports"]["api"].get<int>(), d["ports"]["web"].get<int>()};
  }

  json ControlJson(const std::string& method, const std::string& path, const std::string& body,
                   long want_status) {
    std::string out;
    long status = farm_.Control(method, path, body, out);
    EXPECT_EQ(status, want_status) << method << " " << path << ": " << out;
    return json::parse(out, nullptr, false);
  }

  Exchange Api(const std::string& id, const std::string& request) {
    const Miner& m = miners_[id];
    return TcpExchange(m.ip, m.api, {request}, false);
  }

  json ApiJson(const std::string& id, const std::string& command) {
    Exchange ex = Api(id, R"({"command":")" + command + R"("})");
    EXPECT_TRUE(!ex.reply.empty() && ex.reply.back() == '\0') << ex.reply;
    return Repaired(ex.reply);
  }

  HttpResult Cgi(const std::string& id, const std::string& method, const std::string& page,
                 const std::string& body = "", const char* password = "root") {
    const Miner& m = miners_[id];
    return Http("http://" + m.ip + ":" + std::to_string(m.web) + "/cgi-bin/" + page, method, body,
                password);
  }

  json CgiJson(const std::string& id, const std::string& page, const char* password = "root") {
    HttpResult r = Cgi(id, "GET", page, "", password);
    EXPECT_EQ(r.status, 200) << page;
    return json::parse(r.body, nullptr, false);
  }

  json State(const std::string& id) {
    return ControlJson("GET", "/miners/" + id, "", 200)["state"];
  }

  TempDir dir_;
  FarmsimProcess farm_;
  std::map<std::string, Miner> miners_;
};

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
      // The hub's expected payload sits beside the replies but is not served by the miner.
      if (e.path().filename() != "expected_payload.json") want.push_back(e.path().filename());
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

}  // namespace
}  // namespace velmora::testing
