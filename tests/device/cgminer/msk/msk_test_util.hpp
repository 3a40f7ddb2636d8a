#pragma once
// An MSK driver over fakes: a web interface answering from a table of paths, a logged-in session,
// and a hand-stepped clock for the loading gate.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/cgminer/driver_harness.hpp"
#include "device/cgminer/msk/msk_api.hpp"
#include "support/process.hpp"
#include "util/clock.hpp"
#include "util/event_loop.hpp"

namespace velmora::device::cgminer::test {

inline constexpr const char* kLoginOk = R"({"message":"Successfully authenticated user"})";
inline constexpr const char* kConfirmed = R"({"message":"ok","success":true})";

// One request as the miner received it, reduced to what the tests compare.
struct SentRequest {
  std::string method;
  std::string path;
  std::string body;
};

inline bool operator==(const SentRequest& a, const SentRequest& b) {
  return a.method == b.method && a.path == b.path && a.body == b.body;
}

inline void PrintTo(const SentRequest& r, std::ostream* os) {
  *os << r.method << " " << r.path << " " << r.body;
}

// A board as plain numbers in field order: index, rate, voltage, freq, consumption, HW errors,
// board and chip temperature.
using BoardRow = std::array<double, 8>;

inline std::vector<BoardRow> Rows(const std::vector<Chain>& chains) {
  std::vector<BoardRow> out;
  for (const auto& c : chains) {
    out.push_back({static_cast<double>(c.Index), c.Rate, c.Voltage, c.Freq, c.Consumption,
                   static_cast<double>(c.HWErrors), static_cast<double>(c.TempBoard),
                   static_cast<double>(c.TempChip)});
  }
  return out;
}

class MskTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    state().clock = &clock_;
    state().isAuthenticatedMSK = true;
    Serve({});
  }

  void TearDown() override {
    // Every reopen task still asleep finishes before the clock goes.
    clock_.Advance(std::chrono::hours(1));
    EXPECT_TRUE(velmora::testing::WaitUntil([&] { return clock_.Sleepers() == 0; },
                                            std::chrono::seconds(10)));
  }

  MskState& state() { return c_->State<MskState>(); }

  // The web interface answers these paths (status 200) and 404 elsewhere; the login succeeds.
  void Serve(std::map<std::string, std::string> routes) {
    routes_ = std::move(routes);
    h_.http->SetHandler([this](const util::HttpRequest& r) -> Result<util::HttpResponse> {
      const std::string path = velmora::testing::UrlPath(r.url);
      if (auto it = routes_.find(path); it != routes_.end()) {
        return velmora::testing::Answer(200, it->second);
      }
      if (path == "/admin/login") return velmora::testing::Answer(200, kLoginOk);
      return velmora::testing::Answer(404, "not found");
    });
  }

  // Requests the web interface received since the last ClearRecords.
  std::vector<SentRequest> Sent() const {
    std::vector<SentRequest> out;
    for (const auto& r : h_.http->Requests()) {
      out.push_back({r.method, velmora::testing::UrlPath(r.url), r.body});
    }
    return out;
  }

  // Waits until a reopen task sleeps on the clock (it starts on the event loop).
  void WaitForSleepers(size_t n) {
    ASSERT_TRUE(velmora::testing::WaitUntil([&] { return clock_.Sleepers() == n; },
                                            std::chrono::seconds(10)));
  }

  // Lets every reopen task finish, so the next case starts with an open gate.
  void ReopenGate() {
    ASSERT_TRUE(velmora::testing::WaitUntil([&] { return clock_.Sleepers() > 0; },
                                            std::chrono::seconds(10)));
    clock_.Advance(std::chrono::hours(1));
    ASSERT_TRUE(GateBecomes(true));
    WaitForSleepers(0);
  }

  // Waits until the gate reads `open`.
  bool GateBecomes(bool open) {
    return velmora::testing::WaitUntil([&] { return c_->GetLoadingPayload() == open; },
                                       std::chrono::seconds(10));
  }

  util::ManualClock clock_;
  std::map<std::string, std::string> routes_;
};

}  // namespace velmora::device::cgminer::test
