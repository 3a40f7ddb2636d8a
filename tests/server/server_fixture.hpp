#pragma once
// The web service running on a free loopback port over a fresh store, with the cloud replaced
// by a fake and the log captured.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "database/store.hpp"
#include "database/store_fixture.hpp"
#include "server/middleware.hpp"
#include "server/server.hpp"
#include "server/transport.hpp"
#include "support/fake_server_transport.hpp"
#include "support/held_port.hpp"
#include "support/process.hpp"
#include "support/raw_http_client.hpp"

namespace velmora::server {

using velmora::testing::HeldPort;
using Headers = std::vector<std::pair<std::string, std::string>>;
using database::RawDb;
using velmora::testing::HttpReply;

class ServerTest : public database::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    OpenStore();
    fake_ = std::make_shared<velmora::testing::FakeServerTransport>();
    SetServerTransport(fake_);
    Start();
  }
  void TearDown() override {
    Stop();
    SetLimits(Limits{});
    SetServerTransport(nullptr);
    ClearSessions();
    // A restart asked for and not taken belongs to this test only.
    while (RestartChannel().ReceiveFor(std::chrono::milliseconds(0)).has_value()) {
    }
    StoreFixture::TearDown();
  }

  void Start() {
    port_ = velmora::testing::FreePort();
    server::Run("127.0.0.1:" + std::to_string(port_));
    running_ = true;
  }
  void Stop() {
    if (running_) server::Close();
    running_ = false;
  }
  // Serves again with `limits`.
  void RestartWith(const Limits& limits) {
    Stop();
    SetLimits(limits);
    Start();
  }

  // One request on a fresh connection.
  std::optional<HttpReply> Http(const std::string& method, const std::string& path,
                                const std::string& body = "", const Headers& extra = {}) const {
    return velmora::testing::HttpOnce(port_, method, path, body, extra);
  }

  // Stores a key directly and returns a header that presents it.
  Headers KeyHeader(const std::string& key = "11111111-2222-4333-8444-555555555555") {
    auto tokens = database::GetTokens();
    bool have = false;
    if (tokens) {
      for (const auto& t : *tokens) have = have || t.Key == key;
    }
    if (!have) {
      EXPECT_TRUE(database::InsertToken(key, "Farm").has_value());
    }
    return {{"X-API-TOKEN", key}};
  }

  int port_ = 0;
  bool running_ = false;
  std::shared_ptr<velmora::testing::FakeServerTransport> fake_;
};

}  // namespace velmora::server
