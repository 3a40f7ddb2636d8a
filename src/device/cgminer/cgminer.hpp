#pragma once
// The multi-firmware driver: the miner's address and credentials, the network tools every family
// talks through, the operation table detection fills once, and each family's own session state.

#include <any>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/cgminer/api.hpp"
#include "device/cgminer/operations.hpp"
#include "device/interfaces/miner.hpp"
#include "util/async_graphql_client.hpp"
#include "util/async_http_client.hpp"
#include "util/result.hpp"
#include "util/task.hpp"

namespace velmora::device::cgminer {

using Clock = std::chrono::system_clock;

struct Family;

// The network tools a driver is built with; tests replace them with fakes. Any left empty gets
// the platform's.
struct Seams {
  std::shared_ptr<cgminer::Dialer> dialer;            // cgminer API connections
  std::shared_ptr<util::AsyncHttpClient> client;      // every HTTP request but the Digest ones
  std::shared_ptr<util::AsyncHttpClient> digest;      // the stock firmware's Digest transport
  std::shared_ptr<util::AsyncGraphQLClient> graphql;  // bound to http://<host>/graphql
};

// A family's session state (tokens, sessions, caches). Each family derives its own; the driver
// makes it on first use and keeps it for its life.
class FamilyState {
 public:
  virtual ~FamilyState() = default;
};

// The replies of one telemetry update, by request: a read the update repeats is served from
// here instead of the miner. Failures are kept too, so a miner that did not answer is asked once.
class Memo {
 public:
  // The kept outcome of `key`, if any.
  [[nodiscard]] const std::any* Find(const std::string& key) const;
  void Put(const std::string& key, std::any value);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::any> entries_;
};

class Cgminer final : public interfaces::Miner {
 public:
  // What the driver and the views of its updates share: changing state and family sessions.
  struct Shared;

  Cgminer(std::string address, int port, std::string adminUser, std::string adminPassword,
          std::chrono::nanoseconds timeoutRequest, std::chrono::nanoseconds timeoutCacheLog,
          Seams seams);
  ~Cgminer() override;
  Cgminer(const Cgminer&) = delete;
  Cgminer& operator=(const Cgminer&) = delete;

  // --- record fields, fixed at construction ---
  const std::string host;
  const int port;
  const std::string username;
  const std::string password;
  const std::shared_ptr<cgminer::Dialer> Dialer;
  const std::shared_ptr<util::AsyncHttpClient> client;  // own cookie jar, timeoutRequest
  const std::chrono::nanoseconds timeoutRequest;
  const std::chrono::nanoseconds timeoutCache;
  const Seams seams;  // as given, for family transports made on first use

  // The LED state as last set through the driver.
  [[nodiscard]] std::atomic<bool>& ledStatus() const;
  // The loading gate: telemetry may be read while true.
  [[nodiscard]] std::atomic<bool>& loadingPayload() const;

  // The family state of type S, made on first use with S(*this).
  template <class S>
  [[nodiscard]] S& State() {
    return static_cast<S&>(StateOf(typeid(S), [this] { return std::make_unique<S>(*this); }));
  }

  // One cgminer API exchange (the sendReadCGminerCommand transport). Inside an update's view a
  // repeated request is answered from the update's memo.
  [[nodiscard]] Task<Result<JsonRef>> sendReadCGminerCommand(
      std::string command, std::optional<Json> parameters = std::nullopt);

  // Runs `fetch` once per update and `key`: outside an update's view it always runs. Family
  // transports use it for their reads (never for writes).
  template <class T, class Fetch>
  [[nodiscard]] Task<Result<T>> Remembered(std::string key, Fetch fetch) {
    if (memo_ == nullptr) co_return co_await fetch();
    if (const std::any* kept = memo_->Find(key)) co_return std::any_cast<Result<T>>(*kept);
    Result<T> fresh = co_await fetch();
    memo_->Put(key, fresh);
    co_return fresh;
  }

  // The family that claimed the miner; null when none did.
  [[nodiscard]] const Family* family() const;
  // The operation table detection filled.
  [[nodiscard]] const Operations& operations() const;
  // Replaces the table (detection and a family's on-claim hook only).
  void setOperations(const Family* family, const Operations* ops);

  // Fills the operation table for the family the miner runs (detection; runs once).
  [[nodiscard]] Task<void> setupFuncsByDeviceType();

  // --- the Miner contract: each operation calls its slot ---
#define VELMORA_READ_OP(op, T)                  \
  [[nodiscard]] Task<Result<T>> op() override { \
    return operations().internal##op(*this);    \
  }
#define VELMORA_ACTION_OP(op)                        \
  [[nodiscard]] Task<Status> op() override {         \
    return Announce(#op, operations().internal##op); \
  }
#define VELMORA_REQUEST_OP(op)                                      \
  [[nodiscard]] Task<Status> op(const ControlRequest& r) override { \
    return operations().internal##op(*this, r);                     \
  }
  VELMORA_CGMINER_OPERATIONS(VELMORA_READ_OP, VELMORA_ACTION_OP, VELMORA_REQUEST_OP)
#undef VELMORA_READ_OP
#undef VELMORA_ACTION_OP
#undef VELMORA_REQUEST_OP

  [[nodiscard]] bool GetLoadingPayload() override {
    return loadingPayload().load();
  }
  // A view that shares this driver's state and keeps one memo for the update it serves.
  [[nodiscard]] std::unique_ptr<interfaces::Miner> Snapshot() override;

 private:
  // A view of `base` for one update.
  Cgminer(const Cgminer& base, std::shared_ptr<Memo> memo);

  FamilyState& StateOf(std::type_index type,
                       const std::function<std::unique_ptr<FamilyState>()>& make);
  // StopMining writes its name on standard output before it runs; the other actions do not.
  [[nodiscard]] Task<Status> Announce(const char* op, ActionFn fn);

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Memo> memo_;  // set in an update's view only
};

// Builds a driver for `address` with the platform's network tools and runs detection.
[[nodiscard]] Task<std::shared_ptr<interfaces::Miner>> NewCGMiner(
    std::string address, int port, std::string adminUser, std::string adminPassword,
    std::chrono::nanoseconds timeoutRequest, std::chrono::nanoseconds timeoutCacheLog);
// As NewCGMiner with given network tools (any left empty gets the platform's).
[[nodiscard]] Task<std::shared_ptr<Cgminer>> NewCGMinerWith(
    std::string address, int port, std::string adminUser, std::string adminPassword,
    std::chrono::nanoseconds timeoutRequest, std::chrono::nanoseconds timeoutCacheLog, Seams seams);

// Uptime text from whole units, largest first: "1w 1d 0m 30s", "59s".
std::string formatDuration(std::chrono::nanoseconds d);

// Device type of a miner no probe recognised: always "device type cannot be determined".
[[nodiscard]] Task<Result<std::string>> getDeviceTypeForUnknown(Cgminer& c);

}  // namespace velmora::device::cgminer
