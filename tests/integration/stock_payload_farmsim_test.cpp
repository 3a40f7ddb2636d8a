// The telemetry payload of simulated stock miners over the real transports (cgminer API on 4028,
// Digest CGI on 80): byte for byte the payload the fixture folders expect, since those folders
// are dumps of the simulator's default state. Needs the built simulator and root for port 80.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "device/device.hpp"
#include "logger/logger.hpp"
#include "support/fake_miner.hpp"
#include "support/farmsim_process.hpp"
#include "support/fixture_transport.hpp"
#include "support/paths.hpp"
#include "util/event_loop.hpp"

namespace velmora::device {
namespace {

using namespace std::chrono_literals;
using util::BlockOn;

// The MAC the injected ARP table answers, as documented in the fixture READMEs.
constexpr char kArpMac[] = "02:00:5E:10:00:01";

std::string ReadAll(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

TEST(StockPayloadFarmsim, PayloadEqualsFixtureExpectation) {
  struct stat st {};
  if (::stat(testing::FarmsimBinary().c_str(), &st) != 0) {
    GTEST_SKIP() << "farm simulator not built";
  }
  if (::geteuid() != 0) GTEST_SKIP() << "port 80 needs root";
  logger::InitLoggerWith(logger::Level::kDebug, "v1.8.0", std::make_shared<logger::MemoryWriter>());

  testing::TempDir dir;
  testing::FarmsimProcess farm;
  const std::string started = farm.Start(
      dir.file("farm.json"),
      R"({"defaults":{"fixed_time":1700000000},"miners":[)"
      R"({"id":"s19","ip":"127.0.0.2","model":"s19"},{"id":"s9","ip":"127.0.0.3","model":"s9"}]})",
      {});
  ASSERT_TRUE(started.empty()) << started;

  Drivers drivers;
  drivers.arpLookup = [](std::string) { return testing::ReadyTask(Result<std::string>(kArpMac)); };

  struct Case {
    const char* ip;
    const char* folder;
  };
  for (const Case& c : {Case{"127.0.0.2", "factory/antminer_s19j_pro__cgminer_4.9.2__01"},
                        Case{"127.0.0.3", "factory/antminer_s9__bmminer_2.0.0__01"}}) {
    SCOPED_TRACE(c.folder);
    auto built = BlockOn(NewDevice(c.ip, "root", "root", 1001, 2s, 2s, false, true, drivers));
    ASSERT_TRUE(built.has_value()) << built.error().message();
    auto payload = BlockOn((*built)->GetPayload());
    ASSERT_TRUE(payload.has_value()) << payload.error().message();

    // The folders were dumped at 127.0.0.2; a miner elsewhere differs only in its address and
    // the address bytes of its default MAC.
    std::string expected = ReadAll(testing::FixturePath(c.folder) + "/expected_payload.json");
    ASSERT_FALSE(expected.empty());
    const std::string ip = c.ip;
    if (ip != "127.0.0.2") {
      ReplaceAll(expected, "127.0.0.2", ip);
      ReplaceAll(expected, "7F:00:00:02", "7F:00:00:0" + ip.substr(ip.size() - 1));
    }
    EXPECT_EQ(*payload, expected);
  }
}

}  // namespace
}  // namespace velmora::device
