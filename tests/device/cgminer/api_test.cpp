#include "device/cgminer/api.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "logger/logger.hpp"
#include "support/fake_cgminer_server.hpp"
#include "util/event_loop.hpp"

namespace velmora::device::cgminer {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeCgminerServer;
using testing::ScriptedReply;
using util::BlockOn;

constexpr auto kTimeout = 500ms;

Result<json> Send(int port, const std::string& command,
                  const std::optional<json>& params = std::nullopt,
                  std::chrono::nanoseconds timeout = kTimeout) {
  NetDialer dialer(timeout);
  auto r =
      BlockOn(sendReadCGminerCommandInternal("127.0.0.1", port, dialer, timeout, command, params));
  if (!r) return Fail(r.error());
  return **r;
}

class CgminerApiTest : public ::testing::Test {
 protected:
  FakeCgminerServer server_;
};

// ---- Request on the wire.

struct RequestCase {
  const char* name;
  std::string command;
  std::optional<json> params;
  std::string want;
};

TEST_F(CgminerApiTest, RequestBytesAreCompactSortedAndUnterminated) {
  const std::vector<RequestCase> cases = {
      {"no parameters", "version", std::nullopt, R"({"command":"version"})"},
      {"null parameters", "pools", json(nullptr), R"({"command":"pools"})"},
      {"one parameter", "voltageget", json{{"parameter", "0"}},
       R"({"command":"voltageget","parameter":"0"})"},
      {"command parameter replaces the command", "pools", json{{"command", "summary"}},
       R"({"command":"summary"})"},
      {"keys ascending, html characters escaped", "ascset",
       json{{"zeta", true}, {"parameter", "0,<freq>&1"}, {"alpha", 2}},
       R"({"alpha":2,"command":"ascset","parameter":"0,\u003cfreq\u003e\u00261","zeta":true})"},
      {"floats in shortest form", "x", json{{"f", 1e21}, {"g", 13.0}, {"h", 0.1}},
       R"({"command":"x","f":1e+21,"g":13,"h":0.1})"},
      {"nested values", "x", json{{"p", json{{"b", json::array({1, "s", nullptr})}, {"a", false}}}},
       R"({"command":"x","p":{"a":false,"b":[1,"s",null]}})"},
  };
  for (const auto& c : cases) {
    server_.Push({.bytes = R"({"STATUS":[]})"});
    auto r = Send(server_.port(), c.command, c.params);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
  }
  ASSERT_TRUE(server_.WaitHandled(cases.size()));
  auto got = server_.Requests();
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], cases[i].want) << cases[i].name;
}

TEST_F(CgminerApiTest, UnencodableParameterFailsBeforeWriting) {
  server_.Push({.bytes = "{}", .end = ScriptedReply::End::kClose});
  auto r = Send(server_.port(), "x", json{{"v", std::numeric_limits<double>::quiet_NaN()}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "failed to marshal command: json: unsupported value: NaN");
  ASSERT_TRUE(server_.WaitHandled(1));
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_EQ(server_.Requests()[0], "");
}

// ---- Reply cleaning and decoding.

struct ReplyCase {
  const char* name;
  std::string reply;
  json want;
};

TEST_F(CgminerApiTest, RepliesAreCleanedAndDecoded) {
  const std::vector<ReplyCase> cases = {
      {"trailing NUL", std::string(R"({"STATUS":[{"STATUS":"S"}],"id":1})") + '\0',
       json{{"STATUS", json::array({json{{"STATUS", "S"}}})}, {"id", 1.0}}},
      {"NUL inside", std::string("{\"a\":") + '\0' + "\"b\"}" + '\0' + '\0', json{{"a", "b"}}},
      {"adjacent objects repaired", R"({"STATS":[{"a":1}{"b":2}]})",
       json{{"STATS", json::array({json{{"a", 1.0}}, json{{"b", 2.0}}})}}},
      {"NUL between adjacent objects", std::string(R"({"L":[{"a":1})") + '\0' + R"({"b":2}]})",
       json{{"L", json::array({json{{"a", 1.0}}, json{{"b", 2.0}}})}}},
      {"repair also inside strings", R"({"s":"x}{y"})", json{{"s", "x},{y"}}},
      {"invalid UTF-8 becomes U+FFFD",
       "{\"s\":\"a\xff"
       "b\"}",
       json{{"s",
             "a\xEF\xBF\xBD"
             "b"}}},
      {"unpaired escaped surrogates become U+FFFD", R"({"s":"a\ud800b","u":"\udc00\ud800\ud800"})",
       json{{"s",
             "a\xEF\xBF\xBD"
             "b"},
            {"u", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}},
      {"surrogate pair and escaped backslash kept", R"({"t":"\ud83d\ude00","q":"\\ud800\""})",
       json{{"t", "\xF0\x9F\x98\x80"}, {"q", "\\ud800\""}}},
      {"big integer as double", R"({"n":12345678901234567890})",
       json{{"n", 12345678901234567890.0}}},
      {"null reply reads as empty", "null", json::object()},
  };
  for (const auto& c : cases) {
    server_.Push({.bytes = c.reply});
    auto r = Send(server_.port(), "stats");
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.name << ": " << r->dump();
  }
}

TEST_F(CgminerApiTest, AllNumbersComeBackAsDoubles) {
  server_.Push({.bytes = R"({"i":13,"neg":-4,"f":2.5,"list":[1,2]})"});
  auto r = Send(server_.port(), "summary");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE((*r)["i"].is_number_float());
  EXPECT_TRUE((*r)["neg"].is_number_float());
  EXPECT_TRUE((*r)["list"][1].is_number_float());
  EXPECT_EQ((*r)["neg"].get<double>(), -4.0);
}

struct DecodeFailCase {
  const char* name;
  std::string reply;
  std::string want_prefix;
};

TEST_F(CgminerApiTest, UndecodableRepliesFail) {
  const std::vector<DecodeFailCase> cases = {
      {"empty reply", "", "failed to decode response: unexpected end of JSON input"},
      {"only NULs", std::string(3, '\0'),
       "failed to decode response: unexpected end of JSON input"},
      {"html page", "<html><body>401</body></html>", "failed to decode response: "},
      {"truncated", R"({"STATUS":[{"STATUS":"S")", "failed to decode response: "},
      {"array", "[1,2]", "failed to decode response: cannot decode array into an object"},
      {"two top-level objects", R"({"a":1} {"b":2})", "failed to decode response: "},
  };
  for (const auto& c : cases) {
    server_.Push({.bytes = c.reply});
    auto r = Send(server_.port(), "version");
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_THAT(r.error().message(), ::testing::StartsWith(c.want_prefix)) << c.name;
    EXPECT_GT(r.error().message().size(), std::string("failed to decode response: ").size())
        << c.name;
  }
}

// ---- Size limit.

std::string ReplyOfSize(size_t n) {
  const std::string head = R"({"s":")";
  const std::string tail = R"("})";
  return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

TEST_F(CgminerApiTest, ReplyOfExactlyTheLimitIsAccepted) {
  server_.Push({.bytes = ReplyOfSize(kMaxReplyBytes)});
  auto r = Send(server_.port(), "stats", std::nullopt, 10s);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ((*r)["s"].get_ref<const std::string&>().size(), kMaxReplyBytes - 8);
}

TEST_F(CgminerApiTest, OversizedReplyIsRefused) {
  server_.Push({.bytes = ReplyOfSize(kMaxReplyBytes + 1)});
  auto r = Send(server_.port(), "stats", std::nullopt, 10s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "failed to read response: reply exceeds 16777216 bytes");
}

// ---- Connection errors.

TEST(CgminerApiErrors, RefusedConnection) {
  int port = testing::UnusedLoopbackPort();
  auto r = Send(port, "version");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "failed to dial: dial tcp 127.0.0.1:" + std::to_string(port) +
                                     ": connect: connection refused");
}

TEST(CgminerApiErrors, ConnectTimeout) {
  testing::FullBacklogListener listener;
  if (!listener.ready()) GTEST_SKIP() << "could not fill the accept queue";
  auto r = Send(listener.port(), "version", std::nullopt, 300ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "failed to dial: dial tcp 127.0.0.1:" +
                                     std::to_string(listener.port()) + ": i/o timeout");
  EXPECT_TRUE(r.error().Is(ErrorKind::kTimeout));
}

// Whether `msg` is "failed to read response: read tcp 127.0.0.1:<any port>->127.0.0.1:<port>:
// <tail>".
bool IsReadError(const std::string& msg, int port, const std::string& tail) {
  const std::string head = "failed to read response: read tcp 127.0.0.1:";
  const std::string rest = "->127.0.0.1:" + std::to_string(port) + ": " + tail;
  if (msg.size() <= head.size() + rest.size() || msg.compare(0, head.size(), head) != 0)
    return false;
  size_t digits_end = msg.size() - rest.size();
  if (msg.compare(digits_end, rest.size(), rest) != 0) return false;
  for (size_t i = head.size(); i < digits_end; ++i) {
    if (msg[i] < '0' || msg[i] > '9') return false;
  }
  return true;
}

struct DeadlineCase {
  const char* name;
  ScriptedReply reply;
};

TEST_F(CgminerApiTest, DeadlineCoversTheWholeExchange) {
  const std::vector<DeadlineCase> cases = {
      {"silent miner", {.end = ScriptedReply::End::kHold}},
      {"complete reply but connection kept open",
       {.bytes = R"({"VERSION":[]})", .end = ScriptedReply::End::kHold}},
      // Every piece arrives well inside the time-out; only the total outlasts it.
      {"slow trickle",
       {.bytes = R"({"VERSION":[{"API":"3.1"}]})", .chunk_size = 1, .chunk_delay = 60ms}},
  };
  for (const auto& c : cases) {
    server_.Push(c.reply);
    auto r = Send(server_.port(), "version", std::nullopt, 300ms);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(IsReadError(r.error().message(), server_.port(), "i/o timeout"))
        << c.name << ": " << r.error().message();
    EXPECT_TRUE(r.error().Is(ErrorKind::kTimeout)) << c.name;
  }
}

TEST_F(CgminerApiTest, ResetConnectionIsAReadError) {
  server_.Push({.bytes = R"({"VERSION":)", .end = ScriptedReply::End::kReset});
  auto r = Send(server_.port(), "version");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsReadError(r.error().message(), server_.port(), "connection reset by peer"))
      << r.error().message();
}

TEST_F(CgminerApiTest, DelayedReplyWithinTimeoutSucceeds) {
  server_.Push({.bytes = R"({"VERSION":[{"CGMiner":"4.9"}]})", .delay = 50ms});
  auto r = Send(server_.port(), "version", std::nullopt, 5s);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ((*r)["VERSION"][0]["CGMiner"], "4.9");
}

// ---- The seam: a scripted connection shows the order of steps and the close handling.

struct ConnScript {
  std::vector<std::string> calls;
  std::string written;
  std::vector<std::string> reads;  // returned one per Read; then end of stream
  std::optional<Error> dial_error, deadline_error, write_error, close_error;
  std::vector<Deadline> deadlines;
};

class ScriptedConn : public Conn {
 public:
  explicit ScriptedConn(ConnScript& s) : s_(s) {}
  Task<Status> Write(std::string data) override {
    s_.calls.push_back("write");
    if (s_.write_error) co_return Fail(*s_.write_error);
    s_.written.append(data);
    co_return Ok();
  }
  Task<Result<size_t>> Read(char* buf, size_t size) override {
    s_.calls.push_back("read");
    if (next_ >= s_.reads.size()) co_return size_t{0};
    std::string& chunk = s_.reads[next_];
    size_t n = std::min(size, chunk.size());
    std::copy_n(chunk.data(), n, buf);
    chunk.erase(0, n);
    if (chunk.empty()) ++next_;
    co_return n;
  }
  Status SetDeadline(Deadline d) override {
    s_.calls.push_back("deadline");
    s_.deadlines.push_back(d);
    if (s_.deadline_error) return Fail(*s_.deadline_error);
    return Ok();
  }
  Status Close() override {
    s_.calls.push_back("close");
    if (s_.close_error) return Fail(*s_.close_error);
    return Ok();
  }

 private:
  ConnScript& s_;
  size_t next_ = 0;
};

class ScriptedDialer : public Dialer {
 public:
  explicit ScriptedDialer(ConnScript& s) : s_(s) {}
  Task<Result<std::unique_ptr<Conn>>> Dial(std::string network, std::string address) override {
    s_.calls.push_back("dial " + network + " " + address);
    if (s_.dial_error) co_return Fail(*s_.dial_error);
    co_return std::unique_ptr<Conn>(std::make_unique<ScriptedConn>(s_));
  }

 private:
  ConnScript& s_;
};

TEST(CgminerApiSeam, OneDeadlineAfterConnectThenWriteReadClose) {
  ConnScript s;
  s.reads = {R"({"a":)", R"(1})"};
  ScriptedDialer dialer(s);
  auto before = std::chrono::steady_clock::now();
  auto r =
      BlockOn(sendReadCGminerCommandInternal("10.0.0.5", 4028, dialer, 3s, "pools", std::nullopt));
  auto after = std::chrono::steady_clock::now();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(**r, json({{"a", 1.0}}));
  EXPECT_THAT(s.calls, ::testing::ElementsAre("dial tcp 10.0.0.5:4028", "deadline", "write", "read",
                                              "read", "read", "close"));
  ASSERT_EQ(s.deadlines.size(), 1u);
  EXPECT_GE(s.deadlines[0], before + 3s);
  EXPECT_LE(s.deadlines[0], after + 3s);
}

TEST(CgminerApiSeam, Ipv6HostIsBracketed) {
  ConnScript s;
  s.reads = {"{}"};
  ScriptedDialer dialer(s);
  auto r =
      BlockOn(sendReadCGminerCommandInternal("::1", 4028, dialer, 1s, "version", std::nullopt));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(s.calls.front(), "dial tcp [::1]:4028");
}

struct SeamFailCase {
  const char* name;
  void (*arrange)(ConnScript&);
  std::string want;
  bool closed;
};

TEST(CgminerApiSeam, StepFailuresAreWrappedAndTheConnectionClosed) {
  const std::vector<SeamFailCase> cases = {
      {"dial", [](ConnScript& s) { s.dial_error = Error("boom"); }, "failed to dial: boom", false},
      {"deadline", [](ConnScript& s) { s.deadline_error = Error("no clock"); },
       "failed to set deadline: no clock", true},
      {"write", [](ConnScript& s) { s.write_error = Error("write tcp a->b: broken pipe"); },
       "failed to write command: write tcp a->b: broken pipe", true},
  };
  for (const auto& c : cases) {
    ConnScript s;
    c.arrange(s);
    ScriptedDialer dialer(s);
    auto r = BlockOn(
        sendReadCGminerCommandInternal("127.0.0.1", 4028, dialer, 1s, "version", std::nullopt));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    ASSERT_NE(r.error().cause(), nullptr) << c.name;
    EXPECT_EQ(std::count(s.calls.begin(), s.calls.end(), "close"), c.closed ? 1 : 0) << c.name;
  }
}

TEST(CgminerApiSeam, CloseFailureIsLoggedAndDoesNotChangeTheResult) {
  auto sink = std::make_shared<logger::MemoryWriter>();
  logger::InitLoggerWith(logger::Level::kDebug, "v1.8.0", sink);
  ConnScript s;
  s.reads = {R"({"ok":true})"};
  s.close_error = Error("close tcp a->b: bad file descriptor");
  ScriptedDialer dialer(s);
  auto r = BlockOn(
      sendReadCGminerCommandInternal("127.0.0.1", 4028, dialer, 1s, "version", std::nullopt));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(**r, json({{"ok", true}}));
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr("ERROR"));
  EXPECT_THAT(
      lines[0],
      ::testing::HasSubstr(
          "Cgminer sendReadCGminerCommandInternal Close close tcp a->b: bad file descriptor"));
}

TEST(NetDialerTest, RejectsUnknownNetworksAndAddressesWithoutPort) {
  NetDialer dialer(1s);
  auto udp = BlockOn(dialer.Dial("udp", "127.0.0.1:4028"));
  ASSERT_FALSE(udp.has_value());
  EXPECT_EQ(udp.error().message(), "dial udp: unknown network udp");
  auto noport = BlockOn(dialer.Dial("tcp", "127.0.0.1"));
  ASSERT_FALSE(noport.has_value());
  EXPECT_EQ(noport.error().message(),
            "dial tcp 127.0.0.1: address 127.0.0.1: missing port in address");
}

TEST(NetDialerTest, ClosedConnectionRefusesFurtherUse) {
  FakeCgminerServer server;
  server.Push({.wait_for_request = false, .end = ScriptedReply::End::kHold});
  NetDialer dialer(1s);
  auto conn = BlockOn(dialer.Dial("tcp", "127.0.0.1:" + std::to_string(server.port())));
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  ASSERT_TRUE((*conn)->Close().has_value());
  auto again = (*conn)->Close();
  ASSERT_FALSE(again.has_value());
  EXPECT_THAT(again.error().message(), ::testing::EndsWith("use of closed network connection"));
  char buf[4];
  EXPECT_FALSE(BlockOn((*conn)->Read(buf, sizeof buf)).has_value());
}

}  // namespace
}  // namespace velmora::device::cgminer
