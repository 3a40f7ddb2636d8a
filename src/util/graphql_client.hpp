#pragma once
// GraphQL over HTTP: the `GraphQLClient` seam and its implementation over an HttpClient.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "util/http_client.hpp"
#include "util/result.hpp"

namespace velmora::util {

// Sends GraphQL documents to one bound endpoint and hands back the answer's "data" member.
class GraphQLClient {
 public:
  virtual ~GraphQLClient() = default;
  // Runs a query document; variables may be null. Returns "data" (null when absent).
  [[nodiscard]] virtual Result<nlohmann::json> Query(const std::string& document,
                                                     const nlohmann::json& variables) = 0;
  // Runs a mutation document with its variables. Returns "data" (null when absent).
  [[nodiscard]] virtual Result<nlohmann::json> Mutate(const std::string& document,
                                                      const nlohmann::json& variables) = 0;
};

// GraphQLClient that POSTs {"query": ..., "variables": ...} as JSON through an HttpClient, so the
// HTTP client's cookies and time-out apply. GraphQL "errors" become one Error whose text is the
// messages joined with "; " (a single error's text is exactly its message).
class HttpGraphQLClient final : public GraphQLClient {
 public:
  // Binds the client to `endpoint`, sending through `http`.
  HttpGraphQLClient(std::shared_ptr<HttpClient> http, std::string endpoint);

  // See GraphQLClient::Query.
  [[nodiscard]] Result<nlohmann::json> Query(const std::string& document,
                                             const nlohmann::json& variables) override;
  // See GraphQLClient::Mutate.
  [[nodiscard]] Result<nlohmann::json> Mutate(const std::string& document,
                                              const nlohmann::json& variables) override;
  // The bound endpoint URL.
  [[nodiscard]] const std::string& endpoint() const { return endpoint_; }

 private:
  [[nodiscard]] Result<nlohmann::json> Execute(const std::string& document,
                                               const nlohmann::json& variables);

  std::shared_ptr<HttpClient> http_;
  std::string endpoint_;
};

}  // namespace velmora::util
