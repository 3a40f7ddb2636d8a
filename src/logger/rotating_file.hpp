#pragma once
// Size-rotating log file: rotated copies carry a UTC time stamp, are gzipped and pruned in the
// background.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "logger/logger.hpp"

namespace velmora::logger {

// Rotation size of the hub's log file: 50 MiB.
inline constexpr int64_t kLogMaxBytes = 50LL * 1048576;

// When to rotate and what to keep; the defaults are the hub's.
struct RotationPolicy {
  int64_t max_bytes = kLogMaxBytes;         // a write that would pass this rotates first
  int max_backups = 3;                      // rotated files kept; 0 keeps all
  std::chrono::seconds max_age{48 * 3600};  // rotated files older than this go; 0 keeps all
  bool compress = true;                     // gzip rotated files to "<name>.gz"
  // Clock for stamps and age; null: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
};

// Name of the copy of `path` rotated at `t`: "<dir>/<stem>-YYYY-MM-DDTHH-MM-SS.mmm<ext>" in UTC.
std::string BackupName(std::string_view path, std::chrono::system_clock::time_point t);
// Time stamp in a rotated copy's file name (with or without ".gz"), if `name` is one of `path`'s.
std::optional<std::chrono::system_clock::time_point> BackupTime(std::string_view path,
                                                                std::string_view name);

// Appends lines to one file, rotating it by size; pruning and compression run on a thread of its
// own.
class RotatingFile : public Writer {
 public:
  explicit RotatingFile(std::string path, RotationPolicy policy = {});
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Writes one line, rotating first when it would not fit; failures are reported on stderr.
  void Write(std::string_view line) override;
  // fsync of the current file.
  void Flush() override;
  // Waits up to `timeout` until no pruning/compression pass is pending or running (tests).
  [[nodiscard]] bool WaitIdle(std::chrono::milliseconds timeout);

 private:
  std::chrono::system_clock::time_point Now() const;
  void OpenExistingOrNew(size_t incoming);
  bool OpenNew(unsigned mode);
  void Rotate();
  void WriteAll(std::string_view line);
  void Report(bool& flag, const std::string& what, int err);
  void RequestMill();
  void MillLoop();
  void MillOnce();
  bool Compress(const std::string& src, const std::string& dst);

  const std::string path_;
  const RotationPolicy policy_;

  std::mutex mu_;  // guards the fields below
  int fd_ = -1;
  int64_t size_ = 0;
  bool failing_ = false;         // a write failure was reported and no write has succeeded since
  bool rotate_failing_ = false;  // same for rotation

  std::mutex mill_mu_;  // guards pending_/running_
  std::condition_variable mill_cv_;
  std::condition_variable idle_cv_;
  bool pending_ = false;
  bool running_ = false;
  std::atomic<bool> stop_{false};
  std::thread mill_;
};

}  // namespace velmora::logger
