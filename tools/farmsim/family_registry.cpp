#include "family_registry.hpp"

#include <cstdlib>
#include <iostream>

namespace velmora::farmsim {

namespace {

// Built on first use: registrars in other units may run before this unit is initialised.
std::map<std::string, MinerFactory>& Registry() {
  static std::map<std::string, MinerFactory> families;
  return families;
}

}  // namespace

FamilyRegistrar::FamilyRegistrar(std::string name, MinerFactory factory) {
  auto [it, added] = Registry().emplace(std::move(name), std::move(factory));
  if (!added) {
    std::cerr << "farmsim: the family " << it->first << " is registered twice\n";
    std::abort();
  }
}

const std::map<std::string, MinerFactory>& RegisteredFamilies() {
  return Registry();
}

}  // namespace velmora::farmsim
