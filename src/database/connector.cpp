#include "database/connector.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <iostream>
#include <thread>

#include "database/migration.hpp"
#include "logger/logger.hpp"
#include "util/paths.hpp"

namespace velmora::database {

Connector* dbc = nullptr;

namespace {

constexpr int kBusyTimeoutMs = 5000;

Status Open(const std::string& path, sqlite3** out) {
  // The file holds miner passwords: create it owner-only before SQLite would create it with the
  // umask's mode. An existing file keeps whatever mode its owner gave it. SQLite gives the -wal and
  // -shm files the mode of the database file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);

  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error err(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return Fail(err);
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // Migration 0003 writes its default as "test" in double quotes; keep that read as a text.
  sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DDL, 1, nullptr);
  // WAL lets readers and the writer overlap; a read-only file simply stays in its journal mode.
  sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  *out = db;
  return Ok();
}

}  // namespace

Error StoreError(sqlite3* db) {
  const int code = sqlite3_errcode(db) & 0xff;
  const bool busy = code == SQLITE_BUSY || code == SQLITE_LOCKED;
  return Error(sqlite3_errmsg(db), busy ? ErrorKind::kBusy : ErrorKind::kNone);
}

bool IsBusy(const Error& error) {
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    if (e->kind() == ErrorKind::kBusy) return true;
  }
  return false;
}

void SleepFor(std::chrono::milliseconds d) {
  std::this_thread::sleep_for(d);
}

void LogBusyWait(std::string_view what, const Error& error, std::chrono::milliseconds wait) {
  LOG_WARNF("%s: the store is held by another program (%v); trying again in %d ms", what, error,
            wait.count());
}

Connector::~Connector() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

void Connector::migrationBD() {
  // Without its tables the hub cannot start: wait for a store another program holds.
  const std::function<Status()> apply = [this]() -> Status {
    Lease lease = Acquire();
    if (lease.get() == nullptr) return Fail(std::string(kDatabaseClosed));
    return ApplyMigrations(lease.get(), embeddedMigration());
  };
  Status st = RetryWhileBusy("migration", apply);
  if (!st) {
    std::cout << "error executing migration " << st.error().message() << std::endl;
    LOG_ERROR("error executing migration", st.error());
    return;
  }
  LOG_DEBUG("the migration was successful");
}

void Connector::Close() {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return;
  if (sqlite3_close(db_) != SQLITE_OK) {
    LOG_ERROR("CloseDatabase ", Error(sqlite3_errmsg(db_)));
    return;
  }
  db_ = nullptr;
}

std::unique_ptr<Connector> NewDatabaseConnector(std::string_view file) {
  std::string path = util::InProgramDirectory(file);
  LOG_DEBUGLN("Database opened successfully at", path);
  sqlite3* db = nullptr;
  Status opened = Open(path, &db);
  if (!opened) LOG_ERROR("NewDatabaseConnector", opened.error());
  auto connector = std::make_unique<Connector>(db);
  connector->migrationBD();
  if (!opened) LOG_ERROR("error migration", opened.error());
  return connector;
}

void InitDatabase() {
  if (dbc != nullptr) return;
  // Never freed: threads may still use the store while the process ends.
  dbc = NewDatabaseConnector("./devices.db").release();
}

void CloseDatabase() {
  if (dbc != nullptr) dbc->Close();
}

}  // namespace velmora::database
