// The stock driver's two transports against simulated stock miners: the cgminer API over TCP and
// the CGI pages behind real Digest authentication. Runs when the farm simulator is built (or
// VELMORA_FARMSIM names it); skipped otherwise.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <strings.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/cgminer/api.hpp"
#include "device/cgminer/factory/factory_api.hpp"
#include "device/cgminer/factory/factory_connection.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "util/event_loop.hpp"
#include "util/http_client.hpp"

namespace velmora::device::cgminer {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using util::BlockOn;

std::string FarmsimBinary() {
  if (const char* env = std::getenv("VELMORA_FARMSIM"); env != nullptr && *env != '\0') return env;
  return testing::BinaryPath("tools/farmsim/farmsim");
}

bool Executable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IXUSR) != 0;
}

// farmsim with two stock miners on their own loopback addresses and free ports.
class Farm {
 public:
  explicit Farm(const std::string& binary) {
    std::ofstream(dir_.file("farm.json"))
        << R"({"miners":[{"id":"s19","ip":"127.0.0.2","model":"s19"},)"
           R"({"id":"s9","ip":"127.0.0.3","model":"s9","password":"pa\"ss"}]})";
    process_ = std::make_unique<testing::Process>(
        std::vector<std::string>{binary, "--config", dir_.file("farm.json"), "--api-port", "0",
                                 "--web-port", "0"},
        dir_.path(), dir_.file("out.txt"));
    ready_ = testing::WaitUntil(
        [&] {
          return testing::ReadFile(dir_.file("out.txt")).find("farmsim ready") != std::string::npos;
        },
        std::chrono::seconds(20));
    if (!ready_) return;
    const std::string out = testing::ReadFile(dir_.file("out.txt"));
    const std::string tag = "farmsim control ";
    const size_t at = out.find(tag);
    control_ = "http://" + out.substr(at + tag.size(), out.find('\n', at) - at - tag.size());
    auto miners = Get("/miners");
    for (const auto& m : miners["miners"]) {
      ports_[m["id"].get<std::string>()] = {m["ports"]["api"].get<int>(),
                                            m["ports"]["web"].get<int>()};
    }
  }
  ~Farm() {
    if (process_) process_->Kill();
  }

  [[nodiscard]] bool ready() const { return ready_ && ports_.size() == 2; }
  [[nodiscard]] int api_port(const std::string& id) const { return ports_.at(id).first; }
  [[nodiscard]] int web_port(const std::string& id) const { return ports_.at(id).second; }

  // A control API answer.
  nlohmann::json Get(const std::string& path) {
    auto r = client_.Do({.method = "GET", .url = control_ + path});
    if (!r || r->status != 200) return nlohmann::json::object();
    return nlohmann::json::parse(r->body, nullptr, false);
  }
  // The HTTP requests a miner received since the last call.
  std::vector<nlohmann::json> WebRequests(const std::string& id) {
    std::vector<nlohmann::json> out;
    const nlohmann::json log = Get("/miners/" + id + "/requests");
    for (const auto& r : log.value("requests", nlohmann::json::array())) {
      if (r.value("protocol", std::string()) == "http") out.push_back(r);
    }
    (void)client_.Do({.method = "DELETE", .url = control_ + "/miners/" + id + "/requests"});
    return out;
  }

 private:
  testing::TempDir dir_;
  std::unique_ptr<testing::Process> process_;
  bool ready_ = false;
  std::string control_;
  std::map<std::string, std::pair<int, int>> ports_;
  util::CurlHttpClient client_{util::CurlHttpClientOptions{.timeout = std::chrono::seconds(5)}};
};

std::optional<std::string> HeaderOf(const nlohmann::json& request, const std::string& name) {
  for (const auto& h : request.value("headers", nlohmann::json::array())) {
    if (h.size() == 2 && h[0].is_string() &&
        strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) {
      return h[1].get<std::string>();
    }
  }
  return std::nullopt;
}

// Dials one fixed address whatever the driver asks for: the simulator gives each miner's API a
// port of its own, while the driver's host carries the miner's web port.
class FixedDialer final : public Dialer {
 public:
  FixedDialer(std::string address, std::chrono::nanoseconds timeout)
      : address_(std::move(address)), net_(timeout) {}
  Task<Result<std::unique_ptr<Conn>>> Dial(std::string network, std::string) override {
    return net_.Dial(std::move(network), address_);
  }

 private:
  const std::string address_;
  NetDialer net_;
};

class FactoryFarmsim : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string binary = FarmsimBinary();
    if (!Executable(binary)) GTEST_SKIP() << "farm simulator not built: " << binary;
    farm_ = std::make_unique<Farm>(binary);
    ASSERT_TRUE(farm_->ready()) << "farmsim did not come up";
  }

  // A driver wired as construction wires it (the platform's Digest transport with the
  // driver's credentials), with the simulator's ports.
  std::unique_ptr<Cgminer> Driver(const std::string& id, const std::string& ip,
                                  const std::string& password) {
    const std::chrono::seconds timeout(5);
    auto dialer =
        std::make_shared<FixedDialer>(ip + ":" + std::to_string(farm_->api_port(id)), timeout);
    return std::make_unique<Cgminer>(
        ip + ":" + std::to_string(farm_->web_port(id)), farm_->api_port(id), "root", password,
        timeout, std::chrono::minutes(5), Seams{dialer, nullptr, nullptr, nullptr});
  }

  std::unique_ptr<Farm> farm_;
};

TEST_F(FactoryFarmsim, StandardMinerReadsAndControl) {
  auto c = Driver("s19", "127.0.0.2", "root");
  EXPECT_TRUE(BlockOn(factoryIsTypeFirmware(*c)).value());
  EXPECT_EQ(BlockOn(factoryGetDeviceType(*c)).value(), "Antminer S19j Pro");
  EXPECT_EQ(BlockOn(factoryGetChains(*c)).value().size(), 3u);
  EXPECT_EQ(BlockOn(factoryGetUptime(*c)).value().empty(), false);
  farm_->WebRequests("s19");

  EXPECT_EQ(BlockOn(factoryGetMacAddress(*c)).value(), "02:A5:7F:00:00:02");
  // One call, two exchanges: the challenge, then the authorised request.
  auto seen = farm_->WebRequests("s19");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["status"], 401);
  EXPECT_FALSE(HeaderOf(seen[0], "Authorization").has_value());
  EXPECT_EQ(seen[1]["status"], 200);
  EXPECT_THAT(HeaderOf(seen[1], "Authorization").value_or(""), HasSubstr("username=\"root\""));

  EXPECT_TRUE(BlockOn(factoryCheckPassword(*c)).value());
  ASSERT_TRUE(BlockOn(factoryLedOn(*c)).has_value());
  EXPECT_EQ(BlockOn(cgminerRequestFactory(*c, "/cgi-bin/get_blink_status.cgi", "GET", std::nullopt))
                .value(),
            R"({"blink":true})");
  ASSERT_TRUE(BlockOn(factoryStopMining(*c)).has_value());
  farm_->WebRequests("s19");
  ASSERT_TRUE(
      BlockOn(factoryChangeOverclock(
                  *c, ControlRequest{"change_overclock",
                                     Json::parse(R"({"command":"set_profile",)"
                                                 R"("data":{"profile_name":"power_saving"}})")}))
          .has_value());
  // The transport still holds the miner's challenge from the earlier calls: the write goes out
  // once, authorised, with its body, and no challenge round precedes it.
  seen = farm_->WebRequests("s19");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["status"], 200);
  EXPECT_THAT(HeaderOf(seen[0], "Authorization").value_or(""), HasSubstr("username=\"root\""));
  EXPECT_EQ(seen[0]["body"], R"({"version":"4","x-autotune-profile":"power_saving"})");
  EXPECT_EQ(
      BlockOn(factoryGetProfileOverclocking(*c)).value().find("power_saving") != std::string::npos,
      true);

  auto wrong = Driver("s19", "127.0.0.2", "nope");
  EXPECT_EQ(BlockOn(factoryCheckPassword(*wrong)).error().message(),
            "factoryCheckPassword error on Unmarshalinvalid character '<' looking for beginning "
            "of value");
}

TEST_F(FactoryFarmsim, S9ClassMinerControl) {
  auto c = Driver("s9", "127.0.0.3", "pa\"ss");
  EXPECT_EQ(BlockOn(factoryGetDeviceType(*c)).value(), "Antminer S9");
  EXPECT_EQ(BlockOn(factoryGetKernelLog(*c)).value().find("BMMINER start") != std::string::npos,
            true);
  farm_->WebRequests("s9");

  const ControlRequest pools{
      "change_miner_config",
      Json::parse(R"({"pools":[{"url":"stratum+tcp://10.0.0.5:3333","user":"a","pass":"x"},)"
                  R"({"url":"stratum+tcp://10.0.0.6:3333","user":"b","pass":"y"},)"
                  R"({"url":"stratum+tcp://10.0.0.7:3333","user":"c","pass":"z"}]})")};
  ASSERT_TRUE(BlockOn(factoryChangeMinerConfigS9(*c, pools)).has_value());
  ASSERT_TRUE(BlockOn(factoryStopMiningS9(*c)).has_value());
  ASSERT_TRUE(BlockOn(factoryChangeOverclockS17(
                          *c, ControlRequest{"change_overclock",
                                             Json::parse(R"({"command":"enable_autotune_off"})")}))
                  .has_value());
  std::vector<std::string> authorised;
  for (const auto& r : farm_->WebRequests("s9")) {
    if (r["status"] == 200)
      authorised.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>() +
                           " " + r["body"].get<std::string>());
  }
  EXPECT_THAT(authorised,
              ElementsAre("POST /cgi-bin/set_miner_conf.cgi 10.0.0.5:3333\na\nx\n10.0.0.6:3333\nb\n"
                          "y\n10.0.0.7:3333\nc\nz",
                          "GET /cgi-bin/stop_bmminer.cgi ", "GET /cgi-bin/stop_cgminer.cgi ",
                          "GET /cgi-bin/get_miner_conf.cgi ",
                          "POST /cgi-bin/set_miner_conf_custom.cgi 0\n"));

  const ControlRequest change{
      "change_password",
      Json::parse(R"({"current":"pa\"ss","new":"n\"ew<1>","confirm":"n\"ew<1>"})")};
  ASSERT_TRUE(BlockOn(factoryChangePassword(*c, change)).has_value());
  // The driver keeps its credentials; one built with the new password gets in.
  EXPECT_FALSE(BlockOn(factoryCheckPassword(*c)).has_value());
  auto renewed = Driver("s9", "127.0.0.3", "n\"ew<1>");
  EXPECT_TRUE(BlockOn(factoryCheckPassword(*renewed)).value());
  auto refused = BlockOn(factoryChangePassword(*renewed, change));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "error from server: Current password is incorrect.");
}

}  // namespace
}  // namespace velmora::device::cgminer
