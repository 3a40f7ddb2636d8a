// HTTP client cost against a local keep-alive server (Debian's lighttpd, in a process of its own so
// that only the client's CPU is counted): the coroutine client on a two-thread event loop beside
// the blocking client on as many threads as requests in flight.
//
// Arguments: the number of requests in flight. Counters: requests per second of wall time and CPU
// microseconds of this whole process per request.
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "util/async_http_client.hpp"
#include "util/curl_multi.hpp"
#include "util/http_client.hpp"
#include "util/run_sync.hpp"

extern char** environ;

namespace {

using velmora::Task;
using velmora::util::AsyncHttpClient;
using velmora::util::CurlAsyncHttpClient;
using velmora::util::CurlHttpClient;
using velmora::util::CurlMulti;
using velmora::util::HttpRequest;

// Requests each worker sends per benchmark iteration.
constexpr int kPerWorker = 50;

// lighttpd serving one small file on 127.0.0.1, keeping connections alive.
class KeepAliveServer {
 public:
  KeepAliveServer() {
    char tmpl[] = "/tmp/velmora-bench-http-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    std::ofstream(dir_ + "/ok.txt") << "ok";
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) Launch();
  }
  ~KeepAliveServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  KeepAliveServer(const KeepAliveServer&) = delete;
  KeepAliveServer& operator=(const KeepAliveServer&) = delete;

  [[nodiscard]] bool running() const { return pid_ > 0; }
  [[nodiscard]] std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/ok.txt";
  }

 private:
  static int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
  }

  void Launch() {
    port_ = FreePort();
    const std::string conf = dir_ + "/lighttpd.conf";
    std::ofstream(conf) << "server.document-root = \"" << dir_ << "\"\n"
                        << "server.bind = \"127.0.0.1\"\nserver.port = " << port_ << "\n"
                        << "server.errorlog = \"" << dir_ << "/error.log\"\n"
                        << "server.max-keep-alive-requests = 1000000\n"
                        << "server.max-keep-alive-idle = 60\n";
    const char* program = "/usr/sbin/lighttpd";
    char* argv[] = {const_cast<char*>(program), const_cast<char*>("-D"), const_cast<char*>("-f"),
                    const_cast<char*>(conf.c_str()), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) return;
    CurlHttpClient probe;
    HttpRequest req;
    req.url = url();
    for (int i = 0; i < 100; ++i) {
      if (auto res = probe.Do(req); res && res->status == 200) {
        pid_ = pid;
        return;
      }
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return;  // exited: maybe the port was taken
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }

  std::string dir_;
  int port_ = 0;
  pid_t pid_ = 0;
};

KeepAliveServer* g_server = nullptr;

double ProcessCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void Report(benchmark::State& state, double cpu_seconds, int in_flight) {
  const double requests = static_cast<double>(state.iterations()) * in_flight * kPerWorker;
  state.counters["req/s"] = benchmark::Counter(requests, benchmark::Counter::kIsRate);
  state.counters["cpu_us/req"] = cpu_seconds * 1e6 / requests;
}

Task<void> Worker(AsyncHttpClient& client, const HttpRequest& request, int& failures) {
  for (int i = 0; i < kPerWorker; ++i) {
    auto res = co_await client.Do(request);
    if (!res || res->status != 200) ++failures;
  }
}

void BM_CoroutineClient(benchmark::State& state) {
  if (g_server == nullptr || !g_server->running()) return state.SkipWithError("no lighttpd");
  const int in_flight = static_cast<int>(state.range(0));
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> loop;
  for (int i = 0; i < 2; ++i) loop.emplace_back([&io] { io.run(); });
  int failures = 0;
  {
    CurlAsyncHttpClient client(CurlMulti::Of(io));
    HttpRequest request;
    request.url = g_server->url();
    std::vector<int> failed(static_cast<std::size_t>(in_flight), 0);
    const double cpu0 = ProcessCpuSeconds();
    for (auto _ : state) {
      std::vector<velmora::util::StartedTask> workers;
      for (int& f : failed)
        workers.push_back(velmora::util::StartTask(io, Worker(client, request, f)));
      for (auto& w : workers) w.Wait();
    }
    Report(state, ProcessCpuSeconds() - cpu0, in_flight);
    for (int f : failed) failures += f;
  }
  work.reset();
  io.stop();
  for (auto& t : loop) t.join();
  if (failures > 0) state.SkipWithError("requests failed");
}

void BM_BlockingClient(benchmark::State& state) {
  if (g_server == nullptr || !g_server->running()) return state.SkipWithError("no lighttpd");
  const int in_flight = static_cast<int>(state.range(0));
  CurlHttpClient client;
  HttpRequest request;
  request.url = g_server->url();
  std::vector<int> failed(static_cast<std::size_t>(in_flight), 0);
  const double cpu0 = ProcessCpuSeconds();
  for (auto _ : state) {
    std::vector<std::thread> workers;
    for (int& f : failed) {
      workers.emplace_back([&] {
        for (int i = 0; i < kPerWorker; ++i) {
          auto res = client.Do(request);
          if (!res || res->status != 200) ++f;
        }
      });
    }
    for (auto& w : workers) w.join();
  }
  Report(state, ProcessCpuSeconds() - cpu0, in_flight);
  for (int f : failed) {
    if (f > 0) return state.SkipWithError("requests failed");
  }
}

BENCHMARK(BM_CoroutineClient)->Arg(1)->Arg(16)->Arg(64)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_BlockingClient)->Arg(1)->Arg(16)->Arg(64)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  KeepAliveServer server;
  if (!server.running()) std::fprintf(stderr, "lighttpd did not start; nothing to measure\n");
  g_server = &server;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_server = nullptr;
  return 0;
}
