// The fake real-time server against the official JS SDK (npm "centrifuge" with "ws"), run by
// tests/e2e/realtime_sdk_check.mjs; our own client listens on the telemetry channel meanwhile.
// Skipped when node or the e2e packages (npm ci in tests/e2e) are missing.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/realtime_server.hpp"
#include "transport/websocket.hpp"
#include "util/event_loop.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = dir + "/" + name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

TEST(RealtimeSdk, OfficialJsClientSubscribesReceivesAndPublishes) {
  std::string node = FindOnPath("node");
  if (node.empty()) GTEST_SKIP() << "node is not installed; JS SDK cross-check skipped";
  std::string e2e = testing::SourcePath("tests/e2e");
  for (const char* pkg : {"centrifuge", "ws"}) {
    if (!std::filesystem::exists(e2e + "/node_modules/" + pkg + "/package.json")) {
      GTEST_SKIP() << "tests/e2e/node_modules is missing (run npm ci in tests/e2e); skipped";
    }
  }

  testing::RealtimeServerOptions so;
  so.ping_seconds = 1;
  so.auto_ping = true;
  testing::RealtimeServer server(so);

  // Our client on the telemetry channel sees what the JS publisher sends, through the fake.
  util::EventLoop loop(2);
  std::mutex mu;
  std::vector<std::string> seen;
  transport::RealtimeOptions o;
  o.loop = &loop;
  transport::RealtimeClient ours(server.Url(), "tok-cpp", o);
  ours.OnPublication([&](const std::string&, const std::string& data) {
    std::lock_guard lock(mu);
    seen.push_back(data);
  });
  ASSERT_TRUE(ours.Subscribe("public:miners#KEY").has_value());
  ASSERT_TRUE(ours.Connect().has_value());

  testing::TempDir dir;
  testing::Process js({node, e2e + "/realtime_sdk_check.mjs", server.Url()}, e2e,
                      dir.file("out.txt"));
  auto out = [&] { return testing::ReadFile(dir.file("out.txt")); };

  const std::string control = "private:miners#KEY-42";
  int sub_conn = 0;
  ASSERT_TRUE(server.WaitFor(
      [&] {
        for (int c : server.LiveConnections()) {
          if (server.Subscriptions(c).count(control)) {
            sub_conn = c;
            return true;
          }
        }
        return false;
      },
      20s))
      << out();
  ASSERT_EQ(server.PushPublication(control, R"({"action": "reboot", "config": {}})"), 1);

  const std::string telemetry = R"({"mac":"AA:BB","hashrate":101.5,"temps":[60,61]})";
  ASSERT_TRUE(server.WaitFor(
      [&] {
        for (const auto& p : server.Publications()) {
          if (p.channel == "public:miners#KEY") return true;
        }
        return false;
      },
      20s))
      << out();
  EXPECT_EQ(server.Publications().back().data, telemetry);
  EXPECT_TRUE(server.WaitFor([&] {
    std::lock_guard lock(mu);
    return !seen.empty();
  }));
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0], telemetry);
  }
  // The SDK answers the server's pings.
  EXPECT_TRUE(server.WaitFor([&] { return server.PongsReceived(sub_conn) >= 1; }, 10s)) << out();

  ASSERT_EQ(server.PushPublication(control, R"({"action":"finish"})"), 1);
  auto status = js.Wait(20s);
  ASSERT_TRUE(status.has_value()) << out();
  EXPECT_EQ(*status, 0) << out();
  std::string text = out();
  EXPECT_NE(text.find("subscribed"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(publication {"action":"reboot","config":{}})"), std::string::npos) << text;
  EXPECT_NE(text.find("published"), std::string::npos) << text;

  // What the SDK sent: its tokens, no subprotocol, and nothing the fake closed for.
  std::set<std::string> tokens;
  for (const auto& c : server.Connects()) tokens.insert(c.token);
  EXPECT_TRUE(tokens.count("tok-js-sub") && tokens.count("tok-js-pub"));
  for (const auto& h : server.Handshakes()) EXPECT_FALSE(h.subprotocol.has_value());
  for (const auto& c : server.Closes()) EXPECT_TRUE(c.code < 3500 || c.code >= 5000) << c.code;
}

}  // namespace
}  // namespace velmora
