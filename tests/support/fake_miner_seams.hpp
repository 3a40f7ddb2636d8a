#pragma once
// In-memory stand-ins for a driver's three network seams (cgminer API dialer, HTTP client,
// GraphQL client). They answer from scripts, send nothing over the network, and record every
// exchange in one shared journal so tests can check the order of requests across seams.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/cgminer/api.hpp"
#include "util/async_graphql_client.hpp"
#include "util/async_http_client.hpp"
#include "util/result.hpp"

namespace velmora::testing {

// Exchanges in arrival order: "tcp <command>", "http <METHOD> <path>", "graphql query|mutation".
class ExchangeJournal {
 public:
  void Add(std::string entry);
  [[nodiscard]] std::vector<std::string> Entries() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

// A cgminer API dialer. The script gets the decoded request object and returns the raw reply
// bytes, or nullopt to reset the connection instead of answering.
class FakeDialer final : public device::cgminer::Dialer {
 public:
  using Script = std::function<std::optional<std::string>(const nlohmann::json& request)>;

  explicit FakeDialer(Script script, std::shared_ptr<ExchangeJournal> journal = nullptr);
  [[nodiscard]] Task<Result<std::unique_ptr<device::cgminer::Conn>>> Dial(
      std::string network, std::string address) override;

  // Replaces the script for later connections.
  void SetScript(Script script);
  // Decoded requests, in order.
  [[nodiscard]] std::vector<nlohmann::json> Requests() const;
  // The addresses dialled, in order.
  [[nodiscard]] std::vector<std::string> Addresses() const;
  void Clear();

 private:
  friend class FakeConn;
  std::optional<std::string> Answer(const std::string& raw);

  mutable std::mutex mu_;
  Script script_;
  std::shared_ptr<ExchangeJournal> journal_;
  std::vector<nlohmann::json> requests_;
  std::vector<std::string> addresses_;
};

// Script helper: answers commands from a table of command -> reply text; any other command
// resets the connection.
FakeDialer::Script ReplyTable(std::vector<std::pair<std::string, std::string>> replies);

// An HTTP client answering from a handler.
class FakeHttpClient final : public util::AsyncHttpClient {
 public:
  using Handler = std::function<Result<util::HttpResponse>(const util::HttpRequest&)>;

  explicit FakeHttpClient(Handler handler, std::shared_ptr<ExchangeJournal> journal = nullptr);
  [[nodiscard]] Task<Result<util::HttpResponse>> Do(const util::HttpRequest& request) override;
  void ResetCookies() override;

  // Replaces the handler for later requests.
  void SetHandler(Handler handler);
  [[nodiscard]] std::vector<util::HttpRequest> Requests() const;
  [[nodiscard]] int ResetCount() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  Handler handler_;
  std::shared_ptr<ExchangeJournal> journal_;
  std::vector<util::HttpRequest> requests_;
  int resets_ = 0;
};

// Path part of an absolute URL ("http://host/a/b?c" -> "/a/b?c").
std::string UrlPath(std::string_view url);
// A response with a status and a body.
util::HttpResponse Answer(int status, std::string body);
// Handler that fails every request as a transport error.
FakeHttpClient::Handler RefuseAll();

// A GraphQL client answering from a handler; `mutation` tells the two calls apart.
class FakeGraphQLClient final : public util::AsyncGraphQLClient {
 public:
  struct Call {
    bool mutation = false;
    std::string document;
    nlohmann::json variables;
  };
  using Handler = std::function<Result<nlohmann::json>(const Call&)>;

  explicit FakeGraphQLClient(Handler handler, std::shared_ptr<ExchangeJournal> journal = nullptr);
  [[nodiscard]] Task<Result<nlohmann::json>> Query(const std::string& document,
                                                   const nlohmann::json& variables) override;
  [[nodiscard]] Task<Result<nlohmann::json>> Mutate(const std::string& document,
                                                    const nlohmann::json& variables) override;

  void SetHandler(Handler handler);
  [[nodiscard]] std::vector<Call> Calls() const;
  void Clear();

 private:
  Result<nlohmann::json> Run(Call call);

  mutable std::mutex mu_;
  Handler handler_;
  std::shared_ptr<ExchangeJournal> journal_;
  std::vector<Call> calls_;
};

}  // namespace velmora::testing
