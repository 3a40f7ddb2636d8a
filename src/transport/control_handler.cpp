#include "transport/control_handler.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/store.hpp"
#include "logger/logger.hpp"
#include "util/event_loop.hpp"
#include "transport/http.hpp"
#include "util/gofmt.hpp"
#include "util/json_writer.hpp"
#include "util/text.hpp"
#include "util/worker_pool.hpp"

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

// The command as logged: every member that could be read as "config" has its "new" and
// "current" (the miner's passwords) masked, in any letter case, so no spelling slips through.
std::string MaskedCommandText(json value) {
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      if (!util::EqualFoldAscii(key, "config") || !member.is_object()) continue;
      for (auto& [inner, secret] : member.items()) {
        if (util::EqualFoldAscii(inner, "new") || util::EqualFoldAscii(inner, "current")) {
          secret = std::string(database::kSecretMask);
        }
      }
    }
  }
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

void PublishReply(const std::shared_ptr<Publisher>& client, const std::string& channel,
                  const std::string& reply) {
  if (client == nullptr) {
    LOG_ERROR("Error Publish", Error(std::string(kNoPublisher)));
    return;
  }
  if (auto s = client->Publish(channel, reply); !s) LOG_ERROR("Error Publish", s.error());
}

void PrintStdoutLine(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Restarts the miner and sends the closing reply of `action`. The restart closes the publish
// connection held until now, so a successful restart's reply waits for the new one.
void RestartAndReply(ControlHandler& h, const std::string& action) {
  if (!h.Setup) return h.publishResult(action, Fail(std::string(kNoSetup)));
  const std::shared_ptr<Publisher> held = h.GetPublisher().first;
  std::shared_ptr<Publisher> current;
  if (h.CurrentPublisher) current = h.CurrentPublisher().first;

  if (auto s = h.Setup(); !s) return h.publishResult(action, s);
  if (!h.CurrentPublisher) return h.publishResult(action, Ok());

  const std::string reply = SuccessReply(action, h.Device->GetID());
  const auto deadline = std::chrono::steady_clock::now() + h.ReplyAfterRestartWait;
  for (;;) {
    auto [client, channel] = h.CurrentPublisher();
    if (client != nullptr && client != held && client != current) {
      PublishReply(client, channel, reply);
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(kPublisherPoll, deadline - now));
  }
  LOG_ERROR("Error Publish", Error(std::string(kNoNewPublisher)));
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

  using Run = void (*)(ControlHandler&, const ControlRequest&);
  struct Route {
    std::string_view action;
    Run run;
  };
  static constexpr Route kRoutes[] = {
      {"reboot", [](ControlHandler& h, const ControlRequest&) { h.handleReboot(); }},
      {"start_mining", [](ControlHandler& h, const ControlRequest&) { h.handleStartMining(); }},
      {"stop_mining", [](ControlHandler& h, const ControlRequest&) { h.handleStopMining(); }},
      {"restart_mining", [](ControlHandler& h, const ControlRequest&) { h.handleRestartMining(); }},
      {"led_on", [](ControlHandler& h, const ControlRequest&) { h.handleLedOn(); }},
      {"led_off", [](ControlHandler& h, const ControlRequest&) { h.handleLedOff(); }},
      {"toggle_led", [](ControlHandler& h, const ControlRequest&) { h.handleToggleLed(); }},
      {"change_miner_config",
       [](ControlHandler& h, const ControlRequest& r) { h.handleChangeMinerConfig(r); }},
      {"change_overclock",
       [](ControlHandler& h, const ControlRequest& r) { h.handleChangeOverclock(r); }},
      {"get_overclock_data",
       [](ControlHandler& h, const ControlRequest&) { h.handleGetOverclockData(); }},
      {"change_password",
       [](ControlHandler& h, const ControlRequest& r) { h.handleChangePassword(r); }},
      {"change_network_config",
       [](ControlHandler& h, const ControlRequest& r) { h.handleChangeNetworkConfig(r); }},
  };
  for (const Route& route : kRoutes) {
    if (route.action != request.Action) continue;
    // The task keeps the handler alive: a restart may drop it while the command still runs.
    std::shared_ptr<ControlHandler> self = weak_from_this().lock();
    if (self == nullptr) {
      // Not owned by a shared_ptr (never so in the hub): run here rather than lose the command.
      route.run(*this, request);
      return;
    }
    util::WorkerPool::Default().Submit([self = std::move(self), run = route.run,
                                        request = std::move(request)] { run(*self, request); });
    return;
  }
  LOG_DEBUGF("Bad action %s", request.Action);
}

void ControlHandler::publishResult(const std::string& action, const Status& err) {
  const int64_t id = Device->GetID();
  std::string reply;
  if (err) {
    reply = SuccessReply(action, id);
  } else {
    LOG_ERROR("Error " + action, err.error());
    reply = FailureReply(action, err.error(), id);
  }
  auto [client, channel] = GetPublisher();
  PublishReply(client, channel, reply);
}

void ControlHandler::handleReboot() {
  publishResult("reboot", util::BlockOn(Device->RebootDevice()));
}

void ControlHandler::handleStartMining() {
  publishResult("start_mining", util::BlockOn(Device->StartMining()));
}

void ControlHandler::handleStopMining() {
  publishResult("stop_mining", util::BlockOn(Device->StopMining()));
}

void ControlHandler::handleRestartMining() {
  publishResult("restart_mining", util::BlockOn(Device->RebootMiner()));
}

void ControlHandler::handleLedOn() {
  publishResult("led_on", util::BlockOn(Device->LedOn()));
}

void ControlHandler::handleLedOff() {
  publishResult("led_off", util::BlockOn(Device->LedOff()));
}

void ControlHandler::handleToggleLed() {
  publishResult("toggle_led", util::BlockOn(Device->ToggleLed()));
}

void ControlHandler::handleChangeMinerConfig(const ControlRequest& request) {
  publishResult("change_miner_config", util::BlockOn(Device->ChangeMinerConfig(request)));
}

void ControlHandler::handleChangeOverclock(const ControlRequest& request) {
  publishResult("change_overclock", util::BlockOn(Device->ChangeOverclock(request)));
}

void ControlHandler::handleGetOverclockData() {
  const int64_t id = Device->GetID();
  auto profile = util::BlockOn(Device->GetProfileOverclocking());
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
  PublishReply(client, channel, reply);
}

void ControlHandler::handleChangePassword(const ControlRequest& request) {
  const std::string action = "change_password";
  if (auto s = util::BlockOn(Device->ChangePassword(request)); !s) return publishResult(action, s);
  const std::optional<std::string> password = ConfigText(request, "new");
  if (!password) return publishResult(action, Fail(std::string(kPasswordNotString)));
  if (auto s = database::ChangeDevicePassword(Device->GetID(), DeviceInfo.User, *password); !s) {
    return publishResult(action, s);
  }
  RestartAndReply(*this, action);
}

void ControlHandler::handleChangeNetworkConfig(const ControlRequest& request) {
  const std::string action = "change_network_config";
  if (auto s = util::BlockOn(Device->ChangeNetworkConfig(request)); !s) return publishResult(action, s);
  const std::optional<std::string> ip = ConfigText(request, "ip");
  if (!ip) return publishResult(action, Fail(std::string(kIPNotString)));
  if (*ip == Device->GetIP()) return publishResult(action, Ok());
  if (auto s = database::UpdateDeviceIP(Device->GetID(), *ip); !s) {
    PrintStdoutLine(util::SprintLine("database.UpdateDeviceIP", s.error()));
    return publishResult(action, s);
  }
  RestartAndReply(*this, action);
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
