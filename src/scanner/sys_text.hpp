#pragma once
// Texts the scanner's units share: one line on standard output, and errno as an error text.

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

namespace velmora::scanner::detail {

// One line on standard output, written in one piece.
inline void PrintLine(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// strerror's text with its first letter in lower case ("no such file or directory").
inline std::string ErrnoText(int err) {
  char buf[256];
  std::string s = ::strerror_r(err, buf, sizeof buf);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace velmora::scanner::detail
