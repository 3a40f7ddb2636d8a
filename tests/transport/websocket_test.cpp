// The real-time client against the fake server on 127.0.0.1: handshake, framing, publishing,
// pings, reconnection, close codes, subscriptions, TLS and many clients on one loop.
#include "transport/websocket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/realtime_server.hpp"
#include "util/event_loop.hpp"

namespace velmora::transport {
namespace {

// Publishes "{}" and hands the outcome over (the test's promise outlives the task).
Task<void> PublishInto(RealtimeClient* client, std::string channel,
                       std::shared_ptr<std::promise<Status>> done) {
  done->set_value(co_await client->Publish(std::move(channel), "{}"));
}

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using velmora::testing::RealtimeError;
using velmora::testing::RealtimeServer;
using velmora::testing::RealtimeServerOptions;
using velmora::testing::TokenVerdict;

constexpr char kControl[] = "private:miners#KEY-42";
constexpr char kPublic[] = "public:miners#KEY";

// Everything a client reported through its callbacks.
class Recorder {
 public:
  void Attach(RealtimeClient& c) {
    c.OnConnect([this](const ConnectEvent& e) { Add([&] { connects_.push_back(e); }); });
    c.OnDisconnect([this](const DisconnectEvent& e) { Add([&] { disconnects_.push_back(e); }); });
    c.OnError([this](const std::string& e) { Add([&] { errors_.push_back(e); }); });
    c.OnPublication([this](const std::string& ch, const std::string& data) {
      Add([&] { publications_.emplace_back(ch, data); });
    });
    c.OnSubscribeSuccess(
        [this](const SubscribeSuccessEvent& e) { Add([&] { sub_ok_.push_back(e); }); });
    c.OnSubscribeError(
        [this](const SubscribeErrorEvent& e) { Add([&] { sub_err_.push_back(e); }); });
  }

  // Waits until `pred` (run under the lock) holds.
  template <class P>
  bool Wait(P pred, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(*this); });
  }

  std::vector<ConnectEvent> connects_;
  std::vector<DisconnectEvent> disconnects_;
  std::vector<std::string> errors_;
  std::vector<std::pair<std::string, std::string>> publications_;
  std::vector<SubscribeSuccessEvent> sub_ok_;
  std::vector<SubscribeErrorEvent> sub_err_;

  // Copies under the lock, for checks after the waits.
  template <class T>
  T Get(T Recorder::*member) {
    std::lock_guard lock(mu_);
    return this->*member;
  }

 private:
  template <class F>
  void Add(F f) {
    {
      std::lock_guard lock(mu_);
      f();
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
};

// Short back-off and time-outs so that failures show quickly; never asserted as timings.
RealtimeOptions TestOptions(EventLoop* loop) {
  RealtimeOptions o;
  o.loop = loop;
  o.min_reconnect_delay = 20ms;
  o.max_reconnect_delay = 100ms;
  o.read_timeout = 2s;
  return o;
}

class RealtimeTest : public ::testing::Test {
 protected:
  void Start(RealtimeServerOptions so = {}, std::function<void(RealtimeOptions&)> tweak = {}) {
    server_ = std::make_unique<RealtimeServer>(std::move(so));
    auto o = TestOptions(&loop_);
    if (tweak) tweak(o);
    client_ = std::make_unique<RealtimeClient>(server_->Url(), "tok-1", o);
    rec_.Attach(*client_);
  }
  void ConnectAndWait() {
    ASSERT_TRUE(client_->Connect().has_value());
    ASSERT_TRUE(rec_.Wait([](Recorder& r) { return r.connects_.size() == 1; }));
  }
  void SubscribeAndWait(const std::string& ch, std::size_t total_ok = 1) {
    ASSERT_TRUE(client_->Subscribe(ch).has_value());
    ASSERT_TRUE(rec_.Wait([&](Recorder& r) { return r.sub_ok_.size() == total_ok; }));
  }
  // Inbound messages of connection `conn` except pongs.
  std::vector<std::string> Commands(int conn) {
    std::vector<std::string> out;
    for (auto& t : server_->Inbound(conn)) {
      if (t != "{}") out.push_back(t);
    }
    return out;
  }

  // Destroyed bottom-up: the client closes before the server and the recorder go.
  EventLoop loop_{2};
  Recorder rec_;
  std::unique_ptr<RealtimeServer> server_;
  std::unique_ptr<RealtimeClient> client_;
};

TEST_F(RealtimeTest, HandshakeAndConnectCommandCarryTheToken) {
  Start();
  ConnectAndWait();
  auto connects = server_->Connects();
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].token, "tok-1");
  EXPECT_EQ(connects[0].name, "velmora");
  EXPECT_FALSE(connects[0].has_version);
  EXPECT_EQ(connects[0].id, 1u);

  auto hs = server_->Handshakes();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].target, "/connection/websocket");
  EXPECT_FALSE(hs[0].subprotocol.has_value());
  EXPECT_FALSE(hs[0].origin.has_value());
  EXPECT_FALSE(hs[0].extensions.has_value());

  auto first = nlohmann::json::parse(server_->Inbound(1).at(0));
  EXPECT_EQ(first.size(), 2u) << first.dump();  // "id" and "connect" only
  EXPECT_EQ(first["connect"]["token"], "tok-1");

  auto events = rec_.Get(&Recorder::connects_);
  EXPECT_EQ(events[0].client, "fake-1");
  EXPECT_EQ(events[0].version, "fake-0.1");
  EXPECT_EQ(client_->State(), RealtimeState::kConnected);
}

TEST_F(RealtimeTest, SubscribeBeforeConnectThenPublishVerbatim) {
  Start();
  ASSERT_TRUE(client_->Subscribe(kControl).has_value());
  ConnectAndWait();
  ASSERT_TRUE(rec_.Wait([](Recorder& r) { return r.sub_ok_.size() == 1; }));
  auto ok = rec_.Get(&Recorder::sub_ok_);
  EXPECT_EQ(ok[0].channel, kControl);
  EXPECT_FALSE(ok[0].resubscribed);
  EXPECT_FALSE(ok[0].recovered);
  EXPECT_THAT(server_->Subscriptions(1), ::testing::ElementsAre(kControl));

  const std::string reply = R"({"reboot": "OK", "replyToId": "42"})";
  auto st = util::BlockOn(client_->Publish(kPublic, reply));
  ASSERT_TRUE(st.has_value()) << st.error().message();
  auto pubs = server_->Publications();
  ASSERT_EQ(pubs.size(), 1u);
  EXPECT_EQ(pubs[0].channel, kPublic);
  EXPECT_EQ(pubs[0].data, reply);
  EXPECT_EQ(
      Commands(1).back(),
      R"({"id":3,"publish":{"channel":"public:miners#KEY","data":{"reboot": "OK", "replyToId": "42"}}})");
}

TEST(PreparePayload, AcceptsOneJsonValueAndDropsRawLineFeeds) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  };
  const std::vector<Case> cases = {
      {R"({"reboot": "OK", "replyToId": "42"})", true, R"({"reboot": "OK", "replyToId": "42"})"},
      {"{\n  \"a\": [1,\n 2]\n}\n", true, "{  \"a\": [1, 2]}"},
      {"\"text\"", true, "\"text\""},
      {"12.50", true, "12.50"},
      {"", false, ""},
      {" \n\t", false, ""},
      {"{", false, ""},
      {"not json", false, ""},
      {R"({"a":1} {"b":2})", false, ""},
      {"{'a':1}", false, ""},
      {"{\"a\":\"\xff\"}", false, ""},
      {"{\"a\":\"line\nfeed\"}", true, "{\"a\":\"linefeed\"}"},
  };
  for (const auto& c : cases) {
    auto got = PreparePayload(c.in);
    EXPECT_EQ(got.has_value(), c.ok) << c.in;
    if (got && c.ok) {
      EXPECT_EQ(*got, c.out) << c.in;
    }
    if (!got) {
      EXPECT_THAT(got.error().message(), HasSubstr("publish data")) << c.in;
    }
  }
}

TEST_F(RealtimeTest, InvalidPayloadIsRefusedLocallyAndTheConnectionStays) {
  Start();
  ConnectAndWait();
  for (std::string bad : {"", "{", "not json", "{\"a\":1} 2", "{\"a\":\"\xff\"}"}) {
    auto st = util::BlockOn(client_->Publish(kPublic, bad));
    ASSERT_FALSE(st.has_value()) << bad;
    EXPECT_THAT(st.error().message(), HasSubstr("publish data")) << bad;
  }
  EXPECT_EQ(Commands(1).size(), 1u);  // only connect went out
  auto st = util::BlockOn(client_->Publish(kPublic, "{\n  \"a\": [1,\n 2]\n}"));
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(server_->Publications().at(0).data, "{  \"a\": [1, 2]}");
  EXPECT_EQ(server_->ConnectionsOpened(), 1);
  EXPECT_EQ(server_->Closes().size(), 0u);
}

TEST_F(RealtimeTest, PublishErrorReplyAndTimeoutKeepTheConnection) {
  Start({}, [](RealtimeOptions& o) { o.read_timeout = 300ms; });
  ConnectAndWait();
  server_->FailNext("publish", RealtimeError{103, "permission denied", false});
  auto st = util::BlockOn(client_->Publish(kPublic, "{}"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "103: permission denied");

  server_->Withhold("publish", true);
  st = util::BlockOn(client_->Publish(kPublic, "{}"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrorKind::kTimeout)) << st.error().message();

  server_->Withhold("publish", false);
  st = util::BlockOn(client_->Publish(kPublic, "{\"n\":3}"));
  EXPECT_TRUE(st.has_value());
  EXPECT_EQ(server_->ConnectionsOpened(), 1);
  EXPECT_EQ(client_->State(), RealtimeState::kConnected);
}

TEST_F(RealtimeTest, PublishFailsAtOnceWithoutAConnectionAndNeverBlocksTheLoop) {
  Start();
  auto st = util::BlockOn(client_->Publish(kPublic, "{}"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "client disconnected");

  // From a callback (an event-loop thread) the coroutine form is started, never waited for.
  auto from_loop = std::make_shared<std::promise<Status>>();
  client_->OnConnect([&, from_loop](const ConnectEvent&) {
    loop_.Spawn(PublishInto(client_.get(), kPublic, from_loop));
  });
  ASSERT_TRUE(client_->Connect().has_value());
  auto fut = from_loop->get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(fut.get().has_value());

  // The asynchronous form works there.
  auto async_done = std::make_shared<std::promise<Status>>();
  client_->PublishAsync(kPublic, "[1]", [async_done](Status s) { async_done->set_value(s); });
  auto async_fut = async_done->get_future();
  ASSERT_EQ(async_fut.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(async_fut.get().has_value());

  client_->Close();
  st = util::BlockOn(client_->Publish(kPublic, "{}"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "client closed");
}

TEST_F(RealtimeTest, PushedPublicationsArriveInOrderWithTheirBytes) {
  Start();
  ConnectAndWait();
  SubscribeAndWait(kControl);
  const std::string cmd = R"({"action": "reboot", "config":{}})";
  EXPECT_EQ(server_->PushPublication(kControl, cmd), 1);
  ASSERT_TRUE(rec_.Wait([](Recorder& r) { return r.publications_.size() == 1; }));
  EXPECT_EQ(rec_.Get(&Recorder::publications_)[0], std::make_pair(std::string(kControl), cmd));

  // One message: a reply nobody waits for, a push for another channel, two publications with
  // unknown fields, a join push and a trailing line feed.
  server_->SendRaw(
      1,
      "{\"id\":999,\"publish\":{}}\n"
      "{\"push\":{\"channel\":\"private:miners#OTHER-1\",\"pub\":{\"data\":{\"x\":0}}}}\n"
      "{\"push\":{\"channel\":\"private:miners#KEY-42\",\"pub\":{\"data\":[1, "
      "2],\"offset\":7,\"tags\":{}}},\"extra\":1}\n"
      "{\"push\":{\"channel\":\"private:miners#KEY-42\",\"join\":{\"info\":{}}}}\n"
      "{\"push\":{\"channel\":\"private:miners#KEY-42\",\"pub\":{\"info\":{},\"data\":\"two\"}}}"
      "\n");
  ASSERT_TRUE(rec_.Wait([](Recorder& r) { return r.publications_.size() == 3; }));
  auto pubs = rec_.Get(&Recorder::publications_);
  EXPECT_EQ(pubs[1].second, "[1, 2]");
  EXPECT_EQ(pubs[2].second, "\"two\"");
  EXPECT_EQ(server_->ConnectionsOpened(), 1);
  EXPECT_TRUE(rec_.Get(&Recorder::disconnects_).empty());
}

TEST_F(RealtimeTest, PingsAreAnsweredOnlyWhenTheServerAsks) {
  for (bool pong : {true, false}) {
    SCOPED_TRACE(pong);
    RealtimeServerOptions so;
    so.pong = pong;
    server_ = std::make_unique<RealtimeServer>(so);
    Recorder rec;
    RealtimeClient client(server_->Url(), "tok", TestOptions(&loop_));
    rec.Attach(client);
    ASSERT_TRUE(client.Connect().has_value());
    ASSERT_TRUE(rec.Wait([](Recorder& r) { return r.connects_.size() == 1; }));
    server_->SendPing(1);
    server_->SendPing(1);
    if (pong) {
      EXPECT_TRUE(server_->WaitFor([&] { return server_->PongsReceived(1) == 2; }));
    }
    // Messages are handled in order: a pong would be written before this publish.
    ASSERT_TRUE(util::BlockOn(client.Publish(kPublic, "{}")).has_value());
    auto inbound = server_->Inbound(1);
    auto pongs = std::count(inbound.begin(), inbound.end(), "{}");
    EXPECT_EQ(pongs, pong ? 2 : 0);
    EXPECT_EQ(server_->Closes().size(), 0u);
  }
}

TEST_F(RealtimeTest, SilentServerIsLeftAndReconnected) {
  RealtimeServerOptions so;
  so.ping_seconds = 1;  // announced, never sent
  Start(so, [](RealtimeOptions& o) { o.max_server_ping_delay = 100ms; });
  ConnectAndWait();
  ASSERT_TRUE(rec_.Wait([](Recorder& r) { return !r.disconnects_.empty(); }));
  auto d = rec_.Get(&Recorder::disconnects_)[0];
  EXPECT_EQ(d.code, kCodeNoPing);
  EXPECT_EQ(d.reason, "no ping");
  EXPECT_TRUE(d.reconnect);
  EXPECT_TRUE(rec_.Wait([](Recorder& r) { return r.connects_.size() >= 2; }));
}

TEST_F(RealtimeTest, DroppedConnectionIsRebuiltWithItsSubscriptions) {
  Start();
  ASSERT_TRUE(client_->Subscribe(kControl).has_value());
  ConnectAndWait();
  ASSERT_TRUE(rec_.Wait([](Recorder& r) { return r.sub_ok_.size() == 1; }));

  server_->DropConnection(1);
  ASSERT_TRUE(rec_.Wait([](Recorder& r) { return r.sub_ok_.size() == 2; }));
  auto d = rec_.Get(&Recorder::disconnects_);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].code, kCodeTransportClosed);
  EXPECT_TRUE(d[0].reconnect);
  EXPECT_TRUE(rec_.Get(&Recorder::sub_ok_)[1].resubscribed);

  auto connects = server_->Connects();
  ASSERT_EQ(connects.size(), 2u);
  EXPECT_EQ(connects[1].token, "tok-1");
  EXPECT_GT(connects[1].id, 2u);  // ids keep counting across connections
  int conn = connects[1].conn;
  EXPECT_THAT(server_->Subscriptions(conn), ::testing::ElementsAre(kControl));
  EXPECT_EQ(server_->PushPublication(kControl, "{\"action\":\"led_on\"}"), 1);
  EXPECT_TRUE(rec_.Wait([](Recorder& r) { return r.publications_.size() == 1; }));
}

TEST_F(RealtimeTest, CloseCodesDecideAboutReconnecting) {
  struct Case {
    uint16_t code;
    std::string reason;
    bool reconnect;
    std::string reported_reason;
    bool as_push = false;  // sent as a disconnect push instead of a close frame
  };
  const std::vector<Case> cases = {
      {1000, "normal", true, "normal"},
      {1001, "going away", true, "going away"},
      {3001, "shutdown", true, "shutdown"},
      {3012, "no pong", true, "no pong"},
      {4000, "custom", true, "custom"},
      {4499, "custom", true, "custom"},
      {3500, "invalid token", false, "invalid token"},
      {3501, "bad request", false, "bad request"},
      {3502, "stale", false, "stale"},
      {3503, "force disconnect", false, "force disconnect"},
      {4500, "custom terminal", false, "custom terminal"},
      {4999, "custom terminal", false, "custom terminal"},
      {3001, R"({"reason":"shutdown","reconnect":false})", false, "shutdown"},
      {3503, "force disconnect", false, "force disconnect", true},
      {3001, "shutdown", true, "shutdown", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + c.reason + (c.as_push ? " push" : ""));
    RealtimeServer server;
    Recorder rec;
    RealtimeClient client(server.Url(), "tok", TestOptions(&loop_));
    rec.Attach(client);
    ASSERT_TRUE(client.Connect().has_value());
    ASSERT_TRUE(rec.Wait([](Recorder& r) { return r.connects_.size() == 1; }));
    if (c.as_push) {
      server.SendRaw(1, "{\"push\":{\"disconnect\":{\"code\":" + std::to_string(c.code) +
                            ",\"reason\":\"" + c.reason + "\"}}}");
    } else {
      server.CloseConnection(1, c.code, c.reason);
    }
    ASSERT_TRUE(rec.Wait([](Recorder& r) { return r.disconnects_.size() == 1; }));
    auto d = rec.Get(&Recorder::disconnects_)[0];
    EXPECT_EQ(d.code, c.code);
    EXPECT_EQ(d.reason, c.reported_reason);
    EXPECT_EQ(d.reconnect, c.reconnect);
    if (c.reconnect) {
      EXPECT_TRUE(rec.Wait([](Recorder& r) { return r.connects_.size() == 2; }));
    } else {
      EXPECT_EQ(client.State(), RealtimeState::kDisconnected);
      // Several back-off periods later there is still only the one connection.
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(server.ConnectionsOpened(), 1);
    }
  }
}

TEST_F(RealtimeTest, RefusedTokensStopTheClient) {
  struct Case {
    TokenVerdict verdict;
    uint32_t code;
    std::string reason;
    std::string error;  // part of an error callback text; empty: none expected
  };
  const std::vector<Case> cases = {
      {TokenVerdict::kExpired, kCodeUnauthorized, "unauthorized", "109: token expired"},
      {TokenVerdict::kInvalid, 3500, "invalid token", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    RealtimeServer server;
    server.SetToken("bad", c.verdict);
    Recorder rec;
    RealtimeClient client(server.Url(), "bad", TestOptions(&loop_));
    rec.Attach(client);
    ASSERT_TRUE(client.Connect().has_value());
    ASSERT_TRUE(rec.Wait([](Recorder& r) { return r.disconnects_.size() == 1; }));
    auto d = rec.Get(&Recorder::disconnects_)[0];
    EXPECT_EQ(d.code, c.code);
    EXPECT_EQ(d.reason, c.reason);
    EXPECT_FALSE(d.reconnect);
    if (!c.error.empty()) {
      EXPECT_THAT(rec.Get(&Recorder::errors_), ::testing::Contains(HasSubstr(c.error)));
    }
    EXPECT_TRUE(rec.Get(&Recorder::connects_).empty());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(server.ConnectionsOpened(), 1);
    EXPECT_EQ(client.State(), RealtimeState::kDisconnected);
  }
}

TEST_F(RealtimeTest, SubscribeErrorsGiveUpUnlessTemporary) {
  Start();
  const std::string refused = "private:miners#KEY-1";
  const std::string flaky = "private:miners#KEY-2";
  server_->FailSubscribe(refused, RealtimeError{103, "permission denied", false});
  server_->FailSubscribe(flaky, RealtimeError{100, "internal server error", true}, 1);
  ASSERT_TRUE(client_->Subscribe(refused).has_value());
  ASSERT_TRUE(client_->Subscribe(flaky).has_value());
  ConnectAndWait();
  ASSERT_TRUE(rec_.Wait([](Recorder& r) { return r.sub_ok_.size() == 1; }));
  EXPECT_EQ(rec_.Get(&Recorder::sub_ok_)[0].channel, flaky);
  auto errs = rec_.Get(&Recorder::sub_err_);
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[0].channel, refused);
  EXPECT_EQ(errs[0].code, 103u);
  EXPECT_EQ(errs[0].error, "103: permission denied");
  EXPECT_EQ(errs[1].channel, flaky);
  EXPECT_EQ(server_->SubscribeCount(refused), 1);
  EXPECT_EQ(server_->SubscribeCount(flaky), 2);
}

TEST_F(RealtimeTest, ServerSideUnsubscribeEndsOrRenewsTheSubscription) {
  Start();
  const std::string ended = "private:miners#KEY-1";
  const std::string renewed = "private:miners#KEY-2";
  ConnectAndWait();
  SubscribeAndWait(ended, 1);
  SubscribeAndWait(renewed, 2);

  server_->PushUnsubscribe(1, ended, 2000, "server unsubscribe");
  server_->PushUnsubscribe(1, renewed, 2500, "insufficient state");
  ASSERT_TRUE(rec_.Wait([](Recorder& r) { return r.sub_ok_.size() == 3; }));
  auto ok = rec_.Get(&Recorder::sub_ok_);
  EXPECT_EQ(ok[2].channel, renewed);
  EXPECT_TRUE(ok[2].resubscribed);
  auto errs = rec_.Get(&Recorder::sub_err_);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].code, 2000u);
  EXPECT_EQ(server_->SubscribeCount(ended), 1);

  // A publication for the ended channel is dropped; the renewed one still gets its own.
  server_->SendRaw(1, "{\"push\":{\"channel\":\"" + ended + "\",\"pub\":{\"data\":1}}}");
  EXPECT_EQ(server_->PushPublication(renewed, "2"), 1);
  ASSERT_TRUE(rec_.Wait([](Recorder& r) { return r.publications_.size() == 1; }));
  EXPECT_EQ(rec_.Get(&Recorder::publications_)[0].second, "2");
}

TEST_F(RealtimeTest, UnsubscribeTellsTheServer) {
  Start();
  ConnectAndWait();
  SubscribeAndWait(kControl);
  ASSERT_TRUE(client_->Unsubscribe(kControl).has_value());
  EXPECT_TRUE(server_->WaitFor([&] { return server_->Subscriptions(1).empty(); }));
  auto cmds = Commands(1);
  EXPECT_EQ(cmds.back(), R"({"id":3,"unsubscribe":{"channel":"private:miners#KEY-42"}})");
  EXPECT_TRUE(client_->Unsubscribe("never:subscribed").has_value());
}

TEST_F(RealtimeTest, SubscribeTimeoutRebuildsTheConnection) {
  Start({}, [](RealtimeOptions& o) { o.read_timeout = 300ms; });
  server_->Withhold("subscribe", true);
  ConnectAndWait();
  ASSERT_TRUE(client_->Subscribe(kControl).has_value());
  ASSERT_TRUE(rec_.Wait([](Recorder& r) { return r.disconnects_.size() == 1; }));
  EXPECT_EQ(rec_.Get(&Recorder::disconnects_)[0].code, kCodeSubscribeTimeout);
  server_->Withhold("subscribe", false);
  ASSERT_TRUE(rec_.Wait([](Recorder& r) { return r.sub_ok_.size() == 1; }));
  EXPECT_FALSE(rec_.Get(&Recorder::sub_ok_)[0].resubscribed);
  EXPECT_GE(server_->ConnectionsOpened(), 2);
}

// A peer that accepts TCP but never answers the upgrade, and a server that never answers connect:
// each attempt gives up after its time-out and the client tries again.
TEST_F(RealtimeTest, SilentPeersTimeOutAndAreRetried) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string silent_url =
      "ws://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/connection/websocket";

  server_ = std::make_unique<RealtimeServer>();
  server_->Withhold("connect", true);
  struct Case {
    std::string url;
    std::string error;
  };
  const std::vector<Case> cases = {
      {silent_url,
       "WebSocket upgrade 127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + ": timeout"},
      {server_->Url(), "connect: timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto o = TestOptions(&loop_);
    o.handshake_timeout = 200ms;
    o.read_timeout = 200ms;
    Recorder rec;
    RealtimeClient client(c.url, "tok", o);
    rec.Attach(client);
    ASSERT_TRUE(client.Connect().has_value());
    ASSERT_TRUE(rec.Wait([](Recorder& r) { return r.errors_.size() >= 2; }));
    EXPECT_EQ(rec.Get(&Recorder::errors_)[0], c.error);
    EXPECT_EQ(client.State(), RealtimeState::kConnecting);
    EXPECT_TRUE(rec.Get(&Recorder::connects_).empty());
  }
  EXPECT_GE(server_->ConnectionsOpened(), 2);
  ::close(fd);
}

// A relay in front of the server that holds every answer back for `delay`, as an uplink with a
// long round trip does. One connection at a time is enough here.
class SlowUplink {
 public:
  SlowUplink(uint16_t server_port, std::chrono::milliseconds delay)
      : server_port_(server_port), delay_(delay) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accepter_ = std::thread([this] { Accept(); });
  }
  ~SlowUplink() {
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    accepter_.join();
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : pumps_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_fd_);
  }
  [[nodiscard]] std::string Url() const {
    return "ws://127.0.0.1:" + std::to_string(port_) + "/connection/websocket";
  }

 private:
  void Accept() {
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0 || stop_) {
      if (client >= 0) ::close(client);
      return;
    }
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(server_port_);
    if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(client);
      ::close(server);
      return;
    }
    fds_ = {client, server};
    pumps_.emplace_back([client, server] { Pump(client, server, std::chrono::milliseconds(0)); });
    pumps_.emplace_back([this, client, server] { Pump(server, client, delay_); });
  }
  static void Pump(int from, int to, std::chrono::milliseconds delay) {
    std::array<char, 4096> buf{};
    for (;;) {
      const ssize_t n = ::read(from, buf.data(), buf.size());
      if (n <= 0) break;
      std::this_thread::sleep_for(delay);
      if (::send(to, buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::shutdown(to, SHUT_WR);
  }

  uint16_t server_port_;
  std::chrono::milliseconds delay_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accepter_;
  std::vector<std::thread> pumps_;
  std::vector<int> fds_;
};

TEST_F(RealtimeTest, LongRoundTripsStillConnectWithTheDefaultBudget) {
  server_ = std::make_unique<RealtimeServer>();
  const std::string url = server_->Url();
  const auto port = static_cast<uint16_t>(std::stoi(
      url.substr(url.rfind(':') + 1, url.find('/', url.rfind(':')) - url.rfind(':') - 1)));
  // Every answer 1.2 s late: the upgrade alone takes longer than a one-second budget.
  SlowUplink uplink(port, 1200ms);
  RealtimeOptions o;
  o.loop = &loop_;
  RealtimeClient client(uplink.Url(), "tok", o);
  Recorder rec;
  rec.Attach(client);
  ASSERT_TRUE(client.Connect().has_value());
  EXPECT_TRUE(rec.Wait([](Recorder& r) { return r.connects_.size() == 1; }));
  EXPECT_TRUE(rec.Get(&Recorder::errors_).empty());
  client.Close();
}

TEST_F(RealtimeTest, BackoffGoesOnAcrossTheClientsOfOneRoutine) {
  server_ = std::make_unique<RealtimeServer>();
  server_->RefuseUpgrades(true);
  auto backoff = std::make_shared<ReconnectBackoff>();
  auto o = TestOptions(&loop_);
  o.backoff = backoff;
  {
    RealtimeClient first(server_->Url(), "tok", o);
    ASSERT_TRUE(first.Connect().has_value());
    // Counted once the client has taken each refusal in, not when the server sent it.
    ASSERT_TRUE(velmora::testing::WaitUntil([&] { return backoff->Attempts() >= 3; }, 10s));
    first.Close();
  }
  const int carried = backoff->Attempts();
  // The next client goes on counting: its waits keep growing instead of starting over.
  RealtimeClient second(server_->Url(), "tok", o);
  ASSERT_TRUE(second.Connect().has_value());
  ASSERT_TRUE(velmora::testing::WaitUntil([&] { return backoff->Attempts() > carried; }, 10s));
  server_->RefuseUpgrades(false);
  ASSERT_TRUE(velmora::testing::WaitUntil(
      [&] { return second.State() == RealtimeState::kConnected; }, 10s));
  EXPECT_EQ(backoff->Attempts(), 0) << "a connection starts the count over";
  second.Close();
}

TEST_F(RealtimeTest, RefusedUpgradesAreRetriedUntilAccepted) {
  Start();
  server_->RefuseUpgrades(true);
  ASSERT_TRUE(client_->Connect().has_value());
  ASSERT_TRUE(server_->WaitFor([&] { return server_->UpgradesRefused() >= 3; }));
  EXPECT_THAT(rec_.Get(&Recorder::errors_), ::testing::Contains(HasSubstr("bad status 503")));
  EXPECT_EQ(client_->State(), RealtimeState::kConnecting);
  server_->RefuseUpgrades(false);
  EXPECT_TRUE(rec_.Wait([](Recorder& r) { return r.connects_.size() == 1; }));
}

TEST_F(RealtimeTest, CloseSendsNormalCloseAndEndsAllCallbacks) {
  Start();
  ConnectAndWait();
  SubscribeAndWait(kControl);
  client_->Close();
  EXPECT_EQ(client_->State(), RealtimeState::kClosed);
  ASSERT_TRUE(server_->WaitFor([&] { return !server_->Closes().empty(); }));
  auto closes = server_->Closes();
  EXPECT_EQ(closes[0].code, 1000);
  EXPECT_FALSE(closes[0].by_server);

  client_->Close();  // idempotent
  EXPECT_FALSE(client_->Connect().has_value());
  EXPECT_FALSE(client_->Subscribe(kControl).has_value());
  EXPECT_TRUE(rec_.Get(&Recorder::disconnects_).empty());
  EXPECT_EQ(server_->ConnectionsOpened(), 1);
}

TEST_F(RealtimeTest, UnusableUrlsFailAtConnect) {
  for (const char* url : {"http://127.0.0.1/connection/websocket", "wss://user:pw@127.0.0.1/x",
                          "ws://127.0.0.1:99999/x", "ws:///x"}) {
    RealtimeClient client(url, "tok", TestOptions(&loop_));
    auto st = client.Connect();
    ASSERT_FALSE(st.has_value()) << url;
    EXPECT_THAT(st.error().message(), HasSubstr("bad real-time URL")) << url;
  }
}

// wss:// with the server's own certificate as the only trusted authority, and two ways to fail.
TEST_F(RealtimeTest, SecureConnectionsCheckTheCertificate) {
  velmora::testing::TempDir dir;
  struct Case {
    std::string name;
    std::vector<std::string> san;
    bool trust_it;  // false: system store
    bool ok;
  };
  const std::vector<Case> cases = {
      {"trusted", {"DNS:localhost", "IP:127.0.0.1"}, true, true},
      {"system store", {"DNS:localhost", "IP:127.0.0.1"}, false, false},
      {"other name", {"DNS:other.example"}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RealtimeServerOptions so;
    so.tls = true;
    so.cert = velmora::testing::GenerateSelfSignedCert(c.san);
    ASSERT_FALSE(so.cert.cert_pem.empty());
    RealtimeServer server(so);
    std::string ca = dir.file(c.name + ".pem");
    std::ofstream(ca) << so.cert.cert_pem;
    auto o = TestOptions(&loop_);
    if (c.trust_it) o.ca_file = ca;
    Recorder rec;
    RealtimeClient client(server.Url(), "tok-tls", o);
    rec.Attach(client);
    ASSERT_TRUE(client.Subscribe(kControl).has_value());
    ASSERT_TRUE(client.Connect().has_value());
    if (c.ok) {
      ASSERT_TRUE(rec.Wait([](Recorder& r) { return r.sub_ok_.size() == 1; }));
      EXPECT_EQ(server.Connects().at(0).token, "tok-tls");
      EXPECT_TRUE(util::BlockOn(client.Publish(kPublic, R"({"a": 1})")).has_value());
      EXPECT_EQ(server.Publications().at(0).data, R"({"a": 1})");
      EXPECT_EQ(server.PushPublication(kControl, "true"), 1);
      EXPECT_TRUE(rec.Wait([](Recorder& r) { return r.publications_.size() == 1; }));
    } else {
      ASSERT_TRUE(rec.Wait([](Recorder& r) { return !r.errors_.empty(); }));
      EXPECT_THAT(rec.Get(&Recorder::errors_)[0], HasSubstr("certificate verify failed"));
      EXPECT_EQ(server.ConnectionsOpened(), 0);
      EXPECT_TRUE(rec.Get(&Recorder::connects_).empty());
    }
  }
}

TEST(RealtimeManyClients, FortyClientsShareOneLoop) {
  EventLoop loop(2);
  RealtimeServer server;
  constexpr int kClients = 40;
  std::vector<std::unique_ptr<Recorder>> recs;
  std::vector<std::unique_ptr<RealtimeClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    recs.push_back(std::make_unique<Recorder>());
    clients.push_back(std::make_unique<RealtimeClient>(server.Url(), "tok-" + std::to_string(i),
                                                       TestOptions(&loop)));
    recs.back()->Attach(*clients.back());
    ASSERT_TRUE(clients.back()->Subscribe("private:miners#K-" + std::to_string(i)).has_value());
    ASSERT_TRUE(clients.back()->Connect().has_value());
  }
  for (int i = 0; i < kClients; ++i) {
    ASSERT_TRUE(recs[i]->Wait([](Recorder& r) { return r.sub_ok_.size() == 1; })) << i;
  }
  // Publishing from worker threads at the same time.
  std::vector<std::thread> workers;
  std::atomic<int> published{0};
  for (int i = 0; i < kClients; ++i) {
    workers.emplace_back([&, i] {
      if (util::BlockOn(clients[i]->Publish(kPublic, "{\"miner\": " + std::to_string(i) + "}"))
              .has_value()) {
        ++published;
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(published.load(), kClients);
  EXPECT_EQ(server.Publications().size(), static_cast<std::size_t>(kClients));
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(server.PushPublication("private:miners#K-" + std::to_string(i), std::to_string(i)),
              1);
  }
  for (int i = 0; i < kClients; ++i) {
    ASSERT_TRUE(recs[i]->Wait([](Recorder& r) { return r.publications_.size() == 1; })) << i;
    EXPECT_EQ(recs[i]->Get(&Recorder::publications_)[0].second, std::to_string(i));
  }
  EXPECT_EQ(server.ConnectionsOpened(), kClients);
}

TEST(RealtimeHelpers, MaskChannelHidesTheKey) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"public:miners#0a1b-2c3d-9999", "public:miners#******"},
      {"private:miners#0a1b-2c3d-42", "private:miners#******-42"},
      {"private:miners#secret", "private:miners#******"},
      {"private:miners#secret-", "private:miners#******"},
      {"news", "news"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(MaskChannel(in), want) << in;
}

TEST(RealtimeHelpers, ReconnectDelayGrowsWithinBounds) {
  struct Case {
    int attempt;
    double jitter;
    int64_t want_ms;
  };
  const std::vector<Case> cases = {
      {0, 0.9, 200},  // subscription retries start at exactly the minimum
      {1, 0.0, 200},  {1, 0.5, 300},    {2, 0.5, 500}, {7, 0.999, 20000},  // capped
      {60, 0.0, 200}, {60, 1.0, 20000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReconnectDelay(c.attempt, 200ms, 20000ms, c.jitter).count(), c.want_ms)
        << c.attempt << " " << c.jitter;
  }
}

TEST(EventLoopTest, RunsPostedWorkAndRestarts) {
  EventLoop loop(2);
  EXPECT_EQ(loop.threads(), 2);
  EXPECT_FALSE(loop.RunningInThisThread());
  std::promise<bool> on_loop;
  loop.Post([&] { on_loop.set_value(loop.RunningInThisThread()); });
  EXPECT_TRUE(on_loop.get_future().get());

  loop.Stop();
  std::promise<void> after_restart;
  loop.Post([&] { after_restart.set_value(); });
  loop.Start();
  EXPECT_EQ(after_restart.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace velmora::transport
