#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "device/cgminer/avalon/avalon_api.hpp"
#include "device/cgminer/avalon/avalon_utility.hpp"
#include "device/cgminer/utility.hpp"
#include "logger/logger.hpp"
#include "util/gofmt.hpp"
#include "util/json_writer.hpp"

namespace velmora::device::cgminer {

namespace {

constexpr std::string_view kParameterSeparator = ",";
constexpr std::string_view kFormSeparator = "&";

const Json& ConfigObject(const ControlRequest& r) {
  static const Json kNone = Json::object();
  return r.Config ? *r.Config : kNone;
}

// The text under `key`, refused when it is not a text or would split the field it goes into.
Result<std::string> FieldText(const Json& config, const char* key, std::string_view separators) {
  auto text = TextOf(Member(config, key));
  if (!text) return Fail(std::string(key) + " is not a string");
  if (AvalonBreaksFields(*text, separators)) {
    return Fail(util::Sprintf("%s holds %q or a control character", key, separators));
  }
  return std::move(*text);
}

// An "ascset" whose answer must be exactly `expected`.
struct CheckedAction {
  const char* parameter;
  const char* label;     // transport failure
  const char* expected;  // "Msg"
  const char* no_text;   // "Msg" missing or not a text
  const char* other;     // "Msg" another text
};

Task<Status> RunChecked(Cgminer& c, const CheckedAction& a) {
  auto reply = co_await AvalonAscset(c, a.parameter);
  if (!reply) {
    LOG_WARNLN(a.label, reply.error());
    co_return Fail(reply.error());
  }
  auto msg = AvalonMessage(**reply);
  if (!msg) co_return Fail(msg.error());
  if (!*msg) co_return Fail(a.no_text);
  if (**msg != a.expected) co_return Fail(a.other);
  co_return Ok();
}

// An "ascset" whose answer is not read.
Task<Status> SendUnchecked(Cgminer& c, std::string parameter, const char* label) {
  auto reply = co_await AvalonAscset(c, std::move(parameter));
  if (!reply) {
    LOG_WARNLN(label, reply.error());
    co_return Fail(reply.error());
  }
  co_return Ok();
}

// Posts a form text to the miner's web interface.
Task<Status> PostForm(Cgminer& c, const char* path, std::string form, const char* label) {
  const Json payload{{"text", std::move(form)}};
  auto answer = co_await avalonWriteRequest(c, path, "POST", payload);
  if (!answer) {
    LOG_WARNLN(label, answer.error());
    co_return Fail(answer.error());
  }
  co_return Ok();
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const avalonStatus& s) {
  j = nlohmann::ordered_json::object();
  nlohmann::ordered_json& avalon = j["avalon"];
  avalon["profile_data"] = s.Avalon.ProfileData;
  avalon["currentMode"] = s.Avalon.CurrentMode;
}

Task<Status> avalonStopMining(Cgminer& c) {
  static constexpr CheckedAction kStop{
      "0,hashpower,0", "avalonStopMining error on sendReadCGminerCommand",
      "ASC 0 set info: Power off hash now ...", "MSG stoped miner not found information",
      "not Stoped mining"};
  co_return co_await RunChecked(c, kStop);
}

Task<Status> avalonLedOn(Cgminer& c) {
  static constexpr CheckedAction kOn{"0,led,1-1", "avalonLedOn error on sendReadCGminerCommand",
                                     "ASC 0 set OK", "MSG Led not found or empty",
                                     "LED not turned on"};
  co_return co_await RunChecked(c, kOn);
}

Task<Status> avalonLedOff(Cgminer& c) {
  static constexpr CheckedAction kOff{"0,led,1-0", "avalonLedOff error on sendReadCGminerCommand",
                                      "ASC 0 set OK", "MSG Led not found or empty",
                                      "LED not turned off"};
  co_return co_await RunChecked(c, kOff);
}

// The family has no toggle: the LED is switched on.
Task<Status> avalonToggleLed(Cgminer& c) {
  co_return co_await c.operations().internalLedOn(c);
}

Task<Status> avalonRebootMiner(Cgminer& c) {
  co_return co_await SendUnchecked(c, "0,reboot,0",
                                   "avalonRebootMiner error on sendReadCGminerCommand");
}

Task<Status> avalonRebootDevice(Cgminer& c) {
  co_return co_await c.operations().internalRebootMiner(c);
}

// Restarting the mining program starts mining.
Task<Status> avalonStartMining(Cgminer& c) {
  co_return co_await c.operations().internalRebootMiner(c);
}

Task<Status> avalonChangePassword(Cgminer& c, const ControlRequest& r) {
  auto pass = FieldText(ConfigObject(r), "new", kFormSeparator);
  if (!pass) co_return Fail(pass.error());
  std::string form = "passwd=" + *pass + "&confirm=" + *pass;
  co_return co_await PostForm(c, "/admin.cgi", std::move(form),
                              "avalonChangePassword error on avalonWriteQuery");
}

Task<Status> avalonChangeMinerConfig(Cgminer& c, const ControlRequest& r) {
  const Json* pools = Member(ConfigObject(r), "pools");
  if (pools == nullptr || !pools->is_array() || pools->size() < 3) {
    co_return Fail("pools is not a list of at least three pools");
  }
  std::string form;
  for (size_t i = 0; i < 3; ++i) {
    const Json& pool = (*pools)[i];
    if (!pool.is_object()) co_return Fail(util::Sprintf("pool %d is not an object", i + 1));
    const std::string n = std::to_string(i + 1);
    const std::array<std::pair<const char*, std::string>, 3> fields{
        {{"url", "pool" + n}, {"user", "worker" + n}, {"pass", "passwd" + n}}};
    for (const auto& [key, name] : fields) {
      auto value = FieldText(pool, key, kFormSeparator);
      if (!value) co_return Fail(util::Sprintf("pool %d: %s", i + 1, value.error().message()));
      if (!form.empty()) form += '&';
      form += name + "=" + *value;
    }
  }
  auto posted = co_await PostForm(c, "/cgconf.cgi", std::move(form),
                                  "avalonChangeMinerConfig error on avalonWriteQuery");
  if (!posted) co_return posted;
  auto restarted = co_await c.operations().internalRebootMiner(c);
  if (!restarted) {
    LOG_WARNLN("avalonChangeMinerConfig error on internalRebootMiner", restarted.error());
    co_return Fail(restarted.error());
  }
  co_return Ok();
}

Task<Status> avalonChangeNetworkConfig(Cgminer& c, const ControlRequest& r) {
  constexpr const char* kLabel = "avalonChangeNetworkConfig error on sendReadCGminerCommand";
  const Json& config = ConfigObject(r);
  auto protocol = TextOf(Member(config, "protocol"));
  if (protocol && *protocol == "dhcp") co_return co_await SendUnchecked(c, "0,ip,d", kLabel);
  if (!protocol || *protocol != "static") {
    co_return Fail("avalonChangeNetworkConfig error: invalid protocol");
  }
  // Every value is checked before the first command, so a refused change leaves nothing half set.
  std::array<std::string, 4> values;
  const std::array<const char*, 4> keys{"ip", "mask", "gateway", "dnsservers"};
  for (size_t i = 0; i < keys.size(); ++i) {
    auto value = FieldText(config, keys[i], kParameterSeparator);
    if (!value) co_return Fail(value.error());
    values[i] = std::move(*value);
  }
  const auto& [ip, mask, gateway, servers] = values;
  std::string address_parameter = "0,ip,s," + ip + ", " + mask + ", " + gateway;
  auto address = co_await SendUnchecked(c, std::move(address_parameter), kLabel);
  if (!address) co_return address;
  std::string dns_parameter = "0,dns, " + servers;
  auto dns = co_await SendUnchecked(c, std::move(dns_parameter), kLabel);
  if (!dns) co_return dns;
  if (ip != c.host) {
    auto restarted = co_await c.operations().internalRebootMiner(c);
    if (!restarted) {
      LOG_WARNLN("avalonChangeNetworkConfig error on internalRebootMiner", restarted.error());
    }
  }
  co_return Ok();
}

// "Msg":"... WORKMODE[1] ..."
Task<Result<std::string>> avalonGetOperatingMode(Cgminer& c) {
  auto reply = co_await AvalonAscset(c, "0,255");
  if (!reply) {
    LOG_WARNLN("avalonGetProfileOverclocking error on sendReadCGminerCommand", reply.error());
    co_return Fail(reply.error());
  }
  auto answer = AvalonMessage(**reply);
  if (!answer) co_return Fail(answer.error());
  if (!*answer) co_return Fail("MSG WORKMODE not found or empty");
  const std::string& msg = **answer;
  constexpr std::string_view kOpen = "WORKMODE[";
  const size_t open = msg.find(kOpen);
  if (open == std::string::npos) co_return Fail("WORKMODE not found in the answer");
  const size_t start = open + kOpen.size();
  if (msg.find(']', start) == std::string::npos) co_return Fail("WORKMODE is not closed");
  if (msg.compare(start, 2, "0]") == 0) co_return std::string("normal mode");
  co_return std::string("performance mode");
}

Task<Result<std::string>> avalonGetProfileOverclocking(Cgminer& c) {
  auto mode = co_await avalonGetOperatingMode(c);
  if (!mode) {
    LOG_WARNLN("avalonGetOperatingMode error:", mode.error());
    co_return Fail(mode.error());
  }
  avalonStatus status;
  status.Avalon.CurrentMode = std::move(*mode);
  co_return util::ToGoJson(nlohmann::ordered_json(status));
}

Task<Status> avalonChangeOverclock(Cgminer& c, const ControlRequest& r) {
  const Json* data = Member(ConfigObject(r), "data");
  if (data == nullptr || !data->is_object()) co_return Fail("the data field is missing");
  auto name = TextOf(Member(*data, "profile_name"));
  if (!name) co_return Fail("the profile_name field is missing");
  std::string parameter;
  if (*name == "normal") {
    parameter = "0,0";
  } else if (*name == "performance") {
    parameter = "0,1";
  } else {
    co_return Fail("avalonChangeOperatingMode");
  }
  auto sent = co_await SendUnchecked(c, std::move(parameter),
                                     "avalonChangeOverclock error on sendReadCGminerCommand");
  if (!sent) co_return sent;
  auto restarted = co_await c.operations().internalRebootMiner(c);
  if (!restarted) {
    LOG_WARNLN("avalonChangeOverclock error on internalRebootMiner", restarted.error());
  }
  co_return Ok();
}

}  // namespace velmora::device::cgminer
