#pragma once
// Anything that can publish bytes on a real-time channel: the miner's publish connection, or a
// recorder in tests.

#include <string>
#include <string_view>

#include "util/result.hpp"
#include "util/task.hpp"

namespace velmora::transport {

class Publisher {
 public:
  virtual ~Publisher() = default;
  // Publishes one JSON value into `channel`; resumes once the server answered.
  [[nodiscard]] virtual Task<Status> Publish(std::string channel, std::string data) = 0;
};

}  // namespace velmora::transport
