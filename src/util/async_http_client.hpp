#pragma once
// The HTTP client seam for coroutines: the same request and response records as the blocking
// client, answered on the event loop. Its libcurl implementation runs every request through the
// loop's CurlMulti, so a request waiting for a miner holds no thread.

#include <chrono>
#include <memory>

#include "util/http_client.hpp"
#include "util/result.hpp"
#include "util/task.hpp"

namespace velmora::util {

class CurlMulti;

// One round trip, redirects followed. Any HTTP status is a response, not an error.
class AsyncHttpClient {
 public:
  virtual ~AsyncHttpClient() = default;
  // Sends `request` and reads the whole answer; `request` must outlive the returned task.
  [[nodiscard]] virtual Task<Result<HttpResponse>> Do(const HttpRequest& request) = 0;
  // Replaces the cookie jar with an empty one; clients without a jar ignore it.
  virtual void ResetCookies() {}
};

// AsyncHttpClient over libcurl with its own in-memory cookie jar, taking the same options as
// CurlHttpClient and giving the same error texts. Concurrent Do calls are allowed. Connections
// stay open for reuse in the multi's cache, and each easy handle keeps the last Digest challenge
// it answered, so a request to the same miner usually costs one exchange, not two. Requests in
// flight keep what they need alive: the client may be destroyed while they run.
class CurlAsyncHttpClient final : public AsyncHttpClient {
 public:
  // A client sending through `multi`, which must outlive every request.
  explicit CurlAsyncHttpClient(CurlMulti& multi, CurlHttpClientOptions options = {});
  ~CurlAsyncHttpClient() override;
  CurlAsyncHttpClient(const CurlAsyncHttpClient&) = delete;
  CurlAsyncHttpClient& operator=(const CurlAsyncHttpClient&) = delete;

  // Sends `request`; errors read `<Method> "<url>": <cause>`, time-outs carry ErrorKind::kTimeout
  // and a cancelled caller gets `<Method> "<url>": context canceled` with ErrorKind::kCanceled.
  [[nodiscard]] Task<Result<HttpResponse>> Do(const HttpRequest& request) override;
  // Drops every cookie of this client's jar.
  void ResetCookies() override;
  // The overall time-out given at construction.
  [[nodiscard]] std::chrono::milliseconds timeout() const;

 private:
  struct Impl;
  // The request's coroutine; it owns a share of the client, so the client may go first.
  static Task<Result<HttpResponse>> Send(std::shared_ptr<Impl> impl, const HttpRequest& request);

  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::util
