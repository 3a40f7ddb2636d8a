#pragma once
// How hard a sweep may push this machine, read when the sweep starts: probes open at once
// (descriptors), and new addresses a second (room in the kernel's neighbour table, where every
// unanswered address on the local network holds an entry until its resolution fails).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora::scanner {

// The machine's limits that bound a sweep.
struct SweepLimits {
  uint64_t open_files = 1024;       // RLIMIT_NOFILE's soft limit
  uint64_t open_files_in_use = 0;   // descriptors the process holds
  uint64_t neighbour_limit = 1024;  // gc_thresh3: past it the kernel refuses new entries
  uint64_t neighbour_in_use = 0;    // entries holding room (failed ones are reclaimed on demand)
  // How long an address nobody answers holds its entry: (mcast_solicit + app_solicit) times
  // retrans_time_ms.
  std::chrono::milliseconds unresolved_hold{3000};
};

// What a sweep may use.
struct SweepBudget {
  size_t max_in_flight = 1;         // probes open at once
  double addresses_per_second = 0;  // new addresses probed a second (0: no pacing)
};

// Half the free descriptors in flight; new addresses at the pace that keeps the entries of
// unanswered ones within the neighbour table's free room, less an eighth left for the rest of
// the host. Never less than one probe, nor less than kMinAddressesPerSecond.
[[nodiscard]] SweepBudget SizeSweep(const SweepLimits& limits);
inline constexpr double kMinAddressesPerSecond = 16;

// The limits in force now, for the calling thread's network namespace. Values that cannot be
// read keep the kernel's defaults (gc_thresh3 and the neighbour settings are visible only in
// the host's first namespace).
[[nodiscard]] SweepLimits ReadSweepLimits();

// False for loopback addresses, which need no neighbour entry and are not paced.
[[nodiscard]] bool TakesNeighbourEntry(std::string_view address);

// Spaces starts out evenly at a given rate. Not thread-safe; the sweep calls it under its lock.
class StartPacer {
 public:
  using Clock = std::chrono::steady_clock;
  // At most `per_second` starts a second; 0 or less does not pace.
  explicit StartPacer(double per_second);
  // Takes a start at `now` and returns nothing when one is due; otherwise returns the time the
  // next one is. Starts a late timer missed are made up only within kCatchUp.
  std::optional<Clock::time_point> TryTake(Clock::time_point now);
  static constexpr std::chrono::milliseconds kCatchUp{10};

 private:
  std::chrono::nanoseconds interval_{0};
  std::optional<Clock::time_point> next_;
};

}  // namespace velmora::scanner
