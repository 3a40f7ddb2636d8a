#include "database/store.hpp"

#include <sqlite3.h>

#include "logger/logger.hpp"
#include "util/gofmt.hpp"

namespace velmora::database {
namespace {

constexpr const char* kDeviceColumns =
    "SELECT id, ip, user, password, jwtoken, model, mac, correctpassword, tokenkey FROM devices";

// Owns one prepared statement; finalised on every way out.
class Statement {
 public:
  Statement() = default;
  ~Statement() { sqlite3_finalize(st_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt** out() { return &st_; }
  [[nodiscard]] sqlite3_stmt* get() const { return st_; }

 private:
  sqlite3_stmt* st_ = nullptr;
};

Error DbError(sqlite3* db) {
  return StoreError(db);
}

// The shared handle, held exclusively until the lease goes (null when the store is not open).
Connector::Lease Acquire() {
  return dbc == nullptr ? Connector::Lease() : dbc->Acquire();
}

Status Prepare(sqlite3* db, const char* sql, Statement& st) {
  if (db == nullptr) return Fail(std::string(kDatabaseClosed));
  if (sqlite3_prepare_v2(db, sql, -1, st.out(), nullptr) != SQLITE_OK) return Fail(DbError(db));
  return Ok();
}

int BindOne(sqlite3_stmt* st, int i, int64_t v) {
  return sqlite3_bind_int64(st, i, v);
}
int BindOne(sqlite3_stmt* st, int i, bool v) {
  return sqlite3_bind_int64(st, i, v ? 1 : 0);
}
int BindOne(sqlite3_stmt* st, int i, const std::string& v) {
  return sqlite3_bind_text64(st, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// Binds the arguments in order (parameters 1..n).
template <class... A>
Status Bind(sqlite3* db, const Statement& st, const A&... args) {
  int i = 0;
  int rc = SQLITE_OK;
  ((rc = rc == SQLITE_OK ? BindOne(st.get(), ++i, args) : rc), ...);
  if (rc != SQLITE_OK) return Fail(DbError(db));
  return Ok();
}

// Binds and runs a statement that returns no rows.
template <class... A>
Status Execute(sqlite3* db, const Statement& st, const A&... args) {
  if (auto s = Bind(db, st, args...); !s) return s;
  int rc = 0;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return Fail(DbError(db));
  return Ok();
}

// Reads the columns of the current row, failing like a typed scan: a NULL never becomes "" or 0,
// and a flag holds 0 or 1.
class Row {
 public:
  explicit Row(sqlite3_stmt* st) : st_(st) {}

  Status Text(int col, std::string& out) const {
    int type = sqlite3_column_type(st_, col);
    if (type == SQLITE_NULL)
      return Fail(ScanError(col, "converting NULL to string is unsupported"));
    const auto* p = static_cast<const char*>(sqlite3_column_blob(st_, col));
    int n = sqlite3_column_bytes(st_, col);
    out.assign(p == nullptr ? "" : p, p == nullptr ? 0 : static_cast<size_t>(n));
    return Ok();
  }

  Status Int(int col, int64_t& out) const {
    int type = sqlite3_column_type(st_, col);
    if (type != SQLITE_INTEGER) {
      return Fail(
          ScanError(col, util::Sprintf("converting %s to int64 is unsupported", TypeName(type))));
    }
    out = sqlite3_column_int64(st_, col);
    return Ok();
  }

  Status Bool(int col, bool& out) const {
    int type = sqlite3_column_type(st_, col);
    if (type != SQLITE_INTEGER) {
      return Fail(
          ScanError(col, util::Sprintf("converting %s to bool is unsupported", TypeName(type))));
    }
    int64_t v = sqlite3_column_int64(st_, col);
    if (v != 0 && v != 1) {
      return Fail(ScanError(col, util::Sprintf("couldn't convert %d into type bool", v)));
    }
    out = v == 1;
    return Ok();
  }

 private:
  static const char* TypeName(int type) {
    switch (type) {
      case SQLITE_NULL:
        return "NULL";
      case SQLITE_FLOAT:
        return "REAL";
      case SQLITE_TEXT:
        return "TEXT";
      case SQLITE_BLOB:
        return "BLOB";
      default:
        return "INTEGER";
    }
  }

  [[nodiscard]] Error ScanError(int col, std::string_view why) const {
    const char* name = sqlite3_column_name(st_, col);
    return Error(util::Sprintf("Scan error on column index %d, name %q: %s", col,
                               name == nullptr ? "" : name, why));
  }

  sqlite3_stmt* st_;
};

Status ReadDevice(sqlite3_stmt* st, Device& d) {
  Row r(st);
  Status s = r.Int(0, d.ID);
  if (s) s = r.Text(1, d.IP);
  if (s) s = r.Text(2, d.User);
  if (s) s = r.Text(3, d.Password);
  if (s) s = r.Text(4, d.JWToken);
  if (s) s = r.Text(5, d.Model);
  if (s) s = r.Text(6, d.MacAddress);
  if (s) s = r.Bool(7, d.CorrectPassword);
  if (s) s = r.Text(8, d.TokenKey);
  return s;
}

Status ReadToken(sqlite3_stmt* st, Token& t) {
  Row r(st);
  Status s = r.Int(0, t.ID);
  if (s) s = r.Text(1, t.Key);
  if (s) s = r.Text(2, t.Name);
  return s;
}

Status ReadConfig(sqlite3_stmt* st, Config& c) {
  Row r(st);
  Status s = r.Int(0, c.HTTPTimeout);
  if (s) s = r.Int(1, c.WsWriteTimeout);
  if (s) s = r.Int(2, c.PasswordVerificationTimeout);
  if (s) s = r.Int(3, c.RetryConnectionTimeout);
  if (s) s = r.Int(4, c.RequestTimeout);
  if (s) s = r.Bool(5, c.WhatsminerDownloadLog);
  if (s) s = r.Int(6, c.CacheLogTimeout);
  if (s) s = r.Bool(7, c.LoadingARP);
  if (s) s = r.Int(8, c.Port);
  if (s) s = r.Bool(9, c.NetworkLocalListing);
  return s;
}

}  // namespace

Status InsertToken(const std::string& token, const std::string& name) {
  Connector::Lease lease = Acquire();
  sqlite3* db = lease.get();
  Statement st;
  if (auto s = Prepare(db, "INSERT INTO tokens (key,name) VALUES (?,?)", st); !s) {
    LOG_ERROR("database InsertToken: ", s.error());
    return s;
  }
  if (auto s = Execute(db, st, token, name); !s) {
    LOG_ERROR("database InsertToken ", s.error());
    return s;
  }
  return Ok();
}

Result<std::vector<Token>> GetTokens() {
  Connector::Lease lease = Acquire();
  sqlite3* db = lease.get();
  Statement st;
  if (auto s = Prepare(db, "SELECT id,key, name FROM tokens", st); !s) {
    LOG_ERROR("database GetTokens ", s.error());
    return Fail(s.error());
  }
  std::vector<Token> tokens;
  Status last = Ok();
  int rc = 0;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    Token t;
    last = ReadToken(st.get(), t);
    if (!last) {
      LOG_ERROR("database GetToken ", last.error());
      continue;
    }
    tokens.push_back(t);
    LOG_DEBUGF("GetTokens id %d key %s name %s ", t.ID, kSecretMask, t.Name);
  }
  // A step that fails part-way is the query failing, not the end of the table.
  if (rc != SQLITE_DONE) {
    Error err = DbError(db);
    LOG_ERROR("database GetTokens ", err);
    return Fail(err);
  }
  if (!last) return Fail(last.error());
  return tokens;
}

Status DeleteToken(int64_t id) {
  Connector::Lease lease = Acquire();
  sqlite3* db = lease.get();
  Statement st;
  if (auto s = Prepare(db, "DELETE FROM tokens WHERE id = ?", st); !s) return s;
  if (auto s = Execute(db, st, id); !s) {
    LOG_ERROR("database DeleteToken ", s.error());
    return s;
  }
  return Ok();
}

Status AppendDevice(int64_t id, const std::string& ip, const std::string& user,
                    const std::string& password, const std::string& token, const std::string& model,
                    const std::string& mac, const std::string& tokenkey) {
  Connector::Lease lease = Acquire();
  sqlite3* db = lease.get();
  Statement st;
  if (auto s = Prepare(db,
                       "INSERT INTO devices (id, ip, user, password, jwtoken, model, mac, "
                       "correctpassword, tokenkey ) VALUES (?, ?, ?, ?, ?, ?, ?,?,?)",
                       st);
      !s) {
    return s;
  }
  constexpr bool kCorrect = true;
  Status s = Execute(db, st, id, ip, user, password, token, model, mac, kCorrect, tokenkey);
  LOG_DEBUGF(
      "AppendDevice id %d ip %s user %s password %s token %s model %s mac %s correctpassword %t "
      "tokenkey %s",
      id, ip, user, kSecretMask, kSecretMask, model, mac, kCorrect, kSecretMask);
  return s;
}

Status RemoveDevice(int64_t id) {
  Connector::Lease lease = Acquire();
  sqlite3* db = lease.get();
  Statement st;
  if (auto s = Prepare(db, "DELETE FROM devices WHERE id = ?", st); !s) return s;
  return Execute(db, st, id);
}

Status UpdateDeviceIP(int64_t id, const std::string& ip) {
  Connector::Lease lease = Acquire();
  sqlite3* db = lease.get();
  Statement st;
  Status s = Prepare(db, "UPDATE devices SET ip = ? WHERE id = ?", st);
  if (s) s = Execute(db, st, ip, id);
  if (!s) {
    LOG_ERROR("database UpdateDeviceIP ", s.error());
    return s;
  }
  LOG_INFOLN("database UpdateDeviceIP ", ip, id);
  return Ok();
}

Result<Device> GetDevice(int64_t id) {
  Connector::Lease lease = Acquire();
  sqlite3* db = lease.get();
  Statement st;
  Status s = Prepare(db, (std::string(kDeviceColumns) + " WHERE id = ?").c_str(), st);
  if (s) s = Bind(db, st, id);
  if (!s) {
    LOG_ERROR("database GetDevice ", s.error());
    return Fail(s.error());
  }
  Device d;
  int rc = 0;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    if (auto r = ReadDevice(st.get(), d); !r) {
      LOG_ERROR("database GetDevice ", r.error());
      return Fail(r.error());
    }
    LOG_DEBUGF(
        "GetDevice id %d ip %s user %s password %s token %s model %s mac %s correctpassword %t "
        "tokenkey %s",
        d.ID, d.IP, d.User, kSecretMask, kSecretMask, d.Model, d.MacAddress, d.CorrectPassword,
        kSecretMask);
  }
  if (rc != SQLITE_DONE) {
    Error err = DbError(db);
    LOG_ERROR("database GetDevice ", err);
    return Fail(err);
  }
  return d;
}

std::vector<Device> GetDevices() {
  Connector::Lease lease = Acquire();
  sqlite3* db = lease.get();
  Statement st;
  if (auto s = Prepare(db, kDeviceColumns, st); !s) {
    LOG_ERROR("database GetDevices ", s.error());
    throw QueryFault(s.error());
  }
  std::vector<Device> devices;
  int rc = 0;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    Device d;
    if (auto r = ReadDevice(st.get(), d); !r) {
      LOG_ERROR("database GetDevices ", r.error());
      continue;
    }
    devices.push_back(d);
    LOG_DEBUGF(
        "GetDevices id %d ip %s user %s password %s token %s model %s mac %s  correctpassword %t "
        "tokenkey %s",
        d.ID, d.IP, d.User, kSecretMask, kSecretMask, d.Model, d.MacAddress, d.CorrectPassword,
        kSecretMask);
  }
  if (rc != SQLITE_DONE) {
    Error err = DbError(db);
    LOG_ERROR("database GetDevices ", err);
    throw QueryFault(err);
  }
  return devices;
}

Status ChangeDevicePassword(int64_t id, const std::string& user, const std::string& password) {
  Connector::Lease lease = Acquire();
  sqlite3* db = lease.get();
  Statement st;
  Status s = Prepare(db, "UPDATE devices SET password = ?, user = ? WHERE id = ?", st);
  if (s) s = Execute(db, st, password, user, id);
  if (!s) LOG_ERROR("database ChangeDevicePassword", s.error());
  return s;
}

Status ChangeCorrectPassword(int64_t id, bool correctPassword) {
  Connector::Lease lease = Acquire();
  sqlite3* db = lease.get();
  Statement st;
  Status s = Prepare(db, "UPDATE devices SET correctpassword = ? WHERE id = ?", st);
  if (s) s = Execute(db, st, correctPassword, id);
  if (!s) LOG_ERROR("database ChangeCorrectPassword", s.error());
  return s;
}

Result<bool> ChangeCorrectPasswordFor(int64_t id, const std::string& user,
                                      const std::string& password, bool correctPassword) {
  Connector::Lease lease = Acquire();
  sqlite3* db = lease.get();
  Statement st;
  Status s = Prepare(
      db, "UPDATE devices SET correctpassword = ? WHERE id = ? AND user = ? AND password = ?", st);
  if (s) s = Execute(db, st, correctPassword, id, user, password);
  if (!s) {
    LOG_ERROR("database ChangeCorrectPassword", s.error());
    return Fail(s.error());
  }
  return sqlite3_changes(db) > 0;
}

Result<Config> GetConfig() {
  Connector::Lease lease = Acquire();
  sqlite3* db = lease.get();
  Statement st;
  if (auto s = Prepare(db,
                       "SELECT httpTimeout, wsWriteTimeout, passwordVerificationTimeout, "
                       "retryConnectionTimeout, requestTimeout, whatsminerDownloadLog, "
                       "cacheLogTimeout, loadingARP, port, networkLocalListing FROM configs  "
                       "WHERE id == 1",
                       st);
      !s) {
    LOG_ERROR("database GetConfigBD ", s.error());
    throw QueryFault(s.error());
  }
  Config c;
  int rc = 0;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    if (auto r = ReadConfig(st.get(), c); !r) {
      LOG_ERROR("database GetConfigBD ", r.error());
      return Fail(r.error());
    }
    LOG_DEBUGF(
        "GetConfig HTTPTimeout %v WsWriteTimeout %v PasswordVerificationTimeout %v "
        "RetryConnectionTimeout %v RequestTimeout %v WhatsminerDownloadLog %t cacheLogTimeout %v "
        "LoadingARP %t Port %d NetworkLocalListing %t",
        c.HTTPTimeout, c.WsWriteTimeout, c.PasswordVerificationTimeout, c.RetryConnectionTimeout,
        c.RequestTimeout, c.WhatsminerDownloadLog, c.CacheLogTimeout, c.LoadingARP, c.Port,
        c.NetworkLocalListing);
  }
  if (rc != SQLITE_DONE) {
    Error err = DbError(db);
    LOG_ERROR("database GetConfigBD ", err);
    throw QueryFault(err);
  }
  return c;
}

Status UpdateConfig(const Config& cfg) {
  Connector::Lease lease = Acquire();
  sqlite3* db = lease.get();
  Statement st;
  if (auto s = Prepare(db,
                       "UPDATE configs SET HTTPTimeout = ?, WsWriteTimeout = ?, "
                       "PasswordVerificationTimeout = ?, RetryConnectionTimeout = ?, "
                       "RequestTimeout = ?, WhatsminerDownloadLog = ?, cacheLogTimeout = ?, "
                       "LoadingARP = ?, Port = ?, NetworkLocalListing = ?  WHERE id == 1",
                       st);
      !s) {
    LOG_ERROR("database Prepare error: ", s.error());
    return s;
  }
  if (auto s = Execute(db, st, cfg.HTTPTimeout, cfg.WsWriteTimeout, cfg.PasswordVerificationTimeout,
                       cfg.RetryConnectionTimeout, cfg.RequestTimeout, cfg.WhatsminerDownloadLog,
                       cfg.CacheLogTimeout, cfg.LoadingARP, cfg.Port, cfg.NetworkLocalListing);
      !s) {
    LOG_ERROR("database UpdateConfig ", s.error());
    return s;
  }
  return Ok();
}

}  // namespace velmora::database
