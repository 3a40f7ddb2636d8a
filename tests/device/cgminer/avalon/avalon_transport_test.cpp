// The Avalon transport: the form write request, and the detection probe.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/cgminer/avalon/avalon_api.hpp"
#include "device/cgminer/driver_harness.hpp"
#include "util/event_loop.hpp"

namespace velmora::device::cgminer::test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using util::BlockOn;
using velmora::testing::Answer;
using velmora::testing::ReplyTable;

using AvalonTransportTest = DriverTest;

TEST_F(AvalonTransportTest, WriteSendsFormTextOrJson) {
  h_.http->SetHandler([](const util::HttpRequest&) -> Result<util::HttpResponse> {
    return Answer(500, "page body");
  });
  auto r =
      BlockOn(avalonWriteRequest(*c_, "/admin.cgi", "POST", json{{"text", "passwd=a&confirm=a"}}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "page body");
  ASSERT_TRUE(
      BlockOn(avalonWriteRequest(*c_, "/x", "PUT", json{{"b", 2}, {"a", "<"}})).has_value());
  ASSERT_TRUE(BlockOn(avalonWriteRequest(*c_, "/get.cgi", "GET", json(nullptr))).has_value());
  EXPECT_FALSE(BlockOn(avalonWriteRequest(*c_, "/x", "POST", json{{"text", 5}})).has_value());

  auto requests = h_.http->Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].url, "http://127.0.0.1/admin.cgi");
  EXPECT_EQ(requests[0].body, "passwd=a&confirm=a");
  EXPECT_EQ(util::FindHeader(requests[0].headers, "Content-Type"),
            "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[1].body, R"({"a":"\u003c","b":2})");
  EXPECT_EQ(requests[2].body, "");
  for (const auto& line : h_.log->Lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("passwd=")));
}

TEST_F(AvalonTransportTest, VersionProbe) {
  ExpectVersionProbe(
      h_, *c_, avalonIsTypeFirmware,
      {{R"({"VERSION":[{"PROD":"AvalonMiner 1246"}]})", true},
       {R"({"VERSION":{}})", false, "avalonIsTypeFirmware error: VERSION not found or empty"},
       {R"({"VERSION":[]})", false, "avalonIsTypeFirmware error: VERSION array not found or empty"},
       {R"({"VERSION":["x"]})", false,
        "avalonIsTypeFirmware error: VERSION array not found or empty"},
       {R"({"VERSION":[{"PROD":1}]})", false,
        "avalonIsTypeFirmware error: PROD not found or empty"}},
      "avalonIsTypeFirmware error on sendReadCGminerCommandfailed to read");
}

}  // namespace
}  // namespace velmora::device::cgminer::test
