// The server's lifetime and connection handling: keep-alive, refusals, faults in handlers,
// graceful close and the fatal paths.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

#include "server/command.hpp"
#include "server/server_fixture.hpp"

namespace velmora::server {
namespace {

using namespace std::chrono_literals;
using velmora::testing::BuildRequest;
using velmora::testing::RawHttpConnection;

// A gate the fake cloud waits at, so a request can be held in flight.
class Latch {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST_F(ServerTest, ListensAndKeepsAConnectionForSeveralRequests) {
  EXPECT_TRUE(velmora::testing::CanConnect("127.0.0.1", port_));
  RawHttpConnection c(port_);
  ASSERT_TRUE(c.connected());
  for (int i = 0; i < 3; ++i) {
    auto reply = c.Exchange(BuildRequest("GET", "/"));
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->status, 200);
    EXPECT_FALSE(reply->Header("Connection") == "close");
  }
  // A client that asks to close gets its answer and then the end of the connection.
  auto last = c.Exchange(BuildRequest("GET", "/", "", {{"Connection", "close"}}));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, 200);
  EXPECT_TRUE(c.WaitClosed(5s));
}

TEST_F(ServerTest, BodiesAboveOneMebibyteAreRefusedWithoutBeingRead) {
  auto headers = KeyHeader();
  const std::string at_limit_body = R"({"token":"k"})" + std::string(kMaxRequestBody - 13, ' ');
  ASSERT_EQ(at_limit_body.size(), kMaxRequestBody);
  auto ok = Http("POST", "/api/v1/devices/authorization", at_limit_body);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200) << ok->body;

  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      // Announced length too large: refused before a byte of the body is sent.
      {"content length", "POST /api/v1/config/update HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                             std::to_string(kMaxRequestBody + 1) + "\r\n\r\n"},
      {"expect continue",
       "POST /api/v1/config/update HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
       "Content-Length: 5000000\r\n\r\n"},
      // Chunked: refused once the chunks pass the limit.
      {"chunked",
       "POST /api/v1/config/update HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
           std::string("100001\r\n") + std::string(0x100001, 'a') + "\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpConnection conn(port_);
    ASSERT_TRUE(conn.Send(c.request));
    auto reply = conn.Read(10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413);
    EXPECT_EQ(reply->Header("Connection"), "close");
    EXPECT_TRUE(conn.WaitClosed(5s));
  }
  // The settings were never touched and no restart was asked for.
  EXPECT_FALSE(RestartChannel().ReceiveFor(100ms).has_value());
}

TEST_F(ServerTest, MalformedRequestsGetA400AndTheConnectionCloses) {
  for (const char* raw : {"GARBAGE\r\n\r\n", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
                          "GET * HTTP/1.1\r\nHost: x\r\n\r\n"}) {
    SCOPED_TRACE(raw);
    RawHttpConnection c(port_);
    auto reply = c.Exchange(raw);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_TRUE(c.WaitClosed(5s));
  }
  auto after = Http("GET", "/");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST_F(ServerTest, AThrowingHandlerDropsOnlyItsOwnRequest) {
  fake_->authorization = [](const std::string&) -> Result<AuthorizationResult> {
    throw std::runtime_error("cloud exploded");
  };
  RawHttpConnection c(port_);
  ASSERT_TRUE(c.Send(BuildRequest("POST", "/api/v1/devices/authorization", R"({"token":"k"})")));
  EXPECT_FALSE(c.Read(5s).has_value());
  EXPECT_TRUE(c.WaitClosed(5s));
  EXPECT_EQ(Messages("ERROR", "http: panic serving 127.0.0.1:").size(), 1u);

  // A store query that cannot run is the same kind of fault.
  auto headers = KeyHeader();
  RawDb(DbPath()).Exec("DROP TABLE configs");
  RawHttpConnection c2(port_);
  ASSERT_TRUE(c2.Send(BuildRequest("GET", "/api/v1/config", "", headers)));
  EXPECT_FALSE(c2.Read(5s).has_value());

  // The server goes on serving.
  auto reply = Http("GET", "/api/v1/list_tokens", "", headers);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

TEST_F(ServerTest, CloseFinishesARequestInFlightAndClosesIdleConnections) {
  Latch cloud;
  std::atomic<bool> in_cloud{false};
  fake_->authorization = [&](const std::string&) -> Result<AuthorizationResult> {
    in_cloud = true;
    cloud.Wait();
    return AuthorizationResult{"Authorization successful.", "Farm"};
  };
  // An idle keep-alive connection that has already been served once.
  RawHttpConnection idle(port_);
  ASSERT_TRUE(idle.Exchange(BuildRequest("GET", "/")));
  // A request waiting on the cloud.
  RawHttpConnection busy(port_);
  ASSERT_TRUE(busy.Send(BuildRequest("POST", "/api/v1/devices/authorization", R"({"token":"k"})")));
  ASSERT_TRUE(velmora::testing::WaitUntil([&] { return in_cloud.load(); }, 5s));

  auto closed = std::async(std::launch::async, [&] { Stop(); });
  // The idle one is closed while the busy one is still being handled.
  EXPECT_TRUE(idle.WaitClosed(5s));
  EXPECT_EQ(closed.wait_for(200ms), std::future_status::timeout);
  // No new connections are taken any more.
  EXPECT_TRUE(velmora::testing::WaitUntil(
      [&] { return !velmora::testing::CanConnect("127.0.0.1", port_); }, 5s));

  cloud.Open();
  auto reply = busy.Read(5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->Header("Connection"), "close");
  EXPECT_TRUE(busy.WaitClosed(5s));
  EXPECT_EQ(closed.wait_for(5s), std::future_status::ready);
}

TEST_F(ServerTest, RunsAgainOnAnotherPortAfterClose) {
  const int old_port = port_;
  Stop();
  Start();
  EXPECT_NE(port_, 0);
  auto reply = Http("GET", "/");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  if (port_ != old_port) {
    EXPECT_FALSE(velmora::testing::CanConnect("127.0.0.1", old_port));
  }
}

// Writes the log to standard error, where a death test can see it.
class StderrWriter : public logger::Writer {
 public:
  void Write(std::string_view line) override {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
};

TEST(ServerDeathTest, APortInUseIsFatalWithTheListenError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  socklen_t len = sizeof sa;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  EXPECT_EXIT(
      {
        logger::InitLoggerWith(logger::Level::kDebug, "v1.8.0", std::make_shared<StderrWriter>());
        server::Run(address);
      },
      ::testing::ExitedWithCode(1),
      // A re-run child binds a port of its own, so only the shape of the address is fixed.
      "\\[FATAL\\].*listen tcp 127\\.0\\.0\\.1:[0-9]+: bind: address already in use");
  ::close(holder);
}

TEST(ServerDeathTest, AShutdownPastItsDeadlineIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        logger::InitLoggerWith(logger::Level::kDebug, "v1.8.0", std::make_shared<StderrWriter>());
        auto fake = std::make_shared<velmora::testing::FakeServerTransport>();
        std::atomic<bool> in_cloud{false};
        fake->authorization = [&](const std::string&) -> Result<AuthorizationResult> {
          in_cloud = true;
          std::this_thread::sleep_for(60s);
          return Fail("late");
        };
        SetServerTransport(fake);
        const int port = velmora::testing::FreePort();
        server::Run("127.0.0.1:" + std::to_string(port));
        std::thread([port] {
          (void)velmora::testing::HttpOnce(port, "POST", "/api/v1/devices/authorization",
                                           R"({"token":"k"})");
        }).detach();
        velmora::testing::WaitUntil([&] { return in_cloud.load(); }, 10s);
        server::Close();
      },
      ::testing::ExitedWithCode(1), "\\[FATAL\\].*Server Shutdown: context deadline exceeded");
}

}  // namespace
}  // namespace velmora::server
