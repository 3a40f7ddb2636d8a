#pragma once
// A suspended coroutine's completion handler kept for later, for the few units that build their
// own awaitable operations (clock, async lock, wait group). Includes Asio: keep it out of headers
// that others include.

#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>

namespace velmora::util {

// Resumes the coroutine it was made for exactly once, with a value, on that coroutine's own
// executor (never inline on the thread that fires it).
template <class... Args>
class Wakeup {
 public:
  template <class Handler>
  explicit Wakeup(Handler&& handler) {
    auto shared = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
    resume_ = [shared](Args... args) {
      auto ex = boost::asio::get_associated_executor(*shared);
      boost::asio::post(ex, [shared, args...]() mutable { std::move (*shared)(args...); });
    };
  }

  // Resumes the coroutine unless that already happened; true when this call did it.
  bool Fire(Args... args) {
    std::function<void(Args...)> resume;
    {
      std::lock_guard lock(mu_);
      if (!resume_) return false;
      resume.swap(resume_);
    }
    resume(args...);
    return true;
  }

 private:
  std::mutex mu_;
  std::function<void(Args...)> resume_;
};

}  // namespace velmora::util
