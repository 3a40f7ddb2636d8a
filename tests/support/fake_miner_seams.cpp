#include "support/fake_miner_seams.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace velmora::testing {

using device::cgminer::Conn;
using device::cgminer::Deadline;
using nlohmann::json;

void ExchangeJournal::Add(std::string entry) {
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(entry));
}

std::vector<std::string> ExchangeJournal::Entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

void ExchangeJournal::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

// One connection: collects what is written, answers on the first read.
class FakeConn final : public Conn {
 public:
  explicit FakeConn(FakeDialer& dialer) : dialer_(dialer) {}

  Task<Status> Write(std::string data) override {
    if (closed_) co_return Fail("use of closed network connection");
    written_.append(data);
    co_return Ok();
  }
  Task<Result<size_t>> Read(char* buf, size_t size) override {
    if (closed_) co_return Fail("use of closed network connection");
    if (!answered_) {
      answered_ = true;
      auto reply = dialer_.Answer(written_);
      if (!reply) co_return Fail("read tcp: connection reset by peer");
      pending_ = std::move(*reply);
    }
    const size_t n = std::min(size, pending_.size() - offset_);
    std::memcpy(buf, pending_.data() + offset_, n);
    offset_ += n;
    co_return n;
  }
  Status SetDeadline(Deadline) override { return Ok(); }
  Status Close() override {
    if (closed_) return Fail("use of closed network connection");
    closed_ = true;
    return Ok();
  }

 private:
  FakeDialer& dialer_;
  std::string written_;
  std::string pending_;
  size_t offset_ = 0;
  bool answered_ = false;
  bool closed_ = false;
};

FakeDialer::FakeDialer(Script script, std::shared_ptr<ExchangeJournal> journal)
    : script_(std::move(script)), journal_(std::move(journal)) {}

Task<Result<std::unique_ptr<Conn>>> FakeDialer::Dial(std::string, std::string address) {
  {
    std::lock_guard lock(mu_);
    addresses_.emplace_back(address);
  }
  co_return std::unique_ptr<Conn>(std::make_unique<FakeConn>(*this));
}

std::optional<std::string> FakeDialer::Answer(const std::string& raw) {
  json request = json::parse(raw, nullptr, false);
  Script script;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    script = script_;
  }
  if (journal_) {
    journal_->Add("tcp " + (request.is_object() && request.contains("command")
                                ? request["command"].get<std::string>()
                                : std::string("?")));
  }
  return script ? script(request) : std::nullopt;
}

void FakeDialer::SetScript(Script script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

std::vector<json> FakeDialer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::string> FakeDialer::Addresses() const {
  std::lock_guard lock(mu_);
  return addresses_;
}

void FakeDialer::Clear() {
  std::lock_guard lock(mu_);
  requests_.clear();
  addresses_.clear();
}

FakeDialer::Script ReplyTable(std::vector<std::pair<std::string, std::string>> replies) {
  return [replies = std::move(replies)](const json& request) -> std::optional<std::string> {
    const std::string command = request.value("command", "");
    for (const auto& [c, reply] : replies) {
      if (c == command) return reply;
    }
    return std::nullopt;
  };
}

FakeHttpClient::FakeHttpClient(Handler handler, std::shared_ptr<ExchangeJournal> journal)
    : handler_(std::move(handler)), journal_(std::move(journal)) {}

Task<Result<util::HttpResponse>> FakeHttpClient::Do(const util::HttpRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    handler = handler_;
  }
  if (journal_) journal_->Add("http " + request.method + " " + UrlPath(request.url));
  if (!handler) co_return Fail(request.method + " \"" + request.url + "\": no handler");
  co_return handler(request);
}

void FakeHttpClient::ResetCookies() {
  std::lock_guard lock(mu_);
  ++resets_;
}

void FakeHttpClient::SetHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

std::vector<util::HttpRequest> FakeHttpClient::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int FakeHttpClient::ResetCount() const {
  std::lock_guard lock(mu_);
  return resets_;
}

void FakeHttpClient::Clear() {
  std::lock_guard lock(mu_);
  requests_.clear();
  resets_ = 0;
}

std::string UrlPath(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  auto slash = url.find('/', scheme + 3);
  if (slash == std::string_view::npos) return "/";
  return std::string(url.substr(slash));
}

util::HttpResponse Answer(int status, std::string body) {
  util::HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

FakeHttpClient::Handler RefuseAll() {
  return [](const util::HttpRequest& request) -> Result<util::HttpResponse> {
    return Fail(request.method + " \"" + request.url + "\": connection refused");
  };
}

FakeGraphQLClient::FakeGraphQLClient(Handler handler, std::shared_ptr<ExchangeJournal> journal)
    : handler_(std::move(handler)), journal_(std::move(journal)) {}

Task<Result<json>> FakeGraphQLClient::Query(const std::string& document, const json& variables) {
  co_return Run({false, document, variables});
}

Task<Result<json>> FakeGraphQLClient::Mutate(const std::string& document, const json& variables) {
  co_return Run({true, document, variables});
}

Result<json> FakeGraphQLClient::Run(Call call) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    handler = handler_;
  }
  if (journal_) journal_->Add(call.mutation ? "graphql mutation" : "graphql query");
  if (!handler) return Fail("no handler");
  return handler(call);
}

void FakeGraphQLClient::SetHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

std::vector<FakeGraphQLClient::Call> FakeGraphQLClient::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void FakeGraphQLClient::Clear() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

}  // namespace velmora::testing
