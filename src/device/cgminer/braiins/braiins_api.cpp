#include "device/cgminer/braiins/braiins_api.hpp"

#include <memory>
#include <mutex>
#include <utility>

#include "logger/logger.hpp"

namespace velmora::device::cgminer {

namespace {

using namespace std::chrono_literals;

constexpr auto kSessionLifetime = 1800s;

// Replaces the session context with a fresh one.
std::shared_ptr<SessionContext> newSession(BraiinsState& state) {
  auto ctx = std::make_shared<SessionContext>();
  std::lock_guard lock(state.mu);
  state.ctx = ctx;
  state.cancel = [ctx] { ctx->cancelled = true; };
  return ctx;
}

// Runs one document under the current session context; a closed session fails at once.
Task<Result<Json>> sendDocument(Cgminer& c, const std::string& document, const Json* variables) {
  auto& state = c.State<BraiinsState>();
  std::shared_ptr<SessionContext> ctx;
  {
    std::lock_guard lock(state.mu);
    ctx = state.ctx;
  }
  if (ctx && ctx->cancelled.load()) co_return Fail("context canceled", ErrorKind::kCanceled);
  if (variables == nullptr) co_return co_await state.clientGraphql->Query(document, Json(nullptr));
  co_return co_await state.clientGraphql->Mutate(document, *variables);
}

// The session-aware path shared by queries and mutations.
Task<Result<Json>> sessionRequest(Cgminer& c, const std::string& document, const Json* variables) {
  if (isExpired(c)) {
    // An expired session's cookie must not travel with the new login.
    c.client->ResetCookies();
    if (auto st = co_await braiinsAuthentication(c); !st) co_return Fail(st.error());
  }
  auto answer = co_await sendDocument(c, document, variables);
  if (answer) co_return answer;
  if (answer.error().message() == "Unauthorized access") {
    LOG_ERROR("Unauthorized access, re-authenticating...");
    if (auto st = co_await braiinsAuthentication(c); !st) co_return Fail(st.error());
    answer = co_await sendDocument(c, document, variables);
    if (answer) co_return answer;
  }
  LOG_ERROR("Error when executing the request: ", answer.error());
  co_return Fail(answer.error());
}

// "version" answer on Braiins OS: {"VERSION": [{"BOSer": "bosminer-plus-tuner 0.2.0", ...}]}.
}  // namespace

BraiinsState::BraiinsState(Cgminer& c)
    : clientGraphql(c.seams.graphql ? c.seams.graphql
                                    : std::make_shared<util::HttpAsyncGraphQLClient>(
                                          c.client, "http://" + c.host + "/graphql")),
      expires(Clock::now() - std::chrono::minutes(1)) {}

bool isExpired(Cgminer& c) {
  auto& state = c.State<BraiinsState>();
  std::lock_guard lock(state.mu);
  return state.expires < Clock::now();
}

Task<Result<bool>> braiinsIsTypeFirmware(Cgminer& c) {
  auto sent = co_await c.sendReadCGminerCommand("version");
  if (!sent) {
    co_return Fail(
        Error::Wrap("braiinsIsTypeFirmware error on sendReadCGminerCommand", sent.error()));
  }
  const Json& reply = **sent;
  auto version = reply.find("VERSION");
  if (version != reply.end() && version->is_array() && !version->empty() &&
      version->front().is_object()) {
    auto boser = version->front().find("BOSer");
    if (boser != version->front().end() && boser->is_string()) co_return true;
  }
  co_return Fail("braiinsIsTypeFirmware error on find VERSION or BOSer");
}

// Answer data: {"auth": {"login": {"__typename": "AuthError", "message": "..."}}} on refusal.
Task<Status> braiinsAuthentication(Cgminer& c) {
  auto& state = c.State<BraiinsState>();
  newSession(state);
  const Json variables = {{"password", c.password}, {"username", c.username}};
  auto data = co_await state.clientGraphql->Mutate(kBraiinsAuthMutation, variables);
  if (!data) {
    LOG_ERROR("Error executing authentication mutation", data.error());
    co_return Fail(data.error());
  }
  std::string message;
  if (data->is_object()) {
    auto auth = data->find("auth");
    if (auth != data->end() && auth->is_object()) {
      auto login = auth->find("login");
      if (login != auth->end() && login->is_object()) {
        auto m = login->find("message");
        if (m != login->end() && m->is_string()) message = m->get<std::string>();
      }
    }
  }
  if (!message.empty()) {
    LOG_ERROR("Authentication error: ", message);
    co_return Fail(message);
  }
  LOG_INFO("Successfully logged in");
  std::lock_guard lock(state.mu);
  state.expires = Clock::now() + kSessionLifetime;
  co_return Ok();
}

Task<Result<Json>> braiinsGraphQLQuery(Cgminer& c, const std::string& query) {
  co_return co_await sessionRequest(c, query, nullptr);
}

Task<Result<Json>> braiinsGraphQLMutation(Cgminer& c, const std::string& mutation,
                                          const Json& variables) {
  co_return co_await sessionRequest(c, mutation, &variables);
}

}  // namespace velmora::device::cgminer
