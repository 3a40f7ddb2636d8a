// The Braiins OS transport: the GraphQL login session, its renewal and expiry, the detection
// probe, and the one read the family takes from the stock firmware.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/cgminer/braiins/braiins_api.hpp"
#include "device/cgminer/driver_harness.hpp"
#include "device/cgminer/factory/factory_family.hpp"
#include "device/cgminer/table_check.hpp"
#include "util/event_loop.hpp"

namespace velmora::device::cgminer::test {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using util::BlockOn;
using velmora::testing::ReplyTable;
using Call = velmora::testing::FakeGraphQLClient::Call;

using BraiinsTransportTest = DriverTest;

Result<json> LoginOk() {
  return json{{"auth", {{"login", {{"__typename", "AuthResult"}}}}}};
}

TEST_F(BraiinsTransportTest, FirstRequestLogsInWithFreshJarThenReusesSession) {
  h_.graphql->SetHandler([](const Call& call) -> Result<json> {
    if (call.mutation) return LoginOk();
    return json{{"bos", {{"macAddress", "aa:bb"}}}};
  });
  auto first = BlockOn(braiinsGraphQLQuery(*c_, "query { bos { macAddress } }"));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ((*first)["bos"]["macAddress"], "aa:bb");
  EXPECT_FALSE(isExpired(*c_));
  ASSERT_TRUE(BlockOn(braiinsGraphQLQuery(*c_, "query { bos { macAddress } }")).has_value());

  EXPECT_EQ(h_.http->ResetCount(), 1);
  auto calls = h_.graphql->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[0].mutation);
  EXPECT_EQ(calls[0].document, kBraiinsAuthMutation);
  EXPECT_EQ(calls[0].variables, json({{"password", kPassword}, {"username", "root"}}));
  EXPECT_FALSE(calls[1].mutation);
  EXPECT_FALSE(calls[2].mutation);
  EXPECT_TRUE(h_.Logged("Successfully logged in"));
}

TEST_F(BraiinsTransportTest, UnauthorizedLogsInAgainAndRetriesOnce) {
  int queries = 0;
  h_.graphql->SetHandler([&](const Call& call) -> Result<json> {
    if (call.mutation && call.document == kBraiinsAuthMutation) return LoginOk();
    ++queries;
    return Fail("Unauthorized access");
  });
  const json variables = {{"a", 1}};
  auto r = BlockOn(braiinsGraphQLMutation(*c_, "mutation { x }", variables));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Unauthorized access");
  EXPECT_EQ(queries, 2);
  EXPECT_EQ(h_.graphql->Calls().size(), 4u);  // login, request, login, request
  EXPECT_EQ(h_.http->ResetCount(), 1);        // only the expiry renews the jar
  EXPECT_TRUE(h_.Logged("Unauthorized access, re-authenticating..."));
  EXPECT_TRUE(h_.Logged("Error when executing the request: Unauthorized access"));
}

TEST_F(BraiinsTransportTest, RefusedLoginFailsWithItsMessageAndStaysExpired) {
  h_.graphql->SetHandler([](const Call&) -> Result<json> {
    return json{{"auth", {{"login", {{"__typename", "AuthError"}, {"message", "wrong creds"}}}}}};
  });
  auto r = BlockOn(braiinsGraphQLQuery(*c_, "query { bos { hostname } }"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "wrong creds");
  EXPECT_TRUE(isExpired(*c_));
  EXPECT_EQ(h_.graphql->Calls().size(), 1u);
  EXPECT_TRUE(h_.Logged("Authentication error: wrong creds"));
}

TEST_F(BraiinsTransportTest, ClosedSessionFailsWithoutSending) {
  h_.graphql->SetHandler([](const Call& call) -> Result<json> {
    if (call.mutation) return LoginOk();
    return json::object();
  });
  ASSERT_TRUE(BlockOn(braiinsGraphQLQuery(*c_, "query { a }")).has_value());
  {
    auto& state = c_->State<BraiinsState>();
    std::lock_guard lock(state.mu);
    state.cancel();
  }
  h_.graphql->Clear();
  auto r = BlockOn(braiinsGraphQLQuery(*c_, "query { a }"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrorKind::kCanceled));
  EXPECT_TRUE(h_.graphql->Calls().empty());
}

TEST_F(BraiinsTransportTest, VersionProbe) {
  ExpectVersionProbe(h_, *c_, braiinsIsTypeFirmware,
                     {{R"({"VERSION":[{"BOSer":"0.2"}]})", true},
                      {R"({"VERSION":[{"BOSer":2}]})", false},
                      {R"({"VERSION":[{"CGMiner":"4"}]})", false}},
                     "braiinsIsTypeFirmware error on sendReadCGminerCommandfailed to read");
}

TEST(BraiinsTable, PoolsTakenFromTheStockFirmware) {
  EXPECT_THAT(SharedSlots(kBraiinsOperations, kFactoryOperations), ElementsAre("Pools"));
}

}  // namespace
}  // namespace velmora::device::cgminer::test
