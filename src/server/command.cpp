#include "server/command.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <nlohmann/json.hpp>

#include "database/store.hpp"
#include "logger/logger.hpp"
#include "server/log_reader.hpp"
#include "server/middleware.hpp"
#include "server/server.hpp"
#include "util/fault.hpp"
#include "util/gofmt.hpp"
#include "util/secrets.hpp"

namespace velmora::server {
namespace {

using ojson = nlohmann::ordered_json;

// The cloud's answer to a key it accepts.
constexpr std::string_view kAuthorized = "Authorization successful.";
// Refusals of the authorisation route beyond the cloud's.
constexpr std::string_view kSignInFirst = "Sign in with a stored API key to add another one";
constexpr std::string_view kTooManySignIns = "Too many sign-ins, try again later";

void Message(Response& w, std::string_view text) {
  WriteJSON(w, ojson{{"message", text}});
}

// Error texts from the cloud may quote the request; the key never reaches the log.
std::string WithoutSecret(std::string text, std::string_view secret) {
  return util::ScrubSecrets(std::move(text), {secret});
}

// Diagnostics that go to standard output rather than the log.
void PrintLine(std::string_view text, const Error& err) {
  std::string line = util::SprintLine(text, err);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

ojson ConfigBody(const database::Config& c) {
  return ojson{
      {"id", 1},
      {"http_timeout", c.HTTPTimeout},
      {"ws_write_timeout", c.WsWriteTimeout},
      {"password_verification_timeout", c.PasswordVerificationTimeout},
      {"retry_connection_timeout", c.RetryConnectionTimeout},
      {"request_timeout", c.RequestTimeout},
      {"whatsminer_download_log", c.WhatsminerDownloadLog},
      {"cache_log_timeout", c.CacheLogTimeout},
      {"loadingARP", c.LoadingARP},
      {"port", c.Port},
      {"networkLocalListing", c.NetworkLocalListing},
  };
}

void UpdateAnswer(Response& w, std::string_view message, const std::vector<std::string>& errors) {
  ojson list = ojson::array();
  for (const auto& e : errors) list.push_back(e);
  WriteJSON(w, ojson{{"result", ojson{{"message", message}, {"error", ListOrNull(list)}}}});
}

}  // namespace

// ---- authorisation ---------------------------------------------------------------------------

void authorization(const Request& r, Response& w, serverTransportInterface& transport) {
  std::string token;
  Status decoded = [&]() -> Status {
    auto body = DecodeBody(r.body, "authorizationRequest");
    if (!body) return Fail(body.error());
    FieldReader f(&*body, "authorizationRequest");
    f.String("token", token);
    return f.status();
  }();
  if (!decoded) {
    LOG_ERROR("Error unmarshalling request body: ", decoded.error());
    RecordStatus(w, 400);
    return Message(w, "Invalid JSON format");
  }
  if (token.empty()) {
    LOG_ERROR("API key is missing");
    RecordStatus(w, 400);
    return Message(w, "API key is required");
  }
  // Which keys the hub holds decides who may do what; without that list nobody gets in.
  auto tokens = database::GetTokens();
  if (!tokens) {
    LOG_ERROR("Authorization failed: ", tokens.error());
    RecordStatus(w, 403);
    return Message(w, "Invalid API key");
  }
  bool stored = false;
  for (const auto& t : *tokens) stored = SecretEqual(t.Key, token) || stored;
  const bool signed_in = SignedIn(r, *tokens);
  // Anyone may store the first key; a new one after that only an operator who is signed in.
  if (!stored && !signed_in && !tokens->empty()) {
    LOG_ERROR("Authorization failed: ", std::string("a new key needs a signed-in operator"));
    RecordStatus(w, 403);
    return Message(w, kSignInFirst);
  }
  if (!signed_in && !SignInAllowed()) {
    RecordStatus(w, 429);
    return Message(w, kTooManySignIns);
  }
  auto check = transport.AuthorizationCheck(token);
  if (!check) {
    LOG_ERROR("Authorization failed: ", WithoutSecret(check.error().message(), token));
    RecordStatus(w, 403);
    return Message(w, "Invalid API key");
  }
  if (check->Message != kAuthorized) {
    RecordStatus(w, 403);
    return Message(w, "Invalid API key");
  }
  // A key authorised again is not stored twice.
  if (!stored && !database::InsertToken(token, check->WorkspaceName)) {
    RecordStatus(w, 403);
    return Message(w, "Invalid API key");
  }
  // A signed-in operator who adds a key keeps the session they have.
  if (!signed_in) {
    auto session = NewSession(token);
    if (!session) {
      RecordStatus(w, 429);
      return Message(w, kTooManySignIns);
    }
    w.AddHeader("Set-Cookie", SessionCookie(*session));
  }
  Message(w, kAuthorized);
}

void authorizationHandler(const Request& r, Response& w) {
  auto transport = serverTransport();
  authorization(r, w, *transport);
}

void signOutHandler(const Request& r, Response& w) {
  for (const std::string& session : r.Cookies(kSessionCookie)) EndSession(session);
  w.AddHeader("Set-Cookie", EndedSessionCookie());
  Message(w, "Signed out");
}

// ---- settings --------------------------------------------------------------------------------

void getConfigHandler(const Request&, Response& w) {
  // A query that cannot run throws and drops this request only.
  auto cfg = database::GetConfig();
  if (!cfg) {
    PrintLine("don't have config:", cfg.error());
    return HttpError(w, "Configuration not found", 500);
  }
  WriteJSON(w, ojson{{"config", ConfigBody(*cfg)}});
}

void adjustValue(int64_t& value, int64_t min, int64_t max, std::string_view errorMessage,
                 std::vector<std::string>& response) {
  if (value < min) {
    value = min;
  } else if (value > max) {
    value = max;
  } else {
    return;
  }
  response.emplace_back(errorMessage);
}

// Reads the settings present in `f` onto `c`; absent ones stay as they are.
void ReadSettings(FieldReader& f, database::Config& c) {
  f.Int("http_timeout", c.HTTPTimeout);
  f.Int("ws_write_timeout", c.WsWriteTimeout);
  f.Int("password_verification_timeout", c.PasswordVerificationTimeout);
  f.Int("retry_connection_timeout", c.RetryConnectionTimeout);
  f.Int("request_timeout", c.RequestTimeout);
  f.Bool("whatsminer_download_log", c.WhatsminerDownloadLog);
  f.Int("cache_log_timeout", c.CacheLogTimeout);
  f.Bool("loadingARP", c.LoadingARP);
  f.Int("port", c.Port);
  f.Bool("networkLocalListing", c.NetworkLocalListing);
}

bool HasSettings(FieldReader& f) {
  for (std::string_view key :
       {"http_timeout", "ws_write_timeout", "password_verification_timeout",
        "retry_connection_timeout", "request_timeout", "whatsminer_download_log",
        "cache_log_timeout", "loadingARP", "port", "networkLocalListing"}) {
    if (f.Has(key)) return true;
  }
  return false;
}

void updateConfig(const Request& r, Response& w) {
  int64_t id = 0;
  nlohmann::json body;
  const nlohmann::json* config = nullptr;
  Status decoded = [&]() -> Status {
    auto parsed = DecodeBody(r.body, "updateConfigRequest");
    if (!parsed) return Fail(parsed.error());
    body = std::move(*parsed);
    FieldReader top(&body, "updateConfigRequest");
    config = top.Object("config", "configItem");
    FieldReader f(config, "updateConfigRequest.config");
    f.Int("id", id);
    database::Config scratch;
    ReadSettings(f, scratch);
    if (auto s = top.status(); !s) return s;
    return f.status();
  }();
  if (!decoded) {
    LOG_DEBUG(decoded.error());
    return UpdateAnswer(w, "error decoding JSON", {});
  }
  if (id == 0) return UpdateAnswer(w, "no config provided", {});
  FieldReader sent(config, "updateConfigRequest.config");
  if (!HasSettings(sent)) {
    RecordStatus(w, 400);
    return UpdateAnswer(w, "no settings provided", {});
  }
  // What the body leaves out keeps its stored value. A settings table that cannot be read is
  // answered as one that cannot be written.
  Result<database::Config> stored = Fail("settings not read");
  try {
    stored = database::GetConfig();
  } catch (const util::Fault& f) {
    stored = Fail(f.what());
  }
  if (!stored) {
    LOG_ERROR("problem in update config:", stored.error());
    return UpdateAnswer(w, "error update config in database", {});
  }
  database::Config c = *stored;
  ReadSettings(sent, c);

  if (sent.Has("port")) {
    if (c.Port < 1 || c.Port > 65535) {
      RecordStatus(w, 400);
      return UpdateAnswer(w, "Port must be between 1 and 65535", {});
    }
    // A port the hub cannot listen on would leave it unreachable after the restart.
    const std::string host = c.NetworkLocalListing ? "127.0.0.1" : "0.0.0.0";
    if (auto free = CheckListen(host, c.Port); !free) {
      RecordStatus(w, 400);
      return UpdateAnswer(
          w, "Port " + std::to_string(c.Port) + " cannot be used: " + free.error().message(), {});
    }
  }

  std::vector<std::string> errors;
  adjustValue(c.HTTPTimeout, 300000, 900000, "HTTPTimeout must be between 5 and 15 minutes",
              errors);
  adjustValue(c.WsWriteTimeout, 5000, 30000, "WsWriteTimeout must be between 5 and 30 seconds",
              errors);
  adjustValue(c.PasswordVerificationTimeout, 60000, 1800000,
              "PasswordVerificationTimeout must be between 1 and 30 minutes", errors);
  adjustValue(c.RetryConnectionTimeout, 60000, 1200000,
              "RetryConnectionTimeout must be between 1 and 20 minutes", errors);
  adjustValue(c.RequestTimeout, 20, 5000,
              "RequestTimeout must be between 20 milliseconds and 5 seconds", errors);
  adjustValue(c.CacheLogTimeout, 120000, 1200000,
              "CacheLogTimeout must be between 2 and 20 minutes", errors);

  if (auto s = database::UpdateConfig(c); !s) {
    LOG_ERROR("problem in update config:", s.error());
    return UpdateAnswer(w, "error update config in database", {});
  }
  UpdateAnswer(w, "OK", errors);
  // The entry point rebuilds the controller and this service once it takes the signal, so it
  // must only go out after the answer is on the wire. The send never waits.
  w.after_write = [] { (void)RestartChannel().Send(true); };
}

// ---- keys ------------------------------------------------------------------------------------

void listTokensHandler(const Request&, Response& w) {
  auto tokens = database::GetTokens();
  if (!tokens) {
    PrintLine("don't have tokens:", tokens.error());
    return;
  }
  ojson list = ojson::array();
  for (const auto& t : *tokens) {
    list.push_back(ojson{{"id", t.ID}, {"key", t.Key}, {"name", t.Name}});
  }
  WriteJSON(w, ojson{{"result", ojson{{"tokens", ListOrNull(list)}}}});
}

void removeToken(const Request& r, Response& w) {
  int64_t id = 0;
  auto body = DecodeBody(r.body, "removeTokenRequest");
  if (!body) {
    LOG_DEBUG(body.error());
  } else {
    FieldReader f(&*body, "removeTokenRequest");
    f.Int("id", id);
    if (auto s = f.status(); !s) {
      LOG_DEBUG(s.error());
      id = 0;
    }
  }
  std::optional<std::string> key;
  if (auto tokens = database::GetTokens()) {
    for (const auto& t : *tokens) {
      if (t.ID == id) key = t.Key;
    }
  }
  if (auto s = database::DeleteToken(id); !s) LOG_ERROR("deletion from database error");
  auto left = database::GetTokens();
  // The sessions opened with a key end with it, unless another row still holds the same key;
  // without any key the service is closed again, and so is every session.
  if (left && left->empty()) {
    ClearSessions();
  } else if (key && left) {
    bool kept = false;
    for (const auto& t : *left) kept = SecretEqual(t.Key, *key) || kept;
    if (!kept) EndSessionsOf(*key);
  }
  WriteJSON(w, ojson{{"result", "delete token"}});
}

// ---- log -------------------------------------------------------------------------------------

namespace {

std::atomic<int> g_log_reads{0};

// One of the kMaxLogReads places, given back when it goes.
struct LogRead {
  ~LogRead() { g_log_reads.fetch_sub(1); }
};

// A place, or null when all are taken.
std::shared_ptr<LogRead> TakeLogRead() {
  if (g_log_reads.fetch_add(1) >= kMaxLogReads) {
    g_log_reads.fetch_sub(1);
    return nullptr;
  }
  return std::make_shared<LogRead>();
}

}  // namespace

void logHandler(const Request&, Response& w) {
  const std::string file = logger::LogFilePath();
  w.SetHeader("Content-Type", "text/plain");
  // Each read holds a file and a connection's worth of writing; a few at once are plenty.
  auto place = TakeLogRead();
  if (!place) return HttpError(w, "Too many log reads at once, try again later", 503);
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return HttpError(w, "File not found", 404);
  auto reader = std::make_shared<ReverseLineReader>(fd);
  w.stream = [reader, place]() { return reader->Next(kLogPiece); };
}

}  // namespace velmora::server
