#pragma once
// Talking to the farm simulator in its tests: raw cgminer exchanges, HTTP through libcurl (with
// Digest credentials when asked) and a fixture that starts farmsim with a standard and an
// S9-class stock miner on ephemeral ports.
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
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/farmsim_process.hpp"
#include "support/paths.hpp"

namespace velmora::testing {

using json = nlohmann::json;

// Outcome of one raw TCP exchange.
struct Exchange {
  bool connected = false;
  std::string reply;
};

// Connects to ip:port, writes `parts` (pausing between them), optionally half-closes, and reads
// until the peer closes (or 10 s pass).
inline Exchange TcpExchange(const std::string& ip, int port, const std::vector<std::string>& parts,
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

inline size_t Append(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

inline size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<HttpResult*>(user);
  std::string line(data, size * n);
  r->headers += line;
  if (line.rfind("HTTP/", 0) == 0)
    r->statuses.push_back(std::stol(line.substr(line.find(' ') + 1)));
  return size * n;
}

// A request with Digest credentials when `password` is given.
inline HttpResult Http(const std::string& url, const std::string& method, const std::string& body,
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
inline json Repaired(std::string reply) {
  reply.erase(std::remove(reply.begin(), reply.end(), '\0'), reply.end());
  std::string fixed;
  for (size_t i = 0; i < reply.size(); ++i) {
    fixed += reply[i];
    if (reply[i] == '}' && i + 1 < reply.size() && reply[i + 1] == '{') fixed += ',';
  }
  return json::parse(fixed, nullptr, false);
}

inline std::string ReadFile(const std::filesystem::path& p) {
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

// One HTTP/1.1 connection driven by hand, so that a test controls every byte and sees whether the
// connection stays open.
class RawHttp {
 public:
  RawHttp() = default;
  ~RawHttp() { Close(); }
  RawHttp(const RawHttp&) = delete;
  RawHttp& operator=(const RawHttp&) = delete;

  bool Connect(const std::string& ip, int port) {
    Close();
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Close();
    return fd_ >= 0;
  }

  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    pending_.clear();
  }

  // Writes `request` and reads one answer (Content-Length framed); false when the connection
  // failed or closed first.
  bool Exchange(const std::string& request, long& status, std::string& head, std::string& body) {
    if (fd_ < 0 || send(fd_, request.data(), request.size(), MSG_NOSIGNAL) < 0) return false;
    size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return false;
    }
    head = pending_.substr(0, end + 2);
    status = std::stol(head.substr(head.find(' ') + 1));
    size_t length = 0;
    if (auto at = head.find("Content-Length: "); at != std::string::npos) {
      length = std::stoul(head.substr(at + 16));
    }
    while (pending_.size() < end + 4 + length) {
      if (!Fill()) return false;
    }
    body = pending_.substr(end + 4, length);
    pending_.erase(0, end + 4 + length);
    return true;
  }

 private:
  bool Fill() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return false;
    char buf[16384];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string pending_;
};

}  // namespace velmora::testing
