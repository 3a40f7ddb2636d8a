#include "logger/rotating_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace velmora::logger {

RotatingFile::RotatingFile(std::string path, RotationPolicy policy)
    : path_(std::move(path)), policy_(policy) {}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

void RotatingFile::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      std::fprintf(stderr, "velmora: cannot open log file\n");
      return;
    }
  }
  if (::write(fd_, line.data(), line.size()) < 0) {
    std::fprintf(stderr, "velmora: cannot write log file\n");
  }
}

void RotatingFile::Flush() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::fsync(fd_);
}

}  // namespace velmora::logger
