#include "device/cgminer/factory/factory_connection.hpp"

#include <algorithm>
#include <utility>

#include "device/cgminer/factory/factory_api.hpp"
#include "device/cgminer/factory/factory_utility.hpp"
#include "device/cgminer/utility.hpp"
#include "logger/logger.hpp"
#include "util/curl_multi.hpp"
#include "util/event_loop.hpp"
#include "util/event_loop_asio.hpp"
#include "util/gofmt.hpp"
#include "util/json_writer.hpp"

namespace velmora::device::cgminer {

namespace {

// RFC 7230 token characters, which Go's http.NewRequest insists on for the method.
bool ValidMethod(std::string_view method) {
  if (method.empty()) return false;
  return std::all_of(method.begin(), method.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u >= 127) return false;
    return std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
  });
}

bool HasControlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// Go's name for the kind of a JSON value in an unmarshal type error.
const char* KindName(const Json& v) {
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  return "number";
}

}  // namespace

std::shared_ptr<util::AsyncHttpClient> NewFactoryDigestTransport(const std::string& username,
                                                                 const std::string& password) {
  util::CurlHttpClientOptions options;
  options.timeout = kFactoryRequestTimeout;
  options.digest = util::DigestCredentials{username, password};
  return std::make_shared<util::CurlAsyncHttpClient>(
      util::CurlMulti::Of(util::IoContext(util::EventLoop::Default())), std::move(options));
}

FactoryState::FactoryState(Cgminer& c)
    : factoryDigestTransport(c.seams.digest ? c.seams.digest
                                            : NewFactoryDigestTransport(c.username, c.password)) {}

Result<std::string> FactoryRequestBody(const std::optional<Json>& payload) {
  if (!payload || payload->is_null()) return std::string();
  if (payload->is_object()) {
    if (auto it = payload->find("text"); it != payload->end()) {
      if (!it->is_string()) return Fail("cgminerRequestFactory payload text is not a string");
      return it->get<std::string>();
    }
  }
  return util::ToGoJson(*payload);
}

Result<Json> DecodeJsonObject(std::string_view body) {
  auto v = util::ParseGoJson(body);
  if (!v) return Fail(v.error());
  if (v->is_null()) return Json::object();
  if (!v->is_object()) {
    return Fail(std::string("json: cannot unmarshal ") + KindName(*v) +
                " into Go value of type map[string]interface {}");
  }
  return std::move(*v);
}

namespace {

// One round trip through the Digest transport; the answer's body whatever its status.
Task<Result<std::string>> Send(std::shared_ptr<util::AsyncHttpClient> transport,
                               util::HttpRequest request) {
  auto response = co_await transport->Do(request);
  if (!response) {
    LOG_ERROR("Cgminer cgminerRequestFactory RoundTrip ", response.error());
    co_return Fail(response.error());
  }
  // The status is not looked at: an error page is an answer like any other.
  co_return std::move(response->body);
}

}  // namespace

Task<Result<std::string>> cgminerRequestFactory(Cgminer& c, const std::string& path,
                                                const std::string& method,
                                                const std::optional<Json>& payload) {
  auto body = FactoryRequestBody(payload);
  if (!body) co_return Fail(body.error());

  util::HttpRequest request;
  request.method = method;
  request.url = "http://" + c.host + path;
  request.body = std::move(*body);
  request.timeout = kFactoryRequestTimeout;

  // The checks Go's http.NewRequest makes before anything is sent.
  std::optional<Error> invalid;
  if (!ValidMethod(method)) {
    invalid = Error("net/http: invalid method " + GoQuote(method));
  } else if (HasControlByte(request.url)) {
    invalid =
        Error("parse " + GoQuote(request.url) + ": net/url: invalid control character in URL");
  }
  if (invalid) {
    LOG_ERROR("Cgminer cgminerRequestFactory NewRequest ", *invalid);
    co_return Fail(*invalid);
  }
  // Reads repeat within an update (the network page serves two steps); writes never do.
  if (method == "GET" && request.body.empty()) {
    co_return co_await c.Remembered<std::string>("GET " + path, [&]() {
      return Send(c.State<FactoryState>().factoryDigestTransport, std::move(request));
    });
  }
  co_return co_await Send(c.State<FactoryState>().factoryDigestTransport, std::move(request));
}

}  // namespace velmora::device::cgminer
