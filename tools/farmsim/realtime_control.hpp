#pragma once
// Control routes of the embedded real-time server: records, pushes, drops and closes.

#include "realtime_server.hpp"
#include "sim_core.hpp"

namespace velmora::farmsim {

// Answers a control request whose path starts with /realtime (see README.md).
[[nodiscard]] HttpResponse HandleRealtimeControl(RealtimeServer& server,
                                                 const HttpRequest& request);

}  // namespace velmora::farmsim
