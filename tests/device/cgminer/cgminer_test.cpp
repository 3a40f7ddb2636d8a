// The driver record: construction, its network tools and time-outs, and the uptime formatter.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "device/cgminer/braiins/braiins_api.hpp"
#include "device/cgminer/driver_harness.hpp"
#include "device/cgminer/factory/factory_connection.hpp"
#include "device/cgminer/luxor/luxor_api.hpp"
#include "device/cgminer/msk/msk_api.hpp"
#include "device/cgminer/vnish/vnish_api.hpp"
#include "support/fake_cgminer_server.hpp"
#include "util/async_graphql_client.hpp"
#include "util/async_http_client.hpp"
#include "util/event_loop.hpp"

namespace velmora::device::cgminer::test {
namespace {

using namespace std::chrono_literals;
using util::BlockOn;

struct DurationCase {
  std::chrono::nanoseconds d;
  const char* want;
};

TEST(FormatDurationTest, WritesWholeUnitsLargestFirst) {
  const std::vector<DurationCase> cases = {
      {0s, "0s"},
      {999ms, "0s"},
      {59s, "59s"},
      {60s, "1m 0s"},
      {61s, "1m 1s"},
      {1h, "1h 0m 0s"},
      {1h + 5s, "1h 0m 5s"},
      {24h + 1h + 1min + 1s, "1d 1h 1m 1s"},
      {24h + 30s, "1d 0m 30s"},
      {7 * 24h, "1w 0m 0s"},
      {8 * 24h + 30s, "1w 1d 0m 30s"},
      {3 * 7 * 24h + 2 * 24h + 3h + 4min + 5s + 600ms, "3w 2d 3h 4m 5s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatDuration(c.d), c.want) << c.d.count() << " ns";
  }
}

TEST(NewCGMinerTest, FreshDriverHoldsItsSettingsAndOpenGate) {
  DriverHarness h;
  auto c = h.Build();

  EXPECT_TRUE(c->GetLoadingPayload());
  // Family sessions start empty; the Braiins OS one is made already expired.
  const auto before = Clock::now();
  EXPECT_TRUE(isExpired(*c));
  const auto after = Clock::now();
  {
    auto& braiins = c->State<BraiinsState>();
    std::lock_guard lock(braiins.mu);
    EXPECT_GE(braiins.expires, before - 1min);
    EXPECT_LE(braiins.expires, after - 1min);
  }
  {
    auto& vnish = c->State<VnishState>();
    std::lock_guard lock(vnish.mu);
    EXPECT_EQ(vnish.bearerToken, "");
  }
  {
    auto& luxor = c->State<LuxorState>();
    std::lock_guard lock(luxor.mu);
    EXPECT_TRUE(luxor.cacheQuery.empty());
  }
  EXPECT_FALSE(c->ledStatus().load());
  EXPECT_FALSE(c->State<MskState>().isAuthenticatedMSK.load());
  EXPECT_EQ(c->host, kHost);
  EXPECT_EQ(c->port, 4028);
  EXPECT_EQ(c->username, "root");
  EXPECT_EQ(c->password, kPassword);
  EXPECT_EQ(c->timeoutRequest, 300ms);
  EXPECT_EQ(c->timeoutCache, 2min);
  EXPECT_EQ(c->client, h.http);
  EXPECT_EQ(c->Dialer, h.dialer);
  EXPECT_EQ(c->State<FactoryState>().factoryDigestTransport, h.digest);
  EXPECT_EQ(c->State<BraiinsState>().clientGraphql, h.graphql);
  // One session per family and driver.
  EXPECT_EQ(&c->State<VnishState>(), &c->State<VnishState>());
}

TEST(NewCGMinerTest, StopMiningAnnouncesItselfOnStdout) {
  DriverHarness h;
  auto c = h.Build();
  ::testing::internal::CaptureStdout();
  (void)BlockOn(c->StopMining());
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "StopMining\n");
}

// Nothing listens on the API port, and nothing answers HTTP on the loopback address either.
TEST(NewCGMinerTest, UnreachableMinerStillGetsADriverWithPlatformTools) {
  const int port = velmora::testing::UnusedLoopbackPort();
  auto miner = BlockOn(NewCGMiner("127.0.0.1", port, "root", kPassword, 300ms, 2min));
  ASSERT_NE(miner, nullptr);
  auto* c = dynamic_cast<Cgminer*>(miner.get());
  ASSERT_NE(c, nullptr);

  auto type = BlockOn(miner->GetDeviceType());
  ASSERT_FALSE(type.has_value());
  EXPECT_EQ(type.error().message(), "device type cannot be determined");
  EXPECT_TRUE(miner->GetLoadingPayload());

  // The request time-out reaches the HTTP client and the API connection maker.
  auto* http = dynamic_cast<util::CurlAsyncHttpClient*>(c->client.get());
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->timeout(), 300ms);
  auto* dialer = dynamic_cast<NetDialer*>(c->Dialer.get());
  ASSERT_NE(dialer, nullptr);
  EXPECT_EQ(dialer->connect_timeout(), 300ms);
  EXPECT_EQ(c->timeoutRequest, 300ms);

  // The stock pages keep their own limit.
  auto* digest = dynamic_cast<util::CurlAsyncHttpClient*>(
      c->State<FactoryState>().factoryDigestTransport.get());
  ASSERT_NE(digest, nullptr);
  EXPECT_EQ(digest->timeout(), 30s);

  auto* graphql =
      dynamic_cast<util::HttpAsyncGraphQLClient*>(c->State<BraiinsState>().clientGraphql.get());
  ASSERT_NE(graphql, nullptr);
  EXPECT_EQ(graphql->endpoint(), "http://127.0.0.1/graphql");
}

// The request time-out is also the deadline of one API exchange.
TEST(NewCGMinerTest, ApiExchangeGivesUpAtTheRequestTimeout) {
  velmora::testing::FakeCgminerServer server;  // closes unscripted connections at once
  auto c =
      BlockOn(NewCGMinerWith("127.0.0.1", server.port(), "root", kPassword, 300ms, 2min, Seams{}));
  ASSERT_NE(c, nullptr);

  server.Push({.bytes = "", .end = velmora::testing::ScriptedReply::End::kHold});
  auto reply = BlockOn(c->sendReadCGminerCommand("summary", std::nullopt));
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().Is(ErrorKind::kTimeout)) << reply.error().message();
  server.Stop();
}

// Whole milliseconds, rounded up, so a tiny time-out never turns into "no limit" (0).
TEST(NewCGMinerTest, HttpTimeoutIsKeptInWholeMilliseconds) {
  const std::vector<std::pair<std::chrono::nanoseconds, std::chrono::milliseconds>> cases = {
      {0ns, 0ms}, {1500us, 2ms}, {20ms, 20ms}};
  for (const auto& [given, want] : cases) {
    DriverHarness h;
    auto c = BlockOn(NewCGMinerWith(kHost, 4028, "root", kPassword, given, 2min,
                                    Seams{h.dialer, nullptr, h.digest, h.graphql}));
    auto* http = dynamic_cast<util::CurlAsyncHttpClient*>(c->client.get());
    ASSERT_NE(http, nullptr);
    EXPECT_EQ(http->timeout(), want) << given.count() << " ns";
    EXPECT_EQ(c->timeoutRequest, given);
  }
}

}  // namespace
}  // namespace velmora::device::cgminer::test
