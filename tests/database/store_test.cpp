// The store operations against a real, migrated file.

#include "database/store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "store_fixture.hpp"

namespace velmora::database {

// Readable failures.
void PrintTo(const Device& d, std::ostream* os) {
  *os << "Device{" << d.ID << "," << d.IP << "," << d.User << "," << d.Password << "," << d.JWToken
      << "," << d.Model << "," << d.MacAddress << "," << d.CorrectPassword << "," << d.TokenKey
      << "}";
}

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class StoreTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    OpenStore();
    log_->Clear();
  }
};

Device Miner(int64_t id) {
  std::string n = std::to_string(id);
  return Device{id,    "10.0.0." + n, "root", "pw" + n,    "jwt" + n,
                "S19", "mac" + n,     true,   "apikey" + n};
}

Status Append(const Device& d) {
  return AppendDevice(d.ID, d.IP, d.User, d.Password, d.JWToken, d.Model, d.MacAddress, d.TokenKey);
}

TEST_F(StoreTest, TokensInsertListDelete) {
  auto empty = GetTokens();
  ASSERT_TRUE(empty.has_value());
  EXPECT_THAT(*empty, IsEmpty());

  ASSERT_TRUE(InsertToken("same-key", "farm A").has_value());
  ASSERT_TRUE(InsertToken("same-key", "farm B").has_value());
  auto tokens = GetTokens();
  ASSERT_TRUE(tokens.has_value());
  ASSERT_EQ(tokens->size(), 2U);
  EXPECT_NE((*tokens)[0].ID, (*tokens)[1].ID);
  EXPECT_EQ((*tokens)[0].Key, "same-key");
  EXPECT_EQ((*tokens)[0].Name, "farm A");
  EXPECT_EQ((*tokens)[1].Name, "farm B");

  ASSERT_TRUE(DeleteToken((*tokens)[0].ID).has_value());
  ASSERT_TRUE(DeleteToken(9999).has_value());
  tokens = GetTokens();
  ASSERT_TRUE(tokens.has_value());
  ASSERT_EQ(tokens->size(), 1U);
  EXPECT_EQ((*tokens)[0].Name, "farm B");
  EXPECT_TRUE(Messages("ERROR").empty());
}

TEST_F(StoreTest, DevicesMainPath) {
  ASSERT_TRUE(Append(Miner(7)).has_value());
  ASSERT_TRUE(Append(Miner(3)).has_value());
  auto got = GetDevice(7);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, Miner(7));
  EXPECT_THAT(GetDevices(), ElementsAre(Miner(3), Miner(7)));

  ASSERT_TRUE(UpdateDeviceIP(7, "10.9.9.9").has_value());
  ASSERT_TRUE(ChangeDevicePassword(7, "admin", "new-pw").has_value());
  ASSERT_TRUE(ChangeCorrectPassword(7, false).has_value());
  Device want = Miner(7);
  want.IP = "10.9.9.9";
  want.User = "admin";
  want.Password = "new-pw";
  want.CorrectPassword = false;
  got = GetDevice(7);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, want);
  ASSERT_TRUE(ChangeCorrectPassword(7, true).has_value());
  EXPECT_TRUE(GetDevice(7)->CorrectPassword);

  ASSERT_TRUE(RemoveDevice(3).has_value());
  ASSERT_TRUE(RemoveDevice(12345).has_value());
  EXPECT_EQ(GetDevices().size(), 1U);
  EXPECT_TRUE(Messages("ERROR").empty());
}

TEST_F(StoreTest, UnknownDeviceIsEmptyRecordWithoutError) {
  ASSERT_TRUE(Append(Miner(1)).has_value());
  auto got = GetDevice(2);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, Device{});
  EXPECT_TRUE(Messages("ERROR").empty());
}

TEST_F(StoreTest, DuplicateDeviceFailsWithUniquenessErrorAndIsStillLogged) {
  ASSERT_TRUE(Append(Miner(1)).has_value());
  log_->Clear();
  Status s = Append(Miner(1));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "UNIQUE constraint failed: devices.id");
  EXPECT_EQ(Messages("DEBUG", "AppendDevice").size(), 1U);
  EXPECT_TRUE(Messages("ERROR").empty());
}

TEST_F(StoreTest, DebugLinesMaskEverySecret) {
  ASSERT_TRUE(AppendDevice(7, "10.0.0.7", "root", "pw-SECRET-1", "jwt-SECRET-2", "S19",
                           "aa:bb:cc:dd:ee:ff", "key-SECRET-3")
                  .has_value());
  ASSERT_TRUE(InsertToken("key-SECRET-4", "ws").has_value());
  ASSERT_TRUE(GetDevice(7).has_value());
  EXPECT_EQ(GetDevices().size(), 1U);
  ASSERT_TRUE(GetTokens().has_value());

  for (const auto& line : log_->Lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("SECRET")));
  EXPECT_THAT(Messages("DEBUG"),
              ElementsAre("AppendDevice id 7 ip 10.0.0.7 user root password ****** token ****** "
                          "model S19 mac aa:bb:cc:dd:ee:ff correctpassword true tokenkey ******",
                          "GetDevice id 7 ip 10.0.0.7 user root password ****** token ****** "
                          "model S19 mac aa:bb:cc:dd:ee:ff correctpassword true tokenkey ******",
                          "GetDevices id 7 ip 10.0.0.7 user root password ****** token ****** "
                          "model S19 mac aa:bb:cc:dd:ee:ff  correctpassword true tokenkey ******",
                          "GetTokens id 1 key ****** name ws "));
}

TEST_F(StoreTest, UpdateDeviceIPLogsAddressAndIdAtInfo) {
  ASSERT_TRUE(Append(Miner(7)).has_value());
  ASSERT_TRUE(UpdateDeviceIP(7, "10.0.0.5").has_value());
  EXPECT_THAT(Messages("INFO"), ElementsAre("database UpdateDeviceIP  10.0.0.5 7"));
}

TEST_F(StoreTest, ConfigReadUpdateAndMissingRow) {
  const Config defaults{300000, 5000, 600000, 60000, 300, true, 120000, true, 8081, true};
  auto cfg = GetConfig();
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(*cfg, defaults);
  EXPECT_THAT(Messages("DEBUG", "GetConfig"),
              ElementsAre("GetConfig HTTPTimeout 300000 WsWriteTimeout 5000 "
                          "PasswordVerificationTimeout 600000 RetryConnectionTimeout 60000 "
                          "RequestTimeout 300 WhatsminerDownloadLog true cacheLogTimeout 120000 "
                          "LoadingARP true Port 8081 NetworkLocalListing true"));

  const Config changed{1000, 2000, 3000, 4000, 500, false, 6000, false, 9090, false};
  ASSERT_TRUE(UpdateConfig(changed).has_value());
  EXPECT_EQ(GetConfig().value(), changed);

  RawDb(DbPath()).Exec("DELETE FROM configs");
  ASSERT_TRUE(UpdateConfig(defaults).has_value());
  cfg = GetConfig();
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(*cfg, Config{});
  EXPECT_EQ(RawDb(DbPath()).Query("SELECT COUNT(*) FROM configs"), (Rows{{"0"}}));
  EXPECT_TRUE(Messages("ERROR").empty());
}

TEST_F(StoreTest, FailedListQueriesThrowAfterLogging) {
  RawDb(DbPath()).Exec("DROP TABLE configs; DROP TABLE devices");
  try {
    (void)GetConfig();
    ADD_FAILURE() << "GetConfig returned";
  } catch (const QueryFault& e) {
    EXPECT_STREQ(e.what(), "no such table: configs");
  }
  try {
    (void)GetDevices();
    ADD_FAILURE() << "GetDevices returned";
  } catch (const QueryFault& e) {
    EXPECT_EQ(e.error().message(), "no such table: devices");
  }
  EXPECT_THAT(Messages("ERROR"), ElementsAre("database GetConfigBD no such table: configs",
                                             "database GetDevices no such table: devices"));
}

// A miner row made unreadable behind the store's back.
struct BadDeviceCase {
  const char* name;
  const char* update;  // applied to miner 2
  const char* error;
};

class BadDeviceRowTest : public StoreTest, public ::testing::WithParamInterface<BadDeviceCase> {};

TEST_P(BadDeviceRowTest, ListSkipsRowAndSingleReadFails) {
  for (int64_t id : {1, 2, 3}) ASSERT_TRUE(Append(Miner(id)).has_value());
  RawDb(DbPath()).Exec(std::string("UPDATE devices SET ") + GetParam().update + " WHERE id = 2");
  log_->Clear();

  EXPECT_THAT(GetDevices(), ElementsAre(Miner(1), Miner(3)));
  EXPECT_THAT(Messages("ERROR"),
              ElementsAre(std::string("database GetDevices ") + GetParam().error));
  log_->Clear();
  auto got = GetDevice(2);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), GetParam().error);
  EXPECT_THAT(Messages("ERROR"),
              ElementsAre(std::string("database GetDevice ") + GetParam().error));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadDeviceRowTest,
    ::testing::Values(
        BadDeviceCase{"NullPassword", "password = NULL",
                      "Scan error on column index 3, name \"password\": converting NULL to string "
                      "is unsupported"},
        BadDeviceCase{"NullTokenKey", "tokenkey = NULL",
                      "Scan error on column index 8, name \"tokenkey\": converting NULL to string "
                      "is unsupported"},
        BadDeviceCase{"FlagTwo", "correctpassword = 2",
                      "Scan error on column index 7, name \"correctpassword\": couldn't convert 2 "
                      "into type bool"},
        BadDeviceCase{"NullFlag", "correctpassword = NULL",
                      "Scan error on column index 7, name \"correctpassword\": converting NULL to "
                      "bool is unsupported"}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadConfigCase {
  const char* name;
  const char* update;
  const char* error;
};

class BadConfigRowTest : public StoreTest, public ::testing::WithParamInterface<BadConfigCase> {};

TEST_P(BadConfigRowTest, ReadFailsWithoutThrowing) {
  RawDb(DbPath()).Exec(std::string("UPDATE configs SET ") + GetParam().update);
  auto cfg = GetConfig();
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().message(), GetParam().error);
  EXPECT_THAT(Messages("ERROR"),
              ElementsAre(std::string("database GetConfigBD ") + GetParam().error));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadConfigRowTest,
    ::testing::Values(BadConfigCase{"FlagThree", "loadingARP = 3",
                                    "Scan error on column index 7, name \"loadingARP\": couldn't "
                                    "convert 3 into type bool"},
                      BadConfigCase{"NullPort", "port = NULL",
                                    "Scan error on column index 8, name \"port\": converting NULL "
                                    "to int64 is unsupported"},
                      BadConfigCase{"TextTimeout", "httpTimeout = 'soon'",
                                    "Scan error on column index 0, name \"httpTimeout\": "
                                    "converting TEXT to int64 is unsupported"}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadTokenCase {
  const char* name;
  const char* rows;
  size_t listed;  // rows in the list when no error is returned
  bool fails;     // the last row is the unreadable one
};

class BadTokenRowTest : public StoreTest, public ::testing::WithParamInterface<BadTokenCase> {};

TEST_P(BadTokenRowTest, RowSkippedErrorOnlyWhenLast) {
  RawDb(DbPath()).Exec(std::string("INSERT INTO tokens (id, key, name) VALUES ") + GetParam().rows);
  auto tokens = GetTokens();
  const std::string error =
      "Scan error on column index 1, name \"key\": converting NULL to string is unsupported";
  if (GetParam().fails) {
    ASSERT_FALSE(tokens.has_value());
    EXPECT_EQ(tokens.error().message(), error);
  } else {
    ASSERT_TRUE(tokens.has_value());
    EXPECT_EQ(tokens->size(), GetParam().listed);
  }
  EXPECT_THAT(Messages("ERROR"), ElementsAre("database GetToken " + error));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadTokenRowTest,
    ::testing::Values(BadTokenCase{"BadFirst", "(1, NULL, 'a'), (2, 'k', 'b')", 1, false},
                      BadTokenCase{"BadLast", "(1, 'k', 'a'), (2, NULL, 'b')", 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A write that the store refuses, and what the operation logs for it.
struct WriteFailureCase {
  const char* name;
  const char* setup;
  std::function<Status()> op;
  const char* error;
  const char* logged;  // the one error line, "" for none
};

class WriteFailureTest : public StoreTest,
                         public ::testing::WithParamInterface<WriteFailureCase> {};

TEST_P(WriteFailureTest, ReturnsStoreErrorAndLogsItsPrefix) {
  ASSERT_TRUE(Append(Miner(1)).has_value());
  ASSERT_TRUE(InsertToken("k", "n").has_value());
  // Through the store's own connection, so that a dropped table fails at prepare time.
  ASSERT_EQ(sqlite3_exec(dbc->Acquire().get(), GetParam().setup, nullptr, nullptr, nullptr),
            SQLITE_OK);
  log_->Clear();

  Status s = GetParam().op();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), GetParam().error);
  if (std::string(GetParam().logged).empty()) {
    EXPECT_THAT(Messages("ERROR"), IsEmpty());
  } else {
    EXPECT_THAT(Messages("ERROR"), ElementsAre(GetParam().logged));
  }
}

std::string Refuse(const char* when, const char* table) {
  return std::string("CREATE TRIGGER refuse BEFORE ") + when + " ON " + table +
         " BEGIN SELECT RAISE(ABORT, 'refused'); END";
}

const std::string kRefuseTokenInsert = Refuse("INSERT", "tokens");
const std::string kRefuseTokenDelete = Refuse("DELETE", "tokens");
const std::string kRefuseDeviceUpdate = Refuse("UPDATE", "devices");
const std::string kRefuseDeviceDelete = Refuse("DELETE", "devices");
const std::string kRefuseConfigUpdate = Refuse("UPDATE", "configs");

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteFailureTest,
    ::testing::Values(
        WriteFailureCase{"InsertTokenPrepare", "DROP TABLE tokens",
                         [] { return InsertToken("k", "n"); }, "no such table: tokens",
                         "database InsertToken: no such table: tokens"},
        WriteFailureCase{"InsertTokenExecute", kRefuseTokenInsert.c_str(),
                         [] { return InsertToken("k", "n"); }, "refused",
                         "database InsertToken refused"},
        WriteFailureCase{"DeleteTokenPrepare", "DROP TABLE tokens", [] { return DeleteToken(1); },
                         "no such table: tokens", ""},
        WriteFailureCase{"DeleteTokenExecute", kRefuseTokenDelete.c_str(),
                         [] { return DeleteToken(1); }, "refused", "database DeleteToken refused"},
        WriteFailureCase{"RemoveDeviceExecute", kRefuseDeviceDelete.c_str(),
                         [] { return RemoveDevice(1); }, "refused", ""},
        WriteFailureCase{"UpdateDeviceIPPrepare", "DROP TABLE devices",
                         [] { return UpdateDeviceIP(1, "10.0.0.2"); }, "no such table: devices",
                         "database UpdateDeviceIP no such table: devices"},
        WriteFailureCase{"UpdateDeviceIPExecute", kRefuseDeviceUpdate.c_str(),
                         [] { return UpdateDeviceIP(1, "10.0.0.2"); }, "refused",
                         "database UpdateDeviceIP refused"},
        WriteFailureCase{"ChangeDevicePassword", kRefuseDeviceUpdate.c_str(),
                         [] { return ChangeDevicePassword(1, "u", "p"); }, "refused",
                         "database ChangeDevicePasswordrefused"},
        WriteFailureCase{"ChangeCorrectPassword", kRefuseDeviceUpdate.c_str(),
                         [] { return ChangeCorrectPassword(1, false); }, "refused",
                         "database ChangeCorrectPasswordrefused"},
        WriteFailureCase{"UpdateConfigPrepare", "DROP TABLE configs",
                         [] { return UpdateConfig(Config{}); }, "no such table: configs",
                         "database Prepare error: no such table: configs"},
        WriteFailureCase{"UpdateConfigExecute", kRefuseConfigUpdate.c_str(),
                         [] { return UpdateConfig(Config{}); }, "refused",
                         "database UpdateConfig refused"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StoreTest, ConcurrentUseFromSeveralThreads) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kPerThread; ++i) {
        int64_t id = t * 1000 + i;
        std::string ip = "10.1." + std::to_string(t) + "." + std::to_string(i);
        if (!Append(Miner(id)).has_value()) ++failures;
        if (!UpdateDeviceIP(id, ip).has_value()) ++failures;
        auto d = GetDevice(id);
        if (!d.has_value() || d->IP != ip) ++failures;
        if (i % 8 == 0) {
          if (!InsertToken("k" + std::to_string(id), "n").has_value()) ++failures;
          if (!GetTokens().has_value()) ++failures;
          (void)GetDevices();
          if (!GetConfig().has_value()) ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(GetDevices().size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_EQ(GetTokens()->size(), static_cast<size_t>(kThreads * kPerThread / 8));
  EXPECT_TRUE(Messages("ERROR").empty());
}

}  // namespace
}  // namespace velmora::database
