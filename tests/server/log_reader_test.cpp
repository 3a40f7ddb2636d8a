// The log read newest line first in pieces: line ends at the edges of the reader's blocks, pieces
// smaller than a line, carriage returns.
#include "server/log_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "support/paths.hpp"

namespace velmora::server {
namespace {

constexpr size_t kBlock = 64 * 1024;

// The lines of `content` newest first, each with a line feed, as the reader must give them.
std::string Reversed(const std::string& content) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < content.size()) {
    size_t nl = content.find('\n', start);
    size_t end = nl == std::string::npos ? content.size() : nl;
    std::string line = content.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  std::string out;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) out += *it + "\n";
  return out;
}

// A file of `total` bytes of 'x' with line feeds at `feeds`.
std::string WithFeeds(size_t total, std::initializer_list<size_t> feeds) {
  std::string s(total, 'x');
  for (size_t at : feeds) s[at] = '\n';
  return s;
}

TEST(ReverseLineReader, GivesEveryLineNewestFirstWhateverThePieceSize) {
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"one line feed", "\n"},
      {"carriage return and line feed only", "\r\n"},
      {"no line feed at the end", "a\nbc"},
      {"carriage return at the very end", "a\nb\r"},
      {"feed on the last byte of a block", WithFeeds(2 * kBlock + 10, {kBlock - 1, kBlock + 5})},
      {"feed on the first byte of a block", WithFeeds(2 * kBlock + 10, {kBlock, 2 * kBlock})},
      {"feeds on both sides of a block edge",
       WithFeeds(3 * kBlock, {kBlock - 1, kBlock, 2 * kBlock - 1, 3 * kBlock - 1})},
      {"a line of three blocks", "first\n" + std::string(3 * kBlock + 7, 'y') + "\nlast\n"},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{7}, size_t{1000}, kBlock}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      velmora::testing::TempDir dir;
      const std::string path = dir.file("velmora.log");
      { std::ofstream(path, std::ios::binary) << c.content; }
      ReverseLineReader reader(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      std::string out;
      while (auto next = reader.Next(piece)) {
        // A piece is never much larger than asked: at most one line feed beyond.
        EXPECT_LE(next->size(), piece + 1);
        out += *next;
      }
      EXPECT_EQ(out, Reversed(c.content));
      EXPECT_FALSE(reader.Next(piece).has_value());
    }
  }
}

TEST(ReverseLineReader, ReadsTheFileAsItWasWhenOpened) {
  velmora::testing::TempDir dir;
  const std::string path = dir.file("velmora.log");
  { std::ofstream(path, std::ios::binary) << "one\ntwo\n"; }
  ReverseLineReader reader(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  { std::ofstream(path, std::ios::binary | std::ios::app) << "three\n"; }
  std::string out;
  while (auto next = reader.Next(kBlock)) out += *next;
  EXPECT_EQ(out, "two\none\n");
}

}  // namespace
}  // namespace velmora::server
