#include "device/cgminer/cgminer.hpp"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <utility>

#include "device/cgminer/family.hpp"
#include "device/cgminer/utility.hpp"
#include "logger/logger.hpp"
#include "util/curl_multi.hpp"
#include "util/event_loop.hpp"
#include "util/event_loop_asio.hpp"

namespace velmora::device::cgminer {

namespace {

// Whole milliseconds, rounded up so that a tiny positive time-out does not turn into "none".
std::chrono::milliseconds ToMillis(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return std::chrono::milliseconds::zero();
  return std::chrono::ceil<std::chrono::milliseconds>(d);
}

// The network tools the caller left empty, made the platform's way.
Seams WithPlatformTools(Seams seams, std::chrono::nanoseconds timeoutRequest) {
  if (!seams.client) {
    util::CurlHttpClientOptions options;
    options.timeout = ToMillis(timeoutRequest);
    seams.client = std::make_shared<util::CurlAsyncHttpClient>(
        util::CurlMulti::Of(util::IoContext(util::EventLoop::Default())), options);
  }
  if (!seams.dialer) seams.dialer = std::make_shared<NetDialer>(timeoutRequest);
  return seams;
}

}  // namespace

struct Cgminer::Shared {
  std::atomic<bool> ledStatus{false};
  std::atomic<bool> loadingPayload{true};

  std::mutex mu;  // guards the fields below
  const Family* family = nullptr;
  const Operations* ops = nullptr;
  std::map<std::type_index, std::unique_ptr<FamilyState>> states;
};

const std::any* Memo::Find(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

void Memo::Put(const std::string& key, std::any value) {
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(key, std::move(value));
}

Cgminer::Cgminer(std::string address, int port, std::string adminUser, std::string adminPassword,
                 std::chrono::nanoseconds timeoutRequest, std::chrono::nanoseconds timeoutCacheLog,
                 Seams tools)
    : host(std::move(address)),
      port(port),
      username(std::move(adminUser)),
      password(std::move(adminPassword)),
      Dialer(tools.dialer),
      client(tools.client),
      timeoutRequest(timeoutRequest),
      timeoutCache(timeoutCacheLog),
      seams(std::move(tools)),
      shared_(std::make_shared<Shared>()) {
  shared_->ops = &UnknownOperations();
}

Cgminer::Cgminer(const Cgminer& base, std::shared_ptr<Memo> memo)
    : host(base.host),
      port(base.port),
      username(base.username),
      password(base.password),
      Dialer(base.Dialer),
      client(base.client),
      timeoutRequest(base.timeoutRequest),
      timeoutCache(base.timeoutCache),
      seams(base.seams),
      shared_(base.shared_),
      memo_(std::move(memo)) {}

Cgminer::~Cgminer() = default;

std::atomic<bool>& Cgminer::ledStatus() const {
  return shared_->ledStatus;
}

std::atomic<bool>& Cgminer::loadingPayload() const {
  return shared_->loadingPayload;
}

FamilyState& Cgminer::StateOf(std::type_index type,
                              const std::function<std::unique_ptr<FamilyState>()>& make) {
  std::lock_guard lock(shared_->mu);
  auto& slot = shared_->states[type];
  if (!slot) slot = make();
  return *slot;
}

const Family* Cgminer::family() const {
  std::lock_guard lock(shared_->mu);
  return shared_->family;
}

const Operations& Cgminer::operations() const {
  std::lock_guard lock(shared_->mu);
  return *shared_->ops;
}

void Cgminer::setOperations(const Family* family, const Operations* ops) {
  std::lock_guard lock(shared_->mu);
  shared_->family = family;
  shared_->ops = ops;
}

Task<Result<JsonRef>> Cgminer::sendReadCGminerCommand(std::string command,
                                                      std::optional<Json> parameters) {
  if (memo_ == nullptr) {
    co_return co_await sendReadCGminerCommandInternal(host, port, *Dialer, timeoutRequest,
                                                      std::move(command), std::move(parameters));
  }
  auto key = EncodeCgminerRequest(command, parameters);
  if (!key) co_return Fail(key.error());
  co_return co_await Remembered<JsonRef>("cgminer " + *key, [&]() {
    return sendReadCGminerCommandInternal(host, port, *Dialer, timeoutRequest, command, parameters);
  });
}

std::unique_ptr<interfaces::Miner> Cgminer::Snapshot() {
  return std::unique_ptr<interfaces::Miner>(new Cgminer(*this, std::make_shared<Memo>()));
}

Task<Status> Cgminer::Announce(const char* op, ActionFn fn) {
  if (std::string_view(op) == "StopMining") StdoutLine("StopMining");
  return fn(*this);
}

Task<void> Cgminer::setupFuncsByDeviceType() {
  for (const Family* f : Families()) {
    if (f->fallback) setOperations(nullptr, f->operations);
  }
  for (const Family* f : Families()) {
    if (!co_await f->probe(*this)) continue;
    setOperations(f, f->operations);
    if (f->onClaim != nullptr) co_await f->onClaim(*this);
    co_return;
  }
  setOperations(nullptr, &UnknownOperations());
}

Task<Result<std::string>> getDeviceTypeForUnknown(Cgminer&) {
  co_return Fail("device type cannot be determined");
}

Task<std::shared_ptr<Cgminer>> NewCGMinerWith(std::string address, int port, std::string adminUser,
                                              std::string adminPassword,
                                              std::chrono::nanoseconds timeoutRequest,
                                              std::chrono::nanoseconds timeoutCacheLog,
                                              Seams seams) {
  auto c = std::make_shared<Cgminer>(std::move(address), port, std::move(adminUser),
                                     std::move(adminPassword), timeoutRequest, timeoutCacheLog,
                                     WithPlatformTools(std::move(seams), timeoutRequest));
  c->loadingPayload() = true;
  co_await c->setupFuncsByDeviceType();
  co_return c;
}

Task<std::shared_ptr<interfaces::Miner>> NewCGMiner(std::string address, int port,
                                                    std::string adminUser,
                                                    std::string adminPassword,
                                                    std::chrono::nanoseconds timeoutRequest,
                                                    std::chrono::nanoseconds timeoutCacheLog) {
  co_return co_await NewCGMinerWith(std::move(address), port, std::move(adminUser),
                                    std::move(adminPassword), timeoutRequest, timeoutCacheLog,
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

std::array<const void*, kOperationNames.size()> SlotAddresses(const Operations& ops) {
  std::array<const void*, kOperationNames.size()> out{};
  size_t i = 0;
#define VELMORA_ADDRESS(op, ...) out[i++] = reinterpret_cast<const void*>(ops.internal##op);
  VELMORA_CGMINER_OPERATIONS(VELMORA_ADDRESS, VELMORA_ADDRESS, VELMORA_ADDRESS)
#undef VELMORA_ADDRESS
  return out;
}

}  // namespace velmora::device::cgminer
