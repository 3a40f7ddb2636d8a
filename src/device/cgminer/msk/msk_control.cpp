// MSK control: actions through the REST API, and the loading gate they close for a while.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "device/cgminer/msk/msk_api.hpp"
#include "device/cgminer/utility.hpp"
#include "logger/logger.hpp"
#include "util/event_loop.hpp"
#include "util/gofmt.hpp"

namespace velmora::device::cgminer {

namespace {

// Sleeps `pause`, then opens the gate unless the driver is gone by then.
Task<void> reopenAfter(std::shared_ptr<MskGateLink> link, util::Clock* clock,
                       std::chrono::seconds pause) {
  (void)co_await clock->SleepFor(pause, nullptr);
  std::lock_guard lock(link->mu);
  if (link->gate != nullptr) link->gate->store(true);
}

const Json& configOf(const ControlRequest& r) {
  static const Json kEmpty = Json::object();
  return r.Config ? *r.Config : kEmpty;
}

// An action the miner confirms with {"message":"ok","success":true}; the confirmed action closes
// the gate. A refusal leaves the gate open and is reported, so the cloud does not hear "OK" for a
// reboot that never happens.
Task<Status> confirmedAction(Cgminer& c, const char* op, const std::string& path) {
  auto answer = co_await mskPostQuery(c, path, Json(nullptr));
  if (!answer) co_return Fail(answer.error());
  auto message = TextOf(Member(*answer, "message"));
  if (!message) co_return Fail("message not found ");
  const Json* success = Member(*answer, "success");
  if (success == nullptr || !success->is_boolean()) co_return Fail("success not found ");
  if (*message != "ok" || !success->get<bool>()) {
    co_return Fail(util::Sprintf("%s refused by the miner: message %s, success %t", op,
                                 GoQuote(*message), success->get<bool>()));
  }
  mskCloseGate(c, kMskRestartPause);
  co_return Ok();
}

// An action whose answer is not examined.
Task<Status> plainAction(Cgminer& c, const std::string& path) {
  auto answer = co_await mskPostQuery(c, path, Json(nullptr));
  if (!answer) co_return Fail(answer.error());
  co_return Ok();
}

// The pools of a "change_miner_config" command: every entry an object of texts "url", "user"
// and "pass".
Result<Json> poolsBody(const ControlRequest& r) {
  const Json* pools = Member(configOf(r), "pools");
  if (pools == nullptr || !pools->is_array()) return Fail("pools not found or not a list");
  Json list = Json::array();
  for (size_t i = 0; i < pools->size(); ++i) {
    const Json& p = (*pools)[i];
    auto url = TextOf(Member(p, "url"));
    auto user = TextOf(Member(p, "user"));
    auto pass = TextOf(Member(p, "pass"));
    if (!url || !user || !pass) {
      return Fail(
          util::Sprintf("pool %d needs the texts url, user and pass", static_cast<int64_t>(i + 1)));
    }
    list.push_back(
        Json{{"url", std::move(*url)}, {"user", std::move(*user)}, {"pass", std::move(*pass)}});
  }
  return Json{{"pools", std::move(list)}};
}

}  // namespace

void mskCloseGate(Cgminer& c, std::chrono::seconds pause) {
  MskState& state = c.State<MskState>();
  c.loadingPayload() = false;
  util::EventLoop::Default().Spawn(reopenAfter(state.link, state.clock.load(), pause));
}

Task<Status> mskRebootDevice(Cgminer& c) {
  co_return co_await confirmedAction(c, "mskRebootDevice", "/api/reboot");
}

Task<Status> mskStartMining(Cgminer& c) {
  co_return co_await confirmedAction(c, "mskStartMining", "/api/miner_resume");
}

Task<Status> mskRebootMiner(Cgminer& c) {
  co_return co_await confirmedAction(c, "mskRebootMiner", "/api/miner_restart");
}

Task<Status> mskStopMining(Cgminer& c) {
  co_return co_await plainAction(c, "/api/miner_pause");
}

Task<Status> mskLedOn(Cgminer& c) {
  co_return co_await plainAction(c, "/api/blink/start");
}

// The firmware has no toggle: the light is switched on.
Task<Status> mskToggleLed(Cgminer& c) {
  co_return co_await plainAction(c, "/api/blink/start");
}

Task<Status> mskLedOff(Cgminer& c) {
  co_return co_await plainAction(c, "/api/blink/stop");
}

Task<Status> mskChangePassword(Cgminer& c, const ControlRequest& r) {
  const Json& config = configOf(r);
  auto current = TextOf(Member(config, "current"));
  if (!current) co_return Fail("current password not found or not a text");
  auto next = TextOf(Member(config, "new"));
  if (!next) co_return Fail("new password not found or not a text");
  const Json body{{"old_password", std::move(*current)}, {"new_password", std::move(*next)}};
  auto answer = co_await mskPostQuery(c, "/api/change_password", body);
  // The session of the old password is of no use any more, whatever the miner answered.
  c.State<MskState>().isAuthenticatedMSK = false;
  if (!answer) co_return Fail(answer.error());
  co_return Ok();
}

Task<Status> mskChangeMinerConfig(Cgminer& c, const ControlRequest& r) {
  auto body = poolsBody(r);
  if (!body) co_return Fail(body.error());
  auto answer = co_await mskPostQuery(c, "/api/miner_settings", *body);
  if (!answer) co_return Fail(answer.error());
  mskCloseGate(c, kMskRestartPause);
  co_return Ok();
}

Task<Status> mskChangeNetworkConfig(Cgminer& c, const ControlRequest& r) {
  const Json& config = configOf(r);
  auto field = [&](const char* key) { return TextOf(Member(config, key)).value_or(""); };
  const std::string ip = field("ip");
  if (ip.empty()) co_return Fail("invalid or empty IP address");
  const std::string mask = field("mask");
  if (mask.empty()) co_return Fail("invalid or empty netmask");
  const std::string gateway = field("gateway");
  if (gateway.empty()) co_return Fail("invalid or empty gateway");
  const std::string dns = field("dnsservers");
  if (dns.empty()) co_return Fail("invalid or empty DNS servers");

  const auto protocol = TextOf(Member(config, "protocol"));
  const bool is_static = protocol == std::optional<std::string>("static");
  if (!is_static && protocol != std::optional<std::string>("dhcp")) {
    co_return Fail("mskChangeNetworkConfig error: invalid protocol");
  }
  Json body{{"hostname", "Antminer"}, {"nettype", "DHCP"}, {"netmask", ""},
            {"ip_address", ""},       {"gateway", ""},     {"dns_servers", ""}};
  if (is_static) {
    body = Json{{"hostname", "Antminer"}, {"nettype", "Static"}, {"netmask", mask},
                {"ip_address", ip},       {"gateway", gateway},  {"dns_servers", dns}};
  }
  auto answer = co_await mskPostQuery(c, "/api/network_conf", body);
  // A miner at a new address starts a new session there.
  if (is_static) c.State<MskState>().isAuthenticatedMSK = false;
  if (!answer) co_return Fail(answer.error());
  mskCloseGate(c, kMskNetworkPause);
  co_return Ok();
}

Task<Status> mskChangeOverclock(Cgminer&, const ControlRequest&) {
  co_return Fail("mskChangeOverclock not implemented");
}

}  // namespace velmora::device::cgminer
