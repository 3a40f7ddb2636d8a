#include "server/command.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "database/store.hpp"
#include "logger/logger.hpp"
#include "server/middleware.hpp"
#include "server/server.hpp"
#include "util/gofmt.hpp"

namespace velmora::server {
namespace {

using ojson = nlohmann::ordered_json;

// The cloud's answer to a key it accepts.
constexpr std::string_view kAuthorized = "Authorization successful.";

void Message(Response& w, std::string_view text) {
  WriteJSON(w, ojson{{"message", text}});
}

// Error texts from the cloud may quote the request; the key never reaches the log.
std::string WithoutSecret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + database::kSecretMask.size())) {
    text.replace(at, secret.size(), database::kSecretMask);
  }
  return text;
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
  bool stored = false;
  if (auto tokens = database::GetTokens()) {
    for (const auto& t : *tokens) stored = SecretEqual(t.Key, token) || stored;
  }
  if (!stored && !database::InsertToken(token, check->WorkspaceName)) {
    RecordStatus(w, 403);
    return Message(w, "Invalid API key");
  }
  w.AddHeader("Set-Cookie", SessionCookie(NewSession()));
  Message(w, kAuthorized);
}

void authorizationHandler(const Request& r, Response& w) {
  auto transport = serverTransport();
  authorization(r, w, *transport);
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

void updateConfig(const Request& r, Response& w) {
  int64_t id = 0;
  database::Config c;
  Status decoded = [&]() -> Status {
    auto body = DecodeBody(r.body, "updateConfigRequest");
    if (!body) return Fail(body.error());
    FieldReader top(&*body, "updateConfigRequest");
    FieldReader f(top.Object("config", "configItem"), "updateConfigRequest.config");
    f.Int("id", id);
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
    if (auto s = top.status(); !s) return s;
    return f.status();
  }();
  if (!decoded) {
    LOG_DEBUG(decoded.error());
    return UpdateAnswer(w, "error decoding JSON", {});
  }
  if (id == 0) return UpdateAnswer(w, "no config provided", {});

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
  // must only go out after the answer is on the wire.
  w.after_write = [] { RestartChannel().Send(true); };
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
  if (auto s = database::DeleteToken(id); !s) LOG_ERROR("deletion from database error");
  // Without any key the service is closed again, and so are the sessions opened with one.
  if (auto left = database::GetTokens(); left && left->empty()) ClearSessions();
  WriteJSON(w, ojson{{"result", "delete token"}});
}

// ---- log -------------------------------------------------------------------------------------

Result<std::vector<std::string>> readLogFileReverse(int fd) {
  std::string content;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(std::strerror(errno));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < content.size()) {
    size_t nl = content.find('\n', start);
    size_t end = nl == std::string::npos ? content.size() : nl;
    if (end - start >= kMaxLogLine) return Fail("bufio.Scanner: token too long");
    std::string line = content.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  std::reverse(lines.begin(), lines.end());
  return lines;
}

void logHandler(const Request&, Response& w) {
  const std::string file = logger::LogFilePath();
  w.SetHeader("Content-Type", "text/plain");
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return HttpError(w, "File not found", 404);
  auto lines = readLogFileReverse(fd);
  if (!lines) {
    HttpError(w, "Error reading file", 500);
  } else {
    for (const auto& line : *lines) {
      w.body += line;
      w.body.push_back('\n');
    }
  }
  if (::close(fd) != 0) LOG_INFOLN("error closing file:", std::string(std::strerror(errno)));
}

}  // namespace velmora::server
