// The built hub as a process: where its files go, what it logs, where it listens, how it fails.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "integration/hub_process.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using velmora::testing::Process;
using velmora::testing::ReadFile;
using velmora::testing::TempDir;
using velmora::testing::WaitUntil;

TEST_F(HubProcess, StartsBesideItsExecutableLogsAndListensOnTheStoredPort) {
  CreateStore();
  int port = velmora::testing::FreePort();
  Sql("UPDATE configs SET port = " + std::to_string(port) + " WHERE id = 1");
  auto p = Start();
  ASSERT_TRUE(WaitUntil([&] { return velmora::testing::CanConnect("127.0.0.1", port); }, 20s))
      << Log();

  // Store and log lie beside the executable, not in the working directory.
  EXPECT_TRUE(std::filesystem::exists(Bin("devices.db")));
  EXPECT_TRUE(std::filesystem::exists(Bin("velmora.log")));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("devices.db")));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("velmora.log")));
  for (const char* f : {"devices.db", "velmora.log"}) {
    struct stat st {};
    ASSERT_EQ(::stat(Bin(f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }

  std::string log = Log();
  EXPECT_NE(log.find("Database opened successfully at " + Bin("./devices.db")), std::string::npos)
      << log;
  EXPECT_NE(log.find("Running server on host 127.0.0.1, on port " + std::to_string(port)),
            std::string::npos);
  // Every line has the hub's layout and ends with the version.
  std::regex line_re(
      R"(\[(DEBUG|INFO|WARNING|ERROR)\]\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]: -  .* \([a-z_]+\.cpp:\d+\) \(velmora/[a-z/_]+\.[A-Za-z_.0-9]+\) v1\.8\.0)");
  size_t start = 0;
  int lines = 0;
  while (start < log.size()) {
    size_t nl = log.find('\n', start);
    ASSERT_NE(nl, std::string::npos) << "last line has no line feed";
    std::string line = log.substr(start, nl - start);
    EXPECT_TRUE(std::regex_match(line, line_re)) << line;
    start = nl + 1;
    ++lines;
  }
  EXPECT_GT(lines, 3);
  // Nothing goes to standard output on a clean start.
  EXPECT_EQ(ReadFile(dir_.file("stdout.txt")), "");
  p->Kill();
}

TEST_F(HubProcess, ListensOnAllInterfacesWhenLocalListingIsOff) {
  CreateStore();
  int port = velmora::testing::FreePort();
  Sql("UPDATE configs SET port = " + std::to_string(port) +
      ", networkLocalListing = 0 WHERE id = 1");
  auto p = Start();
  ASSERT_TRUE(WaitUntil(
      [&] { return Log().find("Running server on host 0.0.0.0") != std::string::npos; }, 20s));
  // 0.0.0.0 accepts on any local address, 127.0.0.2 included.
  EXPECT_TRUE(WaitUntil([&] { return velmora::testing::CanConnect("127.0.0.2", port); }, 5s));
  p->Kill();
}

TEST_F(HubProcess, OutlivesTheTerminalThatStartedIt) {
  CreateStore();
  int port = velmora::testing::FreePort();
  Sql("UPDATE configs SET port = " + std::to_string(port) + " WHERE id = 1");
  std::filesystem::remove(Bin("velmora.log"));  // only this start's lines
  auto p = Start();
  ASSERT_TRUE(
      WaitUntil([&] { return Log().find("Running server on host") != std::string::npos; }, 20s));
  // The terminal closes: its hang-up, and standard output that is gone at the next write.
  ASSERT_EQ(::kill(p->pid(), SIGHUP), 0);
  ASSERT_EQ(::kill(p->pid(), SIGPIPE), 0);
  EXPECT_FALSE(p->Wait(1s).has_value()) << "the hub ended";
  EXPECT_TRUE(velmora::testing::CanConnect("127.0.0.1", port));
  p->Kill();
}

TEST_F(HubProcess, UnreadableSettingsEndTheProcessWithStatusOneAfterTheFaultLog) {
  struct Case {
    const char* name;
    const char* sql;
    const char* logged;
  } cases[] = {
      {"null in the settings row", "UPDATE configs SET port = NULL WHERE id = 1",
       "database.GetConfig return err:"},
      {"settings table gone", "DROP TABLE configs", "database GetConfigBD "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(Bin("devices.db"));
    std::filesystem::remove(Bin("devices.db-wal"));
    std::filesystem::remove(Bin("devices.db-shm"));
    std::filesystem::remove(Bin("velmora.log"));
    CreateStore();
    Sql(c.sql);
    std::filesystem::remove(Bin("velmora.log"));
    auto p = Start();
    auto status = p->Wait(20s);
    ASSERT_TRUE(status.has_value()) << Log();
    EXPECT_EQ(*status, 1);
    std::string log = Log();
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    size_t fault = log.find("Recovered in main: ");
    ASSERT_NE(fault, std::string::npos) << log;
    EXPECT_NE(log.find("\nStack trace:\n", fault), std::string::npos);
    EXPECT_TRUE(log.starts_with("[DEBUG]") || log.starts_with("[INFO]") ||
                log.starts_with("[ERROR]"));
  }
}

}  // namespace
}  // namespace velmora
