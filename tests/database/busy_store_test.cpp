// A store another program holds (a backup, an operator's shell) past the busy time-out: reads are
// told apart as "busy" and waited for, with a growing pause, instead of ending the hub.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "database/store.hpp"
#include "database/store_fixture.hpp"

namespace velmora::database {
namespace {

using std::chrono::milliseconds;

class BusyStoreTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    OpenStore();
    // The hub waits 5 s inside SQLite; a short wait shows the same outcome sooner.
    sqlite3_busy_timeout(dbc->Acquire().get(), 20);
  }
};

TEST_F(BusyStoreTest, HeldStoreIsWaitedForAndThenWritten) {
  RawDb other(DbPath());
  other.Exec("BEGIN EXCLUSIVE");
  std::vector<milliseconds> waits;
  // The other program lets go during the third wait.
  const Sleeper sleep = [&](milliseconds d) {
    waits.push_back(d);
    if (waits.size() == 3) other.Exec("COMMIT");
  };
  const std::function<Status()> write = [] { return ChangeCorrectPassword(1, true); };
  auto st = RetryWhileBusy("settings", write, sleep);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(waits, (std::vector<milliseconds>{milliseconds(1000), milliseconds(2000),
                                              milliseconds(4000)}));
  const auto warned = Messages("WARNING", "settings: the store is held by another program");
  ASSERT_EQ(warned.size(), 3u);
  EXPECT_NE(warned[0].find("database is locked"), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find("trying again in 1000 ms"), std::string::npos) << warned[0];
}

// At start the tables are made by the migrations: a store held then is waited for, not a fault.
TEST(BusyStoreAtStart, MigrationsWaitForAHeldStore) {
  velmora::testing::TempDir dir;
  auto log = std::make_shared<logger::MemoryWriter>();
  logger::InitLoggerWith(logger::Level::kDebug, "v1.8.0", log);
  util::SetInvocationPath(dir.path() + "/velmora");
  RawDb other(dir.file("devices.db"));
  other.Exec("BEGIN EXCLUSIVE; CREATE TABLE IF NOT EXISTS held (a);");
  std::atomic<bool> released{false};
  std::thread releaser([&] {
    // Lets go once the store has said it waits (after SQLite's own busy time-out).
    for (int i = 0; i < 400 && !released; ++i) {
      for (const auto& l : log->Lines()) {
        if (l.find("migration: the store is held by another program") != std::string::npos) {
          released = true;
        }
      }
      if (!released) std::this_thread::sleep_for(milliseconds(50));
    }
    other.Exec("COMMIT");
  });
  auto store = NewDatabaseConnector("./devices.db");
  releaser.join();
  EXPECT_TRUE(released.load());
  dbc = store.get();
  auto cfg = GetConfig();
  dbc = nullptr;
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Port, 8081);
}

TEST_F(BusyStoreTest, OnlyBusyIsWaitedForAndTheWaitIsBounded) {
  // Another failure comes back at once.
  int calls = 0;
  const std::function<Status()> broken = [&]() -> Status {
    ++calls;
    return Fail("no such table: configs");
  };
  const Sleeper never = [](milliseconds) {
    ADD_FAILURE() << "waited for a store that is not held";
  };
  EXPECT_FALSE(RetryWhileBusy("settings", broken, never));
  EXPECT_EQ(calls, 1);

  // A long hold: the pause doubles up to its bound.
  int tries = 0;
  const std::function<Status()> held = [&]() -> Status {
    if (++tries < 9) return Fail(Error("database is locked", ErrorKind::kBusy));
    return Ok();
  };
  std::vector<milliseconds> waits;
  const Sleeper sleep = [&](milliseconds d) { waits.push_back(d); };
  EXPECT_TRUE(RetryWhileBusy("miner list", held, sleep));
  ASSERT_EQ(waits.size(), 8u);
  EXPECT_EQ(waits.front(), kBusyRetryFirst);
  EXPECT_EQ(waits.back(), kBusyRetryMax);
}

TEST_F(BusyStoreTest, WritesOfAHeldStoreReportBusy) {
  RawDb other(DbPath());
  other.Exec("BEGIN EXCLUSIVE");
  auto st = ChangeCorrectPassword(1, true);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsBusy(st.error())) << st.error().message();
  other.Exec("COMMIT");
  EXPECT_TRUE(ChangeCorrectPassword(1, true));
}

}  // namespace
}  // namespace velmora::database
