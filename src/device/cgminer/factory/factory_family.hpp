#pragma once
// The stock firmware as a family: its tables and its place in detection.

#include "device/cgminer/family.hpp"
#include "device/cgminer/operations.hpp"

namespace velmora::device::cgminer {

// The stock firmware's table.
extern const Operations kFactoryOperations;
// The table of S9-class models: older mining and pool pages, the S17 overclocking form.
extern const Operations kFactoryS9Operations;
extern const Family kFactoryFamily;

// True for model texts (upper case) of the S9 class.
[[nodiscard]] bool IsS9ClassModel(std::string_view model);

}  // namespace velmora::device::cgminer
