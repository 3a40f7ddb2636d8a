#include "device/cgminer/luxor/luxor_api.hpp"

#include <cstdio>
#include <utility>

#include "device/cgminer/utility.hpp"
#include "logger/logger.hpp"
#include "util/http_client.hpp"
#include "util/json_writer.hpp"

namespace velmora::device::cgminer {

namespace {

constexpr const char* kSendStep = "luxorWritableCommand error on sendReadCGminerCommand";

// Reply of "logon": {"SESSION": [{"SessionID": "..."}], "STATUS": [...]}. A reply without a
// "SESSION" member means another session holds the miner; "kill" ends it before a new logon.
Task<Result<JsonRef>> send(Cgminer& c, const char* command) {
  auto reply = co_await c.sendReadCGminerCommand(command);
  if (!reply) {
    LOG_ERROR(std::string(kSendStep) + " ", reply.error());
    co_return Fail(Error::Wrap(kSendStep, reply.error()));
  }
  co_return reply;
}

Task<Result<JsonRef>> logon(Cgminer& c) {
  auto reply = co_await send(c, "logon");
  if (!reply) co_return reply;
  auto session = (*reply)->find("SESSION");
  if (session == (*reply)->end() || session->is_null()) {
    if (auto killed = co_await send(c, "kill"); !killed) co_return Fail(killed.error());
    reply = co_await send(c, "logon");
  }
  co_return reply;
}

}  // namespace

// "version" answer on LuxOS: {"VERSION": [{"LUXminer": "2024.5.1", "BMMiner": "...", ...}]}.
Task<Result<bool>> luxorIsTypeFirmware(Cgminer& c) {
  auto sent = co_await c.sendReadCGminerCommand("version");
  if (!sent) {
    co_return Fail(
        Error::Wrap("luxorGetTypeFirmware error on sendReadCGminerCommand", sent.error()));
  }
  const Json& reply = **sent;
  auto version = reply.find("VERSION");
  if (version != reply.end() && version->is_array() && !version->empty() &&
      version->front().is_object()) {
    auto lux = version->front().find("LUXminer");
    if (lux != version->front().end() && lux->is_string()) co_return true;
  }
  co_return Fail("luxorGetTypeFirmware error on find VERSION or LUXminer");
}

Task<Result<JsonRef>> luxorWritableCommand(Cgminer& c, std::string command,
                                           std::optional<Json> configs) {
  // One session at a time per miner; waiting suspends this coroutine only.
  auto held = co_await c.State<LuxorState>().session.Lock();
  auto logged_on = co_await logon(c);
  if (!logged_on) co_return Fail(logged_on.error());
  const Json& reply = **logged_on;

  auto session = reply.find("SESSION");
  if (session == reply.end() || !session->is_array() || session->empty() ||
      !session->front().is_object()) {
    LOG_ERROR("luxorWritableCommand error on logon problem");
    co_return Fail("luxorWritableCommand error on logon problem");
  }
  auto id = session->front().find("SessionID");
  if (id == session->front().end() || !id->is_string()) {
    LOG_ERROR("luxorWritableCommand error on logon problem find sessionID");
    co_return Fail("luxorWritableCommand error on logon problem find sessionID");
  }
  const std::string sessionID = id->get<std::string>();

  Json params = configs && configs->is_object() ? *configs : Json::object();
  if (auto p = params.find("parameter"); p != params.end() && p->is_string()) {
    *p = sessionID + "," + p->get<std::string>();
  } else {
    params["parameter"] = sessionID;
  }

  auto result = co_await c.sendReadCGminerCommand(command, params);
  if (!result) {
    StdoutLine(std::string(kSendStep) + " " + result.error().message());
    LOG_ERROR(std::string(kSendStep) + " ", result.error());
    co_return Fail(Error::Wrap(std::string(kSendStep) + command + " ", result.error()));
  }
  StdoutLine(util::ToGoJson(**result).value_or(std::string()));

  // Built before the co_await: g++ 12 cannot keep an initializer list in a coroutine frame.
  Json logoff{{"parameter", sessionID}};
  if (auto off = co_await c.sendReadCGminerCommand("logoff", std::move(logoff)); !off) {
    LOG_ERROR("luxorWritableCommand error on logoff ", off.error());
  }
  co_return result;
}

Task<Result<std::string>> luxorDownloadLogs(Cgminer& c, std::string fileName) {
  LuxorState& state = c.State<LuxorState>();
  {
    std::lock_guard lock(state.mu);
    auto kept = state.cacheQuery.find(fileName);
    if (kept != state.cacheQuery.end() && kept->second.ExpiredTime > Clock::now()) {
      if (kept->second.err) co_return Fail(*kept->second.err);
      co_return kept->second.responseText;
    }
  }
  util::HttpRequest request;
  request.method = "GET";
  request.url = "http://" + c.host + ":8080/log/download?file=" + fileName;
  // The firmware answers a missing file with a page of its own; the status is not looked at.
  auto response = co_await c.client->Do(request);
  if (!response) co_return Fail(response.error());
  {
    std::lock_guard lock(state.mu);
    state.cacheQuery[fileName] =
        cgminer::cacheQuery{Clock::now() + c.timeoutCache, response->body, std::nullopt};
  }
  co_return std::move(response->body);
}

}  // namespace velmora::device::cgminer
