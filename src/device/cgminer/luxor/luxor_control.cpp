// LuxOS control: session commands for reboot, curtailment, LED, network and profiles; plain
// commands for the pools.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "device/cgminer/luxor/luxor_api.hpp"
#include "device/cgminer/utility.hpp"
#include "logger/logger.hpp"
#include "util/gofmt.hpp"
#include "util/json_writer.hpp"

namespace velmora::device::cgminer {

namespace {

constexpr size_t kPools = 3;

// LuxOS splits a command's parameter at commas, so a value holding one would add a field.
bool HoldsComma(std::string_view s) {
  return s.find(',') != std::string_view::npos;
}

// One session command with the command's own parameter, if any.
Task<Result<JsonRef>> Session(Cgminer& c, const char* command, std::string parameter = "") {
  std::optional<Json> configs;
  if (!parameter.empty()) configs = Json{{"parameter", std::move(parameter)}};
  co_return co_await luxorWritableCommand(c, command, std::move(configs));
}

std::string ReplyText(const Result<JsonRef>& reply) {
  if (!reply) return "";
  return util::ToGoJson(**reply).value_or(std::string());
}

// A number in its shortest decimal form without an exponent: 13.5, 13, 0.0001.
std::string ShortestDecimal(double v) {
  std::array<char, 400> buf{};
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  return std::string(buf.data(), r.ptr);
}

// An LED command; `lit` is the state the LED is in afterwards.
Task<Status> Led(Cgminer& c, const char* op, const char* parameter, bool lit) {
  auto reply = co_await Session(c, "ledset", parameter);
  if (!reply) {
    LOG_ERROR(std::string(op) + " error on ledset ", reply.error());
    co_return Fail(reply.error());
  }
  c.ledStatus() = lit;
  co_return Ok();
}

// Curtailment: "wakeup" starts mining, "sleep" stops it.
Task<Status> Curtail(Cgminer& c, const char* op, const char* parameter) {
  auto reply = co_await Session(c, "curtail", parameter);
  if (!reply) LOG_ERROR(std::string(op) + " error on curtail ", reply.error());
  LOG_DEBUG(std::string(op) + " board", ReplyText(reply));
  if (!reply) co_return Fail(reply.error());
  co_return Ok();
}

// The profile fields of a "change_overclock" command.
struct ProfileData {
  std::string name;
  int64_t frequency = 0;
  double voltage = 0;
  const Json* data = nullptr;
};

Result<ProfileData> ReadProfile(const ControlRequest& r, bool with_values) {
  const Json* data = r.Config ? Member(*r.Config, "data") : nullptr;
  if (data == nullptr || !data->is_object()) return Fail("the data field is missing");
  ProfileData p;
  p.data = data;
  auto name = TextOf(Member(*data, "profile_name"));
  if (!name) return Fail("the profile_name field is missing");
  if (HoldsComma(*name)) return Fail("the profile_name field must not contain a comma");
  p.name = std::move(*name);
  if (!with_values) return p;
  auto frequency = NumberOf(Member(*data, "frequency"));
  if (!frequency) return Fail("the frequency field is missing");
  p.frequency = TruncToInt64(*frequency);
  auto voltage = NumberOf(Member(*data, "voltage"));
  if (!voltage) return Fail("the voltage field is missing");
  p.voltage = *voltage;
  return p;
}

// Sends a profile command, then restarts the mining program when asked to.
Task<Status> ProfileCommand(Cgminer& c, const char* command, std::string parameter, bool restart) {
  auto reply = co_await Session(c, command, std::move(parameter));
  if (!reply) {
    LOG_ERROR("luxorChangeOverclock error ", reply.error());
    co_return Fail(reply.error());
  }
  if (!restart) co_return Ok();
  // The profile is in place; a failed restart only delays it taking effect.
  if (auto restarted = co_await c.operations().internalRebootMiner(c); !restarted) {
    LOG_WARN("luxorChangeOverclock error on internalRebootMiner", restarted.error());
  }
  co_return Ok();
}

// "voltage_N" of set_new_profile_freq: "*" when absent, the number, or empty for anything else.
std::string OptionalVoltage(const Json& data, const char* key) {
  const Json* v = Member(data, key);
  if (v == nullptr) return "*";
  if (auto n = NumberOf(v)) return ShortestDecimal(*n);
  return "";
}

}  // namespace

Task<Status> luxorRebootDevice(Cgminer& c) {
  auto reply = co_await Session(c, "rebootdevice");
  if (!reply) {
    LOG_ERROR("luxorRebootDevice error on rebootdevice ", reply.error());
    co_return Fail(reply.error());
  }
  co_return Ok();
}

Task<Status> luxorStartMining(Cgminer& c) {
  co_return co_await Curtail(c, "luxorStartMining", "wakeup");
}

Task<Status> luxorStopMining(Cgminer& c) {
  co_return co_await Curtail(c, "luxorStopMining", "sleep");
}

Task<Status> luxorRebootMiner(Cgminer& c) {
  auto reply = co_await Session(c, "resetminer");
  if (!reply) LOG_ERROR("luxorRebootMiner error on resetminer ", reply.error());
  LOG_DEBUG("luxorRebootMiner ", ReplyText(reply));
  if (!reply) co_return Fail(reply.error());
  co_return Ok();
}

Task<Status> luxorToggleLed(Cgminer& c) {
  co_return co_await Led(c, "luxorToggleLed", "red,blink", true);
}

Task<Status> luxorLedOn(Cgminer& c) {
  co_return co_await Led(c, "luxorLedOn", "red,on", true);
}

Task<Status> luxorLedOff(Cgminer& c) {
  co_return co_await Led(c, "luxorLedOff", "red,off", false);
}

Task<Status> luxorChangePassword(Cgminer&, const ControlRequest&) {
  co_return Fail("luxorChangePassword not implemented for this device type");
}

// Replaces the first three pools: "removepool" 2, 1, 0, then "addpool" url,user,pass,0 for each.
Task<Status> luxorChangeMinerConfig(Cgminer& c, const ControlRequest& r) {
  const Json* pools = r.Config ? Member(*r.Config, "pools") : nullptr;
  if (pools == nullptr || !pools->is_array()) co_return Fail("the pools field is missing");
  if (pools->size() < kPools) co_return Fail("at least three pools are needed");
  std::array<std::string, kPools> added;
  for (size_t i = 0; i < kPools; ++i) {
    const Json& pool = (*pools)[i];
    std::array<std::string, 3> values;
    const std::array<const char*, 3> keys = {"url", "user", "pass"};
    for (size_t k = 0; k < keys.size(); ++k) {
      auto text = TextOf(Member(pool, keys[k]));
      if (!text) {
        co_return Fail(util::Sprintf("pool %d: the %s field is missing", i + 1, keys[k]));
      }
      if (HoldsComma(*text)) {
        co_return Fail(
            util::Sprintf("pool %d: the %s field must not contain a comma", i + 1, keys[k]));
      }
      values[k] = std::move(*text);
    }
    added[i] = values[0] + "," + values[1] + "," + values[2] + ",0";
  }

  // Replies are not looked at, and a failed step does not stop the next one.
  auto send = [&c](const char* command, std::string parameter) -> Task<void> {
    Json params{{"parameter", std::move(parameter)}};
    auto reply = co_await c.sendReadCGminerCommand(command, std::move(params));
    if (!reply) {
      LOG_ERROR(std::string("luxorChangeMinerConfig error on ") + command + " ", reply.error());
    }
  };
  const std::array<const char*, kPools> positions = {"2", "1", "0"};
  for (const char* position : positions) co_await send("removepool", position);
  for (auto& parameter : added) co_await send("addpool", std::move(parameter));
  co_return Ok();
}

Task<Status> luxorChangeNetworkConfig(Cgminer& c, const ControlRequest& r) {
  const Json* protocol = r.Config ? Member(*r.Config, "protocol") : nullptr;
  const std::string kind = TextOf(protocol).value_or("");
  std::string parameter;
  if (kind == "static") {
    std::array<std::string, 4> values;
    const std::array<const char*, 4> keys = {"ip", "mask", "gateway", "dnsservers"};
    for (size_t k = 0; k < keys.size(); ++k) {
      auto text = TextOf(Member(*r.Config, keys[k]));
      if (!text) co_return Fail(std::string(keys[k]) + " is not a string");
      values[k] = std::move(*text);
    }
    // The DNS list keeps its servers apart with ";" inside the one parameter field.
    std::replace(values[3].begin(), values[3].end(), ',', ';');
    for (size_t k = 0; k < 3; ++k) {
      if (HoldsComma(values[k])) co_return Fail(std::string(keys[k]) + " must not contain a comma");
    }
    parameter = util::Sprintf(
        "dhcp=false,hostname=Antminer,ipaddress=%s,netmask=%s,gateway=%s,dnsservers=%s", values[0],
        values[1], values[2], values[3]);
  } else if (kind == "dhcp") {
    parameter = "dhcp=true";
  } else {
    co_return Fail("unsupported protocol");
  }
  auto reply = co_await Session(c, "netset", std::move(parameter));
  if (!reply) {
    LOG_ERROR("luxorChangeNetworkConfig error ", reply.error());
    co_return Fail(reply.error());
  }
  co_return Ok();
}

Task<Status> luxorChangeOverclock(Cgminer& c, const ControlRequest& r) {
  auto command = r.Config ? TextOf(Member(*r.Config, "command")) : std::nullopt;
  if (!command) co_return Fail("the command field is missing");
  if (*command == "set_profile") co_return co_await luxorSetProfile(c, r);
  if (*command == "removal_profile") co_return co_await luxorRemoveProfile(c, r);
  if (*command == "set_new_profile") co_return co_await luxorSetNewProfile(c, r);
  if (*command == "set_new_profile_freq") co_return co_await luxorSetNewProfileFreq(c, r);
  co_return Fail("unknown command");
}

Task<Status> luxorSetProfile(Cgminer& c, const ControlRequest& r) {
  auto p = ReadProfile(r, false);
  if (!p) co_return Fail(p.error());
  co_return co_await ProfileCommand(c, "profileset", p->name, false);
}

Task<Status> luxorRemoveProfile(Cgminer& c, const ControlRequest& r) {
  auto p = ReadProfile(r, false);
  if (!p) co_return Fail(p.error());
  co_return co_await ProfileCommand(c, "profilerem", p->name, true);
}

Task<Status> luxorSetNewProfile(Cgminer& c, const ControlRequest& r) {
  auto p = ReadProfile(r, true);
  if (!p) co_return Fail(p.error());
  std::string parameter =
      p->name + ", " + std::to_string(p->frequency) + ", " + ShortestDecimal(p->voltage);
  co_return co_await ProfileCommand(c, "profilenew", std::move(parameter), true);
}

Task<Status> luxorSetNewProfileFreq(Cgminer& c, const ControlRequest& r) {
  auto p = ReadProfile(r, true);
  if (!p) co_return Fail(p.error());
  std::string parameter =
      util::Sprintf("%s,%d,%.1f,%s,%s,%s", p->name, p->frequency, p->voltage,
                    OptionalVoltage(*p->data, "voltage_0"), OptionalVoltage(*p->data, "voltage_1"),
                    OptionalVoltage(*p->data, "voltage_2"));
  co_return co_await ProfileCommand(c, "profilenew", std::move(parameter), true);
}

}  // namespace velmora::device::cgminer
