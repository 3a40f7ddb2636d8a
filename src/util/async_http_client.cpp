#include "util/async_http_client.hpp"

#include <optional>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "util/curl_multi.hpp"
#include "util/curl_request.hpp"

namespace velmora::util {

struct CurlAsyncHttpClient::Impl {
  Impl(CurlMulti& multi, CurlHttpClientOptions options)
      : multi(multi), options(std::move(options)) {}

  CurlMulti& multi;
  const CurlHttpClientOptions options;
  // Handles keep their Digest challenge between requests.
  CurlHandles handles{true};
};

CurlAsyncHttpClient::CurlAsyncHttpClient(CurlMulti& multi, CurlHttpClientOptions options)
    : impl_(std::make_shared<Impl>(multi, std::move(options))) {}

CurlAsyncHttpClient::~CurlAsyncHttpClient() = default;

std::chrono::milliseconds CurlAsyncHttpClient::timeout() const {
  return impl_->options.timeout;
}

void CurlAsyncHttpClient::ResetCookies() {
  impl_->handles.ResetCookies();
}

Task<Result<HttpResponse>> CurlAsyncHttpClient::Do(const HttpRequest& request) {
  return Send(impl_, request);
}

Task<Result<HttpResponse>> CurlAsyncHttpClient::Send(std::shared_ptr<Impl> impl,
                                                     const HttpRequest& request) {
  CurlRequest call(request, impl->options);
  if (Status valid = call.Validate(); !valid) co_return Fail(valid.error());
  for (;;) {
    CurlExchange exchange(impl->handles, impl->options.max_body_bytes);
    if (Status ready = call.Prepare(exchange); !ready) co_return Fail(ready.error());
    int rc = CurlMulti::kCanceled;
    try {
      rc = co_await impl->multi.Perform(exchange.handle);
    } catch (const boost::system::system_error& e) {
      // The caller was cancelled before the transfer could start.
      if (e.code() != boost::asio::error::operation_aborted) throw;
    }
    if (rc == CurlMulti::kCanceled) {
      co_return Fail(call.Failure("context canceled", ErrorKind::kCanceled));
    }
    Result<std::optional<HttpResponse>> done = call.Finish(static_cast<CURLcode>(rc), exchange);
    if (!done) co_return Fail(done.error());
    if (*done) co_return std::move(**done);
  }
}

}  // namespace velmora::util
