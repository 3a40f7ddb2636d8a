#pragma once
// Reads a log file's lines newest first in pieces of bounded size, so that answering a large log
// never holds more than one piece in memory, and a line of any length comes out whole.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

namespace velmora::server {

class ReverseLineReader {
 public:
  // Reads the open file `fd` as it is now (what is appended later is not read); takes ownership
  // of `fd`. A line ends at a line feed, a carriage return before it is dropped, and a last line
  // without a line feed counts.
  explicit ReverseLineReader(int fd);
  // Closes the file; a failure to close is logged.
  ~ReverseLineReader();
  ReverseLineReader(const ReverseLineReader&) = delete;
  ReverseLineReader& operator=(const ReverseLineReader&) = delete;

  // The next piece of the answer: whole lines, newest first, each followed by a line feed, about
  // `max_bytes` in all (a longer line continues in the next piece). nullopt once every line has
  // been given. Throws std::runtime_error when the file cannot be read.
  std::optional<std::string> Next(std::size_t max_bytes);

 private:
  // Offset of the last line feed before `end`, or -1 when there is none.
  off_t FindLineFeedBefore(off_t end);
  // Appends bytes [from, to) of the file to `out`.
  void Append(off_t from, off_t to, std::string& out);
  // Loads the block of the file that ends at `end` into the window.
  void Load(off_t end);

  int fd_;
  off_t end_;          // end of the next line to find (its line feed, or the end of the file)
  bool done_ = false;  // every line found
  // The line being written: [emit_from_, emit_to_), then its line feed.
  off_t emit_from_ = 0;
  off_t emit_to_ = 0;
  bool emitting_ = false;
  // A block of the file around the current search: [window_start_, window_start_ + size).
  std::string window_;
  off_t window_start_ = 0;
};

}  // namespace velmora::server
