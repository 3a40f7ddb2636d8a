// Real-time frames as the client reads them: one frame holds one or more JSON lines; each
// publication's data is handed over exactly as it travelled, cut out of the line's raw text.
// Channel names in pushes go to the log with their key masked.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "transport/websocket.hpp"

namespace vt = velmora::transport;
namespace vf = velmora::fuzz;
using nlohmann::json;

namespace {

void Line(std::string_view line) {
  const json obj = json::parse(line, nullptr, false);
  // The raw cut runs on the whole line whatever it holds; it must stay inside it.
  const std::string data = vt::PublicationData(line);
  if (data.size() > line.size()) vf::Broken("publication data longer than its line");
  if (obj.is_discarded() || !obj.is_object()) return;
  auto push = obj.find("push");
  if (push == obj.end() || !push->is_object()) return;
  if (auto channel = push->find("channel"); channel != push->end() && channel->is_string()) {
    const std::string name = channel->get<std::string>();
    const std::string masked = vt::MaskChannel(name);
    const size_t hash = name.find('#');
    if (hash != std::string::npos) {
      const std::string key = name.substr(hash + 1);
      if (key.size() >= 4 && key.find_first_of("*-#") == std::string::npos &&
          name.substr(0, hash).find(key) == std::string::npos &&
          masked.find(key) != std::string::npos) {
        vf::Broken("a channel key reached the log text");
      }
    }
  }
  auto pub = push->find("pub");
  if (pub == push->end() || !pub->is_object()) return;
  auto want = pub->find("data");
  if (want == pub->end()) {
    if (!data.empty()) vf::Broken("data handed over for a publication without any");
    return;
  }
  const json got = json::parse(data, nullptr, false);
  if (got.is_discarded()) vf::Broken("publication data handed over is not the JSON it was");
  if (got != *want) vf::Broken("publication data handed over differs from what travelled");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vf::Quiet();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty()) Line(line);
  }
  return 0;
}
