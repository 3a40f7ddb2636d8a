#pragma once
// Transports that answer from a fixture folder (tests/fixtures/<family>/<model>__...): a dialer
// whose connections serve "<command>.json" to the cgminer API client, and an HTTP client that
// serves "cgi-bin__<page>" files. Both record every request.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/cgminer/api.hpp"
#include "device/cgminer/cgminer.hpp"
#include "util/http_client.hpp"
#include "util/result.hpp"

namespace velmora::testing {

// Absolute path of a folder under tests/fixtures/, e.g. "factory/antminer_s9__bmminer_2.0.0__01".
std::string FixturePath(std::string_view rel);

// The lighttpd error page a stock miner answers with, e.g. for "404 - Not Found".
std::string MinerErrorPage(std::string_view title);

// A Dialer whose connections answer a cgminer request {"command":"x",...} with the bytes of
// <dir>/x.json exactly as stored (NUL included). A command without a file gets the miner's
// "Invalid command" reply.
class FixtureDialer final : public device::cgminer::Dialer {
 public:
  explicit FixtureDialer(std::string dir);

  // Opens a connection that answers from the folder (or fails with the dial error, if set).
  [[nodiscard]] Result<std::unique_ptr<device::cgminer::Conn>> Dial(
      std::string_view network, std::string_view address) override;

  // Serves `bytes` for `command` instead of its file.
  void SetReply(const std::string& command, std::string bytes);
  // Every later Dial fails with `error`; nullopt dials again.
  void SetDialError(std::optional<Error> error);
  // Raw request bytes, one entry per exchange, in order.
  [[nodiscard]] std::vector<std::string> Requests() const;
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

// An HttpClient that serves GET /cgi-bin/<page> from <dir>/cgi-bin__<page>[.json|.txt] and
// answers the miner's 404 page for a page without a file. Other methods get the stock CGI's
// success answer {"stats":"success","code":"M000","msg":"OK!"} unless told otherwise.
class FixtureHttpClient final : public util::HttpClient {
 public:
  // `dir` may be empty: then only what Set... installs is served.
  explicit FixtureHttpClient(std::string dir = "");

  // Records the request and answers it.
  [[nodiscard]] Result<util::HttpResponse> Do(const util::HttpRequest& request) override;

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
  std::string dir_;
  mutable std::mutex mu_;
  std::map<std::string, util::HttpResponse> responses_;
  std::map<std::string, Error> errors_;
  bool reject_ = false;
  std::vector<SeenRequest> requests_;
};

// A bare driver whose transports answer from one fixture folder: sendReadCGminerCommand runs the
// real cgminer client over a FixtureDialer, sendFactoryWriteCommand runs cgminerRequestFactory
// over a FixtureHttpClient. The operation slots stay empty.
struct FixtureMiner {
  std::unique_ptr<device::cgminer::Cgminer> driver;
  std::shared_ptr<FixtureDialer> dialer;
  std::shared_ptr<FixtureHttpClient> http;
};

// Builds a FixtureMiner for `dir` with host 127.0.0.2, port 4028, user root, password root.
FixtureMiner MakeFixtureMiner(const std::string& dir);

// Installs the two stock transports of `c` over the given fakes.
void InstallFixtureTransports(device::cgminer::Cgminer& c, std::shared_ptr<FixtureDialer> dialer,
                              std::shared_ptr<FixtureHttpClient> http);

}  // namespace velmora::testing
