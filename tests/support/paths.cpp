#include "support/paths.hpp"

#include <unistd.h>

#include <filesystem>

namespace velmora::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-test-XXXXXX").string();
  char* p = ::mkdtemp(tmpl.data());
  path_ = p ? std::string(p) : std::string();
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string SourcePath(std::string_view rel) {
  return std::string(VELMORA_SOURCE_DIR) + "/" + std::string(rel);
}
std::string BinaryPath(std::string_view rel) {
  return std::string(VELMORA_BINARY_DIR) + "/" + std::string(rel);
}

}  // namespace velmora::testing
