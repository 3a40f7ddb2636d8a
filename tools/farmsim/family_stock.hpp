#pragma once
// Stock-firmware miners: the maker's cgminer/bmminer API on port 4028 and the Digest-protected
// CGI pages on port 80, for a standard model and an S9-class model.

#include <string_view>

#include "sim_core.hpp"

namespace velmora::farmsim {

// Registers the family "stock" with the simulator.
void RegisterStockFamily(Sim& sim);

// True for model texts the hub drives with the S9-class control pages.
[[nodiscard]] bool IsS9ClassModel(std::string_view model);

}  // namespace velmora::farmsim
