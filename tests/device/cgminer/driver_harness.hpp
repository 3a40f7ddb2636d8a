#pragma once
// Builds a Cgminer over fake seams and captures its log.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "device/cgminer/cgminer.hpp"
#include "logger/logger.hpp"
#include "support/fake_miner_seams.hpp"

namespace velmora::device::cgminer::test {

inline constexpr const char* kHost = "127.0.0.1";
inline constexpr const char* kPassword = "s3cret-pw";

struct DriverHarness {
  std::shared_ptr<testing::ExchangeJournal> journal = std::make_shared<testing::ExchangeJournal>();
  std::shared_ptr<testing::FakeDialer> dialer =
      std::make_shared<testing::FakeDialer>(nullptr, journal);
  std::shared_ptr<testing::FakeHttpClient> http =
      std::make_shared<testing::FakeHttpClient>(testing::RefuseAll(), journal);
  std::shared_ptr<testing::FakeHttpClient> digest =
      std::make_shared<testing::FakeHttpClient>(testing::RefuseAll(), journal);
  std::shared_ptr<testing::FakeGraphQLClient> graphql =
      std::make_shared<testing::FakeGraphQLClient>(nullptr, journal);
  std::shared_ptr<logger::MemoryWriter> log = std::make_shared<logger::MemoryWriter>();

  DriverHarness() { logger::InitLoggerWith(logger::Level::kDebug, "v1.8.0", log); }

  std::shared_ptr<Cgminer> Build() {
    using namespace std::chrono_literals;
    return NewCGMinerWith(kHost, 4028, "root", kPassword, 300ms, 2min,
                          Seams{dialer, http, digest, graphql});
  }

  // Forgets what detection sent, so a test sees only its own exchanges.
  void ClearRecords() {
    journal->Clear();
    dialer->Clear();
    http->Clear();
    digest->Clear();
    graphql->Clear();
    log->Clear();
  }

  [[nodiscard]] bool Logged(const std::string& text) const {
    for (const auto& line : log->Lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

}  // namespace velmora::device::cgminer::test
