// The built hub's web service as a process: a port it cannot use never stops it, a stalled
// connection never turns a settings save into an exit, and what it opens stays out of children.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "integration/hub_process.hpp"
#include "support/held_port.hpp"
#include "support/process.hpp"
#include "support/raw_http_client.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using velmora::testing::BuildRequest;
using velmora::testing::CanConnect;
using velmora::testing::FreePort;
using velmora::testing::HeldPort;
using velmora::testing::HttpOnce;
using velmora::testing::RawHttpConnection;
using velmora::testing::WaitUntil;

constexpr char kKey[] = "2c9d7e1f-3a4b-4c5d-8e6f-7a8b9c0d1e2f";

class HubWebService : public HubProcess {
 protected:
  // A hub with a stored key, listening on a free port.
  void Boot() {
    CreateStore();
    port_ = FreePort();
    Sql("UPDATE configs SET port = " + std::to_string(port_) + " WHERE id = 1");
    Sql(std::string("INSERT INTO tokens(key, name) VALUES('") + kKey + "', 'Farm')");
    hub_ = Start();
    ASSERT_TRUE(WaitUntil([&] { return CanConnect("127.0.0.1", port_); }, 20s)) << Log();
  }
  // Saves settings through the API with the stored key.
  std::optional<velmora::testing::HttpReply> Save(const std::string& config) {
    return HttpOnce(port_, "POST", "/api/v1/config/update", R"({"config":)" + config + "}",
                    {{"X-API-TOKEN", kKey}});
  }
  int Count(const std::string& text) const {
    const std::string log = Log();
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  int port_ = 0;
  std::unique_ptr<velmora::testing::Process> hub_;
};

TEST_F(HubWebService, AStoredPortThatCannotBeUsedAtStartNeverStopsTheHub) {
  CreateStore();
  Sql("UPDATE configs SET port = 70000 WHERE id = 1");
  std::filesystem::remove(Bin("velmora.log"));
  auto p = Start();
  ASSERT_TRUE(WaitUntil(
      [&] { return Log().find("listen tcp: address 70000: invalid port") != std::string::npos; },
      20s))
      << Log();
  // Still running a while later, on the default port or waiting for one to become free.
  EXPECT_FALSE(p->Wait(3s).has_value()) << Log();
  const std::string log = Log();
  EXPECT_EQ(log.find("[FATAL]"), std::string::npos) << log;
  EXPECT_TRUE(log.find("Server listens on port 8081 instead of port 70000") != std::string::npos ||
              log.find("Server has no port to listen on") != std::string::npos)
      << log;
  p->Kill();
}

TEST_F(HubWebService, APortTakenMeanwhileFallsBackToThePreviousOneOnRestart) {
  Boot();
  HeldPort taken;
  ASSERT_NE(taken.port(), 0);
  // Stored behind the service's back; the next save restarts the hub with it.
  Sql("UPDATE configs SET port = " + std::to_string(taken.port()) + " WHERE id = 1");
  auto saved = Save(R"({"id":1,"ws_write_timeout":6000})");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 200) << saved->body;
  const std::string fell_back = "Server listens on port " + std::to_string(port_) +
                                " instead of port " + std::to_string(taken.port());
  ASSERT_TRUE(WaitUntil([&] { return Log().find(fell_back) != std::string::npos; }, 20s)) << Log();
  EXPECT_FALSE(hub_->Wait(1s).has_value());
  auto page = HttpOnce(port_, "GET", "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(Log().find("[FATAL]"), std::string::npos);
}

TEST_F(HubWebService, AStalledConnectionDoesNotTurnASettingsSaveIntoAnExit) {
  Boot();
  RawHttpConnection stalled(port_);
  ASSERT_TRUE(stalled.Send("GET /api/v1/con"));
  const int runs = Count("Running server on host");
  auto saved = Save(R"({"id":1,"ws_write_timeout":6000,"port":)" + std::to_string(port_) + "}");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 200) << saved->body;
  // The restart goes through: stopped, and serving again.
  ASSERT_TRUE(WaitUntil([&] { return Count("Running server on host") > runs; }, 20s)) << Log();
  EXPECT_TRUE(stalled.WaitClosed(5s));
  EXPECT_FALSE(hub_->Wait(6s).has_value()) << Log();
  auto config = HttpOnce(port_, "GET", "/api/v1/config", "", {{"X-API-TOKEN", kKey}});
  ASSERT_TRUE(config);
  EXPECT_EQ(config->status, 200);
  EXPECT_NE(config->body.find("\"ws_write_timeout\":6000"), std::string::npos) << config->body;
  EXPECT_EQ(Log().find("[FATAL]"), std::string::npos);
}

// Socket inodes of TCP sockets on `port` (listening and connected) as /proc/net/tcp lists them.
std::vector<std::string> SocketsOnPort(pid_t pid, int port) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  std::vector<std::string> inodes;
  char hex[8];
  std::snprintf(hex, sizeof hex, ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (local.ends_with(hex)) inodes.push_back(inode);
  }
  return inodes;
}

TEST_F(HubWebService, EveryDescriptorTheHubOpensIsCloseOnExec) {
  Boot();
  // One connection served and kept alive, so an accepted socket is open too.
  RawHttpConnection kept(port_);
  ASSERT_TRUE(kept.Exchange(BuildRequest("GET", "/")));
  const pid_t pid = hub_->pid();
  const auto sockets = SocketsOnPort(pid, port_);
  ASSERT_GE(sockets.size(), 2u);
  int checked = 0;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(fds)) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (ec) continue;
    bool ours = target.ends_with("/devices.db") || target.ends_with("/devices.db-wal") ||
                target.ends_with("/devices.db-shm") || target.ends_with("/velmora.log");
    for (const auto& inode : sockets) ours = ours || target == "socket:[" + inode + "]";
    if (!ours) continue;
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" +
                       entry.path().filename().string());
    std::string key;
    std::string flags;
    while (info >> key && key != "flags:") {
    }
    info >> flags;
    // O_CLOEXEC is 02000000, shown in octal.
    EXPECT_NE(std::stoul(flags, nullptr, 8) & 02000000, 0u) << target << " flags " << flags;
    ++checked;
  }
  // The listening socket, the kept connection, the store and the log at least.
  EXPECT_GE(checked, 4);
}

}  // namespace
}  // namespace velmora
