#pragma once
// The cloud's miner types: what a miner's model name is matched against.

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::device {

// One cloud miner type.
struct MinerType {
  int64_t ID = 0;     // "id"
  std::string Title;  // "title"
  std::string Code;   // "code"
};

// The cloud's miner types, in the cloud's order.
using MinerTypesResult = std::vector<MinerType>;

}  // namespace velmora::device
