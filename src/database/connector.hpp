#pragma once
// The store's records and its one shared SQLite connection.

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "util/fault.hpp"
#include "util/result.hpp"

struct sqlite3;

namespace velmora::database {

// One managed miner.
struct Device {
  int64_t ID = 0;
  std::string IP;
  std::string User;
  std::string Password;  // never logged
  std::string JWToken;   // never logged
  std::string Model;
  std::string MacAddress;
  bool CorrectPassword = false;
  std::string TokenKey;  // never logged

  bool operator==(const Device&) const = default;
};

// One stored cloud API key.
struct Token {
  int64_t ID = 0;
  std::string Key;  // never logged
  std::string Name;

  bool operator==(const Token&) const = default;
};

// The hub's settings; durations are whole milliseconds.
struct Config {
  int64_t HTTPTimeout = 0;
  int64_t WsWriteTimeout = 0;
  int64_t PasswordVerificationTimeout = 0;
  int64_t RetryConnectionTimeout = 0;
  int64_t RequestTimeout = 0;
  bool WhatsminerDownloadLog = false;
  int64_t CacheLogTimeout = 0;
  bool LoadingARP = false;
  int64_t Port = 0;
  bool NetworkLocalListing = false;

  bool operator==(const Config&) const = default;
};

// Error text of any use of a store that is not open (opening failed, or closed).
inline constexpr std::string_view kDatabaseClosed = "database is closed";

// A failed query that must not be returned to the caller (settings or miner list unreadable).
class QueryFault : public util::Fault {
 public:
  explicit QueryFault(Error error) : util::Fault(error.message()), error_(std::move(error)) {}
  // The store's own error.
  [[nodiscard]] const Error& error() const { return error_; }

 private:
  Error error_;
};

// Holds the one open database handle; every use goes through a lock, so any thread may call it.
class Connector {
 public:
  // Takes ownership of `db` (may be null when opening failed).
  explicit Connector(sqlite3* db) : db_(db) {}
  ~Connector();
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  // Applies every pending embedded migration; failures are reported on stdout and in the log.
  void migrationBD();
  // Closes the handle; a failure is logged.
  void Close();

  // Exclusive use of the handle while the object lives.
  class Lease {
   public:
    Lease() = default;  // no connector: a null handle
    Lease(std::mutex& mu, sqlite3* const* slot) : lock_(mu), db_(*slot) {}
    // Null when the store is not open.
    [[nodiscard]] sqlite3* get() const { return db_; }

   private:
    std::unique_lock<std::mutex> lock_;  // taken before the handle is read
    sqlite3* db_ = nullptr;
  };

  // Locks the connection for one operation.
  [[nodiscard]] Lease Acquire() { return Lease(mu_, &db_); }

 private:
  std::mutex mu_;
  sqlite3* db_;
};

// Opens (creating with owner-only access) and migrates the store at `file` relative to the
// program's directory. Failures are only logged; a Connector is returned in every case.
std::unique_ptr<Connector> NewDatabaseConnector(std::string_view file);

// The shared store connection; set once by InitDatabase (tests point it at their own store).
extern Connector* dbc;

// Opens "./devices.db" beside the program and sets dbc.
void InitDatabase();
// Closes the handle held by dbc.
void CloseDatabase();

}  // namespace velmora::database
