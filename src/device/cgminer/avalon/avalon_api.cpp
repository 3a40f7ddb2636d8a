#include "device/cgminer/avalon/avalon_api.hpp"

#include <utility>

#include "logger/logger.hpp"
#include "util/json_writer.hpp"

namespace velmora::device::cgminer {

// "version" answer on Avalon: {"VERSION": [{"PROD": "AvalonMiner 1246", "MAC": "...", ...}]}.
Task<Result<bool>> avalonIsTypeFirmware(Cgminer& c) {
  auto sent = co_await c.sendReadCGminerCommand("version");
  if (!sent) {
    co_return Fail(
        Error::Wrap("avalonIsTypeFirmware error on sendReadCGminerCommand", sent.error()));
  }
  const Json* reply = sent->get();
  auto version = reply->find("VERSION");
  if (version == reply->end() || !version->is_array()) {
    co_return Fail("avalonIsTypeFirmware error: VERSION not found or empty");
  }
  if (version->empty() || !version->front().is_object()) {
    co_return Fail("avalonIsTypeFirmware error: VERSION array not found or empty");
  }
  auto prod = version->front().find("PROD");
  if (prod == version->front().end() || !prod->is_string()) {
    co_return Fail("avalonIsTypeFirmware error: PROD not found or empty");
  }
  co_return true;
}

Task<Result<std::string>> avalonWriteRequest(Cgminer& c, const std::string& url,
                                             const std::string& method, const Json& payload) {
  util::HttpRequest request;
  request.method = method;
  request.url = "http://" + c.host + url;
  if (payload.is_object() && payload.contains("text")) {
    const Json& text = payload["text"];
    if (!text.is_string()) {
      LOG_ERROR("avalonWriteRequest error on payload ", Error("text is not a string"));
      co_return Fail("avalonWriteRequest error: text is not a string");
    }
    request.body = text.get<std::string>();
  } else if (!payload.is_null()) {
    auto encoded = util::ToGoJson(payload);
    if (!encoded) co_return Fail(encoded.error());
    request.body = std::move(*encoded);
  }
  // The form header goes with JSON bodies too: the miner's web server expects it on every write.
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  auto response = co_await c.client->Do(request);
  if (!response) {
    LOG_ERROR("avalonWriteRequest error on send ", response.error());
    co_return Fail(response.error());
  }
  co_return std::move(response->body);
}

}  // namespace velmora::device::cgminer
