#include "support/fixture_transport.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "device/cgminer/factory_api.hpp"
#include "support/paths.hpp"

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

  Status Write(std::string_view data) override {
    if (closed_) return Fail("write on closed connection");
    answer_ = dialer_->Answer(std::string(data));
    return Ok();
  }
  Result<size_t> Read(char* buf, size_t size) override {
    if (closed_) return Fail("read on closed connection");
    const size_t n = std::min(size, answer_.size() - offset_);
    std::copy_n(answer_.data() + offset_, n, buf);
    offset_ += n;
    return n;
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

Result<std::unique_ptr<Conn>> FixtureDialer::Dial(std::string_view, std::string_view address) {
  std::lock_guard lock(mu_);
  addresses_.emplace_back(address);
  if (dial_error_) return Fail(*dial_error_);
  return std::unique_ptr<Conn>(std::make_unique<FixtureConn>(this));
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

std::vector<std::string> FixtureDialer::Addresses() const {
  std::lock_guard lock(mu_);
  return addresses_;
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
    if (auto bytes = ReadWhole(dir_ + "/" + command + ".json")) return *bytes;
  }
  return std::string(kInvalidCommand) + '\0';
}

// ---- FixtureHttpClient

FixtureHttpClient::FixtureHttpClient(std::string dir) : dir_(std::move(dir)) {}

Result<util::HttpResponse> FixtureHttpClient::Do(const util::HttpRequest& request) {
  const std::string path = PathOf(request.url);
  const std::string bare = path.substr(0, path.find('?'));
  std::lock_guard lock(mu_);
  requests_.push_back(
      {request.method, request.url, path, request.body, request.headers, request.timeout});
  if (auto it = errors_.find(bare); it != errors_.end()) return Fail(it->second);
  if (auto it = responses_.find(bare); it != responses_.end()) return it->second;
  if (reject_) return Response(401, MinerErrorPage("401 - Unauthorized"), "text/html");
  if (request.method == "GET" || request.method.empty()) {
    // "/cgi-bin/x.cgi" -> "cgi-bin__x.cgi".
    std::string name = bare.substr(1);
    for (size_t at = name.find('/'); at != std::string::npos; at = name.find('/', at + 2)) {
      name.replace(at, 1, "__");
    }
    if (!dir_.empty() && name.find("..") == std::string::npos) {
      for (const char* ext : {"", ".json", ".txt"}) {
        if (auto body = ReadWhole(dir_ + "/" + name + ext)) {
          return Response(200, std::move(*body),
                          std::string_view(ext) == ".json" ? "application/json" : "text/plain");
        }
      }
    }
    return Response(404, MinerErrorPage("404 - Not Found"), "text/html");
  }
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

// ---- Driver wiring

void InstallFixtureTransports(Cgminer& c, std::shared_ptr<FixtureDialer> dialer,
                              std::shared_ptr<FixtureHttpClient> http) {
  c.Dialer = std::move(dialer);
  c.factoryDigestTransport = std::move(http);
  c.sendReadCGminerCommand = [&c](const std::string& command,
                                  const std::optional<device::cgminer::Json>& parameters) {
    return device::cgminer::sendReadCGminerCommandInternal(c.host, c.port, *c.Dialer,
                                                           c.timeoutRequest, command, parameters);
  };
  c.sendFactoryWriteCommand = [&c](const std::string& path, const std::string& method,
                                   const std::optional<device::cgminer::Json>& payload) {
    return device::cgminer::cgminerRequestFactory(c, path, method, payload);
  };
}

FixtureMiner MakeFixtureMiner(const std::string& dir) {
  FixtureMiner m;
  m.driver = std::make_unique<Cgminer>();
  m.driver->host = "127.0.0.2";
  m.driver->port = 4028;
  m.driver->username = "root";
  m.driver->password = "root";
  m.driver->timeoutRequest = std::chrono::seconds(5);
  m.driver->timeoutCache = std::chrono::minutes(5);
  m.dialer = std::make_shared<FixtureDialer>(dir);
  m.http = std::make_shared<FixtureHttpClient>(dir);
  InstallFixtureTransports(*m.driver, m.dialer, m.http);
  return m;
}

}  // namespace velmora::testing
