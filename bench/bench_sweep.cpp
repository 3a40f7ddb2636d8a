// Sweep cost on loopback: listeners on some addresses of a block, the rest refuse at once, so this
// measures the sweep's own machinery (expansion, probe scheduling, connects, sorting), not the
// network's time-outs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "scanner/find_device.hpp"

namespace {

using velmora::scanner::IPRangeFormat;

// Listeners sharing one port that accept and close whatever connects.
class Listeners {
 public:
  explicit Listeners(const std::vector<std::string>& ips) {
    if (!Bind(ips, velmora::scanner::kScanPort)) {
      for (int attempt = 0; attempt < 20 && !Bind(ips, 0); ++attempt) {
      }
    }
    if (port_ != 0 && ::pipe2(wake_, O_CLOEXEC) == 0) thread_ = std::thread([this] { Serve(); });
  }
  ~Listeners() {
    if (thread_.joinable()) {
      char c = 0;
      (void)!::write(wake_[1], &c, 1);
      thread_.join();
      ::close(wake_[0]);
      ::close(wake_[1]);
    }
    Close();
  }
  [[nodiscard]] int port() const { return port_; }

 private:
  bool Bind(const std::vector<std::string>& ips, int port) {
    Close();
    for (const auto& ip : ips) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) return false;
      fds_.push_back(fd);
      const int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
          ::listen(fd, SOMAXCONN) != 0) {
        return false;
      }
      if (port == 0) {
        socklen_t len = sizeof sa;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
      }
    }
    port_ = port;
    return true;
  }
  void Close() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
    port_ = 0;
  }
  void Serve() {
    std::vector<pollfd> pfds{{wake_[0], POLLIN, 0}};
    for (int fd : fds_) pfds.push_back({fd, POLLIN, 0});
    for (;;) {
      if (::poll(pfds.data(), pfds.size(), -1) < 0) continue;
      if (pfds[0].revents != 0) return;
      for (size_t i = 1; i < pfds.size(); ++i) {
        if ((pfds[i].revents & POLLIN) == 0) continue;
        for (int c; (c = ::accept4(pfds[i].fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) ::close(c);
      }
    }
  }

  std::vector<int> fds_;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

// The hub's shape: one io_context run by two threads.
class Loop {
 public:
  Loop() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Loop() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  std::vector<std::thread> threads_;
};

// The sweep prints one line per find; keep them out of the report.
class QuietStdout {
 public:
  QuietStdout() : saved_(::dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

std::string Host(uint32_t base, uint32_t offset) {
  const uint32_t v = base + offset;
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 0xff) + "." +
         std::to_string((v >> 8) & 0xff) + "." + std::to_string(v & 0xff);
}

// Sweeps `cidr` (block of `size` addresses from `base`) holding `listening` listeners spread
// evenly over it.
void SweepBlock(benchmark::State& state, const std::string& cidr, uint32_t base, uint32_t size,
                uint32_t listening) {
  std::vector<std::string> ips;
  for (uint32_t i = 0; i < listening; ++i)
    ips.push_back(Host(base, 1 + i * (size - 2) / listening));
  Listeners listeners(ips);
  if (listeners.port() == 0) {
    state.SkipWithError("cannot bind the loopback listeners");
    return;
  }
  Loop loop;
  velmora::scanner::NetDialer dialer(loop.io());
  velmora::scanner::SweepOptions options;
  options.port = listeners.port();
  const std::vector<IPRangeFormat> targets = {{"CIDR", cidr}};
  size_t found = 0;
  for (auto _ : state) {
    QuietStdout quiet;
    auto got = velmora::scanner::ScanNetwork(targets, dialer, loop.io(), options);
    if (!got) {
      state.SkipWithError(got.error().message().c_str());
      return;
    }
    found = got->size();
  }
  if (found != listening) state.SkipWithError("the sweep missed listeners");
  state.counters["found"] = static_cast<double>(found);
  // Loopback addresses take no neighbour entry, so only the descriptors bound this sweep.
  state.counters["in_flight"] = static_cast<double>(
      velmora::scanner::SizeSweep(velmora::scanner::ReadSweepLimits()).max_in_flight);
  state.counters["addresses/s"] = benchmark::Counter(static_cast<double>(size) * state.iterations(),
                                                     benchmark::Counter::kIsRate);
}

void BM_SweepLoopback24With50Listeners(benchmark::State& state) {
  SweepBlock(state, "127.0.20.0/24", (127u << 24) | (20u << 8), 256, 50);
}
BENCHMARK(BM_SweepLoopback24With50Listeners)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SweepLoopback22With400Listeners(benchmark::State& state) {
  SweepBlock(state, "127.0.24.0/22", (127u << 24) | (24u << 8), 1024, 400);
}
BENCHMARK(BM_SweepLoopback22With400Listeners)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
