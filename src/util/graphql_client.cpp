#include "util/graphql_client.hpp"

#include <utility>

#include "util/graphql_message.hpp"

namespace velmora::util {

HttpGraphQLClient::HttpGraphQLClient(std::shared_ptr<HttpClient> http, std::string endpoint)
    : http_(std::move(http)), endpoint_(std::move(endpoint)) {}

Result<nlohmann::json> HttpGraphQLClient::Query(const std::string& document,
                                                const nlohmann::json& variables) {
  return Execute(document, variables);
}

Result<nlohmann::json> HttpGraphQLClient::Mutate(const std::string& document,
                                                 const nlohmann::json& variables) {
  return Execute(document, variables);
}

Result<nlohmann::json> HttpGraphQLClient::Execute(const std::string& document,
                                                  const nlohmann::json& variables) {
  return GraphQLData(http_->Do(GraphQLRequest(endpoint_, document, variables)));
}

}  // namespace velmora::util
