// The real-time server under a client that controls every byte: publish commands in the shape the
// hub writes and in any other, fan-out to the current subscribers only, and records that keep
// within their byte bound.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "support/realtime_server.hpp"

namespace velmora::testing {
namespace {

// A WebSocket client written by hand: text frames out (masked), frames in.
class RawWebSocket {
 public:
  ~RawWebSocket() {
    if (fd_ >= 0) close(fd_);
  }

  bool Open(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    Write(
        "GET /connection/websocket HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n");
    size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return false;
    }
    bool upgraded = in_.rfind("HTTP/1.1 101", 0) == 0;
    in_.erase(0, end + 4);
    return upgraded;
  }

  void SendText(const std::string& text) {
    std::string f(1, static_cast<char>(0x81));
    if (text.size() < 126) {
      f += static_cast<char>(0x80 | text.size());
    } else {
      f += static_cast<char>(0x80 | 126);
      f += static_cast<char>(text.size() >> 8);
      f += static_cast<char>(text.size() & 255);
    }
    const char mask[4] = {0x21, 0x43, 0x65, 0x07};
    f.append(mask, 4);
    for (size_t i = 0; i < text.size(); ++i) f += static_cast<char>(text[i] ^ mask[i % 4]);
    Write(f);
  }

  // The next frame: opcode and payload; nullopt when the connection ended or 5 s passed.
  std::optional<std::pair<int, std::string>> Next() {
    if (!Need(2)) return std::nullopt;
    size_t len = static_cast<uint8_t>(in_[1]) & 127, at = 2;
    if (len == 126) {
      if (!Need(4)) return std::nullopt;
      len = (static_cast<uint8_t>(in_[2]) << 8) | static_cast<uint8_t>(in_[3]);
      at = 4;
    }
    if (!Need(at + len)) return std::nullopt;
    int opcode = in_[0] & 15;
    std::string payload = in_.substr(at, len);
    in_.erase(0, at + len);
    return std::make_pair(opcode, payload);
  }

  // The next text message, skipping pings.
  std::string NextText() {
    while (auto frame = Next()) {
      if (frame->first == 1 && frame->second != "{}") return frame->second;
      if (frame->first == 8) return "close:" + std::to_string(CloseCode(frame->second));
    }
    return "";
  }

 private:
  static int CloseCode(const std::string& payload) {
    return payload.size() < 2
               ? 0
               : (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]);
  }
  void Write(const std::string& bytes) {
    (void)!send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  bool Need(size_t n) {
    while (in_.size() < n) {
      if (!Fill()) return false;
    }
    return true;
  }
  bool Fill() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return false;
    char buf[16384];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string in_;
};

// A connected client; `channel`, when given, is subscribed.
void Join(RawWebSocket& ws, uint16_t port, const std::string& channel = "") {
  ASSERT_TRUE(ws.Open(port));
  ws.SendText(R"({"id":1,"connect":{"token":"t"}})");
  ASSERT_NE(ws.NextText().find(R"("connect")"), std::string::npos);
  if (channel.empty()) return;
  ws.SendText(R"({"id":2,"subscribe":{"channel":")" + channel + R"("}})");
  ASSERT_EQ(ws.NextText(), R"({"id":2,"subscribe":{}})");
}

TEST(RealtimeServer, PublishesInAnyShapeAreRecordedRawAndFannedOut) {
  RealtimeServer server;
  RawWebSocket subscriber, publisher;
  Join(subscriber, server.port(), "ch");
  Join(publisher, server.port());
  struct Case {
    const char* name;
    std::string line;
    std::string data;  // as recorded and pushed
  };
  const Case cases[] = {
      {"the hub's shape", R"({"id":3,"publish":{"channel":"ch","data":{"a":[1,2.5,"x"]}}})",
       R"({"a":[1,2.5,"x"]})"},
      {"spaced", R"({"id":4, "publish": {"channel": "ch", "data": {"a": 2} }})", R"({"a": 2})"},
      {"other order", R"({"publish":{"data":[1,2],"channel":"ch"},"id":5})", "[1,2]"},
      {"a text beyond ASCII",
       "{\"id\":6,\"publish\":{\"channel\":\"ch\",\"data\":\"caf\xc3\xa9\"}}", "\"caf\xc3\xa9\""},
      {"escapes", R"({"id":7,"publish":{"channel":"ch","data":"a\"b\u00e9"}})", R"("a\"b\u00e9")"},
  };
  int id = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publisher.SendText(c.line);
    EXPECT_EQ(publisher.NextText(), R"({"id":)" + std::to_string(id++) + R"(,"publish":{}})");
    std::string push = subscriber.NextText();
    EXPECT_EQ(push.rfind(R"({"push":{"channel":"ch","pub":{"data":)" + c.data + ",", 0), 0u)
        << push;
    EXPECT_EQ(server.Publications().back().data, c.data);
    EXPECT_EQ(server.Publications().back().channel, "ch");
  }

  // A payload that is no JSON ends the connection, in the hub's shape as in any other.
  for (const std::string line : {R"({"id":8,"publish":{"channel":"ch","data":{"a":}}})",
                                 R"({"id":8,"publish":{"channel":"ch","data":01}})",
                                 R"({"id":8, "publish":{"channel":"ch","data":[1,]}})"}) {
    SCOPED_TRACE(line);
    RawWebSocket bad;
    Join(bad, server.port());
    bad.SendText(line);
    EXPECT_EQ(bad.NextText(), "close:3501");
  }
  EXPECT_EQ(server.Publications().size(), 5u);
}

TEST(RealtimeServer, FanOutFollowsSubscriptions) {
  RealtimeServer server;
  RawWebSocket a, b;
  Join(a, server.port(), "ch");
  Join(b, server.port(), "ch");
  EXPECT_EQ(server.PushPublication("ch", "1"), 2);
  EXPECT_EQ(server.PushPublication("other", "1"), 0);
  a.SendText(R"({"id":3,"unsubscribe":{"channel":"ch"}})");
  // b still gets pushes after a has left the channel; a gets none.
  ASSERT_EQ(b.NextText(), R"({"push":{"channel":"ch","pub":{"data":1}}})");
  ASSERT_EQ(a.NextText(), R"({"push":{"channel":"ch","pub":{"data":1}}})");
  ASSERT_EQ(a.NextText(), R"({"id":3,"unsubscribe":{}})");
  EXPECT_EQ(server.PushPublication("ch", "2"), 1);
  a.SendText(R"({"id":4,"subscribe":{"channel":"ch"}})");
  ASSERT_EQ(a.NextText(), R"({"id":4,"subscribe":{}})");
  EXPECT_EQ(server.PushPublication("ch", "3"), 2);
  int conn = server.LiveConnections().back();
  server.DropConnection(conn);
  ASSERT_TRUE(server.WaitFor([&] { return server.LiveConnections().size() == 1; }));
  EXPECT_EQ(server.PushPublication("ch", "4"), 1);
}

TEST(RealtimeServer, RecordsKeepWithinTheirByteBound) {
  RealtimeServerOptions options;
  options.record_bytes = 3000;
  RealtimeServer server(options);
  RawWebSocket publisher;
  Join(publisher, server.port());
  for (int i = 0; i < 10; ++i) {
    std::string data = "\"" + std::string(1000, static_cast<char>('a' + i)) + "\"";
    publisher.SendText(R"({"id":)" + std::to_string(i + 3) +
                       R"(,"publish":{"channel":"c","data":)" + data + "}}");
    ASSERT_EQ(publisher.NextText(), R"({"id":)" + std::to_string(i + 3) + R"(,"publish":{}})");
  }
  auto publications = server.Publications();
  ASSERT_FALSE(publications.empty());
  EXPECT_LE(publications.size(), 3u);
  EXPECT_EQ(publications.back().data, "\"" + std::string(1000, 'j') + "\"");
  size_t bytes = 0;
  for (const auto& m : server.Messages()) bytes += m.text.size();
  EXPECT_LE(bytes, 3000u);
  EXPECT_FALSE(server.Messages().empty());
}

}  // namespace
}  // namespace velmora::testing
