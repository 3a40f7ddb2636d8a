// Our Digest client against a real third-party peer: Debian's lighttpd with mod_auth (htdigest)
// in front of a CGI that echoes the method and the body it received.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/io_threads.hpp"
#include "support/paths.hpp"
#include "util/async_http_client.hpp"
#include "util/curl_multi.hpp"
#include "util/http_client.hpp"
#include "util/run_sync.hpp"

extern char** environ;

namespace velmora::util {
namespace {

constexpr const char* kLighttpd = "/usr/sbin/lighttpd";
constexpr const char* kRealm = "velmora test";
constexpr const char* kUser = "root";
constexpr const char* kPassword = "s3cret pass";

std::string Md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

uint16_t FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool Accepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// lighttpd in the foreground on 127.0.0.1, stopped by the pid we started.
class Lighttpd {
 public:
  explicit Lighttpd(const testing::TempDir& dir) : log_(dir.file("error.log")) {
    ::mkdir(dir.file("www").c_str(), 0755);
    ::mkdir(dir.file("www/cgi-bin").c_str(), 0755);
    WriteFile(dir.file("www/cgi-bin/echo.cgi"),
              "printf 'Status: 200 OK\\r\\nContent-Type: text/plain\\r\\n\\r\\n'\n"
              "printf 'method=%s\\nlength=%s\\nuser=%s\\nbody=' \"$REQUEST_METHOD\" "
              "\"${CONTENT_LENGTH:-0}\" \"$REMOTE_USER\"\n"
              "head -c \"${CONTENT_LENGTH:-0}\"\n");
    WriteFile(dir.file("www/cgi-bin/slow.cgi"),
              "sleep 3\nprintf 'Content-Type: text/plain\\r\\n\\r\\nlate'\n");
    // The client's end of the connection, to tell a reused connection from a new one.
    WriteFile(dir.file("www/cgi-bin/port.cgi"),
              "printf 'Content-Type: text/plain\\r\\n\\r\\nport=%s' \"$REMOTE_PORT\"\n");
    const std::string user_realm = std::string(kUser) + ":" + kRealm;
    WriteFile(dir.file("htdigest"), user_realm + ":" + Md5Hex(user_realm + ":" + kPassword) + "\n");

    for (int attempt = 0; attempt < 3 && pid_ <= 0; ++attempt) {
      port_ = FreeLoopbackPort();
      WriteFile(
          dir.file("lighttpd.conf"),
          "server.document-root = \"" + dir.file("www") +
              "\"\n"
              "server.bind = \"127.0.0.1\"\n"
              "server.port = " +
              std::to_string(port_) +
              "\n"
              "server.errorlog = \"" +
              dir.file("error.log") +
              "\"\n"
              "server.modules = (\"mod_auth\", \"mod_authn_file\", \"mod_cgi\")\n"
              "auth.backend = \"htdigest\"\n"
              "auth.backend.htdigest.userfile = \"" +
              dir.file("htdigest") +
              "\"\n"
              "auth.require = ( \"/cgi-bin/\" => ( \"method\" => \"digest\", \"realm\" => \"" +
              kRealm +
              "\", \"require\" => \"valid-user\" ) )\n"
              "cgi.assign = ( \".cgi\" => \"/bin/sh\" )\n"
              // Every request line goes to the error log: that counts the exchanges.
              "debug.log-request-header = \"enable\"\n"
              // No pause before answering a wrong password.
              "server.feature-flags = ( \"auth.delay-invalid-creds\" => \"disable\" )\n");
      const std::string conf = dir.file("lighttpd.conf");
      char* argv[] = {const_cast<char*>(kLighttpd), const_cast<char*>("-D"),
                      const_cast<char*>("-f"), const_cast<char*>(conf.c_str()), nullptr};
      pid_t pid = 0;
      if (::posix_spawn(&pid, kLighttpd, nullptr, nullptr, argv, environ) != 0) continue;
      for (int i = 0; i < 100; ++i) {
        if (Accepts(port_)) {
          pid_ = pid;
          break;
        }
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) break;  // exited: maybe the port was taken
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (pid_ <= 0 && ::kill(pid, 0) == 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
    }
  }
  ~Lighttpd() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Lighttpd(const Lighttpd&) = delete;
  Lighttpd& operator=(const Lighttpd&) = delete;

  [[nodiscard]] bool running() const { return pid_ > 0; }
  // Requests lighttpd has read so far for `method` and `path`, answered or refused.
  [[nodiscard]] int Requests(const std::string& method, const std::string& path) const {
    std::ifstream log(log_);
    const std::string line = "rqst: " + method + " " + path + " HTTP/1.1";
    int n = 0;
    for (std::string l; std::getline(log, l);) n += l.ends_with(line);
    return n;
  }
  [[nodiscard]] std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  pid_t pid_ = 0;
  uint16_t port_ = 0;
  std::string log_;
};

class DigestLighttpd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::access(kLighttpd, X_OK) != 0) return;
    dir_ = new testing::TempDir();
    server_ = new Lighttpd(*dir_);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
    server_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (server_ == nullptr) GTEST_SKIP() << "lighttpd is not installed";
    ASSERT_TRUE(server_->running()) << "lighttpd did not start";
  }

  static CurlHttpClientOptions Options(
      std::string password, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return CurlHttpClientOptions{.timeout = timeout,
                                 .digest = DigestCredentials{kUser, std::move(password)}};
  }

  // One way of sending a request: the blocking client or the coroutine one.
  struct Sender {
    std::string name;
    std::function<Result<HttpResponse>(const HttpRequest&)> send;
  };
  // Both clients, built with `options`; each keeps its handles across the calls.
  std::vector<Sender> Senders(const CurlHttpClientOptions& options) {
    auto blocking = std::make_shared<CurlHttpClient>(options);
    auto coroutine = std::make_shared<CurlAsyncHttpClient>(CurlMulti::Of(loop_.io()), options);
    return {{"blocking client", [blocking](const HttpRequest& r) { return blocking->Do(r); }},
            {"coroutine client", [this, coroutine](const HttpRequest& r) {
               return RunSync(loop_.io(), coroutine->Do(r));
             }}};
  }

  static testing::TempDir* dir_;
  static Lighttpd* server_;
  testing::IoThreads loop_{2};
};

testing::TempDir* DigestLighttpd::dir_ = nullptr;
Lighttpd* DigestLighttpd::server_ = nullptr;

HttpRequest Req(std::string method, std::string url, std::string body = {}) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

std::string Echoed(const std::string& method, const std::string& body) {
  return "method=" + method + "\nlength=" + std::to_string(body.size()) + "\nuser=" + kUser +
         "\nbody=" + body;
}

TEST_F(DigestLighttpd, RightPasswordGets200AndWrongGets401) {
  for (const Sender& good : Senders(Options(kPassword))) {
    SCOPED_TRACE(good.name);
    for (int i = 0; i < 2; ++i) {  // the second request reuses a pooled handle
      auto res = good.send(Req("GET", server_->Url("/cgi-bin/echo.cgi")));
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->body, Echoed("GET", ""));
    }
  }
  for (const Sender& bad : Senders(Options("wrong"))) {
    SCOPED_TRACE(bad.name);
    for (int i = 0; i < 2; ++i) {
      auto res = bad.send(Req("GET", server_->Url("/cgi-bin/echo.cgi")));
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(res->status, 401);
      EXPECT_TRUE(res->Header("WWW-Authenticate").value_or("").starts_with("Digest "));
    }
  }
}

TEST_F(DigestLighttpd, BodiesArriveWholeThroughTheHandshake) {
  std::string binary;
  for (int i = 0; i < 1000; ++i) binary += static_cast<char>(i * 7 % 256);
  const std::string large(1536 * 1024, 'L');
  struct Case {
    std::string method;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"POST", binary}, {"PATCH", R"({"pools":[{"url":"stratum+tcp://p:3333"}]})"},
      {"PUT", "x"},     {"POST", ""},
      {"POST", large},  {"GET", ""},
      {"POST", binary},
  };
  for (const Sender& client : Senders(Options(kPassword))) {
    for (const Case& c : cases) {
      SCOPED_TRACE(client.name + ": " + c.method + " " + std::to_string(c.body.size()));
      auto res = client.send(Req(c.method, server_->Url("/cgi-bin/echo.cgi"), c.body));
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(res->status, 200);
      EXPECT_TRUE(res->body == Echoed(c.method, c.body)) << res->body.substr(0, 200);
    }
  }
}

TEST_F(DigestLighttpd, MultipartThroughTheHandshake) {
  HttpRequest req = Req("POST", server_->Url("/cgi-bin/echo.cgi"));
  req.multipart = std::vector<MultipartPart>{
      {.name = "file", .data = std::string(3300, 'f'), .filename = "a.tar.gz"}};
  for (const Sender& client : Senders(Options(kPassword))) {
    for (int i = 0; i < 2; ++i) {  // the second one with the challenge already known
      SCOPED_TRACE(client.name + " #" + std::to_string(i));
      auto res = client.send(req);
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(res->status, 200);
      const std::size_t body_at = res->body.find("\nbody=");
      ASSERT_NE(body_at, std::string::npos);
      const std::string length_line = "length=" + std::to_string(res->body.size() - body_at - 6);
      EXPECT_NE(res->body.find(length_line), std::string::npos) << res->body.substr(0, 80);
      EXPECT_NE(res->body.find("filename=\"a.tar.gz\""), std::string::npos);
      EXPECT_NE(res->body.find(std::string(3300, 'f')), std::string::npos);
    }
  }
}

TEST_F(DigestLighttpd, TimeOutCoversTheWholeExchange) {
  for (const Sender& client : Senders(Options(kPassword, std::chrono::milliseconds(500)))) {
    SCOPED_TRACE(client.name);
    auto res = client.send(Req("GET", server_->Url("/cgi-bin/slow.cgi")));
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().Is(ErrorKind::kTimeout)) << res.error().message();
    EXPECT_EQ(res.error().message().find(kPassword), std::string::npos);
  }
}

// The coroutine client answers the miner's challenge once and then sends its Authorization with
// every request on the same kept-alive connection: one exchange per request instead of two.
TEST_F(DigestLighttpd, CoroutineClientReusesTheChallengeAndTheConnection) {
  const std::string path = "/cgi-bin/port.cgi";
  CurlMulti& multi = CurlMulti::Of(loop_.io());
  CurlAsyncHttpClient client(multi, Options(kPassword));
  auto get = [&] { return RunSync(loop_.io(), client.Do(Req("GET", server_->Url(path)))); };

  int before = server_->Requests("GET", path);
  auto first = get();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->status, 200);
  EXPECT_TRUE(first->body.starts_with("port=")) << first->body;
  EXPECT_EQ(server_->Requests("GET", path) - before, 2);  // the challenge, then the answer
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    before = server_->Requests("GET", path);
    auto again = get();
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->status, 200);
    EXPECT_EQ(again->body, first->body);  // the same connection, so the same client port
    EXPECT_EQ(server_->Requests("GET", path) - before, 1);
  }
  // A body goes once, with the known challenge.
  before = server_->Requests("POST", "/cgi-bin/echo.cgi");
  auto post = RunSync(loop_.io(), client.Do(Req("POST", server_->Url("/cgi-bin/echo.cgi"), "a=1")));
  ASSERT_TRUE(post) << post.error().message();
  EXPECT_EQ(post->body, Echoed("POST", "a=1"));
  EXPECT_EQ(server_->Requests("POST", "/cgi-bin/echo.cgi") - before, 1);
  EXPECT_EQ(multi.connections_opened(), 1u);

  // The blocking client keeps answering a fresh challenge on every call.
  CurlHttpClient blocking(Options(kPassword));
  for (int i = 0; i < 2; ++i) {
    before = server_->Requests("GET", path);
    ASSERT_TRUE(blocking.Do(Req("GET", server_->Url(path))));
    EXPECT_EQ(server_->Requests("GET", path) - before, 2);
  }
}

}  // namespace
}  // namespace velmora::util
