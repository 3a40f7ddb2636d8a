#pragma once
// Anything that can publish bytes on a real-time channel: the miner's publish connection, or a
// recorder in tests.

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace velmora::transport {

class Publisher {
 public:
  virtual ~Publisher() = default;
  // Publishes one JSON value into `channel`; blocks until the server answered.
  [[nodiscard]] virtual Status Publish(const std::string& channel, std::string_view data) = 0;
};

}  // namespace velmora::transport
