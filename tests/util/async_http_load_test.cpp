// Many requests in flight at once on the event loop's two threads: no thread is started for any
// of them.

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "support/io_threads.hpp"
#include "util/async_http_client.hpp"
#include "util/curl_multi.hpp"
#include "util/run_sync.hpp"

namespace velmora::util {
namespace {

using std::chrono::milliseconds;

// A one-thread HTTP server on 127.0.0.1 for thousands of keep-alive connections. It answers each
// bodiless request with its target, at once, or, after Hold(n), only when n requests are waiting
// together (or after 60 s, so that a failing test ends).
class HoldingServer {
 public:
  HoldingServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_fd_, 4096) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("listen on 127.0.0.1 failed");
    }
    port_ = ntohs(addr.sin_port);
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    Watch(listen_fd_);
    Watch(wake_fd_);
    thread_ = std::thread([this] { Loop(); });
  }
  ~HoldingServer() {
    stop_ = true;
    const std::uint64_t one = 1;
    (void)::write(wake_fd_, &one, sizeof one);
    thread_.join();
    for (auto& [fd, c] : conns_) ::close(fd);
    ::close(listen_fd_);
    ::close(wake_fd_);
    ::close(epoll_fd_);
  }
  HoldingServer(const HoldingServer&) = delete;
  HoldingServer& operator=(const HoldingServer&) = delete;

  [[nodiscard]] std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  void Hold(std::size_t n) { hold_ = n; }
  // Most requests waiting for their answer at one time.
  [[nodiscard]] std::size_t peak_waiting() const { return peak_; }
  // Connections accepted so far.
  [[nodiscard]] std::size_t accepted() const { return accepted_; }

 private:
  struct Conn {
    std::string in;
    std::vector<std::string> targets;  // requests read, not answered yet
  };

  void Watch(int fd) const {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
  }

  void Loop() {
    std::vector<epoll_event> events(256);
    auto held_since = std::chrono::steady_clock::now();
    while (!stop_) {
      const int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), 100);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == listen_fd_) {
          Accept();
        } else if (fd != wake_fd_) {
          Read(fd);
        }
      }
      std::size_t waiting = 0;
      for (const auto& [fd, c] : conns_) waiting += c.targets.size();
      peak_ = std::max<std::size_t>(peak_, waiting);
      if (waiting == 0) held_since = std::chrono::steady_clock::now();
      const bool overdue = std::chrono::steady_clock::now() - held_since > std::chrono::seconds(60);
      if (waiting > 0 && (hold_ == 0 || waiting >= hold_ || overdue)) {
        hold_ = 0;
        for (auto& [cfd, c] : conns_) Answer(cfd, c);
      }
    }
  }

  void Accept() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return;
      conns_.emplace(fd, Conn{});
      Watch(fd);
      ++accepted_;
    }
  }

  void Read(int fd) {
    auto it = conns_.find(fd);
    if (it == conns_.end()) return;
    Conn& c = it->second;
    char buf[4096];
    for (;;) {
      const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
        ::close(fd);
        conns_.erase(it);
        return;
      }
      if (got < 0) break;
      c.in.append(buf, static_cast<std::size_t>(got));
    }
    for (std::size_t end; (end = c.in.find("\r\n\r\n")) != std::string::npos;) {
      const std::size_t sp = c.in.find(' ');
      c.targets.push_back(c.in.substr(sp + 1, c.in.find(' ', sp + 1) - sp - 1));
      c.in.erase(0, end + 4);
    }
  }

  static void Answer(int fd, Conn& c) {
    for (const std::string& target : c.targets) {
      const std::string out =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(target.size()) + "\r\n\r\n" +
          target;
      for (std::size_t sent = 0; sent < out.size();) {
        const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR) return;
        if (n > 0) sent += static_cast<std::size_t>(n);
      }
    }
    c.targets.clear();
  }

  int listen_fd_ = -1;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> hold_{0};
  std::atomic<std::size_t> peak_{0};
  std::atomic<std::size_t> accepted_{0};
  std::unordered_map<int, Conn> conns_;  // the server thread's own
  std::thread thread_;
};

int ThreadCount() {
  int n = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (dirent* e = ::readdir(dir)) n += e->d_name[0] != '.';
  ::closedir(dir);
  return n;
}

TEST(AsyncHttpLoad, ThousandRequestsInFlightAddNoThread) {
  constexpr std::size_t kRequests = 1000;
  // Both ends of every connection live in this process.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 3 * kRequests) {
    GTEST_SKIP() << "descriptor limit " << limit.rlim_max << " is too low";
  }
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 3 * kRequests) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4 * kRequests);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  }

  HoldingServer server;
  testing::IoThreads loop(2);
  CurlAsyncHttpClient client(CurlMulti::Of(loop.io()));
  HttpRequest warm;
  warm.url = server.Url("/warm");
  auto first = RunSync(loop.io(), client.Do(warm));
  ASSERT_TRUE(first) << first.error().message();
  const int baseline = ThreadCount();
  ASSERT_GT(baseline, 0);

  server.Hold(kRequests);
  std::vector<HttpRequest> requests(kRequests);
  std::vector<Result<HttpResponse>> results(kRequests, Fail("not run"));
  std::vector<StartedTask> tasks;
  for (std::size_t i = 0; i < kRequests; ++i) {
    requests[i].url = server.Url("/r/" + std::to_string(i));
    tasks.push_back(StartTask(
        loop.io(),
        [](AsyncHttpClient& c, const HttpRequest& r, Result<HttpResponse>& out) -> Task<void> {
          out = co_await c.Do(r);
        }(client, requests[i], results[i])));
  }
  int peak = baseline;
  while (!std::all_of(tasks.begin(), tasks.end(), [](const StartedTask& t) { return t.done(); })) {
    peak = std::max(peak, ThreadCount());
    std::this_thread::sleep_for(milliseconds(2));
  }
  for (StartedTask& t : tasks) t.Wait();

  EXPECT_EQ(peak, baseline);
  EXPECT_EQ(server.peak_waiting(), kRequests);
  EXPECT_GE(server.accepted(), kRequests);
  for (std::size_t i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(results[i]) << i << ": " << results[i].error().message();
    EXPECT_EQ(results[i]->body, "/r/" + std::to_string(i));
  }
  EXPECT_EQ(CurlMulti::Of(loop.io()).transfers(), 0u);
  EXPECT_LE(CurlMulti::Of(loop.io()).connections(),
            CurlMulti::Of(loop.io()).connection_cache_size());
}

}  // namespace
}  // namespace velmora::util
