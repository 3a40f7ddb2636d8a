#include "util/http_client.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "util/curl_request.hpp"
#include "util/text.hpp"

namespace velmora::util {

namespace {

std::once_flag g_curl_once;
CURLcode g_curl_init = CURLE_OK;

}  // namespace

std::optional<std::string> FindHeader(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (EqualFoldAscii(n, name)) return v;
  }
  return std::nullopt;
}

void SetJsonBody(HttpRequest& request, std::string json) {
  RemoveHeader(request.headers, "Content-Type");
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(json);
}

std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
  // url.QueryEscape: unreserved bytes stay, a space becomes '+', the rest %XX in upper case.
  auto escape = [](std::string_view s, std::string& out) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char c : s) {
      auto u = static_cast<unsigned char>(c);
      if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += c;
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[u >> 4];
        out += kHex[u & 15];
      }
    }
  };
  std::vector<std::pair<std::string, std::string>> sorted = fields;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : sorted) {
    if (!out.empty()) out += '&';
    escape(name, out);
    out += '=';
    escape(value, out);
  }
  return out;
}

void SetFormBody(HttpRequest& request,
                 const std::vector<std::pair<std::string, std::string>>& fields) {
  RemoveHeader(request.headers, "Content-Type");
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.body = FormEncode(fields);
}

Status InitCurlGlobal() {
  std::call_once(g_curl_once, [] { g_curl_init = curl_global_init(CURL_GLOBAL_ALL); });
  if (g_curl_init != CURLE_OK) {
    return Fail(std::string("curl_global_init: ") + curl_easy_strerror(g_curl_init));
  }
  return Ok();
}

struct CurlHttpClient::Impl {
  CurlHttpClientOptions options;
  // Reset on release: the stock firmware's pages expect a fresh Digest challenge every call.
  CurlHandles handles{false};
};

CurlHttpClient::CurlHttpClient(CurlHttpClientOptions options) : impl_(std::make_unique<Impl>()) {
  (void)InitCurlGlobal();
  impl_->options = std::move(options);
}

CurlHttpClient::~CurlHttpClient() = default;

std::chrono::milliseconds CurlHttpClient::timeout() const {
  return impl_->options.timeout;
}

void CurlHttpClient::ResetCookies() {
  impl_->handles.ResetCookies();
}

Result<HttpResponse> CurlHttpClient::Do(const HttpRequest& request) {
  CurlRequest call(request, impl_->options);
  if (Status valid = call.Validate(); !valid) return Fail(valid.error());
  for (;;) {
    CurlExchange exchange(impl_->handles, impl_->options.max_body_bytes);
    if (Status ready = call.Prepare(exchange); !ready) return Fail(ready.error());
    Result<std::optional<HttpResponse>> done =
        call.Finish(curl_easy_perform(exchange.handle), exchange);
    if (!done) return Fail(done.error());
    if (*done) return std::move(**done);
  }
}

}  // namespace velmora::util
