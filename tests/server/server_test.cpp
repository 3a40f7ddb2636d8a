// The server's lifetime and connection handling: keep-alive, refusals, faults in handlers,
// graceful close and the fatal paths.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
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
  auto ok = Http("POST", "/api/v1/devices/authorization", at_limit_body, headers);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200) << ok->body;

  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      // Announced length too large: refused before a byte of the body is sent.
      {"content length",
       "POST /api/v1/config/update HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
           std::to_string(kMaxRequestBody + 1) + "\r\n\r\n"},
      {"expect continue",
       "POST /api/v1/config/update HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
       "Content-Length: 5000000\r\n\r\n"},
      // Chunked: refused once the chunks pass the limit.
      {"chunked",
       "POST /api/v1/config/update HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
       "\r\n" +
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

// Threads of this process now.
int ThreadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST_F(ServerTest, IdleConnectionsCostNoThreadAndNeverLockTheOperatorOut) {
  ASSERT_TRUE(Http("GET", "/"));
  const int before = ThreadCount();
  std::vector<std::unique_ptr<RawHttpConnection>> idle;
  for (int i = 0; i < 400; ++i) {
    idle.push_back(std::make_unique<RawHttpConnection>(port_));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  // Answered only once every connection before it has been taken in.
  auto reply = Http("GET", "/");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_LE(ThreadCount(), before + 2);
}

TEST_F(ServerTest, RefusedConnectionsThatGoOnTricklingHoldNoThread) {
  ASSERT_TRUE(Http("GET", "/"));
  const int before = ThreadCount();
  std::vector<std::unique_ptr<RawHttpConnection>> conns;
  for (int i = 0; i < 200; ++i) {
    conns.push_back(std::make_unique<RawHttpConnection>(port_));
    ASSERT_TRUE(conns.back()->Send("GARBAGE\r\n\r\n")) << i;
  }
  int peak = 0;
  for (int round = 0; round < 10; ++round) {
    for (auto& c : conns) (void)c->Send("x");
    peak = std::max(peak, ThreadCount());
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LE(peak, before + 2);
  auto reply = Http("GET", "/");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

TEST_F(ServerTest, HeadersAndBodiesThatTrickleAreCutOffAtTheirDeadlines) {
  auto headers = KeyHeader();
  struct Trickle {
    const char* name;
    std::string start;
    std::string drip;
    std::unique_ptr<RawHttpConnection> conn;
    bool closed = false;
  } trickles[] = {
      {"nothing at all", "", ""},
      {"a header a second", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", "X-Slow: a\r\n"},
      {"a body byte a second",
       "POST /api/v1/config/update HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-TOKEN: " +
           headers[0].second + "\r\nContent-Length: 100\r\n\r\n",
       "a"},
  };
  for (auto& t : trickles) {
    t.conn = std::make_unique<RawHttpConnection>(port_);
    ASSERT_TRUE(t.conn->Send(t.start)) << t.name;
  }
  const auto give_up = std::chrono::steady_clock::now() + 40s;
  bool all = false;
  while (!all && std::chrono::steady_clock::now() < give_up) {
    all = true;
    for (auto& t : trickles) {
      if (t.closed) continue;
      if (!t.drip.empty()) (void)t.conn->Send(t.drip);
      t.closed = t.conn->WaitClosed(300ms);
      all = all && t.closed;
    }
  }
  for (const auto& t : trickles) EXPECT_TRUE(t.closed) << t.name;
  // The service goes on.
  auto reply = Http("GET", "/");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

TEST_F(ServerTest, CloseDoesNotWaitForAHalfSentRequest) {
  RawHttpConnection half(port_);
  ASSERT_TRUE(half.Send("GET /api/v1/con"));
  ASSERT_TRUE(Http("GET", "/"));
  auto closed = std::async(std::launch::async, [&] { Stop(); });
  // Well before the deadline for requests in progress.
  EXPECT_EQ(closed.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(half.WaitClosed(1s));
  closed.wait();
}

TEST_F(ServerTest, AShutdownPastItsDeadlineClosesWhatIsLeftAndServingGoesOn) {
  Latch cloud;
  std::atomic<bool> in_cloud{false};
  std::atomic<bool> left_cloud{false};
  fake_->authorization = [&](const std::string&) -> Result<AuthorizationResult> {
    in_cloud = true;
    cloud.Wait();
    left_cloud = true;
    return Fail("late");
  };
  RawHttpConnection busy(port_);
  ASSERT_TRUE(busy.Send(BuildRequest("POST", "/api/v1/devices/authorization", R"({"token":"k"})")));
  ASSERT_TRUE(velmora::testing::WaitUntil([&] { return in_cloud.load(); }, 5s));
  auto closed = std::async(std::launch::async, [&] { Stop(); });
  EXPECT_EQ(closed.wait_for(15s), std::future_status::ready);
  // Closed without an answer; the handler itself is still waiting on the cloud.
  EXPECT_FALSE(busy.Read(1s).has_value());
  EXPECT_TRUE(busy.WaitClosed(1s));
  EXPECT_EQ(Messages("ERROR", "Server Shutdown: context deadline exceeded").size(), 1u);
  EXPECT_TRUE(Messages("FATAL").empty());
  cloud.Open();
  ASSERT_TRUE(velmora::testing::WaitUntil([&] { return left_cloud.load(); }, 5s));
  closed.wait();
  Start();
  auto reply = Http("GET", "/");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

TEST_F(ServerTest, TheRestartSignalNeverHoldsUpTheConnectionThatAskedForIt) {
  auto headers = KeyHeader();
  RawHttpConnection c(port_);
  // Nobody takes the signal while the connection goes on.
  for (int i = 0; i < 3; ++i) {
    auto saved =
        c.Exchange(BuildRequest("POST", "/api/v1/config/update",
                                R"({"config":{"id":1,"ws_write_timeout":6000}})", headers));
    ASSERT_TRUE(saved) << i;
    EXPECT_EQ(saved->body, "{\"result\":{\"message\":\"OK\",\"error\":null}}\n");
  }
  auto next = c.Exchange(BuildRequest("GET", "/api/v1/config", "", headers), 5s);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  // Each save still asks for exactly one restart.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(RestartChannel().ReceiveFor(5s).has_value()) << i;
  EXPECT_FALSE(RestartChannel().ReceiveFor(100ms).has_value());
}

TEST_F(ServerTest, AKeptAliveConnectionWithoutARequestIsClosedWhenIdle) {
  Limits limits;
  limits.idle = 300ms;
  RestartWith(limits);
  RawHttpConnection c(port_);
  auto reply = c.Exchange(BuildRequest("GET", "/"));
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->Header("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed(10s));
}

TEST_F(ServerTest, AnAnswerThatIsNotReadIsCutOffAtItsWriteDeadline) {
  auto headers = KeyHeader();
  constexpr size_t kLines = 20000;
  {
    std::ofstream out(logger::LogFilePath(), std::ios::binary | std::ios::trunc);
    const std::string line(1000, 'l');
    for (size_t i = 0; i < kLines; ++i) out << line << "\n";
  }
  Limits limits;
  limits.transfer = 300ms;
  limits.min_rate = 1 << 30;
  RestartWith(limits);
  RawHttpConnection reader(port_);
  ASSERT_TRUE(reader.Send(BuildRequest("GET", "/api/v1/logs", "", headers)));
  // Far more than the socket buffers hold: the server's write stalls until its deadline.
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(reader.WaitClosed(10s));
  // The read it held is over: the next one is answered whole.
  auto whole = Http("GET", "/api/v1/logs", "", headers);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body.size(), kLines * 1001);
}

TEST_F(ServerTest, ARequestWaitsForAHandlerThreadABoundedTime) {
  Limits limits;
  limits.queue_wait = 300ms;
  RestartWith(limits);
  Latch cloud;
  std::atomic<int> in_cloud{0};
  std::atomic<int> left_cloud{0};
  fake_->authorization = [&](const std::string&) -> Result<AuthorizationResult> {
    ++in_cloud;
    cloud.Wait();
    ++left_cloud;
    return Fail("late");
  };
  // Every handler thread waits on the cloud.
  std::vector<std::unique_ptr<RawHttpConnection>> busy;
  int sent = 0;
  std::optional<velmora::testing::HttpReply> refused;
  while (sent < 64 && !refused) {
    busy.push_back(std::make_unique<RawHttpConnection>(port_));
    ASSERT_TRUE(busy.back()->Send(
        BuildRequest("POST", "/api/v1/devices/authorization", R"({"token":"k"})")));
    ++sent;
    std::this_thread::sleep_for(20ms);
    if (in_cloud.load() < sent) refused = busy.back()->Read(5s);
  }
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(in_cloud.load(), sent - 1);
  // A page asked for meanwhile gets the same answer, not a wait without end.
  auto page = Http("GET", "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 503);
  cloud.Open();
  ASSERT_TRUE(
      velmora::testing::WaitUntil([&] { return left_cloud.load() == in_cloud.load(); }, 5s));
  for (auto& c : busy) c->Close();
  auto after = Http("GET", "/");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

// A connection to the service from `source` (any 127.0.0.0/8 address); -1 on failure.
int ConnectFrom(const char* source, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the server has closed `fd` within `timeout`.
bool ClosedByServer(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char b;
  return ::recv(fd, &b, 1, MSG_DONTWAIT) <= 0;
}

TEST_F(ServerTest, ConnectionLimitsPushOutTheLongestIdleNeverARequest) {
  Limits limits;
  limits.max_per_peer = 3;
  limits.max_connections = 5;
  RestartWith(limits);
  // One peer at its limit: a fourth connection of it pushes out its oldest idle one.
  std::vector<int> a;
  for (int i = 0; i < 3; ++i) {
    a.push_back(ConnectFrom("127.0.0.2", port_));
    ASSERT_GE(a.back(), 0);
    std::this_thread::sleep_for(50ms);
  }
  a.push_back(ConnectFrom("127.0.0.2", port_));
  EXPECT_TRUE(ClosedByServer(a[0], 5s));
  for (size_t i = 1; i < a.size(); ++i) EXPECT_FALSE(ClosedByServer(a[i], 200ms)) << i;
  // All connections at the limit: another peer's new one pushes out the oldest idle of all.
  std::vector<int> b;
  for (int i = 0; i < 2; ++i) {
    b.push_back(ConnectFrom("127.0.0.3", port_));
    ASSERT_GE(b.back(), 0);
  }
  EXPECT_FALSE(ClosedByServer(b[0], 200ms));
  int c = ConnectFrom("127.0.0.4", port_);
  ASSERT_GE(c, 0);
  EXPECT_TRUE(ClosedByServer(a[1], 5s));
  // A connection inside a request is never pushed out.
  Latch cloud;
  std::atomic<bool> in_cloud{false};
  fake_->authorization = [&](const std::string&) -> Result<AuthorizationResult> {
    in_cloud = true;
    cloud.Wait();
    return Fail("late");
  };
  const std::string request =
      BuildRequest("POST", "/api/v1/devices/authorization", R"({"token":"k"})");
  ASSERT_EQ(::send(c, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  ASSERT_TRUE(velmora::testing::WaitUntil([&] { return in_cloud.load(); }, 5s));
  std::vector<int> d;
  for (int i = 0; i < 6; ++i) {
    d.push_back(ConnectFrom("127.0.0.4", port_));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(ClosedByServer(c, 200ms));
  cloud.Open();
  // Its answer still comes.
  pollfd p{c, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 5000), 1);
  for (int fd : a) ::close(fd);
  for (int fd : b) ::close(fd);
  for (int fd : d) {
    if (fd >= 0) ::close(fd);
  }
  ::close(c);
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

TEST_F(ServerTest, APortThatCannotBeUsedFallsBackToThePreviousOne) {
  const int previous = port_;
  Stop();
  HeldPort holder;
  ASSERT_NE(holder.port(), 0);
  const std::string taken = std::to_string(holder.port());
  struct Case {
    std::string port;
    std::string logged;
  } cases[] = {
      {taken, "listen tcp 127.0.0.1:" + taken + ": bind: address already in use"},
      {"70000", "listen tcp: address 70000: invalid port"},
      {"0", "listen tcp: address 0: invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    log_->Clear();
    EXPECT_EQ(server::Run("127.0.0.1:" + c.port), previous);
    running_ = true;
    auto reply = Http("GET", "/");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(
        Messages("ERROR"),
        (std::vector<std::string>{c.logged, "Server listens on port " + std::to_string(previous) +
                                                " instead of port " + c.port}));
    EXPECT_TRUE(Messages("FATAL").empty());
    Stop();
  }
  Start();
}

}  // namespace
}  // namespace velmora::server
