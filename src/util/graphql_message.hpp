#pragma once
// The GraphQL message over HTTP, shared by the blocking and the coroutine clients: the POST that
// carries a document, and the reading of its answer.

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "util/http_client.hpp"
#include "util/result.hpp"

namespace velmora::util {

// A POST to `endpoint` of {"query": document, "variables": variables} as JSON; "variables" is
// left out when null or empty.
[[nodiscard]] HttpRequest GraphQLRequest(const std::string& endpoint, const std::string& document,
                                         const nlohmann::json& variables);

// The answer's "data" member (null when absent). GraphQL "errors" become one Error whose text is
// the messages joined with "; " (a single error's text is exactly its message); a transport error
// passes unchanged.
[[nodiscard]] Result<nlohmann::json> GraphQLData(const Result<HttpResponse>& response);

}  // namespace velmora::util
