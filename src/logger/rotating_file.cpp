#include "logger/rotating_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <system_error>
#include <vector>

namespace velmora::logger {
namespace {

using Clock = std::chrono::system_clock;
using Millis = std::chrono::milliseconds;

constexpr std::string_view kGz = ".gz";
constexpr size_t kStampLen = 23;  // 2006-01-02T15-04-05.000

struct PathParts {
  std::string dir;   // with its trailing "/", or empty
  std::string stem;  // file name without extension
  std::string ext;   // from the last dot of the file name, or empty
};

PathParts Split(std::string_view path) {
  PathParts p;
  size_t slash = path.rfind('/');
  std::string_view file = path;
  if (slash != std::string_view::npos) {
    p.dir = std::string(path.substr(0, slash + 1));
    file = path.substr(slash + 1);
  }
  size_t dot = file.rfind('.');
  if (dot == std::string_view::npos) {
    p.stem = std::string(file);
  } else {
    p.stem = std::string(file.substr(0, dot));
    p.ext = std::string(file.substr(dot));
  }
  return p;
}

std::string Stamp(Clock::time_point t) {
  auto ms = std::chrono::floor<Millis>(t).time_since_epoch().count();
  std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  int milli = static_cast<int>(ms - static_cast<int64_t>(secs) * 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, milli);
  return buf;
}

std::optional<Clock::time_point> ParseStamp(std::string_view s) {
  if (s.size() != kStampLen) return std::nullopt;
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (size_t i = 0; i < kStampLen; ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return std::nullopt;
  }
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60) {
    return std::nullopt;
  }
  std::time_t secs = timegm(&tm);
  return Clock::from_time_t(secs) + Millis(num(20, 3));
}

std::string ErrText(int err) {
  return std::error_code(err, std::generic_category()).message();
}

void ReportMill(const std::string& path, const std::string& what, int err) {
  std::fprintf(stderr, "velmora: log file %s: %s: %s\n", path.c_str(), what.c_str(),
               ErrText(err).c_str());
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string BackupName(std::string_view path, std::chrono::system_clock::time_point t) {
  PathParts p = Split(path);
  return p.dir + p.stem + "-" + Stamp(t) + p.ext;
}

std::optional<std::chrono::system_clock::time_point> BackupTime(std::string_view path,
                                                                std::string_view name) {
  PathParts p = Split(path);
  std::string prefix = p.stem + "-";
  if (name.size() >= kGz.size() && name.substr(name.size() - kGz.size()) == kGz) {
    name.remove_suffix(kGz.size());
  }
  if (name.size() != prefix.size() + kStampLen + p.ext.size()) return std::nullopt;
  if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
  if (name.substr(prefix.size() + kStampLen) != p.ext) return std::nullopt;
  return ParseStamp(name.substr(prefix.size(), kStampLen));
}

RotatingFile::RotatingFile(std::string path, RotationPolicy policy)
    : path_(std::move(path)), policy_(std::move(policy)) {
  mill_ = std::thread([this] { MillLoop(); });
}

RotatingFile::~RotatingFile() {
  {
    std::lock_guard lock(mill_mu_);
    stop_ = true;
  }
  mill_cv_.notify_all();
  mill_.join();
  if (fd_ >= 0) ::close(fd_);
}

Clock::time_point RotatingFile::Now() const {
  return policy_.now ? policy_.now() : Clock::now();
}

void RotatingFile::Report(bool& flag, const std::string& what, int err) {
  // One report per run of failures, so a full disk does not flood stderr.
  if (flag) return;
  flag = true;
  ReportMill(path_, what, err);
}

void RotatingFile::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  if (static_cast<int64_t>(line.size()) > policy_.max_bytes) {
    std::fprintf(
        stderr,
        "velmora: log file %s: line of %zu bytes exceeds the rotation size of %lld bytes, lost\n",
        path_.c_str(), line.size(), static_cast<long long>(policy_.max_bytes));
    return;
  }
  if (fd_ < 0) {
    OpenExistingOrNew(line.size());
  } else if (size_ + static_cast<int64_t>(line.size()) > policy_.max_bytes) {
    Rotate();
  }
  if (fd_ < 0) return;  // reported already; the line is lost
  WriteAll(line);
}

void RotatingFile::WriteAll(std::string_view line) {
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      Report(failing_, "write failed", errno);
      break;
    }
    off += static_cast<size_t>(n);
  }
  size_ += static_cast<int64_t>(off);
  if (off == line.size()) failing_ = false;
}

void RotatingFile::OpenExistingOrNew(size_t incoming) {
  RequestMill();  // tidy up what an earlier run left behind
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) {
      Report(failing_, "cannot open", errno);
      return;
    }
    OpenNew(0600);
    return;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    Report(failing_, "cannot stat", errno);
    ::close(fd);
    return;
  }
  fd_ = fd;
  size_ = st.st_size;
  if (size_ + static_cast<int64_t>(incoming) > policy_.max_bytes) Rotate();
}

bool RotatingFile::OpenNew(unsigned mode) {
  int fd =
      ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) {
    Report(failing_, "cannot create", errno);
    return false;
  }
  // Exact mode whatever the umask; if the name was taken meanwhile, append to that file.
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    size_ = st.st_size;
    if (st.st_size == 0) (void)::fchmod(fd, static_cast<mode_t>(mode));
  } else {
    size_ = 0;
  }
  fd_ = fd;
  return true;
}

void RotatingFile::Rotate() {
  unsigned mode = 0600;
  struct stat st {};
  if (fd_ >= 0 && ::fstat(fd_, &st) == 0) mode = st.st_mode & 07777;
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // A name already taken (plain or compressed, e.g. a second rotation in the same millisecond)
  // moves the stamp on by a millisecond; the rename itself never replaces a file.
  Clock::time_point t = std::chrono::floor<Millis>(Now());
  for (;;) {
    std::string backup = BackupName(path_, t);
    if (Exists(backup) || Exists(backup + std::string(kGz))) {
      t += Millis(1);
      continue;
    }
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, backup.c_str(), RENAME_NOREPLACE) == 0)
      break;
    int err = errno;
    if (err == EEXIST) {
      t += Millis(1);
      continue;
    }
    if ((err == EINVAL || err == ENOSYS) && ::rename(path_.c_str(), backup.c_str()) == 0) break;
    if (err == EINVAL || err == ENOSYS) err = errno;
    if (err == ENOENT) break;  // the file went away; start a new one
    // Keep logging into the full file rather than losing lines; the next write retries.
    Report(rotate_failing_, "cannot rotate", err);
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
      fd_ = fd;
      if (::fstat(fd, &st) == 0) size_ = st.st_size;
    } else {
      Report(failing_, "cannot reopen", errno);
    }
    return;
  }
  rotate_failing_ = false;
  OpenNew(mode);
  RequestMill();
}

void RotatingFile::Flush() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::fsync(fd_);
}

void RotatingFile::RequestMill() {
  {
    std::lock_guard lock(mill_mu_);
    pending_ = true;
  }
  mill_cv_.notify_one();
}

bool RotatingFile::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mill_mu_);
  return idle_cv_.wait_for(lock, timeout, [this] { return !pending_ && !running_; });
}

void RotatingFile::MillLoop() {
  std::unique_lock lock(mill_mu_);
  for (;;) {
    mill_cv_.wait(lock, [this] { return stop_ || pending_; });
    if (stop_) break;
    pending_ = false;
    running_ = true;
    lock.unlock();
    MillOnce();
    lock.lock();
    running_ = false;
    idle_cv_.notify_all();
  }
  pending_ = false;
  idle_cv_.notify_all();
}

void RotatingFile::MillOnce() {
  struct Backup {
    Clock::time_point time;
    std::string plain;  // uncompressed copy, if present
    std::string gz;     // compressed copy, if present
  };
  PathParts parts = Split(path_);
  std::string dir = parts.dir.empty() ? std::string(".") : parts.dir;
  std::map<std::string, Backup, std::greater<>> backups;  // newest first (stamps sort as text)
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code tec;
    if (!it->is_regular_file(tec)) continue;
    std::string name = it->path().filename().string();
    auto t = BackupTime(path_, name);
    if (!t) continue;
    std::string stamp = name.substr(parts.stem.size() + 1, kStampLen);
    Backup& b = backups[stamp];
    b.time = *t;
    bool gz =
        name.size() > kGz.size() && name.compare(name.size() - kGz.size(), kGz.size(), kGz) == 0;
    (gz ? b.gz : b.plain) = parts.dir + name;
  }
  if (ec) {
    ReportMill(path_, "cannot list rotated files", ec.value());
    return;
  }
  auto cutoff = Now() - policy_.max_age;
  int kept = 0;
  for (auto& [stamp, b] : backups) {
    if (stop_) return;
    bool too_many = policy_.max_backups > 0 && kept >= policy_.max_backups;
    bool too_old = policy_.max_age.count() > 0 && b.time < cutoff;
    if (too_many || too_old) {
      for (const std::string* f : {&b.plain, &b.gz}) {
        if (!f->empty() && ::unlink(f->c_str()) != 0 && errno != ENOENT) {
          ReportMill(*f, "cannot remove", errno);
        }
      }
      continue;
    }
    ++kept;
    // A ".gz" next to its source is a compression cut short: redo it from the source.
    if (policy_.compress && !b.plain.empty()) (void)Compress(b.plain, b.plain + std::string(kGz));
  }
}

bool RotatingFile::Compress(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    if (errno != ENOENT) ReportMill(src, "cannot open for compression", errno);
    return false;
  }
  struct stat st {};
  mode_t mode = ::fstat(in, &st) == 0 ? (st.st_mode & 07777) : 0600;
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    ReportMill(dst, "cannot create", errno);
    ::close(in);
    return false;
  }
  (void)::fchmod(out, mode);
  int gz_fd = ::fcntl(out, F_DUPFD_CLOEXEC, 0);
  gzFile gz = gz_fd >= 0 ? gzdopen(gz_fd, "wb") : nullptr;
  bool ok = gz != nullptr;
  if (!ok) {
    ReportMill(dst, "cannot start compression", errno);
    if (gz_fd >= 0) ::close(gz_fd);
  }
  std::vector<char> buf(1 << 16);
  while (ok) {
    if (stop_) {
      ok = false;  // finished at the next start
      break;
    }
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ReportMill(src, "cannot read for compression", errno);
      ok = false;
      break;
    }
    if (n == 0) break;
    if (gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      int zerr = 0;
      std::fprintf(stderr, "velmora: log file %s: compression failed: %s\n", dst.c_str(),
                   gzerror(gz, &zerr));
      ok = false;
    }
  }
  if (gz != nullptr && gzclose(gz) != Z_OK && ok) {
    std::fprintf(stderr, "velmora: log file %s: compression failed on close\n", dst.c_str());
    ok = false;
  }
  if (ok && ::fsync(out) != 0) {
    ReportMill(dst, "cannot sync", errno);
    ok = false;
  }
  ::close(out);
  ::close(in);
  if (!ok) {
    ::unlink(dst.c_str());
    return false;
  }
  if (::unlink(src.c_str()) != 0 && errno != ENOENT)
    ReportMill(src, "cannot remove after compression", errno);
  return true;
}

}  // namespace velmora::logger
