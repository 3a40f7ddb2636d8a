#pragma once
// The simulator's control API for tests: HTTP with JSON bodies on a loopback port.

#include "sim_core.hpp"

namespace velmora::farmsim {

// Answers one control request (see README.md for the routes).
[[nodiscard]] HttpResponse HandleControl(Sim& sim, const HttpRequest& request);

}  // namespace velmora::farmsim
