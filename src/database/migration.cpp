#include "database/migration.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "database/connector.hpp"
#include "util/gofmt.hpp"

namespace velmora::database {
namespace {

constexpr std::string_view kAnnotation = "-- +goose";

// One migration file ready to run.
struct Migration {
  int64_t version = 0;
  std::string name;
  std::string up;
};

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

Error DbError(sqlite3* db) {
  return StoreError(db);
}

// "0003_add_tokens.sql" -> 3; the number before the first underscore, at least 1.
Result<int64_t> VersionOf(std::string_view name) {
  if (name.size() < 4 || name.substr(name.size() - 4) != ".sql") {
    return Fail(util::Sprintf("%s: not a .sql migration file", name));
  }
  size_t us = name.find('_');
  std::string_view digits = name.substr(0, us == std::string_view::npos ? 0 : us);
  if (digits.empty() || digits.size() > 18 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Fail(util::Sprintf("%s: malformed migration file name: no version before \"_\"", name));
  }
  int64_t v = std::stoll(std::string(digits));
  if (v < 1) return Fail(util::Sprintf("%s: migration version must be greater than zero", name));
  return v;
}

// The text of the up section: the lines after "-- +goose Up" up to "-- +goose Down" or the end.
// StatementBegin/End need no handling: SQLite's own parser finds where each statement ends.
Result<std::string> UpSection(std::string_view name, std::string_view content) {
  std::string up;
  bool in_up = false;
  bool seen_up = false;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t nl = content.find('\n', pos);
    size_t end = nl == std::string_view::npos ? content.size() : nl + 1;
    std::string_view line = content.substr(pos, end - pos);
    pos = end;
    std::string trimmed = Trim(line);
    if (trimmed.starts_with(kAnnotation)) {
      std::string cmd = Trim(std::string_view(trimmed).substr(kAnnotation.size()));
      if (cmd == "Up") {
        in_up = true;
        seen_up = true;
      } else if (cmd == "Down") {
        in_up = false;
      }
      continue;
    }
    if (in_up) up.append(line);
  }
  if (!seen_up) {
    return Fail(util::Sprintf(
        "ERROR %s: failed to parse SQL migration file: no \"-- +goose Up\" annotation", name));
  }
  return up;
}

Status Exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return Fail(DbError(db));
  return Ok();
}

void RollbackIfOpen(sqlite3* db) {
  // Some errors end the transaction by themselves; a second rollback would only fail.
  if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

// The first complete statement of `sql` (for error texts: a failed prepare leaves no reliable end).
std::string_view FirstStatement(const char* sql) {
  std::string_view all(sql);
  for (size_t semi = all.find(';'); semi != std::string_view::npos;
       semi = all.find(';', semi + 1)) {
    std::string candidate(all.substr(0, semi + 1));
    if (sqlite3_complete(candidate.c_str()) != 0) return all.substr(0, semi + 1);
  }
  return all;
}

// Runs every statement of `sql`, one after another; the error names the failing statement.
Status ExecScript(sqlite3* db, const std::string& sql) {
  const char* p = sql.c_str();
  while (*p != '\0') {
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, p, -1, &st, &tail);
    if (rc != SQLITE_OK) {
      Error err = DbError(db);
      std::string text = Trim(FirstStatement(p));
      return Fail(Error::Wrap(util::Sprintf("failed to execute SQL query %q: ", text), err));
    }
    if (tail == nullptr || tail <= p) tail = p + std::char_traits<char>::length(p);
    std::string text = Trim(std::string_view(p, static_cast<size_t>(tail - p)));
    if (st != nullptr) {
      do {
        rc = sqlite3_step(st);
      } while (rc == SQLITE_ROW);
      if (rc != SQLITE_DONE) {
        Error err = DbError(db);
        sqlite3_finalize(st);
        return Fail(Error::Wrap(util::Sprintf("failed to execute SQL query %q: ", text), err));
      }
      sqlite3_finalize(st);
    }
    p = tail;
  }
  return Ok();
}

Status InsertVersion(sqlite3* db, int64_t version) {
  std::string sql =
      util::Sprintf("INSERT INTO %s (version_id, is_applied) VALUES (?, ?)", kVersionTable);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return Fail(DbError(db));
  sqlite3_bind_int64(st, 1, version);
  sqlite3_bind_int64(st, 2, 1);
  int rc = sqlite3_step(st);
  Error err = rc == SQLITE_DONE ? Error() : DbError(db);
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) return Fail(err);
  return Ok();
}

Result<bool> VersionTableExists(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  const char* sql = "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?";
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return Fail(DbError(db));
  sqlite3_bind_text(st, 1, kVersionTable.data(), static_cast<int>(kVersionTable.size()),
                    SQLITE_STATIC);
  int rc = sqlite3_step(st);
  Error err = (rc == SQLITE_ROW || rc == SQLITE_DONE) ? Error() : DbError(db);
  sqlite3_finalize(st);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return Fail(err);
  return rc == SQLITE_ROW;
}

Status EnsureVersionTable(sqlite3* db) {
  auto exists = VersionTableExists(db);
  if (!exists) return Fail(Error::WrapColon("failed to check the version table", exists.error()));
  if (*exists) return Ok();
  auto fail = [db](const Error& e) {
    RollbackIfOpen(db);
    return Fail(Error::WrapColon("failed to create the version table", e));
  };
  if (auto s = Exec(db, "BEGIN IMMEDIATE"); !s) return fail(s.error());
  std::string create = util::Sprintf(
      "CREATE TABLE %s (id INTEGER PRIMARY KEY AUTOINCREMENT, version_id INTEGER NOT NULL, "
      "is_applied INTEGER NOT NULL, tstamp TIMESTAMP DEFAULT (datetime('now')))",
      kVersionTable);
  if (auto s = Exec(db, create.c_str()); !s) return fail(s.error());
  if (auto s = InsertVersion(db, 0); !s) return fail(s.error());
  if (auto s = Exec(db, "COMMIT"); !s) return fail(s.error());
  return Ok();
}

// The highest version whose latest row says applied.
Result<int64_t> CurrentVersion(sqlite3* db) {
  std::string sql =
      util::Sprintf("SELECT version_id, is_applied FROM %s ORDER BY id DESC", kVersionTable);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return Fail(DbError(db));
  std::map<int64_t, bool> latest;
  int rc = 0;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    latest.try_emplace(sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 1) != 0);
  }
  Error err = rc == SQLITE_DONE ? Error() : DbError(db);
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) return Fail(err);
  int64_t current = 0;
  for (const auto& [version, applied] : latest) {
    if (applied) current = std::max(current, version);
  }
  return current;
}

Status Apply(sqlite3* db, const Migration& m) {
  auto fail = [&](std::string_view what, const Error& e) {
    RollbackIfOpen(db);
    return Fail(Error::Wrap(util::Sprintf("ERROR %s: %s", m.name, what), e));
  };
  if (auto s = Exec(db, "BEGIN IMMEDIATE"); !s)
    return fail("failed to begin transaction: ", s.error());
  if (auto s = ExecScript(db, m.up); !s) return fail("failed to run SQL migration: ", s.error());
  if (auto s = InsertVersion(db, m.version); !s) {
    return fail("failed to insert new goose version: ", s.error());
  }
  if (auto s = Exec(db, "COMMIT"); !s) return fail("failed to commit transaction: ", s.error());
  return Ok();
}

}  // namespace

Status ApplyMigrations(sqlite3* db, const std::vector<EmbeddedFile>& files) {
  std::vector<Migration> migrations;
  for (const auto& f : files) {
    auto version = VersionOf(f.name);
    if (!version) return Fail(version.error());
    auto up = UpSection(f.name, f.content);
    if (!up) return Fail(up.error());
    migrations.push_back(Migration{*version, std::string(f.name), std::move(*up)});
  }
  std::stable_sort(migrations.begin(), migrations.end(),
                   [](const Migration& a, const Migration& b) { return a.version < b.version; });
  for (size_t i = 1; i < migrations.size(); ++i) {
    if (migrations[i].version == migrations[i - 1].version) {
      return Fail(util::Sprintf("duplicate migration version %d: %s and %s", migrations[i].version,
                                migrations[i - 1].name, migrations[i].name));
    }
  }

  if (auto s = EnsureVersionTable(db); !s) return s;
  auto current = CurrentVersion(db);
  if (!current)
    return Fail(Error::WrapColon("failed to read the applied versions", current.error()));
  for (const auto& m : migrations) {
    if (m.version <= *current) continue;
    if (auto s = Apply(db, m); !s) return s;
  }
  return Ok();
}

}  // namespace velmora::database
