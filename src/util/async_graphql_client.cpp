#include "util/async_graphql_client.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "util/graphql_message.hpp"

namespace velmora::util {

HttpAsyncGraphQLClient::HttpAsyncGraphQLClient(std::shared_ptr<AsyncHttpClient> http,
                                               std::string endpoint)
    : http_(std::move(http)), endpoint_(std::move(endpoint)) {}

Task<Result<nlohmann::json>> HttpAsyncGraphQLClient::Query(const std::string& document,
                                                           const nlohmann::json& variables) {
  return Execute(http_, GraphQLRequest(endpoint_, document, variables));
}

Task<Result<nlohmann::json>> HttpAsyncGraphQLClient::Mutate(const std::string& document,
                                                            const nlohmann::json& variables) {
  return Execute(http_, GraphQLRequest(endpoint_, document, variables));
}

Task<Result<nlohmann::json>> HttpAsyncGraphQLClient::Execute(std::shared_ptr<AsyncHttpClient> http,
                                                             HttpRequest request) {
  co_return GraphQLData(co_await http->Do(request));
}

}  // namespace velmora::util
