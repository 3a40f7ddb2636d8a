#pragma once
// Shared pieces of the Avalon driver tests: a driver holding the family's table over fake seams,
// replies keyed by command and parameter, and the status texts of a three-board miner.

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/cgminer/avalon/avalon_api.hpp"
#include "device/cgminer/driver_harness.hpp"
#include "util/event_loop.hpp"

namespace velmora::device::cgminer::test {

// Answers "command" or "command parameter" from `replies`; anything else resets the connection.
inline velmora::testing::FakeDialer::Script AvalonReplies(
    std::map<std::string, std::string> replies) {
  return [replies = std::move(replies)](const nlohmann::json& r) -> std::optional<std::string> {
    std::string key = r.value("command", "");
    if (r.contains("parameter")) key += " " + r.value("parameter", "");
    auto it = replies.find(key);
    if (it == replies.end()) it = replies.find(r.value("command", ""));
    if (it == replies.end()) return std::nullopt;
    return it->second;
  };
}

// An "estats" reply around one module's status text.
inline std::string EstatsReply(const std::string& status_text, double elapsed = 600) {
  return nlohmann::json{
      {"STATUS", nlohmann::json::array({{{"STATUS", "S"}}})},
      {"STATS",
       nlohmann::json::array(
           {{{"STATS", 0}, {"ID", "AVA100"}, {"Elapsed", elapsed}, {"MM ID0", status_text}}})},
      {"id", 1}}
      .dump();
}

// An "ascset" reply carrying `msg`.
inline std::string AscsetReply(const std::string& msg) {
  return nlohmann::json{{"STATUS", nlohmann::json::array({{{"STATUS", "I"}, {"Msg", msg}}})},
                        {"id", 1}}
      .dump();
}

// A three-board miner at work.
inline const std::string kThreeBoards =
    "Ver[1246-85] Elapsed[600] Temp[38] Fan1[4200] Fan2[4230] Fan3[4190] Fan4[4210] FanR[60%] "
    "PS[0 1209 1307 172 3300 1308 2441] GHSspd[91234.56] Freq[543.88] MTavg[84 84 83] "
    "PVT_T0[83 84 85 84] PVT_T1[82 84 86 84] PVT_T2[81 83 85 83] "
    "PVT_V0[296 297 295 296] PVT_V1[298 296 297 295] PVT_V2[295 295 296 297] "
    "SYSTEMSTATU[Work: In Work, Hash Board: 3 ]";

// A driver holding the Avalon table; detection's exchanges are forgotten.
class AvalonTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    c_->setOperations(&kAvalonFamily, &kAvalonOperations);
  }
  void Script(std::map<std::string, std::string> replies) {
    h_.dialer->SetScript(AvalonReplies(std::move(replies)));
  }
  // The parameters of the "ascset" requests sent, in order.
  [[nodiscard]] std::vector<std::string> AscsetParameters() const {
    std::vector<std::string> out;
    for (const auto& r : h_.dialer->Requests()) {
      if (r.value("command", "") == "ascset") out.push_back(r.value("parameter", ""));
    }
    return out;
  }
};

}  // namespace velmora::device::cgminer::test
