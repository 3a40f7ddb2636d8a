#include "device/cgminer/cgminer.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <string_view>
#include <utility>

#include "device/cgminer/avalon_api.hpp"
#include "device/cgminer/braiins_api.hpp"
#include "device/cgminer/factory_api.hpp"
#include "device/cgminer/luxor_api.hpp"
#include "device/cgminer/msk_api.hpp"
#include "device/cgminer/vnish_api.hpp"
#include "logger/logger.hpp"
#include "util/gofmt.hpp"

namespace velmora::device::cgminer {

namespace {

using namespace std::chrono_literals;

// The Digest transport of the stock CGI pages has its own limit, whatever the request time-out.
constexpr std::chrono::milliseconds kDigestTimeout = 30s;

// Whole milliseconds, rounded up so that a tiny positive time-out does not turn into "none".
std::chrono::milliseconds ToMillis(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return std::chrono::milliseconds::zero();
  return std::chrono::ceil<std::chrono::milliseconds>(d);
}

std::string TrimSpace(std::string_view s) {
  auto space = [](char ch) { return std::isspace(static_cast<unsigned char>(ch)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string ToUpper(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// One diagnostic line on standard output, written in one piece.
void PrintLine(const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

// Models whose stock firmware needs the older mining and pool pages.
bool IsS9ClassModel(const std::string& model) {
  static constexpr std::array<std::string_view, 5> kMarkers = {"S9", "T17", "T9", "S17", "L3"};
  return std::any_of(kMarkers.begin(), kMarkers.end(),
                     [&](std::string_view m) { return model.find(m) != std::string::npos; });
}

void fillFactoryTable(Cgminer& c) {
  c.internalGetFirmwareVersion = factoryGetFirmwareVersion;
  c.internalGetChains = factoryGetChains;
  c.internalGetNetworkStats = factoryGetNetworkStats;
  c.internalGetDeviceType = factoryGetDeviceType;
  c.internalGetMacAddress = factoryGetMacAddress;
  c.internalGetChips = factoryGetChips;
  c.internalGetChipsTemp = factoryGetChipsTemp;
  c.internalGetKernelLog = factoryGetKernelLog;
  c.internalGetSystemLog = factoryGetSystemLog;
  c.internalGetErrorCodes = factoryGetErrorCodes;
  c.internalGetFans = factoryGetFans;
  c.internalGetPSUInfo = factoryGetPSUInfo;
  c.internalPools = factoryPools;
  c.internalGetUptime = factoryGetUptime;
  c.internalGetCMGStatus = factoryGetCMGStatus;
  c.internalRebootDevice = factoryRebootDevice;
  c.internalStartMining = factoryStartMining;
  c.internalStopMining = factoryStopMining;
  c.internalRebootMiner = factoryRebootMiner;
  c.internalChangePassword = factoryChangePassword;
  c.internalChangeMinerConfig = factoryChangeMinerConfig;
  c.internalChangeNetworkConfig = factoryChangeNetworkConfig;
  c.internalToggleLed = factoryToggleLed;
  c.internalLedOn = factoryLedOn;
  c.internalLedOff = factoryLedOff;
  c.internalGetLedInfo = factoryGetLedInfo;
  c.internalGetCooling = factoryGetCooling;
  c.internalCheckPassword = factoryCheckPassword;
  c.internalGetProfileOverclocking = factoryGetProfileOverclocking;
  c.internalChangeOverclock = factoryChangeOverclock;
}

void fillVnishTable(Cgminer& c) {
  c.internalGetFirmwareVersion = vnishGetFirmwareVersion;
  c.internalGetChains = vnishGetChains;
  c.internalGetNetworkStats = vnishGetNetworkStats;
  c.internalGetDeviceType = vnishGetDeviceType;
  c.internalGetMacAddress = vnishGetMacAddress;
  c.internalGetChips = vnishGetChips;
  c.internalGetChipsTemp = vnishGetChipsTemp;
  c.internalGetKernelLog = vnishGetKernelLog;
  c.internalGetSystemLog = vnishGetSystemLog;
  c.internalGetErrorCodes = vnishGetErrorCodes;
  c.internalGetFans = vnishGetFans;
  c.internalGetPSUInfo = vnishGetPSUInfo;
  c.internalPools = vnishPools;
  c.internalGetUptime = vnishGetUptime;
  c.internalGetCMGStatus = vnishGetCMGStatus;
  c.internalRebootDevice = vnishRebootDevice;
  c.internalStartMining = vnishStartMining;
  c.internalStopMining = vnishStopMining;
  c.internalRebootMiner = vnishRebootMiner;
  c.internalChangePassword = vnishChangePassword;
  c.internalChangeMinerConfig = vnishChangeMinerConfig;
  c.internalChangeNetworkConfig = vnishChangeNetworkConfig;
  c.internalToggleLed = vnishToggleLed;
  c.internalLedOn = vnishLedOn;
  c.internalLedOff = vnishLedOff;
  c.internalGetLedInfo = vnishGetLedInfo;
  c.internalGetCooling = vnishGetCooling;
  c.internalCheckPassword = vnishCheckPassword;
  c.internalGetProfileOverclocking = vnishGetProfileOverclocking;
  c.internalChangeOverclock = vnishChangeOverclock;
}

void fillAvalonTable(Cgminer& c) {
  c.internalGetFirmwareVersion = avalonGetFirmwareVersion;
  c.internalGetChains = avalonGetChains;
  c.internalGetNetworkStats = avalonGetNetworkStats;
  c.internalGetDeviceType = avalonGetDeviceType;
  c.internalGetMacAddress = avalonGetMacAddress;
  c.internalGetChips = avalonGetChips;
  c.internalGetChipsTemp = avalonGetChipsTemp;
  c.internalGetKernelLog = avalonGetKernelLog;
  c.internalGetSystemLog = avalonGetSystemLog;
  c.internalGetErrorCodes = avalonGetErrorCodes;
  c.internalGetFans = avalonGetFans;
  c.internalGetPSUInfo = avalonGetPSUInfo;
  c.internalPools = avalonPools;
  c.internalGetUptime = avalonGetUptime;
  c.internalGetCMGStatus = avalonGetCMGStatus;
  c.internalRebootDevice = avalonRebootDevice;
  c.internalStartMining = avalonStartMining;
  c.internalStopMining = avalonStopMining;
  c.internalRebootMiner = avalonRebootMiner;
  c.internalChangePassword = avalonChangePassword;
  c.internalChangeMinerConfig = avalonChangeMinerConfig;
  c.internalChangeNetworkConfig = avalonChangeNetworkConfig;
  c.internalToggleLed = avalonToggleLed;
  c.internalLedOn = avalonLedOn;
  c.internalLedOff = avalonLedOff;
  c.internalGetLedInfo = avalonGetLedInfo;
  c.internalGetCooling = avalonGetCooling;
  c.internalCheckPassword = avalonCheckPassword;
  c.internalGetProfileOverclocking = avalonGetProfileOverclocking;
  c.internalChangeOverclock = avalonChangeOverclock;
}

void fillLuxorTable(Cgminer& c) {
  c.internalGetFirmwareVersion = luxorGetFirmwareVersion;
  c.internalGetChains = luxorGetChains;
  c.internalGetNetworkStats = luxorGetNetworkStats;
  c.internalGetDeviceType = factoryGetDeviceType;
  c.internalGetMacAddress = luxorGetMacAddress;
  c.internalGetChips = factoryGetChips;
  c.internalGetChipsTemp = factoryGetChipsTemp;
  c.internalGetKernelLog = luxorGetKernelLog;
  c.internalGetSystemLog = luxorGetSystemLog;
  c.internalGetErrorCodes = factoryGetErrorCodes;
  c.internalGetFans = luxorGetFans;
  c.internalGetPSUInfo = factoryGetPSUInfo;
  c.internalPools = factoryPools;
  c.internalGetUptime = factoryGetUptime;
  c.internalGetCMGStatus = factoryGetCMGStatus;
  c.internalRebootDevice = luxorRebootDevice;
  c.internalStartMining = luxorStartMining;
  c.internalStopMining = luxorStopMining;
  c.internalRebootMiner = luxorRebootMiner;
  c.internalChangePassword = luxorChangePassword;
  c.internalChangeMinerConfig = luxorChangeMinerConfig;
  c.internalChangeNetworkConfig = luxorChangeNetworkConfig;
  c.internalToggleLed = luxorToggleLed;
  c.internalLedOn = luxorLedOn;
  c.internalLedOff = luxorLedOff;
  c.internalGetLedInfo = luxorGetLedInfo;
  c.internalGetCooling = luxorGetCooling;
  c.internalCheckPassword = luxorCheckPassword;
  c.internalGetProfileOverclocking = luxorGetProfileOverclocking;
  c.internalChangeOverclock = luxorChangeOverclock;
}

void fillBraiinsTable(Cgminer& c) {
  c.internalGetFirmwareVersion = braiinsGetFirmwareVersion;
  c.internalGetChains = braiinsGetChains;
  c.internalGetNetworkStats = braiinsGetNetworkStats;
  c.internalGetDeviceType = braiinsGetDeviceType;
  c.internalGetMacAddress = braiinsGetMacAddress;
  c.internalGetChips = braiinsGetChips;
  c.internalGetChipsTemp = braiinsGetChipsTemp;
  c.internalGetKernelLog = braiinsGetKernelLog;
  c.internalGetSystemLog = braiinsGetSystemLog;
  c.internalGetErrorCodes = braiinsGetErrorCodes;
  c.internalGetFans = braiinsGetFans;
  c.internalGetPSUInfo = braiinsGetPSUInfo;
  c.internalPools = factoryPools;
  c.internalGetUptime = braiinsGetUptime;
  c.internalGetCMGStatus = braiinsGetCMGStatus;
  c.internalRebootDevice = braiinsRebootDevice;
  c.internalStartMining = braiinsStartMining;
  c.internalStopMining = braiinsStopMining;
  c.internalRebootMiner = braiinsRebootMiner;
  c.internalChangePassword = braiinsChangePassword;
  c.internalChangeMinerConfig = braiinsChangeMinerConfig;
  c.internalChangeNetworkConfig = braiinsChangeNetworkConfig;
  c.internalToggleLed = braiinsToggleLed;
  c.internalLedOn = braiinsLedOn;
  c.internalLedOff = braiinsLedOff;
  c.internalGetLedInfo = braiinsGetLedInfo;
  c.internalGetCooling = braiinsGetCooling;
  c.internalCheckPassword = braiinsCheckPassword;
  c.internalGetProfileOverclocking = braiinsGetProfileOverclocking;
  c.internalChangeOverclock = braiinsChangeOverclock;
}

// The L-model variant; detection swaps boards and chips for S and T models.
void fillMskTable(Cgminer& c) {
  c.internalGetFirmwareVersion = factoryGetFirmwareVersion;
  c.internalGetChains = mskGetChainsL;
  c.internalGetNetworkStats = mskGetNetworkStats;
  c.internalGetDeviceType = mskGetDeviceType;
  c.internalGetMacAddress = mskGetMacAddress;
  c.internalGetChips = mskGetChips;
  c.internalGetChipsTemp = factoryGetChipsTemp;
  c.internalGetKernelLog = mskGetKernelLog;
  c.internalGetSystemLog = mskGetSystemLog;
  c.internalGetErrorCodes = factoryGetErrorCodes;
  c.internalGetFans = factoryGetFans;
  c.internalGetPSUInfo = mskGetPSUInfo;
  c.internalPools = mskPools;
  c.internalGetUptime = factoryGetUptime;
  c.internalGetCMGStatus = mskGetCMGStatus;
  c.internalRebootDevice = mskRebootDevice;
  c.internalStartMining = mskStartMining;
  c.internalStopMining = mskStopMining;
  c.internalRebootMiner = mskRebootMiner;
  c.internalChangePassword = mskChangePassword;
  c.internalChangeMinerConfig = mskChangeMinerConfig;
  c.internalChangeNetworkConfig = mskChangeNetworkConfig;
  c.internalToggleLed = mskToggleLed;
  c.internalLedOn = mskLedOn;
  c.internalLedOff = mskLedOff;
  c.internalGetLedInfo = mskGetLedInfo;
  c.internalGetCooling = factoryGetCooling;
  c.internalCheckPassword = mskCheckPassword;
  c.internalGetProfileOverclocking = mskGetProfileOverclocking;
  c.internalChangeOverclock = mskChangeOverclock;
}

// Binds the eleven transports to `c`. The slots live inside the record they point to, so a
// plain pointer neither dangles nor keeps the record alive.
void installTransports(Cgminer& c) {
  Cgminer* self = &c;
  c.sendFactoryWriteCommand = [self](const std::string& path, const std::string& method,
                                     const std::optional<Json>& payload) {
    return cgminerRequestFactory(*self, path, method, payload);
  };
  c.sendReadCGminerCommand = [self](const std::string& command,
                                    const std::optional<Json>& parameters) {
    return sendReadCGminerCommandInternal(self->host, self->port, *self->Dialer,
                                          self->timeoutRequest, command, parameters);
  };
  c.sendLuxorWritableCommand = [self](const std::string& command,
                                      const std::optional<Json>& parameters) {
    return luxorWritableCommand(*self, command, parameters);
  };
  c.vnishGetReadQuery = [self](const std::string& path) { return vnishGetQuery(*self, path); };
  c.vnishGetReadQueryMas = [self](const std::string& path) {
    return vnishGetQueryInterface(*self, path);
  };
  c.vnishPostWriteQuery = [self](const std::string& path, const Json& payload) {
    return vnishPostQuery(*self, path, payload);
  };
  c.avalonWriteQuery = [self](const std::string& url, const std::string& method,
                              const Json& payload) {
    return avalonWriteRequest(*self, url, method, payload);
  };
  c.braiinsQuery = [self](const std::string& query) { return braiinsGraphQLQuery(*self, query); };
  c.braiinsMutation = [self](const std::string& mutation, const Json& variables) {
    return braiinsGraphQLMutation(*self, mutation, variables);
  };
  c.mskGetReadQuery = [self](const std::string& path) { return mskGetQuery(*self, path); };
  c.mskPostWriteQuery = [self](const std::string& path, const Json& payload) {
    return mskPostQuery(*self, path, payload);
  };
}

}  // namespace

Result<std::string> getDeviceTypeForUnknown(Cgminer&) {
  return Fail("device type cannot be determined");
}

void Cgminer::setupFuncsByDeviceType() {
  fillFactoryTable(*this);

  if (auto model = vnishGetDeviceType(*this); model) {
    fillVnishTable(*this);
    if (auto st = vnishUpdateBearerToken(*this); !st) {
      PrintLine(util::SprintLine("vnishUpdateBearerToken error:", st.error()));
    }
    LOG_DEBUG("create new NewCGMiner with vnish firmware");
    return;
  }

  if (auto yes = avalonIsTypeFirmware(*this); yes && *yes) {
    fillAvalonTable(*this);
    LOG_DEBUG("create new NewCGMiner with avalon firmware");
    return;
  }

  if (auto yes = luxorIsTypeFirmware(*this); yes && *yes) {
    fillLuxorTable(*this);
    ledStatus = false;
    LOG_DEBUG("create new NewCGMiner with luxor firmware");
    return;
  }

  if (auto yes = braiinsIsTypeFirmware(*this); yes && *yes) {
    fillBraiinsTable(*this);
    LOG_DEBUG("create new NewCGMiner with braiins firmware");
    return;
  }

  if (auto yes = mskIsTypeFirmware(*this); yes && *yes) {
    fillMskTable(*this);
    auto model = mskGetDeviceType(*this);
    if (!model) return;
    const std::string upper = ToUpper(TrimSpace(*model));
    if (upper.find('S') != std::string::npos || upper.find('T') != std::string::npos) {
      internalGetChains = mskGetChainsS;
      internalGetChips = factoryGetChips;
    }
    return;
  }

  // The stock probe never answers "no" without an error, so any answer claims the miner.
  if (auto yes = factoryIsTypeFirmware(*this); yes) {
    auto model = factoryGetDeviceType(*this);
    PrintLine(util::SprintLine("factoryGetDeviceType", model ? *model : std::string(), "err",
                               model ? util::GoValue() : util::GoValue(model.error())));
    if (!model) return;
    const std::string upper = ToUpper(TrimSpace(*model));
    PrintLine(util::SprintLine("deviceType", upper, "address", host));
    if (IsS9ClassModel(upper)) {
      PrintLine("deviceType same S9");
      internalStartMining = factoryStartMiningS9;
      internalStopMining = factoryStopMiningS9;
      internalChangeMinerConfig = factoryChangeMinerConfigS9;
      internalChangeOverclock = factoryChangeOverclockS17;
    }
    return;
  }

  internalGetDeviceType = getDeviceTypeForUnknown;
}

std::shared_ptr<Cgminer> NewCGMinerWith(const std::string& address, int port,
                                        const std::string& adminUser,
                                        const std::string& adminPassword,
                                        std::chrono::nanoseconds timeoutRequest,
                                        std::chrono::nanoseconds timeoutCacheLog, Seams seams) {
  auto c = std::make_shared<Cgminer>();

  // HTTP client with its own cookie jar, bounded by the request time-out.
  if (!seams.client) {
    util::CurlHttpClientOptions options;
    options.timeout = ToMillis(timeoutRequest);
    seams.client = std::make_shared<util::CurlHttpClient>(options);
  }
  if (!seams.dialer) seams.dialer = std::make_shared<NetDialer>(timeoutRequest);

  c->host = address;
  c->port = port;
  c->username = adminUser;
  c->password = adminPassword;
  {
    std::lock_guard lock(c->mu);
    c->expires = Clock::now() - std::chrono::minutes(1);
    c->cacheQuery.clear();
  }
  c->client = seams.client;
  c->Dialer = seams.dialer;
  c->timeoutRequest = timeoutRequest;
  c->timeoutCache = timeoutCacheLog;

  c->clientGraphql = seams.graphql ? seams.graphql
                                   : std::make_shared<util::HttpGraphQLClient>(
                                         c->client, "http://" + address + "/graphql");

  if (!seams.digest) {
    util::CurlHttpClientOptions options;
    options.timeout = kDigestTimeout;
    options.digest = util::DigestCredentials{adminUser, adminPassword};
    seams.digest = std::make_shared<util::CurlHttpClient>(options);
  }
  c->factoryDigestTransport = seams.digest;

  installTransports(*c);
  c->loadingPayload = true;
  c->setupFuncsByDeviceType();
  return c;
}

std::shared_ptr<interfaces::Miner> NewCGMiner(const std::string& address, int port,
                                              const std::string& adminUser,
                                              const std::string& adminPassword,
                                              std::chrono::nanoseconds timeoutRequest,
                                              std::chrono::nanoseconds timeoutCacheLog) {
  return NewCGMinerWith(address, port, adminUser, adminPassword, timeoutRequest, timeoutCacheLog,
                        Seams{});
}

std::string formatDuration(std::chrono::nanoseconds d) {
  using Days = std::chrono::duration<int64_t, std::ratio<86400>>;
  using Weeks = std::chrono::duration<int64_t, std::ratio<7 * 86400>>;
  std::string out;
  bool written = false;
  auto add = [&](int64_t n, char unit) {
    if (!out.empty()) out += ' ';
    out += std::to_string(n);
    out += unit;
    written = true;
  };

  const int64_t weeks = d / Weeks(1);
  if (weeks > 0) add(weeks, 'w');
  d -= Weeks(weeks);
  const int64_t days = d / Days(1);
  if (days > 0) add(days, 'd');
  d -= Days(days);
  const int64_t hours = d / std::chrono::hours(1);
  if (hours > 0) add(hours, 'h');
  d -= std::chrono::hours(hours);
  const int64_t minutes = d / std::chrono::minutes(1);
  if (minutes > 0 || written) add(minutes, 'm');
  d -= std::chrono::minutes(minutes);
  add(d / std::chrono::seconds(1), 's');
  return out;
}

}  // namespace velmora::device::cgminer
