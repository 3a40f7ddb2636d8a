#include "scanner/arp_table.hpp"

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "scanner/sys_text.hpp"
#include "scanner/utils.hpp"

namespace velmora::scanner {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// A run this long past its time-out is taken as lost (its event loop stopped under it), and the
// next lookup starts another instead of waiting for ever.
constexpr std::chrono::seconds kLostRunGrace{1};

Result<std::string> MacOf(const std::string& ip, const Result<std::string>& table) {
  if (!table) return Fail(table.error());
  detail::PrintLine("outputString: " + ArpLinesHolding(ip, *table));
  return MacFromArpOutput(ip, *table);
}

Result<std::vector<std::string>> AddressesOf(const std::string& mac,
                                             const Result<std::string>& table) {
  if (!table) return Fail(table.error());
  detail::PrintLine("outputString: " + *table);
  return IPsFromArpOutput(mac, *table);
}

}  // namespace

struct ArpTable::State {
  using Waiter = std::function<void(const Reading&)>;

  State(Command c, std::chrono::nanoseconds l, std::chrono::nanoseconds t)
      : command(std::move(c)), lifetime(l), timeout(t) {}

  [[nodiscard]] bool FreshLocked(Clock::time_point now) const {
    return last && now - last_at < lifetime;
  }
  // No run is going on, or the one going on is lost.
  [[nodiscard]] bool NeedRunLocked(Clock::time_point now) const {
    return !running || now - running_since > timeout + kLostRunGrace;
  }
  uint64_t StartLocked(Clock::time_point now) {
    running = true;
    running_since = now;
    return ++started;
  }

  // Keeps the result of run `run` as the last reading and hands it to everyone waiting.
  Reading Publish(uint64_t run, Result<std::string> result) {
    auto reading = std::make_shared<const Result<std::string>>(std::move(result));
    std::vector<Waiter> ready;
    {
      std::lock_guard lock(mu);
      last = reading;
      last_at = Clock::now();
      ++published;
      if (run == started) running = false;
      ready.swap(waiters);
    }
    cv.notify_all();
    for (auto& w : ready) w(reading);
    return reading;
  }

  const Command command;
  const std::chrono::nanoseconds lifetime;
  const std::chrono::nanoseconds timeout;

  std::mutex mu;
  std::condition_variable cv;  // blocking callers wait here for `published` to move
  Reading last;                // null until a first run ends
  Clock::time_point last_at;
  uint64_t published = 0;
  uint64_t started = 0;
  bool running = false;
  Clock::time_point running_since;
  std::vector<Waiter> waiters;  // coroutines waiting for the run going on
};

ArpTable::ArpTable(Command command, std::chrono::nanoseconds lifetime,
                   std::chrono::nanoseconds timeout)
    : state_(std::make_shared<State>(std::move(command), lifetime, timeout)) {}

ArpTable::~ArpTable() = default;

uint64_t ArpTable::Runs() const {
  std::lock_guard lock(state_->mu);
  return state_->started;
}

Task<ArpTable::Reading> ArpTable::Take() {
  auto ex = co_await asio::this_coro::executor;
  auto start = [state = state_, ex](auto handler) {
    // The waiting coroutine's executor counts as busy until it is resumed.
    auto resume_on = asio::prefer(asio::get_associated_executor(handler, ex),
                                  asio::execution::outstanding_work.tracked);
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    State::Waiter resume = [shared, resume_on](const Reading& r) {
      asio::post(resume_on, [shared, r] { std::move (*shared)(r); });
    };

    Reading ready;
    uint64_t run = 0;
    {
      std::lock_guard lock(state->mu);
      const auto now = Clock::now();
      if (state->FreshLocked(now)) {
        ready = state->last;
      } else {
        state->waiters.push_back(resume);
        if (state->NeedRunLocked(now)) run = state->StartLocked(now);
      }
    }
    if (ready) return resume(ready);
    if (run == 0) return;
    // The run is a task of its own: a waiter that is cancelled or goes away leaves it to finish
    // for the others.
    asio::co_spawn(ex, RunCommand(state->command, state->timeout),
                   [state, run](std::exception_ptr e, Result<std::string> r) {
                     if (e) r = Fail("reading the ARP table failed");
                     state->Publish(run, std::move(r));
                   });
  };
  // Named rather than a temporary inside the co_await: g++ 12 destroys such temporaries early.
  auto waiting = asio::async_initiate<decltype(asio::use_awaitable), void(Reading)>(
      std::move(start), asio::use_awaitable);
  Reading reading = co_await std::move(waiting);
  co_return reading;
}

ArpTable::Reading ArpTable::TakeBlocking() {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  for (;;) {
    const auto now = Clock::now();
    if (s.FreshLocked(now)) return s.last;
    if (!s.NeedRunLocked(now)) {
      const uint64_t seen = s.published;
      s.cv.wait_until(lock, s.running_since + s.timeout + kLostRunGrace,
                      [&] { return s.published != seen; });
      if (s.published != seen) return s.last;
      continue;
    }
    const uint64_t run = s.StartLocked(now);
    lock.unlock();
    return s.Publish(run, RunCommandOutput(s.command, s.timeout));
  }
}

Task<Result<std::string>> ArpTable::Read() {
  auto reading = co_await Take();
  co_return *reading;
}

Result<std::string> ArpTable::ReadBlocking() {
  return *TakeBlocking();
}

Task<Result<std::string>> ArpTable::MacAddress(std::string ip) {
  const Status ok = CheckArpAddress(ip);
  if (!ok) co_return Fail(ok.error());
  const Reading reading = co_await Take();
  co_return MacOf(ip, *reading);
}

Result<std::string> ArpTable::MacAddressBlocking(const std::string& ip) {
  if (auto ok = CheckArpAddress(ip); !ok) return Fail(ok.error());
  return MacOf(ip, *TakeBlocking());
}

Task<Result<std::vector<std::string>>> ArpTable::FindIPs(std::string mac) {
  detail::PrintLine("find mac: " + mac);
  auto reading = co_await Take();
  co_return AddressesOf(mac, *reading);
}

Result<std::vector<std::string>> ArpTable::FindIPsBlocking(const std::string& mac) {
  detail::PrintLine("find mac: " + mac);
  return AddressesOf(mac, *TakeBlocking());
}

Command ArpListCommand(std::string program) {
  return Command{std::move(program), {"-a", std::string(kArpNumeric)}};
}

ArpTable& SharedArpTable() {
  // Never destroyed: a run may still be finishing on the loop while the process exits.
  static auto* table = new ArpTable(ArpListCommand());
  return *table;
}

Task<Result<std::string>> GetMacAddressAsync(std::string ip) {
  return SharedArpTable().MacAddress(std::move(ip));
}

Task<Result<std::vector<std::string>>> FindIPInNetworkAsync(std::string mac) {
  return SharedArpTable().FindIPs(std::move(mac));
}

}  // namespace velmora::scanner
