#pragma once
// Transports that answer from a fixture folder (tests/fixtures/<family>/<model>__...): a dialer
// whose connections serve "<command>.json" to the cgminer API client, and an HTTP client that
// serves "cgi-bin__<page>" files. Both record every request.

#include <chrono>
#include <map>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/cgminer/api.hpp"
#include "device/cgminer/cgminer.hpp"
#include "util/async_graphql_client.hpp"
#include "util/async_http_client.hpp"
#include "util/result.hpp"

namespace velmora::testing {

// Absolute path of a folder under tests/fixtures/, e.g. "factory/antminer_s9__bmminer_2.0.0__01".
std::string FixturePath(std::string_view rel);

// The lighttpd error page a stock miner answers with, e.g. for "404 - Not Found".
std::string MinerErrorPage(std::string_view title);

// The file that answers `command` with the text parameter `parameter`:
// "<command>__<parameter>.json" with every character but letters, digits and '-' written as '_'
// ("ascset", "0,led,1-255": "ascset__0_led_1-255.json").
std::string FixtureParameterFile(std::string_view command, std::string_view parameter);

// A Dialer whose connections answer a cgminer request {"command":"x",...} with the bytes of
// <dir>/x.json exactly as stored (NUL included). A command without a file gets the miner's
// "Invalid command" reply.
class FixtureDialer final : public device::cgminer::Dialer {
 public:
  explicit FixtureDialer(std::string dir);

  // Opens a connection that answers from the folder (or fails with the dial error, if set).
  [[nodiscard]] Task<Result<std::unique_ptr<device::cgminer::Conn>>> Dial(
      std::string network, std::string address) override;

  // Serves `bytes` for `command` instead of its file.
  void SetReply(const std::string& command, std::string bytes);
  // Every later Dial fails with `error`; nullopt dials again.
  void SetDialError(std::optional<Error> error);
  // Raw request bytes, one entry per exchange, in order.
  [[nodiscard]] std::vector<std::string> Requests() const;
  void ClearRequests();
  // The addresses dialled, in order.
  [[nodiscard]] std::vector<std::string> Addresses() const;

  // Bytes served for a request (used by the connections).
  std::string Answer(const std::string& request);

 private:
  std::string dir_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> replies_;
  std::optional<Error> dial_error_;
  std::vector<std::string> requests_;
  std::vector<std::string> addresses_;
};

// One request as the fixture HTTP client received it.
struct SeenRequest {
  std::string method;
  std::string url;
  std::string path;  // path and query, as after the host
  std::string body;
  util::HttpHeaders headers;
  std::optional<std::chrono::milliseconds> timeout;
};

// An HTTP client that serves GET /a/b from <dir>/a__b[.json|.txt] and answers the stock miner's
// 404 page for a path without a file. Other methods are served from <dir>/<METHOD>__a__b[...]
// when there is such a file, else get the stock CGI's success answer
// {"stats":"success","code":"M000","msg":"OK!"}, unless told otherwise.
class FixtureHttpClient final : public util::AsyncHttpClient {
 public:
  // `dir` may be empty: then only what Set... installs is served.
  explicit FixtureHttpClient(std::string dir = "");

  // Records the request and answers it.
  [[nodiscard]] Task<Result<util::HttpResponse>> Do(const util::HttpRequest& request) override;

  // Answers `path` (any method) with this status and body.
  void SetResponse(const std::string& path, int status, std::string body);
  // Makes requests for `path` fail with `error`.
  void SetError(const std::string& path, Error error);
  // While set, every request gets the miner's 401 page, as with a wrong password.
  void RejectCredentials(bool reject);
  // Requests received so far, in order.
  [[nodiscard]] std::vector<SeenRequest> Requests() const;
  void ClearRequests();

 private:
  Result<util::HttpResponse> Serve(const util::HttpRequest& request);

  std::string dir_;
  mutable std::mutex mu_;
  std::map<std::string, util::HttpResponse> responses_;
  std::map<std::string, Error> errors_;
  bool reject_ = false;
  std::vector<SeenRequest> requests_;
};

// The name a GraphQL document is served under: its operation name, else its first field
// ("query Pools { ... }" -> "Pools", "{ bos { info } }" -> "bos").
std::string GraphQLOperationName(std::string_view document);

// A GraphQL client that answers an operation from <dir>/graphql__<name>.json (its "data" member,
// or the whole document when it has none), and records every call.
class FixtureGraphQLClient final : public util::AsyncGraphQLClient {
 public:
  struct Call {
    std::string name;
    std::string document;
    nlohmann::json variables;
  };
  explicit FixtureGraphQLClient(std::string dir = "");

  [[nodiscard]] Task<Result<nlohmann::json>> Query(const std::string& document,
                                                   const nlohmann::json& variables) override;
  [[nodiscard]] Task<Result<nlohmann::json>> Mutate(const std::string& document,
                                                    const nlohmann::json& variables) override;
  [[nodiscard]] std::vector<Call> Calls() const;
  void ClearCalls();

 private:
  Result<nlohmann::json> Serve(const std::string& document, const nlohmann::json& variables);

  std::string dir_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

// A driver whose network tools answer from one fixture folder: the cgminer API by command, HTTP
// (both the plain and the Digest client) by method and path, GraphQL by operation.
struct FixtureMiner {
  std::shared_ptr<device::cgminer::Cgminer> driver;
  std::shared_ptr<FixtureDialer> dialer;
  std::shared_ptr<FixtureHttpClient> http;
  std::shared_ptr<FixtureGraphQLClient> graphql;

  // The tools as a driver takes them.
  [[nodiscard]] device::cgminer::Seams seams() const { return {dialer, http, http, graphql}; }
};

// Builds a FixtureMiner for `dir` with host 127.0.0.2, port 4028, user root, password root.
// Detection has not run; the table is the one of a miner no family claimed.
FixtureMiner MakeFixtureMiner(const std::string& dir);

// As MakeFixtureMiner, but the driver is built the way the hub builds one (NewCGMinerWith), so
// detection has run over the folder's replies. Call it from a thread, not from the event loop.
FixtureMiner DetectFixtureMiner(const std::string& dir);

}  // namespace velmora::testing
