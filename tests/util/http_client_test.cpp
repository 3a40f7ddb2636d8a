#include "util/http_client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "support/http_test_server.hpp"

namespace velmora::util {
namespace {

using std::chrono::milliseconds;
using testing::CannedResponse;
using testing::HttpTestServer;
using testing::RecordedRequest;

CannedResponse Echo(const RecordedRequest& r) {
  return {.body = r.method + " " + r.body};
}

// A loopback port with nothing listening on it.
uint16_t ClosedPort() {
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

HttpRequest Req(std::string method, std::string url, std::string body = {}) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

struct MethodCase {
  std::string method;
  std::string body;
  std::optional<std::string> content_length;  // as it must arrive
};

TEST(CurlHttpClient, MethodsAndBodiesArriveExactly) {
  std::string binary;
  for (int i = 0; i < 3000; ++i) binary += static_cast<char>(i % 256);
  // Above 1 MiB libcurl would add "Expect: 100-continue" on its own.
  const std::string big(2 * 1024 * 1024 + 3, 'x');
  const std::vector<MethodCase> cases = {
      {"GET", "", std::nullopt},
      {"POST", "a=1&b=2", "7"},
      {"POST", "", "0"},
      {"PUT", binary, "3000"},
      {"PATCH", R"({"k":"v"})", "9"},
      {"DELETE", "", std::nullopt},
      {"DELETE", "gone", "4"},
      {"POST", big, std::to_string(big.size())},
  };
  HttpTestServer server(Echo);
  CurlHttpClient client;
  for (const MethodCase& c : cases) {
    SCOPED_TRACE(c.method + " with " + std::to_string(c.body.size()) + " bytes");
    auto res = client.Do(Req(c.method, server.Url("/m"), c.body));
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, c.method + " " + c.body);
    const RecordedRequest got = server.requests().back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, "/m");
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.Header("Content-Length"), c.content_length);
    // Nothing of libcurl's own choosing: no form Content-Type, no Expect.
    EXPECT_FALSE(got.Header("Content-Type").has_value());
    EXPECT_FALSE(got.Header("Expect").has_value());
  }
}

TEST(CurlHttpClient, HeadersBothWaysAndStatusIsNotAnError) {
  HttpTestServer server([](const RecordedRequest&) {
    return CannedResponse{.status = 418,
                          .reason = "I'm a teapot",
                          .headers = {{"X-One", "1"},
                                      {"Set-Cookie", "a=1"},
                                      {"Set-Cookie", "b=2"},
                                      {"Content-Type", "text/plain"}},
                          .body = "short and stout"};
  });
  CurlHttpClient client;
  HttpRequest req = Req("GET", server.Url("/h?x=1"));
  req.headers = {{"X-API-TOKEN", "tok"}, {"X-Multi", "a"}, {"X-Multi", "b"}, {"X-Empty", ""}};
  auto res = client.Do(req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 418);
  EXPECT_EQ(res->body, "short and stout");
  EXPECT_EQ(res->Header("x-one"), "1");
  EXPECT_EQ(res->Header("CONTENT-TYPE"), "text/plain");
  EXPECT_FALSE(res->Header("X-Missing").has_value());
  int cookies = 0;
  for (const auto& [n, v] : res->headers) cookies += n == "Set-Cookie";
  EXPECT_EQ(cookies, 2);

  const RecordedRequest got = server.requests().back();
  EXPECT_EQ(got.target, "/h?x=1");
  EXPECT_EQ(got.Header("x-api-token"), "tok");
  EXPECT_EQ(got.HeaderCount("X-Multi"), 2u);
  EXPECT_EQ(got.Header("X-Empty"), "");
  EXPECT_EQ(got.Header("Accept-Encoding"), "gzip");
}

TEST(CurlHttpClient, RefusesHeadersThatWouldSplitTheRequest) {
  HttpTestServer server(Echo);
  CurlHttpClient client;
  const std::vector<HttpHeader> bad = {{"X-Token", "secret\r\nX-Injected: 1"},
                                       {"X-Token", "sec\nret"},
                                       {"Bad Name", "v"},
                                       {"", "v"}};
  for (const HttpHeader& h : bad) {
    HttpRequest req = Req("GET", server.Url("/"));
    req.headers = {h};
    auto res = client.Do(req);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message().find("secret"), std::string::npos) << res.error().message();
    EXPECT_NE(res.error().message().find("invalid header field"), std::string::npos);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(CurlHttpClient, CookiesPersistPerClientUntilReset) {
  HttpTestServer server([](const RecordedRequest& r) {
    if (r.target == "/login") {
      return CannedResponse{.headers = {{"Set-Cookie", "session=abc; Path=/"}}};
    }
    return CannedResponse{.body = r.Header("Cookie").value_or("<none>")};
  });
  CurlHttpClient client;
  CurlHttpClient other;
  ASSERT_TRUE(client.Do(Req("POST", server.Url("/login"))));

  auto with = client.Do(Req("GET", server.Url("/data")));
  ASSERT_TRUE(with);
  EXPECT_EQ(with->body, "session=abc");
  auto again = client.Do(Req("GET", server.Url("/data")));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "session=abc");

  auto foreign = other.Do(Req("GET", server.Url("/data")));
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->body, "<none>");

  client.ResetCookies();
  auto after = client.Do(Req("GET", server.Url("/data")));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "<none>");
}

TEST(CurlHttpClient, CookieSetConcurrentlyIsKeptOnce) {
  HttpTestServer server([](const RecordedRequest& r) {
    if (r.target.starts_with("/set")) {
      return CannedResponse{.headers = {{"Set-Cookie", "k" + r.target.substr(4) + "=v; Path=/"}}};
    }
    return CannedResponse{.body = r.Header("Cookie").value_or("")};
  });
  CurlHttpClient client;
  std::vector<std::future<bool>> done;
  for (int i = 0; i < 8; ++i) {
    done.push_back(std::async(std::launch::async, [&, i] {
      return client.Do(Req("GET", server.Url("/set" + std::to_string(i)))).has_value();
    }));
  }
  for (auto& f : done) EXPECT_TRUE(f.get());
  auto res = client.Do(Req("GET", server.Url("/read")));
  ASSERT_TRUE(res);
  for (int i = 0; i < 8; ++i) {
    EXPECT_NE(res->body.find("k" + std::to_string(i) + "=v"), std::string::npos) << res->body;
  }
}

struct TimeoutCase {
  const char* name;
  milliseconds client;
  std::optional<milliseconds> request;
  bool times_out;
};

TEST(CurlHttpClient, TimeOutsAreMarkedAndRequestsMayOverride) {
  HttpTestServer* self = nullptr;
  HttpTestServer sleepy([&](const RecordedRequest&) {
    self->SleepUnlessStopped(milliseconds(600));
    return CannedResponse{.body = "late"};
  });
  self = &sleepy;
  const std::vector<TimeoutCase> cases = {
      {"client limit", milliseconds(150), std::nullopt, true},
      {"request limit, client without", milliseconds(0), milliseconds(150), true},
      {"request allows more than client", milliseconds(150), milliseconds(5000), false},
  };
  for (const TimeoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    CurlHttpClient client(CurlHttpClientOptions{.timeout = c.client});
    EXPECT_EQ(client.timeout(), c.client);
    HttpRequest req = Req("GET", sleepy.Url("/slow"));
    req.timeout = c.request;
    auto res = client.Do(req);
    if (c.times_out) {
      ASSERT_FALSE(res);
      EXPECT_TRUE(res.error().Is(ErrorKind::kTimeout));
      EXPECT_EQ(res.error().message().rfind("Get \"" + sleepy.Url("/slow") + "\": ", 0), 0u)
          << res.error().message();
    } else {
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(res->body, "late");
    }
  }
}

TEST(CurlHttpClient, TransportErrorsNameMethodAndUrlButNoSecrets) {
  const std::string port = std::to_string(ClosedPort());
  CurlHttpClient client(CurlHttpClientOptions{.digest = DigestCredentials{"root", "digestpw"}});
  auto res = client.Do(Req("PATCH", "http://admin:hunter2@127.0.0.1:" + port + "/x", "{}"));
  ASSERT_FALSE(res);
  const std::string& msg = res.error().message();
  EXPECT_EQ(msg.rfind("Patch \"http://admin:***@127.0.0.1:" + port + "/x\": ", 0), 0u) << msg;
  EXPECT_EQ(msg.find("hunter2"), std::string::npos);
  EXPECT_EQ(msg.find("digestpw"), std::string::npos);
  EXPECT_FALSE(res.error().Is(ErrorKind::kTimeout));

  auto bad = client.Do(Req("GET", "ftp://127.0.0.1:" + port + "/x"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("Get \"ftp://", 0), 0u) << bad.error().message();
}

struct CapCase {
  const char* name;
  std::size_t body_size;
  bool with_length;  // false: the body runs until the server closes
  bool refused;
};

TEST(CurlHttpClient, BodiesAboveTheCapAreRefused) {
  const std::vector<CapCase> cases = {
      {"declared length above cap", 1001, true, true},
      {"undeclared length above cap", 5000, false, true},
      {"exactly the cap", 1000, true, false},
      {"undeclared, exactly the cap", 1000, false, false},
  };
  for (const CapCase& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server([&](const RecordedRequest&) {
      std::string body(c.body_size, 'b');
      if (c.with_length) return CannedResponse{.body = body};
      return CannedResponse{.raw = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body};
    });
    CurlHttpClient client(CurlHttpClientOptions{.max_body_bytes = 1000});
    auto res = client.Do(Req("GET", server.Url("/big")));
    if (c.refused) {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().message(), "Get \"" + server.Url("/big") +
                                           "\": response body exceeds the limit of 1000 bytes");
    } else {
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(res->body.size(), c.body_size);
    }
  }
  EXPECT_EQ(CurlHttpClientOptions{}.max_body_bytes, std::size_t{64} * 1024 * 1024);
}

TEST(CurlHttpClient, MultipartPartsArrive) {
  HttpTestServer server(Echo);
  CurlHttpClient client;
  HttpRequest req = Req("POST", server.Url("/upload"));
  const std::string blob(
      "\x00\x01"
      "firmware"
      "\xff",
      11);
  req.multipart = std::vector<MultipartPart>{
      {.name = "mode", .data = "1"},
      {.name = "file",
       .data = blob,
       .filename = "fw.bin",
       .content_type = "application/octet-stream"},
  };
  auto res = client.Do(req);
  ASSERT_TRUE(res) << res.error().message();
  const RecordedRequest got = server.requests().back();
  EXPECT_EQ(got.method, "POST");
  const std::string type = got.Header("Content-Type").value_or("");
  ASSERT_EQ(type.rfind("multipart/form-data; boundary=", 0), 0u) << type;
  const std::string boundary = type.substr(type.find('=') + 1);
  const std::string expected =
      "--" + boundary + "\r\n" + "Content-Disposition: form-data; name=\"mode\"\r\n\r\n1\r\n" +
      "--" + boundary + "\r\n" +
      "Content-Disposition: form-data; name=\"file\"; filename=\"fw.bin\"\r\n" +
      "Content-Type: application/octet-stream\r\n\r\n" + blob + "\r\n" + "--" + boundary + "--\r\n";
  EXPECT_EQ(got.body, expected);
  EXPECT_EQ(got.Header("Content-Length"), std::to_string(expected.size()));
}

TEST(HttpBodies, FormAndJsonHelpers) {
  EXPECT_EQ(FormEncode({{"b", "2"}, {"a", "x y"}, {"a", "&="}, {"c", "é~_.-"}}),
            "a=x+y&a=%26%3D&b=2&c=%C3%A9~_.-");
  EXPECT_EQ(FormEncode({}), "");

  HttpTestServer server(Echo);
  CurlHttpClient client;
  HttpRequest form = Req("POST", server.Url("/form"));
  form.headers = {{"content-type", "text/plain"}};
  SetFormBody(form, {{"pass", "p w"}, {"user", "root"}});
  ASSERT_TRUE(client.Do(form));
  RecordedRequest got = server.requests().back();
  EXPECT_EQ(got.Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(got.HeaderCount("Content-Type"), 1u);
  EXPECT_EQ(got.body, "pass=p+w&user=root");

  HttpRequest json = Req("PATCH", server.Url("/json"));
  SetJsonBody(json, R"({"id":1})");
  ASSERT_TRUE(client.Do(json));
  got = server.requests().back();
  EXPECT_EQ(got.method, "PATCH");
  EXPECT_EQ(got.Header("Content-Type"), "application/json");
  EXPECT_EQ(got.body, R"({"id":1})");
}

struct RedirectCase {
  std::string method;
  int status;
  std::string then_method;
  bool keeps_body;
};

TEST(CurlHttpClient, RedirectsFollowGoRules) {
  const std::vector<RedirectCase> cases = {
      {"GET", 301, "GET", false},   {"POST", 301, "GET", false},   {"POST", 302, "GET", false},
      {"PATCH", 303, "GET", false}, {"DELETE", 302, "GET", false}, {"PUT", 307, "PUT", true},
      {"POST", 308, "POST", true},
  };
  int status = 0;
  HttpTestServer server([&](const RecordedRequest& r) {
    if (r.target == "/start") {
      return CannedResponse{
          .status = status, .reason = "Moved", .headers = {{"Location", "/target?q=1"}}};
    }
    return Echo(r);
  });
  CurlHttpClient client;
  for (const RedirectCase& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.status));
    status = c.status;
    HttpRequest req = Req(c.method, server.Url("/start"), "payload");
    req.headers = {{"Content-Type", "text/plain"}, {"X-Keep", "1"}};
    auto res = client.Do(req);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200);
    const RecordedRequest got = server.requests().back();
    EXPECT_EQ(got.target, "/target?q=1");
    EXPECT_EQ(got.method, c.then_method);
    EXPECT_EQ(got.body, c.keeps_body ? "payload" : "");
    EXPECT_EQ(got.Header("Content-Type").has_value(), c.keeps_body);
    EXPECT_EQ(got.Header("X-Keep"), "1");
  }
}

TEST(CurlHttpClient, RedirectLimitAndRedirectWithoutLocation) {
  HttpTestServer server([](const RecordedRequest& r) {
    if (r.target == "/nowhere")
      return CannedResponse{.status = 302, .reason = "Found", .body = "x"};
    int n = std::stoi(r.target.substr(6));
    return CannedResponse{.status = 302,
                          .reason = "Found",
                          .headers = {{"Location", "/loop/" + std::to_string(n + 1)}}};
  });
  CurlHttpClient client;
  auto res = client.Do(Req("POST", server.Url("/loop/0")));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "Post \"/loop/11\": stopped after 10 redirects");
  EXPECT_EQ(server.requests().size(), 11u);

  auto bare = client.Do(Req("GET", server.Url("/nowhere")));
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(bare->status, 302);
  EXPECT_EQ(bare->body, "x");
}

TEST(CurlHttpClient, CallerCredentialsStayWithTheirHost) {
  HttpTestServer target(Echo);
  HttpTestServer origin([&](const RecordedRequest&) {
    // Same address, other port: another origin.
    return CannedResponse{
        .status = 307, .reason = "Moved", .headers = {{"Location", target.Url("/t")}}};
  });
  CurlHttpClient client;
  HttpRequest req = Req("GET", origin.Url("/s"));
  req.headers = {
      {"Authorization", "Bearer tok"}, {"Cookie", "a=1"}, {"X-API-TOKEN", "key"}, {"X-Other", "y"}};
  ASSERT_TRUE(client.Do(req));
  const RecordedRequest got = target.requests().back();
  EXPECT_FALSE(got.Header("Authorization").has_value());
  EXPECT_FALSE(got.Header("Cookie").has_value());
  EXPECT_FALSE(got.Header("X-API-TOKEN").has_value());
  EXPECT_EQ(got.Header("X-Other"), "y");
  EXPECT_EQ(origin.requests().back().Header("Authorization"), "Bearer tok");
}

TEST(CurlHttpClient, HungRequestDoesNotHoldUpOthers) {
  std::atomic<bool> fast_done{false};
  HttpTestServer* self = nullptr;
  HttpTestServer server([&](const RecordedRequest& r) {
    if (r.target == "/hang") {
      // Held until the other request has completed (or 10 s pass).
      for (int i = 0; i < 1000 && !fast_done; ++i) self->SleepUnlessStopped(milliseconds(10));
      return CannedResponse{.body = fast_done ? "released" : "gave up"};
    }
    return CannedResponse{.body = "fast"};
  });
  self = &server;
  CurlHttpClient client;
  auto hung =
      std::async(std::launch::async, [&] { return client.Do(Req("GET", server.Url("/hang"))); });
  while (server.requests().empty()) std::this_thread::sleep_for(milliseconds(5));
  auto fast = client.Do(Req("GET", server.Url("/fast")));
  fast_done = true;
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->body, "fast");
  auto slow = hung.get();
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->body, "released");
}

TEST(CurlHttpClient, LoopbackBypassesEnvironmentProxy) {
  HttpTestServer server(Echo);
  const std::string dead = "http://127.0.0.1:" + std::to_string(ClosedPort());
  ::setenv("http_proxy", dead.c_str(), 1);
  CurlHttpClient client;
  auto res = client.Do(Req("GET", server.Url("/p")));
  ::unsetenv("http_proxy");
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "GET ");
}

TEST(CurlHttpClient, GlobalInitIsIdempotent) {
  EXPECT_TRUE(InitCurlGlobal());
  EXPECT_TRUE(InitCurlGlobal());
}

}  // namespace
}  // namespace velmora::util
