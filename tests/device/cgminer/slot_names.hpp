#pragma once
// Names of the functions an operation table holds, so tests compare tables as readable lists.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "device/cgminer/avalon/avalon_api.hpp"
#include "device/cgminer/braiins/braiins_api.hpp"
#include "device/cgminer/cgminer.hpp"
#include "device/cgminer/factory/factory_api.hpp"
#include "device/cgminer/luxor/luxor_api.hpp"
#include "device/cgminer/msk/msk_api.hpp"
#include "device/cgminer/vnish/vnish_api.hpp"

namespace velmora::device::cgminer::test {

template <class F>
std::uintptr_t Address(F* fn) {
  return reinterpret_cast<std::uintptr_t>(fn);
}

// Every family function a slot may hold, by address.
inline const std::map<std::uintptr_t, std::string>& FunctionNames() {
#define REG(fn) \
  { Address(&fn), #fn }
  static const std::map<std::uintptr_t, std::string> names = {
      REG(getDeviceTypeForUnknown),
      REG(factoryIsTypeFirmware),
      REG(factoryGetFirmwareVersion),
      REG(factoryGetDeviceType),
      REG(factoryGetChains),
      REG(factoryGetNetworkStats),
      REG(factoryGetMacAddress),
      REG(factoryGetChips),
      REG(factoryGetChipsTemp),
      REG(factoryGetKernelLog),
      REG(factoryGetSystemLog),
      REG(factoryGetErrorCodes),
      REG(factoryGetFans),
      REG(factoryGetPSUInfo),
      REG(factoryPools),
      REG(factoryGetUptime),
      REG(factoryGetCMGStatus),
      REG(factoryGetLedInfo),
      REG(factoryGetCooling),
      REG(factoryCheckPassword),
      REG(factoryGetProfileOverclocking),
      REG(factoryRebootDevice),
      REG(factoryStartMining),
      REG(factoryStopMining),
      REG(factoryStartMiningS9),
      REG(factoryStopMiningS9),
      REG(factoryRebootMiner),
      REG(factoryChangePassword),
      REG(factoryChangeMinerConfig),
      REG(factoryChangeMinerConfigS9),
      REG(factoryChangeNetworkConfig),
      REG(factoryToggleLed),
      REG(factoryLedOn),
      REG(factoryLedOff),
      REG(factoryChangeOverclock),
      REG(factoryChangeOverclockS17),
      REG(vnishUpdateBearerToken),
      REG(vnishGetDeviceType),
      REG(vnishGetFirmwareVersion),
      REG(vnishGetChains),
      REG(vnishGetNetworkStats),
      REG(vnishGetMacAddress),
      REG(vnishGetChips),
      REG(vnishGetChipsTemp),
      REG(vnishGetKernelLog),
      REG(vnishGetSystemLog),
      REG(vnishGetErrorCodes),
      REG(vnishGetFans),
      REG(vnishGetPSUInfo),
      REG(vnishPools),
      REG(vnishGetUptime),
      REG(vnishGetCMGStatus),
      REG(vnishGetLedInfo),
      REG(vnishGetCooling),
      REG(vnishCheckPassword),
      REG(vnishGetProfileOverclocking),
      REG(vnishRebootDevice),
      REG(vnishStartMining),
      REG(vnishStopMining),
      REG(vnishRebootMiner),
      REG(vnishChangePassword),
      REG(vnishChangeMinerConfig),
      REG(vnishChangeNetworkConfig),
      REG(vnishToggleLed),
      REG(vnishLedOn),
      REG(vnishLedOff),
      REG(vnishChangeOverclock),
      REG(avalonIsTypeFirmware),
      REG(avalonGetFirmwareVersion),
      REG(avalonGetChains),
      REG(avalonGetNetworkStats),
      REG(avalonGetDeviceType),
      REG(avalonGetMacAddress),
      REG(avalonGetChips),
      REG(avalonGetChipsTemp),
      REG(avalonGetKernelLog),
      REG(avalonGetSystemLog),
      REG(avalonGetErrorCodes),
      REG(avalonGetFans),
      REG(avalonGetPSUInfo),
      REG(avalonPools),
      REG(avalonGetUptime),
      REG(avalonGetCMGStatus),
      REG(avalonGetLedInfo),
      REG(avalonGetCooling),
      REG(avalonCheckPassword),
      REG(avalonGetProfileOverclocking),
      REG(avalonRebootDevice),
      REG(avalonStartMining),
      REG(avalonStopMining),
      REG(avalonRebootMiner),
      REG(avalonChangePassword),
      REG(avalonChangeMinerConfig),
      REG(avalonChangeNetworkConfig),
      REG(avalonToggleLed),
      REG(avalonLedOn),
      REG(avalonLedOff),
      REG(avalonChangeOverclock),
      REG(luxorIsTypeFirmware),
      REG(luxorGetFirmwareVersion),
      REG(luxorGetChains),
      REG(luxorGetNetworkStats),
      REG(luxorGetMacAddress),
      REG(luxorGetKernelLog),
      REG(luxorGetSystemLog),
      REG(luxorGetFans),
      REG(luxorGetLedInfo),
      REG(luxorGetCooling),
      REG(luxorCheckPassword),
      REG(luxorGetProfileOverclocking),
      REG(luxorRebootDevice),
      REG(luxorStartMining),
      REG(luxorStopMining),
      REG(luxorRebootMiner),
      REG(luxorChangePassword),
      REG(luxorChangeMinerConfig),
      REG(luxorChangeNetworkConfig),
      REG(luxorToggleLed),
      REG(luxorLedOn),
      REG(luxorLedOff),
      REG(luxorChangeOverclock),
      REG(braiinsIsTypeFirmware),
      REG(braiinsAuthentication),
      REG(braiinsGetFirmwareVersion),
      REG(braiinsGetChains),
      REG(braiinsGetNetworkStats),
      REG(braiinsGetDeviceType),
      REG(braiinsGetMacAddress),
      REG(braiinsGetChips),
      REG(braiinsGetChipsTemp),
      REG(braiinsGetKernelLog),
      REG(braiinsGetSystemLog),
      REG(braiinsGetErrorCodes),
      REG(braiinsGetFans),
      REG(braiinsGetPSUInfo),
      REG(braiinsGetUptime),
      REG(braiinsGetCMGStatus),
      REG(braiinsGetLedInfo),
      REG(braiinsGetCooling),
      REG(braiinsCheckPassword),
      REG(braiinsGetProfileOverclocking),
      REG(braiinsRebootDevice),
      REG(braiinsStartMining),
      REG(braiinsStopMining),
      REG(braiinsRebootMiner),
      REG(braiinsChangePassword),
      REG(braiinsChangeMinerConfig),
      REG(braiinsChangeNetworkConfig),
      REG(braiinsToggleLed),
      REG(braiinsLedOn),
      REG(braiinsLedOff),
      REG(braiinsChangeOverclock),
      REG(mskAuthentication),
      REG(mskIsTypeFirmware),
      REG(mskGetDeviceType),
      REG(mskGetChainsL),
      REG(mskGetChainsS),
      REG(mskGetNetworkStats),
      REG(mskGetMacAddress),
      REG(mskGetChips),
      REG(mskGetKernelLog),
      REG(mskGetSystemLog),
      REG(mskGetPSUInfo),
      REG(mskPools),
      REG(mskGetCMGStatus),
      REG(mskGetLedInfo),
      REG(mskCheckPassword),
      REG(mskGetProfileOverclocking),
      REG(mskRebootDevice),
      REG(mskStartMining),
      REG(mskStopMining),
      REG(mskRebootMiner),
      REG(mskChangePassword),
      REG(mskChangeMinerConfig),
      REG(mskChangeNetworkConfig),
      REG(mskToggleLed),
      REG(mskLedOn),
      REG(mskLedOff),
      REG(mskChangeOverclock),
  };
#undef REG
  return names;
}

template <class F>
std::string NameOf(F* fn) {
  if (fn == nullptr) return "<empty>";
  auto it = FunctionNames().find(Address(fn));
  return it == FunctionNames().end() ? "<unknown>" : it->second;
}

// The public operations in slot order; slot k holds internal + kOperations[k].
inline const std::vector<std::string> kOperations = {"GetFirmwareVersion",
                                                     "GetChains",
                                                     "GetNetworkStats",
                                                     "GetDeviceType",
                                                     "GetMacAddress",
                                                     "GetChips",
                                                     "GetChipsTemp",
                                                     "GetKernelLog",
                                                     "GetSystemLog",
                                                     "GetErrorCodes",
                                                     "GetFans",
                                                     "GetPSUInfo",
                                                     "Pools",
                                                     "GetUptime",
                                                     "GetCMGStatus",
                                                     "RebootDevice",
                                                     "StartMining",
                                                     "StopMining",
                                                     "RebootMiner",
                                                     "ChangePassword",
                                                     "ChangeMinerConfig",
                                                     "ChangeNetworkConfig",
                                                     "ToggleLed",
                                                     "LedOn",
                                                     "LedOff",
                                                     "GetLedInfo",
                                                     "GetCooling",
                                                     "CheckPassword",
                                                     "GetProfileOverclocking",
                                                     "ChangeOverclock"};

// The thirty slots of `c` as "internal<Operation>=<function>".
inline std::vector<std::string> TableOf(const Cgminer& c) {
  const std::vector<std::string> held = {NameOf(c.internalGetFirmwareVersion),
                                         NameOf(c.internalGetChains),
                                         NameOf(c.internalGetNetworkStats),
                                         NameOf(c.internalGetDeviceType),
                                         NameOf(c.internalGetMacAddress),
                                         NameOf(c.internalGetChips),
                                         NameOf(c.internalGetChipsTemp),
                                         NameOf(c.internalGetKernelLog),
                                         NameOf(c.internalGetSystemLog),
                                         NameOf(c.internalGetErrorCodes),
                                         NameOf(c.internalGetFans),
                                         NameOf(c.internalGetPSUInfo),
                                         NameOf(c.internalPools),
                                         NameOf(c.internalGetUptime),
                                         NameOf(c.internalGetCMGStatus),
                                         NameOf(c.internalRebootDevice),
                                         NameOf(c.internalStartMining),
                                         NameOf(c.internalStopMining),
                                         NameOf(c.internalRebootMiner),
                                         NameOf(c.internalChangePassword),
                                         NameOf(c.internalChangeMinerConfig),
                                         NameOf(c.internalChangeNetworkConfig),
                                         NameOf(c.internalToggleLed),
                                         NameOf(c.internalLedOn),
                                         NameOf(c.internalLedOff),
                                         NameOf(c.internalGetLedInfo),
                                         NameOf(c.internalGetCooling),
                                         NameOf(c.internalCheckPassword),
                                         NameOf(c.internalGetProfileOverclocking),
                                         NameOf(c.internalChangeOverclock)};
  std::vector<std::string> out;
  for (size_t i = 0; i < held.size(); ++i)
    out.push_back("internal" + kOperations[i] + "=" + held[i]);
  return out;
}

// Expected table: prefix + operation for every slot, except the listed slots, which hold the
// given function.
inline std::vector<std::string> Column(const std::string& prefix,
                                       const std::map<std::string, std::string>& except = {}) {
  std::vector<std::string> out;
  for (const auto& op : kOperations) {
    auto it = except.find(op);
    out.push_back("internal" + op + "=" + (it != except.end() ? it->second : prefix + op));
  }
  return out;
}

// The stock column with the listed operations taken from the stock firmware.
inline std::map<std::string, std::string> Stock(const std::set<std::string>& ops) {
  std::map<std::string, std::string> out;
  for (const auto& op : ops) out[op] = "factory" + op;
  return out;
}

}  // namespace velmora::device::cgminer::test
