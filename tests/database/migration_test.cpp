// Opening the store, its migrations and the version table.

#include "database/migration.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "database/connector.hpp"
#include "database/store.hpp"
#include "store_fixture.hpp"

namespace velmora::database {
namespace {

using ::testing::ElementsAre;

const Rows kAllVersions = {{"0", "1"}, {"1", "1"}, {"2", "1"}, {"3", "1"}, {"4", "1"}};
const Rows kDefaultConfig = {
    {"1", "300000", "5000", "600000", "60000", "300", "1", "120000", "1", "8081", "1"}};

Rows Versions(RawDb& db) {
  return db.Query("SELECT version_id, is_applied FROM goose_db_version ORDER BY id");
}

Rows Tables(RawDb& db) {
  return db.Query(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
      "ORDER BY name");
}

unsigned Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777U;
}

// A store file as the release with two migrations left it: schema of 0001 and 0002 and the
// version rows 0..2, written without the runner.
void WriteVersion2File(const std::string& path, const std::vector<std::string>& keys) {
  RawDb db(path);
  db.Exec(
      "CREATE TABLE goose_db_version (id INTEGER PRIMARY KEY AUTOINCREMENT, version_id INTEGER "
      "NOT NULL, is_applied INTEGER NOT NULL, tstamp TIMESTAMP DEFAULT (datetime('now')));"
      "INSERT INTO goose_db_version (version_id, is_applied) VALUES (0, 1), (1, 1), (2, 1);"
      "CREATE TABLE devices (id INTEGER PRIMARY KEY, ip TEXT, user TEXT, password TEXT, "
      "jwtoken TEXT, model TEXT, mac TEXT);"
      "CREATE TABLE tokens (id INTEGER PRIMARY KEY, key TEXT);"
      "ALTER TABLE devices ADD COLUMN correctpassword INTEGER DEFAULT 1;"
      "INSERT INTO devices (id, ip, user, password, jwtoken, model, mac) VALUES "
      "(11, '10.0.0.11', 'root', 'pw11', 'jwt11', 'S19', 'aa:aa:aa:aa:aa:11'), "
      "(12, '10.0.0.12', 'admin', 'pw12', 'jwt12', 'L7', 'unknown');");
  for (size_t i = 0; i < keys.size(); ++i) {
    db.Exec("INSERT INTO tokens (id, key) VALUES (" + std::to_string(i + 1) + ", '" + keys[i] +
            "')");
  }
}

class MigrationTest : public StoreFixture {};

TEST_F(MigrationTest, FreshFileGetsSchemaDefaultRowAndAllVersions) {
  OpenStore();
  ASSERT_TRUE(std::filesystem::exists(DbPath()));
  RawDb db(DbPath());
  EXPECT_EQ(Tables(db), (Rows{{"configs"}, {"devices"}, {"goose_db_version"}, {"tokens"}}));
  EXPECT_EQ(db.Query("SELECT * FROM configs"), kDefaultConfig);
  EXPECT_EQ(Versions(db), kAllVersions);
  EXPECT_EQ(db.Query("SELECT name, type, dflt_value FROM pragma_table_info('devices')"),
            (Rows{{"id", "INTEGER", "NULL"},
                  {"ip", "TEXT", "NULL"},
                  {"user", "TEXT", "NULL"},
                  {"password", "TEXT", "NULL"},
                  {"jwtoken", "TEXT", "NULL"},
                  {"model", "TEXT", "NULL"},
                  {"mac", "TEXT", "NULL"},
                  {"correctpassword", "INTEGER", "1"},
                  {"tokenkey", "TEXT", "NULL"}}));
  // The double-quoted default of tokens.name must be the text test, not a column reference.
  db.Exec("INSERT INTO tokens (key) VALUES ('k')");
  EXPECT_EQ(db.Query("SELECT key, name FROM tokens"), (Rows{{"k", "test"}}));

  EXPECT_THAT(Messages("DEBUG", "Database opened"),
              ElementsAre("Database opened successfully at " + dir_.path() + "/./devices.db"));
  EXPECT_THAT(Messages("DEBUG", "the migration"), ElementsAre("the migration was successful"));
  EXPECT_TRUE(Messages("ERROR").empty());
}

struct Version2Case {
  const char* name;
  std::vector<std::string> keys;
  const char* tokenkey;  // expected for every miner; "NULL" for none
};

class Version2Test : public StoreFixture, public ::testing::WithParamInterface<Version2Case> {};

TEST_P(Version2Test, UpgradeSetsTokenKeyFromNewestKey) {
  WriteVersion2File(DbPath(), GetParam().keys);
  OpenStore();
  RawDb db(DbPath());
  EXPECT_EQ(Versions(db), kAllVersions);
  EXPECT_EQ(db.Query("SELECT id, tokenkey, correctpassword FROM devices ORDER BY id"),
            (Rows{{"11", GetParam().tokenkey, "1"}, {"12", GetParam().tokenkey, "1"}}));
  for (const auto& row : db.Query("SELECT name FROM tokens")) EXPECT_EQ(row[0], "test");
  EXPECT_EQ(db.Query("SELECT COUNT(*) FROM tokens")[0][0], std::to_string(GetParam().keys.size()));
  EXPECT_EQ(db.Query("SELECT * FROM configs"), kDefaultConfig);
  EXPECT_TRUE(Messages("ERROR").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Version2Test,
    ::testing::Values(Version2Case{"TwoKeys", {"key-one", "key-two"}, "key-two"},
                      Version2Case{"NoKeys", {}, "NULL"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MigrationTest, MinersWithoutKeyAreUnreadableAfterUpgrade) {
  WriteVersion2File(DbPath(), {});
  OpenStore();
  log_->Clear();
  EXPECT_TRUE(GetDevices().empty());
  const std::string scan =
      "Scan error on column index 8, name \"tokenkey\": converting NULL to string is unsupported";
  EXPECT_THAT(Messages("ERROR"),
              ElementsAre("database GetDevices " + scan, "database GetDevices " + scan));
  auto d = GetDevice(11);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(), scan);
}

TEST_F(MigrationTest, SecondStartChangesNothing) {
  OpenStore();
  ASSERT_TRUE(UpdateConfig(Config{1, 2, 3, 4, 5, false, 6, false, 7, false}).has_value());
  ASSERT_TRUE(AppendDevice(5, "10.0.0.5", "root", "pw", "jwt", "S19", "mac", "key").has_value());
  CloseStore();
  RawDb before(DbPath());
  Rows versions = Versions(before);
  Rows configs = before.Query("SELECT * FROM configs");
  Rows devices = before.Query("SELECT * FROM devices");
  log_->Clear();

  OpenStore();
  RawDb after(DbPath());
  EXPECT_EQ(Versions(after), versions);
  EXPECT_EQ(Versions(after).size(), 5U);
  EXPECT_EQ(after.Query("SELECT * FROM configs"), configs);
  EXPECT_EQ(after.Query("SELECT * FROM devices"), devices);
  EXPECT_THAT(Messages("DEBUG", "the migration"), ElementsAre("the migration was successful"));
  EXPECT_TRUE(Messages("ERROR").empty());
}

TEST_F(MigrationTest, FailingMigrationIsRolledBackAndReported) {
  // A version-2 file that already has tokens.name: 0003 adds tokenkey, then fails on name.
  WriteVersion2File(DbPath(), {"key-one"});
  RawDb(DbPath()).Exec("ALTER TABLE tokens ADD COLUMN name TEXT");

  ::testing::internal::CaptureStdout();
  OpenStore();
  std::string out = ::testing::internal::GetCapturedStdout();

  const std::string error =
      "ERROR 0003_add_tokens.sql: failed to run SQL migration: failed to execute SQL query "
      "\"ALTER TABLE tokens ADD COLUMN name TEXT DEFAULT \\\"test\\\";\": duplicate column name: "
      "name";
  EXPECT_EQ(out, "error executing migration " + error + "\n");
  EXPECT_THAT(Messages("ERROR"), ElementsAre("error executing migration" + error));
  EXPECT_TRUE(Messages("DEBUG", "the migration").empty());

  RawDb db(DbPath());
  EXPECT_EQ(Versions(db), (Rows{{"0", "1"}, {"1", "1"}, {"2", "1"}}));
  // The statement that succeeded before the failure is undone too.
  EXPECT_EQ(db.Query("SELECT COUNT(*) FROM pragma_table_info('devices') WHERE name = 'tokenkey'"),
            (Rows{{"0"}}));
  EXPECT_EQ(Tables(db), (Rows{{"devices"}, {"goose_db_version"}, {"tokens"}}));
}

TEST_F(MigrationTest, NewFileAndItsJournalsAreOwnerOnly) {
  OpenStore();
  ASSERT_TRUE(InsertToken("k", "n").has_value());
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::string path = DbPath() + suffix;
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    EXPECT_EQ(Mode(path), 0600U) << path;
  }
}

TEST_F(MigrationTest, ExistingFileKeepsItsMode) {
  { std::ofstream(DbPath()).flush(); }
  ASSERT_EQ(::chmod(DbPath().c_str(), 0640), 0);
  OpenStore();
  EXPECT_EQ(Mode(DbPath()), 0640U);
  RawDb db(DbPath());
  EXPECT_EQ(Versions(db), kAllVersions);
}

TEST_F(MigrationTest, StoreLivesBesideTheProgramNotInTheWorkingDirectory) {
  char real[PATH_MAX];
  ASSERT_NE(::realpath(dir_.path().c_str(), real), nullptr);
  std::string root = real;
  std::filesystem::create_directory(root + "/bin");
  std::string old_cwd = std::filesystem::current_path().string();
  ASSERT_EQ(::chdir(root.c_str()), 0);
  util::SetInvocationPath("bin/hub");
  OpenStore();
  ASSERT_EQ(::chdir(old_cwd.c_str()), 0);

  EXPECT_TRUE(std::filesystem::exists(root + "/bin/devices.db"));
  EXPECT_FALSE(std::filesystem::exists(root + "/devices.db"));
  EXPECT_THAT(Messages("DEBUG", "Database opened"),
              ElementsAre("Database opened successfully at " + root + "/bin/./devices.db"));
}

TEST_F(MigrationTest, UnopenableFileIsLoggedAndEveryUseFails) {
  util::SetInvocationPath(dir_.path() + "/missing/velmora");
  ::testing::internal::CaptureStdout();
  OpenStore();
  std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(out, "error executing migration database is closed\n");
  EXPECT_THAT(Messages("ERROR"), ElementsAre("NewDatabaseConnectorunable to open database file",
                                             "error executing migrationdatabase is closed",
                                             "error migrationunable to open database file"));
  EXPECT_THROW((void)GetConfig(), QueryFault);
  EXPECT_THROW(GetDevices(), QueryFault);
  auto d = GetDevice(1);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(), "database is closed");
  EXPECT_FALSE(InsertToken("k", "n").has_value());
  store_->Close();  // nothing open: no error line
  EXPECT_EQ(Messages("ERROR", "CloseDatabase").size(), 0U);
}

// The runner on its own, fed extra files after the four built-in ones.
struct RunnerCase {
  const char* name;
  std::vector<EmbeddedFile> extra;
  const char* error;  // "" for success
  const char* version;
  const char* table;  // a table whose presence is checked
  bool table_exists;
};

class RunnerTest : public StoreFixture, public ::testing::WithParamInterface<RunnerCase> {};

TEST_P(RunnerTest, AppliesOrRejectsWholeMigrations) {
  RawDb db(DbPath());
  ASSERT_TRUE(ApplyMigrations(db.handle(), embeddedMigration()).has_value());
  std::vector<EmbeddedFile> files = GetParam().extra;
  files.insert(files.end(), embeddedMigration().begin(), embeddedMigration().end());

  Status s = ApplyMigrations(db.handle(), files);
  if (std::string(GetParam().error).empty()) {
    EXPECT_TRUE(s.has_value()) << s.error().message();
  } else {
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), GetParam().error);
  }
  EXPECT_EQ(db.Query("SELECT MAX(version_id) FROM goose_db_version WHERE is_applied = 1"),
            (Rows{{GetParam().version}}));
  std::string q =
      std::string("SELECT COUNT(*) FROM sqlite_master WHERE name = '") + GetParam().table + "'";
  EXPECT_EQ(db.Query(q), (Rows{{GetParam().table_exists ? "1" : "0"}}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunnerTest,
    ::testing::Values(
        RunnerCase{"LaterStatementFails",
                   {{"0005_broken.sql",
                     "-- +goose Up\nCREATE TABLE extra (id INTEGER);\nINSERT INTO nosuch VALUES "
                     "(1);\n\n-- +goose Down\nDROP TABLE extra;\n"}},
                   "ERROR 0005_broken.sql: failed to run SQL migration: failed to execute SQL "
                   "query \"INSERT INTO nosuch VALUES (1);\": no such table: nosuch",
                   "4",
                   "extra",
                   false},
        RunnerCase{"StatementBlockWithInnerSemicolons",
                   {{"0005_trigger.sql",
                     "-- +goose Up\n-- +goose StatementBegin\nCREATE TRIGGER keep_ip AFTER UPDATE "
                     "ON devices BEGIN\n  UPDATE devices SET mac = 'x' WHERE id = NEW.id;\n  "
                     "SELECT 1;\nEND;\n-- +goose StatementEnd\n-- +goose Down\nDROP TRIGGER "
                     "keep_ip;\n"}},
                   "",
                   "5",
                   "keep_ip",
                   true},
        RunnerCase{"DownSectionNeverRuns",
                   {{"0005_more.sql",
                     "-- +goose Up\nCREATE TABLE more (id INTEGER);\n-- +goose Down\nDROP TABLE "
                     "devices;\n"}},
                   "",
                   "5",
                   "devices",
                   true},
        RunnerCase{"NoUpAnnotation",
                   {{"0005_plain.sql", "CREATE TABLE plain (id INTEGER);\n"}},
                   "ERROR 0005_plain.sql: failed to parse SQL migration file: no \"-- +goose Up\" "
                   "annotation",
                   "4",
                   "plain",
                   false},
        RunnerCase{"NameWithoutVersion",
                   {{"extra.sql", "-- +goose Up\nCREATE TABLE extra (id INTEGER);\n"}},
                   "extra.sql: malformed migration file name: no version before \"_\"",
                   "4",
                   "extra",
                   false},
        RunnerCase{"DuplicateVersion",
                   {{"0004_again.sql", "-- +goose Up\nCREATE TABLE again (id INTEGER);\n"}},
                   "duplicate migration version 4: 0004_again.sql and 0004_add_config.sql",
                   "4",
                   "again",
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MigrationTest, FilesAreAppliedInVersionOrder) {
  RawDb db(DbPath());
  std::vector<EmbeddedFile> reversed(embeddedMigration().rbegin(), embeddedMigration().rend());
  ASSERT_TRUE(ApplyMigrations(db.handle(), reversed).has_value());
  EXPECT_EQ(Versions(db), kAllVersions);
  EXPECT_EQ(db.Query("SELECT * FROM configs"), kDefaultConfig);
}

}  // namespace
}  // namespace velmora::database
