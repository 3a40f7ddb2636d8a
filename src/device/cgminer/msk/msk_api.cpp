#include "device/cgminer/msk/msk_api.hpp"

#include <cctype>
#include <map>
#include <string_view>
#include <utility>

#include "logger/logger.hpp"
#include "util/gofmt.hpp"
#include "util/json_writer.hpp"
#include "util/text.hpp"

namespace velmora::device::cgminer {

namespace {

constexpr std::string_view kLoginSucceeded = "Successfully authenticated user";

std::string mskURL(const Cgminer& c, const std::string& path) {
  return "http://" + c.host + path;
}

// The login form: the driver's credentials, user name first.
Task<Result<util::HttpResponse>> sendLogin(Cgminer& c) {
  util::HttpRequest request;
  request.method = "POST";
  request.url = mskURL(c, "/admin/login");
  request.multipart = std::vector<util::MultipartPart>{
      {.name = "username", .data = c.username},
      {.name = "password", .data = c.password},
  };
  auto response = co_await c.client->Do(request);
  if (!response) LOG_ERRORLN("Error making request:", response.error());
  co_return response;
}

// The login answer: an object whose values are all texts, e.g.
// {"message": "Successfully authenticated user"} or {"error": "Authentication failed"}.
Result<std::map<std::string, std::string>> decodeTextObject(const std::string& body) {
  auto decoded = util::ParseGoJson(body);
  if (!decoded) return Fail(decoded.error());
  std::map<std::string, std::string> out;
  if (decoded->is_null()) return out;
  if (!decoded->is_object()) return Fail("login answer is not a JSON object");
  for (const auto& [key, value] : decoded->items()) {
    if (value.is_null()) {
      out[key];
    } else if (value.is_string()) {
      out[key] = value.get<std::string>();
    } else {
      return Fail("login answer value of \"" + key + "\" is not a text");
    }
  }
  return out;
}

// Logs in unless the driver already is; a failure is logged and returned.
Task<Status> ensureLogin(Cgminer& c) {
  if (c.State<MskState>().isAuthenticatedMSK.load()) co_return Ok();
  auto st = co_await mskAuthentication(c);
  if (!st) LOG_ERRORLN("Authentication failed:", st.error());
  co_return st;
}

// Sends a request of the logged-in session. A miner that no longer knows the session (it
// restarted, or the session timed out) answers 401 or 403: the request fails and the next one
// logs in again.
Task<Result<util::HttpResponse>> sessionRequest(Cgminer& c, const util::HttpRequest& request) {
  if (auto st = co_await ensureLogin(c); !st) co_return Fail(st.error());
  auto response = co_await c.client->Do(request);
  if (!response) co_return response;
  if (response->status == 401 || response->status == 403) {
    c.State<MskState>().isAuthenticatedMSK = false;
    LOG_WARNLN("MSK session refused, logging in again on the next request:", request.url);
    co_return Fail(util::Sprintf("session expired: status %d", response->status));
  }
  co_return response;
}

}  // namespace

Task<Status> mskAuthentication(Cgminer& c) {
  auto response = co_await sendLogin(c);
  if (!response) co_return Fail(response.error());
  auto fields = decodeTextObject(response->body);
  if (!fields) {
    LOG_ERRORLN("Error unmarshalling response:", fields.error());
    co_return Fail(fields.error());
  }
  if (auto it = fields->find("message"); it != fields->end() && it->second == kLoginSucceeded) {
    c.State<MskState>().isAuthenticatedMSK = true;
    co_return Ok();
  }
  if (auto it = fields->find("error"); it != fields->end()) {
    LOG_ERRORLN("Authentication error:", it->second);
    co_return Fail("authentication failed: " + it->second);
  }
  co_return Fail("unexpected response: " + response->body);
}

Task<Result<bool>> mskIsTypeFirmware(Cgminer& c) {
  auto response = co_await sendLogin(c);
  if (!response) co_return Fail(response.error());
  const std::string& body = response->body;
  if (body.find("<HTML>") != std::string::npos &&
      body.find("Sorry, the page you requested was not found.") != std::string::npos) {
    LOG_WARN("Page not found error detected in response body");
    co_return false;
  }
  auto fields = decodeTextObject(body);
  if (!fields) {
    LOG_ERRORLN("Error unmarshalling response:", fields.error());
    co_return Fail(fields.error());
  }
  auto message = fields->find("message");
  auto error = fields->find("error");
  // A refused login answers in the firmware's own form, which identifies it just as well.
  if ((message != fields->end() && message->second == kLoginSucceeded) ||
      (error != fields->end() && error->second == "Authentication failed")) {
    c.State<MskState>().isAuthenticatedMSK = true;
    co_return true;
  }
  LOG_ERRORLN("Unexpected response:", body);
  co_return Fail("unexpected response: " + body);
}

Task<Result<Json>> mskGetQuery(Cgminer& c, const std::string& path) {
  // Two readers of one update may ask for the same page; the update's view asks once.
  auto fetch = [&]() -> Task<Result<Json>> {
    util::HttpRequest request;
    request.method = "GET";
    request.url = mskURL(c, path);
    request.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    auto response = co_await sessionRequest(c, request);
    if (!response) co_return Fail(response.error());
    auto decoded = util::ParseGoJson(response->body);
    if (!decoded) {
      LOG_DEBUGLN("mskGetQuery", request.url, decoded.error());
      co_return Fail(decoded.error());
    }
    if (!decoded->is_object()) {
      LOG_DEBUGLN("mskGetQuery answer is not an object:", request.url);
      co_return Json(nullptr);
    }
    co_return decoded;
  };
  co_return co_await c.Remembered<Json>("msk GET " + path, fetch);
}

Task<Result<Json>> mskGetLogs(Cgminer& c, const std::string& path) {
  util::HttpRequest request;
  request.method = "GET";
  request.url = mskURL(c, path);
  auto response = co_await sessionRequest(c, request);
  if (!response) co_return Fail(response.error());
  auto decoded = util::ParseGoJson(response->body);
  if (!decoded) {
    LOG_DEBUGLN("mskGetLogs", request.url, decoded.error());
    co_return Fail(decoded.error());
  }
  if (!decoded->is_object()) co_return Fail("log answer is not a JSON object");
  co_return decoded;
}

Task<Result<Json>> mskPostQuery(Cgminer& c, const std::string& path, const Json& payload) {
  auto body = util::ToGoJson(payload);
  if (!body) co_return Fail(body.error());
  util::HttpRequest request;
  request.method = "POST";
  request.url = mskURL(c, path);
  util::SetJsonBody(request, std::move(*body));
  auto response = co_await sessionRequest(c, request);
  if (!response) co_return Fail(response.error());

  const std::string& text = response->body;
  LOG_DEBUG("mskPostQuery", request.url, "result ", text);
  if (text == "ok" || text == "true") co_return Json(nullptr);
  auto decoded = util::ParseGoJson(text);
  if (!decoded) {
    LOG_ERRORLN("Failed to unmarshal JSON:", decoded.error());
    co_return Fail(decoded.error());
  }
  if (decoded->is_object() || decoded->is_null()) co_return decoded;
  LOG_WARNLN("Response is a primitive value:", util::ToGoJson(*decoded).value_or(text));
  co_return Json(nullptr);
}

// "stats" answer: {"STATS": [{"Type": "S19j Pro", ...}, {...board statistics...}], ...}.
Task<Result<std::string>> mskGetDeviceType(Cgminer& c) {
  auto sent = co_await c.sendReadCGminerCommand("stats");
  if (!sent) {
    LOG_WARN("mskGetDeviceType error on sendReadCGminerCommand ", sent.error());
    co_return Fail(sent.error());
  }
  const Json* reply = sent->get();
  const Json* type = nullptr;
  if (auto stats = reply->find("STATS");
      stats != reply->end() && stats->is_array() && !stats->empty() && stats->front().is_object()) {
    auto it = stats->front().find("Type");
    if (it != stats->front().end() && it->is_string()) type = &*it;
  }
  if (type == nullptr) co_return Fail("STATS not found or empty");
  std::string model = util::TrimSpace(type->get<std::string>());
  if (model.find('S') != std::string::npos || model.find('T') != std::string::npos) {
    co_return "Antminer " + model;
  }
  co_return model;
}

}  // namespace velmora::device::cgminer
