#include "device/whatsminer/whatsminer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "util/event_loop.hpp"

namespace velmora::device::whatsminer {
namespace {

using std::chrono::milliseconds;
using util::BlockOn;

TEST(Whatsminer, ConstructorRecordsItsSettingsWithoutTraffic) {
  auto before = Clock::now();
  auto w = NewWhatsminer("127.0.0.7", 4028, "adm1n", milliseconds(500), milliseconds(9000), true);
  auto after = Clock::now();
  EXPECT_GE(w->CreateTime, before);
  EXPECT_LE(w->CreateTime, after);
  EXPECT_EQ(w->IPAddress, "127.0.0.7");
  EXPECT_EQ(w->Port, 4028);
  EXPECT_EQ(w->expiresData, w->CreateTime - std::chrono::minutes(1));
  EXPECT_EQ(w->token.expires, w->CreateTime - std::chrono::minutes(1));
  EXPECT_EQ(w->token.AdminPassword, "adm1n");
  EXPECT_TRUE(w->token.token.empty());
  EXPECT_TRUE(w->folderWithData.empty());
  EXPECT_NE(w->Dialer, nullptr);
  EXPECT_EQ(w->timeoutCache, milliseconds(9000));
  EXPECT_TRUE(w->WhatsminerDownloadLog);
  EXPECT_FALSE(w->baseGetReadInfo);
  EXPECT_FALSE(w->baseGetWriteAccess);
  EXPECT_TRUE(w->internalGetDeviceType);
  EXPECT_FALSE(w->internalGetChains);
  EXPECT_FALSE(w->internalCheckPassword);
}

TEST(Whatsminer, DeviceTypeAndEveryOtherOperationFail) {
  auto w = NewWhatsminer("127.0.0.7", 4028, "pw", milliseconds(500), milliseconds(500), false);
  interfaces::ControlRequest req{.Action = "led_on"};
  auto err = [](const auto& r) { return r ? std::string("succeeded") : r.error().message(); };
  struct Case {
    const char* op;
    std::function<std::string()> call;
  } cases[] = {
      {"GetDeviceType", [&] { return err(BlockOn(w->GetDeviceType())); }},
      {"ChangeMinerConfig", [&] { return err(BlockOn(w->ChangeMinerConfig(req))); }},
      {"ChangeNetworkConfig", [&] { return err(BlockOn(w->ChangeNetworkConfig(req))); }},
      {"ChangeOverclock", [&] { return err(BlockOn(w->ChangeOverclock(req))); }},
      {"ChangePassword", [&] { return err(BlockOn(w->ChangePassword(req))); }},
      {"CheckPassword", [&] { return err(BlockOn(w->CheckPassword())); }},
      {"GetCMGStatus", [&] { return err(BlockOn(w->GetCMGStatus())); }},
      {"GetChains", [&] { return err(BlockOn(w->GetChains())); }},
      {"GetChips", [&] { return err(BlockOn(w->GetChips())); }},
      {"GetChipsTemp", [&] { return err(BlockOn(w->GetChipsTemp())); }},
      {"GetCooling", [&] { return err(BlockOn(w->GetCooling())); }},
      {"GetErrorCodes", [&] { return err(BlockOn(w->GetErrorCodes())); }},
      {"GetFans", [&] { return err(BlockOn(w->GetFans())); }},
      {"GetFirmwareVersion", [&] { return err(BlockOn(w->GetFirmwareVersion())); }},
      {"GetKernelLog", [&] { return err(BlockOn(w->GetKernelLog())); }},
      {"GetLedInfo", [&] { return err(BlockOn(w->GetLedInfo())); }},
      {"GetMacAddress", [&] { return err(BlockOn(w->GetMacAddress())); }},
      {"GetNetworkStats", [&] { return err(BlockOn(w->GetNetworkStats())); }},
      {"GetPSUInfo", [&] { return err(BlockOn(w->GetPSUInfo())); }},
      {"GetProfileOverclocking", [&] { return err(BlockOn(w->GetProfileOverclocking())); }},
      {"GetSystemLog", [&] { return err(BlockOn(w->GetSystemLog())); }},
      {"GetUptime", [&] { return err(BlockOn(w->GetUptime())); }},
      {"LedOff", [&] { return err(BlockOn(w->LedOff())); }},
      {"LedOn", [&] { return err(BlockOn(w->LedOn())); }},
      {"Pools", [&] { return err(BlockOn(w->Pools())); }},
      {"RebootDevice", [&] { return err(BlockOn(w->RebootDevice())); }},
      {"RebootMiner", [&] { return err(BlockOn(w->RebootMiner())); }},
      {"StartMining", [&] { return err(BlockOn(w->StartMining())); }},
      {"StopMining", [&] { return err(BlockOn(w->StopMining())); }},
      {"ToggleLed", [&] { return err(BlockOn(w->ToggleLed())); }},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), "whatsminer unavailable") << c.op;
  EXPECT_FALSE(w->GetLoadingPayload());
}

TEST(Whatsminer, FilledSlotIsCalled) {
  auto w = NewWhatsminer("127.0.0.7", 4028, "pw", milliseconds(500), milliseconds(500), false);
  w->internalGetUptime = [](Whatsminer& self) -> Result<std::string> {
    return "up at " + self.IPAddress;
  };
  EXPECT_EQ(BlockOn(w->GetUptime()).value(), "up at 127.0.0.7");
}

}  // namespace
}  // namespace velmora::device::whatsminer
