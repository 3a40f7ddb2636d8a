#pragma once
// MSK firmware: web login and REST transport, the detection probe and model, and the family's
// operations (the table also uses stock-firmware reads).

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "device/cgminer/cgminer.hpp"
#include "device/cgminer/family.hpp"
#include "util/clock.hpp"

namespace velmora::device::cgminer {

// The loading gate as the reopen tasks reach it: they may outlive the driver, so they set the
// gate only while the driver still holds this link.
struct MskGateLink {
  explicit MskGateLink(std::atomic<bool>* g) : gate(g) {}
  std::mutex mu;
  std::atomic<bool>* gate;  // guarded by mu; null once the driver is gone
};

// The family's session state: whether the web login has been done, and what the reopen tasks of
// the loading gate need.
struct MskState final : FamilyState {
  explicit MskState(Cgminer& c) : link(std::make_shared<MskGateLink>(&c.loadingPayload())) {}
  ~MskState() override {
    std::lock_guard lock(link->mu);
    link->gate = nullptr;
  }
  MskState(const MskState&) = delete;
  MskState& operator=(const MskState&) = delete;

  std::atomic<bool> isAuthenticatedMSK{false};
  std::shared_ptr<MskGateLink> link;
  // The clock the reopen tasks sleep on; tests set a hand-stepped one before any action.
  std::atomic<util::Clock*> clock{&util::Clock::Steady()};
};

// How long the gate stays closed after an action.
inline constexpr std::chrono::seconds kMskRestartPause{240};
inline constexpr std::chrono::seconds kMskNetworkPause{60};

// Transport.

// Multipart login to "/admin/login"; sets isAuthenticatedMSK on success.
[[nodiscard]] Task<Status> mskAuthentication(Cgminer& c);
// GET (logging in first when needed); an object answer, or null for any other JSON value.
[[nodiscard]] Task<Result<Json>> mskGetQuery(Cgminer& c, const std::string& path);
// POST of a JSON value (logging in first when needed); an object answer, or null for "ok",
// "true" and other non-object JSON values.
[[nodiscard]] Task<Result<Json>> mskPostQuery(Cgminer& c, const std::string& path,
                                              const Json& payload);
// GET of a log endpoint (logging in first when needed); the answer must be a JSON object.
[[nodiscard]] Task<Result<Json>> mskGetLogs(Cgminer& c, const std::string& path);

// Detection probe: the login page answers like MSK (a refused login counts too).
[[nodiscard]] Task<Result<bool>> mskIsTypeFirmware(Cgminer& c);
// Model from "stats": the trimmed "Type", prefixed "Antminer " when it holds an S or a T.
[[nodiscard]] Task<Result<std::string>> mskGetDeviceType(Cgminer& c);

// Closes the loading gate and starts the task that opens it again after `pause`.
void mskCloseGate(Cgminer& c, std::chrono::seconds pause);

// Reading.
[[nodiscard]] Task<Result<std::vector<Chain>>> mskGetChainsL(Cgminer& c);
[[nodiscard]] Task<Result<std::vector<Chain>>> mskGetChainsS(Cgminer& c);
[[nodiscard]] Task<Result<std::optional<NetworkConfig>>> mskGetNetworkStats(Cgminer& c);
[[nodiscard]] Task<Result<std::string>> mskGetMacAddress(Cgminer& c);
[[nodiscard]] Task<Result<ChipMatrix>> mskGetChips(Cgminer& c);
[[nodiscard]] Task<Result<std::string>> mskGetKernelLog(Cgminer& c);
[[nodiscard]] Task<Result<std::string>> mskGetSystemLog(Cgminer& c);
[[nodiscard]] Task<Result<std::optional<Json>>> mskGetPSUInfo(Cgminer& c);
[[nodiscard]] Task<Result<std::vector<Pool>>> mskPools(Cgminer& c);
[[nodiscard]] Task<Result<bool>> mskGetCMGStatus(Cgminer& c);
[[nodiscard]] Task<Result<bool>> mskGetLedInfo(Cgminer& c);
[[nodiscard]] Task<Result<bool>> mskCheckPassword(Cgminer& c);
[[nodiscard]] Task<Result<std::string>> mskGetProfileOverclocking(Cgminer& c);

// Control.
[[nodiscard]] Task<Status> mskRebootDevice(Cgminer& c);
[[nodiscard]] Task<Status> mskStartMining(Cgminer& c);
[[nodiscard]] Task<Status> mskStopMining(Cgminer& c);
[[nodiscard]] Task<Status> mskRebootMiner(Cgminer& c);
[[nodiscard]] Task<Status> mskChangePassword(Cgminer& c, const ControlRequest& r);
[[nodiscard]] Task<Status> mskChangeMinerConfig(Cgminer& c, const ControlRequest& r);
[[nodiscard]] Task<Status> mskChangeNetworkConfig(Cgminer& c, const ControlRequest& r);
[[nodiscard]] Task<Status> mskToggleLed(Cgminer& c);
[[nodiscard]] Task<Status> mskLedOn(Cgminer& c);
[[nodiscard]] Task<Status> mskLedOff(Cgminer& c);
[[nodiscard]] Task<Status> mskChangeOverclock(Cgminer& c, const ControlRequest& r);

// The family's table and its place in detection.
extern const Operations kMskOperations;
extern const Family kMskFamily;
// The table of S and T models: boards and chips read the stock way.
extern const Operations kMskSTOperations;

}  // namespace velmora::device::cgminer
