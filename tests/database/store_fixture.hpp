#pragma once
// A store in a temporary program directory, a captured log, and a second raw connection to look
// at the file behind the store's back.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "database/connector.hpp"
#include "logger/logger.hpp"
#include "support/paths.hpp"
#include "util/paths.hpp"

namespace velmora::database {

// One log line split into its level and message.
struct LogLine {
  std::string level;
  std::string message;
};

// Splits "[LEVEL][time]: -  message (file:line) (method) version\n".
inline LogLine ParseLogLine(const std::string& line) {
  LogLine out;
  size_t close = line.find(']');
  if (line.empty() || line[0] != '[' || close == std::string::npos) return {"", line};
  out.level = line.substr(1, close - 1);
  constexpr std::string_view kLead = "]: -  ";
  size_t start = line.find(kLead);
  size_t method = line.rfind(" (");
  size_t file =
      method == std::string::npos || method == 0 ? std::string::npos : line.rfind(" (", method - 1);
  if (start == std::string::npos || file == std::string::npos || file < start) return {"", line};
  out.message = line.substr(start + kLead.size(), file - start - kLead.size());
  return out;
}

// Rows of a query on a raw connection; NULL shows as "NULL".
using Rows = std::vector<std::vector<std::string>>;

// A plain connection to a store file, independent of dbc.
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      ADD_FAILURE() << "open " << path << ": " << sqlite3_errmsg(db_);
    }
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDb() { sqlite3_close(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  // Runs a script; fails the test on error.
  void Exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (err ? err : "?");
    }
    sqlite3_free(err);
  }

  [[nodiscard]] sqlite3* handle() const { return db_; }

  Rows Query(const std::string& sql) {
    Rows rows;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return rows;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const auto* text = sqlite3_column_text(st, i);
        row.emplace_back(sqlite3_column_type(st, i) == SQLITE_NULL
                             ? "NULL"
                             : std::string(reinterpret_cast<const char*>(text)));
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
};

// A program directory in a temp dir, the log captured at debug level, and dbc on the test's store.
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<logger::MemoryWriter>();
    logger::InitLoggerWith(logger::Level::kDebug, "v1.8.0", log_);
    util::SetInvocationPath(dir_.path() + "/velmora");
  }
  void TearDown() override {
    dbc = nullptr;
    store_.reset();
  }

  // Opens (and migrates) devices.db in the program directory and points dbc at it.
  void OpenStore() {
    dbc = nullptr;
    store_ = NewDatabaseConnector("./devices.db");
    dbc = store_.get();
  }
  void CloseStore() {
    dbc = nullptr;
    store_.reset();
  }
  [[nodiscard]] std::string DbPath() const { return dir_.file("devices.db"); }

  // Log lines at `level` whose message starts with `prefix`.
  [[nodiscard]] std::vector<std::string> Messages(std::string_view level,
                                                  std::string_view prefix = "") const {
    std::vector<std::string> out;
    for (const auto& l : log_->Lines()) {
      LogLine p = ParseLogLine(l);
      if (p.level == level && p.message.starts_with(prefix)) out.push_back(p.message);
    }
    return out;
  }

  velmora::testing::TempDir dir_;
  std::shared_ptr<logger::MemoryWriter> log_;
  std::unique_ptr<Connector> store_;
};

}  // namespace velmora::database
