#pragma once
// Replies built once per state change: a family writes a reply with Hole(n) where a number that
// moves with the clock goes (a time stamp, an uptime), keeps the template until its state changes,
// and fills the holes for each request. The filled text is byte for byte what the reply would
// have been with the numbers written in place.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::farmsim {

class TextTemplate {
 public:
  // Marker of hole `n` (0 to 9). It is two bytes starting with 0x01, which JSON text written
  // through JsonQuote never holds, so only replies, not free texts, may carry holes.
  [[nodiscard]] static std::string Hole(int n);

  // `text` with its markers taken as holes, or as it stands when `marked` is false (free texts,
  // which may hold any byte).
  explicit TextTemplate(std::string_view text, bool marked = true);

  // The text with every hole n replaced by value(n) (anything appendable to a std::string).
  template <class Value>
  [[nodiscard]] std::string Fill(const Value& value) const {
    std::string out;
    out.reserve(text_.size() + holes_.size() * 16);
    size_t at = 0;
    for (const auto& [offset, n] : holes_) {
      out.append(text_, at, offset - at);
      out += value(n);
      at = offset;
    }
    out.append(text_, at, std::string::npos);
    return out;
  }

  [[nodiscard]] bool has_holes() const { return !holes_.empty(); }
  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  std::string text_;                           // the text without its markers
  std::vector<std::pair<size_t, int>> holes_;  // offset in text_ and hole number, in order
};

// A template of `text`, shared with every other holder of the same text: a farm of one model holds
// one copy of each reply rather than one per miner. Simulator thread only.
[[nodiscard]] std::shared_ptr<const TextTemplate> InternTemplate(std::string_view text,
                                                                 bool marked = true);

}  // namespace velmora::farmsim
