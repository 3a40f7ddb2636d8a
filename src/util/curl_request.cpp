#include "util/curl_request.hpp"

#include <algorithm>
#include <cctype>

#include "util/text.hpp"

namespace velmora::util {

namespace {

// Go's DefaultTransport dials with a 30 s limit; without one libcurl would wait 300 s.
constexpr long kConnectTimeoutMs = 30000;
// Go's default client gives up after following this many redirects.
constexpr int kMaxRedirects = 10;
// Idle easy handles kept per client (Go keeps two idle connections per host).
constexpr std::size_t kMaxIdleHandles = 2;

bool HasHeader(const HttpHeaders& headers, std::string_view name) {
  return FindHeader(headers, name).has_value();
}

// "GET" -> "Get", as Go names the operation in a url.Error.
std::string OpName(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op(method);
  for (std::size_t i = 1; i < op.size(); ++i) {
    op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  }
  return op;
}

// The URL as an error may show it: a password in the user info becomes "***".
std::string RedactUrl(std::string_view url) {
  std::size_t scheme = url.find("://");
  std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::size_t at = url.rfind('@', end - 1);
  if (at == std::string_view::npos || at < start || end == start) return std::string(url);
  std::size_t colon = url.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  return std::string(url.substr(0, colon + 1)) + "***" + std::string(url.substr(at));
}

Error RequestError(std::string_view method, std::string_view url, std::string_view cause,
                   ErrorKind kind = ErrorKind::kNone) {
  return Error(OpName(method) + " \"" + RedactUrl(url) + "\": " + std::string(cause), kind);
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 32 && u < 127 && c != ':';
  });
}

bool ValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Go never sends loopback traffic through an environment proxy; libcurl would.
bool IsLoopbackHost(std::string_view host) {
  return host == "localhost" || host.starts_with("127.") || host == "[::1]";
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool Append(curl_slist*& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list, line.c_str());
  if (next == nullptr) return false;
  list = next;
  return true;
}

std::size_t WriteBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<CurlExchange*>(user);
  std::size_t len = size * n;
  if (t->body.size() + len > t->cap) {
    t->too_large = true;
    return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
  }
  t->body.append(data, len);
  return len;
}

std::size_t WriteHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<CurlExchange*>(user);
  std::size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: a Digest challenge, a 100 Continue or the final answer. Keep only the
    // last.
    t->headers.clear();
  } else if (line.empty()) {
  } else if ((line.front() == ' ' || line.front() == '\t') && !t->headers.empty()) {
    // An obsolete folded continuation line belongs to the previous header.
    if (std::size_t first = line.find_first_not_of(" \t"); first != std::string_view::npos) {
      t->headers.back().second += ' ';
      t->headers.back().second += line.substr(first);
    }
  } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    std::size_t first = value.find_first_not_of(" \t");
    value = first == std::string_view::npos ? std::string_view() : value.substr(first);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return len;
}

}  // namespace

void RemoveHeader(HttpHeaders& headers, std::string_view name) {
  std::erase_if(headers, [&](const HttpHeader& h) { return EqualFoldAscii(h.first, name); });
}

CurlExchange::CurlExchange(CurlHandles& handles, std::size_t cap)
    : handles(handles), handle(handles.Acquire()), cap(cap) {}

CurlExchange::~CurlExchange() {
  // Freeing the form also unbinds it from the handle.
  curl_mime_free(mime);
  curl_slist_free_all(header_list);
  handles.Release(handle);
}

CurlRequest::CurlRequest(const HttpRequest& request, const CurlHttpClientOptions& options)
    : request_(request),
      options_(options),
      op_method_(request.method.empty() ? "GET" : request.method),
      method_(op_method_),
      url_(request.url),
      headers_(request.headers),
      send_credentials_(options.digest.has_value()),
      first_origin_(ParseOrigin(request.url)) {
  const std::chrono::milliseconds limit = request.timeout.value_or(options.timeout);
  has_deadline_ = limit.count() > 0;
  deadline_ = std::chrono::steady_clock::now() + limit;
}

Error CurlRequest::Failure(std::string_view cause, ErrorKind kind) const {
  return RequestError(op_method_, url_, cause, kind);
}

Status CurlRequest::Validate() const {
  for (const auto& [name, value] : request_.headers) {
    if (!ValidHeaderName(name)) {
      return Fail(Failure("invalid header field name \"" + name + "\""));
    }
    // The value itself stays out of the error: it may be a token.
    if (!ValidHeaderValue(value)) {
      return Fail(Failure("invalid header field value for \"" + name + "\""));
    }
  }
  return Ok();
}

CurlRequest::Origin CurlRequest::ParseOrigin(const std::string& url) {
  Origin o;
  CURLU* u = curl_url();
  if (u == nullptr) return o;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
      o.host = part;
      curl_free(part);
    }
    part = nullptr;
    if (curl_url_get(u, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      o.port = part;
      curl_free(part);
    }
  }
  curl_url_cleanup(u);
  std::transform(o.host.begin(), o.host.end(), o.host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return o;
}

Status CurlRequest::Prepare(CurlExchange& exchange) const {
  CURL* h = exchange.handle;
  if (h == nullptr) return Fail(Failure("curl_easy_init failed"));
  long timeout_ms = 0;
  if (has_deadline_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail(Failure("Timeout was reached", ErrorKind::kTimeout));
    timeout_ms = static_cast<long>(left.count());
  }

  curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, exchange.errbuf.data());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &WriteHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options_.max_body_bytes));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  if (exchange.handles.share() != nullptr) {
    curl_easy_setopt(h, CURLOPT_SHARE, exchange.handles.share());
  }
  curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");  // in-memory cookie engine, no file read
  const char* proxy = IsLoopbackHost(ParseOrigin(url_).host) ? "" : nullptr;
  curl_easy_setopt(h, CURLOPT_PROXY, proxy);
  if (send_credentials_) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_DIGEST));
    curl_easy_setopt(h, CURLOPT_USERNAME, options_.digest->username.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, options_.digest->password.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(h, CURLOPT_USERNAME, nullptr);
    curl_easy_setopt(h, CURLOPT_PASSWORD, nullptr);
  }

  const bool with_body = SetMethod(exchange);
  if (!SetHeaders(exchange, with_body)) return Fail(Failure("out of memory"));
  return Ok();
}

bool CurlRequest::SetMethod(CurlExchange& exchange) const {
  CURL* h = exchange.handle;
  // A reused handle remembers its last method: back to a plain GET first (this also clears
  // NOBODY), then what this exchange needs.
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  const bool multipart = send_body_ && request_.multipart.has_value();
  const bool body_method = method_ == "POST" || method_ == "PUT" || method_ == "PATCH";
  const bool with_body = send_body_ && !multipart && (body_method || !request_.body.empty());
  if (method_ == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (multipart) {
    exchange.mime = curl_mime_init(h);
    for (const MultipartPart& p : *request_.multipart) {
      curl_mimepart* part = curl_mime_addpart(exchange.mime);
      curl_mime_name(part, p.name.c_str());
      curl_mime_data(part, p.data.data(), p.data.size());
      if (!p.filename.empty()) curl_mime_filename(part, p.filename.c_str());
      if (!p.content_type.empty()) curl_mime_type(part, p.content_type.c_str());
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, exchange.mime);
  } else if (with_body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request_.body.data());
  }
  // The method libcurl picks from the options above is POST with a body, GET without.
  const bool picked = method_ == ((multipart || with_body) ? "POST" : "GET");
  if (method_ != "HEAD" && !picked) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_.c_str());
  }
  return with_body;
}

bool CurlRequest::SetHeaders(CurlExchange& exchange, bool with_body) const {
  bool ok = true;
  for (const auto& [name, value] : headers_) {
    // "Name:" would tell libcurl to drop the header; "Name;" sends it empty.
    ok = ok && Append(exchange.header_list, value.empty() ? name + ";" : name + ": " + value);
  }
  // libcurl would add a form Content-Type and, for large bodies, Expect; Go sends neither.
  if (with_body && !HasHeader(headers_, "Content-Type")) {
    ok = ok && Append(exchange.header_list, "Content-Type:");
  }
  if (!HasHeader(headers_, "Expect")) ok = ok && Append(exchange.header_list, "Expect:");
  if (!ok) return false;
  curl_easy_setopt(exchange.handle, CURLOPT_HTTPHEADER, exchange.header_list);
  // Like Go's transport: ask for gzip and decode it, unless the caller chose an encoding.
  const bool gzip =
      method_ != "HEAD" && !HasHeader(headers_, "Accept-Encoding") && !HasHeader(headers_, "Range");
  curl_easy_setopt(exchange.handle, CURLOPT_ACCEPT_ENCODING, gzip ? "gzip" : nullptr);
  return true;
}

Result<std::optional<HttpResponse>> CurlRequest::Finish(CURLcode rc, CurlExchange& exchange) {
  if (rc != CURLE_OK) {
    if (exchange.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
      return Fail(Failure("response body exceeds the limit of " +
                          std::to_string(options_.max_body_bytes) + " bytes"));
    }
    const std::string cause =
        exchange.errbuf[0] != '\0' ? std::string(exchange.errbuf.data()) : curl_easy_strerror(rc);
    return Fail(
        Failure(cause, rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kTimeout : ErrorKind::kNone));
  }

  CURL* h = exchange.handle;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  HttpResponse response{static_cast<int>(status), std::move(exchange.headers),
                        std::move(exchange.body)};

  // Redirects, the way Go's client follows them.
  const std::optional<std::string> location = response.Header("Location");
  char* next_url = nullptr;
  curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next_url);
  if (!IsRedirect(status) || !location || location->empty() || next_url == nullptr) {
    return response;
  }
  if (redirects_ >= kMaxRedirects) {
    return Fail(RequestError(op_method_, *location,
                             "stopped after " + std::to_string(kMaxRedirects) + " redirects"));
  }
  ++redirects_;
  url_ = next_url;
  if (status == 301 || status == 302 || status == 303) {
    if (method_ != "GET" && method_ != "HEAD") method_ = "GET";
    if (send_body_) {
      send_body_ = false;
      RemoveHeader(headers_, "Content-Type");
      RemoveHeader(headers_, "Content-Length");
    }
  }
  // Credentials and cookies given by the caller stay with the host they were meant for.
  if (!(ParseOrigin(url_) == first_origin_)) {
    send_credentials_ = false;
    for (std::string_view name :
         {"Authorization", "Www-Authenticate", "Cookie", "Cookie2", "X-API-TOKEN"}) {
      RemoveHeader(headers_, name);
    }
  }
  return std::optional<HttpResponse>();
}

CurlHandles::CurlHandles(bool keep_digest) : keep_digest_(keep_digest), share_(curl_share_init()) {
  if (share_ != nullptr) {
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlHandles::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlHandles::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  }
}

CurlHandles::~CurlHandles() {
  // Handles first: a share still attached to a handle cannot be freed.
  for (CURL* h : idle_) curl_easy_cleanup(h);
  idle_.clear();
  if (share_ != nullptr) curl_share_cleanup(share_);
}

void CurlHandles::Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<CurlHandles*>(user)->locks_[static_cast<std::size_t>(data)].lock();
}

void CurlHandles::Unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<CurlHandles*>(user)->locks_[static_cast<std::size_t>(data)].unlock();
}

CURL* CurlHandles::Acquire() {
  {
    std::lock_guard<std::mutex> lock(pool_mu_);
    if (!idle_.empty()) {
      CURL* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void CurlHandles::Release(CURL* h) {
  if (h == nullptr) return;
  // libcurl 7.88's reset loses (leaks) the list of cookie files; with a share, clearing it keeps
  // the shared jar.
  curl_easy_setopt(h, CURLOPT_COOKIEFILE, nullptr);
  if (keep_digest_) {
    // Only the options that point into the finished exchange go; the Digest state stays.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_reset(h);
  }
  {
    std::lock_guard<std::mutex> lock(pool_mu_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(h);
      return;
    }
  }
  curl_easy_cleanup(h);
}

void CurlHandles::ResetCookies() {
  CURL* h = Acquire();
  if (h == nullptr || share_ == nullptr) {
    Release(h);
    return;
  }
  curl_easy_setopt(h, CURLOPT_SHARE, share_);
  curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
  curl_easy_setopt(h, CURLOPT_COOKIELIST, "ALL");
  Release(h);
}

}  // namespace velmora::util
