#include "util/run_sync.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "support/io_threads.hpp"

namespace velmora::util {
namespace {

Task<int> Add(int a, int b) {
  co_return a + b;
}

Task<std::string> Twice(std::string s) {
  const int n = co_await Add(1, 1);
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  co_return out;
}

Task<int> Throws() {
  throw std::runtime_error("boom");
  co_return 0;
}

TEST(RunSync, ReturnsTheValueOrRethrows) {
  testing::IoThreads loop(2);
  EXPECT_EQ(RunSync(loop.io(), Add(2, 3)), 5);
  EXPECT_EQ(RunSync(loop.io(), Twice("ab")), "abab");
  EXPECT_THROW(RunSync(loop.io(), Throws()), std::runtime_error);
  bool ran = false;
  RunSync(loop.io(), [](bool& flag) -> Task<void> {
    flag = true;
    co_return;
  }(ran));
  EXPECT_TRUE(ran);
}

// Waiting on a thread of the loop could never end: it is refused instead.
TEST(RunSync, RefusedOnALoopThread) {
  testing::IoThreads loop(1);
  std::string what;
  RunSync(loop.io(), [](boost::asio::io_context& io, std::string& out) -> Task<void> {
    try {
      RunSync(io, Add(1, 2));
    } catch (const std::logic_error& e) {
      out = e.what();
    }
    co_return;
  }(loop.io(), what));
  EXPECT_EQ(what, "blocking wait on a thread of the event loop");
}

}  // namespace
}  // namespace velmora::util
