#include "cmd/linux/entry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "logger/logger.hpp"
#include "support/paths.hpp"
#include "util/channel.hpp"
#include "util/fault.hpp"
#include "util/mailbox.hpp"
#include "util/paths.hpp"

namespace velmora::cmd {
namespace {

using logger::MemoryWriter;

class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<MemoryWriter>();
    logger::InitLoggerWith(logger::Level::kDebug, "v1.8.0", log_);
  }

  // Messages only: the text between the fixed prefix and the caller.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& l : log_->Lines()) {
      size_t a = l.find("]: -  ");
      size_t b = l.rfind(" (");
      b = l.rfind(" (", b - 1);
      out.push_back(l.substr(a + 6, b - a - 6));
    }
    return out;
  }

  std::shared_ptr<MemoryWriter> log_;
};

database::Config Settings(bool local, int64_t port) {
  database::Config c{};
  c.NetworkLocalListing = local;
  c.Port = port;
  return c;
}

TEST_F(EntryTest, ListenAddressFollowsTheListenModeAndPort) {
  struct Case {
    bool local;
    int64_t port;
    const char* want;
  } cases[] = {{true, 8081, "127.0.0.1:8081"},
               {false, 8081, "0.0.0.0:8081"},
               {true, 9000, "127.0.0.1:9000"}};
  for (const auto& c : cases) EXPECT_EQ(ListenAddress(Settings(c.local, c.port)), c.want);
}

TEST_F(EntryTest, EachPassRunsItsStepsInOrderAndLogsThem) {
  std::vector<std::string> calls;
  int64_t port = 8081;
  LoopServices s;
  s.init_controller = [&](const database::Config& cfg) {
    calls.push_back("init " + std::to_string(cfg.Port));
  };
  s.run_controller = [&](std::vector<database::Device> devices) {
    calls.push_back("run " + std::to_string(devices.size()));
  };
  s.close_controller = [&] { calls.push_back("close-controller"); };
  s.get_config = [&]() -> Result<database::Config> {
    calls.push_back("config");
    return Settings(true, port);
  };
  s.get_devices = [&]() -> Result<std::vector<database::Device>> {
    calls.push_back("devices");
    return std::vector<database::Device>(2);
  };
  s.run_server = [&](const std::string& a) {
    calls.push_back("serve " + a);
    return static_cast<int>(port);
  };
  s.close_server = [&] { calls.push_back("close-server"); };
  s.wait_restart = [&] {
    calls.push_back("wait");
    port = 9090;  // the settings change that caused the restart
  };
  RestartLoop(s, 2);
  // A pass's settings and miners are read before it starts; the next pass's while it still serves.
  std::vector<std::string> want = {"config",
                                   "devices",
                                   "init 8081",
                                   "run 2",
                                   "serve 127.0.0.1:8081",
                                   "wait",
                                   "config",
                                   "devices",
                                   "close-controller",
                                   "close-server",
                                   "init 9090",
                                   "run 2",
                                   "serve 127.0.0.1:9090",
                                   "wait",
                                   "config",
                                   "devices",
                                   "close-controller",
                                   "close-server"};
  EXPECT_EQ(calls, want);
  std::vector<std::string> logs = {
      "Velmora controller started", "Running server on host 127.0.0.1, on port 8081",
      "Velmora controller stopped", "Server stopped",
      "Velmora controller started", "Running server on host 127.0.0.1, on port 9090",
      "Velmora controller stopped", "Server stopped"};
  EXPECT_EQ(Messages(), logs);
  for (const auto& l : log_->Lines()) {
    EXPECT_TRUE(l.starts_with("[INFO]["));
    EXPECT_TRUE(l.ends_with(" (velmora/cmd/linux.RestartLoop) v1.8.0\n")) << l;
  }
}

TEST_F(EntryTest, TheRunningLineNamesThePortTheServiceListensOn) {
  // The stored port could not be used and the service fell back to another; or to none yet.
  for (int listening : {8081, 0}) {
    SCOPED_TRACE(listening);
    log_->Clear();
    LoopServices s;
    s.init_controller = [](const database::Config&) {};
    s.run_controller = [](std::vector<database::Device>) {};
    s.close_controller = [] {};
    s.get_config = []() -> Result<database::Config> { return Settings(true, 70000); };
    s.get_devices = []() -> Result<std::vector<database::Device>> { return {}; };
    s.run_server = [&](const std::string& address) {
      EXPECT_EQ(address, "127.0.0.1:70000");
      return listening;
    };
    s.close_server = [] {};
    s.wait_restart = [] {};
    RestartLoop(s, 1);
    std::vector<std::string> logs = {"Velmora controller started"};
    if (listening != 0) logs.push_back("Running server on host 127.0.0.1, on port 8081");
    logs.insert(logs.end(), {"Velmora controller stopped", "Server stopped"});
    EXPECT_EQ(Messages(), logs);
  }
}

TEST_F(EntryTest, FailedSettingsReadIsLoggedAndRaised) {
  LoopServices s;
  bool served = false;
  bool started = false;
  s.init_controller = [&](const database::Config&) { started = true; };
  s.run_controller = [](std::vector<database::Device>) {};
  s.get_config = []() -> Result<database::Config> { return Fail("no such table: configs"); };
  s.get_devices = []() -> Result<std::vector<database::Device>> { return {}; };
  s.sleep = [](std::chrono::milliseconds) { ADD_FAILURE() << "not a held store"; };
  s.run_server = [&](const std::string&) {
    served = true;
    return 8081;
  };
  try {
    RestartLoop(s, 1);
    FAIL() << "no fault raised";
  } catch (const util::Fault& f) {
    EXPECT_STREQ(f.what(), "no such table: configs");
  }
  EXPECT_FALSE(served);
  EXPECT_FALSE(started);
  auto m = Messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0], "Don't have config");
  EXPECT_TRUE(log_->Lines()[0].starts_with("[ERROR]"));
}

TEST_F(EntryTest, HeldStoreDelaysTheRestartWhileThePassGoesOnServing) {
  std::vector<std::string> calls;
  int config_reads = 0;
  LoopServices s;
  s.init_controller = [&](const database::Config&) { calls.push_back("init"); };
  s.run_controller = [&](std::vector<database::Device>) { calls.push_back("run"); };
  s.close_controller = [&] { calls.push_back("close-controller"); };
  // Held by another program for the first read of the restart, and for the first miner list.
  s.get_config = [&]() -> Result<database::Config> {
    if (++config_reads == 2) return Fail(Error("database is locked", ErrorKind::kBusy));
    return Settings(true, 8081);
  };
  int device_reads = 0;
  s.get_devices = [&]() -> Result<std::vector<database::Device>> {
    if (++device_reads == 1) return Fail(Error("database is locked", ErrorKind::kBusy));
    return std::vector<database::Device>{};
  };
  s.sleep = [&](std::chrono::milliseconds d) {
    calls.push_back("sleep " + std::to_string(d.count()));
  };
  s.run_server = [&](const std::string&) {
    calls.push_back("serve");
    return 8081;
  };
  s.close_server = [&] { calls.push_back("close-server"); };
  s.wait_restart = [&] { calls.push_back("wait"); };
  RestartLoop(s, 1);
  const std::vector<std::string> want = {
      "sleep 1000",       "init",        "run", "serve", "wait", "sleep 1000",
      "close-controller", "close-server"};
  EXPECT_EQ(calls, want);
  int warned = 0;
  for (const auto& m : Messages()) {
    if (m.find("the store is held by another program (database is locked)") != std::string::npos) {
      ++warned;
    }
  }
  EXPECT_EQ(warned, 2);
}

TEST_F(EntryTest, FaultPathLogsTheFaultWithItsStackAndReturnsOne) {
  velmora::testing::TempDir dir;
  util::SetInvocationPath(dir.file("velmora"));
  LoopServices s;
  s.get_config = []() -> Result<database::Config> { return Settings(true, 8081); };
  s.get_devices = []() -> Result<std::vector<database::Device>> { return {}; };
  s.init_controller = [](const database::Config&) { throw util::Fault("settings row unreadable"); };
  int status = RunHub(s, std::chrono::milliseconds(0));
  EXPECT_EQ(status, 1);
  auto lines = log_->Lines();
  ASSERT_FALSE(lines.empty());
  const std::string& last = lines.back();
  EXPECT_TRUE(last.starts_with("[ERROR]")) << last;
  EXPECT_NE(last.find("Recovered in main: settings row unreadable\nStack trace:\n"),
            std::string::npos)
      << last;
  EXPECT_TRUE(last.ends_with(" v1.8.0\n"));
}

TEST(Rendezvous, SendCompletesOnlyWhenTakenAndHoldsNoBacklog) {
  util::Rendezvous<bool> ch;
  std::atomic<int> sent{0};
  std::thread a([&] {
    ch.Send(true);
    sent++;
  });
  std::thread b([&] {
    ch.Send(true);
    sent++;
  });
  int taken = 0;
  while (taken < 2) {
    auto v = ch.ReceiveFor(std::chrono::seconds(5));
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(*v);
    ++taken;
  }
  a.join();
  b.join();
  EXPECT_EQ(sent.load(), 2);
  // Every value was taken exactly once: nothing is left.
  EXPECT_FALSE(ch.ReceiveFor(std::chrono::milliseconds(20)).has_value());
}

TEST(Rendezvous, SenderWaitsForTheReceiver) {
  util::Rendezvous<bool> ch;
  std::atomic<bool> done{false};
  std::thread t([&] {
    ch.Send(true);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());
  EXPECT_TRUE(ch.Receive());
  t.join();
  EXPECT_TRUE(done.load());
}

TEST(Mailbox, ASendNeverWaitsAndEachValueIsTakenOnceInOrder) {
  util::Mailbox<int> box(3);
  // Nobody receives yet: the sends return at once, and one beyond the capacity is dropped.
  EXPECT_TRUE(box.Send(1));
  EXPECT_TRUE(box.Send(2));
  EXPECT_TRUE(box.Send(3));
  EXPECT_FALSE(box.Send(4));
  for (int want : {1, 2, 3}) {
    auto v = box.ReceiveFor(std::chrono::milliseconds(0));
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, want);
  }
  EXPECT_FALSE(box.ReceiveFor(std::chrono::milliseconds(20)).has_value());
  // A receiver that waits is woken by the next send.
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(box.Send(5));
  });
  EXPECT_EQ(box.Receive(), 5);
  sender.join();
}

}  // namespace
}  // namespace velmora::cmd
