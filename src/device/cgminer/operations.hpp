#pragma once
// The driver's operation table: one slot per operation of the miner contract, filled with the
// functions of the family that claimed the miner. The slots are listed once, here; the table,
// the driver's public operations and the names tests print all come from this list.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/interfaces/miner.hpp"
#include "util/result.hpp"
#include "util/task.hpp"

namespace velmora::device::cgminer {

using interfaces::Chain;
using interfaces::ChipMatrix;
using interfaces::ControlRequest;
using interfaces::NetworkConfig;
using interfaces::Pool;
using Json = nlohmann::json;

class Cgminer;

// Slot kinds: a read, an action without argument, and an action on a cloud command.
template <class T>
using ReadFn = Task<Result<T>> (*)(Cgminer&);
using ActionFn = Task<Status> (*)(Cgminer&);
using RequestFn = Task<Status> (*)(Cgminer&, const ControlRequest&);

// Every slot in declaration order: READ(operation, value type), ACTION(operation),
// REQUEST(operation). The slot of operation X is internalX.
#define VELMORA_CGMINER_OPERATIONS(READ, ACTION, REQUEST) \
  READ(GetFirmwareVersion, std::string)                   \
  READ(GetChains, std::vector<Chain>)                     \
  READ(GetNetworkStats, std::optional<NetworkConfig>)     \
  READ(GetDeviceType, std::string)                        \
  READ(GetMacAddress, std::string)                        \
  READ(GetChips, ChipMatrix)                              \
  READ(GetChipsTemp, ChipMatrix)                          \
  READ(GetKernelLog, std::string)                         \
  READ(GetSystemLog, std::string)                         \
  READ(GetErrorCodes, std::vector<std::string>)           \
  READ(GetFans, std::vector<int64_t>)                     \
  READ(GetPSUInfo, std::optional<Json>)                   \
  READ(Pools, std::vector<Pool>)                          \
  READ(GetUptime, std::string)                            \
  READ(GetCMGStatus, bool)                                \
  ACTION(RebootDevice)                                    \
  ACTION(StartMining)                                     \
  ACTION(StopMining)                                      \
  ACTION(RebootMiner)                                     \
  REQUEST(ChangePassword)                                 \
  REQUEST(ChangeMinerConfig)                              \
  REQUEST(ChangeNetworkConfig)                            \
  ACTION(ToggleLed)                                       \
  ACTION(LedOn)                                           \
  ACTION(LedOff)                                          \
  READ(GetLedInfo, bool)                                  \
  READ(GetCooling, bool)                                  \
  READ(CheckPassword, bool)                               \
  READ(GetProfileOverclocking, std::string)               \
  REQUEST(ChangeOverclock)

// One family's functions, one per operation.
struct Operations {
#define VELMORA_READ_SLOT(op, T) ReadFn<T> internal##op = nullptr;
#define VELMORA_ACTION_SLOT(op) ActionFn internal##op = nullptr;
#define VELMORA_REQUEST_SLOT(op) RequestFn internal##op = nullptr;
  VELMORA_CGMINER_OPERATIONS(VELMORA_READ_SLOT, VELMORA_ACTION_SLOT, VELMORA_REQUEST_SLOT)
#undef VELMORA_READ_SLOT
#undef VELMORA_ACTION_SLOT
#undef VELMORA_REQUEST_SLOT
};

// The operations' names in slot order ("GetFirmwareVersion", ...).
inline constexpr auto kOperationNames = std::to_array<std::string_view>({
#define VELMORA_NAME(op, ...) #op,
    VELMORA_CGMINER_OPERATIONS(VELMORA_NAME, VELMORA_NAME, VELMORA_NAME)
#undef VELMORA_NAME
});

// The table's slots as untyped addresses in slot order, to compare tables or name their entries.
std::array<const void*, kOperationNames.size()> SlotAddresses(const Operations& ops);

}  // namespace velmora::device::cgminer
