#pragma once
// A publish connection that records what it is asked to publish and can be told to fail.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transport/publisher.hpp"
#include "util/result.hpp"

namespace velmora::testing {

class RecordingPublisher : public transport::Publisher {
 public:
  // One publish call.
  struct Publication {
    std::string channel;
    std::string data;
  };

  // Every later Publish fails with `message` (recorded all the same); nullopt: succeed.
  void FailWith(std::optional<std::string> message) {
    std::lock_guard lock(mu_);
    fail_ = std::move(message);
  }

  [[nodiscard]] Task<Status> Publish(std::string channel, std::string data) override {
    std::lock_guard lock(mu_);
    published_.push_back({std::move(channel), std::move(data)});
    if (fail_) co_return Fail(*fail_);
    co_return Ok();
  }

  // Copies of every publish call so far.
  [[nodiscard]] std::vector<Publication> Published() const {
    std::lock_guard lock(mu_);
    return published_;
  }
  [[nodiscard]] size_t Count() const {
    std::lock_guard lock(mu_);
    return published_.size();
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> fail_;
  std::vector<Publication> published_;
};

}  // namespace velmora::testing
