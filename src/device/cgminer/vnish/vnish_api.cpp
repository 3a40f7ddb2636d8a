#include "device/cgminer/vnish/vnish_api.hpp"

#include <cstdio>
#include <mutex>
#include <utility>

#include "device/cgminer/utility.hpp"
#include "logger/logger.hpp"
#include "util/gofmt.hpp"
#include "util/json_writer.hpp"

namespace velmora::device::cgminer {

namespace {

constexpr int kStatusUnauthorized = 401;

std::string vnishURL(const Cgminer& c, const std::string& path) {
  return "http://" + c.host + path;
}

std::string bearerHeader(Cgminer& c) {
  auto& state = c.State<VnishState>();
  std::lock_guard lock(state.mu);
  return "Bearer " + state.bearerToken;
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

// Sends `request`; after a 401 fetches a new token once and sends it again with that token.
Task<Result<util::HttpResponse>> sendWithToken(Cgminer& c, util::HttpRequest& request) {
  setAuthorization(request, bearerHeader(c));
  auto response = co_await c.client->Do(request);
  if (!response) co_return Fail(response.error());
  if (response->status != kStatusUnauthorized) co_return response;

  if (auto st = co_await vnishUpdateBearerToken(c); !st) co_return Fail(st.error());
  setAuthorization(request, bearerHeader(c));
  co_return co_await c.client->Do(request);
}

}  // namespace

// Answer: {"token": "..."}; any status is decoded.
Task<Status> vnishUpdateBearerToken(Cgminer& c) {
  auto body = util::ToGoJson(Json{{"pw", c.password}});
  if (!body) {
    StdoutLine(util::SprintLine("vnishUpdateBearerToken error on encode request:", body.error()));
    co_return Fail(body.error());
  }
  util::HttpRequest request;
  request.method = "POST";
  request.url = vnishURL(c, "/api/v1/unlock");
  util::SetJsonBody(request, std::move(*body));
  auto response = co_await c.client->Do(request);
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
  const Json* token = nullptr;
  if (decoded->is_object()) {
    auto it = decoded->find("token");
    if (it != decoded->end() && it->is_string()) token = &*it;
  }
  if (token == nullptr) {
    LOG_ERROR("Cgminer, vnishUpdateBearerToken token not found");
    co_return Fail("token not found");
  }
  auto& state = c.State<VnishState>();
  std::lock_guard lock(state.mu);
  state.bearerToken = token->get<std::string>();
  co_return Ok();
}

Task<Result<std::string>> vnishGet(Cgminer& c, const std::string& path) {
  // A read: asked once per update.
  co_return co_await c.Remembered<std::string>("vnish GET " + path,
                                               [&]() -> Task<Result<std::string>> {
                                                 util::HttpRequest request;
                                                 request.method = "GET";
                                                 request.url = vnishURL(c, path);
                                                 auto response = co_await sendWithToken(c, request);
                                                 if (!response) co_return Fail(response.error());
                                                 co_return std::move(response->body);
                                               });
}

Task<Result<Json>> vnishGetQueryInterface(Cgminer& c, const std::string& path) {
  const std::string url = vnishURL(c, path);
  auto body = co_await vnishGet(c, path);
  if (!body) {
    LOG_DEBUGLN("vnishGetQueryInterface", url, body.error());
    co_return Fail(body.error());
  }
  auto decoded = util::ParseGoJson(*body);
  if (!decoded) {
    LOG_DEBUGLN("vnishGetQueryInterface", url, decoded.error());
    co_return Fail(decoded.error());
  }
  co_return decoded;
}

Task<Result<Json>> vnishGetQuery(Cgminer& c, const std::string& path) {
  auto value = co_await vnishGetQueryInterface(c, path);
  if (!value) {
    LOG_DEBUG("Error calling vnishGetQueryInterface: ", value.error());
    co_return Fail(value.error());
  }
  if (!value->is_object()) {
    LOG_DEBUGLN("vnishGetQuery answer is not an object:", vnishURL(c, path));
    co_return Json(nullptr);
  }
  co_return value;
}

Task<Result<Json>> vnishPostQuery(Cgminer& c, const std::string& path, const Json& payload) {
  auto body = util::ToGoJson(payload);
  if (!body) co_return Fail(body.error());
  util::HttpRequest request;
  request.method = "POST";
  request.url = vnishURL(c, path);
  util::SetJsonBody(request, std::move(*body));
  auto response = co_await sendWithToken(c, request);
  if (!response) co_return Fail(response.error());

  LOG_DEBUG("vnishPostQuery", request.url, "result ", response->body);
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

// Answer of "/api/v1/info": {"miner": "Antminer S19", "fw_version": "...", "system": {...}}.
Task<Result<std::string>> vnishGetDeviceType(Cgminer& c) {
  auto info = co_await vnishGetQuery(c, "/api/v1/info");
  if (!info) co_return Fail(info.error());
  if (info->is_object()) {
    auto it = info->find("miner");
    if (it != info->end() && it->is_string()) co_return it->get<std::string>();
  }
  co_return Fail("miner info not found");
}

}  // namespace velmora::device::cgminer
