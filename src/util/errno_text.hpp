#pragma once
// errno as the system's short text in lower case ("address already in use"), as the hub's error
// texts quote it.

#include <cstring>
#include <string>

namespace velmora::util {

inline std::string ErrnoText(int err) {
  char buf[256];
  std::string s = ::strerror_r(err, buf, sizeof buf);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace velmora::util
