#pragma once
// Included by suites whose drivers use the platform's HTTP clients: at the end of the run the
// shared event loop's threads are stopped while the libraries are still initialised. libcurl's
// TLS library registers its exit handler after the shared loop was made, so that handler runs
// before the loop's threads are joined and their per-thread state would be left unfreed (the
// leak checker reports it).

#include <gtest/gtest.h>

#include "util/event_loop.hpp"

namespace velmora::testing {

class StopSharedLoopAtEnd final : public ::testing::Environment {
 public:
  void TearDown() override { util::EventLoop::Default().Stop(); }
};

// One registration per test program, whichever of its files include this.
inline ::testing::Environment* const kStopSharedLoopAtEnd =
    ::testing::AddGlobalTestEnvironment(new StopSharedLoopAtEnd);

}  // namespace velmora::testing
