#include "util/gofmt.hpp"

#include <gtest/gtest.h>

namespace velmora::util {
namespace {

TEST(GoFormat, VerbsSmoke) {
  EXPECT_EQ(Sprintf("%d %s %t %v", 5, "x", true, 1e6), "5 x true 1e+06");
}

}  // namespace
}  // namespace velmora::util
