// The LuxOS transport: a command with write access runs inside a logon session; the detection
// probe; which reads the family's table takes from the stock firmware.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/cgminer/driver_harness.hpp"
#include "device/cgminer/factory/factory_family.hpp"
#include "device/cgminer/luxor/luxor_api.hpp"
#include "device/cgminer/table_check.hpp"
#include "util/event_loop.hpp"

namespace velmora::device::cgminer::test {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using util::BlockOn;
using velmora::testing::ReplyTable;

using LuxorTransportTest = DriverTest;

std::vector<std::string> Commands(const std::vector<json>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.dump());
  return out;
}

TEST_F(LuxorTransportTest, CommandRunsInsideALogonSession) {
  h_.dialer->SetScript(ReplyTable({{"logon", R"({"SESSION":[{"SessionID":"S1"}]})"},
                                   {"ledset", R"({"STATUS":[{"STATUS":"E","Msg":"refused"}]})"},
                                   {"logoff", R"({"STATUS":[{"STATUS":"S"}]})"}}));
  const json parameters = {{"parameter", "red,blink"}};
  ::testing::internal::CaptureStdout();
  auto r = BlockOn(luxorWritableCommand(*c_, "ledset", parameters));
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ((*r)->at("STATUS")[0]["Msg"], "refused");
  EXPECT_THAT(
      Commands(h_.dialer->Requests()),
      ElementsAre(R"({"command":"logon"})", R"({"command":"ledset","parameter":"S1,red,blink"})",
                  R"({"command":"logoff","parameter":"S1"})"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("S1")));
}

TEST_F(LuxorTransportTest, LogonWithoutSessionKillsTheOldOneFirst) {
  int logons = 0;
  h_.dialer->SetScript([&](const json& request) -> std::optional<std::string> {
    const std::string command = request.value("command", "");
    if (command == "logon")
      return ++logons == 1 ? R"({"STATUS":[]})" : R"({"SESSION":[{"SessionID":"S2"}]})";
    if (command == "kill" || command == "logoff") return R"({"STATUS":[]})";
    if (command == "rebootdevice") return R"({"STATUS":[{"STATUS":"S"}]})";
    return std::nullopt;
  });
  ::testing::internal::CaptureStdout();
  auto r = BlockOn(luxorWritableCommand(*c_, "rebootdevice", std::nullopt));
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(
      Commands(h_.dialer->Requests()),
      ElementsAre(R"({"command":"logon"})", R"({"command":"kill"})", R"({"command":"logon"})",
                  R"({"command":"rebootdevice","parameter":"S2"})",
                  R"({"command":"logoff","parameter":"S2"})"));
}

TEST_F(LuxorTransportTest, FailuresNameTheStep) {
  // Second logon still without a session.
  h_.dialer->SetScript(ReplyTable({{"logon", R"({"STATUS":[]})"}, {"kill", "{}"}}));
  auto r = BlockOn(luxorWritableCommand(*c_, "ledset", std::nullopt));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "luxorWritableCommand error on logon problem");

  h_.dialer->SetScript(ReplyTable({{"logon", R"({"SESSION":[{"id":1}]})"}}));
  r = BlockOn(luxorWritableCommand(*c_, "ledset", std::nullopt));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "luxorWritableCommand error on logon problem find sessionID");

  // The command's connection is reset: no logoff follows.
  h_.dialer->Clear();
  h_.dialer->SetScript(ReplyTable({{"logon", R"({"SESSION":[{"SessionID":"S3"}]})"}}));
  ::testing::internal::CaptureStdout();
  r = BlockOn(luxorWritableCommand(*c_, "ledset", std::nullopt));
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(),
              ::testing::StartsWith("luxorWritableCommand error on sendReadCGminerCommandledset "));
  EXPECT_THAT(out, ::testing::StartsWith("luxorWritableCommand error on sendReadCGminerCommand "));
  EXPECT_EQ(h_.dialer->Requests().size(), 2u);
}

TEST_F(LuxorTransportTest, VersionProbe) {
  ExpectVersionProbe(
      h_, *c_, luxorIsTypeFirmware,
      {{R"({"VERSION":[{"LUXminer":"1"}]})", true},
       {R"({"VERSION":[{"LUXminer":1}]})", false,
        "luxorGetTypeFirmware error on find VERSION or LUXminer"},
       {R"({"VERSION":[]})", false, "luxorGetTypeFirmware error on find VERSION or LUXminer"}},
      "luxorGetTypeFirmware error on sendReadCGminerCommandfailed to read");
}

TEST(LuxorTable, ReadsTakenFromTheStockFirmware) {
  EXPECT_THAT(SharedSlots(kLuxorOperations, kFactoryOperations),
              ElementsAre("GetDeviceType", "GetChips", "GetChipsTemp", "GetErrorCodes",
                          "GetPSUInfo", "Pools", "GetUptime", "GetCMGStatus"));
}

}  // namespace
}  // namespace velmora::device::cgminer::test
