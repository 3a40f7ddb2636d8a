// The miner routes: list, miner types, scan, append, remove and change of credentials, through the
// running server over a real store, with the cloud faked and miners played by the farm simulator
// on loopback addresses (skipped when it is not built).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "controller/controller.hpp"
#include "scanner/find_device.hpp"
#include "server/command.hpp"
#include "server/server_fixture.hpp"
#include "support/farmsim_process.hpp"
#include "support/paths.hpp"
#include "support/realtime_server.hpp"
#include "transport/control_handler.hpp"
#include "util/event_loop.hpp"
#include "util/gofmt.hpp"

namespace velmora::server {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using json = nlohmann::json;
using std::chrono::milliseconds;
using velmora::testing::WaitUntil;

constexpr milliseconds kWait{20000};

constexpr char kKey[] = "0f8e2a3c-5b6d-4e7f-8a9b-0c1d2e3f4a5b";
constexpr char kOtherKey[] = "7d6c5b4a-3f2e-4d1c-8b0a-9f8e7d6c5b4a";

// A loopback block of our own, so that concurrent runs on this machine do not meet.
std::string Block(int attempt) {
  const int pid = static_cast<int>(::getpid());
  return util::Sprintf("127.%d.%d.", 200 + pid % 50, 1 + (pid / 50 + attempt * 7) % 250);
}

// Accepts connections to the listed addresses and refuses the rest; counts what it was asked.
class ListDialer : public scanner::Dialer {
 public:
  explicit ListDialer(std::set<std::string> open) : open_(std::move(open)) {}
  void DialTimeout(std::string_view, std::string_view address, std::chrono::nanoseconds,
                   DialHandler done) override {
    ++dials_;
    std::string host(address.substr(0, address.rfind(':')));
    if (!open_.contains(host)) {
      return done(Fail("dial tcp " + std::string(address) + ": connect: connection refused"));
    }
    done(std::unique_ptr<scanner::Conn>(std::make_unique<Conn>()));
  }
  [[nodiscard]] int dials() const { return dials_; }

 private:
  struct Conn : scanner::Conn {
    Status Close() override { return Ok(); }
  };
  std::set<std::string> open_;
  std::atomic<int> dials_{0};
};

// One simulated miner.
struct SimMiner {
  int last;  // last address byte within the block
  std::string model;
  std::string password;
};

// The farm simulator with stock miners on the miners' real ports in a block of our own.
class Farm {
 public:
  // Empty on success; the reason otherwise.
  std::string Start(const std::vector<SimMiner>& miners) {
    if (::access(velmora::testing::FarmsimBinary().c_str(), X_OK) != 0) return "not built";
    std::string last_error;
    for (int attempt = 0; attempt < 5; ++attempt) {
      block_ = Block(attempt);
      json list = json::array();
      for (const auto& m : miners) {
        list.push_back({{"id", "m" + std::to_string(m.last)},
                        {"ip", ip(m.last)},
                        {"model", m.model},
                        {"password", m.password},
                        {"mac", mac(m.last)}});
      }
      last_error = sim_.Start(dir_.file("farm.json"), json{{"miners", list}}.dump(), {});
      if (last_error.empty()) return "";
      sim_.Stop();
    }
    return last_error;
  }
  [[nodiscard]] std::string ip(int last) const { return block_ + std::to_string(last); }
  [[nodiscard]] static std::string mac(int last) {
    return util::Sprintf("02:A5:00:00:00:%02X", last);
  }
  [[nodiscard]] const std::string& block() const { return block_; }

 private:
  velmora::testing::TempDir dir_;
  velmora::testing::FarmsimProcess sim_;
  std::string block_;
};

// The cloud as the controller's routines see it: telemetry accepted here, real-time clients on
// the loopback server named by VELMORA_CLOUD_WS_URL.
class ControllerCloud : public controller::serverTransport {
 public:
  Task<Result<std::string>> SendState(std::string, int64_t, std::string) override {
    co_return std::string("ok");
  }
  std::shared_ptr<transport::RealtimeClient> NewPublishClient(
      std::shared_ptr<transport::PublishHandler> handler, const std::string& token,
      std::shared_ptr<transport::ReconnectBackoff> backoff) override {
    transport::RealtimeOptions o;
    o.backoff = std::move(backoff);
    return transport::NewPublishClient(std::move(handler), token, std::move(o));
  }
  std::shared_ptr<transport::RealtimeClient> NewControlClient(
      std::shared_ptr<transport::ControlHandler> handler, const std::string& token,
      std::shared_ptr<transport::ReconnectBackoff> backoff) override {
    transport::RealtimeOptions o;
    o.backoff = std::move(backoff);
    return transport::NewControlClient(std::move(handler), token, std::move(o));
  }
};

class OnboardingTest : public ServerTest {
 protected:
  void SetUp() override {
    setenv("VELMORA_CLOUD_WS_URL", rt_.Url().c_str(), 1);
    ServerTest::SetUp();
    headers_ = KeyHeader(kKey);
    database::Config cfg;
    cfg.HTTPTimeout = 300000;
    cfg.WsWriteTimeout = 5000;
    cfg.PasswordVerificationTimeout = 600000;
    cfg.RetryConnectionTimeout = 600000;
    cfg.RequestTimeout = 5000;
    cfg.CacheLogTimeout = 120000;
    controller_ = std::make_shared<controller::DeviceController>(cfg);
    // The command routine notices a stop only at its next check; a short check lets a restart
    // or removal end in a moment instead of five seconds.
    controller_->timings.CommandCheckPeriod = milliseconds(100);
    controller_->st = std::make_shared<ControllerCloud>();
    controller_->findIPInNetwork = [](std::string) -> Task<Result<std::vector<std::string>>> {
      co_return Fail("no arp here");
    };
    controller::SetControllerObj(controller_);
  }
  void TearDown() override {
    controller_->Close();
    for (const auto& d : controller_->Devices()) {
      EXPECT_TRUE(WaitUntil([&] { return controller_->RunningRoutines(d.ID) <= 0; }, kWait));
    }
    controller::SetControllerObj(nullptr);
    ServerTest::TearDown();
  }

  // True when the controller manages miner `id` with its five routines running.
  [[nodiscard]] bool Managed(int64_t id) const {
    return controller_->HasWrapper(id) && controller_->RunningRoutines(id) == 5;
  }

  // Starts the simulator or skips the test.
  bool StartFarm(const std::vector<SimMiner>& miners) {
    const std::string err = farm_.Start(miners);
    if (err == "not built") return false;
    EXPECT_EQ(err, "");
    return err.empty();
  }

  // Stores a miner directly.
  void Store(int64_t id, const std::string& ip, const std::string& key = kKey,
             const std::string& model = "antminer_s19", const std::string& mac = "") {
    ASSERT_TRUE(database::AppendDevice(
        id, ip, "root", "pw-" + std::to_string(id), "jwt-" + std::to_string(id), model,
        mac.empty() ? "aa:bb:cc:dd:ee:" + std::to_string(id) : mac, key));
  }

  // Runs a handler on a request directly (for the seams the route wrappers fix).
  static Response Call(const std::function<void(const Request&, Response&)>& handler,
                       const std::string& body) {
    Request r;
    r.body = body;
    Response w;
    handler(r, w);
    return w;
  }

  // No log line and no captured output holds any of `secrets`.
  void ExpectNoSecrets(const std::vector<std::string>& secrets, const std::string& out = "") {
    for (const auto& secret : secrets) {
      for (const auto& line : log_->Lines()) {
        EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in " << line;
      }
      EXPECT_EQ(out.find(secret), std::string::npos) << secret << " in " << out;
    }
  }

  velmora::testing::RealtimeServer rt_;
  Headers headers_;
  Farm farm_;
  std::shared_ptr<controller::DeviceController> controller_;
};

// ---- gate ------------------------------------------------------------------------------------

TEST_F(OnboardingTest, RoutesAreClosedWithoutAKeyAndAnswerAnEmptyRequest) {
  const struct {
    const char* method;
    const char* path;
    int status;
    const char* body;
  } routes[] = {
      {"GET", "/api/v1/devices/list", 200, R"({"result":{"devices":null}})"},
      {"POST", "/api/v1/devices/scan_network", 200, R"({"result":{"devices":null}})"},
      {"POST", "/api/v1/devices/append", 200, R"({"result":{"devices":null}})"},
      {"DELETE", "/api/v1/devices/remove", 404, R"({"result":"","message":"device not found"})"},
      {"GET", "/api/v1/devices/miner_types", 200, R"({"result":null,"status":"OK"})"},
      {"PATCH", "/api/v1/devices/change_password", 400, R"({"message":"not found database"})"},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(route.path);
    auto open = Http(route.method, route.path, "{}", headers_);
    ASSERT_TRUE(open);
    EXPECT_EQ(open->status, route.status);
    EXPECT_EQ(open->body, std::string(route.body) + "\n");
  }
  ASSERT_TRUE(database::DeleteToken(database::GetTokens()->at(0).ID));
  for (const auto& route : routes) {
    SCOPED_TRACE(route.path);
    auto closed = Http(route.method, route.path, "{}", headers_);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->status, 401);
    EXPECT_EQ(closed->body, "");
  }
}

// ---- list ------------------------------------------------------------------------------------

TEST_F(OnboardingTest, ListAnswersTheStoredMinersWithoutSecrets) {
  auto empty = Http("GET", "/api/v1/devices/list", "", headers_);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  EXPECT_EQ(empty->body, "{\"result\":{\"devices\":null}}\n");

  // The store's order is that of the ids (its rowid), not of insertion.
  Store(12, "127.0.0.12", kKey, "s19<pro>&co");
  Store(3, "127.0.0.3", kOtherKey);
  ASSERT_TRUE(database::ChangeCorrectPassword(3, false));
  auto reply = Http("GET", "/api/v1/devices/list", "", headers_);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->Header("Content-Type"), "application/json");
  EXPECT_EQ(reply->body,
            R"({"result":{"devices":[)"
            R"({"id":3,"ip":"127.0.0.3","model":"antminer_s19","mac":"aa:bb:cc:dd:ee:3",)"
            R"("correct_password":false,"token":"******"},)"
            R"({"id":12,"ip":"127.0.0.12","model":"s19\u003cpro\u003e\u0026co",)"
            R"("mac":"aa:bb:cc:dd:ee:12","correct_password":true,"token":"******"}]}})"
            "\n");
}

// ---- miner types -----------------------------------------------------------------------------

TEST_F(OnboardingTest, MinerTypesAnswerTheCloudListOrNotFound) {
  struct Case {
    const char* name;
    Result<std::vector<MinerType>> cloud;
    int status;
    std::string body;
    bool logged;
  } cases[] = {
      {"two types in the cloud's order",
       std::vector<MinerType>{{9, "Antminer S19 <XP>", "s19xp"}, {2, "Antminer S9", "s9"}}, 200,
       R"({"result":[{"id":9,"title":"Antminer S19 \u003cXP\u003e","code":"s19xp"},)"
       R"({"id":2,"title":"Antminer S9","code":"s9"}],"status":"OK"})",
       false},
      {"empty list", std::vector<MinerType>{}, 200, R"({"result":null,"status":"OK"})", false},
      {"cloud error", Fail("Network error. Bad HTTP status: 500"), 404,
       R"({"result":null,"status":"Not Found"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    fake_->miner_types = [&] { return c.cloud; };
    auto reply = Http("GET", "/api/v1/devices/miner_types", "", headers_);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body + "\n");
    EXPECT_EQ(Messages("ERROR"), c.logged ? std::vector<std::string>{"authorization not performed"}
                                          : std::vector<std::string>{});
  }
}

// ---- scan ------------------------------------------------------------------------------------

// Identification of addresses where nothing listens fails fast, which is all this table needs.
TEST_F(OnboardingTest, ScanListsWhatAnsweredAndIsNotStoredInAddressOrder) {
  const std::string b = Block(0);
  Store(1, b + "10");
  const std::string a9 = b + "9";
  const std::string a11 = b + "11";
  const std::string a100 = b + "100";
  const std::string undefined_item =
      R"(","model":"undefined","mac":"","type_code":"undefined","typeId":0})";
  struct Case {
    const char* name;
    std::string body;
    std::set<std::string> open;
    bool types_fail;
    int status;
    std::string answer;
    std::string printed_targets;
  } cases[] = {
      {"lower-case keys, stored one left out, numeric order",
       util::Sprintf(R"({"ips":[{"type":"range","value":"%s-%s"},{"type":"ip","value":"%s"}]})", a9,
                     a11, a100),
       {a100, a11, a9, b + "10"},
       false,
       200,
       R"({"result":{"devices":[{"ip":")" + a9 + undefined_item + R"(,{"ip":")" + a11 +
           undefined_item + R"(,{"ip":")" + a100 + undefined_item + "]}}",
       util::Sprintf("[{range %s-%s} {ip %s}]", a9, a11, a100)},
      {"capitalised keys",
       util::Sprintf(R"({"Ips":[{"Type":"ip","Value":"%s"}]})", a9),
       {a9},
       false,
       200,
       R"({"result":{"devices":[{"ip":")" + a9 + undefined_item + "]}}",
       util::Sprintf("[{ip %s}]", a9)},
      {"only stored miners found",
       util::Sprintf(R"({"ips":[{"type":"ip","value":"%s10"}]})", b),
       {b + "10"},
       false,
       200,
       R"({"result":{"devices":null}})",
       util::Sprintf("[{ip %s10}]", b)},
      {"miner types unavailable",
       util::Sprintf(R"({"ips":[{"type":"ip","value":"%s"}]})", a9),
       {a9},
       true,
       404,
       R"({"result":{"devices":[{"ip":")" + a9 + undefined_item + "]}}",
       util::Sprintf("[{ip %s}]", a9)},
      {"type in another letter case is skipped",
       util::Sprintf(R"({"ips":[{"type":"cidr","value":"%s0/30"}]})", b),
       {a9},
       false,
       200,
       R"({"result":{"devices":null}})",
       util::Sprintf("[{cidr %s0/30}]", b)},
      {"not JSON", "{ips", {a9}, false, 200, R"({"result":{"devices":null}})", "[]"},
      {"target of the wrong type",
       R"({"ips":[{"type":"ip","value":5}]})",
       {a9},
       false,
       200,
       R"({"result":{"devices":null}})",
       "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->miner_types = [&] {
      if (c.types_fail) return Result<std::vector<MinerType>>(Fail("no cloud"));
      return Result<std::vector<MinerType>>(std::vector<MinerType>{{4, "Antminer S9", "s9"}});
    };
    ListDialer dialer(c.open);
    ::testing::internal::CaptureStdout();
    Response w =
        Call([&](const Request& r, Response& rw) { scanNetwork(r, rw, *fake_, dialer); }, c.body);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.answer + "\n");
    EXPECT_TRUE(out.starts_with(c.printed_targets + "\n")) << out;
    // Each failed identification is printed, in address order.
    size_t at = 0;
    const json answer = json::parse(w.body);
    for (const auto& item : answer["result"]["devices"]) {
      const std::string line =
          "problem in load info: unknown type device ip:" + item["ip"].get<std::string>() + "\n";
      at = out.find(line, at);
      EXPECT_NE(at, std::string::npos) << line << " not in " << out;
    }
  }
}

TEST_F(OnboardingTest, ScanRefusesTargetsAboveTheBoundBeforeProbing) {
  ListDialer dialer({});
  ::testing::internal::CaptureStdout();
  Response w = Call([&](const Request& r, Response& rw) { scanNetwork(r, rw, *fake_, dialer); },
                    R"({"ips":[{"type":"ip","value":"127.0.0.5"},)"
                    R"({"type":"CIDR","value":"127.0.0.0/15"}]})");
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.Header("Content-Type"), "application/json");
  EXPECT_EQ(w.body, R"({"message":")" + scanner::TooManyAddressesText() + "\"}\n");
  EXPECT_EQ(dialer.dials(), 0);
  // A /16 is still within the bound.
  ::testing::internal::CaptureStdout();
  w = Call([&](const Request& r, Response& rw) { scanNetwork(r, rw, *fake_, dialer); },
           R"({"ips":[{"type":"CIDR","value":"127.77.0.0/16"}]})");
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"result\":{\"devices\":null}}\n");
  EXPECT_EQ(dialer.dials(), 65536);
}

TEST_F(OnboardingTest, ScanOverHttpIdentifiesSimulatedMinersAndProposesTheirType) {
  if (!StartFarm({{2, "s19", "root"}, {3, "s9", "root"}, {4, "s9", "root"}})) {
    GTEST_SKIP() << "farm simulator not built";
  }
  Store(1, farm_.ip(3));
  // The last type whose code is the best match gives the id.
  fake_->miner_types = [] {
    return Result<std::vector<MinerType>>(std::vector<MinerType>{
        {7, "Antminer S19j Pro", "s19jpro"}, {8, "Antminer S9", "s9"}, {9, "Antminer S9i", "s9"}});
  };
  ::testing::internal::CaptureStdout();
  auto reply = Http("POST", "/api/v1/devices/scan_network",
                    R"({"ips":[{"type":"CIDR","value":")" + farm_.block() + "0/28\"}]}", headers_);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // Loopback has no ARP entries, and the stock miner keeps its MAC behind a password the probe
  // does not have: the model is read, the MAC stays empty and the failure is printed.
  EXPECT_EQ(reply->body, R"({"result":{"devices":[{"ip":")" + farm_.ip(2) +
                             R"(","model":"Antminer S19j Pro","mac":"","type_code":"s19jpro",)"
                             R"("typeId":7},{"ip":")" +
                             farm_.ip(4) +
                             R"(","model":"Antminer S9","mac":"","type_code":"s9","typeId":9}]}})"
                             "\n");
  size_t problems = 0;
  for (size_t at = out.find("\nproblem in load info: factoryGetMacAddress");
       at != std::string::npos;
       at = out.find("\nproblem in load info: factoryGetMacAddress", at + 1)) {
    ++problems;
  }
  EXPECT_EQ(problems, 2u) << out;
  EXPECT_THAT(out, HasSubstr(" " + farm_.ip(2) + " 4028 found!!!!! "));
}

// ---- append ----------------------------------------------------------------------------------

TEST_F(OnboardingTest, AppendWithoutEntriesAnswersAnEmptyList) {
  for (const char* body : {"", "{}", R"({"devices":null})", R"({"devices":"x"})", "[1]"}) {
    SCOPED_TRACE(body);
    auto reply = Http("POST", "/api/v1/devices/append", body, headers_);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "{\"result\":{\"devices\":null}}\n");
  }
  EXPECT_TRUE(fake_->Calls().empty());
}

TEST_F(OnboardingTest, AppendOfAnUnreachableMinerAnswersItsErrorAndStoresNothing) {
  const std::string ip = Block(0) + "9";
  const std::string body =
      util::Sprintf(R"({"devices":[{"ip":"%s","login":"root","password":"Hunter-22",)"
                    R"("type_code":"s19","token":"%s"}]})",
                    ip, kKey);
  ::testing::internal::CaptureStdout();
  auto reply = Http("POST", "/api/v1/devices/append", body, headers_);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  const std::string err = "server addDevice NewDeviceunknown type device ip:" + ip;
  EXPECT_EQ(reply->body, R"({"result":{"devices":[{"ip":")" + ip +
                             R"(","status":"ERROR","message":")" + err + "\"}]}}\n");
  // The drivers' probes log their own failures before these.
  EXPECT_THAT(Messages("ERROR", "server addDevice"), ElementsAre(err));
  EXPECT_THAT(Messages("ERROR", "problem in add device:"),
              ElementsAre("problem in add device:" + err));
  // The body and the entries are logged with their secrets masked.
  EXPECT_THAT(Messages("DEBUG"),
              ::testing::IsSupersetOf(
                  {util::Sprintf(R"({"devices":[{"ip":"%s","login":"root","password":"******",)"
                                 R"("type_code":"s19","token":"******"}]})",
                                 ip),
                   util::Sprintf("[{%s root ****** s19 ******}]", ip)}));
  EXPECT_TRUE(fake_->Calls().empty());
  EXPECT_TRUE(database::GetDevices().empty());
  ExpectNoSecrets({"Hunter-22", kKey}, out);
}

TEST_F(OnboardingTest, AppendThreeWhereTheSecondHasAWrongPassword) {
  if (!StartFarm({{2, "s19", "root"}, {3, "s19", "Secret-33"}, {4, "s9", "root"}})) {
    GTEST_SKIP() << "farm simulator not built";
  }
  std::mutex mu;
  std::vector<std::string> payloads;
  int64_t next_id = 500;
  fake_->create = [&](const std::string&, const std::string&,
                      const std::string& payload) -> Result<CreateDeviceResult> {
    std::lock_guard lock(mu);
    payloads.push_back(payload);
    ++next_id;
    return CreateDeviceResult{next_id, "jwt-token-" + std::to_string(next_id)};
  };
  json entries = json::array();
  for (int last : {2, 3, 4}) {
    entries.push_back({{"ip", farm_.ip(last)},
                       {"login", "root"},
                       {"password", "root"},
                       {"type_code", last == 4 ? "antminer_s9" : "antminer_s19jpro"},
                       {"token", kKey}});
  }
  ::testing::internal::CaptureStdout();
  auto reply = Http("POST", "/api/v1/devices/append", json{{"devices", entries}}.dump(), headers_);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, R"({"result":{"devices":[{"ip":")" + farm_.ip(2) +
                             R"(","status":"OK","message":""},{"ip":")" + farm_.ip(3) +
                             R"(","status":"ERROR","message":"invalid credentials"},{"ip":")" +
                             farm_.ip(4) + R"(","status":"OK","message":""}]}})" + "\n");
  EXPECT_THAT(Messages("ERROR", "problem in add device:"),
              ElementsAre("problem in add device:invalid credentials"));
  EXPECT_EQ(fake_->Calls(),
            (std::vector<std::string>{std::string("CreateDevice ") + kKey + " antminer_s19jpro",
                                      std::string("CreateDevice ") + kKey + " antminer_s9"}));
  // The cloud gets the telemetry payload marked as coming from a hub.
  ASSERT_EQ(payloads.size(), 2u);
  for (size_t i = 0; i < payloads.size(); ++i) {
    json p = json::parse(payloads[i]);
    EXPECT_EQ(p["hub"], true);
    EXPECT_EQ(p["ip"], farm_.ip(i == 0 ? 2 : 4));
  }
  // Stored with the chosen type code as model, the cloud's id and token, the MAC and the key.
  const auto stored = database::GetDevices();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0], (database::Device{501, farm_.ip(2), "root", "root", "jwt-token-501",
                                         "antminer_s19jpro", Farm::mac(2), true, kKey}));
  EXPECT_EQ(stored[1], (database::Device{502, farm_.ip(4), "root", "root", "jwt-token-502",
                                         "antminer_s9", Farm::mac(4), true, kKey}));
  EXPECT_THAT(Messages("DEBUG"), ::testing::Contains(" device added to controller 501"));
  EXPECT_TRUE(Managed(501));
  EXPECT_TRUE(Managed(502));
  EXPECT_FALSE(controller_->HasWrapper(503));
  EXPECT_EQ(controller_->Devices().size(), 2u);
  ExpectNoSecrets({kKey, "jwt-token-501", "jwt-token-502"}, out);
}

TEST_F(OnboardingTest, AppendStepFailuresAnswerTheirErrors) {
  if (!StartFarm({{2, "s19", "Pa55-word"}})) GTEST_SKIP() << "farm simulator not built";
  const std::string ip = farm_.ip(2);
  Store(900, farm_.ip(50));
  struct Case {
    const char* name;
    std::function<Result<CreateDeviceResult>()> cloud;
    std::string message;
    std::vector<std::string> warnings;  // starts of WARN lines
    std::string printed;                // start of a standard output line, "" for none
    // Registrations taken back from the cloud (a failure after the cloud registered the miner),
    // and whether the cloud accepts that.
    int undone = 0;
    bool undo_fails = false;
  } cases[] = {
      {"cloud refuses",
       [] { return Result<CreateDeviceResult>(Fail("Validation error. bad type")); },
       "Validation error. bad type",
       {"error in HTTP where create device  Validation error. bad type", "{\"chains\":"},
       ""},
      {"cloud error quoting the key",
       [] {
         return Result<CreateDeviceResult>(Fail(std::string("Validation error. key ") + kKey));
       },
       "Validation error. key ******",
       {"error in HTTP where create device  Validation error. key ******", "{\"chains\":"},
       ""},
      {"negative id",
       [] {
         return Result<CreateDeviceResult>(CreateDeviceResult{-1, "t"});
       },
       "error in create device on server device id < 0",
       {},
       ""},
      {"id already stored",
       [] {
         return Result<CreateDeviceResult>(CreateDeviceResult{900, "jwt-dup"});
       },
       "UNIQUE constraint failed: devices.id",
       {},
       "error in append device to database  ",
       1},
      {"id already stored, the cloud keeps the registration",
       [] {
         return Result<CreateDeviceResult>(CreateDeviceResult{900, "jwt-dup"});
       },
       "UNIQUE constraint failed: devices.id; the cloud registration could not be removed: "
       "Network error. Bad HTTP status: 503",
       {},
       "error in append device to database  ",
       1,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    fake_->create = [&](const std::string&, const std::string&, const std::string&) {
      return c.cloud();
    };
    fake_->remove = [&](const std::string&, int64_t) -> Result<RemoveDeviceResult> {
      if (c.undo_fails) return Fail("Network error. Bad HTTP status: 503");
      return RemoveDeviceResult{"deleted"};
    };
    const auto calls_before = fake_->Calls().size();
    const std::string body = json{
        {"devices",
         {{{"ip", ip},
           {"login", "root"},
           {"password", "Pa55-word"},
           {"type_code", "antminer_s19jpro"},
           {"token", kKey}}}}}.dump();
    ::testing::internal::CaptureStdout();
    auto reply = Http("POST", "/api/v1/devices/append", body, headers_);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    const json line = json::parse(reply->body)["result"]["devices"][0];
    EXPECT_EQ(line["ip"], ip);
    EXPECT_EQ(line["status"], "ERROR");
    EXPECT_THAT(line["message"].get<std::string>(), HasSubstr(c.message));
    // The drivers warn about readings of their own; these are the step's lines.
    auto warnings = Messages("WARNING", "error in HTTP where create device");
    for (const auto& payload : Messages("WARNING", "{")) warnings.push_back(payload);
    ASSERT_EQ(warnings.size(), c.warnings.size());
    for (size_t i = 0; i < warnings.size(); ++i) {
      EXPECT_TRUE(warnings[i].starts_with(c.warnings[i])) << warnings[i];
    }
    if (warnings.size() == 2) {
      // The payload, the masked key and the type code, each followed by two line feeds.
      EXPECT_TRUE(warnings[1].ends_with("\n\n******\n\nantminer_s19jpro\n\n")) << warnings[1];
    }
    if (!c.printed.empty()) {
      EXPECT_THAT(out, HasSubstr(c.printed));
    }
    EXPECT_EQ(database::GetDevices().size(), 1u);
    const auto calls = fake_->Calls();
    const std::vector<std::string> after(calls.begin() + static_cast<long>(calls_before),
                                         calls.end());
    EXPECT_EQ(std::count(after.begin(), after.end(), std::string("RemoveDevice ") + kKey + " 900"),
              c.undone);
    if (c.undo_fails) {
      EXPECT_THAT(Messages("ERROR", "server addDevice: miner 900 stays registered"),
                  ::testing::SizeIs(1));
    }
    ExpectNoSecrets({"Pa55-word", kKey, "jwt-dup"}, out + reply->body);
  }
}

// ---- remove ----------------------------------------------------------------------------------

TEST_F(OnboardingTest, RemoveDeletesLocallyWhateverTheCloudSays) {
  struct Case {
    const char* name;
    std::string body;
    Result<RemoveDeviceResult> cloud;
    int status;
    std::string answer;
    std::vector<std::string> calls;
    std::vector<std::string> errors;
  } cases[] = {
      {"cloud removes it",
       R"({"id":7})",
       RemoveDeviceResult{"Miner <7> deleted"},
       200,
       R"({"result":"Miner \u003c7\u003e deleted"})",
       {std::string("RemoveDevice ") + kOtherKey + " 7"},
       {}},
      {"id in capitals, cloud fails",
       R"({"ID":7})",
       Fail(std::string("Network error. Bad HTTP status: 401 ") + kOtherKey),
       502,
       R"({"result":"","message":"removed from the hub, but the cloud did not remove it: )"
       R"(Network error. Bad HTTP status: 401 ******"})",
       {std::string("RemoveDevice ") + kOtherKey + " 7"},
       {"deletion error"}},
      {"unknown id",
       R"({"id":70})",
       RemoveDeviceResult{"x"},
       404,
       R"({"result":"","message":"device not found"})",
       {},
       {}},
      {"not JSON",
       "{id",
       RemoveDeviceResult{"x"},
       404,
       R"({"result":"","message":"device not found"})",
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    Store(7, "127.0.0.7", kOtherKey);
    Store(8, "127.0.0.8");
    auto fake = std::make_shared<velmora::testing::FakeServerTransport>();
    fake->remove = [&](const std::string&, int64_t) { return c.cloud; };
    SetServerTransport(fake);
    auto reply = Http("DELETE", "/api/v1/devices/remove", c.body, headers_);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.answer + "\n");
    EXPECT_EQ(fake->Calls(), c.calls);
    // The controller's own line about an unmanaged id comes from a background task.
    auto errors = Messages("ERROR");
    std::erase_if(errors, [](const std::string& e) { return e.starts_with("Device with ID"); });
    EXPECT_EQ(errors, c.errors);
    // Miner 7 is gone from the store in every case where it was named; 8 stays.
    auto left = database::GetDevices();
    EXPECT_EQ(left.back().ID, 8);
    EXPECT_EQ(left.size(), c.calls.empty() ? 2u : 1u);
    ASSERT_TRUE(database::RemoveDevice(7));
    ASSERT_TRUE(database::RemoveDevice(8));
    ExpectNoSecrets({kOtherKey, "pw-7", "jwt-7"}, reply->body);
  }
}

TEST_F(OnboardingTest, RemoveStopsAndForgetsAManagedMiner) {
  if (!StartFarm({{2, "s19", "root"}, {3, "s9", "root"}}))
    GTEST_SKIP() << "farm simulator not built";
  Store(7, farm_.ip(2), kKey, "antminer_s19", Farm::mac(2));
  Store(8, farm_.ip(3), kKey, "antminer_s9", Farm::mac(3));
  ASSERT_TRUE(util::BlockOn(controller_->AddDevice(7)));
  ASSERT_TRUE(util::BlockOn(controller_->AddDevice(8)));
  ASSERT_TRUE(WaitUntil([&] { return Managed(7) && Managed(8); }, kWait));
  fake_->remove = [](const std::string&, int64_t) -> Result<RemoveDeviceResult> {
    return RemoveDeviceResult{"deleted"};
  };
  auto reply = Http("DELETE", "/api/v1/devices/remove", R"({"id":7})", headers_);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "{\"result\":\"deleted\"}\n");
  EXPECT_TRUE(WaitUntil([&] { return controller_->RunningRoutines(7) == -1; }, kWait));
  ASSERT_EQ(controller_->Devices().size(), 1u);
  EXPECT_EQ(controller_->Devices()[0].ID, 8);
  EXPECT_TRUE(Managed(8));
  EXPECT_EQ(database::GetDevices().size(), 1u);
}

TEST_F(OnboardingTest, RemoveOfAnUnreadableRowEndsWithoutAnAnswerBody) {
  Store(7, "127.0.0.7");
  RawDb(DbPath()).Exec("UPDATE devices SET tokenkey = NULL WHERE id = 7");
  ::testing::internal::CaptureStdout();
  auto reply = Http("DELETE", "/api/v1/devices/remove", R"({"id":7})", headers_);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "");
  EXPECT_TRUE(out.starts_with("don't have device: ")) << out;
  EXPECT_TRUE(fake_->Calls().empty());
  EXPECT_EQ(RawDb(DbPath()).Query("SELECT count(*) FROM devices"), (database::Rows{{"1"}}));
}

// ---- change of credentials -------------------------------------------------------------------

TEST_F(OnboardingTest, ChangeCredentialsRefusalsChangeNothing) {
  const std::string nowhere = Block(0) + "9";
  Store(5, nowhere);
  ASSERT_TRUE(database::ChangeCorrectPassword(5, false));
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string answer;
    std::string warning;  // start of the one WARN line, "" for none
  } cases[] = {
      {"not JSON", "{id", 200, "", ""},
      {"id of the wrong type", R"({"id":"5"})", 200, "", ""},
      {"unknown id", R"({"id":6,"password":"New-pass1","login":"admin"})", 400,
       R"({"message":"not found database"})", ""},
      {"miner does not answer", R"({"id":5,"password":"New-pass1","login":"admin"})", 400,
       R"({"message":"Invalid credentials"})",
       "server addDevice CheckPassword unknown type device ip:" + nowhere},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    auto reply = Http("PATCH", "/api/v1/devices/change_password", c.body, headers_);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.answer.empty() ? "" : c.answer + "\n");
    const auto warnings = Messages("WARNING");
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty());
    } else {
      EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
    }
    auto d = database::GetDevice(5);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Password, "pw-5");
    EXPECT_EQ(d->User, "root");
    EXPECT_FALSE(d->CorrectPassword);
    ExpectNoSecrets({"New-pass1"});
  }
}

TEST_F(OnboardingTest, ChangeCredentialsChecksThePasswordWithTheMiner) {
  if (!StartFarm({{2, "s19", "Right-pass2"}, {3, "s9", "root"}})) {
    GTEST_SKIP() << "farm simulator not built";
  }
  Store(5, farm_.ip(2), kKey, "antminer_s19", Farm::mac(2));
  Store(6, farm_.ip(3), kKey, "antminer_s9", Farm::mac(3));
  ASSERT_TRUE(database::ChangeCorrectPassword(5, false));
  ASSERT_TRUE(util::BlockOn(controller_->AddDevice(5)));
  ASSERT_TRUE(util::BlockOn(controller_->AddDevice(6)));
  ASSERT_TRUE(WaitUntil([&] { return Managed(5) && Managed(6); }, kWait));

  auto refused = Http("PATCH", "/api/v1/devices/change_password",
                      R"({"id":5,"password":"Wrong-pass3","login":"admin"})", headers_);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->body, "{\"message\":\"Invalid credentials\"}\n");
  auto d = database::GetDevice(5);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Password, "pw-5");
  EXPECT_FALSE(d->CorrectPassword);

  auto accepted = Http("PATCH", "/api/v1/devices/change_password",
                       R"({"ID":5,"Password":"Right-pass2","Login":"admin"})", headers_);
  ASSERT_TRUE(accepted);
  d = database::GetDevice(5);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Password, "Right-pass2");
  EXPECT_EQ(d->User, "admin");
  EXPECT_TRUE(d->CorrectPassword);
  EXPECT_EQ(accepted->status, 200);
  EXPECT_EQ(accepted->body, "{\"message\":\"OK\"}\n");
  // Only that miner was restarted, from its new record.
  EXPECT_TRUE(WaitUntil([&] { return Managed(5); }, kWait));
  for (const auto& d : controller_->Devices()) {
    EXPECT_EQ(d.Password, d.ID == 5 ? "Right-pass2" : "pw-6");
  }
  EXPECT_THAT(Messages("INFO"),
              ::testing::Contains(::testing::StartsWith(
                  "Device with ID 5 with MAC: " + Farm::mac(2) + " has been restarted")));
  EXPECT_THAT(Messages("INFO"), ::testing::Not(::testing::Contains(
                                    ::testing::StartsWith("Restarting device 2 Mac: with ID 6"))));
  EXPECT_TRUE(Managed(6));
  ExpectNoSecrets({"Wrong-pass3", "Right-pass2"});
}

}  // namespace
}  // namespace velmora::server
