#include "device/whatsminer/whatsminer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace velmora::device::whatsminer {
namespace {

using std::chrono::milliseconds;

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
      {"GetDeviceType", [&] { return err(w->GetDeviceType()); }},
      {"ChangeMinerConfig", [&] { return err(w->ChangeMinerConfig(req)); }},
      {"ChangeNetworkConfig", [&] { return err(w->ChangeNetworkConfig(req)); }},
      {"ChangeOverclock", [&] { return err(w->ChangeOverclock(req)); }},
      {"ChangePassword", [&] { return err(w->ChangePassword(req)); }},
      {"CheckPassword", [&] { return err(w->CheckPassword()); }},
      {"GetCMGStatus", [&] { return err(w->GetCMGStatus()); }},
      {"GetChains", [&] { return err(w->GetChains()); }},
      {"GetChips", [&] { return err(w->GetChips()); }},
      {"GetChipsTemp", [&] { return err(w->GetChipsTemp()); }},
      {"GetCooling", [&] { return err(w->GetCooling()); }},
      {"GetErrorCodes", [&] { return err(w->GetErrorCodes()); }},
      {"GetFans", [&] { return err(w->GetFans()); }},
      {"GetFirmwareVersion", [&] { return err(w->GetFirmwareVersion()); }},
      {"GetKernelLog", [&] { return err(w->GetKernelLog()); }},
      {"GetLedInfo", [&] { return err(w->GetLedInfo()); }},
      {"GetMacAddress", [&] { return err(w->GetMacAddress()); }},
      {"GetNetworkStats", [&] { return err(w->GetNetworkStats()); }},
      {"GetPSUInfo", [&] { return err(w->GetPSUInfo()); }},
      {"GetProfileOverclocking", [&] { return err(w->GetProfileOverclocking()); }},
      {"GetSystemLog", [&] { return err(w->GetSystemLog()); }},
      {"GetUptime", [&] { return err(w->GetUptime()); }},
      {"LedOff", [&] { return err(w->LedOff()); }},
      {"LedOn", [&] { return err(w->LedOn()); }},
      {"Pools", [&] { return err(w->Pools()); }},
      {"RebootDevice", [&] { return err(w->RebootDevice()); }},
      {"RebootMiner", [&] { return err(w->RebootMiner()); }},
      {"StartMining", [&] { return err(w->StartMining()); }},
      {"StopMining", [&] { return err(w->StopMining()); }},
      {"ToggleLed", [&] { return err(w->ToggleLed()); }},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), "whatsminer unavailable") << c.op;
  EXPECT_FALSE(w->GetLoadingPayload());
}

TEST(Whatsminer, FilledSlotIsCalled) {
  auto w = NewWhatsminer("127.0.0.7", 4028, "pw", milliseconds(500), milliseconds(500), false);
  w->internalGetUptime = [](Whatsminer& self) -> Result<std::string> {
    return "up at " + self.IPAddress;
  };
  EXPECT_EQ(w->GetUptime().value(), "up at 127.0.0.7");
}

}  // namespace
}  // namespace velmora::device::whatsminer
