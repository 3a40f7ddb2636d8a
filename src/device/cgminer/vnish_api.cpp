#include "device/cgminer/vnish_api.hpp"

#include <cstdio>
#include <mutex>
#include <utility>

#include "logger/logger.hpp"
#include "util/gofmt.hpp"
#include "util/json_writer.hpp"

namespace velmora::device::cgminer {

namespace {

constexpr int kStatusUnauthorized = 401;

// One diagnostic line on standard output, written in one piece.
void PrintLine(const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

std::string vnishURL(const Cgminer& c, const std::string& path) {
  return "http://" + c.host + path;
}

std::string bearerHeader(const Cgminer& c) {
  std::lock_guard lock(c.mu);
  return "Bearer " + c.bearerToken;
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
Result<util::HttpResponse> sendWithToken(Cgminer& c, util::HttpRequest& request) {
  setAuthorization(request, bearerHeader(c));
  auto response = c.client->Do(request);
  if (!response) return Fail(response.error());
  if (response->status != kStatusUnauthorized) return response;

  if (auto st = vnishUpdateBearerToken(c); !st) return Fail(st.error());
  setAuthorization(request, bearerHeader(c));
  return c.client->Do(request);
}

}  // namespace

// Answer: {"token": "..."}; any status is decoded.
Status vnishUpdateBearerToken(Cgminer& c) {
  auto body = util::ToGoJson(Json{{"pw", c.password}});
  if (!body) {
    PrintLine(util::SprintLine("vnishUpdateBearerToken error on encode request:", body.error()));
    return Fail(body.error());
  }
  util::HttpRequest request;
  request.method = "POST";
  request.url = vnishURL(c, "/api/v1/unlock");
  util::SetJsonBody(request, std::move(*body));
  auto response = c.client->Do(request);
  if (!response) {
    PrintLine(util::SprintLine("vnishUpdateBearerToken error on send request:", response.error()));
    return Fail(response.error());
  }

  auto decoded = util::ParseGoJson(response->body);
  if (decoded && !decoded->is_object() && !decoded->is_null()) {
    decoded = Fail("unlock answer is not a JSON object");
  }
  if (!decoded) {
    LOG_ERROR("Cgminer, vnishUpdateBearerToken NewDecoder", decoded.error());
    return Fail(decoded.error());
  }
  const Json* token = nullptr;
  if (decoded->is_object()) {
    auto it = decoded->find("token");
    if (it != decoded->end() && it->is_string()) token = &*it;
  }
  if (token == nullptr) {
    LOG_ERROR("Cgminer, vnishUpdateBearerToken token not found");
    return Fail("token not found");
  }
  std::lock_guard lock(c.mu);
  c.bearerToken = token->get<std::string>();
  return Ok();
}

Result<std::string> vnishGet(Cgminer& c, const std::string& path) {
  util::HttpRequest request;
  request.method = "GET";
  request.url = vnishURL(c, path);
  auto response = sendWithToken(c, request);
  if (!response) return Fail(response.error());
  return std::move(response->body);
}

Result<Json> vnishGetQueryInterface(Cgminer& c, const std::string& path) {
  const std::string url = vnishURL(c, path);
  auto body = vnishGet(c, path);
  if (!body) {
    LOG_DEBUGLN("vnishGetQueryInterface", url, body.error());
    return Fail(body.error());
  }
  auto decoded = util::ParseGoJson(*body);
  if (!decoded) {
    LOG_DEBUGLN("vnishGetQueryInterface", url, decoded.error());
    return Fail(decoded.error());
  }
  return decoded;
}

Result<Json> vnishGetQuery(Cgminer& c, const std::string& path) {
  auto value = vnishGetQueryInterface(c, path);
  if (!value) {
    LOG_DEBUG("Error calling vnishGetQueryInterface: ", value.error());
    return Fail(value.error());
  }
  if (!value->is_object()) {
    LOG_DEBUGLN("vnishGetQuery answer is not an object:", vnishURL(c, path));
    return Json(nullptr);
  }
  return value;
}

Result<Json> vnishPostQuery(Cgminer& c, const std::string& path, const Json& payload) {
  auto body = util::ToGoJson(payload);
  if (!body) return Fail(body.error());
  util::HttpRequest request;
  request.method = "POST";
  request.url = vnishURL(c, path);
  util::SetJsonBody(request, std::move(*body));
  auto response = sendWithToken(c, request);
  if (!response) return Fail(response.error());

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
  return result;
}

// Answer of "/api/v1/info": {"miner": "Antminer S19", "fw_version": "...", "system": {...}}.
Result<std::string> vnishGetDeviceType(Cgminer& c) {
  auto info = c.vnishGetReadQuery("/api/v1/info");
  if (!info) return Fail(info.error());
  if (info->is_object()) {
    auto it = info->find("miner");
    if (it != info->end() && it->is_string()) return it->get<std::string>();
  }
  return Fail("miner info not found");
}

}  // namespace velmora::device::cgminer
