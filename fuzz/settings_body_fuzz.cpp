// The settings update body (POST "/api/v1/config/update") through its real handler. No settings
// store is open here, so every body that decodes with an id and a setting ends at the store with
// "error update config in database": nothing is written, no port is tried, no restart signalled.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "server/command.hpp"
#include "server/types.hpp"

namespace vsv = velmora::server;
namespace vf = velmora::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vf::Quiet();
  vsv::Request r;
  r.method = "POST";
  r.path = "/api/v1/config/update";
  r.remote = "127.0.0.1:40000";
  r.body.assign(reinterpret_cast<const char*>(data), size);
  vsv::Response w;
  vsv::updateConfig(r, w);

  const auto answer = nlohmann::json::parse(w.body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) vf::Broken("the answer is not a JSON object");
  const auto& message = answer["result"]["message"];
  if (!message.is_string()) vf::Broken("the answer has no message");
  static const std::set<std::string> kEnds = {"error decoding JSON", "no config provided",
                                              "no settings provided",
                                              "error update config in database"};
  const std::string text = message.get<std::string>();
  if (kEnds.count(text) == 0) vf::Broken("the answer went past the settings store");
  if ((text == "no settings provided") != (w.status == 400))
    vf::Broken("the answer's status does not match its message");
  // A body the shared decoding refuses is refused here too.
  if (!vsv::DecodeBody(r.body, "updateConfigRequest") && text != "error decoding JSON")
    vf::Broken("an undecodable body was not refused");
  return 0;
}
