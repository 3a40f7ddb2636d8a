#include "controller/controller.hpp"

#include <algorithm>

#include "database/store.hpp"
#include "logger/logger.hpp"
#include "scanner/utils.hpp"
#include "util/event_loop.hpp"
#include "util/fault.hpp"
#include "util/worker_pool.hpp"

namespace velmora::controller {
namespace {

std::mutex g_mu;
std::shared_ptr<DeviceController> g_current;

constexpr std::string_view kPublishPrefix = "public:miners#";
constexpr std::string_view kControlPrefix = "private:miners#";

util::Scheduler& Sched() {
  return util::Scheduler::Default();
}
util::WorkerPool& Pool() {
  return util::WorkerPool::Default();
}

// Next deadline of a ticker started at `start` with `period`: like a ticker whose reader was
// late, ticks that passed while work ran are dropped rather than fired in a burst.
std::chrono::milliseconds UntilNextTick(std::chrono::steady_clock::time_point& next,
                                        std::chrono::milliseconds period) {
  auto now = std::chrono::steady_clock::now();
  if (period.count() <= 0) period = std::chrono::milliseconds(1);
  while (next <= now) next += period;
  return std::chrono::duration_cast<std::chrono::milliseconds>(next - now);
}

}  // namespace

void WaitGroup::Add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
}

void WaitGroup::Done() {
  std::lock_guard lock(mu_);
  if (--count_ <= 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ <= 0; });
}

int WaitGroup::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

// One run of a miner's routines: what they share and keep for their whole life, so a restart
// that replaces the context's token, wait group and wrapper never changes them underneath.
struct DeviceController::Routines : std::enable_shared_from_this<DeviceController::Routines> {
  using Done = std::function<void(Status)>;
  using Clock = std::chrono::steady_clock;

  std::shared_ptr<DeviceController> c;
  std::shared_ptr<deviceContext> dc;
  util::CancelToken ctx;
  std::shared_ptr<WaitGroup> wg;
  std::shared_ptr<device::Device> api;

  database::Device Info() const {
    std::lock_guard lock(dc->mu);
    return dc->deviceInfo;
  }

  // The retry loop shared by the four WithRetry routines.
  void withRetry(std::string name, std::function<void(Done)> inner,
                 std::function<void(const Error&)> logError, std::chrono::milliseconds wait,
                 bool waitCancellable) {
    auto self = shared_from_this();
    if (ctx.Cancelled()) {
      LOG_INFO(name + " defer");
      wg->Done();
      return;
    }
    inner([self, name, inner, logError, wait, waitCancellable](Status st) {
      if (st || self->ctx.Cancelled()) {
        if (!st) logError(st.error());
        self->withRetry(name, inner, logError, wait, waitCancellable);
        return;
      }
      logError(st.error());
      Sched().Sleep(self->ctx, wait, waitCancellable,
                    [self, name, inner, logError, wait, waitCancellable](bool) {
                      self->withRetry(name, inner, logError, wait, waitCancellable);
                    });
    });
  }

  void sendDataRoutineWithRetry() {
    withRetry(
        "sendDataRoutineWithRetry",
        [self = shared_from_this()](Done d) { self->sendDataRoutine(d); },
        [](const Error& e) { LOG_WARN("reload Http error :", e); }, c->timings.HttpRetryWait, true);
  }

  void sendDataRoutine(Done done) {
    auto next = std::make_shared<Clock::time_point>(Clock::now());
    sendDataTick(std::move(done), next);
  }

  void sendDataTick(Done done, std::shared_ptr<Clock::time_point> next) {
    auto self = shared_from_this();
    Sched().Sleep(ctx, UntilNextTick(*next, c->HTTPTimeout), true,
                  [self, done = std::move(done), next](bool cancelled) {
                    if (cancelled) return done(Ok());
                    auto payload = util::BlockOn(self->api->GetPayload());
                    if (!payload) {
                      LOG_INFO("Http Not load all data from device err:", payload.error());
                      return done(Fail(payload.error()));
                    }
                    auto info = self->Info();
                    auto sent = self->c->st->SendState(info.TokenKey, info.ID, *payload);
                    if (!sent) {
                      LOG_INFO("http publish err:", sent.error());
                      return done(Fail(sent.error()));
                    }
                    self->sendDataTick(done, next);
                  });
  }

  void sendSocketRoutineWithRetry() {
    withRetry(
        "sendSocketRoutineWithRetry",
        [self = shared_from_this()](Done d) { self->sendSocketRoutine(d); },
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

  static std::optional<Error> Ended(const ClientEnd& end) {
    std::lock_guard lock(const_cast<std::mutex&>(end.mu));
    if (!end.ended) return std::nullopt;
    return Error("real-time connection closed: " + end.reason);
  }

  void sendSocketRoutine(Done done) {
    auto info = Info();
    std::string channel = std::string(kPublishPrefix) + info.TokenKey;
    auto handler = std::make_shared<transport::PublishHandler>();
    auto client = c->st->NewPublishClient(handler, info.JWToken);
    auto end = WatchEnd(
        client, [handler](const transport::DisconnectEvent& e) { handler->OnDisconnect(e); });
    if (auto st = client->Connect(); !st) {
      LOG_INFO("Failed to connect to WebSocket:", st.error());
      client->Close();
      return done(Fail(st.error()));
    }
    {
      std::lock_guard lock(dc->mu);
      dc->channelURL = channel;
      dc->client = client;
    }
    auto next = std::make_shared<Clock::time_point>(Clock::now());
    sendSocketTick(std::move(done), next, client, end);
  }

  void sendSocketTick(Done done, std::shared_ptr<Clock::time_point> next,
                      std::shared_ptr<transport::RealtimeClient> client,
                      std::shared_ptr<ClientEnd> end) {
    auto self = shared_from_this();
    Sched().Sleep(ctx, UntilNextTick(*next, c->WsWriteTimeout), true,
                  [self, done = std::move(done), next, client, end](bool cancelled) {
                    auto finish = [&](Status st) {
                      client->Close();
                      done(std::move(st));
                    };
                    if (cancelled) return finish(Ok());
                    if (auto gone = Ended(*end)) return finish(Fail(*gone));
                    auto payload = util::BlockOn(self->api->GetPayload());
                    if (!payload) {
                      LOG_INFO("Failed to get payload:", payload.error());
                      return finish(Fail(payload.error()));
                    }
                    std::string channel;
                    {
                      std::lock_guard lock(self->dc->mu);
                      channel = self->dc->channelURL;
                    }
                    if (auto st = client->Publish(channel, *payload); !st) {
                      LOG_INFO("Failed to publish via WebSocket:", st.error());
                      return finish(Fail(st.error()));
                    }
                    self->sendSocketTick(done, next, client, end);
                  });
  }

  void receiveCommandsRoutineWithRetry() {
    withRetry(
        "receiveCommandsRoutineWithRetry",
        [self = shared_from_this()](Done d) { self->receiveCommandsRoutine(d); },
        [](const Error& e) { LOG_INFO("WebSocket error:", e); }, c->timings.SocketRetryWait, false);
  }

  void receiveCommandsRoutine(Done done) {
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
    std::weak_ptr<DeviceController> wc = c;
    handler->Setup = [wc, token = ctx, api = api]() -> Status {
      token.Cancel();
      auto ctl = wc.lock();
      if (!ctl) return Fail("controller is closed");
      return ctl->RestartDeviceByID(api->GetID());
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
    auto client = c->st->NewControlClient(handler, info.JWToken);
    auto end = WatchEnd(
        client, [handler](const transport::DisconnectEvent& e) { handler->OnDisconnect(e); });
    auto finish = [client, done](Status st) {
      client->Close();
      done(std::move(st));
    };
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
      return finish(Fail(st.error()));
    }
    if (auto st = client->Connect(); !st) {
      LOG_INFO("error client connect on listen ", st.error());
      return finish(Fail(st.error()));
    }
    receiveCommandsTick(std::move(finish), handler, client, channel, end);
  }

  void receiveCommandsTick(Done finish, std::shared_ptr<transport::ControlHandler> handler,
                           std::shared_ptr<transport::RealtimeClient> client, std::string channel,
                           std::shared_ptr<ClientEnd> end) {
    auto self = shared_from_this();
    Sched().Sleep(
        ctx, c->timings.CommandCheckPeriod, false,
        [self, finish = std::move(finish), handler, client, channel, end](bool cancelled) {
          if (cancelled) {
            if (auto st = client->Unsubscribe(channel); !st) {
              LOG_INFO("error unsubscribe to listen ", st.error());
              return finish(Fail(st.error()));
            }
            return finish(Ok());
          }
          if (auto gone = Ended(*end)) return finish(Fail(*gone));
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
          self->receiveCommandsTick(finish, handler, client, channel, end);
        });
  }

  void sendPasswordVerificationWithRetry() {
    withRetry(
        "sendPasswordVerificationWithRetry",
        [self = shared_from_this()](Done d) { self->sendPasswordVerification(d); },
        [](const Error& e) { LOG_WARN("Check password error :", e); }, c->timings.PasswordRetryWait,
        true);
  }

  void sendPasswordVerification(Done done) {
    auto next = std::make_shared<Clock::time_point>(Clock::now());
    passwordTick(std::move(done), next);
  }

  void passwordTick(Done done, std::shared_ptr<Clock::time_point> next) {
    auto self = shared_from_this();
    Sched().Sleep(ctx, UntilNextTick(*next, c->PasswordVerificationTimeout), true,
                  [self, done = std::move(done), next](bool cancelled) {
                    if (cancelled) return done(Ok());
                    auto checked = util::BlockOn(self->api->GetCheckPassword());
                    bool value = false;
                    if (!checked) {
                      LOG_INFO("GetCheckPassword return err:", checked.error());
                    } else {
                      value = *checked;
                    }
                    auto info = self->Info();
                    if (value != info.CorrectPassword) {
                      if (auto st = database::ChangeCorrectPassword(info.ID, value); !st) {
                        LOG_INFO("ChangeCorrectPassword return err:", st.error());
                        return done(Fail(st.error()));
                      }
                      {
                        std::lock_guard lock(self->dc->mu);
                        self->dc->deviceInfo.CorrectPassword = value;
                      }
                      LOG_INFO("the password has changed");
                    }
                    self->passwordTick(done, next);
                  });
  }

  // Steps 3.1 to 3.4 of the search: builds a wrapper for `address` and tells whether the miner
  // there carries the stored MAC.
  bool candidateMatches(const database::Device& info, const std::string& address) {
    const auto& conf = c->DatabaseConf;
    auto candidate = util::BlockOn(device::NewDevice(address, info.User, info.Password, info.ID,
                                       conf.TimeoutRequest, conf.TimeoutCacheLog,
                                       conf.WhatsminerDownloadLog, conf.LoadingARP, c->drivers));
    if (!candidate) {
      LOG_ERRORF("Failed to create device API for device with ID %d: %v\n", info.ID,
                 candidate.error());
      return false;
    }
    auto mac = util::BlockOn((*candidate)->GetMacAddress());
    if (!mac) {
      LOG_ERRORF("Failed to get MAC address for device with ID %d: %v\n", info.ID, mac.error());
      return false;
    }
    auto found = scanner::NormalizeMAC(*mac);
    if (!found) {
      LOG_ERRORF("Failed to parse MAC address for device with ID %d mac %s: %v\n", info.ID, *mac,
                 found.error());
      return false;
    }
    auto stored = scanner::NormalizeMAC(info.MacAddress);
    if (!stored || *stored != *found) {
      LOG_ERRORF("MAC address for device with ID %d has changed from %s to %s\n", info.ID,
                 info.MacAddress, *found);
      return false;
    }
    return true;
  }

  void checkDeviceAvailability() {
    auto self = shared_from_this();
    if (ctx.Cancelled()) return availabilityDefer();
    auto wait = [self] {
      Sched().Sleep(self->ctx, self->c->timings.AvailabilityPeriod, true,
                    [self](bool) { self->checkDeviceAvailability(); });
    };
    if (c->isDeviceAvailable(dc)) return wait();
    auto info = Info();
    auto addresses = c->findIPInNetwork(info.MacAddress);
    if (!addresses) {
      LOG_WARNF("Failed to find device with MAC %s on the network: %v\n", info.MacAddress,
                addresses.error());
      return wait();
    }
    for (const auto& address : *addresses) {
      if (ctx.Cancelled()) break;
      if (!candidateMatches(info, address)) continue;
      if (auto st = database::UpdateDeviceIP(info.ID, address); !st) {
        LOG_ERRORF("Failed to update IP for device with ID %d: %v\n", info.ID, st.error());
        continue;
      }
      LOG_INFOF("Device with ID %d with MAC: %s has new IP %s\n", info.ID, info.MacAddress,
                address);
      {
        std::lock_guard lock(dc->mu);
        dc->deviceInfo.IP = address;
      }
      // The restart waits for this routine to end, so it must run in a task of its own.
      Pool().Submit([ctl = c, mac = info.MacAddress] { ctl->restartDevice(mac); });
      return availabilityDefer();
    }
    wait();
  }

  void availabilityDefer() {
    LOG_INFO("checkDeviceAvailability defer");
    wg->Done();
  }

  void retryDeviceConnection() {
    auto next = std::make_shared<Clock::time_point>(Clock::now());
    retryTick(next);
  }

  void retryTick(std::shared_ptr<Clock::time_point> next) {
    auto self = shared_from_this();
    Sched().Sleep(
        ctx, UntilNextTick(*next, c->RetryConnectionTimeout), true, [self, next](bool cancelled) {
          if (cancelled) return;
          auto info = self->Info();
          auto addresses = self->c->findIPInNetwork(info.MacAddress);
          if (addresses) {
            for (const auto& address : *addresses) {
              if (self->ctx.Cancelled()) return;
              if (!self->candidateMatches(info, address)) continue;
              if (auto st = database::UpdateDeviceIP(info.ID, address); !st) {
                LOG_ERRORF("Failed to update IP for device with ID %d: %v\n", info.ID, st.error());
                break;
              }
              {
                std::lock_guard lock(self->dc->mu);
                self->dc->deviceInfo.IP = address;
              }
              self->c->restartDevice(info.MacAddress);
              LOG_INFOF("Device with ID %d with MAC: %s has new IP %s\n", info.ID, info.MacAddress,
                        address);
              return;
            }
          }
          self->retryTick(next);
        });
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
      findIPInNetwork([](const std::string& mac) { return scanner::FindIPInNetwork(mac); }) {}

DeviceController::~DeviceController() = default;

void DeviceController::Run() {
  auto stored = database::GetDevices();
  // Each miner comes up in a task of its own; they queue on the controller lock anyway, so the
  // tasks are chained rather than all parked on the lock at once (one thread, not one per miner).
  auto list = std::make_shared<std::vector<database::Device>>(std::move(stored));
  auto self = shared_from_this();
  auto step = std::make_shared<std::function<void(std::size_t)>>();
  *step = [self, list, wstep = std::weak_ptr(step)](std::size_t i) {
    if (i >= list->size()) return;
    if (auto st = self->addDevice((*list)[i]); !st) LOG_ERROR("Run addDevice error:", st.error());
    if (auto s = wstep.lock()) Pool().Submit([s, i] { (*s)(i + 1); });
  };
  if (!list->empty()) Pool().Submit([step] { (*step)(0); });
}

Status DeviceController::AddDevice(int64_t id) {
  auto device = database::GetDevice(id);
  if (!device) {
    LOG_ERROR("AddDevice database GetDevice", device.error());
    return Fail(device.error());
  }
  if (auto st = addDevice(*device); !st) {
    LOG_ERROR("AddDevice addDevice", st.error());
    return st;
  }
  return Ok();
}

Status DeviceController::addDevice(const database::Device& device) {
  std::lock_guard lock(mu);
  if (devices.count(device.MacAddress) != 0) {
    return Fail(util::Sprintf("device with MAC %s already exists", device.MacAddress));
  }
  auto dc = std::make_shared<deviceContext>();
  dc->deviceInfo = device;
  devices[device.MacAddress] = dc;
  auto api =
      util::BlockOn(device::NewDevice(device.IP, device.User, device.Password, device.ID,
                        DatabaseConf.TimeoutRequest, DatabaseConf.TimeoutCacheLog,
                        DatabaseConf.WhatsminerDownloadLog, DatabaseConf.LoadingARP, drivers));
  if (!api) {
    LOG_ERROR("create NewDevice api  error:", api.error());
    retryDeviceConnection(dc);
    return Fail(api.error());
  }
  dc->deviceAPI = *api;
  startRoutines(dc);
  return Ok();
}

void DeviceController::startRoutines(const std::shared_ptr<deviceContext>& dc) {
  auto r = std::make_shared<Routines>();
  r->c = shared_from_this();
  r->dc = dc;
  r->ctx = dc->ctx;
  r->wg = dc->wg;
  r->api = dc->deviceAPI;
  r->wg->Add(5);
  Pool().Submit([r] { r->sendDataRoutineWithRetry(); });
  Pool().Submit([r] { r->sendSocketRoutineWithRetry(); });
  Pool().Submit([r] { r->receiveCommandsRoutineWithRetry(); });
  Pool().Submit([r] { r->checkDeviceAvailability(); });
  Pool().Submit([r] { r->sendPasswordVerificationWithRetry(); });
}

void DeviceController::retryDeviceConnection(const std::shared_ptr<deviceContext>& dc) {
  auto r = std::make_shared<Routines>();
  r->c = shared_from_this();
  r->dc = dc;
  r->ctx = dc->ctx;
  r->wg = dc->wg;
  r->retryDeviceConnection();
}

void DeviceController::checkDeviceAvailability(const std::shared_ptr<deviceContext>& dc) {
  auto r = std::make_shared<Routines>();
  r->c = shared_from_this();
  r->dc = dc;
  r->ctx = dc->ctx;
  r->wg = dc->wg;
  r->api = dc->deviceAPI;
  r->checkDeviceAvailability();
}

void DeviceController::RemoveDevice(int64_t id) {
  std::lock_guard lock(mu);
  for (auto it = devices.begin(); it != devices.end(); ++it) {
    auto& dc = it->second;
    if (dc->deviceInfo.ID != id) continue;
    dc->ctx.Cancel();
    dc->wg->Wait();
    devices.erase(it);
    return;
  }
  LOG_ERRORLN("Device with ID", id, "not found");
}

bool DeviceController::isDeviceAvailable(const std::shared_ptr<deviceContext>& dc) {
  database::Device info;
  std::shared_ptr<device::Device> api;
  {
    std::lock_guard lock(dc->mu);
    info = dc->deviceInfo;
    api = dc->deviceAPI;
  }
  if (!api) return false;
  auto mac = util::BlockOn(api->GetMacAddress());
  if (!mac) {
    LOG_ERRORF("Failed to get MAC address for device with ID %d: %v\n", info.ID, mac.error());
    return false;
  }
  auto reported = scanner::NormalizeMAC(*mac);
  if (!reported) {
    LOG_ERRORF("Failed to parse MAC address for device with ID %d mac %s: %v\n", info.ID, *mac,
               reported.error());
    return false;
  }
  auto stored = scanner::NormalizeMAC(info.MacAddress);
  if (!stored) {
    LOG_ERRORF("Failed to parse MAC address for device with ID %d mac %s: %v\n", info.ID,
               info.MacAddress, stored.error());
    return false;
  }
  if (*reported == *stored) return true;
  LOG_ERRORF("MAC address for device with ID %d has changed from %s to %s\n", info.ID,
             info.MacAddress, *mac);
  return false;
}

void DeviceController::restartDevice(const std::string& mac) {
  LOG_INFOF("Restarting device 1 Mac: %s\n", mac);
  std::lock_guard lock(mu);
  auto it = devices.find(mac);
  if (it == devices.end()) return;
  auto dc = it->second;
  database::Device info;
  {
    std::lock_guard dlock(dc->mu);
    info = dc->deviceInfo;
  }
  // A record that cannot be read again: carry on with the one held, so a passing store error
  // does not leave the miner stopped.
  if (auto fresh = database::GetDevice(info.ID); !fresh) {
    LOG_ERROR("error GetDevice in database:", fresh.error());
  } else {
    info = *fresh;
    std::lock_guard dlock(dc->mu);
    dc->deviceInfo = info;
  }
  LOG_INFOF("Restarting device 2 Mac: with ID %d with Ip: %s\n", info.ID, info.IP);
  dc->ctx.Cancel();
  LOG_INFOF("Restarting device 3 with ID %d with Ip: %s\n", info.ID, info.IP);
  dc->wg->Wait();
  LOG_INFOF("Restarting device 4 with ID %d with Ip: %s\n", info.ID, info.IP);
  dc->ctx = util::CancelToken();
  dc->wg = std::make_shared<WaitGroup>();
  auto api =
      util::BlockOn(device::NewDevice(info.IP, info.User, info.Password, info.ID, DatabaseConf.TimeoutRequest,
                        DatabaseConf.TimeoutCacheLog, DatabaseConf.WhatsminerDownloadLog,
                        DatabaseConf.LoadingARP, drivers));
  if (!api) {
    LOG_ERROR("create NewDevice api  error:", api.error());
    {
      std::lock_guard dlock(dc->mu);
      dc->deviceAPI = nullptr;
    }
    retryDeviceConnection(dc);
    return;
  }
  {
    std::lock_guard dlock(dc->mu);
    dc->deviceAPI = *api;
  }
  startRoutines(dc);
  LOG_INFOF("Device with ID %d with MAC: %s has been restarted\n", info.ID, mac);
}

Status DeviceController::RestartDeviceByID(int64_t id) {
  std::string mac;
  {
    std::lock_guard lock(mu);
    for (const auto& [key, dc] : devices) {
      if (dc->deviceInfo.ID == id) {
        mac = key;
        break;
      }
    }
  }
  if (mac.empty()) return Fail("MacAddress not fount");
  restartDevice(mac);
  return Ok();
}

void DeviceController::Close() {
  std::lock_guard lock(mu);
  for (auto& [mac, dc] : devices) dc->ctx.Cancel();
}

std::vector<database::Device> DeviceController::Devices() const {
  std::lock_guard lock(mu);
  std::vector<database::Device> out;
  for (const auto& [mac, dc] : devices) {
    std::lock_guard dlock(dc->mu);
    out.push_back(dc->deviceInfo);
  }
  return out;
}

int DeviceController::RunningRoutines(int64_t id) const {
  std::lock_guard lock(mu);
  for (const auto& [mac, dc] : devices) {
    if (dc->deviceInfo.ID == id) return dc->wg->Count();
  }
  return -1;
}

bool DeviceController::HasWrapper(int64_t id) const {
  std::lock_guard lock(mu);
  for (const auto& [mac, dc] : devices) {
    if (dc->deviceInfo.ID != id) continue;
    std::lock_guard dlock(dc->mu);
    return dc->deviceAPI != nullptr;
  }
  return false;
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

void SetControllerObj(std::shared_ptr<DeviceController> c) {
  std::lock_guard lock(g_mu);
  g_current = std::move(c);
}

std::shared_ptr<DeviceController> ControllerObj() {
  std::lock_guard lock(g_mu);
  return g_current;
}

}  // namespace velmora::controller
