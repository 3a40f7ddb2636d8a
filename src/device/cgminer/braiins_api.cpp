#include "device/cgminer/braiins_api.hpp"

#include <memory>
#include <mutex>
#include <utility>

#include "logger/logger.hpp"

namespace velmora::device::cgminer {

namespace {

using namespace std::chrono_literals;

constexpr auto kSessionLifetime = 1800s;

// Replaces the session context with a fresh one.
std::shared_ptr<SessionContext> newSession(Cgminer& c) {
  auto ctx = std::make_shared<SessionContext>();
  std::lock_guard lock(c.mu);
  c.ctx = ctx;
  c.cancel = [ctx] { ctx->cancelled = true; };
  return ctx;
}

// Runs one document under the current session context; a closed session fails at once.
Result<Json> sendDocument(Cgminer& c, const std::string& document, const Json* variables) {
  std::shared_ptr<SessionContext> ctx;
  {
    std::lock_guard lock(c.mu);
    ctx = c.ctx;
  }
  if (ctx && ctx->cancelled.load()) return Fail("context canceled", ErrorKind::kCanceled);
  if (variables == nullptr) return c.clientGraphql->Query(document, Json(nullptr));
  return c.clientGraphql->Mutate(document, *variables);
}

// The session-aware path shared by queries and mutations.
Result<Json> sessionRequest(Cgminer& c, const std::string& document, const Json* variables) {
  if (c.isExpired()) {
    // An expired session's cookie must not travel with the new login.
    c.client->ResetCookies();
    if (auto st = braiinsAuthentication(c); !st) return Fail(st.error());
  }
  auto answer = sendDocument(c, document, variables);
  if (answer) return answer;
  if (answer.error().message() == "Unauthorized access") {
    LOG_ERROR("Unauthorized access, re-authenticating...");
    if (auto st = braiinsAuthentication(c); !st) return Fail(st.error());
    answer = sendDocument(c, document, variables);
    if (answer) return answer;
  }
  LOG_ERROR("Error when executing the request: ", answer.error());
  return Fail(answer.error());
}

}  // namespace

// "version" answer on Braiins OS: {"VERSION": [{"BOSer": "bosminer-plus-tuner 0.2.0", ...}]}.
Result<bool> braiinsIsTypeFirmware(Cgminer& c) {
  auto reply = c.sendReadCGminerCommand("version", std::nullopt);
  if (!reply) {
    return Fail(
        Error::Wrap("braiinsIsTypeFirmware error on sendReadCGminerCommand", reply.error()));
  }
  auto version = reply->find("VERSION");
  if (version != reply->end() && version->is_array() && !version->empty() &&
      version->front().is_object()) {
    auto boser = version->front().find("BOSer");
    if (boser != version->front().end() && boser->is_string()) return true;
  }
  return Fail("braiinsIsTypeFirmware error on find VERSION or BOSer");
}

// Answer data: {"auth": {"login": {"__typename": "AuthError", "message": "..."}}} on refusal.
Status braiinsAuthentication(Cgminer& c) {
  newSession(c);
  const Json variables = {{"password", c.password}, {"username", c.username}};
  auto data = c.clientGraphql->Mutate(kBraiinsAuthMutation, variables);
  if (!data) {
    LOG_ERROR("Error executing authentication mutation", data.error());
    return Fail(data.error());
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
    return Fail(message);
  }
  LOG_INFO("Successfully logged in");
  std::lock_guard lock(c.mu);
  c.expires = Clock::now() + kSessionLifetime;
  return Ok();
}

Result<Json> braiinsGraphQLQuery(Cgminer& c, const std::string& query) {
  return sessionRequest(c, query, nullptr);
}

Result<Json> braiinsGraphQLMutation(Cgminer& c, const std::string& mutation,
                                    const Json& variables) {
  return sessionRequest(c, mutation, &variables);
}

}  // namespace velmora::device::cgminer
