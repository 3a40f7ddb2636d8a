// The controller against a real store, a real real-time server on loopback and scripted miners.

#include "controller/controller.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "database/store.hpp"
#include "database/store_fixture.hpp"
#include "support/fake_miner.hpp"
#include "support/process.hpp"
#include "support/realtime_server.hpp"
#include "util/clock.hpp"
#include "util/event_loop.hpp"
#include "util/gofmt.hpp"

namespace velmora::controller {
namespace {

using std::chrono::milliseconds;
using ::testing::Contains;
using testing::FakeMiner;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;
using testing::RealtimeServer;
using testing::WaitUntil;

constexpr milliseconds kWait{10000};

// Miners by address, as the drivers would find them on the network, plus the ARP table.
class FakeFarm {
 public:
  std::shared_ptr<FakeMiner> Place(const std::string& address, const std::string& mac) {
    auto m = std::make_shared<FakeMiner>();
    m->deviceType = std::string("Antminer S19");
    m->mac = mac;
    std::lock_guard lock(mu_);
    at_[address] = m;
    return m;
  }
  void SetArp(const std::string& mac, std::vector<std::string> addresses) {
    std::lock_guard lock(mu_);
    arp_[mac] = std::move(addresses);
  }

  device::Drivers Drivers() {
    device::Drivers d;
    d.newCGMiner = [this](std::string ip, int, std::string, std::string password,
                          std::chrono::nanoseconds, std::chrono::nanoseconds) {
      {
        std::lock_guard lock(mu_);
        builds_.emplace_back(ip, std::move(password));
      }
      return At(std::move(ip));
    };
    d.newWhatsminer = [](const std::string&, int, const std::string&, std::chrono::nanoseconds,
                         std::chrono::nanoseconds, bool) {
      auto m = std::make_shared<FakeMiner>();
      m->deviceType = Fail("not a whatsminer");
      return std::static_pointer_cast<device::interfaces::Miner>(m);
    };
    d.arpLookup = [](std::string) -> Task<Result<std::string>> { co_return Fail("no arp here"); };
    return d;
  }

  Task<std::shared_ptr<device::interfaces::Miner>> At(std::string ip) {
    std::lock_guard lock(mu_);
    auto it = at_.find(ip);
    co_return it == at_.end() ? std::shared_ptr<device::interfaces::Miner>() : it->second;
  }

  Task<Result<std::vector<std::string>>> FindTask(std::string mac) { co_return Find(mac); }

  Result<std::vector<std::string>> Find(const std::string& mac) {
    std::lock_guard lock(mu_);
    ++searches_;
    // The table holds lower-case MACs; lookups are by any spelling.
    std::string lower = mac;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    auto it = arp_.find(lower);
    if (it == arp_.end() || it->second.empty()) return Fail("mac not found in arp table");
    return it->second;
  }
  int Searches() {
    std::lock_guard lock(mu_);
    return searches_;
  }
  // Every driver built so far: its address and the password it was given.
  std::vector<std::pair<std::string, std::string>> Builds() {
    std::lock_guard lock(mu_);
    return builds_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<FakeMiner>> at_;
  std::map<std::string, std::vector<std::string>> arp_;
  int searches_ = 0;
  std::vector<std::pair<std::string, std::string>> builds_;
};

// The cloud: HTTP telemetry recorded here, real-time clients on the loopback server.
class FakeCloud : public serverTransport {
 public:
  struct Sent {
    std::string apiKey;
    int64_t id;
    std::string payload;
  };
  Task<Result<std::string>> SendState(std::string apiKey, int64_t deviceID,
                                      std::string payload) override {
    std::lock_guard lock(mu_);
    sent_.push_back({apiKey, deviceID, payload});
    if (failing_) co_return Fail("cloud unreachable");
    co_return std::string("ok");
  }
  std::shared_ptr<transport::RealtimeClient> NewPublishClient(
      std::shared_ptr<transport::PublishHandler> handler, const std::string& token,
      std::shared_ptr<transport::ReconnectBackoff> backoff) override {
    auto o = Options();
    o.backoff = std::move(backoff);
    return transport::NewPublishClient(std::move(handler), token, std::move(o));
  }
  std::shared_ptr<transport::RealtimeClient> NewControlClient(
      std::shared_ptr<transport::ControlHandler> handler, const std::string& token,
      std::shared_ptr<transport::ReconnectBackoff> backoff) override {
    auto o = Options();
    o.backoff = std::move(backoff);
    return transport::NewControlClient(std::move(handler), token, std::move(o));
  }
  std::vector<Sent> SentStates() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  void SetFailing(bool on) {
    std::lock_guard lock(mu_);
    failing_ = on;
  }

 private:
  static transport::RealtimeOptions Options() {
    transport::RealtimeOptions o;
    o.min_reconnect_delay = milliseconds(50);
    o.max_reconnect_delay = milliseconds(200);
    return o;
  }
  std::mutex mu_;
  std::vector<Sent> sent_;
  bool failing_ = false;
};

database::Device Stored(int64_t id, const std::string& ip, const std::string& mac) {
  database::Device d;
  d.ID = id;
  d.IP = ip;
  d.User = "root";
  d.Password = "pw-" + std::to_string(id) + "-secret";
  d.JWToken = "jwt-" + std::to_string(id);
  d.Model = "antminer_s19";
  d.MacAddress = mac;
  d.CorrectPassword = true;
  d.TokenKey = "key-1";
  return d;
}

class ControllerTest : public database::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    OpenStore();
    setenv("VELMORA_CLOUD_WS_URL", rt_.Url().c_str(), 1);
  }
  void TearDown() override {
    if (c_) {
      c_->Close();
      for (const auto& d : c_->Devices()) {
        EXPECT_TRUE(WaitUntil([&] { return c_->RunningRoutines(d.ID) <= 0; }, kWait));
      }
    }
    c_.reset();
    StoreFixture::TearDown();
  }

  void Store(const database::Device& d) {
    ASSERT_TRUE(database::AppendDevice(d.ID, d.IP, d.User, d.Password, d.JWToken, d.Model,
                                       d.MacAddress, d.TokenKey));
  }

  std::shared_ptr<DeviceController> Make() {
    database::Config cfg;
    cfg.HTTPTimeout = 150;
    cfg.WsWriteTimeout = 100;
    cfg.PasswordVerificationTimeout = 100;
    cfg.RetryConnectionTimeout = 100;
    cfg.RequestTimeout = 300;
    cfg.CacheLogTimeout = 120000;
    cfg.WhatsminerDownloadLog = true;
    cfg.LoadingARP = false;
    cfg.Port = 8081;
    c_ = std::make_shared<DeviceController>(cfg);
    c_->st = cloud_;
    c_->drivers = farm_.Drivers();
    c_->findIPInNetwork = [this](std::string mac) { return farm_.FindTask(std::move(mac)); };
    c_->timings.HttpRetryWait = milliseconds(100);
    c_->timings.SocketRetryWait = milliseconds(100);
    c_->timings.CommandCheckPeriod = milliseconds(50);
    c_->timings.PasswordRetryWait = milliseconds(100);
    c_->timings.AvailabilityPeriod = milliseconds(100);
    return c_;
  }

  std::vector<std::string> PublicationsOn(const std::string& channel) {
    std::vector<std::string> out;
    for (const auto& p : rt_.Publications()) {
      if (p.channel == channel) out.push_back(p.data);
    }
    return out;
  }

  // The connection subscribed to `channel`, or 0.
  int ConnSubscribedTo(const std::string& channel) {
    for (int conn : rt_.LiveConnections()) {
      if (rt_.Subscriptions(conn).count(channel) != 0) return conn;
    }
    return 0;
  }

  bool Logged(const std::string& level, const std::string& text) {
    for (const auto& line : log_->Lines()) {
      auto l = database::ParseLogLine(line);
      if (l.level == level && l.message == text) return true;
    }
    return false;
  }
  bool LoggedContaining(const std::string& text) {
    for (const auto& line : log_->Lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  RealtimeServer rt_;
  std::shared_ptr<FakeCloud> cloud_ = std::make_shared<FakeCloud>();
  FakeFarm farm_;
  std::shared_ptr<DeviceController> c_;
};

TEST_F(ControllerTest, TelemetryReachesTheCloudOverHttpAndRealTime) {
  auto miner = farm_.Place("127.0.0.10", "aa:bb:cc:00:00:10");
  Store(Stored(42, "127.0.0.10", "AA:BB:CC:00:00:10"));
  auto c = Make();
  c->Run();

  ASSERT_TRUE(WaitUntil([&] { return cloud_->SentStates().size() >= 2; }, kWait));
  auto sent = cloud_->SentStates();
  EXPECT_EQ(sent[0].apiKey, "key-1");
  EXPECT_EQ(sent[0].id, 42);
  EXPECT_THAT(sent[0].payload, HasSubstr(R"("mac":)"));

  ASSERT_TRUE(WaitUntil([&] { return PublicationsOn("public:miners#key-1").size() >= 2; }, kWait));
  EXPECT_THAT(PublicationsOn("public:miners#key-1")[0], HasSubstr(R"("mac":)"));
  ASSERT_TRUE(WaitUntil([&] { return ConnSubscribedTo("private:miners#key-1-42") != 0; }, kWait));

  // Both connections use the miner's token from the cloud.
  for (const auto& connect : rt_.Connects()) EXPECT_EQ(connect.token, "jwt-42");
  EXPECT_EQ(c->RunningRoutines(42), 5);
  EXPECT_TRUE(c->HasWrapper(42));

  // No secret of the miner reaches the log.
  for (const auto& line : log_->Lines()) {
    EXPECT_THAT(line, Not(HasSubstr("pw-42-secret")));
    EXPECT_THAT(line, Not(HasSubstr("jwt-42")));
  }

  // Close ends every routine but keeps the miners listed.
  c->Close();
  ASSERT_TRUE(WaitUntil([&] { return c->RunningRoutines(42) == 0; }, kWait));
  EXPECT_EQ(c->Devices().size(), 1u);
  for (const char* name : {"sendDataRoutineWithRetry defer", "sendSocketRoutineWithRetry defer",
                           "receiveCommandsRoutineWithRetry defer", "checkDeviceAvailability defer",
                           "sendPasswordVerificationWithRetry defer"}) {
    EXPECT_TRUE(Logged("INFO", name)) << name;
  }
}

// The routines' periods and waits on a hand-stepped clock: the first HTTP telemetry one period
// after start, then one per period; after a failed run the wait of 60 s, then a full period again.
TEST_F(ControllerTest, HttpTelemetryKeepsItsPeriodAndItsRetryWaitOnTheInjectedClock) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  util::ManualClock clock;
  farm_.Place("127.0.0.10", "aa:bb:cc:00:00:10");
  Store(Stored(42, "127.0.0.10", "AA:BB:CC:00:00:10"));
  auto c = Make();
  c->clock = &clock;
  c->HTTPTimeout = minutes(5);
  c->timings.HttpRetryWait = seconds(60);
  // Everything else sleeps far longer, so the HTTP routine's deadline is the next one.
  c->WsWriteTimeout = std::chrono::hours(1);
  c->PasswordVerificationTimeout = std::chrono::hours(1);
  c->timings.CommandCheckPeriod = std::chrono::hours(1);
  c->timings.AvailabilityPeriod = std::chrono::hours(1);
  const auto t0 = clock.Now();
  ASSERT_TRUE(util::BlockOn(c->AddDevice(42)));
  auto next_deadline_is = [&](util::Clock::Duration at) {
    return WaitUntil([&] { return clock.NextDeadline() == t0 + at; }, kWait);
  };
  auto sent = [&] { return cloud_->SentStates().size(); };

  ASSERT_TRUE(next_deadline_is(minutes(5)));
  clock.Advance(minutes(5) - seconds(1));
  EXPECT_EQ(sent(), 0u) << "nothing before the first period has passed";
  clock.Advance(seconds(1));
  ASSERT_TRUE(WaitUntil([&] { return sent() == 1; }, kWait));
  ASSERT_TRUE(next_deadline_is(minutes(10)));

  cloud_->SetFailing(true);
  clock.Advance(minutes(5));
  ASSERT_TRUE(WaitUntil([&] { return sent() == 2; }, kWait));
  ASSERT_TRUE(next_deadline_is(minutes(11))) << "the retry wait follows the failure";
  EXPECT_TRUE(LoggedContaining("reload Http error :cloud unreachable"));
  EXPECT_TRUE(LoggedContaining("http publish err:cloud unreachable"));

  cloud_->SetFailing(false);
  clock.Advance(seconds(60));
  // The routine starts over: a full period before it sends again.
  ASSERT_TRUE(next_deadline_is(minutes(16)));
  EXPECT_EQ(sent(), 2u);
  clock.Advance(minutes(5));
  ASSERT_TRUE(WaitUntil([&] { return sent() == 3; }, kWait));

  // Waits that cancellation does not cut short (the command check) end when their time comes.
  c->Close();
  clock.Advance(std::chrono::hours(2));
  EXPECT_TRUE(WaitUntil([&] { return c->RunningRoutines(42) == 0; }, kWait));
}

TEST_F(ControllerTest, CommandOnTheControlChannelIsAnsweredOnThePublicChannel) {
  farm_.Place("127.0.0.10", "aa:bb:cc:00:00:10");
  Store(Stored(42, "127.0.0.10", "AA:BB:CC:00:00:10"));
  auto c = Make();
  c->Run();
  // The reply needs the publish connection the command routine has picked up.
  ASSERT_TRUE(WaitUntil([&] { return !PublicationsOn("public:miners#key-1").empty(); }, kWait));
  ASSERT_TRUE(WaitUntil([&] { return ConnSubscribedTo("private:miners#key-1-42") != 0; }, kWait));

  // Commands that arrive before the command routine knows the publish connection lose their
  // reply, so the cloud's side of this test repeats the command until a reply comes.
  const std::string reply = R"({"reboot": "OK", "replyToId": "42"})";
  EXPECT_TRUE(WaitUntil(
      [&] {
        rt_.PushPublication("private:miners#key-1-42", R"({"action":"reboot"})");
        return WaitUntil(
            [&] {
              auto all = PublicationsOn("public:miners#key-1");
              return std::find(all.begin(), all.end(), reply) != all.end();
            },
            milliseconds(500));
      },
      kWait));
}

TEST_F(ControllerTest, RemoveStopsTheRoutinesAndForgetsTheMiner) {
  farm_.Place("127.0.0.10", "aa:bb:cc:00:00:10");
  farm_.Place("127.0.0.11", "aa:bb:cc:00:00:11");
  Store(Stored(1, "127.0.0.10", "aa:bb:cc:00:00:10"));
  Store(Stored(2, "127.0.0.11", "aa:bb:cc:00:00:11"));
  auto c = Make();
  ASSERT_TRUE(util::BlockOn(c->AddDevice(1)));
  ASSERT_TRUE(util::BlockOn(c->AddDevice(2)));
  EXPECT_EQ(c->RunningRoutines(1), 5);

  util::BlockOn(c->RemoveDevice(1));
  EXPECT_EQ(c->RunningRoutines(1), -1);
  EXPECT_EQ(c->Devices().size(), 1u);
  EXPECT_EQ(c->RunningRoutines(2), 5) << "the other miner keeps running";

  util::BlockOn(c->RemoveDevice(7));
  EXPECT_TRUE(Logged("ERROR", "Device with ID 7 not found"));
}

TEST_F(ControllerTest, AddErrors) {
  farm_.Place("127.0.0.10", "aa:bb:cc:00:00:10");
  Store(Stored(1, "127.0.0.10", "aa:bb:cc:00:00:10"));
  Store(Stored(2, "127.0.0.10", "aa:bb:cc:00:00:10"));
  auto c = Make();
  ASSERT_TRUE(util::BlockOn(c->AddDevice(1)));
  auto dup = util::BlockOn(c->AddDevice(2));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "device with MAC aa:bb:cc:00:00:10 already exists");
  EXPECT_TRUE(
      Logged("ERROR", "AddDevice addDevicedevice with MAC aa:bb:cc:00:00:10 already exists"));

  auto unknown = util::BlockOn(c->RestartDeviceByID(99));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "MacAddress not fount");
}

// A restart closes the controller while its bring-up may still be adding stored miners: nothing
// may start on it after the close, or those miners would run beside the next controller's.
TEST_F(ControllerTest, ClosedControllerStartsNoMoreMiners) {
  farm_.Place("127.0.0.10", "aa:bb:cc:00:00:10");
  farm_.Place("127.0.0.11", "aa:bb:cc:00:00:11");
  Store(Stored(1, "127.0.0.10", "aa:bb:cc:00:00:10"));
  Store(Stored(2, "127.0.0.11", "aa:bb:cc:00:00:11"));
  auto c = Make();
  c->Close();

  auto added = util::BlockOn(c->AddDevice(1));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message(), "controller is closed");
  c->Run();
  ASSERT_TRUE(WaitUntil([&] { return c->BroughtUp(); }, kWait));
  EXPECT_TRUE(c->Devices().empty());
  EXPECT_EQ(c->RunningRoutines(1), -1);
  EXPECT_EQ(c->RunningRoutines(2), -1);
}

// Between two passes the entry point lets go of the closed controller and waits for it to go,
// so the next one reuses its memory; a controller something still holds is waited for only up
// to the limit.
TEST_F(ControllerTest, ReleaseWaitsUntilTheClosedControllerIsGone) {
  farm_.Place("127.0.0.10", "aa:bb:cc:00:00:10");
  Store(Stored(1, "127.0.0.10", "aa:bb:cc:00:00:10"));
  auto c = Make();
  ASSERT_TRUE(util::BlockOn(c->AddDevice(1)));
  ASSERT_TRUE(WaitUntil([&] { return !PublicationsOn("public:miners#key-1").empty(); }, kWait));
  SetControllerObj(c);
  c->Close();
  std::weak_ptr<DeviceController> closed = c;
  c.reset();
  c_.reset();
  EXPECT_TRUE(ReleaseController(kWait));
  EXPECT_TRUE(closed.expired()) << "a routine or a cycle still holds the closed controller";
  EXPECT_EQ(ControllerObj(), nullptr);
  EXPECT_TRUE(ReleaseController(milliseconds(0))) << "nothing to release";

  auto held = Make();
  SetControllerObj(held);
  EXPECT_FALSE(ReleaseController(milliseconds(100)));
  EXPECT_EQ(ControllerObj(), nullptr);
  EXPECT_TRUE(LoggedContaining("the previous controller's routines are still ending after 100 ms"));
}

TEST_F(ControllerTest, UnreachableMinerIsSearchedForAndStartedWhereItIsFound) {
  Store(Stored(5, "127.0.0.20", "AA:BB:CC:00:00:20"));
  auto c = Make();
  auto added = util::BlockOn(c->AddDevice(5));
  ASSERT_FALSE(added) << "nothing answers at the stored address";
  EXPECT_TRUE(LoggedContaining("create NewDevice api  error:"));
  EXPECT_FALSE(c->HasWrapper(5));
  EXPECT_EQ(c->Devices().size(), 1u) << "the context stays while the miner is searched for";

  // The miner turns up at another address.
  farm_.Place("127.0.0.21", "aa:bb:cc:00:00:20");
  farm_.SetArp("aa:bb:cc:00:00:20", {"127.0.0.21"});
  ASSERT_TRUE(WaitUntil([&] { return c->RunningRoutines(5) == 5; }, kWait));
  EXPECT_TRUE(c->HasWrapper(5));
  EXPECT_EQ(database::GetDevice(5)->IP, "127.0.0.21");
  EXPECT_TRUE(Logged("INFO", "Device with ID 5 with MAC: AA:BB:CC:00:00:20 has been restarted\n"));
  // The search names the new address once the restart it started has returned, which may be
  // after the new routines are already running.
  EXPECT_TRUE(WaitUntil(
      [&] {
        return Logged("INFO",
                      "Device with ID 5 with MAC: AA:BB:CC:00:00:20 has new IP 127.0.0.21\n");
      },
      kWait));
}

TEST_F(ControllerTest, MovedMinerIsFollowedByItsMac) {
  auto miner = farm_.Place("127.0.0.30", "aa:bb:cc:00:00:30");
  Store(Stored(6, "127.0.0.30", "AA:BB:CC:00:00:30"));
  auto c = Make();
  ASSERT_TRUE(util::BlockOn(c->AddDevice(6)));

  // The miner moves to .31 and another one takes its old address.
  const size_t builds_before = farm_.Builds().size();
  miner->Edit([](FakeMiner& m) { m.mac = std::string("aa:bb:cc:00:00:99"); });
  farm_.Place("127.0.0.30", "aa:bb:cc:00:00:99");
  farm_.Place("127.0.0.31", "aa:bb:cc:00:00:30");
  farm_.SetArp("aa:bb:cc:00:00:30", {"127.0.0.30", "127.0.0.31"});

  ASSERT_TRUE(WaitUntil([&] { return database::GetDevice(6)->IP == "127.0.0.31"; }, kWait));
  ASSERT_TRUE(WaitUntil(
      [&] {
        return Logged("INFO", "Device with ID 6 with MAC: AA:BB:CC:00:00:30 has been restarted\n");
      },
      kWait));
  EXPECT_TRUE(WaitUntil([&] { return c->RunningRoutines(6) == 5; }, kWait));
  EXPECT_TRUE(Logged("ERROR",
                     "MAC address for device with ID 6 has changed from AA:BB:CC:00:00:30 to "
                     "aa:bb:cc:00:00:99\n"));
  EXPECT_TRUE(
      Logged("INFO", "Device with ID 6 with MAC: AA:BB:CC:00:00:30 has new IP 127.0.0.31\n"));
  // The stranger at the old address showed its MAC without credentials and never got them.
  const auto builds = farm_.Builds();
  bool stranger_asked = false;
  for (size_t i = builds_before; i < builds.size(); ++i) {
    if (builds[i].first != "127.0.0.30") continue;
    stranger_asked = true;
    EXPECT_EQ(builds[i].second, "") << "the miner's password went to another miner";
  }
  EXPECT_TRUE(stranger_asked);
  for (const char* step : {"Restarting device 1 Mac: AA:BB:CC:00:00:30\n",
                           "Restarting device 2 Mac: with ID 6 with Ip: 127.0.0.31\n",
                           "Restarting device 3 with ID 6 with Ip: 127.0.0.31\n",
                           "Restarting device 4 with ID 6 with Ip: 127.0.0.31\n"}) {
    EXPECT_TRUE(Logged("INFO", step)) << step;
  }
}

TEST_F(ControllerTest, MinerMissingFromTheArpTableIsReportedEveryCheck) {
  auto miner = farm_.Place("127.0.0.40", "aa:bb:cc:00:00:40");
  Store(Stored(8, "127.0.0.40", "aa:bb:cc:00:00:40"));
  auto c = Make();
  ASSERT_TRUE(util::BlockOn(c->AddDevice(8)));
  miner->Edit([](FakeMiner& m) { m.mac = Fail("connection refused"); });
  ASSERT_TRUE(WaitUntil([&] { return farm_.Searches() >= 2; }, kWait));
  EXPECT_TRUE(
      Logged("ERROR", "Failed to get MAC address for device with ID 8: connection refused\n"));
  EXPECT_TRUE(Logged("WARNING",
                     "Failed to find device with MAC aa:bb:cc:00:00:40 on the network: mac not "
                     "found in arp table\n"));
  EXPECT_EQ(c->RunningRoutines(8), 5) << "the miner keeps its routines while it is looked for";
}

TEST_F(ControllerTest, PasswordChangedOnTheMinerIsFlagged) {
  auto miner = farm_.Place("127.0.0.50", "aa:bb:cc:00:00:50");
  Store(Stored(9, "127.0.0.50", "aa:bb:cc:00:00:50"));
  auto c = Make();
  ASSERT_TRUE(util::BlockOn(c->AddDevice(9)));
  miner->Edit([](FakeMiner& m) { m.checkPassword = false; });
  ASSERT_TRUE(WaitUntil([&] { return !database::GetDevice(9)->CorrectPassword; }, kWait));
  EXPECT_TRUE(WaitUntil([&] { return Logged("INFO", "the password has changed"); }, kWait));
}

TEST_F(ControllerTest, PasswordCheckOfReplacedCredentialsDoesNotUndoTheFix) {
  auto miner = farm_.Place("127.0.0.51", "aa:bb:cc:00:00:51");
  Store(Stored(11, "127.0.0.51", "aa:bb:cc:00:00:51"));
  auto c = Make();
  ASSERT_TRUE(util::BlockOn(c->AddDevice(11)));
  // The operator stores working credentials; the routine still checks with the old ones, which
  // the miner now refuses.
  ASSERT_TRUE(database::ChangeDevicePassword(11, "admin", "pw-11-fixed"));
  ASSERT_TRUE(database::ChangeCorrectPassword(11, true));
  const int before = miner->Calls("CheckPassword");
  miner->Edit([](FakeMiner& m) { m.checkPassword = false; });
  ASSERT_TRUE(WaitUntil([&] { return miner->Calls("CheckPassword") >= before + 2; }, kWait));
  EXPECT_TRUE(WaitUntil(
      [&] { return Logged("INFO", "password check dropped: the credentials were replaced"); },
      kWait));
  EXPECT_TRUE(database::GetDevice(11)->CorrectPassword);
  EXPECT_FALSE(Logged("INFO", "the password has changed"));
}

TEST_F(ControllerTest, FailedTelemetryIsRetriedAfterItsWait) {
  farm_.Place("127.0.0.60", "aa:bb:cc:00:00:60");
  Store(Stored(10, "127.0.0.60", "aa:bb:cc:00:00:60"));
  cloud_->SetFailing(true);
  auto c = Make();
  ASSERT_TRUE(util::BlockOn(c->AddDevice(10)));
  ASSERT_TRUE(WaitUntil([&] { return cloud_->SentStates().size() >= 2; }, kWait));
  EXPECT_TRUE(Logged("INFO", "http publish err:cloud unreachable"));
  EXPECT_TRUE(Logged("WARNING", "reload Http error :cloud unreachable"));
  cloud_->SetFailing(false);
  auto before = cloud_->SentStates().size();
  EXPECT_TRUE(WaitUntil([&] { return cloud_->SentStates().size() >= before + 2; }, kWait));
}

TEST_F(ControllerTest, ClosedRealTimeConnectionIsReplacedByANewOne) {
  farm_.Place("127.0.0.70", "aa:bb:cc:00:00:70");
  Store(Stored(11, "127.0.0.70", "aa:bb:cc:00:00:70"));
  auto c = Make();
  ASSERT_TRUE(util::BlockOn(c->AddDevice(11)));
  const std::string control = "private:miners#key-1-11";
  ASSERT_TRUE(WaitUntil([&] { return ConnSubscribedTo(control) != 0; }, kWait));
  int old_conn = ConnSubscribedTo(control);
  // A terminal close: the client does not reconnect by itself.
  rt_.CloseConnection(old_conn, 3501, "bad request");
  ASSERT_TRUE(WaitUntil(
      [&] {
        int conn = ConnSubscribedTo(control);
        return conn != 0 && conn != old_conn;
      },
      kWait))
      << "the command routine starts over with a new client";

  // The same for the publish connection: telemetry keeps arriving on a new one.
  ASSERT_TRUE(WaitUntil([&] { return !PublicationsOn("public:miners#key-1").empty(); }, kWait));
  int publish_conn = rt_.Publications().back().conn;
  rt_.CloseConnection(publish_conn, 3501, "bad request");
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto all = rt_.Publications();
        return !all.empty() && all.back().conn != publish_conn &&
               all.back().channel == "public:miners#key-1";
      },
      kWait));
}

}  // namespace
}  // namespace velmora::controller
