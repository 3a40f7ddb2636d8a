#include "transport/control_handler.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/store.hpp"
#include "logger/logger.hpp"
#include "transport/http.hpp"
#include "util/blocking.hpp"
#include "util/clock.hpp"
#include "util/event_loop.hpp"
#include "util/gofmt.hpp"
#include "util/json_writer.hpp"
#include "util/secrets.hpp"
#include "util/text.hpp"

namespace velmora::transport {

namespace {

using device::interfaces::ControlRequest;
using json = nlohmann::json;

constexpr std::string_view kPasswordNotString = "password is not a string";
constexpr std::string_view kIPNotString = "ip is not a string";
constexpr std::string_view kNoPublisher = "no publish connection";
constexpr std::string_view kNoNewPublisher = "no new publish connection after the restart";
constexpr std::string_view kNoSetup = "no restart operation";
// How often the closing reply of a restarting command looks for the new publish connection.
constexpr std::chrono::milliseconds kPublisherPoll{100};

// A text as the inside of a JSON string literal (Go's escaping, without the quotes).
std::string JsonStringContent(std::string_view s) {
  std::string quoted = util::JsonQuote(s);
  return quoted.substr(1, quoted.size() - 2);
}

// Fills `request` from a decoded value the way the JSON reader fills the record: keys matched
// without regard to letter case, null leaves a field as it is, a field of the wrong kind is
// skipped and reported (the first such error), a value that is not an object fills nothing.
Status DecodeRequest(const json& value, ControlRequest& request) {
  if (!value.is_object()) {
    return Fail("json: cannot unmarshal " + std::string(util::JsonKindName(value)) +
                " into Go value of type interfaces.ControlRequest");
  }
  std::optional<Error> first;
  if (const json* action = util::FindKeyFold(value, "action");
      action != nullptr && !action->is_null()) {
    if (action->is_string()) {
      request.Action = action->get<std::string>();
    } else {
      first = Error("json: cannot unmarshal " + std::string(util::JsonKindName(*action)) +
                    " into Go struct field ControlRequest.action of type string");
    }
  }
  if (const json* config = util::FindKeyFold(value, "config");
      config != nullptr && !config->is_null()) {
    if (config->is_object()) {
      request.Config = *config;
    } else if (!first) {
      first = Error("json: cannot unmarshal " + std::string(util::JsonKindName(*config)) +
                    " into Go struct field ControlRequest.config of type map[string]interface {}");
    }
  }
  if (first) return Fail(*first);
  return Ok();
}

// The command as logged, its secrets masked by the one rule (a password command's settings whole,
// every pool password, in any letter case).
std::string MaskedCommandText(json value) {
  util::MaskSecrets(value);
  auto text = util::ToGoJson(value);
  return text ? *text : std::string();
}

// The text value of `key` in the command's "config", if it is one.
std::optional<std::string> ConfigText(const ControlRequest& request, std::string_view key) {
  if (!request.Config || !request.Config->is_object()) return std::nullopt;
  auto it = request.Config->find(key);
  if (it == request.Config->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string SuccessReply(std::string_view action, int64_t id) {
  const std::string a = JsonStringContent(action);
  return util::Sprintf("{\"%s\": \"OK\", \"replyToId\": \"%d\"}", a, id);
}

std::string FailureReply(std::string_view action, const Error& err, int64_t id) {
  const std::string a = JsonStringContent(action);
  return util::Sprintf("{\"%s\": \"Error %s: %v\", \"replyToId\": \"%d\"}", a, a,
                       JsonStringContent(err.message()), id);
}

Task<void> PublishReply(std::shared_ptr<Publisher> client, std::string channel, std::string reply) {
  if (client == nullptr) {
    LOG_ERROR("Error Publish", Error(std::string(kNoPublisher)));
    co_return;
  }
  if (auto s = co_await client->Publish(std::move(channel), std::move(reply)); !s) {
    LOG_ERROR("Error Publish", s.error());
  }
}

void PrintStdoutLine(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Restarts the miner and sends the closing reply of `action`. The restart closes the publish
// connection held until now, so a successful restart's reply waits for the new one.
// `outcome` is what the closing reply reports once the restart is done.
Task<void> RestartAndReply(ControlHandler& h, std::string action, Status outcome = Ok()) {
  if (!h.Setup) co_return co_await h.publishResult(action, Fail(std::string(kNoSetup)));
  const std::shared_ptr<Publisher> held = h.GetPublisher().first;
  std::shared_ptr<Publisher> current;
  if (h.CurrentPublisher) current = h.CurrentPublisher().first;

  if (auto s = co_await h.Setup(); !s) co_return co_await h.publishResult(action, s);
  if (!h.CurrentPublisher) co_return co_await h.publishResult(action, outcome);

  const std::string reply = outcome ? SuccessReply(action, h.Device->GetID())
                                    : FailureReply(action, outcome.error(), h.Device->GetID());
  util::Clock& clock = *h.clock;
  const auto deadline = clock.Now() + h.ReplyAfterRestartWait;
  for (;;) {
    auto [client, channel] = h.CurrentPublisher();
    if (client != nullptr && client != held && client != current) {
      co_return co_await PublishReply(client, channel, reply);
    }
    const auto now = clock.Now();
    if (now >= deadline) break;
    (void)co_await clock.SleepUntil(std::min(now + kPublisherPoll, deadline), nullptr);
  }
  LOG_ERROR("Error Publish", Error(std::string(kNoNewPublisher)));
}

// Runs one command, keeping its handler alive while it does.
Task<void> KeepAlive(std::shared_ptr<ControlHandler> h,
                     Task<void> (*run)(std::shared_ptr<ControlHandler>, ControlRequest),
                     ControlRequest request) {
  co_await run(h, std::move(request));
}

}  // namespace

void PublishHandler::OnConnect(const ConnectEvent& e) {
  LOG_DEBUGF("PublishHandler Connected to ws server with ID %s", e.client);
}

void PublishHandler::OnError(const std::string& message) {
  LOG_DEBUGF("PublishHandler Error: %s", message);
}

void PublishHandler::OnDisconnect(const DisconnectEvent& e) {
  LOG_DEBUGF("PublishHandler Disconnected from ws server: %s", e.reason);
}

void ControlHandler::SetPublisher(std::shared_ptr<Publisher> client, std::string channel) {
  std::lock_guard lock(mu);
  PublishClient = std::move(client);
  PublishChannel = std::move(channel);
}

std::pair<std::shared_ptr<Publisher>, std::string> ControlHandler::GetPublisher() const {
  std::lock_guard lock(mu);
  return {PublishClient, PublishChannel};
}

void ControlHandler::OnConnect(const ConnectEvent& e) {
  LOG_DEBUGF("ControlHandler Connected to ws server with ID %s", e.client);
}

void ControlHandler::OnError(const std::string& message) {
  LOG_DEBUGF("ControlHandler Error: %s", message);
}

void ControlHandler::OnDisconnect(const DisconnectEvent& e) {
  LOG_DEBUGF("ControlHandler Disconnected from ws server: %s", e.reason);
}

void ControlHandler::OnSubscribeSuccess(const SubscribeSuccessEvent& e) {
  LOG_DEBUGF("ControlHandler Subscribed on channel %s, resubscribed: %v, recovered: %v",
             MaskChannel(e.channel), e.resubscribed, e.recovered);
}

void ControlHandler::OnSubscribeError(const SubscribeErrorEvent& e) {
  LOG_DEBUGF("ControlHandler Subscribed on channel %s failed, error: %s", MaskChannel(e.channel),
             e.error);
}

void ControlHandler::OnPublish(const std::string& data) {
  auto value = util::ParseGoJson(data);
  if (!value) {
    LOG_DEBUG(value.error());
    return;
  }
  if (value->is_null()) return;
  ControlRequest request;
  if (auto s = DecodeRequest(*value, request); !s) LOG_DEBUG(s.error());
  LOG_DEBUGF("ControlHandler received command %s", MaskedCommandText(*value));

  using Run = Task<void> (*)(std::shared_ptr<ControlHandler>, ControlRequest);
  struct Route {
    std::string_view action;
    Run run;
  };
  // Each runs as a task of its own that keeps the handler alive: a restart may drop the handler
  // while the command still runs.
  static constexpr auto kRoutes = std::to_array<Route>({
      {"reboot",
       [](std::shared_ptr<ControlHandler> h, ControlRequest) { return h->handleReboot(); }},
      {"start_mining",
       [](std::shared_ptr<ControlHandler> h, ControlRequest) { return h->handleStartMining(); }},
      {"stop_mining",
       [](std::shared_ptr<ControlHandler> h, ControlRequest) { return h->handleStopMining(); }},
      {"restart_mining",
       [](std::shared_ptr<ControlHandler> h, ControlRequest) { return h->handleRestartMining(); }},
      {"led_on",
       [](std::shared_ptr<ControlHandler> h, ControlRequest) { return h->handleLedOn(); }},
      {"led_off",
       [](std::shared_ptr<ControlHandler> h, ControlRequest) { return h->handleLedOff(); }},
      {"toggle_led",
       [](std::shared_ptr<ControlHandler> h, ControlRequest) { return h->handleToggleLed(); }},
      {"change_miner_config",
       [](std::shared_ptr<ControlHandler> h, ControlRequest r) {
         return h->handleChangeMinerConfig(std::move(r));
       }},
      {"change_overclock", [](std::shared_ptr<ControlHandler> h,
                              ControlRequest r) { return h->handleChangeOverclock(std::move(r)); }},
      {"get_overclock_data", [](std::shared_ptr<ControlHandler> h,
                                ControlRequest) { return h->handleGetOverclockData(); }},
      {"change_password", [](std::shared_ptr<ControlHandler> h,
                             ControlRequest r) { return h->handleChangePassword(std::move(r)); }},
      {"change_network_config",
       [](std::shared_ptr<ControlHandler> h, ControlRequest r) {
         return h->handleChangeNetworkConfig(std::move(r));
       }},
  });
  for (const Route& route : kRoutes) {
    if (route.action != request.Action) continue;
    util::EventLoop::Default().Spawn(KeepAlive(shared_from_this(), route.run, std::move(request)));
    return;
  }
  LOG_DEBUGF("Bad action %s", request.Action);
}

Task<void> ControlHandler::publishResult(std::string action, Status err) {
  const int64_t id = Device->GetID();
  std::string reply;
  if (err) {
    reply = SuccessReply(action, id);
  } else {
    LOG_ERROR("Error " + action, err.error());
    reply = FailureReply(action, err.error(), id);
  }
  auto [client, channel] = GetPublisher();
  co_await PublishReply(client, channel, reply);
}

Task<void> ControlHandler::handleReboot() {
  co_await publishResult("reboot", co_await Device->RebootDevice());
}

Task<void> ControlHandler::handleStartMining() {
  co_await publishResult("start_mining", co_await Device->StartMining());
}

Task<void> ControlHandler::handleStopMining() {
  co_await publishResult("stop_mining", co_await Device->StopMining());
}

Task<void> ControlHandler::handleRestartMining() {
  co_await publishResult("restart_mining", co_await Device->RebootMiner());
}

Task<void> ControlHandler::handleLedOn() {
  co_await publishResult("led_on", co_await Device->LedOn());
}

Task<void> ControlHandler::handleLedOff() {
  co_await publishResult("led_off", co_await Device->LedOff());
}

Task<void> ControlHandler::handleToggleLed() {
  co_await publishResult("toggle_led", co_await Device->ToggleLed());
}

Task<void> ControlHandler::handleChangeMinerConfig(ControlRequest request) {
  co_await publishResult("change_miner_config", co_await Device->ChangeMinerConfig(request));
}

Task<void> ControlHandler::handleChangeOverclock(ControlRequest request) {
  co_await publishResult("change_overclock", co_await Device->ChangeOverclock(request));
}

Task<void> ControlHandler::handleGetOverclockData() {
  const int64_t id = Device->GetID();
  auto profile = co_await Device->GetProfileOverclocking();
  std::string reply;
  if (profile) {
    reply = util::Sprintf(
        "{\"get_overclock_data\": \"OK\", \"profile\": \"%s\", \"replyToId\": \"%d\"}",
        JsonStringContent(*profile), id);
  } else {
    LOG_ERROR(util::Sprintf("Error %s", "get_Overclock_data"), profile.error());
    reply = util::Sprintf(
        "{\"get_overclock_data\": \"Error get_overclock_data: %v\", \"replyToId\": \"%d\"}",
        JsonStringContent(profile.error().message()), id);
  }
  auto [client, channel] = GetPublisher();
  co_await PublishReply(client, channel, reply);
}

Task<void> ControlHandler::handleChangePassword(ControlRequest request) {
  const std::string action = "change_password";
  // Checked before the miner is touched: a password the hub cannot store must not be set.
  const std::optional<std::string> password = ConfigText(request, "new");
  if (!password) co_return co_await publishResult(action, Fail(std::string(kPasswordNotString)));
  if (auto s = co_await Device->ChangePassword(request); !s) {
    co_return co_await publishResult(action, s);
  }
  // The miner has the new password now; losing it here would lose the miner.
  const int64_t id = Device->GetID();
  Status stored = Ok();
  auto wait = PasswordStoreRetryWait;
  for (int attempt = 1;; ++attempt) {
    stored = co_await util::OffLoop(
        [&] { return database::ChangeDevicePassword(id, DeviceInfo.User, *password); });
    if (stored || attempt >= PasswordStoreAttempts) break;
    (void)co_await clock->SleepFor(wait, nullptr);
    wait *= 2;
  }
  if (stored) co_return co_await RestartAndReply(*this, action);

  const Error partial(
      "the password was changed on the miner but could not be stored (" + stored.error().message() +
      "); the hub uses the new password until it is stored, and a restart of the hub before "
      "then loses it");
  LOG_ERRORF("change_password: miner %d: %s", id, partial.message());
  if (!KeepCredentials) co_return co_await publishResult(action, Fail(partial));
  KeepCredentials(DeviceInfo.User, *password);
  co_await RestartAndReply(*this, action, Fail(partial));
}

Task<void> ControlHandler::handleChangeNetworkConfig(ControlRequest request) {
  const std::string action = "change_network_config";
  if (auto s = co_await Device->ChangeNetworkConfig(request); !s) {
    co_return co_await publishResult(action, s);
  }
  const std::optional<std::string> ip = ConfigText(request, "ip");
  if (!ip) co_return co_await publishResult(action, Fail(std::string(kIPNotString)));
  if (*ip == Device->GetIP()) co_return co_await publishResult(action, Ok());
  const int64_t id = Device->GetID();
  auto stored = co_await util::OffLoop([&] { return database::UpdateDeviceIP(id, *ip); });
  if (!stored) {
    PrintStdoutLine(util::SprintLine("database.UpdateDeviceIP", stored.error()));
    co_return co_await publishResult(action, stored);
  }
  co_await RestartAndReply(*this, action);
}

std::shared_ptr<RealtimeClient> NewPublishClient(std::shared_ptr<PublishHandler> handler,
                                                 const std::string& token,
                                                 RealtimeOptions options) {
  auto client = std::make_shared<RealtimeClient>(CloudWsURL(), token, std::move(options));
  // The handler has no state and holds no client, so owning it here makes no cycle.
  client->OnConnect([handler](const ConnectEvent& e) { handler->OnConnect(e); });
  client->OnDisconnect([handler](const DisconnectEvent& e) { handler->OnDisconnect(e); });
  client->OnError([handler](const std::string& message) { handler->OnError(message); });
  return client;
}

std::shared_ptr<RealtimeClient> NewControlClient(std::shared_ptr<ControlHandler> handler,
                                                 const std::string& token,
                                                 RealtimeOptions options) {
  auto client = std::make_shared<RealtimeClient>(CloudWsURL(), token, std::move(options));
  // Weak: the handler holds publish connections and belongs to the command routine; the client
  // must not keep it (or, through it, a connection) alive.
  std::weak_ptr<ControlHandler> weak = handler;
  client->OnConnect([weak](const ConnectEvent& e) {
    if (auto h = weak.lock()) h->OnConnect(e);
  });
  client->OnDisconnect([weak](const DisconnectEvent& e) {
    if (auto h = weak.lock()) h->OnDisconnect(e);
  });
  client->OnError([weak](const std::string& message) {
    if (auto h = weak.lock()) h->OnError(message);
  });
  return client;
}

}  // namespace velmora::transport
