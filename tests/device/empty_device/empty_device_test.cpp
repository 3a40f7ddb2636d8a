#include "device/empty_device/empty_device.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "util/event_loop.hpp"

namespace velmora::device::empty_device {
namespace {

using ::testing::ElementsAre;
using util::BlockOn;

TEST(EmptyDevice, ReadsAnswerTheFixedValues) {
  auto d = NewEmptyDevice();
  EXPECT_EQ(BlockOn(d->GetFirmwareVersion()).value(), "0.0.1");
  EXPECT_EQ(BlockOn(d->GetDeviceType()).value(), "Mock");
  EXPECT_EQ(BlockOn(d->GetMacAddress()).value(), "C8:11:16:00:1A:7E");
  EXPECT_EQ(BlockOn(d->GetKernelLog()).value(), "test1");
  EXPECT_EQ(BlockOn(d->GetSystemLog()).value(), "test1");
  EXPECT_EQ(BlockOn(d->GetUptime()).value(), "4m 13s");
  EXPECT_EQ(d->GetVersion().value(), "string");
  EXPECT_EQ(BlockOn(d->GetProfileOverclocking()).value(), "");
  EXPECT_TRUE(BlockOn(d->GetCMGStatus()).value());
  EXPECT_TRUE(BlockOn(d->CheckPassword()).value());
  EXPECT_FALSE(BlockOn(d->GetLedInfo()).value());
  EXPECT_TRUE(d->GetLoadingPayload());
  EXPECT_THAT(BlockOn(d->GetErrorCodes()).value(), ElementsAre("140", "521", "522"));
  EXPECT_THAT(BlockOn(d->GetFans()).value(), ElementsAre(123, 12, 234));
  EXPECT_EQ(BlockOn(d->GetChips()).value(), (interfaces::ChipMatrix{{123}, {33}, {123}}));
  EXPECT_EQ(BlockOn(d->GetChipsTemp()).value(), (interfaces::ChipMatrix{{123}, {123}, {123}}));

  auto psu = BlockOn(d->GetPSUInfo());
  ASSERT_TRUE(psu);
  EXPECT_FALSE(psu->has_value());

  auto cooling = BlockOn(d->GetCooling());
  ASSERT_FALSE(cooling);
  EXPECT_EQ(cooling.error().message(), "cooling not found");

  nlohmann::ordered_json chains = BlockOn(d->GetChains()).value();
  EXPECT_EQ(chains.dump(),
            R"([{"index":1,"rate":124.0,"voltage":234.0,"freq":2334.0,"consumption":4939.0,)"
            R"("HWErrors":38409,"tempBoard":93,"tempChip":4}])");
  nlohmann::ordered_json pools = BlockOn(d->Pools()).value();
  EXPECT_EQ(pools.dump(),
            R"([{"accepted":1,"acceptedDiff":"AcceptedDiff","priority":12,"rejected":2489,)"
            R"("rejectedDiff":"RejectedDiff","diff":"Diff","status":"Status",)"
            R"("stratumURL":"StratumURL","url":"URL","user":"User"}])");
  nlohmann::ordered_json net = BlockOn(d->GetNetworkStats()).value().value();
  EXPECT_EQ(net.dump(),
            R"({"hostname":"Hostname","dhcp":false,"ipaddress":"0.0.0.0","netmask":"Netmask",)"
            R"("gateway":"Gateway","dnsservers":"255.255.0.0"})");
}

TEST(EmptyDevice, CommandsSucceed) {
  auto d = NewEmptyDevice();
  interfaces::ControlRequest req{.Action = "change_password"};
  std::function<Status()> commands[] = {[&] { return BlockOn(d->StartMining()); },
                                        [&] { return BlockOn(d->StopMining()); },
                                        [&] { return BlockOn(d->RebootMiner()); },
                                        [&] { return BlockOn(d->ToggleLed()); },
                                        [&] { return BlockOn(d->LedOn()); },
                                        [&] { return BlockOn(d->LedOff()); },
                                        [&] { return BlockOn(d->ChangePassword(req)); },
                                        [&] { return BlockOn(d->ChangeMinerConfig(req)); },
                                        [&] { return BlockOn(d->ChangeNetworkConfig(req)); },
                                        [&] { return BlockOn(d->ChangeOverclock(req)); },
                                        [&] { return d->RebootAPI(); }};
  ::testing::internal::CaptureStdout();
  for (auto& c : commands) EXPECT_TRUE(c());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "only RebootDevice prints";
}

TEST(EmptyDevice, RebootDevicePrintsItsName) {
  auto d = NewEmptyDevice();
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(BlockOn(d->RebootDevice()));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "RebootDevice\n");
}

}  // namespace
}  // namespace velmora::device::empty_device
