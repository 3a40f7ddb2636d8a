// Vnish control: each command is one JSON object POSTed with the bearer token; the answer is not
// examined. Malformed commands are refused before anything is sent.

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "device/cgminer/utility.hpp"
#include "device/cgminer/vnish/vnish_api.hpp"
#include "logger/logger.hpp"
#include "util/cancel.hpp"
#include "util/clock.hpp"
#include "util/event_loop.hpp"
#include "util/gofmt.hpp"
#include "util/json_writer.hpp"

namespace velmora::device::cgminer {

namespace {

using namespace std::chrono_literals;

constexpr const char* kSettingsPath = "/api/v1/settings";
// How long a static address change waits for the miner, which may already have moved.
constexpr auto kNetworkAnswerWait = 2s;
constexpr size_t kPoolsSent = 3;

Task<Status> Post(Cgminer& c, const char* path, Json body) {
  auto answer = co_await vnishPostQuery(c, path, body);
  if (!answer) co_return Fail(answer.error());
  co_return Ok();
}

// The command's "config", or an empty object.
const Json& ConfigOf(const ControlRequest& r) {
  static const Json kEmpty = Json::object();
  return r.Config && r.Config->is_object() ? *r.Config : kEmpty;
}

// A non-empty text under `key`.
std::optional<std::string> NonEmptyText(const Json& config, const char* key) {
  auto text = TextOf(Member(config, key));
  if (!text || text->empty()) return std::nullopt;
  return text;
}

// One pool entry as sent: its "url", "user" and "pass" (null when missing) and its place. A value
// of another type than text would put a structure where the miner expects a text: refused.
Result<Json> PoolToSend(const Json& entry, size_t order) {
  Json pool = Json::object();
  for (const char* key : {"url", "user", "pass"}) {
    const Json* v = Member(entry, key);
    if (v != nullptr && !v->is_string() && !v->is_null()) {
      return Fail(util::Sprintf("vnishChangeMinerConfig error: %s of pool %d is not a text", key,
                                static_cast<int64_t>(order)));
    }
    pool[key] = v == nullptr ? Json(nullptr) : *v;
  }
  pool["order"] = static_cast<int64_t>(order);
  return pool;
}

// The report of a static address change, posted by a request that may outlive the caller.
struct NetworkReport {
  std::mutex mu;
  std::optional<Result<Json>> report;  // guarded by mu
  util::CancelToken arrived;
};

Task<void> PostNetworkAlone(std::shared_ptr<VnishSession> session, Json body,
                            std::shared_ptr<NetworkReport> out) {
  // Yields first, so that the caller's wait has begun whatever the client does before suspending.
  const auto executor = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
  auto answer = co_await vnishPostSession(std::move(session), kSettingsPath, std::move(body));
  {
    std::lock_guard lock(out->mu);
    out->report = std::move(answer);
  }
  out->arrived.Cancel();
}

// Go's strings.Split at ",": every piece kept, blanks included.
std::vector<std::string> SplitAtCommas(const std::string& text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    pieces.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return pieces;
}

Task<Status> LedRequest(Cgminer& c, bool on) {
  Json body = {{"on", on}};
  co_return co_await Post(c, "/api/v1/find-miner", std::move(body));
}

}  // namespace

Task<Status> vnishRebootDevice(Cgminer& c) {
  Json body = {{"after", 0}};
  co_return co_await Post(c, "/api/v1/system/reboot", std::move(body));
}

Task<Status> vnishStartMining(Cgminer& c) {
  co_return co_await Post(c, "/api/v1/mining/resume", Json::object());
}

Task<Status> vnishStopMining(Cgminer& c) {
  co_return co_await Post(c, "/api/v1/mining/pause", Json::object());
}

Task<Status> vnishRebootMiner(Cgminer& c) {
  co_return co_await Post(c, "/api/v1/mining/restart", Json::object());
}

Task<Status> vnishLedOn(Cgminer& c) {
  co_return co_await LedRequest(c, true);
}

// The firmware has no toggle: the light is switched on, whatever its state.
Task<Status> vnishToggleLed(Cgminer& c) {
  co_return co_await LedRequest(c, true);
}

Task<Status> vnishLedOff(Cgminer& c) {
  co_return co_await LedRequest(c, false);
}

Task<Status> vnishChangePassword(Cgminer& c, const ControlRequest& r) {
  const Json& config = ConfigOf(r);
  auto current = TextOf(Member(config, "current"));
  if (!current) co_return Fail("vnishChangePassword error: the current field is missing");
  auto next = TextOf(Member(config, "new"));
  if (!next) co_return Fail("vnishChangePassword error: the new field is missing");
  Json body = {{"password", {{"current", *current}, {"pw", *next}}}};
  if (auto st = co_await Post(c, kSettingsPath, std::move(body)); !st) {
    LOG_ERROR("vnishChangePassword error ", st.error());
    co_return st;
  }
  co_return Ok();
}

Task<Status> vnishChangeMinerConfig(Cgminer& c, const ControlRequest& r) {
  const Json* entries = Member(ConfigOf(r), "pools");
  if (entries == nullptr || !entries->is_array() || entries->size() < kPoolsSent) {
    co_return Fail("vnishChangeMinerConfig error: pools must be a list of at least three pools");
  }
  Json pools = Json::array();
  for (size_t i = 0; i < kPoolsSent; ++i) {
    if (!(*entries)[i].is_object()) {
      co_return Fail(util::Sprintf("vnishChangeMinerConfig error: pool %d is not an object",
                                   static_cast<int64_t>(i)));
    }
    auto pool = PoolToSend((*entries)[i], i);
    if (!pool) co_return Fail(pool.error());
    pools.push_back(std::move(*pool));
  }
  Json body = {{"miner", {{"pools", std::move(pools)}}}};
  co_return co_await Post(c, kSettingsPath, std::move(body));
}

Task<Status> vnishChangeNetworkConfig(Cgminer& c, const ControlRequest& r) {
  const Json& config = ConfigOf(r);
  auto ip = NonEmptyText(config, "ip");
  if (!ip) co_return Fail("invalid or empty IP address");
  auto mask = NonEmptyText(config, "mask");
  if (!mask) co_return Fail("invalid or empty netmask");
  auto gateway = NonEmptyText(config, "gateway");
  if (!gateway) co_return Fail("invalid or empty gateway");
  auto dns = NonEmptyText(config, "dnsservers");
  if (!dns) co_return Fail("invalid or empty DNS servers");
  const std::string protocol = TextOf(Member(config, "protocol")).value_or("");
  if (protocol != "static" && protocol != "dhcp") {
    co_return Fail("vnishChangeNetworkConfig error: invalid protocol");
  }

  Json servers = Json::array();
  for (const std::string& server : SplitAtCommas(*dns)) servers.push_back(server);
  Json network = {{"hostname", "Antminer"},
                  {"dhcp", protocol == "dhcp"},
                  {"ipaddress", *ip},
                  {"netmask", *mask},
                  {"gateway", *gateway},
                  {"enable_network_check", true},
                  {"dnsservers", std::move(servers)}};
  Json body = {{"network", std::move(network)}};
  if (protocol == "dhcp") co_return co_await Post(c, kSettingsPath, std::move(body));

  // The miner may move to its new address before it answers: wait a little, then go on.
  auto report = std::make_shared<NetworkReport>();
  // On the loop itself, not on the caller's strand, which the request must not hold.
  util::EventLoop::Default().Spawn(
      PostNetworkAlone(c.State<VnishState>().session, std::move(body), report));
  (void)co_await util::Clock::Steady().SleepFor(kNetworkAnswerWait, &report->arrived);
  std::optional<Result<Json>> answer;
  {
    std::lock_guard lock(report->mu);
    answer = std::move(report->report);
  }
  if (!answer) {
    LOG_WARN("vnishChangeNetworkConfig: timeout reached");
    co_return Ok();
  }
  if (!*answer) co_return Fail(answer->error());
  if ((*answer)->empty()) {
    LOG_WARN("vnishChangeNetworkConfig: no response");
  } else {
    LOG_WARN("vnishChangeNetworkConfig: response received:",
             util::ToGoJson(**answer).value_or("{}"));
  }
  co_return Ok();
}

Task<Status> vnishSetProfile(Cgminer& c, const ControlRequest& r) {
  const Json* data = Member(ConfigOf(r), "data");
  if (data == nullptr || !data->is_object()) co_return Fail("the data field is missing");
  auto name = TextOf(Member(*data, "profile_name"));
  if (!name) co_return Fail("the profile_name field is missing");
  Json body = {{"miner", {{"overclock", {{"preset", *name}}}}}};
  if (auto st = co_await Post(c, kSettingsPath, std::move(body)); !st) {
    LOG_ERROR("vnishChangeOverclock error ", st.error());
    co_return st;
  }
  if (auto st = co_await c.operations().internalRebootMiner(c); !st) {
    LOG_WARN("vnishChangeOverclock error on internalRebootMiner", st.error());
  }
  co_return Ok();
}

Task<Status> vnishSetNewProfile(Cgminer& c, const ControlRequest& r) {
  const Json* data = Member(ConfigOf(r), "data");
  if (data == nullptr || !data->is_object()) co_return Fail("the data field is missing");
  auto frequency = NumberOf(Member(*data, "frequency"));
  if (!frequency) co_return Fail("the frequency field is missing");
  auto voltage = NumberOf(Member(*data, "voltage"));
  if (!voltage) co_return Fail("the voltage field is missing");
  Json globals = {{"freq", TruncToInt64(*frequency)}, {"volt", TruncToInt64(*voltage)}};
  Json body = {
      {"miner", {{"overclock", {{"globals", std::move(globals)}, {"preset", "disabled"}}}}}};
  if (auto st = co_await Post(c, kSettingsPath, std::move(body)); !st) {
    LOG_ERROR("vnishChangeOverclock error ", st.error());
    co_return st;
  }
  co_return Ok();
}

// Restarts the miner and its mining; changes no setting and never fails.
Task<Status> vnishResetSettings(Cgminer& c, const ControlRequest&) {
  if (auto st = co_await c.operations().internalRebootDevice(c); !st) {
    LOG_WARN("vnishChangeOverclock error on internalRebootDevice", st.error());
  }
  if (auto st = co_await c.operations().internalRebootMiner(c); !st) {
    LOG_WARN("vnishChangeOverclock error on internalRebootMiner", st.error());
  }
  co_return Ok();
}

Task<Status> vnishChangeOverclock(Cgminer& c, const ControlRequest& r) {
  auto command = TextOf(Member(ConfigOf(r), "command"));
  if (!command) co_return Fail("the command field is missing");
  if (*command == "set_profile") co_return co_await vnishSetProfile(c, r);
  if (*command == "set_new_profile") co_return co_await vnishSetNewProfile(c, r);
  if (*command == "reset_settings") co_return co_await vnishResetSettings(c, r);
  co_return Fail("vnishChangeOverclock");
}

}  // namespace velmora::device::cgminer
