#include "server/log_reader.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "logger/logger.hpp"
#include "util/errno_text.hpp"

namespace velmora::server {
namespace {

constexpr off_t kBlock = off_t{64} * 1024;

[[noreturn]] void ReadFailed(int err) {
  throw std::runtime_error("read log: " + util::ErrnoText(err));
}

}  // namespace

ReverseLineReader::ReverseLineReader(int fd) : fd_(fd) {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) ReadFailed(errno);
  end_ = st.st_size;
  if (end_ == 0) {
    done_ = true;
    return;
  }
  // The line feed that ends the file ends its last line; no empty line follows it.
  Load(end_);
  if (window_.back() == '\n') --end_;
}

ReverseLineReader::~ReverseLineReader() {
  if (::close(fd_) != 0) LOG_INFOLN("error closing file:", util::ErrnoText(errno));
}

void ReverseLineReader::Load(off_t end) {
  const off_t start = std::max<off_t>(0, end - kBlock);
  window_.resize(static_cast<size_t>(end - start));
  size_t got = 0;
  while (got < window_.size()) {
    ssize_t n =
        ::pread(fd_, window_.data() + got, window_.size() - got, start + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ReadFailed(errno);
    if (n == 0) ReadFailed(EIO);  // shorter than it was a moment ago
    got += static_cast<size_t>(n);
  }
  window_start_ = start;
}

off_t ReverseLineReader::FindLineFeedBefore(off_t end) {
  while (end > 0) {
    const off_t window_end = window_start_ + static_cast<off_t>(window_.size());
    if (end <= window_start_ || end > window_end) Load(end);
    const auto span = static_cast<size_t>(end - window_start_);
    if (const void* last = ::memrchr(window_.data(), '\n', span); last != nullptr) {
      return window_start_ + (static_cast<const char*>(last) - window_.data());
    }
    end = window_start_;
  }
  return -1;
}

void ReverseLineReader::Append(off_t from, off_t to, std::string& out) {
  const off_t window_end = window_start_ + static_cast<off_t>(window_.size());
  if (from >= window_start_ && to <= window_end) {
    out.append(window_, static_cast<size_t>(from - window_start_), static_cast<size_t>(to - from));
    return;
  }
  const size_t at = out.size();
  out.resize(at + static_cast<size_t>(to - from));
  size_t got = 0;
  while (from + static_cast<off_t>(got) < to) {
    ssize_t n = ::pread(fd_, out.data() + at + got, static_cast<size_t>(to - from) - got,
                        from + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ReadFailed(errno);
    if (n == 0) ReadFailed(EIO);
    got += static_cast<size_t>(n);
  }
}

std::optional<std::string> ReverseLineReader::Next(std::size_t max_bytes) {
  if (done_ && !emitting_) return std::nullopt;
  std::string out;
  while (out.size() < max_bytes) {
    if (!emitting_) {
      if (done_) break;
      const off_t feed = FindLineFeedBefore(end_);
      emit_from_ = feed + 1;
      emit_to_ = end_;
      emitting_ = true;
      if (feed < 0) {
        done_ = true;
      } else {
        end_ = feed;
      }
      // A carriage return before the line's end is not part of the line.
      if (emit_to_ > emit_from_) {
        std::string last;
        Append(emit_to_ - 1, emit_to_, last);
        if (last[0] == '\r') --emit_to_;
      }
    }
    const auto room = static_cast<off_t>(max_bytes - out.size());
    const off_t to = std::min(emit_to_, emit_from_ + room);
    Append(emit_from_, to, out);
    emit_from_ = to;
    if (emit_from_ < emit_to_) break;  // the rest of this line goes in the next piece
    out.push_back('\n');
    emitting_ = false;
  }
  return out;
}

}  // namespace velmora::server
