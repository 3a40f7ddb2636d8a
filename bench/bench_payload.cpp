// CPU cost of one stock-firmware telemetry payload: the driver is built once over the fixture
// replies (no network) with detection run, then every iteration runs all update steps through
// the coroutine wrapper and serialises the payload. The update runs on the event loop's threads,
// so CPU is counted for the whole process.
//
//   BM_StockPayload        one payload per iteration, started from this thread (util::BlockOn)
//   BM_StockPayloadOnLoop  payloads back to back inside one coroutine, as the controller's
//                          routines run them: cpu_us_per_payload leaves out the hand-over
//   BM_FixturePayload/<family>/<folder>
//                          the same for every fixture folder under tests/fixtures/, so each
//                          family has its figure; requests_per_payload counts what one payload
//                          asks the miner (cgminer commands, HTTP requests, GraphQL operations)
#include <time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "device/cgminer/cgminer.hpp"
#include "device/device.hpp"
#include "logger/logger.hpp"
#include "support/fake_miner.hpp"
#include "support/fixture_transport.hpp"
#include "support/paths.hpp"
#include "util/event_loop.hpp"

namespace {

using namespace std::chrono_literals;
namespace vd = velmora::device;
namespace vt = velmora::testing;
using velmora::Result;
using velmora::Task;

// Formats every line like the real log but drops it, so no file I/O enters the figure.
class DiscardWriter final : public velmora::logger::Writer {
 public:
  void Write(std::string_view) override {}
};

// A fixture miner (the stock S19 by default) behind the wrapper the controller would build.
struct Miner {
  explicit Miner(const std::string& folder = "factory/antminer_s19j_pro__cgminer_4.9.2__01")
      : fixture(vt::DetectFixtureMiner(vt::FixturePath(folder))),
        wrapper(fixture.driver, 1001, "127.0.0.2", vd::ConfigDevice{2s, 2s, false, true},
                [](std::string) {
                  return vt::ReadyTask(Result<std::string>(std::string("02:00:5E:10:00:01")));
                }) {}

  vt::FixtureMiner fixture;
  vd::device wrapper;

  // Requests the miner has seen so far, of every kind.
  [[nodiscard]] size_t Requests() const {
    return fixture.dialer->Requests().size() + fixture.http->Requests().size() +
           fixture.graphql->Calls().size();
  }
};

void QuietLog() {
  velmora::logger::InitLoggerWith(velmora::logger::Level::kInfo, "v1.8.0",
                                  std::make_shared<DiscardWriter>());
}

double ProcessCpuMicros() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

void BM_StockPayload(benchmark::State& state) {
  QuietLog();
  Miner miner;
  size_t bytes = 0;
  for (auto _ : state) {
    auto payload = velmora::util::BlockOn(miner.wrapper.GetPayload());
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
BENCHMARK(BM_StockPayload)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

// `n` payloads one after the other on the loop; the size of the last one, 0 on a failure.
Task<size_t> Payloads(vd::device& wrapper, int n) {
  size_t bytes = 0;
  for (int i = 0; i < n; ++i) {
    auto payload = co_await wrapper.GetPayload();
    if (!payload) co_return 0;
    bytes = payload->size();
  }
  co_return bytes;
}

void BM_StockPayloadOnLoop(benchmark::State& state) {
  constexpr int kBatch = 100;
  QuietLog();
  Miner miner;
  size_t bytes = 0;
  const double cpu_before = ProcessCpuMicros();
  for (auto _ : state) {
    bytes = velmora::util::BlockOn(Payloads(miner.wrapper, kBatch));
    if (bytes == 0) {
      state.SkipWithError("payload failed");
      return;
    }
  }
  const double payloads = static_cast<double>(state.iterations()) * kBatch;
  state.counters["cpu_us_per_payload"] = (ProcessCpuMicros() - cpu_before) / payloads;
  state.counters["payload_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(static_cast<int64_t>(payloads));
}
BENCHMARK(BM_StockPayloadOnLoop)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_FixturePayload(benchmark::State& state, const std::string& folder) {
  constexpr int kBatch = 20;
  QuietLog();
  Miner miner(folder);
  // The first payload fills what the driver keeps across updates; count a steady one.
  const size_t before_first = miner.Requests();
  if (velmora::util::BlockOn(Payloads(miner.wrapper, 1)) == 0) {
    state.SkipWithError("payload failed");
    return;
  }
  const size_t before = miner.Requests();
  size_t bytes = velmora::util::BlockOn(Payloads(miner.wrapper, 1));
  const size_t steady = miner.Requests() - before;
  const size_t first = before - before_first;
  const double cpu_before = ProcessCpuMicros();
  for (auto _ : state) {
    bytes = velmora::util::BlockOn(Payloads(miner.wrapper, kBatch));
    if (bytes == 0) {
      state.SkipWithError("payload failed");
      return;
    }
  }
  const double payloads = static_cast<double>(state.iterations()) * kBatch;
  state.counters["cpu_us_per_payload"] = (ProcessCpuMicros() - cpu_before) / payloads;
  state.counters["payload_bytes"] = static_cast<double>(bytes);
  state.counters["requests_first"] = static_cast<double>(first);
  state.counters["requests_per_payload"] = static_cast<double>(steady);
  state.SetItemsProcessed(static_cast<int64_t>(payloads));
}

// "<family>/<folder>" for every fixture folder.
std::vector<std::string> FixtureFolders() {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  const fs::path root = vt::SourcePath("tests/fixtures");
  for (const auto& family : fs::directory_iterator(root)) {
    if (!family.is_directory()) continue;
    for (const auto& folder : fs::directory_iterator(family.path())) {
      if (folder.is_directory() && fs::exists(folder.path() / "expected_payload.json")) {
        out.push_back(family.path().filename().string() + "/" + folder.path().filename().string());
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  for (const std::string& folder : FixtureFolders()) {
    benchmark::RegisterBenchmark(("BM_FixturePayload/" + folder).c_str(), BM_FixturePayload, folder)
        ->Unit(benchmark::kMillisecond)
        ->MeasureProcessCPUTime();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
