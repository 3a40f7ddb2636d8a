#pragma once
// Operations of a family whose reading or control is not written yet. Each one fails with
// "<family> firmware: <operation> is not supported yet". A family replaces a line by defining the
// function itself.

#include <string>

#include "device/cgminer/cgminer.hpp"

namespace velmora::device::cgminer {

// The one failure every pending operation gives.
inline tl::unexpected<Error> notSupportedYet(const char* family, const char* operation) {
  return Fail(std::string(family) + " firmware: " + operation + " is not supported yet");
}

}  // namespace velmora::device::cgminer

#define VELMORA_PENDING(type, name, family, op) \
  Task<type> name(Cgminer&) {                   \
    co_return notSupportedYet(family, op);      \
  }
#define PENDING_TEXT(name, family, op) VELMORA_PENDING(Result<std::string>, name, family, op)
#define PENDING_CHAINS(name, family, op) \
  VELMORA_PENDING(Result<std::vector<Chain>>, name, family, op)
#define PENDING_NETWORK(name, family, op) \
  VELMORA_PENDING(Result<std::optional<NetworkConfig>>, name, family, op)
#define PENDING_CHIPS(name, family, op) VELMORA_PENDING(Result<ChipMatrix>, name, family, op)
#define PENDING_TEXTS(name, family, op) \
  VELMORA_PENDING(Result<std::vector<std::string>>, name, family, op)
#define PENDING_INTS(name, family, op) \
  VELMORA_PENDING(Result<std::vector<int64_t>>, name, family, op)
#define PENDING_PSU(name, family, op) VELMORA_PENDING(Result<std::optional<Json>>, name, family, op)
#define PENDING_POOLS(name, family, op) VELMORA_PENDING(Result<std::vector<Pool>>, name, family, op)
#define PENDING_BOOL(name, family, op) VELMORA_PENDING(Result<bool>, name, family, op)
#define PENDING_ACTION(name, family, op) VELMORA_PENDING(Status, name, family, op)
#define PENDING_REQUEST(name, family, op)              \
  Task<Status> name(Cgminer&, const ControlRequest&) { \
    co_return notSupportedYet(family, op);             \
  }
