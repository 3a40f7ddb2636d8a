#pragma once
// A firmware family as detection sees it: a probe, an operation table, and what to do once it
// claimed a miner. Each family's folder registers its own; detection asks them in order.

#include <string_view>
#include <vector>

#include "device/cgminer/operations.hpp"
#include "util/task.hpp"

namespace velmora::device::cgminer {

struct Family {
  std::string_view name;  // the family's folder: "factory", "vnish", ...
  int order = 0;          // place in detection, lowest first
  // Asks the miner whether it runs this family's firmware; true claims it.
  Task<bool> (*probe)(Cgminer&) = nullptr;
  // The family's operation table.
  const Operations* operations = nullptr;
  // Runs once the table is in place: variant tables, session tokens, log lines. May be null.
  Task<void> (*onClaim)(Cgminer&) = nullptr;
  // The family whose table a miner keeps when no family claims it (the stock firmware).
  bool fallback = false;
};

// Enters `family` into detection; a family's folder does it once with a static registration.
struct FamilyRegistration {
  explicit FamilyRegistration(const Family& family);
};

// Every registered family in detection order.
[[nodiscard]] const std::vector<const Family*>& Families();

// The table of a miner no family claims: the fallback family's, with a device type that fails.
[[nodiscard]] const Operations& UnknownOperations();

}  // namespace velmora::device::cgminer
