#include "device/cgminer/vnish/vnish_api.hpp"

#include <cstdio>
#include <utility>

#include "device/cgminer/utility.hpp"
#include "logger/logger.hpp"
#include "util/gofmt.hpp"
#include "util/json_writer.hpp"

namespace velmora::device::cgminer {

namespace {

constexpr int kStatusBadRequest = 400;
constexpr int kStatusUnauthorized = 401;

std::string vnishURL(const VnishSession& s, const std::string& path) {
  return "http://" + s.host + path;
}

std::shared_ptr<VnishSession> SessionOf(Cgminer& c) {
  return c.State<VnishState>().session;
}

void setAuthorization(util::HttpRequest& request, const std::string& value) {
  for (auto& [name, v] : request.headers) {
    if (name == "Authorization") {
      v = value;
      return;
    }
  }
  request.headers.emplace_back("Authorization", value);
}

// Answer: {"token": "..."}; any status is decoded.
Task<Status> updateToken(std::shared_ptr<VnishSession> s) {
  auto body = util::ToGoJson(Json{{"pw", s->password}});
  if (!body) {
    StdoutLine(util::SprintLine("vnishUpdateBearerToken error on encode request:", body.error()));
    co_return Fail(body.error());
  }
  util::HttpRequest request;
  request.method = "POST";
  request.url = vnishURL(*s, "/api/v1/unlock");
  util::SetJsonBody(request, std::move(*body));
  auto response = co_await s->client->Do(request);
  if (!response) {
    StdoutLine(util::SprintLine("vnishUpdateBearerToken error on send request:", response.error()));
    co_return Fail(response.error());
  }

  auto decoded = util::ParseGoJson(response->body);
  if (decoded && !decoded->is_object() && !decoded->is_null()) {
    decoded = Fail("unlock answer is not a JSON object");
  }
  if (!decoded) {
    LOG_ERROR("Cgminer, vnishUpdateBearerToken NewDecoder", decoded.error());
    co_return Fail(decoded.error());
  }
  auto token = TextOf(Member(*decoded, "token"));
  if (!token) {
    LOG_ERROR("Cgminer, vnishUpdateBearerToken token not found");
    co_return Fail("token not found");
  }
  s->setToken(std::move(*token));
  co_return Ok();
}

// Sends `request`; after a 401 fetches a new token once and sends it again with that token.
Task<Result<util::HttpResponse>> sendWithToken(std::shared_ptr<VnishSession> s,
                                               util::HttpRequest& request) {
  setAuthorization(request, "Bearer " + s->token());
  auto response = co_await s->client->Do(request);
  if (!response) co_return Fail(response.error());
  if (response->status != kStatusUnauthorized) co_return response;

  if (auto st = co_await updateToken(s); !st) co_return Fail(st.error());
  setAuthorization(request, "Bearer " + s->token());
  co_return co_await s->client->Do(request);
}

}  // namespace

Task<Status> vnishUpdateBearerToken(Cgminer& c) {
  co_return co_await updateToken(SessionOf(c));
}

Task<Result<std::string>> vnishGet(Cgminer& c, const std::string& path) {
  auto session = SessionOf(c);
  auto fetch = [&]() -> Task<Result<std::string>> {
    util::HttpRequest request;
    request.method = "GET";
    request.url = vnishURL(*session, path);
    auto response = co_await sendWithToken(session, request);
    if (!response) co_return Fail(response.error());
    co_return std::move(response->body);
  };
  // A read: asked once per update.
  co_return co_await c.Remembered<std::string>("vnish GET " + path, fetch);
}

namespace {

// The answer at `path` parsed, once per update: several readers share one answer (the chip list
// is large); failures are logged by every caller as before.
Task<Result<JsonRef>> ParsedAnswer(Cgminer& c, const std::string& path) {
  const std::string url = vnishURL(*SessionOf(c), path);
  auto fetch = [&]() -> Task<Result<JsonRef>> {
    auto body = co_await vnishGet(c, path);
    if (!body) co_return Fail(body.error());
    auto decoded = util::ParseGoJson(*body);
    if (!decoded) co_return Fail(decoded.error());
    co_return std::make_shared<const Json>(std::move(*decoded));
  };
  auto parsed = co_await c.Remembered<JsonRef>("vnish JSON " + path, fetch);
  if (!parsed) LOG_DEBUGLN("vnishGetQueryInterface", url, parsed.error());
  co_return parsed;
}

}  // namespace

Task<Result<Json>> vnishGetQueryInterface(Cgminer& c, const std::string& path) {
  auto parsed = co_await ParsedAnswer(c, path);
  if (!parsed) co_return Fail(parsed.error());
  co_return **parsed;
}

Task<Result<JsonRef>> vnishGetQueryRef(Cgminer& c, const std::string& path) {
  auto value = co_await ParsedAnswer(c, path);
  if (!value) {
    LOG_DEBUG("Error calling vnishGetQueryInterface: ", value.error());
    co_return Fail(value.error());
  }
  if (!(*value)->is_object()) {
    LOG_DEBUGLN("vnishGetQuery answer is not an object:", vnishURL(*SessionOf(c), path));
    co_return JsonRef(std::make_shared<const Json>(nullptr));
  }
  co_return value;
}

Task<Result<Json>> vnishGetQuery(Cgminer& c, const std::string& path) {
  auto value = co_await vnishGetQueryInterface(c, path);
  if (!value) {
    LOG_DEBUG("Error calling vnishGetQueryInterface: ", value.error());
    co_return Fail(value.error());
  }
  if (!value->is_object()) {
    LOG_DEBUGLN("vnishGetQuery answer is not an object:", vnishURL(*SessionOf(c), path));
    co_return Json(nullptr);
  }
  co_return value;
}

Task<Result<Json>> vnishPostSession(std::shared_ptr<VnishSession> session, std::string path,
                                    Json payload) {
  auto body = util::ToGoJson(payload);
  if (!body) co_return Fail(body.error());
  util::HttpRequest request;
  request.method = "POST";
  request.url = vnishURL(*session, path);
  util::SetJsonBody(request, std::move(*body));
  auto response = co_await sendWithToken(session, request);
  if (!response) co_return Fail(response.error());

  LOG_DEBUG("vnishPostQuery", request.url, "result ", response->body);
  // A command the miner refused (a wrong current password, an unknown preset) must not be
  // answered as done: the hub would store a password the miner never took.
  if (response->status >= kStatusBadRequest) {
    co_return Fail(util::Sprintf("vnishPostQuery error: the miner refused %s with HTTP status %d",
                                 path, response->status));
  }
  Json result = Json::object();
  auto decoded = util::ParseGoJson(response->body);
  if (!decoded) {
    LOG_ERROR("Cgminer, vnishPostQuery Unmarshal", decoded.error());
  } else if (decoded->is_object()) {
    result = std::move(*decoded);
  } else if (!decoded->is_null()) {
    LOG_ERROR("Cgminer, vnishPostQuery Unmarshal", Error("answer is not a JSON object"));
  }
  co_return result;
}

Task<Result<Json>> vnishPostQuery(Cgminer& c, const std::string& path, const Json& payload) {
  co_return co_await vnishPostSession(SessionOf(c), path, payload);
}

Task<Result<std::string>> vnishGetLogs(Cgminer& c, const std::string& path) {
  auto session = SessionOf(c);
  auto fetch = [&]() -> Task<Result<std::string>> {
    util::HttpRequest request;
    request.method = "GET";
    request.url = vnishURL(*session, path);
    auto response = co_await session->client->Do(request);
    if (!response) co_return Fail(response.error());
    co_return std::move(response->body);
  };
  co_return co_await c.Remembered<std::string>("vnish LOG " + path, fetch);
}

// Answer of "/api/v1/info": {"miner": "Antminer S19", "fw_version": "...", "system": {...}}.
Task<Result<std::string>> vnishGetDeviceType(Cgminer& c) {
  auto info = co_await vnishGetQuery(c, "/api/v1/info");
  if (!info) co_return Fail(info.error());
  if (auto model = TextOf(Member(*info, "miner"))) co_return std::move(*model);
  co_return Fail("miner info not found");
}

}  // namespace velmora::device::cgminer
