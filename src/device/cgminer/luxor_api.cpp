#include "device/cgminer/luxor_api.hpp"

#include <cstdio>
#include <utility>

#include "logger/logger.hpp"
#include "util/json_writer.hpp"

namespace velmora::device::cgminer {

namespace {

constexpr const char* kSendStep = "luxorWritableCommand error on sendReadCGminerCommand";

void PrintLine(const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

// Reply of "logon": {"SESSION": [{"SessionID": "..."}], "STATUS": [...]}. A reply without a
// "SESSION" member means another session holds the miner; "kill" ends it before a new logon.
Result<Json> logon(Cgminer& c) {
  auto send = [&](const char* command) -> Result<Json> {
    auto reply = c.sendReadCGminerCommand(command, std::nullopt);
    if (!reply) {
      LOG_ERROR(std::string(kSendStep) + " ", reply.error());
      return Fail(Error::Wrap(kSendStep, reply.error()));
    }
    return reply;
  };
  auto reply = send("logon");
  if (!reply) return reply;
  auto session = reply->find("SESSION");
  if (session == reply->end() || session->is_null()) {
    if (auto killed = send("kill"); !killed) return Fail(killed.error());
    reply = send("logon");
  }
  return reply;
}

}  // namespace

// "version" answer on LuxOS: {"VERSION": [{"LUXminer": "2024.5.1", "BMMiner": "...", ...}]}.
Result<bool> luxorIsTypeFirmware(Cgminer& c) {
  auto reply = c.sendReadCGminerCommand("version", std::nullopt);
  if (!reply) {
    return Fail(Error::Wrap("luxorGetTypeFirmware error on sendReadCGminerCommand", reply.error()));
  }
  auto version = reply->find("VERSION");
  if (version != reply->end() && version->is_array() && !version->empty() &&
      version->front().is_object()) {
    auto lux = version->front().find("LUXminer");
    if (lux != version->front().end() && lux->is_string()) return true;
  }
  return Fail("luxorGetTypeFirmware error on find VERSION or LUXminer");
}

Result<Json> luxorWritableCommand(Cgminer& c, const std::string& command,
                                  const std::optional<Json>& configs) {
  auto reply = logon(c);
  if (!reply) return Fail(reply.error());

  auto session = reply->find("SESSION");
  if (session == reply->end() || !session->is_array() || session->empty() ||
      !session->front().is_object()) {
    LOG_ERROR("luxorWritableCommand error on logon problem");
    return Fail("luxorWritableCommand error on logon problem");
  }
  auto id = session->front().find("SessionID");
  if (id == session->front().end() || !id->is_string()) {
    LOG_ERROR("luxorWritableCommand error on logon problem find sessionID");
    return Fail("luxorWritableCommand error on logon problem find sessionID");
  }
  const std::string sessionID = id->get<std::string>();

  Json params = configs && configs->is_object() ? *configs : Json::object();
  if (auto p = params.find("parameter"); p != params.end() && p->is_string()) {
    *p = sessionID + "," + p->get<std::string>();
  } else {
    params["parameter"] = sessionID;
  }

  auto result = c.sendReadCGminerCommand(command, params);
  if (!result) {
    PrintLine(std::string(kSendStep) + " " + result.error().message());
    LOG_ERROR(std::string(kSendStep) + " ", result.error());
    return Fail(Error::Wrap(std::string(kSendStep) + command + " ", result.error()));
  }
  PrintLine(util::ToGoJson(*result).value_or(std::string()));

  if (auto off = c.sendReadCGminerCommand("logoff", Json{{"parameter", sessionID}}); !off) {
    LOG_ERROR("luxorWritableCommand error on logoff ", off.error());
  }
  return result;
}

}  // namespace velmora::device::cgminer
