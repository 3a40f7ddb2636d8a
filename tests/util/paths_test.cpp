#include "util/paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/paths.hpp"

namespace velmora::util {
namespace {

// Runs each case from inside a fresh working directory, restoring the old one afterwards.
class ProgramDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char real[PATH_MAX];
    ASSERT_NE(::realpath(tmp_.path().c_str(), real), nullptr);
    cwd_ = std::string(real) + "/srv";
    std::filesystem::create_directory(cwd_);
    old_ = std::filesystem::current_path().string();
    ASSERT_EQ(::chdir(cwd_.c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(::chdir(old_.c_str()), 0); }

  velmora::testing::TempDir tmp_;
  std::string cwd_;
  std::string old_;
};

struct Case {
  const char* argv0;
  const char* dir;  // "$" stands for the working directory
};

std::string Expand(const std::string& pattern, const std::string& cwd) {
  std::string out = pattern;
  if (out.starts_with("$")) out = cwd + out.substr(1);
  return out;
}

TEST_F(ProgramDirectoryTest, DirectoryPartMadeAbsolute) {
  const std::string parent = cwd_.substr(0, cwd_.rfind('/'));
  const Case cases[] = {
      {"bin/hub", "$/bin"},
      {"hub", "$"},
      {"./hub", "$"},
      {"", "$"},
      {"bin/./sub/../hub", "$/bin"},
      {"bin/sub/", "$/bin/sub"},
      {"/opt/velmora/hub", "/opt/velmora"},
      {"/hub", "/"},
  };
  for (const auto& c : cases) {
    SetInvocationPath(c.argv0);
    EXPECT_EQ(ProgramDirectory(), Expand(c.dir, cwd_)) << "argv0 \"" << c.argv0 << "\"";
  }
  SetInvocationPath("../x/hub");
  EXPECT_EQ(ProgramDirectory(), parent + "/x");
}

TEST_F(ProgramDirectoryTest, StorePathKeepsTheDotSegment) {
  SetInvocationPath("bin/hub");
  EXPECT_EQ(InProgramDirectory("./devices.db"), cwd_ + "/bin/./devices.db");
  SetInvocationPath("hub");
  EXPECT_EQ(InProgramDirectory("./devices.db"), cwd_ + "/./devices.db");
}

TEST_F(ProgramDirectoryTest, FixedAtStartNotByLaterDirectoryChanges) {
  SetInvocationPath("bin/hub");
  ASSERT_EQ(::chdir(".."), 0);
  EXPECT_EQ(ProgramDirectory(), cwd_ + "/bin");
}

}  // namespace
}  // namespace velmora::util
