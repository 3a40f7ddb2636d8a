#include "util/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

namespace velmora::util {

namespace {

// Go's DefaultTransport dials with a 30 s limit; without one libcurl would wait 300 s.
constexpr long kConnectTimeoutMs = 30000;
// Go's default client gives up after following this many redirects.
constexpr int kMaxRedirects = 10;
// Idle easy handles kept per client (Go keeps two idle connections per host).
constexpr std::size_t kMaxIdleHandles = 2;

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool HasHeader(const HttpHeaders& headers, std::string_view name) {
  return FindHeader(headers, name).has_value();
}

void RemoveHeader(HttpHeaders& headers, std::string_view name) {
  std::erase_if(headers, [&](const HttpHeader& h) { return EqualFold(h.first, name); });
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

// Host and port of a URL, lower-cased; empty when it does not parse.
struct Origin {
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

Origin ParseOrigin(const std::string& url) {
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

// Go never sends loopback traffic through an environment proxy; libcurl would.
bool IsLoopbackHost(std::string_view host) {
  return host == "localhost" || host.starts_with("127.") || host == "[::1]";
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct CurlSlist {
  curl_slist* list = nullptr;
  CurlSlist() = default;
  CurlSlist(const CurlSlist&) = delete;
  CurlSlist& operator=(const CurlSlist&) = delete;
  ~CurlSlist() { curl_slist_free_all(list); }
  bool Append(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

struct CurlMime {
  curl_mime* mime = nullptr;
  CurlMime() = default;
  CurlMime(const CurlMime&) = delete;
  CurlMime& operator=(const CurlMime&) = delete;
  ~CurlMime() { curl_mime_free(mime); }
};

// What the callbacks gather during one exchange.
struct Transfer {
  std::size_t cap = 0;
  bool too_large = false;
  std::string body;
  HttpHeaders headers;
};

std::size_t WriteBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  if (t->body.size() + len > t->cap) {
    t->too_large = true;
    return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
  }
  t->body.append(data, len);
  return len;
}

std::size_t WriteHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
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

std::once_flag g_curl_once;
CURLcode g_curl_init = CURLE_OK;

}  // namespace

std::optional<std::string> FindHeader(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (EqualFold(n, name)) return v;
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
  CURLSH* share = nullptr;
  // One lock per kind of shared data, as libcurl asks for.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex pool_mu;
  std::vector<CURL*> idle;

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }

  // An easy handle for one exchange, reset to defaults but keeping its open connections.
  CURL* Acquire() {
    {
      std::lock_guard<std::mutex> lock(pool_mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;  // reset on release
      }
    }
    return curl_easy_init();
  }

  void Release(CURL* h) {
    if (h == nullptr) return;
    // libcurl 7.88's reset loses (leaks) the list of cookie files; with a share, clearing it keeps
    // the shared jar. The reset then drops options that point into the caller's request.
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, nullptr);
    curl_easy_reset(h);
    std::lock_guard<std::mutex> lock(pool_mu);
    if (idle.size() < kMaxIdleHandles) {
      idle.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }

  // Returns the handle to the pool on every path.
  class Lease {
   public:
    explicit Lease(Impl* impl) : impl_(impl), handle_(impl->Acquire()) {}
    ~Lease() { impl_->Release(handle_); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    [[nodiscard]] CURL* get() const { return handle_; }

   private:
    Impl* impl_;
    CURL* handle_;
  };
};

CurlHttpClient::CurlHttpClient(CurlHttpClientOptions options) : impl_(std::make_unique<Impl>()) {
  (void)InitCurlGlobal();
  impl_->options = std::move(options);
  impl_->share = curl_share_init();
  if (impl_->share != nullptr) {
    curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
    curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  }
}

CurlHttpClient::~CurlHttpClient() {
  // Handles first: a share still attached to a handle cannot be freed.
  for (CURL* h : impl_->idle) curl_easy_cleanup(h);
  impl_->idle.clear();
  if (impl_->share != nullptr) curl_share_cleanup(impl_->share);
}

std::chrono::milliseconds CurlHttpClient::timeout() const {
  return impl_->options.timeout;
}

void CurlHttpClient::ResetCookies() {
  Impl::Lease lease(impl_.get());
  if (lease.get() == nullptr || impl_->share == nullptr) return;
  curl_easy_setopt(lease.get(), CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(lease.get(), CURLOPT_COOKIEFILE, "");
  curl_easy_setopt(lease.get(), CURLOPT_COOKIELIST, "ALL");
}

Result<HttpResponse> CurlHttpClient::Do(const HttpRequest& request) {
  const std::string op_method = request.method.empty() ? "GET" : request.method;
  for (const auto& [name, value] : request.headers) {
    if (!ValidHeaderName(name)) {
      return Fail(
          RequestError(op_method, request.url, "invalid header field name \"" + name + "\""));
    }
    // The value itself stays out of the error: it may be a token.
    if (!ValidHeaderValue(value)) {
      return Fail(
          RequestError(op_method, request.url, "invalid header field value for \"" + name + "\""));
    }
  }

  const std::chrono::milliseconds limit = request.timeout.value_or(impl_->options.timeout);
  const bool has_deadline = limit.count() > 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;

  std::string method = op_method;
  std::string url = request.url;
  HttpHeaders headers = request.headers;
  bool send_body = true;
  bool send_credentials = impl_->options.digest.has_value();
  const Origin first_origin = ParseOrigin(url);

  for (int redirects = 0;; ++redirects) {
    long timeout_ms = 0;
    if (has_deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return Fail(RequestError(op_method, url, "Timeout was reached", ErrorKind::kTimeout));
      }
      timeout_ms = static_cast<long>(left.count());
    }

    // Declared before the lease so that the handle is reset before these go away.
    Transfer transfer;
    transfer.cap = impl_->options.max_body_bytes;
    std::array<char, CURL_ERROR_SIZE> errbuf{};
    CurlSlist header_list;
    CurlMime mime;

    Impl::Lease lease(impl_.get());
    CURL* h = lease.get();
    if (h == nullptr) return Fail(RequestError(op_method, url, "curl_easy_init failed"));

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf.data());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &WriteHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(impl_->options.max_body_bytes));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    if (impl_->share != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, impl_->share);
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");  // in-memory cookie engine, no file read
    const Origin origin = ParseOrigin(url);
    if (IsLoopbackHost(origin.host)) curl_easy_setopt(h, CURLOPT_PROXY, "");
    if (send_credentials) {
      curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_DIGEST));
      curl_easy_setopt(h, CURLOPT_USERNAME, impl_->options.digest->username.c_str());
      curl_easy_setopt(h, CURLOPT_PASSWORD, impl_->options.digest->password.c_str());
    }

    const bool multipart = send_body && request.multipart.has_value();
    const bool body_method = method == "POST" || method == "PUT" || method == "PATCH";
    const bool with_body = send_body && !multipart && (body_method || !request.body.empty());
    if (method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (multipart) {
      mime.mime = curl_mime_init(h);
      for (const MultipartPart& p : *request.multipart) {
        curl_mimepart* part = curl_mime_addpart(mime.mime);
        curl_mime_name(part, p.name.c_str());
        curl_mime_data(part, p.data.data(), p.data.size());
        if (!p.filename.empty()) curl_mime_filename(part, p.filename.c_str());
        if (!p.content_type.empty()) curl_mime_type(part, p.content_type.c_str());
      }
      curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.mime);
      if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (with_body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method != "GET") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    bool list_ok = true;
    for (const auto& [name, value] : headers) {
      // "Name:" would tell libcurl to drop the header; "Name;" sends it empty.
      list_ok = list_ok && header_list.Append(value.empty() ? name + ";" : name + ": " + value);
    }
    // libcurl would add a form Content-Type and, for large bodies, Expect; Go sends neither.
    if (with_body && !HasHeader(headers, "Content-Type"))
      list_ok = list_ok && header_list.Append("Content-Type:");
    if (!HasHeader(headers, "Expect")) list_ok = list_ok && header_list.Append("Expect:");
    if (!list_ok) return Fail(RequestError(op_method, url, "out of memory"));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.list);
    // Like Go's transport: ask for gzip and decode it, unless the caller chose an encoding.
    if (method != "HEAD" && !HasHeader(headers, "Accept-Encoding") &&
        !HasHeader(headers, "Range")) {
      curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    }

    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
      if (transfer.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
        return Fail(RequestError(op_method, url,
                                 "response body exceeds the limit of " +
                                     std::to_string(impl_->options.max_body_bytes) + " bytes"));
      }
      const std::string cause =
          errbuf[0] != '\0' ? std::string(errbuf.data()) : curl_easy_strerror(rc);
      return Fail(
          RequestError(op_method, url, cause,
                       rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kTimeout : ErrorKind::kNone));
    }

    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    HttpResponse response{static_cast<int>(status), std::move(transfer.headers),
                          std::move(transfer.body)};

    // Redirects, the way Go's client follows them.
    const std::optional<std::string> location = response.Header("Location");
    char* next_url = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next_url);
    if (!IsRedirect(status) || !location || location->empty() || next_url == nullptr) {
      return response;
    }
    if (redirects >= kMaxRedirects) {
      return Fail(RequestError(op_method, *location,
                               "stopped after " + std::to_string(kMaxRedirects) + " redirects"));
    }
    url = next_url;
    if (status == 301 || status == 302 || status == 303) {
      if (method != "GET" && method != "HEAD") method = "GET";
      if (send_body) {
        send_body = false;
        RemoveHeader(headers, "Content-Type");
        RemoveHeader(headers, "Content-Length");
      }
    }
    // Credentials and cookies given by the caller stay with the host they were meant for.
    if (!(ParseOrigin(url) == first_origin)) {
      send_credentials = false;
      for (std::string_view name :
           {"Authorization", "Www-Authenticate", "Cookie", "Cookie2", "X-API-TOKEN"}) {
        RemoveHeader(headers, name);
      }
    }
  }
}

}  // namespace velmora::util
