#include "util/graphql_message.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "util/gofmt.hpp"

namespace velmora::util {

namespace {

// How much of an unexpected answer body an error quotes.
constexpr std::size_t kQuotedBodyBytes = 1024;

// The messages of a non-empty "errors" list joined with "; "; nullopt when there is none.
std::optional<std::string> JoinErrors(const nlohmann::json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto it = answer.find("errors");
  if (it == answer.end() || !it->is_array() || it->empty()) return std::nullopt;
  std::string text;
  for (const nlohmann::json& e : *it) {
    if (!text.empty()) text += "; ";
    auto msg = e.is_object() ? e.find("message") : e.end();
    if (msg != e.end() && msg->is_string()) {
      text += msg->get<std::string>();
    } else {
      text += e.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
  }
  return text;
}

}  // namespace

HttpRequest GraphQLRequest(const std::string& endpoint, const std::string& document,
                           const nlohmann::json& variables) {
  nlohmann::json payload = nlohmann::json::object();
  payload["query"] = document;
  // Like the usual Go clients: "variables" is left out when there are none.
  if (!variables.is_null() && !(variables.is_object() && variables.empty())) {
    payload["variables"] = variables;
  }
  HttpRequest request;
  request.method = "POST";
  request.url = endpoint;
  SetJsonBody(request, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return request;
}

Result<nlohmann::json> GraphQLData(const Result<HttpResponse>& response) {
  if (!response) return Fail(response.error());

  nlohmann::json answer = nlohmann::json::parse(response->body, nullptr, false);
  // GraphQL errors win over the status: servers answer them with 200 or with 4xx.
  if (!answer.is_discarded()) {
    if (std::optional<std::string> errors = JoinErrors(answer)) return Fail(std::move(*errors));
  }
  if (response->status < 200 || response->status > 299) {
    std::string_view body(response->body);
    return Fail(Sprintf("non-200 OK status code: %d body: %q", response->status,
                        body.substr(0, kQuotedBodyBytes)));
  }
  if (answer.is_discarded()) return Fail("decoding graphql answer: invalid JSON");
  if (!answer.is_object()) return Fail("decoding graphql answer: not a JSON object");
  auto data = answer.find("data");
  if (data == answer.end()) return nlohmann::json();
  return *data;
}

}  // namespace velmora::util
