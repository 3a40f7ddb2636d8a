#include "util/async_http_client.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/http_test_server.hpp"
#include "support/io_threads.hpp"
#include "support/process.hpp"
#include "util/curl_multi.hpp"
#include "util/run_sync.hpp"

namespace velmora::util {
namespace {

using std::chrono::milliseconds;
using testing::CannedResponse;
using testing::HttpTestServer;
using testing::RecordedRequest;

HttpRequest Req(std::string method, std::string url, std::string body = {}) {
  return {.method = std::move(method), .url = std::move(url), .body = std::move(body)};
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Answers by path, so that one server serves the whole table:
//   /echo...        "<METHOD> <body>"          /teapot         418 with headers
//   /slow           "late" after 600 ms        /moved/<code>   redirect to /echo/target?q=1
//   /loop/<n>       302 to /loop/<n+1>          /nowhere        302 without Location
//   /big/<n>        n bytes, with a length      /stream/<n>     n bytes, then the server closes
//   /hang           held until released         /set/<name>     sets cookie <name>=v
//   /to/<port>      307 to /echo on that port (another origin)
//   anything else   the request's Cookie header, "<none>" without one
class Routes {
 public:
  Routes() : server_([this](const RecordedRequest& r) { return Answer(r); }) {}

  HttpTestServer& server() { return server_; }
  [[nodiscard]] std::string Url(std::string_view path) const { return server_.Url(path); }
  [[nodiscard]] RecordedRequest Last() const { return server_.requests().back(); }
  [[nodiscard]] std::size_t Count() const { return server_.requests().size(); }
  // Lets every held /hang request answer.
  void Release() { released_ = true; }

 private:
  CannedResponse Answer(const RecordedRequest& r) {
    const std::string& t = r.target;
    if (t.starts_with("/echo")) return {.body = r.method + " " + r.body};
    if (t == "/teapot") {
      return {.status = 418,
              .reason = "I'm a teapot",
              .headers = {{"X-One", "1"},
                          {"Set-Cookie", "a=1"},
                          {"Set-Cookie", "b=2"},
                          {"Content-Type", "text/plain"}},
              .body = "short and stout"};
    }
    if (t == "/slow") {
      server_.SleepUnlessStopped(milliseconds(600));
      return {.body = "late"};
    }
    if (t.starts_with("/moved/")) {
      return {.status = std::stoi(t.substr(7)),
              .reason = "Moved",
              .headers = {{"Location", "/echo/target?q=1"}}};
    }
    if (t.starts_with("/loop/")) {
      return {.status = 302,
              .reason = "Found",
              .headers = {{"Location", "/loop/" + std::to_string(std::stoi(t.substr(6)) + 1)}}};
    }
    if (t == "/nowhere") return {.status = 302, .reason = "Found", .body = "x"};
    if (t.starts_with("/big/")) return {.body = std::string(std::stoul(t.substr(5)), 'b')};
    if (t.starts_with("/stream/")) {
      return {.raw = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" +
                     std::string(std::stoul(t.substr(8)), 'b')};
    }
    if (t == "/hang") {
      for (int i = 0; i < 1000 && !released_; ++i) server_.SleepUnlessStopped(milliseconds(10));
      return {.body = released_ ? "released" : "gave up"};
    }
    if (t.starts_with("/set/")) return {.headers = {{"Set-Cookie", t.substr(5) + "=v; Path=/"}}};
    if (t.starts_with("/to/")) {
      return {.status = 307,
              .reason = "Moved",
              .headers = {{"Location", "http://127.0.0.1:" + t.substr(4) + "/echo"}}};
    }
    return {.body = r.Header("Cookie").value_or("<none>")};
  }

  std::atomic<bool> released_{false};
  HttpTestServer server_;
};

// An event loop of two threads, as the hub runs it, with its multi.
class AsyncHttp : public ::testing::Test {
 protected:
  Result<HttpResponse> Send(AsyncHttpClient& client, const HttpRequest& request) {
    return RunSync(loop_->io(), client.Do(request));
  }
  std::unique_ptr<CurlAsyncHttpClient> Client(CurlHttpClientOptions options = {}) {
    return std::make_unique<CurlAsyncHttpClient>(multi(), std::move(options));
  }
  CurlMulti& multi() { return CurlMulti::Of(loop_->io()); }
  // Starts a request without waiting for it; the result lands in `out`.
  StartedTask Launch(AsyncHttpClient& client, HttpRequest request, Result<HttpResponse>& out) {
    return StartTask(loop_->io(),
                     [](AsyncHttpClient& c, HttpRequest r, Result<HttpResponse>& o) -> Task<void> {
                       o = co_await c.Do(r);
                     }(client, std::move(request), out));
  }

  // Requests held by the server until Routes::Release, with their outcomes.
  struct Held {
    std::vector<Result<HttpResponse>> results;
    std::vector<StartedTask> tasks;
    void Wait() {
      for (StartedTask& t : tasks) t.Wait();
    }
  };
  // Sends `n` requests for /hang and returns once the server has them all.
  std::unique_ptr<Held> Hold(AsyncHttpClient& client, Routes& routes, std::size_t n) {
    auto held = std::make_unique<Held>();
    held->results.assign(n, Fail("not run"));
    const std::size_t before = routes.Count();
    for (auto& r : held->results) {
      held->tasks.push_back(Launch(client, Req("GET", routes.Url("/hang")), r));
    }
    EXPECT_TRUE(
        testing::WaitUntil([&] { return routes.Count() == before + n; }, milliseconds(5000)));
    return held;
  }

  // Reset only by the test that destroys the loop under running requests.
  std::optional<testing::IoThreads> loop_{std::in_place, 2};
};

// Checks an answer and the request the server received for it.
using Check = std::function<void(const Result<HttpResponse>&, Routes&)>;

struct Case {
  std::string name;
  HttpRequest request;
  Check check;
  CurlHttpClientOptions options = {};
  bool reusable = true;  // may also run on the long-lived client (default options only)
};

Check Arrived(std::string method, std::string body, std::optional<std::string> length) {
  return [=](const Result<HttpResponse>& res, Routes& routes) {
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, method == "HEAD" ? "" : method + " " + body);
    const RecordedRequest got = routes.Last();
    EXPECT_EQ(got.method, method);
    EXPECT_EQ(got.target, "/echo");
    EXPECT_EQ(got.body, body);
    EXPECT_EQ(got.Header("Content-Length"), length);
    // Nothing of libcurl's own choosing: no form Content-Type, no Expect.
    EXPECT_FALSE(got.Header("Content-Type").has_value());
    EXPECT_FALSE(got.Header("Expect").has_value());
  };
}

Check FailsWith(std::string text) {
  return [=](const Result<HttpResponse>& res, Routes&) {
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), text);
  };
}

Check TimesOut(std::string url) {
  return [=](const Result<HttpResponse>& res, Routes&) {
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().Is(ErrorKind::kTimeout)) << res.error().message();
    EXPECT_TRUE(res.error().message().starts_with("Get \"" + url + "\": "))
        << res.error().message();
  };
}

Check BodyOf(std::size_t size) {
  return [=](const Result<HttpResponse>& res, Routes&) {
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->body.size(), size);
  };
}

Check Redirected(std::string method, bool keeps_body) {
  return [=](const Result<HttpResponse>& res, Routes& routes) {
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200);
    const RecordedRequest got = routes.Last();
    EXPECT_EQ(got.target, "/echo/target?q=1");
    EXPECT_EQ(got.method, method);
    EXPECT_EQ(got.body, keeps_body ? "payload" : "");
    EXPECT_EQ(got.Header("Content-Type").has_value(), keeps_body);
    EXPECT_EQ(got.Header("X-Keep"), "1");
  };
}

// The behaviours the blocking client is known for, through the coroutine client. Every case runs
// on a fresh client and, where its options allow, again on one long-lived client whose handles
// carry their last request's state into the next.
TEST_F(AsyncHttp, BehavesLikeTheBlockingClient) {
  Routes routes;
  const std::string closed = std::to_string(testing::FreePort());
  std::string binary;
  for (int i = 0; i < 3000; ++i) binary += static_cast<char>(i % 256);
  // Above 1 MiB libcurl would add "Expect: 100-continue" on its own.
  const std::string big(2 * 1024 * 1024 + 3, 'x');
  const std::string blob(
      "\x00\x01"
      "firmware"
      "\xff",
      11);

  HttpRequest headers = Req("GET", routes.Url("/teapot"));
  headers.headers = {{"X-API-TOKEN", "tok"}, {"X-Multi", "a"}, {"X-Multi", "b"}, {"X-Empty", ""}};
  HttpRequest multipart = Req("PUT", routes.Url("/echo"));
  multipart.multipart = std::vector<MultipartPart>{
      {.name = "mode", .data = "1"},
      {.name = "file",
       .data = blob,
       .filename = "fw.bin",
       .content_type = "application/octet-stream"},
  };
  HttpRequest form = Req("POST", routes.Url("/echo"));
  form.headers = {{"content-type", "text/plain"}};
  SetFormBody(form, {{"pass", "p w"}, {"user", "root"}});
  HttpRequest json = Req("PATCH", routes.Url("/echo"));
  SetJsonBody(json, R"({"id":1})");
  HttpRequest timed = Req("GET", routes.Url("/slow"));
  timed.timeout = milliseconds(150);
  HttpRequest patient = Req("GET", routes.Url("/slow"));
  patient.timeout = milliseconds(5000);
  // Same address, other port: another origin.
  Routes other;
  HttpRequest to_other = Req("GET", routes.Url("/to/" + std::to_string(other.server().port())));
  to_other.headers = {{"Authorization", "Bearer tok"},
                      {"Cookie", "caller=1"},
                      {"X-API-TOKEN", "key"},
                      {"X-Other", "y"}};
  auto redirect = [&](std::string method, int status) {
    HttpRequest r =
        Req(std::move(method), routes.Url("/moved/" + std::to_string(status)), "payload");
    r.headers = {{"Content-Type", "text/plain"}, {"X-Keep", "1"}};
    return r;
  };

  std::vector<Case> cases = {
      {"GET", Req("GET", routes.Url("/echo")), Arrived("GET", "", std::nullopt)},
      {"POST form text", Req("POST", routes.Url("/echo"), "a=1&b=2"),
       Arrived("POST", "a=1&b=2", "7")},
      {"POST empty", Req("POST", routes.Url("/echo")), Arrived("POST", "", "0")},
      {"HEAD after POST", Req("HEAD", routes.Url("/echo")), Arrived("HEAD", "", std::nullopt)},
      {"GET after HEAD", Req("GET", routes.Url("/echo")), Arrived("GET", "", std::nullopt)},
      {"PUT binary", Req("PUT", routes.Url("/echo"), binary), Arrived("PUT", binary, "3000")},
      {"PATCH", Req("PATCH", routes.Url("/echo"), R"({"k":"v"})"),
       Arrived("PATCH", R"({"k":"v"})", "9")},
      {"DELETE after PATCH", Req("DELETE", routes.Url("/echo")),
       Arrived("DELETE", "", std::nullopt)},
      {"DELETE with body", Req("DELETE", routes.Url("/echo"), "gone"),
       Arrived("DELETE", "gone", "4")},
      {"multipart PUT", multipart,
       [&](const Result<HttpResponse>& res, Routes& r) {
         ASSERT_TRUE(res) << res.error().message();
         const RecordedRequest got = r.Last();
         EXPECT_EQ(got.method, "PUT");
         const std::string type = got.Header("Content-Type").value_or("");
         ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
         const std::string b = "--" + type.substr(type.find('=') + 1);
         const std::string expected =
             b + "\r\nContent-Disposition: form-data; name=\"mode\"\r\n\r\n1\r\n" + b +
             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"fw.bin\"\r\n" +
             "Content-Type: application/octet-stream\r\n\r\n" + blob + "\r\n" + b + "--\r\n";
         EXPECT_EQ(got.body, expected);
         EXPECT_EQ(got.Header("Content-Length"), std::to_string(expected.size()));
       }},
      {"GET after multipart", Req("GET", routes.Url("/echo")), Arrived("GET", "", std::nullopt)},
      {"POST above 1 MiB", Req("POST", routes.Url("/echo"), big),
       Arrived("POST", big, std::to_string(big.size()))},
      {"form body", form,
       [](const Result<HttpResponse>& res, Routes& r) {
         ASSERT_TRUE(res) << res.error().message();
         const RecordedRequest got = r.Last();
         EXPECT_EQ(got.Header("Content-Type"), "application/x-www-form-urlencoded");
         EXPECT_EQ(got.HeaderCount("Content-Type"), 1u);
         EXPECT_EQ(got.body, "pass=p+w&user=root");
       }},
      {"json body", json,
       [](const Result<HttpResponse>& res, Routes& r) {
         ASSERT_TRUE(res) << res.error().message();
         const RecordedRequest got = r.Last();
         EXPECT_EQ(got.method, "PATCH");
         EXPECT_EQ(got.Header("Content-Type"), "application/json");
         EXPECT_EQ(got.body, R"({"id":1})");
       }},
      {"headers both ways, status is no error", headers,
       [](const Result<HttpResponse>& res, Routes& r) {
         ASSERT_TRUE(res) << res.error().message();
         EXPECT_EQ(res->status, 418);
         EXPECT_EQ(res->body, "short and stout");
         EXPECT_EQ(res->Header("x-one"), "1");
         EXPECT_EQ(res->Header("CONTENT-TYPE"), "text/plain");
         int cookies = 0;
         for (const auto& [n, v] : res->headers) cookies += n == "Set-Cookie";
         EXPECT_EQ(cookies, 2);
         const RecordedRequest got = r.Last();
         EXPECT_EQ(got.Header("x-api-token"), "tok");
         EXPECT_EQ(got.HeaderCount("X-Multi"), 2u);
         EXPECT_EQ(got.Header("X-Empty"), "");
         EXPECT_EQ(got.Header("Accept-Encoding"), "gzip");
       }},
      {"client time-out",
       Req("GET", routes.Url("/slow")),
       TimesOut(routes.Url("/slow")),
       {.timeout = milliseconds(150)},
       false},
      {"request time-out, client without", timed, TimesOut(routes.Url("/slow"))},
      {"request allows more than the client",
       patient,
       [](const Result<HttpResponse>& res, Routes&) {
         ASSERT_TRUE(res) << res.error().message();
         EXPECT_EQ(res->body, "late");
       },
       {.timeout = milliseconds(150)},
       false},
      {"transport error names method and URL but no secret",
       Req("PATCH", "http://admin:hunter2@127.0.0.1:" + closed + "/x", "{}"),
       [&](const Result<HttpResponse>& res, Routes&) {
         ASSERT_FALSE(res);
         const std::string& msg = res.error().message();
         EXPECT_TRUE(msg.starts_with("Patch \"http://admin:***@127.0.0.1:" + closed + "/x\": "))
             << msg;
         EXPECT_FALSE(Contains(msg, "hunter2"));
         EXPECT_FALSE(Contains(msg, "digestpw"));
         EXPECT_FALSE(res.error().Is(ErrorKind::kTimeout));
       },
       {.digest = DigestCredentials{"root", "digestpw"}},
       false},
      {"scheme other than http", Req("GET", "ftp://127.0.0.1:" + closed + "/x"),
       [](const Result<HttpResponse>& res, Routes&) {
         ASSERT_FALSE(res);
         EXPECT_TRUE(res.error().message().starts_with("Get \"ftp://")) << res.error().message();
       }},
      {"GET 301", redirect("GET", 301), Redirected("GET", false)},
      {"POST 301", redirect("POST", 301), Redirected("GET", false)},
      {"POST 302", redirect("POST", 302), Redirected("GET", false)},
      {"PATCH 303", redirect("PATCH", 303), Redirected("GET", false)},
      {"DELETE 302", redirect("DELETE", 302), Redirected("GET", false)},
      {"PUT 307", redirect("PUT", 307), Redirected("PUT", true)},
      {"POST 308", redirect("POST", 308), Redirected("POST", true)},
      {"caller credentials stay with their host", to_other,
       [&](const Result<HttpResponse>& res, Routes& r) {
         ASSERT_TRUE(res) << res.error().message();
         EXPECT_EQ(r.Last().Header("Authorization"), "Bearer tok");
         const RecordedRequest got = other.Last();
         EXPECT_FALSE(got.Header("Authorization").has_value());
         EXPECT_FALSE(got.Header("X-API-TOKEN").has_value());
         // The jar's own cookies for the host may go along (ports do not matter to cookies).
         EXPECT_FALSE(Contains(got.Header("Cookie").value_or(""), "caller=1"));
         EXPECT_EQ(got.Header("X-Other"), "y");
       }},
      {"redirect limit", Req("POST", routes.Url("/loop/0")),
       FailsWith("Post \"/loop/11\": stopped after 10 redirects")},
      {"redirect without Location", Req("GET", routes.Url("/nowhere")),
       [](const Result<HttpResponse>& res, Routes&) {
         ASSERT_TRUE(res) << res.error().message();
         EXPECT_EQ(res->status, 302);
         EXPECT_EQ(res->body, "x");
       }},
  };

  // Bodies against a cap of 1000 bytes, with a declared length (/big) and without (/stream).
  for (auto [path, refused] : {std::pair{"/big/1001", true},
                               {"/stream/5000", true},
                               {"/big/1000", false},
                               {"/stream/1000", false}}) {
    const std::string url = routes.Url(path);
    cases.push_back(
        {std::string("cap of 1000 bytes, ") + path,
         Req("GET", url),
         refused ? FailsWith("Get \"" + url + "\": response body exceeds the limit of 1000 bytes")
                 : BodyOf(1000),
         {.max_body_bytes = 1000},
         false});
  }
  // Header lines that would split the request never leave, and the error keeps the value out.
  for (const HttpHeader& h : std::vector<HttpHeader>{{"X-Token", "secret\r\nX-Injected: 1"},
                                                     {"X-Token", "sec\nret"},
                                                     {"Bad Name", "v"},
                                                     {"", "v"}}) {
    HttpRequest r = Req("GET", routes.Url("/never"));
    r.headers = {h};
    cases.push_back(
        {"refused header " + h.first, r, [](const Result<HttpResponse>& res, Routes& rt) {
           ASSERT_FALSE(res);
           EXPECT_FALSE(Contains(res.error().message(), "sec")) << res.error().message();
           EXPECT_TRUE(Contains(res.error().message(), "invalid header field"));
           for (const RecordedRequest& got : rt.server().requests()) {
             EXPECT_NE(got.target, "/never");
           }
         }});
  }

  auto shared = Client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto fresh = Client(c.options);
      EXPECT_EQ(fresh->timeout(), c.options.timeout);
      c.check(Send(*fresh, c.request), routes);
    }
    if (c.reusable) {
      SCOPED_TRACE("on the long-lived client");
      c.check(Send(*shared, c.request), routes);
    }
  }
}

TEST_F(AsyncHttp, LoopbackBypassesEnvironmentProxy) {
  Routes routes;
  const std::string dead = "http://127.0.0.1:" + std::to_string(testing::FreePort());
  ::setenv("http_proxy", dead.c_str(), 1);
  auto client = Client();
  auto res = Send(*client, Req("GET", routes.Url("/echo")));
  ::unsetenv("http_proxy");
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "GET ");
}

// A host name goes through libcurl's resolver thread, whose wake-up pipe the loop watches without
// owning it. Runs where this machine's own name maps to 127.0.0.1 only.
TEST_F(AsyncHttp, HostNamesAreResolvedOffTheLoop) {
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &found) != 0)
    GTEST_SKIP() << name << " does not resolve";
  bool loopback_only = found != nullptr;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    loopback_only = loopback_only && in->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  }
  ::freeaddrinfo(found);
  if (!loopback_only) GTEST_SKIP() << name << " is not 127.0.0.1 here";

  Routes routes;
  auto client = Client();
  const std::string url =
      "http://" + std::string(name) + ":" + std::to_string(routes.server().port()) + "/echo";
  for (int i = 0; i < 3; ++i) {
    auto res = Send(*client, Req("GET", url));
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->body, "GET ");
  }
  EXPECT_EQ(multi().connections_opened(), 1u);
}

TEST_F(AsyncHttp, CookieJarIsPerClientUntilReset) {
  Routes routes;
  auto client = Client();
  auto other = Client();
  ASSERT_TRUE(Send(*client, Req("POST", routes.Url("/set/session"))));
  for (int i = 0; i < 2; ++i) {
    auto with = Send(*client, Req("GET", routes.Url("/read")));
    ASSERT_TRUE(with);
    EXPECT_EQ(with->body, "session=v");
  }
  auto foreign = Send(*other, Req("GET", routes.Url("/read")));
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->body, "<none>");

  client->ResetCookies();
  auto after = Send(*client, Req("GET", routes.Url("/read")));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "<none>");
}

TEST_F(AsyncHttp, ConcurrentRequestsShareTheJarAndDoNotWaitForEachOther) {
  Routes routes;
  auto client = Client();
  // A request held by the server must not hold up the others.
  auto hung = Hold(*client, routes, 1);
  std::vector<Result<HttpResponse>> results(8, Fail("not run"));
  std::vector<HttpRequest> requests;
  for (int i = 0; i < 8; ++i)
    requests.push_back(Req("GET", routes.Url("/set/k" + std::to_string(i))));
  std::vector<StartedTask> tasks;
  for (int i = 0; i < 8; ++i) tasks.push_back(Launch(*client, requests[i], results[i]));
  for (StartedTask& t : tasks) t.Wait();
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().message();
  EXPECT_FALSE(hung->tasks[0].done());

  auto res = Send(*client, Req("GET", routes.Url("/read")));
  ASSERT_TRUE(res);
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(Contains(res->body, "k" + std::to_string(i) + "=v")) << res->body;
  }
  routes.Release();
  hung->Wait();
  ASSERT_TRUE(hung->results[0]) << hung->results[0].error().message();
  EXPECT_EQ(hung->results[0]->body, "released");
}

TEST_F(AsyncHttp, KeptAliveConnectionIsReusedAndTheCacheIsBounded) {
  Routes routes;
  auto client = Client();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Send(*client, Req("GET", routes.Url("/echo"))));
  EXPECT_EQ(multi().connections_opened(), 1u);
  EXPECT_EQ(multi().connections(), 1u);
  EXPECT_GE(multi().connection_cache_size(), 16u);

  // Six at once need six connections; only two stay once they are over.
  multi().SetConnectionCacheSize(2);
  auto held = Hold(*client, routes, 6);
  EXPECT_EQ(multi().connections(), 6u);
  EXPECT_EQ(multi().transfers(), 6u);
  routes.Release();
  held->Wait();
  for (const auto& r : held->results) EXPECT_TRUE(r) << r.error().message();
  EXPECT_EQ(multi().transfers(), 0u);
  EXPECT_EQ(multi().connections(), 2u);
}

// Every socket of the process is close-on-exec: a child started by the hub inherits no miner
// connection.
TEST_F(AsyncHttp, ConnectionsAreCloseOnExec) {
  Routes routes;
  auto client = Client();
  auto held = Hold(*client, routes, 1);
  ASSERT_EQ(multi().connections(), 1u);
  int sockets = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  ASSERT_NE(dir, nullptr);
  while (dirent* e = ::readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    struct stat st {};
    if (e->d_name[0] == '.' || fd == ::dirfd(dir) || ::fstat(fd, &st) != 0 ||
        !S_ISSOCK(st.st_mode)) {
      continue;
    }
    ++sockets;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
  }
  ::closedir(dir);
  EXPECT_GE(sockets, 2);  // at least the client's connection and the server's side of it
  routes.Release();
  held->Wait();
}

TEST_F(AsyncHttp, CancelledRequestLeavesTheMultiAndTheClientWorks) {
  Routes routes;
  auto client = Client();
  auto held = Hold(*client, routes, 1);
  ASSERT_EQ(multi().transfers(), 1u);

  held->tasks[0].Cancel();
  held->Wait();
  const Result<HttpResponse>& hung = held->results[0];
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().message(), "Get \"" + routes.Url("/hang") + "\": context canceled");
  EXPECT_TRUE(hung.error().Is(ErrorKind::kCanceled));
  EXPECT_EQ(multi().transfers(), 0u);
  // A half-read connection cannot be reused: it is closed, not cached.
  EXPECT_EQ(multi().connections(), 0u);

  routes.Release();
  auto next = Send(*client, Req("GET", routes.Url("/echo")));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->body, "GET ");
}

TEST_F(AsyncHttp, ClientMayGoWhileItsRequestsRun) {
  Routes routes;
  auto client = Client();
  auto held = Hold(*client, routes, 3);
  client.reset();
  routes.Release();
  held->Wait();
  for (const auto& r : held->results) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "released");
  }
}

// The loop goes away (as at exit) with requests in flight: their handles leave the multi, their
// coroutines are destroyed without resuming, and nothing is touched afterwards.
TEST_F(AsyncHttp, LoopDestroyedWithRequestsInFlight) {
  Routes routes;
  auto client = Client();
  auto held = Hold(*client, routes, 4);
  ASSERT_EQ(multi().transfers(), 4u);
  held->tasks.clear();  // a task must not outlive its loop
  client.reset();
  loop_.reset();
  routes.Release();
  for (const auto& r : held->results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "not run");
  }
}

}  // namespace
}  // namespace velmora::util
