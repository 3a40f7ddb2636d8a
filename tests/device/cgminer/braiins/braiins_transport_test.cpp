// The Braiins OS transport: the GraphQL login session, its renewal and expiry, the detection
// probe, and the one read the family takes from the stock firmware.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include "device/cgminer/braiins/braiins_api.hpp"
#include "device/cgminer/driver_harness.hpp"
#include "device/cgminer/factory/factory_family.hpp"
#include "device/cgminer/table_check.hpp"
#include "util/async_mutex.hpp"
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

// Logs in, and answers every query with an empty object.
Result<json> LoginThenEmpty(const Call& call) {
  if (call.mutation) return LoginOk();
  return json::object();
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
  h_.graphql->SetHandler(LoginThenEmpty);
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

TEST_F(BraiinsTransportTest, ExpiredSessionLogsInAgainWithAnEmptyJar) {
  h_.graphql->SetHandler(LoginThenEmpty);
  ASSERT_TRUE(BlockOn(braiinsGraphQLQuery(*c_, "query { a }")).has_value());
  {
    // Thirty minutes later.
    auto& state = c_->State<BraiinsState>();
    std::lock_guard lock(state.mu);
    EXPECT_GT(state.expires, Clock::now() + std::chrono::minutes(29));
    state.expires = Clock::now() - std::chrono::seconds(1);
  }
  ASSERT_TRUE(BlockOn(braiinsGraphQLQuery(*c_, "query { a }")).has_value());
  EXPECT_EQ(h_.http->ResetCount(), 2);
  auto calls = h_.graphql->Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_TRUE(calls[2].mutation);
}

// Answers like `inner`, but only after giving the loop to other coroutines, as a real request
// does.
class YieldingClient final : public util::AsyncGraphQLClient {
 public:
  explicit YieldingClient(std::shared_ptr<util::AsyncGraphQLClient> inner)
      : inner_(std::move(inner)) {}
  Task<Result<json>> Query(const std::string& d, const json& v) override {
    auto ex = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(ex, boost::asio::use_awaitable);
    co_return co_await inner_->Query(d, v);
  }
  Task<Result<json>> Mutate(const std::string& d, const json& v) override {
    auto ex = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(ex, boost::asio::use_awaitable);
    co_return co_await inner_->Mutate(d, v);
  }

 private:
  std::shared_ptr<util::AsyncGraphQLClient> inner_;
};

Task<void> RunQuery(Cgminer& c, const std::string& q, std::atomic<int>& ok,
                    util::AsyncWaitGroup& wg) {
  auto r = co_await braiinsGraphQLQuery(c, q);
  if (r.has_value()) ++ok;
  wg.Done();
}

// Readings and commands of one miner share the session: when it has expired, the first request
// logs in and the others wait for it instead of dropping its cookie with a login of their own.
TEST_F(BraiinsTransportTest, ConcurrentRequestsShareOneLogin) {
  auto yielding = std::make_shared<YieldingClient>(h_.graphql);
  Seams seams = h_.seams();
  seams.graphql = yielding;
  c_ = std::make_shared<Cgminer>(kHost, 4028, "root", kPassword, std::chrono::seconds(1),
                                 std::chrono::seconds(1), seams);
  h_.graphql->SetHandler(LoginThenEmpty);
  const std::string qa = "query { a }", qb = "query { b }", qc = "query { c }";
  std::atomic<int> ok{0};
  util::AsyncWaitGroup wg;
  wg.Add(3);
  for (const std::string* q : {&qa, &qb, &qc}) {
    util::EventLoop::Default().Spawn(RunQuery(*c_, *q, ok, wg));
  }
  wg.BlockingWait();
  EXPECT_EQ(ok.load(), 3);
  int logins = 0;
  for (const auto& call : h_.graphql->Calls()) logins += call.mutation ? 1 : 0;
  EXPECT_EQ(logins, 1);
  EXPECT_EQ(h_.http->ResetCount(), 1);
}

TEST_F(BraiinsTransportTest, PasswordCheckIsALogin) {
  h_.graphql->SetHandler([](const Call&) -> Result<json> { return LoginOk(); });
  auto yes = BlockOn(braiinsCheckPassword(*c_));
  ASSERT_TRUE(yes.has_value());
  EXPECT_TRUE(*yes);
  EXPECT_FALSE(isExpired(*c_));
  EXPECT_EQ(h_.http->ResetCount(), 0);  // a check does not renew the jar

  h_.graphql->SetHandler([](const Call&) -> Result<json> {
    return json{{"auth", {{"login", {{"__typename", "AuthError"}, {"message", "bad password"}}}}}};
  });
  auto no = BlockOn(braiinsCheckPassword(*c_));
  ASSERT_FALSE(no.has_value());
  EXPECT_EQ(no.error().message(), "bad password");
  for (const auto& line : h_.log->Lines()) EXPECT_EQ(line.find(kPassword), std::string::npos);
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
