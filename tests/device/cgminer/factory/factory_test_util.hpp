#pragma once
// Shared pieces of the stock-firmware tests: fixture folders, a driver over them, log capture.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "device/cgminer/factory/factory_api.hpp"
#include "logger/logger.hpp"
#include "support/fixture_transport.hpp"
#include "util/event_loop.hpp"

namespace velmora::device::cgminer {

using util::BlockOn;

// A driver operation as a plain function that runs it to completion on the test's thread, for
// tables of cases.
template <class T>
std::function<Result<T>(Cgminer&)> Sync(Task<Result<T>> (*operation)(Cgminer&)) {
  return [operation](Cgminer& c) { return BlockOn(operation(c)); };
}

}  // namespace velmora::device::cgminer

namespace velmora::device::cgminer::factory_test {

inline constexpr const char* kS19 = "factory/antminer_s19j_pro__cgminer_4.9.2__01";
inline constexpr const char* kS9 = "factory/antminer_s9__bmminer_2.0.0__01";

// A test with a fresh log sink and a driver over a fixture folder.
class FactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<logger::MemoryWriter>();
    logger::InitLoggerWith(logger::Level::kDebug, "v1.8.0", log_);
  }

  // Builds the driver over the folder `rel` under tests/fixtures ("" for no files).
  Cgminer& Miner(const std::string& rel) {
    miner_ = testing::MakeFixtureMiner(rel.empty() ? std::string() : testing::FixturePath(rel));
    return *miner_.driver;
  }
  testing::FixtureDialer& dialer() { return *miner_.dialer; }
  testing::FixtureHttpClient& http() { return *miner_.http; }

  // Messages logged at `level` ("DEBUG", "WARNING", "ERROR"), in order.
  [[nodiscard]] std::vector<std::string> Logged(std::string_view level) const {
    std::vector<std::string> out;
    const std::string head = "[" + std::string(level) + "]";
    for (const std::string& line : log_->Lines()) {
      if (line.rfind(head, 0) != 0) continue;
      const size_t start = line.find("]: -  ");
      const size_t method = line.rfind(" (");
      const size_t file = method == std::string::npos ? method : line.rfind(" (", method - 1);
      if (start == std::string::npos || file == std::string::npos || file < start + 6) continue;
      out.push_back(line.substr(start + 6, file - start - 6));
    }
    return out;
  }
  void ClearLog() { log_->Clear(); }

  std::shared_ptr<logger::MemoryWriter> log_;
  testing::FixtureMiner miner_;
};

}  // namespace velmora::device::cgminer::factory_test
