#pragma once
// The hub's HTTP client layer: plain request/response records, the `HttpClient` seam that drivers
// and the cloud client send through, and its libcurl implementation.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace velmora::util {

// One header line: name and value, sent in list order.
using HttpHeader = std::pair<std::string, std::string>;
// Ordered header list; a name may repeat.
using HttpHeaders = std::vector<HttpHeader>;

// First value of `name` in `headers`, compared without regard to letter case.
std::optional<std::string> FindHeader(const HttpHeaders& headers, std::string_view name);

// One part of a multipart/form-data body.
struct MultipartPart {
  std::string name;          // form field name
  std::string data;          // part content, sent as given
  std::string filename;      // empty: a plain field without a filename
  std::string content_type;  // empty: none of our own (libcurl may pick one for file parts)
};

// An HTTP request as callers build it.
struct HttpRequest {
  std::string method = "GET";  // GET, HEAD, POST, PUT, PATCH, DELETE, ...
  std::string url;
  HttpHeaders headers;
  std::string body;  // raw bytes; ignored when `multipart` is set
  std::optional<std::vector<MultipartPart>> multipart;  // set: sent as multipart/form-data
  std::optional<std::chrono::milliseconds> timeout;     // overrides the client's; 0 means none
};

// The final answer after redirects and authentication.
struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // those of the final response only
  std::string body;

  // First value of header `name`, any letter case.
  [[nodiscard]] std::optional<std::string> Header(std::string_view name) const {
    return FindHeader(headers, name);
  }
};

// The request seam: one round trip, redirects followed. Any HTTP status is a response, not an
// error.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends `request` and reads the whole answer.
  [[nodiscard]] virtual Result<HttpResponse> Do(const HttpRequest& request) = 0;
  // Replaces the cookie jar with an empty one; clients without a jar ignore it.
  virtual void ResetCookies() {}
};

// Sets `json` as the body and "Content-Type: application/json".
void SetJsonBody(HttpRequest& request, std::string json);
// Encodes fields like Go's url.Values.Encode: sorted by name (stable), query-escaped, '&'-joined.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields);
// Sets the form-encoded fields as the body and "Content-Type: application/x-www-form-urlencoded".
void SetFormBody(HttpRequest& request,
                 const std::vector<std::pair<std::string, std::string>>& fields);

// User name and password for HTTP Digest authentication.
struct DigestCredentials {
  std::string username;
  std::string password;
};

// Default cap on a response body: 64 MiB.
inline constexpr std::size_t kDefaultMaxBodyBytes = std::size_t{64} << 20;

// Settings of one CurlHttpClient.
struct CurlHttpClientOptions {
  std::chrono::milliseconds timeout{0};  // overall limit per request, redirects included; 0: none
  std::optional<DigestCredentials> digest;            // set: answer Digest challenges with these
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;  // larger bodies fail the request
};

// Process-wide libcurl initialisation; call once from main before threads start. Idempotent.
[[nodiscard]] Status InitCurlGlobal();

// HttpClient over libcurl with its own in-memory cookie jar. Safe for concurrent Do calls: each
// call takes its own easy handle from a small pool, and the jar is shared between them under a
// lock.
class CurlHttpClient final : public HttpClient {
 public:
  // Builds a client with an empty cookie jar.
  explicit CurlHttpClient(CurlHttpClientOptions options = {});
  ~CurlHttpClient() override;
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  // Sends `request`; errors read `<Method> "<url>": <cause>`, time-outs carry ErrorKind::kTimeout.
  [[nodiscard]] Result<HttpResponse> Do(const HttpRequest& request) override;
  // Drops every cookie of this client's jar.
  void ResetCookies() override;
  // The overall time-out given at construction.
  [[nodiscard]] std::chrono::milliseconds timeout() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::util
