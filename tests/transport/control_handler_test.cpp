// Command dispatch on the control connection: decoding, the masked log, the twelve actions, the
// exact reply texts, the store updates and restart of the password and network commands, and the
// connection callbacks, partly against the fake real-time server on 127.0.0.1.
#include "transport/control_handler.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "database/connector.hpp"
#include "database/store.hpp"
#include "database/store_fixture.hpp"
#include "support/fake_device.hpp"
#include "support/log_capture.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/realtime_server.hpp"
#include "support/recording_publisher.hpp"
#include "transport/http.hpp"
#include "util/event_loop.hpp"
#include "util/paths.hpp"
#include "util/worker_pool.hpp"

namespace velmora::transport {
namespace {

// A restart stand-in's outcome as the coroutine Setup hands it back.
Task<Status> Ready(Status s) {
  co_return s;
}

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using velmora::testing::FakeDevice;
using velmora::testing::LogCapture;
using velmora::testing::RecordingPublisher;
using velmora::testing::WaitUntil;

constexpr char kPublic[] = "public:miners#KEY";
constexpr char kControl[] = "private:miners#KEY-42";
constexpr char kMinerIP[] = "127.0.0.42";
constexpr char kOldPassword[] = "old-s3cret";
constexpr auto kWait = 10s;

std::string OkReply(const std::string& action) {
  return "{\"" + action + "\": \"OK\", \"replyToId\": \"42\"}";
}
std::string ErrReply(const std::string& action, const std::string& escaped) {
  return "{\"" + action + "\": \"Error " + action + ": " + escaped + "\", \"replyToId\": \"42\"}";
}

class ControlHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { EXPECT_TRUE(Idle()); }

  // Every command task has ended.
  static bool Idle() {
    return WaitUntil([] { return util::WorkerPool::Default().pending() == 0; }, kWait);
  }

  // A fresh miner, publish connection and handler.
  void Reset() {
    device_ = std::make_shared<FakeDevice>(42, kMinerIP);
    publisher_ = std::make_shared<RecordingPublisher>();
    handler_ = std::make_shared<ControlHandler>();
    handler_->Device = device_;
    handler_->SetPublisher(publisher_, kPublic);
    handler_->DeviceInfo = database::Device{.ID = 42,
                                            .IP = kMinerIP,
                                            .User = "root",
                                            .Password = kOldPassword,
                                            .JWToken = "jwt",
                                            .Model = "S19",
                                            .MacAddress = "aa:bb:cc:dd:ee:42",
                                            .CorrectPassword = true,
                                            .TokenKey = "KEY"};
    log_.Clear();
  }

  // Every publication of `p` once it has one and the command tasks have ended.
  static std::vector<RecordingPublisher::Publication> Replies(const RecordingPublisher& p) {
    EXPECT_TRUE(WaitUntil([&] { return p.Count() >= 1; }, kWait)) << "no reply";
    EXPECT_TRUE(Idle());
    return p.Published();
  }
  // Waits for a log line at `level` equal to `message`.
  bool WaitLogged(const std::string& level, const std::string& message) {
    return WaitUntil(
        [&] {
          for (const auto& m : log_.Messages(level)) {
            if (m == message) return true;
          }
          return false;
        },
        kWait);
  }
  // No captured line holds `secret`.
  void ExpectNotLogged(const std::string& secret) {
    for (const auto& raw : log_.Raw()) EXPECT_THAT(raw, ::testing::Not(HasSubstr(secret)));
  }

  LogCapture log_;
  std::shared_ptr<FakeDevice> device_;
  std::shared_ptr<RecordingPublisher> publisher_;
  std::shared_ptr<ControlHandler> handler_;
};

TEST_F(ControlHandlerTest, SimpleActionsReplyWithTheirOutcome) {
  struct Case {
    std::string action;
    std::string operation;
  };
  const std::vector<Case> cases = {
      {"reboot", "RebootDevice"},
      {"start_mining", "StartMining"},
      {"stop_mining", "StopMining"},
      {"restart_mining", "RebootMiner"},
      {"led_on", "LedOn"},
      {"led_off", "LedOff"},
      {"toggle_led", "ToggleLed"},
      {"change_miner_config", "ChangeMinerConfig"},
      {"change_overclock", "ChangeOverclock"},
  };
  const std::string config = R"({"pools":[{"url":"stratum+tcp://127.0.0.1:3333"}]})";
  for (const auto& c : cases) {
    for (bool fail : {false, true}) {
      SCOPED_TRACE(c.action + (fail ? " failing" : " succeeding"));
      Reset();
      if (fail) device_->FailWith(c.operation, "miner said no");
      handler_->OnPublish(R"({"action":")" + c.action + R"(","config":)" + config + "}");

      auto replies = Replies(*publisher_);
      ASSERT_EQ(replies.size(), 1u);
      EXPECT_EQ(replies[0].channel, kPublic);
      EXPECT_EQ(replies[0].data, fail ? ErrReply(c.action, "miner said no") : OkReply(c.action));
      EXPECT_EQ(device_->Calls(c.operation), 1);
      EXPECT_EQ(device_->CommandCalls(), 1);
      auto errors = log_.Messages("ERROR");
      if (fail) {
        EXPECT_THAT(errors, ElementsAre("Error " + c.action + "miner said no"));
      } else {
        EXPECT_TRUE(errors.empty());
      }
      if (c.operation.starts_with("Change")) {
        auto requests = device_->Requests(c.operation);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].Action, c.action);
        ASSERT_TRUE(requests[0].Config.has_value());
        EXPECT_EQ(*requests[0].Config, nlohmann::json::parse(config));
      }
    }
  }
}

TEST_F(ControlHandlerTest, KeysAreMatchedWithoutRegardToCase) {
  handler_->OnPublish(R"({"Action":"led_off","CONFIG":{"x":1}})");
  auto replies = Replies(*publisher_);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].data, OkReply("led_off"));
  EXPECT_EQ(device_->Calls("LedOff"), 1);
}

TEST_F(ControlHandlerTest, ErrorTextsAreEscapedAsJsonStringContent) {
  struct Case {
    std::string error;
    std::string escaped;
  };
  const std::vector<Case> cases = {
      {R"(bad "quoted" reply)", R"(bad \"quoted\" reply)"},
      {R"(path C:\cgi\run)", R"(path C:\\cgi\\run)"},
      {"<b>&amp;</b>", R"(\u003cb\u003e\u0026amp;\u003c/b\u003e)"},
      {"line\nbreak\ttab", R"(line\nbreak\ttab)"},
      {"bad byte \xff", R"(bad byte \ufffd)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.escaped);
    Reset();
    device_->FailWith("LedOn", c.error);
    handler_->OnPublish(R"({"action":"led_on"})");
    auto replies = Replies(*publisher_);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].data, ErrReply("led_on", c.escaped));
    // Whatever the error holds, the reply stays one JSON object.
    auto parsed = nlohmann::json::parse(replies[0].data, nullptr, false);
    ASSERT_TRUE(parsed.is_object());
    EXPECT_EQ(parsed["replyToId"], "42");
    EXPECT_THAT(log_.Messages("ERROR"), ElementsAre("Error led_on" + c.error));
  }
}

TEST_F(ControlHandlerTest, OverclockDataHasItsOwnReplies) {
  struct Case {
    std::optional<std::string> profile;  // nullopt: the read fails with "no profile \"x\""
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"", R"({"get_overclock_data": "OK", "profile": "", "replyToId": "42"})"},
      {R"({"name":"eco \"quiet\"","freq":"<500>"})",
       R"({"get_overclock_data": "OK", "profile": "{\"name\":\"eco \\\"quiet\\\"\",)"
       R"(\"freq\":\"\u003c500\u003e\"}", "replyToId": "42"})"},
      {std::nullopt,
       R"({"get_overclock_data": "Error get_overclock_data: no profile \"x\"", "replyToId": "42"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    Reset();
    if (c.profile) {
      device_->SetProfile(*c.profile);
    } else {
      device_->FailWith("GetProfileOverclocking", R"(no profile "x")");
    }
    handler_->OnPublish(R"({"action":"get_overclock_data"})");
    auto replies = Replies(*publisher_);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].channel, kPublic);
    EXPECT_EQ(replies[0].data, c.reply);
    auto parsed = nlohmann::json::parse(replies[0].data, nullptr, false);
    ASSERT_TRUE(parsed.is_object());
    if (c.profile) {
      EXPECT_EQ(parsed["profile"], *c.profile);
      EXPECT_TRUE(log_.Messages("ERROR").empty());
    } else {
      EXPECT_THAT(log_.Messages("ERROR"), ElementsAre(R"(Error get_Overclock_datano profile "x")"));
    }
  }
}

TEST_F(ControlHandlerTest, ActionsOutsideTheTableAreOnlyLogged) {
  struct Case {
    std::string data;
    std::string action;
    std::string decode_error;  // empty: none
  };
  const std::vector<Case> cases = {
      {R"({"action":"REBOOT"})", "REBOOT", ""},
      {R"({"action":"Led_On"})", "Led_On", ""},
      {R"({"action":"reboot "})", "reboot ", ""},
      {R"({"action":"format_disk"})", "format_disk", ""},
      {R"({"config":{"ip":"127.0.0.9"}})", "", ""},
      {R"({"action":7})", "",
       "json: cannot unmarshal number into Go struct field ControlRequest.action of type string"},
      {R"(["reboot"])", "",
       "json: cannot unmarshal array into Go value of type interfaces.ControlRequest"},
      {R"("reboot")", "",
       "json: cannot unmarshal string into Go value of type interfaces.ControlRequest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    Reset();
    handler_->OnPublish(c.data);
    auto debug = log_.Messages("DEBUG");
    EXPECT_THAT(debug, Contains("Bad action " + c.action));
    if (!c.decode_error.empty()) {
      EXPECT_THAT(debug, Contains(c.decode_error));
    }
    EXPECT_EQ(device_->CommandCalls(), 0);
    EXPECT_EQ(publisher_->Count(), 0u);
  }
}

TEST_F(ControlHandlerTest, UndecodableDataAndNullAreIgnored) {
  struct Case {
    std::string data;
    std::string logged;  // the one debug line expected; empty: nothing logged at all
  };
  const std::vector<Case> cases = {
      {"null", ""},
      {" null ", ""},
      {"{\"action\":\"reboot\"", "unexpected end of JSON input"},
      {"reboot", "invalid character 'r' looking for beginning of value"},
      {"", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    Reset();
    handler_->OnPublish(c.data);
    auto lines = log_.Lines();
    if (c.logged.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, "DEBUG");
      EXPECT_EQ(lines[0].message, c.logged);
    }
    EXPECT_EQ(device_->CommandCalls(), 0);
    EXPECT_EQ(publisher_->Count(), 0u);
  }
}

TEST_F(ControlHandlerTest, ReceivedCommandIsLoggedWithPasswordsMasked) {
  struct Case {
    std::string data;
    std::string logged;
  };
  const std::vector<Case> masked = {
      // A password command's settings are masked whole: "confirm" carries the new password again.
      {R"({"action":"change_password","config":{"user":"root","current":"old-s3cret",)"
       R"("new":"new-s3cret","confirm":"new-s3cret"}})",
       R"(ControlHandler received command {"action":"change_password","config":)"
       R"({"confirm":"******","current":"******","new":"******","user":"******"}})"},
      {R"({"Config":{"NEW":"new-s3cret","Current":["old-s3cret"]},"action":"led_on"})",
       R"(ControlHandler received command {"Config":{"Current":"******","NEW":"******"},)"
       R"("action":"led_on"})"},
      // Every pool password of a pool command; the pools' addresses and workers stay readable.
      {R"({"action":"change_miner_config","config":{"pools":[)"
       R"({"url":"stratum+tcp://a:3333","user":"w1","pass":"pool-s3cret"},)"
       R"({"url":"stratum+tcp://b:3333","user":"w2","PASS":"pool-s3cret"}]}})",
       R"(ControlHandler received command {"action":"change_miner_config","config":{"pools":[)"
       R"({"pass":"******","url":"stratum+tcp://a:3333","user":"w1"},)"
       R"({"PASS":"******","url":"stratum+tcp://b:3333","user":"w2"}]}})"},
  };
  for (const auto& c : masked) {
    SCOPED_TRACE(c.data);
    Reset();
    device_->FailWith("ChangePassword", "not now");
    device_->FailWith("ChangeMinerConfig", "not now");
    handler_->OnPublish(c.data);
    EXPECT_THAT(log_.Messages("DEBUG"), Contains(c.logged));
    ASSERT_EQ(Replies(*publisher_).size(), 1u);
    ExpectNotLogged("s3cret");
  }
  // A "config" that is not an object carries no password field: logged as it is, and its
  // type error reported.
  const Case plain = {
      R"({"action":"led_off","config":"new-s3cret"})",
      R"(ControlHandler received command {"action":"led_off","config":"new-s3cret"})"};
  Reset();
  handler_->OnPublish(plain.data);
  EXPECT_THAT(log_.Messages("DEBUG"), Contains(plain.logged));
  EXPECT_THAT(log_.Messages("DEBUG"),
              Contains("json: cannot unmarshal string into Go struct field ControlRequest.config "
                       "of type map[string]interface {}"));
  ASSERT_EQ(Replies(*publisher_).size(), 1u);
  EXPECT_EQ(Replies(*publisher_)[0].data, OkReply("led_off"));
}

TEST_F(ControlHandlerTest, RepliesWithoutAWorkingPublisherAreDropped) {
  // No publish connection yet: the command still runs.
  handler_->SetPublisher(nullptr, "");
  handler_->OnPublish(R"({"action":"reboot"})");
  EXPECT_TRUE(WaitLogged("ERROR", "Error Publishno publish connection"));
  EXPECT_EQ(device_->Calls("RebootDevice"), 1);
  EXPECT_EQ(publisher_->Count(), 0u);

  // A publish that fails.
  Reset();
  publisher_->FailWith("publish refused");
  handler_->OnPublish(R"({"action":"get_overclock_data"})");
  EXPECT_TRUE(WaitLogged("ERROR", "Error Publishpublish refused"));
  EXPECT_EQ(device_->Calls("GetProfileOverclocking"), 1);
}

TEST_F(ControlHandlerTest, CallbacksLogTheirEvents) {
  PublishHandler publish;
  publish.OnConnect(ConnectEvent{.client = "c-1"});
  publish.OnError("dial failed");
  publish.OnDisconnect(DisconnectEvent{.code = 3001, .reason = "shutdown"});
  handler_->OnConnect(ConnectEvent{.client = "c-2"});
  handler_->OnError("bad protocol");
  handler_->OnDisconnect(DisconnectEvent{.code = 1, .reason = "transport closed"});
  handler_->OnSubscribeSuccess(
      SubscribeSuccessEvent{.channel = kControl, .resubscribed = true, .recovered = false});
  handler_->OnSubscribeError(
      SubscribeErrorEvent{.channel = kControl, .code = 103, .error = "103: permission denied"});
  EXPECT_THAT(
      log_.Messages("DEBUG"),
      ElementsAre(
          "PublishHandler Connected to ws server with ID c-1", "PublishHandler Error: dial failed",
          "PublishHandler Disconnected from ws server: shutdown",
          "ControlHandler Connected to ws server with ID c-2", "ControlHandler Error: bad protocol",
          "ControlHandler Disconnected from ws server: transport closed",
          "ControlHandler Subscribed on channel private:miners#******-42, resubscribed: "
          "true, recovered: false",
          "ControlHandler Subscribed on channel private:miners#******-42 failed, error: "
          "103: permission denied"));
  ExpectNotLogged("KEY");
}

// --- password and network commands, on a real store ---

class RestartingCommandTest : public ControlHandlerTest {
 protected:
  void SetUp() override {
    ControlHandlerTest::SetUp();
    util::SetInvocationPath(dir_.path() + "/velmora");
    store_ = database::NewDatabaseConnector("./devices.db");
    database::dbc = store_.get();
    ASSERT_TRUE(database::AppendDevice(42, kMinerIP, "root", kOldPassword, "jwt", "S19",
                                       "aa:bb:cc:dd:ee:42", "KEY")
                    .has_value());
    log_.Clear();
  }
  void TearDown() override {
    ControlHandlerTest::TearDown();
    database::dbc = nullptr;
    store_.reset();
  }

  // Setup stands for the restart: counted, and from then on the miner's current publish
  // connection is `next_` (after `gap` polls that still see none).
  void InstallRestart(int gap = 2) {
    handler_->ReplyAfterRestartWait = 5s;
    handler_->Setup = [this] {
      ++setups_;
      return Ready(velmora::Ok());
    };
    handler_->CurrentPublisher = [this,
                                  gap]() -> std::pair<std::shared_ptr<Publisher>, std::string> {
      if (setups_ == 0) return {publisher_, kPublic};
      if (polls_after_setup_++ < gap) return {nullptr, ""};
      return {next_, "public:miners#KEY2"};
    };
  }

  database::Device Stored() {
    auto d = database::GetDevice(42);
    EXPECT_TRUE(d.has_value());
    return d ? *d : database::Device{};
  }

  velmora::testing::TempDir dir_;
  std::unique_ptr<database::Connector> store_;
  std::shared_ptr<RecordingPublisher> next_ = std::make_shared<RecordingPublisher>();
  std::atomic<int> setups_{0};
  std::atomic<int> polls_after_setup_{0};
};

TEST_F(RestartingCommandTest, PasswordThatIsNotTextLeavesTheMinerAndTheStoreAlone) {
  const std::vector<std::string> configs = {
      R"({"new":12345,"current":"old-s3cret"})",
      R"({"current":"old-s3cret"})",
      R"({"new":null})",
      R"({"new":["new-s3cret"]})",
  };
  const std::string reply = ErrReply("change_password", "password is not a string");
  for (const auto& config : configs) {
    SCOPED_TRACE(config);
    Reset();
    InstallRestart();
    handler_->OnPublish(R"({"action":"change_password","config":)" + config + "}");
    auto replies = Replies(*publisher_);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].data, reply);
    // Refused before the miner is asked: a password the hub cannot store is never set.
    EXPECT_EQ(device_->Calls("ChangePassword"), 0);
    EXPECT_EQ(Stored().Password, kOldPassword);
    EXPECT_EQ(setups_, 0);
    EXPECT_THAT(log_.Messages("ERROR"),
                ElementsAre("Error change_passwordpassword is not a string"));
  }
  ExpectNotLogged("s3cret");
}

TEST_F(RestartingCommandTest, PasswordChangeStoresRestartsAndRepliesOnTheNewConnection) {
  InstallRestart();
  handler_->OnPublish(
      R"({"action":"change_password","config":{"current":"old-s3cret","new":"new-s3cret"}})");
  auto replies = Replies(*next_);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].channel, "public:miners#KEY2");
  EXPECT_EQ(replies[0].data, OkReply("change_password"));
  EXPECT_EQ(publisher_->Count(), 0u);  // the connection the restart closed
  EXPECT_EQ(setups_, 1);
  EXPECT_GE(polls_after_setup_, 3);
  const auto stored = Stored();
  EXPECT_EQ(stored.Password, "new-s3cret");
  EXPECT_EQ(stored.User, "root");
  EXPECT_TRUE(log_.Messages("ERROR").empty());
  ExpectNotLogged("s3cret");
}

TEST_F(RestartingCommandTest, PasswordTheStoreRefusesIsKeptForTheRoutinesAndReported) {
  InstallRestart();
  handler_->PasswordStoreRetryWait = 1ms;
  std::mutex mu;
  std::optional<std::pair<std::string, std::string>> kept;
  handler_->KeepCredentials = [&](std::string user, std::string password) {
    std::lock_guard lock(mu);
    kept.emplace(std::move(user), std::move(password));
  };
  {
    database::RawDb raw(dir_.path() + "/devices.db");
    raw.Exec(
        "CREATE TRIGGER refuse_password BEFORE UPDATE OF password ON devices "
        "BEGIN SELECT RAISE(FAIL, 'disk I/O error'); END;");
  }
  handler_->OnPublish(
      R"({"action":"change_password","config":{"current":"old-s3cret","new":"new-s3cret"}})");
  auto replies = Replies(*next_);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_THAT(replies[0].data,
              HasSubstr(R"({"change_password": "Error change_password: the password was changed )"
                        R"(on the miner but could not be stored (disk I/O error))"));
  EXPECT_EQ(device_->Calls("ChangePassword"), 1);
  EXPECT_EQ(setups_, 1) << "the routines restart with the new password";
  {
    std::lock_guard lock(mu);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->first, "root");
    EXPECT_EQ(kept->second, "new-s3cret");
  }
  EXPECT_EQ(Stored().Password, kOldPassword);
  EXPECT_THAT(log_.Messages("ERROR"),
              Contains(HasSubstr("change_password: miner 42: the password was changed on the "
                                 "miner but could not be stored")));
  ExpectNotLogged("s3cret");
}

TEST_F(RestartingCommandTest, ClosingReplyWithoutANewConnectionIsDropped) {
  InstallRestart(1 << 30);  // the new connection never comes up
  handler_->ReplyAfterRestartWait = 300ms;
  handler_->OnPublish(R"({"action":"change_password","config":{"new":"new-s3cret"}})");
  EXPECT_TRUE(WaitLogged("ERROR", "Error Publishno new publish connection after the restart"));
  EXPECT_EQ(setups_, 1);
  EXPECT_EQ(Stored().Password, "new-s3cret");
  EXPECT_EQ(publisher_->Count(), 0u);
  EXPECT_EQ(next_->Count(), 0u);
  ExpectNotLogged("s3cret");
}

TEST_F(RestartingCommandTest, WithoutASourceTheClosingReplyUsesTheHandlersConnection) {
  handler_->Setup = [this] {
    ++setups_;
    return Ready(velmora::Ok());
  };
  handler_->OnPublish(R"({"action":"change_password","config":{"new":"new-s3cret"}})");
  auto replies = Replies(*publisher_);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].channel, kPublic);
  EXPECT_EQ(replies[0].data, OkReply("change_password"));
  EXPECT_EQ(setups_, 1);
}

TEST_F(RestartingCommandTest, FailuresBeforeTheReplyGoThroughTheCurrentConnection) {
  struct Case {
    std::string name;
    std::string action;
    std::string config;
    std::function<void()> arrange;
    std::string error;
    bool stored_changed;
  };
  const std::vector<Case> cases = {
      {"miner refuses password", "change_password", R"({"new":"new-s3cret"})",
       [this] { device_->FailWith("ChangePassword", "refused"); }, "refused", false},
      {"restart fails after password", "change_password", R"({"new":"new-s3cret"})",
       [this] {
         handler_->Setup = [this] {
           ++setups_;
           return Ready(velmora::Fail("restart failed"));
         };
       },
       "restart failed", true},
      {"miner refuses network", "change_network_config", R"({"ip":"127.0.0.43"})",
       [this] { device_->FailWith("ChangeNetworkConfig", "refused"); }, "refused", false},
      {"ip is a number", "change_network_config", R"({"ip":127})", nullptr, "ip is not a string",
       false},
      {"ip missing", "change_network_config", R"({"protocol":"dhcp"})", nullptr,
       "ip is not a string", false},
      {"restart fails after address", "change_network_config", R"({"ip":"127.0.0.43"})",
       [this] {
         handler_->Setup = [this] {
           ++setups_;
           return Ready(velmora::Fail("restart failed"));
         };
       },
       "restart failed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    ASSERT_TRUE(database::ChangeDevicePassword(42, "root", kOldPassword).has_value());
    ASSERT_TRUE(database::UpdateDeviceIP(42, kMinerIP).has_value());
    setups_ = 0;
    InstallRestart();
    if (c.arrange) c.arrange();
    handler_->OnPublish(R"({"action":")" + c.action + R"(","config":)" + c.config + "}");
    auto replies = Replies(*publisher_);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].channel, kPublic);
    EXPECT_EQ(replies[0].data, ErrReply(c.action, c.error));
    EXPECT_EQ(next_->Count(), 0u);
    const auto stored = Stored();
    if (c.action == "change_password") {
      EXPECT_EQ(stored.Password, c.stored_changed ? "new-s3cret" : kOldPassword);
    } else {
      EXPECT_EQ(stored.IP, c.stored_changed ? "127.0.0.43" : kMinerIP);
    }
    EXPECT_EQ(setups_, c.stored_changed ? 1 : 0);
  }
  ExpectNotLogged("s3cret");
}

TEST_F(RestartingCommandTest, SameAddressNeedsNoStoreNorRestart) {
  InstallRestart();
  handler_->OnPublish(R"({"action":"change_network_config","config":{"ip":"127.0.0.42"}})");
  auto replies = Replies(*publisher_);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].channel, kPublic);
  EXPECT_EQ(replies[0].data, OkReply("change_network_config"));
  EXPECT_EQ(device_->Calls("ChangeNetworkConfig"), 1);
  EXPECT_EQ(setups_, 0);
  EXPECT_EQ(Stored().IP, kMinerIP);
  for (const auto& m : log_.Messages("INFO")) EXPECT_THAT(m, ::testing::Not(HasSubstr("database")));
}

TEST_F(RestartingCommandTest, NewAddressIsStoredBeforeTheRestart) {
  InstallRestart();
  std::string stored_at_restart;
  handler_->Setup = [this, &stored_at_restart] {
    stored_at_restart = Stored().IP;
    ++setups_;
    return Ready(velmora::Ok());
  };
  handler_->OnPublish(R"({"action":"change_network_config","config":{"ip":"127.0.0.43"}})");
  auto replies = Replies(*next_);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].channel, "public:miners#KEY2");
  EXPECT_EQ(replies[0].data, OkReply("change_network_config"));
  EXPECT_EQ(stored_at_restart, "127.0.0.43");
  EXPECT_EQ(Stored().IP, "127.0.0.43");
  EXPECT_EQ(setups_, 1);
  EXPECT_EQ(publisher_->Count(), 0u);
}

TEST_F(RestartingCommandTest, StoreFailureOfTheAddressIsPrintedAndReplied) {
  InstallRestart();
  database::dbc = nullptr;  // the store is gone
  ::testing::internal::CaptureStdout();
  handler_->OnPublish(R"({"action":"change_network_config","config":{"ip":"127.0.0.43"}})");
  auto replies = Replies(*publisher_);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].data, ErrReply("change_network_config", "database is closed"));
  EXPECT_EQ(out, "database.UpdateDeviceIP database is closed\n");
  EXPECT_EQ(setups_, 0);
}

// --- real clients against the fake real-time server ---

// Sets an environment variable for one scope and restores the previous value.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name_, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(ControlHandlerTest, RealClientsConnectCarryACommandAndReportTheirEvents) {
  velmora::testing::RealtimeServer server;
  server.SetToken("expired-tok", velmora::testing::TokenVerdict::kExpired);
  ScopedEnv env(kCloudWsURLEnv, server.Url());
  EventLoop loop(2);
  RealtimeOptions options;
  options.loop = &loop;
  options.min_reconnect_delay = 20ms;
  options.max_reconnect_delay = 100ms;
  options.read_timeout = 2s;

  auto publish_handler = std::make_shared<PublishHandler>();
  auto pub = NewPublishClient(publish_handler, "pub-tok", options);
  handler_->SetPublisher(pub, kPublic);
  auto ctl = NewControlClient(handler_, "ctl-tok", options);
  EXPECT_EQ(handler_.use_count(), 1);  // the client does not own the handler
  std::weak_ptr<ControlHandler> weak = handler_;
  ctl->OnPublication([weak](const std::string&, const std::string& data) {
    if (auto h = weak.lock()) h->OnPublish(data);
  });
  ASSERT_TRUE(ctl->Subscribe(kControl).has_value());
  ASSERT_TRUE(pub->Connect().has_value());
  ASSERT_TRUE(ctl->Connect().has_value());
  ASSERT_TRUE(server.WaitFor([&] { return server.Connects().size() == 2; }));

  auto conn_of = [&](const std::string& token) {
    for (const auto& c : server.Connects()) {
      if (c.token == token) return c.conn;
    }
    return -1;
  };
  ASSERT_TRUE(WaitUntil(
      [&] {
        int n = 0;
        for (const auto& m : log_.Messages("DEBUG")) {
          if (m.starts_with("PublishHandler Connected to ws server with ID ") ||
              m.starts_with("ControlHandler Connected to ws server with ID ")) {
            ++n;
          }
        }
        return n == 2;
      },
      kWait));

  // A command on the control channel comes back as a reply on the public one.
  ASSERT_TRUE(server.WaitFor([&] { return server.SubscribeCount(kControl) == 1; }));
  EXPECT_EQ(server.PushPublication(kControl, R"({"action":"reboot"})"), 1);
  ASSERT_TRUE(server.WaitFor([&] { return !server.Publications().empty(); }));
  auto published = server.Publications();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].conn, conn_of("pub-tok"));
  EXPECT_EQ(published[0].channel, kPublic);
  EXPECT_EQ(published[0].data, OkReply("reboot"));
  EXPECT_EQ(device_->Calls("RebootDevice"), 1);

  server.CloseConnection(conn_of("pub-tok"), 3503, "force disconnect");
  server.CloseConnection(conn_of("ctl-tok"), 3501, "bad request");
  EXPECT_TRUE(WaitLogged("DEBUG", "PublishHandler Disconnected from ws server: force disconnect"));
  EXPECT_TRUE(WaitLogged("DEBUG", "ControlHandler Disconnected from ws server: bad request"));

  // Errors reach the handlers too.
  auto bad_pub = NewPublishClient(publish_handler, "expired-tok", options);
  auto bad_ctl = NewControlClient(handler_, "expired-tok", options);
  ASSERT_TRUE(bad_pub->Connect().has_value());
  ASSERT_TRUE(bad_ctl->Connect().has_value());
  for (const char* prefix : {"PublishHandler Error: ", "ControlHandler Error: "}) {
    EXPECT_TRUE(WaitUntil(
        [&] {
          for (const auto& m : log_.Messages("DEBUG")) {
            if (m.starts_with(prefix) && m.find("109: token expired") != std::string::npos) {
              return true;
            }
          }
          return false;
        },
        kWait))
        << prefix;
  }
  EXPECT_TRUE(Idle());
  handler_->SetPublisher(nullptr, "");
  for (auto* c : {pub.get(), ctl.get(), bad_pub.get(), bad_ctl.get()}) c->Close();
  ExpectNotLogged("-tok");
}

}  // namespace
}  // namespace velmora::transport
