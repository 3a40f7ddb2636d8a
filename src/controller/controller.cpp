#include "controller/controller.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

#include "database/store.hpp"
#include "logger/logger.hpp"
#include "scanner/arp_table.hpp"
#include "scanner/utils.hpp"
#include "util/blocking.hpp"
#include "util/bounded.hpp"
#include "util/event_loop.hpp"
#include "util/fault.hpp"
#include "util/gofmt.hpp"

namespace velmora::controller {
namespace {

std::mutex g_mu;
std::shared_ptr<DeviceController> g_current;

constexpr std::string_view kPublishPrefix = "public:miners#";
constexpr std::string_view kControlPrefix = "private:miners#";

void Spawn(Task<void> task) {
  util::EventLoop::Default().Spawn(std::move(task));
}

// Runs a task of the controller's while holding the controller alive.
template <typename T>
Task<void> Holding(std::shared_ptr<T> keep, Task<void> task) {
  co_await std::move(task);
  keep.reset();
}

// What the address search does when the new address cannot be stored.
enum class OnStoreFailure {
  kNextAddress,  // the availability check tries the next candidate
  kStop,         // the search of an unreachable miner leaves the rest for its next tick
};

// The restart a command asks for: this run's routines end, then the miner restarts.
Task<Status> RestartForCommand(std::weak_ptr<DeviceController> wc, util::CancelToken token,
                               int64_t id) {
  token.Cancel();
  auto ctl = wc.lock();
  if (!ctl) co_return Fail("controller is closed");
  co_return co_await ctl->RestartDeviceByID(id);
}

}  // namespace

// One run of a miner's routines: what they share and keep for their whole life, so a restart
// that replaces the context's token, wait group and wrapper never changes them underneath.
struct DeviceController::Routines : std::enable_shared_from_this<DeviceController::Routines> {
  using Body = std::function<Task<Status>()>;

  std::shared_ptr<DeviceController> c;
  std::shared_ptr<deviceContext> dc;
  util::CancelToken ctx;
  std::shared_ptr<util::AsyncWaitGroup> wg;
  std::shared_ptr<device::Device> api;

  util::Clock& clock() const { return *c->clock; }

  database::Device Info() const {
    std::lock_guard lock(dc->mu);
    return dc->deviceInfo;
  }

  // Runs `body` once per `period`, the first time one period from now; a late tick is dropped
  // rather than run twice. Ok once cancelled (during a cancellable wait, or seen after a wait
  // that cancellation does not cut short); the body's failure ends it.
  Task<Status> periodic(util::Clock::Duration period, bool cancellableWait, Body body) {
    util::Ticker ticker(clock().Now(), period);
    for (;;) {
      const bool reached =
          co_await clock().SleepUntil(ticker.Next(clock().Now()), cancellableWait ? &ctx : nullptr);
      if (!reached || ctx.Cancelled()) co_return Ok();
      if (auto st = co_await body(); !st) co_return st;
    }
  }

  // The loop of the four WithRetry routines: runs `inner`, and after a failure logs it and waits
  // before running it again; logs "<name> defer" and counts itself off once cancelled.
  Task<void> withRetry(std::string name, Body inner, std::function<void(const Error&)> logError,
                       util::Clock::Duration wait, bool waitCancellable) {
    while (!ctx.Cancelled()) {
      Status st = co_await inner();
      if (st) continue;
      logError(st.error());
      if (ctx.Cancelled()) break;
      (void)co_await clock().SleepFor(wait, waitCancellable ? &ctx : nullptr);
    }
    LOG_INFO(name + " defer");
    wg->Done();
  }

  Task<void> sendDataRoutineWithRetry() {
    auto self = shared_from_this();
    co_await withRetry(
        "sendDataRoutineWithRetry", [&self] { return self->sendDataRoutine(); },
        [](const Error& e) { LOG_WARN("reload Http error :", e); }, c->timings.HttpRetryWait, true);
  }

  Task<Status> sendDataRoutine() {
    auto self = shared_from_this();
    co_return co_await periodic(c->HTTPTimeout, true, [&self]() -> Task<Status> {
      auto payload = co_await self->api->GetPayload();
      if (!payload) {
        LOG_INFO("Http Not load all data from device err:", payload.error());
        co_return Fail(payload.error());
      }
      auto info = self->Info();
      auto sent = co_await self->c->st->SendState(info.TokenKey, info.ID, std::move(*payload));
      if (!sent) {
        LOG_INFO("http publish err:", sent.error());
        co_return Fail(sent.error());
      }
      co_return Ok();
    });
  }

  Task<void> sendSocketRoutineWithRetry() {
    auto self = shared_from_this();
    co_await withRetry(
        "sendSocketRoutineWithRetry", [&self] { return self->sendSocketRoutine(); },
        [](const Error& e) { LOG_INFO("WebSocket error:", e); }, c->timings.SocketRetryWait, false);
  }

  // Set once the client gave up for good (terminal close code or expired token): the routine
  // then starts over with a new client instead of holding a dead one.
  struct ClientEnd {
    std::mutex mu;
    bool ended = false;
    std::string reason;
  };

  static std::shared_ptr<ClientEnd> WatchEnd(
      const std::shared_ptr<transport::RealtimeClient>& cl,
      std::function<void(const transport::DisconnectEvent&)> forward) {
    auto end = std::make_shared<ClientEnd>();
    cl->OnDisconnect([end, forward = std::move(forward)](const transport::DisconnectEvent& e) {
      forward(e);
      if (e.reconnect) return;
      std::lock_guard lock(end->mu);
      end->ended = true;
      end->reason = e.reason;
    });
    return end;
  }

  static std::optional<Error> Ended(ClientEnd& end) {
    std::lock_guard lock(end.mu);
    if (!end.ended) return std::nullopt;
    return Error("real-time connection closed: " + end.reason);
  }

  // Closes `client` on every way out of the routine that made it.
  struct ClosesClient {
    std::shared_ptr<transport::RealtimeClient> client;
    ~ClosesClient() { client->Close(); }
  };

  Task<Status> sendSocketRoutine() {
    auto info = Info();
    std::string channel = std::string(kPublishPrefix) + info.TokenKey;
    auto handler = std::make_shared<transport::PublishHandler>();
    auto client = c->st->NewPublishClient(handler, info.JWToken, dc->publishBackoff);
    ClosesClient closes{client};
    auto end = WatchEnd(
        client, [handler](const transport::DisconnectEvent& e) { handler->OnDisconnect(e); });
    if (auto st = client->Connect(); !st) {
      LOG_INFO("Failed to connect to WebSocket:", st.error());
      co_return Fail(st.error());
    }
    {
      std::lock_guard lock(dc->mu);
      dc->channelURL = channel;
      dc->client = client;
    }
    auto self = shared_from_this();
    co_return co_await periodic(c->WsWriteTimeout, true, [&self, &client, &end]() -> Task<Status> {
      if (auto gone = Ended(*end)) co_return Fail(*gone);
      auto payload = co_await self->api->GetPayload();
      if (!payload) {
        LOG_INFO("Failed to get payload:", payload.error());
        co_return Fail(payload.error());
      }
      std::string to;
      {
        std::lock_guard lock(self->dc->mu);
        to = self->dc->channelURL;
      }
      if (auto st = co_await client->Publish(std::move(to), std::move(*payload)); !st) {
        LOG_INFO("Failed to publish via WebSocket:", st.error());
        co_return Fail(st.error());
      }
      co_return Ok();
    });
  }

  Task<void> receiveCommandsRoutineWithRetry() {
    auto self = shared_from_this();
    co_await withRetry(
        "receiveCommandsRoutineWithRetry", [&self] { return self->receiveCommandsRoutine(); },
        [](const Error& e) { LOG_INFO("WebSocket error:", e); }, c->timings.SocketRetryWait, false);
  }

  Task<Status> receiveCommandsRoutine() {
    auto handler = std::make_shared<transport::ControlHandler>();
    database::Device info;
    {
      std::lock_guard lock(dc->mu);
      info = dc->deviceInfo;
      handler->Device = api;
      handler->PublishClient = dc->client;
      handler->PublishChannel = dc->channelURL;
      handler->DeviceInfo = dc->deviceInfo;
    }
    handler->clock = c->clock;
    handler->KeepCredentials = [wdc = std::weak_ptr<deviceContext>(dc)](std::string user,
                                                                        std::string password) {
      if (auto d = wdc.lock()) {
        std::lock_guard lock(d->mu);
        d->unsavedCredentials.emplace(std::move(user), std::move(password));
      }
    };
    handler->Setup = [wc = std::weak_ptr<DeviceController>(c), token = ctx, id = api->GetID()] {
      return RestartForCommand(wc, token, id);
    };
    std::weak_ptr<deviceContext> wdc = dc;
    handler->CurrentPublisher =
        [wdc]() -> std::pair<std::shared_ptr<transport::Publisher>, std::string> {
      auto d = wdc.lock();
      if (!d) return {nullptr, ""};
      std::lock_guard lock(d->mu);
      return {d->client, d->channelURL};
    };
    std::string channel = util::Sprintf("%s%s-%d", kControlPrefix, info.TokenKey, info.ID);
    auto client = c->st->NewControlClient(handler, info.JWToken, dc->controlBackoff);
    ClosesClient closes{client};
    auto end = WatchEnd(
        client, [handler](const transport::DisconnectEvent& e) { handler->OnDisconnect(e); });
    std::weak_ptr<transport::ControlHandler> wh = handler;
    client->OnPublication([wh](const std::string&, const std::string& data) {
      if (auto h = wh.lock()) h->OnPublish(data);
    });
    client->OnSubscribeSuccess([wh](const transport::SubscribeSuccessEvent& e) {
      if (auto h = wh.lock()) h->OnSubscribeSuccess(e);
    });
    client->OnSubscribeError([wh](const transport::SubscribeErrorEvent& e) {
      if (auto h = wh.lock()) h->OnSubscribeError(e);
    });
    if (auto st = client->Subscribe(channel); !st) {
      LOG_INFO("error Subscribe to listen ", st.error());
      co_return Fail(st.error());
    }
    if (auto st = client->Connect(); !st) {
      LOG_INFO("error client connect on listen ", st.error());
      co_return Fail(st.error());
    }
    auto self = shared_from_this();
    auto checked = co_await periodic(
        c->timings.CommandCheckPeriod, false, [&self, &handler, &end]() -> Task<Status> {
          if (auto gone = Ended(*end)) co_return Fail(*gone);
          std::shared_ptr<transport::Publisher> current;
          std::string currentChannel;
          {
            std::lock_guard lock(self->dc->mu);
            current = self->dc->client;
            currentChannel = self->dc->channelURL;
          }
          auto [held, heldChannel] = handler->GetPublisher();
          if (held != current || heldChannel != currentChannel) {
            {
              // Same guard order as the readers: device lock, then the handler's.
              std::lock_guard lock(self->dc->mu);
              handler->SetPublisher(self->dc->client, self->dc->channelURL);
            }
            LOG_INFO("Updated publish client and channel");
          }
          co_return Ok();
        });
    if (!checked) co_return checked;
    if (auto st = client->Unsubscribe(channel); !st) {
      LOG_INFO("error unsubscribe to listen ", st.error());
      co_return Fail(st.error());
    }
    co_return Ok();
  }

  Task<void> sendPasswordVerificationWithRetry() {
    auto self = shared_from_this();
    co_await withRetry(
        "sendPasswordVerificationWithRetry", [&self] { return self->sendPasswordVerification(); },
        [](const Error& e) { LOG_WARN("Check password error :", e); }, c->timings.PasswordRetryWait,
        true);
  }

  Task<Status> sendPasswordVerification() {
    auto self = shared_from_this();
    co_return co_await periodic(c->PasswordVerificationTimeout, true, [&self]() -> Task<Status> {
      auto checked = co_await self->api->GetCheckPassword();
      bool value = false;
      if (!checked) {
        LOG_INFO("GetCheckPassword return err:", checked.error());
      } else {
        value = *checked;
      }
      auto info = self->Info();
      if (value == info.CorrectPassword) co_return Ok();
      // The check counts only for the credentials it was made with: an operator's fix stored
      // meanwhile (and the restart it causes) must not be undone by this routine's old ones.
      auto stored = co_await util::OffLoop([&] {
        return database::ChangeCorrectPasswordFor(info.ID, info.User, info.Password, value);
      });
      if (!stored) {
        LOG_INFO("ChangeCorrectPassword return err:", stored.error());
        co_return Fail(stored.error());
      }
      if (!*stored) {
        LOG_INFO("password check dropped: the credentials were replaced");
        co_return Ok();
      }
      {
        std::lock_guard lock(self->dc->mu);
        self->dc->deviceInfo.CorrectPassword = value;
      }
      LOG_INFO("the password has changed");
      co_return Ok();
    });
  }

  // The MAC the miner at `address` reports, read with the credentials of `info`.
  Task<Result<std::string>> macAt(database::Device info, const std::string& address) {
    info.IP = address;
    auto candidate = co_await c->buildDevice(info);
    if (!candidate) co_return Fail(candidate.error());
    co_return co_await (*candidate)->GetMacAddress();
  }

  // Tells whether the miner at `address` carries the stored MAC. The address only came from the
  // ARP table, so it may be anyone's: the MAC is read without credentials first, where the
  // firmware allows that, and the miner's credentials go only to an address that showed it.
  Task<bool> candidateMatches(const database::Device& info, const std::string& address) {
    auto stored = scanner::NormalizeMAC(info.MacAddress);
    database::Device anonymous = info;
    anonymous.User.clear();
    anonymous.Password.clear();
    if (auto open = co_await macAt(anonymous, address)) {
      auto found = scanner::NormalizeMAC(*open);
      if (found && (!stored || *stored != *found)) {
        LOG_ERRORF("MAC address for device with ID %d has changed from %s to %s\n", info.ID,
                   info.MacAddress, *found);
        co_return false;
      }
      if (found) co_return true;
    }
    auto candidate = co_await c->buildDevice([&] {
      database::Device at = info;
      at.IP = address;
      return at;
    }());
    if (!candidate) {
      LOG_ERRORF("Failed to create device API for device with ID %d: %v\n", info.ID,
                 candidate.error());
      co_return false;
    }
    auto mac = co_await (*candidate)->GetMacAddress();
    if (!mac) {
      LOG_ERRORF("Failed to get MAC address for device with ID %d: %v\n", info.ID, mac.error());
      co_return false;
    }
    auto found = scanner::NormalizeMAC(*mac);
    if (!found) {
      LOG_ERRORF("Failed to parse MAC address for device with ID %d mac %s: %v\n", info.ID, *mac,
                 found.error());
      co_return false;
    }
    if (!stored || *stored != *found) {
      LOG_ERRORF("MAC address for device with ID %d has changed from %s to %s\n", info.ID,
                 info.MacAddress, *found);
      co_return false;
    }
    co_return true;
  }

  // The address search of both the availability check and the search for an unreachable miner:
  // looks the stored MAC up in the ARP table, probes each address found and, at the first that
  // carries the MAC, stores it and takes it as the context's address.
  Task<std::optional<std::string>> searchDevice(OnStoreFailure onStoreFailure,
                                                bool warnWhenMissing) {
    auto info = Info();
    auto addresses = co_await c->findIPInNetwork(info.MacAddress);
    if (!addresses) {
      if (warnWhenMissing) {
        LOG_WARNF("Failed to find device with MAC %s on the network: %v\n", info.MacAddress,
                  addresses.error());
      }
      co_return std::nullopt;
    }
    for (const auto& address : *addresses) {
      if (ctx.Cancelled()) break;
      if (!co_await candidateMatches(info, address)) continue;
      auto st = co_await util::OffLoop([&] { return database::UpdateDeviceIP(info.ID, address); });
      if (!st) {
        LOG_ERRORF("Failed to update IP for device with ID %d: %v\n", info.ID, st.error());
        if (onStoreFailure == OnStoreFailure::kStop) break;
        continue;
      }
      {
        std::lock_guard lock(dc->mu);
        dc->deviceInfo.IP = address;
      }
      co_return address;
    }
    co_return std::nullopt;
  }

  Task<void> checkDeviceAvailability() {
    while (!ctx.Cancelled()) {
      if (!co_await c->isDeviceAvailable(dc)) {
        auto found = co_await searchDevice(OnStoreFailure::kNextAddress, true);
        if (found) {
          auto info = Info();
          LOG_INFOF("Device with ID %d with MAC: %s has new IP %s\n", info.ID, info.MacAddress,
                    *found);
          // The restart waits for this routine to end, so it runs in a task of its own.
          Spawn(Holding(c, c->restartDevice(info.MacAddress)));
          break;
        }
      }
      if (!co_await clock().SleepFor(c->timings.AvailabilityPeriod, &ctx)) break;
    }
    LOG_INFO("checkDeviceAvailability defer");
    wg->Done();
  }

  Task<void> retryDeviceConnection() {
    util::Ticker ticker(clock().Now(), c->RetryConnectionTimeout);
    while (co_await clock().SleepUntil(ticker.Next(clock().Now()), &ctx)) {
      auto found = co_await searchDevice(OnStoreFailure::kStop, false);
      if (!found) continue;
      auto info = Info();
      co_await c->restartDevice(info.MacAddress);
      LOG_INFOF("Device with ID %d with MAC: %s has new IP %s\n", info.ID, info.MacAddress, *found);
      co_return;
    }
  }
};

DeviceController::DeviceController(const database::Config& cfg)
    : HTTPTimeout(cfg.HTTPTimeout),
      WsWriteTimeout(cfg.WsWriteTimeout),
      PasswordVerificationTimeout(cfg.PasswordVerificationTimeout),
      RetryConnectionTimeout(cfg.RetryConnectionTimeout),
      Port(cfg.Port),
      DatabaseConf{std::chrono::milliseconds(cfg.RequestTimeout),
                   std::chrono::milliseconds(cfg.CacheLogTimeout), cfg.WhatsminerDownloadLog,
                   cfg.LoadingARP},
      st(std::make_shared<transportServer>()),
      findIPInNetwork(scanner::FindIPInNetworkAsync) {}

DeviceController::~DeviceController() = default;

Task<Result<std::shared_ptr<device::Device>>> DeviceController::buildDevice(
    const database::Device& info) {
  co_return co_await device::NewDevice(info.IP, info.User, info.Password, info.ID,
                                       DatabaseConf.TimeoutRequest, DatabaseConf.TimeoutCacheLog,
                                       DatabaseConf.WhatsminerDownloadLog, DatabaseConf.LoadingARP,
                                       drivers);
}

void DeviceController::Run() {
  // A store that cannot list the miners is a fault, reported here to the entry point.
  Run(database::GetDevices());
}

void DeviceController::Run(std::vector<database::Device> stored) {
  if (stored.empty()) {
    brought_up_ = true;
    return;
  }
  Spawn(Holding(shared_from_this(), bringUp(std::move(stored))));
}

Task<void> DeviceController::bringUp(std::vector<database::Device> stored) {
  // The wrappers are built side by side; each registration then takes the controller lock, so
  // miners still come up one at a time.
  std::function<Task<void>(size_t)> bring = [&](size_t i) -> Task<void> {
    if (closed_.load()) co_return;
    auto built = co_await buildDevice(stored[i]);
    if (auto st = co_await addDevice(stored[i], std::move(built)); !st) {
      LOG_ERROR("Run addDevice error:", st.error());
    }
  };
  co_await util::RunBounded(stored.size(), BringUpParallel, std::move(bring));
  brought_up_ = true;
}

bool DeviceController::BroughtUp() const {
  return brought_up_.load();
}

Task<Status> DeviceController::AddDevice(int64_t id) {
  auto device = co_await util::OffLoop([&id] { return database::GetDevice(id); });
  if (!device) {
    LOG_ERROR("AddDevice database GetDevice", device.error());
    co_return Fail(device.error());
  }
  if (auto st = co_await addDevice(*device); !st) {
    LOG_ERROR("AddDevice addDevice", st.error());
    co_return st;
  }
  co_return Ok();
}

Task<Status> DeviceController::addDevice(
    database::Device device, std::optional<Result<std::shared_ptr<device::Device>>> built) {
  auto guard = co_await lock_.Lock();
  // A closed controller's miners were cancelled already; one started now would run on forever.
  if (closed_) co_return Fail("controller is closed");
  auto dc = std::make_shared<deviceContext>();
  dc->deviceInfo = device;
  {
    std::lock_guard lock(devices_mu_);
    if (devices.count(device.MacAddress) != 0) {
      co_return Fail(util::Sprintf("device with MAC %s already exists", device.MacAddress));
    }
    devices[device.MacAddress] = dc;
  }
  // Not `built ? ... : co_await ...`: g++ 12 miscompiles a co_await inside a conditional.
  Result<std::shared_ptr<device::Device>> api = Fail(Error());
  if (built) {
    api = std::move(*built);
  } else {
    api = co_await buildDevice(device);
  }
  if (!api) {
    LOG_ERROR("create NewDevice api  error:", api.error());
    retryDeviceConnection(dc);
    co_return Fail(api.error());
  }
  {
    std::lock_guard lock(dc->mu);
    dc->deviceAPI = *api;
  }
  startRoutines(dc);
  co_return Ok();
}

void DeviceController::startRoutines(const std::shared_ptr<deviceContext>& dc) {
  auto r = std::make_shared<Routines>();
  r->c = shared_from_this();
  r->dc = dc;
  r->ctx = dc->ctx;
  r->wg = dc->wg;
  {
    std::lock_guard lock(dc->mu);
    r->api = dc->deviceAPI;
  }
  r->wg->Add(5);
  // Each routine holds the record from before its first step: a spawned coroutine starts later.
  Spawn(Holding(r, r->sendDataRoutineWithRetry()));
  Spawn(Holding(r, r->sendSocketRoutineWithRetry()));
  Spawn(Holding(r, r->receiveCommandsRoutineWithRetry()));
  Spawn(Holding(r, r->checkDeviceAvailability()));
  Spawn(Holding(r, r->sendPasswordVerificationWithRetry()));
}

void DeviceController::retryDeviceConnection(const std::shared_ptr<deviceContext>& dc) {
  auto r = std::make_shared<Routines>();
  r->c = shared_from_this();
  r->dc = dc;
  r->ctx = dc->ctx;
  r->wg = dc->wg;
  Spawn(Holding(r, r->retryDeviceConnection()));
}

std::shared_ptr<deviceContext> DeviceController::findByID(int64_t id) const {
  std::lock_guard lock(devices_mu_);
  for (const auto& [mac, dc] : devices) {
    std::lock_guard dlock(dc->mu);
    if (dc->deviceInfo.ID == id) return dc;
  }
  return nullptr;
}

Task<void> DeviceController::RemoveDevice(int64_t id) {
  auto guard = co_await lock_.Lock();
  std::shared_ptr<deviceContext> dc = findByID(id);
  if (!dc) {
    LOG_ERRORLN("Device with ID", id, "not found");
    co_return;
  }
  dc->ctx.Cancel();
  co_await dc->wg->Wait();
  std::lock_guard lock(devices_mu_);
  std::erase_if(devices, [&](const auto& entry) { return entry.second == dc; });
}

Task<bool> DeviceController::isDeviceAvailable(std::shared_ptr<deviceContext> dc) {
  database::Device info;
  std::shared_ptr<device::Device> api;
  {
    std::lock_guard lock(dc->mu);
    info = dc->deviceInfo;
    api = dc->deviceAPI;
  }
  if (!api) co_return false;
  auto mac = co_await api->GetMacAddress();
  if (!mac) {
    LOG_ERRORF("Failed to get MAC address for device with ID %d: %v\n", info.ID, mac.error());
    co_return false;
  }
  auto reported = scanner::NormalizeMAC(*mac);
  if (!reported) {
    LOG_ERRORF("Failed to parse MAC address for device with ID %d mac %s: %v\n", info.ID, *mac,
               reported.error());
    co_return false;
  }
  auto stored = scanner::NormalizeMAC(info.MacAddress);
  if (!stored) {
    LOG_ERRORF("Failed to parse MAC address for device with ID %d mac %s: %v\n", info.ID,
               info.MacAddress, stored.error());
    co_return false;
  }
  if (*reported == *stored) co_return true;
  LOG_ERRORF("MAC address for device with ID %d has changed from %s to %s\n", info.ID,
             info.MacAddress, *mac);
  co_return false;
}

Task<void> DeviceController::restartDevice(std::string mac) {
  LOG_INFOF("Restarting device 1 Mac: %s\n", mac);
  auto guard = co_await lock_.Lock();
  std::shared_ptr<deviceContext> dc;
  {
    std::lock_guard lock(devices_mu_);
    auto it = devices.find(mac);
    if (it == devices.end()) co_return;
    dc = it->second;
  }
  database::Device info;
  {
    std::lock_guard dlock(dc->mu);
    info = dc->deviceInfo;
  }
  // A record that cannot be read again: carry on with the one held, so a passing store error
  // does not leave the miner stopped.
  const int64_t id = info.ID;
  if (auto fresh = co_await util::OffLoop([&id] { return database::GetDevice(id); }); !fresh) {
    LOG_ERROR("error GetDevice in database:", fresh.error());
  } else {
    info = *fresh;
  }
  std::optional<std::pair<std::string, std::string>> unsaved;
  {
    std::lock_guard dlock(dc->mu);
    unsaved = dc->unsavedCredentials;
  }
  bool nowStored = false;
  if (unsaved) {
    auto stored = co_await util::OffLoop([&id, &unsaved] {
      return database::ChangeDevicePassword(id, unsaved->first, unsaved->second);
    });
    nowStored = stored.has_value();
    if (nowStored) {
      LOG_INFOF("Device with ID %d: the changed password is stored now\n", id);
    } else {
      LOG_ERRORF("Device with ID %d: the changed password is still not stored: %v\n", id,
                 stored.error());
    }
    info.User = unsaved->first;
    info.Password = unsaved->second;
  }
  {
    std::lock_guard dlock(dc->mu);
    if (nowStored && dc->unsavedCredentials == unsaved) dc->unsavedCredentials.reset();
    dc->deviceInfo = info;
  }
  LOG_INFOF("Restarting device 2 Mac: with ID %d with Ip: %s\n", info.ID, info.IP);
  dc->ctx.Cancel();
  LOG_INFOF("Restarting device 3 with ID %d with Ip: %s\n", info.ID, info.IP);
  co_await dc->wg->Wait();
  LOG_INFOF("Restarting device 4 with ID %d with Ip: %s\n", info.ID, info.IP);
  dc->ctx = util::CancelToken();
  dc->wg = std::make_shared<util::AsyncWaitGroup>();
  auto api = co_await buildDevice(info);
  if (!api) {
    LOG_ERROR("create NewDevice api  error:", api.error());
    {
      std::lock_guard dlock(dc->mu);
      dc->deviceAPI = nullptr;
    }
    retryDeviceConnection(dc);
    co_return;
  }
  {
    std::lock_guard dlock(dc->mu);
    dc->deviceAPI = *api;
  }
  startRoutines(dc);
  LOG_INFOF("Device with ID %d with MAC: %s has been restarted\n", info.ID, mac);
}

Task<Status> DeviceController::RestartDeviceByID(int64_t id) {
  std::string mac;
  {
    auto guard = co_await lock_.Lock();
    if (auto dc = findByID(id)) {
      std::lock_guard lock(devices_mu_);
      for (const auto& [key, held] : devices) {
        if (held == dc) mac = key;
      }
    }
  }
  if (mac.empty()) co_return Fail("MacAddress not fount");
  co_await restartDevice(mac);
  co_return Ok();
}

void DeviceController::Close() {
  util::BlockOn([](DeviceController& self) -> Task<void> {
    // Set before the lock: an add holding it now has its miner in the map, cancelled below.
    self.closed_ = true;
    auto guard = co_await self.lock_.Lock();
    std::lock_guard lock(self.devices_mu_);
    for (auto& [mac, dc] : self.devices) dc->ctx.Cancel();
  }(*this));
}

std::vector<database::Device> DeviceController::Devices() const {
  std::lock_guard lock(devices_mu_);
  std::vector<database::Device> out;
  for (const auto& [mac, dc] : devices) {
    std::lock_guard dlock(dc->mu);
    out.push_back(dc->deviceInfo);
  }
  return out;
}

int DeviceController::RunningRoutines(int64_t id) const {
  auto dc = findByID(id);
  return dc ? dc->wg->Count() : -1;
}

size_t DeviceController::CountRunning(int routines) const {
  std::lock_guard lock(devices_mu_);
  return static_cast<size_t>(std::count_if(devices.begin(), devices.end(), [&](const auto& entry) {
    return entry.second->wg->Count() == routines;
  }));
}

bool DeviceController::HasWrapper(int64_t id) const {
  auto dc = findByID(id);
  if (!dc) return false;
  std::lock_guard dlock(dc->mu);
  return dc->deviceAPI != nullptr;
}

std::shared_ptr<DeviceController> newController() {
  auto cfg = database::GetConfig();
  if (!cfg) {
    LOG_ERROR("database.GetConfig return err:", cfg.error());
    throw util::Fault(cfg.error().message());
  }
  return std::make_shared<DeviceController>(*cfg);
}

void InitBaseController() {
  SetControllerObj(newController());
}

void InitBaseController(const database::Config& cfg) {
  SetControllerObj(std::make_shared<DeviceController>(cfg));
}

void SetControllerObj(std::shared_ptr<DeviceController> c) {
  std::lock_guard lock(g_mu);
  g_current = std::move(c);
}

std::shared_ptr<DeviceController> ControllerObj() {
  std::lock_guard lock(g_mu);
  return g_current;
}

bool ReleaseController(std::chrono::milliseconds limit) {
  std::weak_ptr<DeviceController> old;
  {
    std::lock_guard lock(g_mu);
    old = g_current;
    g_current.reset();
  }
  if (old.expired()) return true;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + limit;
  while (!old.expired()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      LOG_WARNF("the previous controller's routines are still ending after %d ms; going on",
                limit.count());
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  LOG_INFOF("previous controller released in %d ms", took.count());
  return true;
}

}  // namespace velmora::controller
