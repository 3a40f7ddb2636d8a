#pragma once
// Migrations compiled into the program, and the runner that applies them (goose-compatible).

#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

struct sqlite3;

namespace velmora::database {

// One file of the embedded migration directory.
struct EmbeddedFile {
  std::string_view name;
  std::string_view content;
};

// The migration directory built into the program, in file-name order.
const std::vector<EmbeddedFile>& embeddedMigration();

// Name of the table that records applied versions.
inline constexpr std::string_view kVersionTable = "goose_db_version";

// Brings `db` up to the highest version in `files`: creates the version table when missing, then
// runs each pending up section in its own transaction together with its version row. Stops at the
// first failure and returns it ("ERROR <file>: ..."). The caller holds the handle exclusively.
[[nodiscard]] Status ApplyMigrations(sqlite3* db, const std::vector<EmbeddedFile>& files);

}  // namespace velmora::database
