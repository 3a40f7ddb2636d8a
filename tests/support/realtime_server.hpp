#pragma once
// The fake real-time server, which the farm simulator embeds too, under the tests' namespace.

#include "farmsim/realtime_server.hpp"

namespace velmora::testing {

using farmsim::GenerateSelfSignedCert;
using farmsim::RealtimeClose;
using farmsim::RealtimeConnect;
using farmsim::RealtimeError;
using farmsim::RealtimeHandshake;
using farmsim::RealtimeMessage;
using farmsim::RealtimePublication;
using farmsim::RealtimeServer;
using farmsim::RealtimeServerOptions;
using farmsim::SelfSignedCert;
using farmsim::TokenVerdict;

}  // namespace velmora::testing
