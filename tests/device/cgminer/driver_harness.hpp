#pragma once
// Builds a Cgminer over fake seams and captures its log.

#include <gmock/gmock.h>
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

// One "version" reply and what a family's detection probe makes of it.
struct VersionProbeCase {
  std::string reply;
  bool yes = false;             // the probe claims the miner
  const char* error = nullptr;  // when it does not: its error text (nullptr: not checked)
};

// Runs `probe` on every reply of `cases`, then with the connection reset, whose error must start
// with `transport_failure`: the probe's name, the cause following directly.
inline void ExpectVersionProbe(DriverHarness& h, Cgminer& c, Task<Result<bool>> (*probe)(Cgminer&),
                               const std::vector<VersionProbeCase>& cases,
                               const std::string& transport_failure) {
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.reply);
    h.dialer->SetScript(velmora::testing::ReplyTable({{"version", tc.reply}}));
    auto r = util::BlockOn(probe(c));
    if (tc.yes) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_TRUE(*r);
    } else {
      ASSERT_FALSE(r.has_value());
      if (tc.error != nullptr) {
        EXPECT_EQ(r.error().message(), tc.error);
      }
    }
  }
  h.dialer->SetScript(nullptr);
  auto r = util::BlockOn(probe(c));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), ::testing::StartsWith(transport_failure));
}

}  // namespace velmora::device::cgminer::test
