#include "util/clock.hpp"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/wakeup.hpp"

namespace velmora::util {
namespace {

namespace asio = boost::asio;

// The token's callback, forgotten when the sleep ends first.
class CancelHook {
 public:
  CancelHook(const CancelToken* token, std::function<void()> fn) : token_(token) {
    if (token_ != nullptr) handle_ = token_->OnCancel(std::move(fn));
  }
  ~CancelHook() {
    if (token_ != nullptr && handle_ != 0) token_->Forget(handle_);
  }
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;

 private:
  const CancelToken* token_;
  uint64_t handle_ = 0;
};

// A timer on a strand of its own, so that a cancellation from any thread is serialised with the
// wait it cancels.
struct SteadySleep : std::enable_shared_from_this<SteadySleep> {
  using Strand = asio::strand<asio::any_io_executor>;
  SteadySleep(const asio::any_io_executor& ex, Clock::TimePoint deadline)
      : strand(asio::make_strand(ex)), timer(strand, deadline) {}

  Strand strand;
  asio::steady_timer timer;
  bool cancelled = false;  // on the strand
  std::optional<Wakeup<bool>> wakeup;

  void Start() {
    asio::dispatch(strand, [self = shared_from_this()] {
      if (self->cancelled) {
        self->wakeup->Fire(false);
        return;
      }
      self->timer.async_wait(asio::bind_executor(
          self->strand, [self](const boost::system::error_code& ec) { self->wakeup->Fire(!ec); }));
    });
  }

  void Cancel() {
    asio::post(strand, [self = shared_from_this()] {
      self->cancelled = true;
      self->timer.cancel();
    });
  }
};

class SteadyClock final : public Clock {
 public:
  [[nodiscard]] TimePoint Now() const override { return std::chrono::steady_clock::now(); }

  [[nodiscard]] Task<bool> SleepUntil(TimePoint deadline, const CancelToken* token) override {
    if (token != nullptr && token->Cancelled()) co_return false;
    const auto ex = co_await asio::this_coro::executor;
    auto sleep = std::make_shared<SteadySleep>(ex, deadline);
    CancelHook hook(token, [sleep] { sleep->Cancel(); });
    // Named: g++ 12 destroys a capturing lambda temporary of a co_await expression twice.
    auto start = [sleep](auto handler) {
      sleep->wakeup.emplace(std::move(handler));
      sleep->Start();
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
        std::move(start), asio::use_awaitable);
  }
};

}  // namespace

Clock& Clock::Steady() {
  static SteadyClock clock;
  return clock;
}

struct ManualClock::State {
  mutable std::mutex mu;
  TimePoint now{std::chrono::hours(24)};
  uint64_t next_id = 1;
  std::map<std::pair<TimePoint, uint64_t>, std::shared_ptr<Wakeup<bool>>> sleepers;
};

ManualClock::ManualClock() : state_(std::make_shared<State>()) {}
ManualClock::~ManualClock() = default;

Clock::TimePoint ManualClock::Now() const {
  std::lock_guard lock(state_->mu);
  return state_->now;
}

Task<bool> ManualClock::SleepUntil(TimePoint deadline, const CancelToken* token) {
  if (token != nullptr && token->Cancelled()) co_return false;
  std::pair<TimePoint, uint64_t> key;
  {
    std::lock_guard lock(state_->mu);
    if (deadline <= state_->now) co_return true;
    key = {deadline, state_->next_id++};
  }
  std::weak_ptr<State> weak = state_;
  auto cancel = [weak, key] {
    auto state = weak.lock();
    if (!state) return;
    std::shared_ptr<Wakeup<bool>> w;
    {
      std::lock_guard lock(state->mu);
      auto it = state->sleepers.find(key);
      if (it == state->sleepers.end()) return;
      w = std::move(it->second);
      state->sleepers.erase(it);
    }
    w->Fire(false);
  };
  // The hook lives in the frame, so it is registered only once the sleeper is queued.
  std::optional<CancelHook> hook;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [&](auto handler) {
        auto w = std::make_shared<Wakeup<bool>>(std::move(handler));
        {
          std::lock_guard lock(state_->mu);
          state_->sleepers.emplace(key, w);
        }
        hook.emplace(token, cancel);
      },
      asio::use_awaitable);
}

void ManualClock::Advance(Duration d) {
  std::vector<std::shared_ptr<Wakeup<bool>>> due;
  {
    std::lock_guard lock(state_->mu);
    state_->now += d;
    auto end = state_->sleepers.upper_bound({state_->now, UINT64_MAX});
    for (auto it = state_->sleepers.begin(); it != end; ++it) due.push_back(std::move(it->second));
    state_->sleepers.erase(state_->sleepers.begin(), end);
  }
  for (auto& w : due) w->Fire(true);
}

size_t ManualClock::Sleepers() const {
  std::lock_guard lock(state_->mu);
  return state_->sleepers.size();
}

Clock::TimePoint ManualClock::NextDeadline() const {
  std::lock_guard lock(state_->mu);
  if (state_->sleepers.empty()) return TimePoint::max();
  return state_->sleepers.begin()->first.first;
}

Ticker::Ticker(Clock::TimePoint start, Clock::Duration period)
    : next_(start + (period.count() > 0 ? period : Clock::Duration(1))),
      period_(period.count() > 0 ? period : Clock::Duration(1)) {}

Clock::TimePoint Ticker::Next(Clock::TimePoint now) {
  while (next_ <= now) next_ += period_;
  return next_;
}

}  // namespace velmora::util
