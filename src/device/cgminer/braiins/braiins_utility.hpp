#pragma once
// Helpers the family's readers and commands share: walking a GraphQL answer and reporting a
// failed request the way every reading does.

#include <initializer_list>
#include <string_view>

#include "device/cgminer/utility.hpp"

namespace velmora::device::cgminer {

// The value at `path` inside nested objects of a GraphQL answer; nullptr when any step is missing
// or not an object.
const Json* At(const Json& root, std::initializer_list<std::string_view> path);

// The list at `path`, or an empty list when it is missing or not a list: GraphQL answers leave
// out what the miner has none of.
const Json& ListAt(const Json& root, std::initializer_list<std::string_view> path);

// The boolean at `path`; false when it is missing or not a boolean.
bool FlagAt(const Json& root, std::initializer_list<std::string_view> path);

}  // namespace velmora::device::cgminer
