// What a child of the hub inherits: standard input, output and error, nothing else.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "scanner/utils.hpp"

namespace velmora::scanner {
namespace {

TEST(RunCommandOutput, TheChildGetsOnlyStandardInputOutputAndError) {
  // Descriptors without close-on-exec, as a library of the hub might open them.
  const int file = ::open("/dev/null", O_RDONLY);
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(file, 0);
  ASSERT_GE(sock, 0);
  const std::string check = "for n in 0 1 2 " + std::to_string(file) + " " + std::to_string(sock) +
                            "; do if [ -e /proc/$$/fd/$n ]; then echo open $n; fi; done";
  auto out = RunCommandOutput(Command{"sh", {"-c", check}});
  ::close(file);
  ::close(sock);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "open 0\nopen 1\nopen 2\n");
}

}  // namespace
}  // namespace velmora::scanner
