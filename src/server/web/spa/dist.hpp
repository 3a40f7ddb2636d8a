#pragma once
// The built web interface carried inside the program, as a table of files under "dist/".

#include <span>
#include <string_view>

namespace velmora::server::web::spa {

// One built file: its name ("dist/index.html", "dist/assets/...") and its bytes.
struct File {
  std::string_view name;
  std::string_view bytes;
};

// Every built file; the table lives as long as the program.
std::span<const File> Dist();

}  // namespace velmora::server::web::spa
