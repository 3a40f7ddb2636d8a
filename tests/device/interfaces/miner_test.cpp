#include "device/interfaces/miner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/gofmt.hpp"

namespace velmora::device::interfaces {
namespace {

using nlohmann::ordered_json;

std::vector<std::string> Keys(const ordered_json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

TEST(Records, ChainKeysInProtocolOrder) {
  Chain c{.Index = -2,
          .Rate = 1.5f,
          .Voltage = 13.25f,
          .Freq = 650,
          .Consumption = 3250.5f,
          .HWErrors = 9000000000,
          .TempBoard = 61,
          .TempChip = -7};
  ordered_json j = c;
  EXPECT_THAT(Keys(j), ::testing::ElementsAre("index", "rate", "voltage", "freq", "consumption",
                                              "HWErrors", "tempBoard", "tempChip"));
  EXPECT_EQ(j.dump(), R"({"index":-2,"rate":1.5,"voltage":13.25,"freq":650.0,"consumption":3250.5,)"
                      R"("HWErrors":9000000000,"tempBoard":61,"tempChip":-7})");
}

TEST(Records, ChainFloatsKeepTheirFloat32ShortestForm) {
  struct Case {
    float value;
    const char* want;
  };
  // As plain widening these would read 30411.51953125, 0.10000000149011612, 12.300000190734863.
  const std::vector<Case> cases = {{30411.52f, "30411.52"},
                                   {0.1f, "0.1"},
                                   {12.3f, "12.3"},
                                   {123456789.123f, "123456790"},
                                   {-0.75f, "-0.75"}};
  for (const auto& c : cases) {
    ordered_json j =
        Chain{.Rate = c.value, .Voltage = c.value, .Freq = c.value, .Consumption = c.value};
    for (const char* key : {"rate", "voltage", "freq", "consumption"}) {
      ASSERT_TRUE(j[key].is_number_float()) << key;
      auto text = util::JsonFloat64(j[key].get<double>());
      ASSERT_TRUE(text.has_value());
      EXPECT_EQ(*text, c.want) << key << " of " << c.want;
      // Reading the value back as a float gives the original bits.
      EXPECT_EQ(static_cast<float>(j[key].get<double>()), c.value) << key;
    }
  }
}

TEST(Records, PoolKeysInProtocolOrder) {
  Pool p{.Accepted = 10,
         .AcceptedDiff = "1.5K",
         .Priority = 0,
         .Rejected = 2,
         .RejectedDiff = "3",
         .Diff = "65536",
         .Status = "Alive",
         .StratumURL = "stratum.example",
         .URL = "stratum+tcp://p:3333",
         .User = "w.1"};
  ordered_json j = p;
  EXPECT_EQ(
      j.dump(),
      R"({"accepted":10,"acceptedDiff":"1.5K","priority":0,"rejected":2,"rejectedDiff":"3",)"
      R"("diff":"65536","status":"Alive","stratumURL":"stratum.example","url":"stratum+tcp://p:3333",)"
      R"("user":"w.1"})");
}

TEST(Records, NetworkConfigKeysInProtocolOrder) {
  NetworkConfig n{.Hostname = "antminer",
                  .DHCP = true,
                  .Ipaddress = "10.0.0.5",
                  .Netmask = "255.255.255.0",
                  .Gateway = "10.0.0.1",
                  .DNSServers = "8.8.8.8,1.1.1.1"};
  ordered_json j = n;
  EXPECT_EQ(
      j.dump(),
      R"({"hostname":"antminer","dhcp":true,"ipaddress":"10.0.0.5","netmask":"255.255.255.0",)"
      R"("gateway":"10.0.0.1","dnsservers":"8.8.8.8,1.1.1.1"})");
}

TEST(Records, ControlRequestConfigIsSortedAndOmittedWhenAbsent) {
  ordered_json bare = ControlRequest{.Action = "reboot"};
  EXPECT_EQ(bare.dump(), R"({"action":"reboot"})");

  ControlRequest r{.Action = "change_network_config",
                   .Config = nlohmann::json{
                       {"protocol", "static"}, {"ip", "10.0.0.9"}, {"gateway", "10.0.0.1"}}};
  ordered_json j = r;
  EXPECT_EQ(j.dump(),
            R"({"action":"change_network_config","config":{"gateway":"10.0.0.1","ip":"10.0.0.9",)"
            R"("protocol":"static"}})");
}

}  // namespace
}  // namespace velmora::device::interfaces
