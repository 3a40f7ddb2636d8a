#pragma once
// Stock firmware: the overclocking profile document, and the helpers its reads and commands share
// for picking values out of decoded miner answers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/cgminer/cgminer.hpp"
#include "device/cgminer/utility.hpp"
#include "util/gofmt.hpp"
#include "util/result.hpp"

namespace velmora::device::cgminer {

// One autotuning profile as the miner lists it.
struct FactoryProfile {
  std::string ProfileName;  // "profile_name"
  std::string ProfileStr;   // "profile_str"
};

// The "antminer" member of the profile document.
struct FactoryAntminer {
  std::vector<FactoryProfile> ProfileData;  // "profile_data": null when empty
};

// The overclocking profile document that GetProfileOverclocking returns.
struct factoryStatus {
  FactoryAntminer Antminer;  // "antminer"
};

// {"antminer":{"profile_data":[{"profile_name":..,"profile_str":..},..]}}; null for no profiles.
void to_json(nlohmann::ordered_json& j, const factoryStatus& s);

// The second "STATS" object of a "stats" reply (the per-board statistics). Fails with
// "STATS not found or empty" or "STATS format unexpected".
[[nodiscard]] Result<const Json*> SecondStats(const Json& reply);

// One "POOLS" entry of a "pools" reply read into a Pool; a missing or mistyped key is logged
// ("error convert <key>") and read as empty or zero.
[[nodiscard]] Pool ReadPool(const Json& p);

}  // namespace velmora::device::cgminer
