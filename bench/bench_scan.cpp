// Wall time of the scan route's work on a real network: the TCP sweep alone, the whole route
// (sweep and identification of every miner found), and identification alone at chosen
// parallelism. Run it against the farm simulator on loopback addresses (bench/sweep_vs_nmap.sh).
//
//   bench_scan <CIDR in 127.0.0.0/8> [--identify 1,16,32]
//
// Prints one line of key=value pairs; the route's own output goes to /dev/null.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/connector.hpp"
#include "device/device.hpp"
#include "scanner/find_device.hpp"
#include "server/command.hpp"
#include "util/bounded.hpp"
#include "util/event_loop.hpp"
#include "util/event_loop_asio.hpp"
#include "util/paths.hpp"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

// The cloud's miner types without a cloud: enough to make the matching run.
class LocalTypes final : public server::serverTransportInterface {
 public:
  Result<server::AuthorizationResult> AuthorizationCheck(const std::string&) override {
    return Fail("not used");
  }
  Result<server::CreateDeviceResult> CreateDevice(const std::string&, const std::string&,
                                                  const std::string&) override {
    return Fail("not used");
  }
  Result<std::vector<server::MinerType>> GetMinerTypes() override {
    return std::vector<server::MinerType>{{1, "Antminer S19j Pro", "antminer_s19jpro"},
                                          {2, "Antminer S9", "antminer_s9"},
                                          {3, "Antminer T17e", "antminer_t17e"}};
  }
  Result<server::RemoveDeviceResult> RemoveDevice(const std::string&, int64_t) override {
    return Fail("not used");
  }
};

double Since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Only 127.0.0.0/8: this program must never send anything off the machine.
bool Loopback(const std::string& cidr) {
  return cidr.rfind("127.", 0) == 0 && cidr.find('/') != std::string::npos &&
         std::stoi(cidr.substr(cidr.find('/') + 1)) >= 8;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || !Loopback(argv[1])) {
    std::fprintf(stderr, "usage: bench_scan <CIDR within 127.0.0.0/8> [--identify 1,16,32]\n");
    return 2;
  }
  const std::string cidr = argv[1];
  std::vector<size_t> identify;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--identify") == 0) {
      std::stringstream list(argv[i + 1]);
      for (std::string n; std::getline(list, n, ',');) identify.push_back(std::stoul(n));
    }
  }

  // Results go to the original standard output; the route's diagnostics are dropped.
  FILE* out = fdopen(dup(STDOUT_FILENO), "w");
  if (out == nullptr || std::freopen("/dev/null", "w", stdout) == nullptr) return 1;

  char tmpl[] = "/tmp/bench_scan_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  util::SetInvocationPath(dir + "/velmora");
  auto store = database::NewDatabaseConnector("./devices.db");
  database::dbc = store.get();
  (void)scanner::RaiseFileLimit();

  auto& loop = util::EventLoop::Default();
  scanner::NetDialer dialer(util::IoContext(loop));
  const std::vector<scanner::IPRangeFormat> targets{{"CIDR", cidr}};

  auto t0 = Clock::now();
  auto found = scanner::ScanNetwork(targets, dialer, util::IoContext(loop));
  const double sweep = Since(t0);
  if (!found) {
    std::fprintf(out, "error=%s\n", found.error().message().c_str());
    return 1;
  }

  LocalTypes cloud;
  server::Request r;
  r.body = nlohmann::json{{"ips", {{{"type", "CIDR"}, {"value", cidr}}}}}.dump();
  server::Response w;
  t0 = Clock::now();
  server::scanNetwork(r, w, cloud, dialer);
  const double route = Since(t0);
  size_t listed = 0;
  size_t with_model = 0;
  const auto answer = nlohmann::json::parse(w.body, nullptr, false);
  if (answer.is_object() && answer["result"]["devices"].is_array()) {
    for (const auto& d : answer["result"]["devices"]) {
      ++listed;
      if (d["model"] != "undefined") ++with_model;
    }
  }

  std::fprintf(out,
               "range=%s sweep_s=%.3f found=%zu route_s=%.3f route_parallel=%zu listed=%zu "
               "with_model=%zu status=%d",
               cidr.c_str(), sweep, found->size(), route, server::kScanIdentifyParallel, listed,
               with_model, w.status);
  for (size_t n : identify) {
    t0 = Clock::now();
    auto infos = util::BlockOn(util::BoundedMap(
        *found, n, [](const std::string& ip) { return device::GetDeviceInfo(ip); }));
    std::fprintf(out, " identify_%zu_s=%.3f", n, Since(t0));
  }
  std::fprintf(out, "\n");
  std::fflush(out);

  database::dbc = nullptr;
  store.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
