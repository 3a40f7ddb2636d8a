#pragma once
// Temporary directories and paths into the source and build trees, for tests.

#include <string>
#include <string_view>

namespace velmora::testing {

// A fresh directory removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string file(std::string_view name) const {
    return path_ + "/" + std::string(name);
  }

 private:
  std::string path_;
};

std::string SourcePath(std::string_view rel);
std::string BinaryPath(std::string_view rel);

}  // namespace velmora::testing
