#pragma once
// Size-rotating log file: rotated copies carry a UTC time stamp, are gzipped and pruned in the background.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "logger/logger.hpp"

namespace velmora::logger {

struct RotationPolicy {
  int64_t max_bytes = 50LL * 1024 * 1024;
  int max_backups = 3;
  std::chrono::hours max_age{48};
  bool compress = true;
};

class RotatingFile : public Writer {
 public:
  explicit RotatingFile(std::string path, RotationPolicy policy = {});
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  void Write(std::string_view line) override;
  void Flush() override;

 private:
  std::string path_;
  RotationPolicy policy_;
  std::mutex mu_;
  int fd_ = -1;
  int64_t size_ = 0;
};

}  // namespace velmora::logger
