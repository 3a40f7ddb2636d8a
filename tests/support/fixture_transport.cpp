#include "support/fixture_transport.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "device/cgminer/factory/factory_api.hpp"
#include "support/paths.hpp"
#include "util/event_loop.hpp"

namespace velmora::testing {

namespace {

using device::cgminer::Cgminer;
using device::cgminer::Conn;
using device::cgminer::Deadline;

std::optional<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

constexpr const char* kInvalidCommand =
    R"({"STATUS":[{"STATUS":"E","When":1700000000,"Code":14,"Msg":"Invalid command",)"
    R"("Description":"cgminer 1.0.0"}],"id":1})";

// One exchange: the request is taken on write, the answer read back until it runs out.
class FixtureConn final : public Conn {
 public:
  explicit FixtureConn(FixtureDialer* dialer) : dialer_(dialer) {}

  Task<Status> Write(std::string data) override {
    if (closed_) co_return Fail("write on closed connection");
    answer_ = dialer_->Answer(data);
    co_return Ok();
  }
  Task<Result<size_t>> Read(char* buf, size_t size) override {
    if (closed_) co_return Fail("read on closed connection");
    const size_t n = std::min(size, answer_.size() - offset_);
    std::copy_n(answer_.data() + offset_, n, buf);
    offset_ += n;
    co_return n;
  }
  Status SetDeadline(Deadline) override { return Ok(); }
  Status Close() override {
    if (closed_) return Fail("close on closed connection");
    closed_ = true;
    return Ok();
  }

 private:
  FixtureDialer* dialer_;
  std::string answer_;
  size_t offset_ = 0;
  bool closed_ = false;
};

// "http://host/path?q" -> "/path?q".
std::string PathOf(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  const size_t slash = url.find('/', start);
  return slash == std::string::npos ? "/" : url.substr(slash);
}

util::HttpResponse Response(int status, std::string body, const char* content_type) {
  util::HttpResponse r;
  r.status = status;
  r.headers = {{"Content-Type", content_type}};
  r.body = std::move(body);
  return r;
}

}  // namespace

std::string FixturePath(std::string_view rel) {
  return SourcePath("tests/fixtures/" + std::string(rel));
}

std::string MinerErrorPage(std::string_view title) {
  const std::string t(title);
  return "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>\n"
         "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\"\n"
         "         \"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n"
         "<html xmlns=\"http://www.w3.org/1999/xhtml\" xml:lang=\"en\" lang=\"en\">\n"
         " <head>\n"
         "  <title>" +
         t +
         "</title>\n"
         " </head>\n"
         " <body>\n"
         "  <h1>" +
         t +
         "</h1>\n"
         " </body>\n"
         "</html>\n";
}

// ---- FixtureDialer

FixtureDialer::FixtureDialer(std::string dir) : dir_(std::move(dir)) {}

Task<Result<std::unique_ptr<Conn>>> FixtureDialer::Dial(std::string, std::string address) {
  std::lock_guard lock(mu_);
  addresses_.emplace_back(address);
  if (dial_error_) co_return Fail(*dial_error_);
  co_return std::unique_ptr<Conn>(std::make_unique<FixtureConn>(this));
}

void FixtureDialer::SetReply(const std::string& command, std::string bytes) {
  std::lock_guard lock(mu_);
  replies_[command] = std::move(bytes);
}

void FixtureDialer::SetDialError(std::optional<Error> error) {
  std::lock_guard lock(mu_);
  dial_error_ = std::move(error);
}

std::vector<std::string> FixtureDialer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FixtureDialer::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

std::vector<std::string> FixtureDialer::Addresses() const {
  std::lock_guard lock(mu_);
  return addresses_;
}

std::string FixtureParameterFile(std::string_view command, std::string_view parameter) {
  std::string name = std::string(command) + "__";
  for (char c : parameter) {
    name += std::isalnum(static_cast<unsigned char>(c)) || c == '-' ? c : '_';
  }
  return name + ".json";
}

std::string FixtureDialer::Answer(const std::string& request) {
  std::string command;
  auto j = nlohmann::json::parse(request, nullptr, false);
  if (j.is_object() && j.contains("command") && j["command"].is_string()) {
    command = j["command"].get<std::string>();
  }
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    if (auto it = replies_.find(command); it != replies_.end()) return it->second;
  }
  // Only plain command names map to files.
  const bool plain = !command.empty() && std::all_of(command.begin(), command.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
  if (plain && !dir_.empty()) {
    // A request with a text parameter is served from <command>__<parameter>.json first.
    if (j.contains("parameter") && j["parameter"].is_string()) {
      const std::string file = FixtureParameterFile(command, j["parameter"].get<std::string>());
      if (auto bytes = ReadWhole(dir_ + "/" + file)) return *bytes;
    }
    if (auto bytes = ReadWhole(dir_ + "/" + command + ".json")) return *bytes;
  }
  return std::string(kInvalidCommand) + '\0';
}

// ---- FixtureHttpClient

FixtureHttpClient::FixtureHttpClient(std::string dir) : dir_(std::move(dir)) {}

Task<Result<util::HttpResponse>> FixtureHttpClient::Do(const util::HttpRequest& request) {
  co_return Serve(request);
}

Result<util::HttpResponse> FixtureHttpClient::Serve(const util::HttpRequest& request) {
  const std::string path = PathOf(request.url);
  const std::string bare = path.substr(0, path.find('?'));
  std::lock_guard lock(mu_);
  requests_.push_back(
      {request.method, request.url, path, request.body, request.headers, request.timeout});
  if (auto it = errors_.find(bare); it != errors_.end()) return Fail(it->second);
  if (auto it = responses_.find(bare); it != responses_.end()) return it->second;
  if (reject_) return Response(401, MinerErrorPage("401 - Unauthorized"), "text/html");
  const bool get = request.method == "GET" || request.method.empty();
  // "/cgi-bin/x.cgi" -> "cgi-bin__x.cgi"; other methods than GET: "POST__cgi-bin__x.cgi".
  std::string name = bare.substr(1);
  for (size_t at = name.find('/'); at != std::string::npos; at = name.find('/', at + 2)) {
    name.replace(at, 1, "__");
  }
  if (!get) name = request.method + "__" + name;
  if (!dir_.empty() && name.find("..") == std::string::npos) {
    for (const char* ext : {"", ".json", ".txt"}) {
      if (auto body = ReadWhole(dir_ + "/" + name + ext)) {
        return Response(200, std::move(*body),
                        std::string_view(ext) == ".json" ? "application/json" : "text/plain");
      }
    }
  }
  if (get) return Response(404, MinerErrorPage("404 - Not Found"), "text/html");
  return Response(200, R"({"stats":"success","code":"M000","msg":"OK!"})", "application/json");
}

void FixtureHttpClient::SetResponse(const std::string& path, int status, std::string body) {
  std::lock_guard lock(mu_);
  responses_[path] = Response(status, std::move(body), "application/json");
}

void FixtureHttpClient::SetError(const std::string& path, Error error) {
  std::lock_guard lock(mu_);
  errors_.insert_or_assign(path, std::move(error));
}

void FixtureHttpClient::RejectCredentials(bool reject) {
  std::lock_guard lock(mu_);
  reject_ = reject;
}

std::vector<SeenRequest> FixtureHttpClient::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FixtureHttpClient::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

// ---- FixtureGraphQLClient

FixtureGraphQLClient::FixtureGraphQLClient(std::string dir) : dir_(std::move(dir)) {}

std::string GraphQLOperationName(std::string_view document) {
  // "query Name(...) {...}" names itself; "{ a { ... } }" and "mutation ($x: ...) { b ...}" are
  // named after their first field.
  auto word_at = [&](size_t i) {
    while (i < document.size() && (std::isspace(static_cast<unsigned char>(document[i])) != 0)) ++i;
    size_t end = i;
    while (end < document.size() &&
           (std::isalnum(static_cast<unsigned char>(document[end])) != 0 || document[end] == '_'))
      ++end;
    return std::pair{std::string(document.substr(i, end - i)), end};
  };
  auto [first, after] = word_at(0);
  if (first == "query" || first == "mutation") {
    auto [name, rest] = word_at(after);
    if (!name.empty()) return name;
    after = rest;
  }
  const size_t brace = document.find('{', after == 0 ? 0 : after);
  if (brace == std::string_view::npos) return "";
  return word_at(brace + 1).first;
}

Task<Result<nlohmann::json>> FixtureGraphQLClient::Query(const std::string& document,
                                                         const nlohmann::json& variables) {
  co_return Serve(document, variables);
}

Task<Result<nlohmann::json>> FixtureGraphQLClient::Mutate(const std::string& document,
                                                          const nlohmann::json& variables) {
  co_return Serve(document, variables);
}

Result<nlohmann::json> FixtureGraphQLClient::Serve(const std::string& document,
                                                   const nlohmann::json& variables) {
  const std::string name = GraphQLOperationName(document);
  {
    std::lock_guard lock(mu_);
    calls_.push_back({name, document, variables});
  }
  if (dir_.empty() || name.empty()) return Fail("no fixture for graphql operation " + name);
  auto body = ReadWhole(dir_ + "/graphql__" + name + ".json");
  if (!body) return Fail("no fixture for graphql operation " + name);
  auto answer = nlohmann::json::parse(*body, nullptr, false);
  if (answer.is_discarded()) return Fail("fixture graphql__" + name + ".json is not JSON");
  if (answer.is_object() && answer.contains("data")) return answer["data"];
  return answer;
}

std::vector<FixtureGraphQLClient::Call> FixtureGraphQLClient::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void FixtureGraphQLClient::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

// ---- Driver wiring

FixtureMiner MakeFixtureMiner(const std::string& dir) {
  using namespace std::chrono_literals;
  FixtureMiner m;
  m.dialer = std::make_shared<FixtureDialer>(dir);
  m.http = std::make_shared<FixtureHttpClient>(dir);
  m.graphql = std::make_shared<FixtureGraphQLClient>(dir);
  m.driver = std::make_shared<Cgminer>("127.0.0.2", 4028, "root", "root", 5s, 5min, m.seams());
  return m;
}

FixtureMiner DetectFixtureMiner(const std::string& dir) {
  using namespace std::chrono_literals;
  FixtureMiner m = MakeFixtureMiner(dir);
  m.driver = util::BlockOn(
      device::cgminer::NewCGMinerWith("127.0.0.2", 4028, "root", "root", 5s, 5min, m.seams()));
  return m;
}

}  // namespace velmora::testing
