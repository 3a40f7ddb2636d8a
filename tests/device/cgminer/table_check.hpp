#pragma once
// Operation tables compared slot by slot and named by operation, so a failing comparison lists
// the operations that differ instead of two rows of addresses.

#include <string>
#include <vector>

#include "device/cgminer/cgminer.hpp"
#include "device/cgminer/family.hpp"
#include "device/cgminer/operations.hpp"

namespace velmora::device::cgminer::test {

// The operations whose slots hold different functions in `a` and `b`, in slot order.
inline std::vector<std::string> DifferingSlots(const Operations& a, const Operations& b) {
  const auto x = SlotAddresses(a);
  const auto y = SlotAddresses(b);
  std::vector<std::string> out;
  for (size_t i = 0; i < x.size(); ++i) {
    if (x[i] != y[i]) out.emplace_back(kOperationNames[i]);
  }
  return out;
}

// The operations whose slots hold the same function in `a` and `b`, in slot order.
inline std::vector<std::string> SharedSlots(const Operations& a, const Operations& b) {
  const auto x = SlotAddresses(a);
  const auto y = SlotAddresses(b);
  std::vector<std::string> out;
  for (size_t i = 0; i < x.size(); ++i) {
    if (x[i] == y[i]) out.emplace_back(kOperationNames[i]);
  }
  return out;
}

// The family that claimed `c` by its folder name; empty when none did.
inline std::string FamilyOf(const Cgminer& c) {
  const Family* f = c.family();
  return f == nullptr ? std::string() : std::string(f->name);
}

}  // namespace velmora::device::cgminer::test
