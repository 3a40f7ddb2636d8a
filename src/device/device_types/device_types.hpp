#pragma once
// Matching a miner's own model name to the closest cloud miner type.

#include <cstddef>
#include <string>
#include <string_view>

#include "device/device_types/miner_type.hpp"

namespace velmora::device::device_types {

// Code of the type whose title is closest to `deviceName` by edit distance over normalised names
// (earlier type on a tie); "undefined" for "undefined", empty for an empty list.
std::string FindBestMatch(std::string_view deviceName, const MinerTypesResult& devices);
// Drops every character other than ASCII letters, digits and "+", then lower-cases the rest.
std::string normalizeText(std::string_view text);
// Edit distance with unit cost for insertion, deletion and substitution, over bytes.
std::size_t levenshteinDistance(std::string_view s1, std::string_view s2);

}  // namespace velmora::device::device_types
