#pragma once
// The hub's version text, fixed at build time.

#include <string_view>

namespace velmora::version {

#ifndef VELMORA_VERSION
#define VELMORA_VERSION "v1.8.0"
#endif

// Reported in every log line and as "workerVersion" in every payload.
inline constexpr std::string_view Version = VELMORA_VERSION;

}  // namespace velmora::version
