// Scale run: the controller with N simulated stock miners at the default periods, against the
// farm simulator's miners, cloud stand-in and real-time server on loopback. Reports the OS
// threads, resident memory, CPU per payload and the real-time cadence reached.
//
//   bench_scale [--miners 100,1000] [--seconds 60] [--first-ip 127.2.0.1]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "controller/controller.hpp"
#include "database/connector.hpp"
#include "database/store.hpp"
#include "logger/logger.hpp"
#include "scanner/find_device.hpp"
#include "support/farmsim_process.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "transport/http.hpp"
#include "util/http_client.hpp"
#include "util/paths.hpp"

namespace {

using namespace std::chrono_literals;
using velmora::controller::DeviceController;

std::atomic<long> g_published{0};
std::atomic<long> g_sent{0};

// A publish connection that counts what it delivers.
class CountingClient : public velmora::transport::RealtimeClient {
 public:
  using RealtimeClient::RealtimeClient;
  velmora::Task<velmora::Status> Publish(std::string channel, std::string data) override {
    auto st = co_await RealtimeClient::Publish(std::move(channel), std::move(data));
    if (st) ++g_published;
    co_return st;
  }
};

class CountingTransport : public velmora::controller::transportServer {
 public:
  velmora::Task<velmora::Result<std::string>> SendState(std::string apiKey, int64_t id,
                                                        std::string payload) override {
    auto r = co_await transportServer::SendState(std::move(apiKey), id, std::move(payload));
    if (r) ++g_sent;
    co_return r;
  }
  std::shared_ptr<velmora::transport::RealtimeClient> NewPublishClient(
      std::shared_ptr<velmora::transport::PublishHandler> handler, const std::string& token,
      std::shared_ptr<velmora::transport::ReconnectBackoff> backoff) override {
    velmora::transport::RealtimeOptions options;
    options.backoff = std::move(backoff);
    auto c = std::make_shared<CountingClient>(velmora::transport::CloudWsURL(), token,
                                              std::move(options));
    c->OnConnect([handler](const velmora::transport::ConnectEvent& e) { handler->OnConnect(e); });
    c->OnError([handler](const std::string& m) { handler->OnError(m); });
    c->OnDisconnect(
        [handler](const velmora::transport::DisconnectEvent& e) { handler->OnDisconnect(e); });
    return c;
  }
};

long StatusField(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0)
      return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
  }
  return -1;
}

// CPU of the hub's process plus the programs it ran and waited for (the ARP lookups).
double CpuSeconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    getrusage(who, &u);
    total += static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
             static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

uint32_t ParseIp(const std::string& ip) {
  unsigned a, b, c, d;
  std::sscanf(ip.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
  return (a << 24) | (b << 16) | (c << 8) | d;
}

std::string IpText(uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." +
         std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

int RunOne(int n, int seconds, int latency_ms, const std::string& first_ip,
           const std::string& dir) {
  using velmora::testing::FarmsimProcess;
  int cloud_port = velmora::testing::FreePort();
  int rt_port = velmora::testing::FreePort();
  std::ostringstream cfg;
  cfg << R"({"defaults":{"model":"s19"},"miners":[],"generate":[{"count":)" << n
      << R"(,"first_ip":")" << first_ip << R"(","id_prefix":"m"}]})";
  FarmsimProcess farm;
  auto err = farm.Start(dir + "/farm.json", cfg.str(),
                        {"--cloud", "127.0.0.1:" + std::to_string(cloud_port), "--realtime",
                         "127.0.0.1:" + std::to_string(rt_port), "--realtime-any-token",
                         // every simulated miner answers that much later, on both of its ports
                         "--latency-ms", std::to_string(latency_ms)});
  if (!err.empty()) {
    std::fprintf(stderr, "farmsim: %s\n", err.c_str());
    return 1;
  }
  setenv("VELMORA_CLOUD_API_URL", ("http://127.0.0.1:" + std::to_string(cloud_port)).c_str(), 1);
  setenv("VELMORA_CLOUD_WS_URL",
         ("ws://127.0.0.1:" + std::to_string(rt_port) + "/connection/websocket").c_str(), 1);

  std::string run_dir = dir + "/hub-" + std::to_string(n);
  std::filesystem::create_directories(run_dir);
  velmora::util::SetInvocationPath(run_dir + "/velmora");
  velmora::logger::InitLogger(velmora::logger::Level::kInfo, "bench");
  velmora::database::InitDatabase();
  uint32_t base = ParseIp(first_ip);
  for (int i = 0; i < n; ++i) {
    uint32_t ip = base + static_cast<uint32_t>(i);
    char mac[32];
    std::snprintf(mac, sizeof mac, "02:A5:%02X:%02X:%02X:%02X", ip >> 24, (ip >> 16) & 255,
                  (ip >> 8) & 255, ip & 255);
    if (!velmora::database::AppendDevice(i + 1, IpText(ip), "root", "root",
                                         "jwt-" + std::to_string(i + 1), "antminer_s19j_pro", mac,
                                         "bench-key")) {
      std::fprintf(stderr, "store failed\n");
      return 1;
    }
  }

  auto c = velmora::controller::newController();
  c->st = std::make_shared<CountingTransport>();
  velmora::controller::SetControllerObj(c);
  auto t0 = std::chrono::steady_clock::now();
  long max_threads = 0;
  c->Run();
  bool up = velmora::testing::WaitUntil(
      [&] {
        max_threads = std::max(max_threads, StatusField("Threads"));
        return c->CountRunning(5) == static_cast<size_t>(n);
      },
      std::chrono::milliseconds(std::max(60000, n * 200)));
  double bringup = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!up) std::fprintf(stderr, "not every miner came up (%zu managed)\n", c->Devices().size());

  // Let the real-time routines settle into their period before measuring.
  std::this_thread::sleep_for(10s);
  long pub0 = g_published, sent0 = g_sent;
  double cpu0 = CpuSeconds();
  auto m0 = std::chrono::steady_clock::now();
  for (int s = 0; s < seconds; ++s) {
    std::this_thread::sleep_for(1s);
    max_threads = std::max(max_threads, StatusField("Threads"));
  }
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - m0).count();
  long pubs = g_published - pub0, sents = g_sent - sent0;
  double cpu = CpuSeconds() - cpu0;
  long rss = StatusField("VmRSS");
  double per_miner = n == 0 ? 0 : static_cast<double>(pubs) / n / wall;
  std::printf(
      "miners=%d latency_ms=%d bringup_s=%.1f threads_max=%ld rss_mib=%.1f "
      "real_time_payloads=%ld http_payloads=%ld cpu_s=%.2f cpu_ms_per_payload=%.3f "
      "realtime_interval_s=%.2f (default period 5 s)\n",
      n, latency_ms, bringup, max_threads, rss / 1024.0, pubs, sents, cpu,
      pubs + sents == 0 ? 0.0 : cpu * 1000.0 / static_cast<double>(pubs + sents),
      per_miner == 0 ? 0.0 : 1.0 / per_miner);
  std::fflush(stdout);

  c->Close();
  velmora::testing::WaitUntil(
      [&] {
        size_t left = 0;
        for (int r = 1; r <= 5; ++r) left += c->CountRunning(r);
        return left == 0;
      },
      20s);
  farm.Stop();
  return up ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes{100, 1000};
  int seconds = 60;
  int latency_ms = 0;
  std::string first_ip = "127.2.0.1";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--miners") {
      sizes.clear();
      std::stringstream ss(v);
      std::string part;
      while (std::getline(ss, part, ',')) sizes.push_back(std::stoi(part));
    } else if (a == "--seconds") {
      seconds = std::stoi(v);
    } else if (a == "--latency-ms") {
      latency_ms = std::stoi(v);
    } else if (a == "--first-ip") {
      first_ip = v;
    }
  }
  if ((ParseIp(first_ip) >> 24) != 127) {
    std::fprintf(stderr, "only loopback addresses\n");
    return 2;
  }
  (void)velmora::scanner::RaiseFileLimit();
  char tmpl[] = "/tmp/velmora-scale-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  int rc = 0;
  // Each size runs in a fresh child, so threads, memory and pool figures are its own.
  for (int n : sizes) {
    pid_t pid = fork();
    if (pid == 0) {
      (void)velmora::util::InitCurlGlobal();
      std::fflush(stdout);
      _exit(RunOne(n, seconds, latency_ms, first_ip, dir));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) rc = 1;
  }
  std::filesystem::remove_all(dir);
  return rc;
}
