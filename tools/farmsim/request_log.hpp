#pragma once
// A miner's request log, kept compact: one record per request holding the bytes as received, turned
// into JSON only when the control API asks. Every miner's log keeps at most its entry limit and its
// share of a memory budget the whole farm divides; the oldest records go first.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "sim_core.hpp"

namespace velmora::farmsim {

// Faults applied to one request, as bits.
enum FaultBits : uint8_t {
  kFaultDelay = 1,
  kFaultClose = 2,
  kFaultGarbage = 4,
  kFaultJoinObjects = 8,
  kFaultNoNul = 16,
  kFaultKeepOpen = 32,
};

// The bits of the per-request faults set in `f`.
[[nodiscard]] uint8_t FaultBitsOf(const Fault& f);

// One request as logged.
struct LogRecord {
  uint64_t seq = 0;
  int64_t time_ms = 0;
  uint32_t peer_address = 0;  // IPv4, host byte order
  uint16_t peer_port = 0;
  uint8_t listener = 0;  // index into the miner's listeners
  uint8_t faults = 0;    // FaultBits
  int16_t status = -1;   // HTTP status; -1 when no answer was made
  Protocol protocol = Protocol::kCgminer;
  std::string data;  // cgminer: the raw bytes; HTTP: PackHttpRequest

  // Bytes this record holds, for the budget.
  [[nodiscard]] size_t footprint() const;
};

// Method, target, headers and body of an HTTP request in one string.
[[nodiscard]] std::string PackHttpRequest(const HttpRequest& r);

class RequestRecords {
 public:
  // Appends `record` (numbered here), then drops the oldest records while there are more than
  // `limit` or they hold more than `byte_share` bytes; the newest always stays.
  void Add(LogRecord record, size_t limit, size_t byte_share);
  // Records with seq >= since as the control API's list; `listeners` names them.
  void ToJson(uint64_t since, const std::vector<ListenerDef>& listeners, nlohmann::json& out) const;
  // Forgets every record; returns how many there were.
  size_t Clear();

  [[nodiscard]] size_t size() const { return records_.size(); }
  [[nodiscard]] uint64_t next_seq() const { return next_seq_; }
  [[nodiscard]] uint64_t dropped() const { return dropped_; }

 private:
  std::deque<LogRecord> records_;
  size_t bytes_ = 0;
  uint64_t next_seq_ = 1;
  uint64_t dropped_ = 0;
};

}  // namespace velmora::farmsim
