#pragma once
// Builds a Cgminer over fake seams and captures its log.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "device/cgminer/cgminer.hpp"
#include "logger/logger.hpp"
#include "support/fake_miner_seams.hpp"
#include "util/event_loop.hpp"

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

  // The driver as the hub builds it: detection runs over the fakes.
  std::shared_ptr<Cgminer> Build() {
    using namespace std::chrono_literals;
    return util::BlockOn(NewCGMinerWith(kHost, 4028, "root", kPassword, 300ms, 2min, seams()));
  }
  // A driver over the fakes that no detection has run on (the table of an unclaimed miner).
  std::shared_ptr<Cgminer> Unclaimed() {
    using namespace std::chrono_literals;
    return std::make_shared<Cgminer>(kHost, 4028, "root", kPassword, 300ms, 2min, seams());
  }
  [[nodiscard]] Seams seams() const { return Seams{dialer, http, digest, graphql}; }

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

// A driver whose detection found nothing, with the records of detection forgotten; each test
// then scripts the seams it needs.
class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c_ = h_.Build();
    h_.ClearRecords();
  }

  DriverHarness h_;
  std::shared_ptr<Cgminer> c_;
};

}  // namespace velmora::device::cgminer::test
