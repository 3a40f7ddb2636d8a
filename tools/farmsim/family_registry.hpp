#pragma once
// The families the simulator can play. Each family's folder (families/<name>/) registers itself
// with one FamilyRegistrar at start-up, so neither the core, main.cpp nor the build files name
// any family.

#include <map>
#include <string>

#include "sim_core.hpp"

namespace velmora::farmsim {

// Registers a family when the program starts: define one at namespace scope in the family's
// folder, for example `const FamilyRegistrar kStock("stock", BuildStock);`.
class FamilyRegistrar {
 public:
  FamilyRegistrar(std::string name, MinerFactory factory);
};

// Every registered family by name. A name registered twice stops the program at start-up.
[[nodiscard]] const std::map<std::string, MinerFactory>& RegisteredFamilies();

}  // namespace velmora::farmsim
