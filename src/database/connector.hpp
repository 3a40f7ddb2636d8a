#pragma once
// The store's records and its one shared SQLite connection.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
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

// The store's last error on `db`, marked ErrorKind::kBusy when another connection held the store
// past the busy time-out.
[[nodiscard]] Error StoreError(sqlite3* db);
// Whether `error` is the store being held by someone else (worth waiting for).
[[nodiscard]] bool IsBusy(const Error& error);

// Waits between tries of a store that another process holds: the first, then doubling.
inline constexpr std::chrono::milliseconds kBusyRetryFirst{1000};
inline constexpr std::chrono::milliseconds kBusyRetryMax{30000};
using Sleeper = std::function<void(std::chrono::milliseconds)>;
// Sleeps on the calling thread.
void SleepFor(std::chrono::milliseconds d);

// Runs `op` again for as long as it fails because the store is held by someone else (a backup or
// an operator's shell can hold it longer than the busy time-out), waiting with `sleep` between
// tries and logging each wait at warning level under `what`. Any other outcome is returned.
void LogBusyWait(std::string_view what, const Error& error, std::chrono::milliseconds wait);

template <class R>
R RetryWhileBusy(std::string_view what, const std::function<R()>& op,
                 const Sleeper& sleep = SleepFor) {
  auto wait = kBusyRetryFirst;
  for (;;) {
    R r = op();
    if (r || !IsBusy(r.error())) return r;
    LogBusyWait(what, r.error(), wait);
    sleep(wait);
    wait = std::min(wait * 2, kBusyRetryMax);
  }
}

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
