#include "text_template.hpp"

#include <algorithm>
#include <unordered_map>

namespace velmora::farmsim {

namespace {

constexpr char kMark = '\x01';

}  // namespace

std::string TextTemplate::Hole(int n) {
  return {kMark, static_cast<char>('0' + n)};
}

TextTemplate::TextTemplate(std::string_view text, bool marked) {
  if (!marked) {
    text_ = std::string(text);
    return;
  }
  text_.reserve(text.size());
  size_t at = 0;
  for (size_t mark = text.find(kMark); mark != std::string_view::npos && mark + 1 < text.size();
       mark = text.find(kMark, at)) {
    text_.append(text.substr(at, mark - at));
    holes_.emplace_back(text_.size(), text[mark + 1] - '0');
    at = mark + 2;
  }
  text_.append(text.substr(at));
}

std::shared_ptr<const TextTemplate> InternTemplate(std::string_view text, bool marked) {
  // Keyed by the text and how it is read; entries whose last holder has gone are swept now and
  // then.
  static std::unordered_map<std::string, std::weak_ptr<const TextTemplate>> interned;
  static size_t sweep_at = 1024;
  std::string key;
  key.reserve(text.size() + 1);
  key += marked ? 'm' : 't';
  key += text;
  std::weak_ptr<const TextTemplate>& slot = interned[key];
  if (auto shared = slot.lock()) return shared;
  auto made = std::make_shared<const TextTemplate>(text, marked);
  slot = made;
  if (interned.size() >= sweep_at) {
    std::erase_if(interned, [](const auto& entry) { return entry.second.expired(); });
    sweep_at = std::max<size_t>(1024, interned.size() * 2);
  }
  return made;
}

}  // namespace velmora::farmsim
