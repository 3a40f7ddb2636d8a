#pragma once
// What the blocking and the event-loop HTTP clients share over libcurl: the options of each
// exchange, redirects followed the way Go's client follows them, the error texts, and each
// client's easy handles and cookie jar. Included by those two sources only.

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/http_client.hpp"
#include "util/result.hpp"

namespace velmora::util {

class CurlHandles;

// Removes every header called `name`, any letter case.
void RemoveHeader(HttpHeaders& headers, std::string_view name);

// One exchange: an easy handle taken from a client's handles, what libcurl writes during the
// exchange and the lists the handle's options point to. The lists are freed before the handle
// goes back, so a handle in the free list points into nothing that is gone.
struct CurlExchange {
  CurlExchange(CurlHandles& handles, std::size_t cap);
  ~CurlExchange();
  CurlExchange(const CurlExchange&) = delete;
  CurlExchange& operator=(const CurlExchange&) = delete;

  CurlHandles& handles;
  CURL* handle;     // nullptr when libcurl could not make one
  std::size_t cap;  // largest body accepted
  bool too_large = false;
  std::string body;
  HttpHeaders headers;  // those of the last response read
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  curl_slist* header_list = nullptr;
  curl_mime* mime = nullptr;
};

// One request from the caller's record to the final answer, one exchange at a time: Prepare a
// handle, let libcurl run it, Finish; repeat while Finish asks to follow a redirect.
class CurlRequest {
 public:
  // `request` and `options` must outlive this object.
  CurlRequest(const HttpRequest& request, const CurlHttpClientOptions& options);

  // Refuses header names and values that would split the request.
  [[nodiscard]] Status Validate() const;
  // Sets every option of the exchange's handle for the next exchange, so that a reused handle keeps
  // nothing of its last request but its Digest state; fails once the overall time-out has passed.
  [[nodiscard]] Status Prepare(CurlExchange& exchange) const;
  // Reads an exchange's outcome: the final response, an error, or nullopt when the redirect it
  // answered with is to be followed next.
  [[nodiscard]] Result<std::optional<HttpResponse>> Finish(CURLcode rc, CurlExchange& exchange);
  // An error about this request as it stands: `<Method> "<url>": <cause>`.
  [[nodiscard]] Error Failure(std::string_view cause, ErrorKind kind = ErrorKind::kNone) const;

 private:
  // Host and port of a URL, lower-cased; empty when it does not parse.
  struct Origin {
    std::string host;
    std::string port;
    bool operator==(const Origin&) const = default;
  };
  static Origin ParseOrigin(const std::string& url);
  // Sets the method and body of the next exchange; true when it sends `request_.body`.
  bool SetMethod(CurlExchange& exchange) const;
  // Sets the header list and the accepted encoding; false when out of memory.
  bool SetHeaders(CurlExchange& exchange, bool with_body) const;

  const HttpRequest& request_;
  const CurlHttpClientOptions& options_;
  std::string op_method_;  // the caller's method, which names the request in errors
  std::string method_;     // the method of the next exchange
  std::string url_;
  HttpHeaders headers_;
  bool send_body_ = true;
  bool send_credentials_ = false;
  Origin first_origin_;
  bool has_deadline_ = false;
  std::chrono::steady_clock::time_point deadline_;
  int redirects_ = 0;
};

// One client's easy handles and cookie jar. Handles come from a small free list; the jar is a
// share handle every easy handle of the client attaches, locked for use from several threads.
class CurlHandles {
 public:
  // `keep_digest`: a released handle keeps its Digest challenge (the nonce) for its next request;
  // otherwise it is reset to defaults and answers a fresh challenge every time.
  explicit CurlHandles(bool keep_digest);
  ~CurlHandles();
  CurlHandles(const CurlHandles&) = delete;
  CurlHandles& operator=(const CurlHandles&) = delete;

  // A handle for one exchange (nullptr when libcurl cannot make one).
  [[nodiscard]] CURL* Acquire();
  // Takes `h` back once its exchange is over and no longer in any multi handle.
  void Release(CURL* h);
  // The cookie jar (nullptr when libcurl cannot make one).
  [[nodiscard]] CURLSH* share() const { return share_; }
  // Drops every cookie of the jar.
  void ResetCookies();

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user);
  static void Unlock(CURL*, curl_lock_data data, void* user);

  const bool keep_digest_;
  CURLSH* share_ = nullptr;
  // One lock per kind of shared data, as libcurl asks for.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  std::mutex pool_mu_;
  std::vector<CURL*> idle_;
};

}  // namespace velmora::util
