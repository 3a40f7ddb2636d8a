#include "util/paths.hpp"

#include <unistd.h>

#include <mutex>
#include <vector>

namespace velmora::util {
namespace {
std::mutex g_mu;
std::string g_dir;

std::string WorkingDirectory() {
  std::string buf(4096, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return ".";
  buf.resize(buf.find('\0'));
  return buf;
}

// Lexical clean of an absolute path, as Go's filepath.Clean does for Abs.
std::string Clean(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}
}  // namespace

void SetInvocationPath(std::string_view argv0) {
  // Directory part first (everything up to the last slash, "." when there is none), then made
  // absolute: an empty path or one ending in "/" must not lose a level.
  size_t slash = argv0.rfind('/');
  std::string dir = slash == std::string_view::npos ? "." : std::string(argv0.substr(0, slash + 1));
  std::string abs = Clean(dir[0] == '/' ? dir : WorkingDirectory() + "/" + dir);
  std::lock_guard lock(g_mu);
  g_dir = abs;
}

std::string ProgramDirectory() {
  {
    std::lock_guard lock(g_mu);
    if (!g_dir.empty()) return g_dir;
  }
  return WorkingDirectory();
}

std::string InProgramDirectory(std::string_view name) {
  return ProgramDirectory() + "/" + std::string(name);
}

}  // namespace velmora::util
