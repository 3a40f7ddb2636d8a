#pragma once
// Migrations compiled into the program, and the runner that applies them (goose-compatible).

#include <string>
#include <string_view>
#include <vector>

namespace velmora::database {

// One file of the embedded migration directory.
struct EmbeddedFile {
  std::string_view name;
  std::string_view content;
};

// The migration directory built into the program, in file-name order.
const std::vector<EmbeddedFile>& embeddedMigration();

}  // namespace velmora::database
