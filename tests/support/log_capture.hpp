#pragma once
// Captures the hub's log in memory and splits its lines into level and message.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "logger/logger.hpp"

namespace velmora::testing {

// One captured line: "INFO", "DEBUG", ... and the message text.
struct LoggedLine {
  std::string level;
  std::string message;
};

class LogCapture {
 public:
  // Installs a fresh in-memory sink at debug level.
  LogCapture() : sink_(std::make_shared<logger::MemoryWriter>()) {
    logger::InitLoggerWith(logger::Level::kDebug, "v1.8.0", sink_);
  }

  // Every line so far, split by the hub's template "[LVL][time]: -  msg (file) (method) ver".
  [[nodiscard]] std::vector<LoggedLine> Lines() const {
    std::vector<LoggedLine> out;
    for (const auto& raw : sink_->Lines()) {
      LoggedLine l;
      auto close = raw.find(']');
      l.level = raw.substr(1, close == std::string::npos ? 0 : close - 1);
      auto start = raw.find("]: -  ");
      auto method = raw.rfind(" (");
      auto file = method == std::string::npos ? std::string::npos : raw.rfind(" (", method - 1);
      if (start != std::string::npos && file != std::string::npos && file >= start + 6) {
        l.message = raw.substr(start + 6, file - start - 6);
      } else {
        l.message = raw;
      }
      out.push_back(std::move(l));
    }
    return out;
  }
  // Messages logged at `level`.
  [[nodiscard]] std::vector<std::string> Messages(const std::string& level) const {
    std::vector<std::string> out;
    for (auto& l : Lines()) {
      if (l.level == level) out.push_back(l.message);
    }
    return out;
  }
  // The raw lines.
  [[nodiscard]] std::vector<std::string> Raw() const { return sink_->Lines(); }
  void Clear() { sink_->Clear(); }

 private:
  std::shared_ptr<logger::MemoryWriter> sink_;
};

}  // namespace velmora::testing
