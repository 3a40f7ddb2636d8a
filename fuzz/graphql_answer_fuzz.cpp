// GraphQL answers: the reading of the HTTP answer (status from the first input byte, body the
// rest), directly and through the coroutine client over a transport that answers with it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "util/async_graphql_client.hpp"
#include "util/graphql_message.hpp"

namespace vu = velmora::util;
namespace vf = velmora::fuzz;
using nlohmann::json;

namespace {

constexpr int kStatuses[] = {200, 204, 299, 301, 400, 401, 404, 500, 502, 0, 199, 300};

// Non-empty "errors" list of a parsed answer.
bool HasErrors(const json& answer) {
  if (!answer.is_object()) return false;
  auto it = answer.find("errors");
  return it != answer.end() && it->is_array() && !it->empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vf::Quiet();
  if (size == 0) return 0;
  vu::HttpResponse response;
  response.status = kStatuses[data[0] % std::size(kStatuses)];
  response.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);

  const json answer = json::parse(response.body, nullptr, false);
  auto got = vu::GraphQLData(response);
  if (got) {
    if (response.status < 200 || response.status > 299) vf::Broken("a failed status passed");
    if (answer.is_discarded() || !answer.is_object()) vf::Broken("a non-object answer passed");
    if (HasErrors(answer)) vf::Broken("an answer with errors passed");
    const json want = answer.contains("data") ? answer["data"] : json();
    if (*got != want) vf::Broken("the data read is not the answer's data");
  }

  auto http = std::make_shared<vf::ReplyHttp>(response.body);
  vu::HttpAsyncGraphQLClient client(http, "http://127.0.0.1/graphql");
  auto queried = vf::RunTask(client.Query("{ fuzz }", json()));
  if (response.status == 200) {
    if (queried.has_value() != got.has_value()) vf::Broken("the client and the reading disagree");
    if (queried && *queried != *got) vf::Broken("the client read other data");
  }
  return 0;
}
