#include "device/cgminer/braiins/braiins_api.hpp"

#include <memory>
#include <mutex>
#include <utility>

#include "device/cgminer/braiins/braiins_utility.hpp"
#include "device/cgminer/utility.hpp"
#include "logger/logger.hpp"

namespace velmora::device::cgminer {

namespace {

using namespace std::chrono_literals;

constexpr auto kSessionLifetime = 1800s;
// After a reboot, stop, restart or password change the miner needs a moment before a new login.
constexpr auto kClosedSessionWait = 20s;

// Replaces the session context with a fresh one.
void newSession(BraiinsState& state) {
  auto ctx = std::make_shared<SessionContext>();
  std::lock_guard lock(state.mu);
  state.ctx = ctx;
  state.cancel = [ctx] { ctx->cancelled = true; };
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

// Logs in with a fresh session context; the caller holds the session lock.
// Answer data: {"auth": {"login": {"__typename": "AuthError", "message": "..."}}} on refusal.
Task<Status> login(Cgminer& c) {
  auto& state = c.State<BraiinsState>();
  newSession(state);
  const Json variables = {{"password", c.password}, {"username", c.username}};
  auto data = co_await state.clientGraphql->Mutate(kBraiinsAuthMutation, variables);
  if (!data) {
    LOG_ERROR("Error executing authentication mutation", data.error());
    co_return Fail(data.error());
  }
  const std::string message = TextOf(At(*data, {"auth", "login", "message"})).value_or("");
  if (!message.empty()) {
    LOG_ERROR("Authentication error: ", message);
    co_return Fail(message);
  }
  LOG_INFO("Successfully logged in");
  std::lock_guard lock(state.mu);
  state.expires = Clock::now() + kSessionLifetime;
  co_return Ok();
}

// The session-aware path shared by queries and mutations.
Task<Result<Json>> sessionRequest(Cgminer& c, const std::string& document, const Json* variables) {
  auto& state = c.State<BraiinsState>();
  auto guard = co_await state.session.Lock();
  if (isExpired(c)) {
    newSession(state);
    // An expired session's cookie must not travel with the new login.
    c.client->ResetCookies();
    if (auto st = co_await login(c); !st) co_return Fail(st.error());
  }
  auto answer = co_await sendDocument(c, document, variables);
  if (answer) co_return answer;
  if (answer.error().message() == "Unauthorized access") {
    LOG_ERROR("Unauthorized access, re-authenticating...");
    if (auto st = co_await login(c); !st) co_return Fail(st.error());
    answer = co_await sendDocument(c, document, variables);
    if (answer) co_return answer;
  }
  LOG_ERROR("Error when executing the request: ", answer.error());
  co_return Fail(answer.error());
}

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

// "version" answer on Braiins OS: {"VERSION": [{"BOSer": "bosminer-plus-tuner 0.2.0", ...}]}.
Task<Result<bool>> braiinsIsTypeFirmware(Cgminer& c) {
  auto sent = co_await c.sendReadCGminerCommand("version");
  if (!sent) {
    co_return Fail(
        Error::Wrap("braiinsIsTypeFirmware error on sendReadCGminerCommand", sent.error()));
  }
  const Json* version = Member(**sent, "VERSION");
  if (version != nullptr && version->is_array() && !version->empty() &&
      TextOf(Member(version->front(), "BOSer"))) {
    co_return true;
  }
  co_return Fail("braiinsIsTypeFirmware error on find VERSION or BOSer");
}

Task<Status> braiinsAuthentication(Cgminer& c) {
  auto guard = co_await c.State<BraiinsState>().session.Lock();
  co_return co_await login(c);
}

void braiinsCloseSession(Cgminer& c) {
  auto& state = c.State<BraiinsState>();
  std::lock_guard lock(state.mu);
  if (state.cancel) state.cancel();
  state.expires = Clock::now() + kClosedSessionWait;
}

Task<Result<Json>> braiinsGraphQLQuery(Cgminer& c, const std::string& query) {
  co_return co_await sessionRequest(c, query, nullptr);
}

Task<Result<Json>> braiinsGraphQLMutation(Cgminer& c, const std::string& mutation,
                                          const Json& variables) {
  co_return co_await sessionRequest(c, mutation, &variables);
}

// Straight through the client, with a live context of its own and no login: the model name is
// what scanning reads before any credentials are known to be right.
Task<Result<std::string>> braiinsGetDeviceType(Cgminer& c) {
  auto& state = c.State<BraiinsState>();
  auto guard = co_await state.session.Lock();
  newSession(state);
  auto data = co_await sendDocument(c, braiins_doc::kTypesDev, nullptr);
  if (!data) {
    LOG_ERROR("Error when executing the request ", data.error());
    co_return Fail(data.error());
  }
  co_return TextOf(At(*data, {"bosminer", "info", "modelName"})).value_or("");
}

Task<Result<bool>> braiinsCheckPassword(Cgminer& c) {
  auto st = co_await braiinsAuthentication(c);
  if (!st) co_return Fail(st.error());
  co_return true;
}

}  // namespace velmora::device::cgminer
