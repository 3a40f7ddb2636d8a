#include "device/cgminer/avalon_api.hpp"

#include <utility>

#include "logger/logger.hpp"
#include "util/json_writer.hpp"

namespace velmora::device::cgminer {

// "version" answer on Avalon: {"VERSION": [{"PROD": "AvalonMiner 1246", "MAC": "...", ...}]}.
Result<bool> avalonIsTypeFirmware(Cgminer& c) {
  auto reply = c.sendReadCGminerCommand("version", std::nullopt);
  if (!reply) {
    return Fail(Error::Wrap("avalonIsTypeFirmware error on sendReadCGminerCommand", reply.error()));
  }
  auto version = reply->find("VERSION");
  if (version == reply->end() || !version->is_array()) {
    return Fail("avalonIsTypeFirmware error: VERSION not found or empty");
  }
  if (version->empty() || !version->front().is_object()) {
    return Fail("avalonIsTypeFirmware error: VERSION array not found or empty");
  }
  auto prod = version->front().find("PROD");
  if (prod == version->front().end() || !prod->is_string()) {
    return Fail("avalonIsTypeFirmware error: PROD not found or empty");
  }
  return true;
}

Result<std::string> avalonWriteRequest(Cgminer& c, const std::string& url,
                                       const std::string& method, const Json& payload) {
  util::HttpRequest request;
  request.method = method;
  request.url = "http://" + c.host + url;
  if (payload.is_object() && payload.contains("text")) {
    const Json& text = payload["text"];
    if (!text.is_string()) {
      LOG_ERROR("avalonWriteRequest error on payload ", Error("text is not a string"));
      return Fail("avalonWriteRequest error: text is not a string");
    }
    request.body = text.get<std::string>();
  } else if (!payload.is_null()) {
    auto encoded = util::ToGoJson(payload);
    if (!encoded) return Fail(encoded.error());
    request.body = std::move(*encoded);
  }
  // The form header goes with JSON bodies too: the miner's web server expects it on every write.
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  auto response = c.client->Do(request);
  if (!response) {
    LOG_ERROR("avalonWriteRequest error on send ", response.error());
    return Fail(response.error());
  }
  return std::move(response->body);
}

}  // namespace velmora::device::cgminer
