#pragma once
// GraphQL for coroutines: the `AsyncGraphQLClient` seam and its implementation over an
// AsyncHttpClient.

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "util/async_http_client.hpp"
#include "util/result.hpp"
#include "util/task.hpp"

namespace velmora::util {

// Sends GraphQL documents to one bound endpoint and hands back the answer's "data" member.
class AsyncGraphQLClient {
 public:
  virtual ~AsyncGraphQLClient() = default;
  // Runs a query document; variables may be null. Returns "data" (null when absent).
  [[nodiscard]] virtual Task<Result<nlohmann::json>> Query(const std::string& document,
                                                           const nlohmann::json& variables) = 0;
  // Runs a mutation document with its variables. Returns "data" (null when absent).
  [[nodiscard]] virtual Task<Result<nlohmann::json>> Mutate(const std::string& document,
                                                            const nlohmann::json& variables) = 0;
};

// AsyncGraphQLClient that POSTs {"query": ..., "variables": ...} as JSON through an
// AsyncHttpClient, so the HTTP client's cookies and time-out apply. GraphQL "errors" become one
// Error whose text is the messages joined with "; " (a single error's text is exactly its
// message). The document and variables are encoded before the first suspension, so they need not
// outlive the call; the client may be destroyed while requests run.
class HttpAsyncGraphQLClient final : public AsyncGraphQLClient {
 public:
  // Binds the client to `endpoint`, sending through `http`.
  HttpAsyncGraphQLClient(std::shared_ptr<AsyncHttpClient> http, std::string endpoint);

  // See AsyncGraphQLClient::Query.
  [[nodiscard]] Task<Result<nlohmann::json>> Query(const std::string& document,
                                                   const nlohmann::json& variables) override;
  // See AsyncGraphQLClient::Mutate.
  [[nodiscard]] Task<Result<nlohmann::json>> Mutate(const std::string& document,
                                                    const nlohmann::json& variables) override;
  // The bound endpoint URL.
  [[nodiscard]] const std::string& endpoint() const { return endpoint_; }

 private:
  static Task<Result<nlohmann::json>> Execute(std::shared_ptr<AsyncHttpClient> http,
                                              HttpRequest request);

  std::shared_ptr<AsyncHttpClient> http_;
  std::string endpoint_;
};

}  // namespace velmora::util
