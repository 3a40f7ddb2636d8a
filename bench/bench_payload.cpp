// CPU cost of one stock-firmware telemetry payload: the driver is built once over the fixture
// replies (no network), then every iteration runs all update steps and serialises the payload.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "device/cgminer/cgminer.hpp"
#include "device/device.hpp"
#include "logger/logger.hpp"
#include "support/fixture_transport.hpp"
#include "util/http_client.hpp"

namespace {

using namespace std::chrono_literals;
namespace vd = velmora::device;
namespace vt = velmora::testing;

// The stock miner's web server as the Vnish/MSK probes see it: nothing there.
class NoWebApi final : public velmora::util::HttpClient {
 public:
  velmora::Result<velmora::util::HttpResponse> Do(const velmora::util::HttpRequest&) override {
    velmora::util::HttpResponse r;
    r.status = 404;
    r.body = vt::MinerErrorPage("404 - Not Found");
    return r;
  }
};

// Formats every line like the real log but drops it, so no file I/O enters the figure.
class DiscardWriter final : public velmora::logger::Writer {
 public:
  void Write(std::string_view) override {}
};

void BM_StockPayload(benchmark::State& state) {
  velmora::logger::InitLoggerWith(velmora::logger::Level::kInfo, "v1.8.0",
                                  std::make_shared<DiscardWriter>());
  const std::string dir = vt::FixturePath("factory/antminer_s19j_pro__cgminer_4.9.2__01");
  auto driver = vd::cgminer::NewCGMinerWith(
      "127.0.0.2", 4028, "root", "root", 2s, 2s,
      vd::cgminer::Seams{std::make_shared<vt::FixtureDialer>(dir), std::make_shared<NoWebApi>(),
                         std::make_shared<vt::FixtureHttpClient>(dir), nullptr});
  vd::device wrapper(driver, 1001, "127.0.0.2", vd::ConfigDevice{2s, 2s, false, true},
                     [](const std::string&) -> velmora::Result<std::string> {
                       return std::string("02:00:5E:10:00:01");
                     });
  size_t bytes = 0;
  for (auto _ : state) {
    auto payload = wrapper.GetPayload();
    if (!payload) {
      state.SkipWithError(payload.error().message().c_str());
      return;
    }
    bytes = payload->size();
    benchmark::DoNotOptimize(payload);
  }
  state.counters["payload_bytes"] = static_cast<double>(bytes);
  state.counters["payloads_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StockPayload)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
