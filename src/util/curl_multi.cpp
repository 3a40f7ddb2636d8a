#include "util/curl_multi.hpp"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/http_client.hpp"

namespace velmora::util {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Called once with the transfer's outcome; resumes the waiting coroutine on its own executor.
class Completion {
 public:
  virtual ~Completion() = default;
  virtual void Post(int code) = 0;
};

template <class Handler>
class HandlerCompletion final : public Completion {
 public:
  HandlerCompletion(Handler handler, asio::io_context& io)
      : handler_(std::move(handler)),
        work_(asio::make_work_guard(asio::get_associated_executor(handler_, io.get_executor()))) {}

  void Post(int code) override {
    auto ex = work_.get_executor();
    asio::post(ex, [handler = std::move(handler_), code]() mutable { std::move(handler)(code); });
    work_.reset();
  }

 private:
  Handler handler_;
  asio::executor_work_guard<asio::associated_executor_t<Handler, asio::io_context::executor_type>>
      work_;
};

// A descriptor the loop watches for libcurl. Those libcurl opened through us are ours to close;
// any other (the threaded resolver's wake-up pipe) is only watched and handed back.
struct Watched {
  Watched(asio::io_context& io, curl_socket_t fd, bool owned) : desc(io), fd(fd), owned(owned) {}
  asio::posix::stream_descriptor desc;
  curl_socket_t fd;
  bool owned;
  int want = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits libcurl asked for
  bool reading = false;
  bool writing = false;
  bool gone = false;  // closed or handed back: late wake-ups are ignored
};

// The socket descriptors open in this process.
std::set<int> OpenSockets() {
  std::set<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (dirent* e = ::readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    struct stat st {};
    if (e->d_name[0] != '.' && fd != ::dirfd(dir) && ::fstat(fd, &st) == 0 &&
        S_ISSOCK(st.st_mode)) {
      fds.insert(fd);
    }
  }
  ::closedir(dir);
  return fds;
}

// libcurl makes a socket pair of its own with the multi handle (to wake a waiting poll) and does
// not mark it close-on-exec; the sockets that appeared meanwhile are marked here, so that no child
// process inherits them.
CURLM* NewMulti() {
  const std::set<int> before = OpenSockets();
  CURLM* multi = curl_multi_init();
  for (int fd : OpenSockets()) {
    if (before.contains(fd)) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  return multi;
}

}  // namespace

struct CurlMulti::Impl final : asio::io_context::service {
  static asio::io_context::id id;

  // One running transfer: its easy handle and the coroutine waiting for it.
  struct Transfer {
    CURL* easy = nullptr;
    std::unique_ptr<Completion> completion;
  };

  // Cancellation from the waiting coroutine's slot; may come from any thread.
  struct CancelTransfer {
    Impl* impl;
    std::weak_ptr<Transfer> transfer;
    void operator()(asio::cancellation_type type) const {
      constexpr auto kHandled = asio::cancellation_type::terminal |
                                asio::cancellation_type::partial | asio::cancellation_type::total;
      if ((type & kHandled) == asio::cancellation_type::none) return;
      asio::post(impl->strand, [impl = impl, w = transfer] {
        if (std::shared_ptr<Transfer> t = w.lock()) impl->Abort(t);
      });
    }
  };

  explicit Impl(asio::io_context& io)
      : asio::io_context::service(io), io(io), strand(asio::make_strand(io)), timer(io) {
    (void)InitCurlGlobal();
    multi = NewMulti();
    if (multi != nullptr) {
      curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::OnSocket);
      curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
      curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::OnTimer);
      curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
      SetCacheSize(cache_size.load());
    }
  }

  ~Impl() override { Close(); }

  void shutdown() override { Close(); }

  // Removes every transfer (destroying the coroutines that wait for them), then closes every
  // connection. Runs with the loop stopped.
  void Close() {
    if (multi == nullptr) return;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> running;
    running.swap(transfers);
    for (auto& [easy, t] : running) curl_multi_remove_handle(multi, easy);
    running.clear();
    transfer_count = 0;
    due.reset();
    timer.cancel();
    curl_multi_cleanup(multi);  // closes the cached connections through OnClose
    multi = nullptr;
    for (auto& [fd, w] : sockets) Forget(*w);
    sockets.clear();
  }

  template <class Handler>
  void Start(Handler handler, CURL* easy) {
    auto t = std::make_shared<Transfer>();
    t->easy = easy;
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected())
      slot.template emplace<CancelTransfer>(CancelTransfer{this, std::weak_ptr(t)});
    t->completion = std::make_unique<HandlerCompletion<Handler>>(std::move(handler), io);
    asio::post(strand, [this, t] { Add(t); });
  }

  void Add(const std::shared_ptr<Transfer>& t) {
    curl_easy_setopt(t->easy, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(t->easy, CURLOPT_OPENSOCKETFUNCTION, &Impl::OnOpen);
    curl_easy_setopt(t->easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(t->easy, CURLOPT_CLOSESOCKETFUNCTION, &Impl::OnClose);
    curl_easy_setopt(t->easy, CURLOPT_CLOSESOCKETDATA, this);
    if (multi == nullptr || curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
      t->completion->Post(CURLE_FAILED_INIT);
      return;
    }
    transfers.emplace(t->easy, t);
    ++transfer_count;
  }

  void Abort(const std::shared_ptr<Transfer>& t) {
    auto it = transfers.find(t->easy);
    if (it == transfers.end() || it->second != t) return;  // already over
    transfers.erase(it);
    --transfer_count;
    curl_multi_remove_handle(multi, t->easy);
    t->completion->Post(kCanceled);
  }

  // Hands every finished transfer back to its coroutine.
  void Reap() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const CURLcode rc = msg->data.result;
      curl_multi_remove_handle(multi, easy);  // invalidates msg
      auto it = transfers.find(easy);
      if (it == transfers.end()) continue;
      std::shared_ptr<Transfer> t = std::move(it->second);
      transfers.erase(it);
      --transfer_count;
      t->completion->Post(rc);
    }
  }

  void Act(curl_socket_t fd, int events) {
    if (multi == nullptr) return;
    int running = 0;
    curl_multi_socket_action(multi, fd, events, &running);
    Reap();
  }

  // Starts the waits libcurl asked for that are not pending yet.
  void Arm(const std::shared_ptr<Watched>& w) {
    if ((w->want & CURL_POLL_IN) != 0 && !w->reading) Wait(w, true);
    if ((w->want & CURL_POLL_OUT) != 0 && !w->writing) Wait(w, false);
  }

  void Wait(const std::shared_ptr<Watched>& w, bool read) {
    (read ? w->reading : w->writing) = true;
    w->desc.async_wait(read ? asio::posix::stream_descriptor::wait_read
                            : asio::posix::stream_descriptor::wait_write,
                       asio::bind_executor(strand, [this, w, read](const error_code& ec) {
                         (read ? w->reading : w->writing) = false;
                         Ready(w, ec, read ? CURL_POLL_IN : CURL_POLL_OUT,
                               read ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
                       }));
  }

  void Ready(const std::shared_ptr<Watched>& w, const error_code& ec, int poll, int select) {
    if (w->gone) return;
    if (ec == asio::error::operation_aborted) {
      Arm(w);
      return;
    }
    // A wait libcurl no longer wants (the connection went idle) ends here.
    if ((w->want & poll) == 0) return;
    Act(w->fd, ec ? CURL_CSELECT_ERR : select);
    if (!w->gone) Arm(w);
  }

  // Cancels the waits and releases or closes the descriptor.
  static void Forget(Watched& w) {
    w.gone = true;
    w.want = 0;
    error_code ec;
    if (w.owned) {
      w.desc.close(ec);
    } else {
      (void)w.desc.release();
    }
  }

  void SetCacheSize(std::size_t size) {
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(size));
  }

  static int OnSocket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* self = static_cast<Impl*>(user);
    auto it = self->sockets.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it == self->sockets.end()) return 0;
      it->second->want = 0;
      if (!it->second->owned) {
        // libcurl closes it right after: stop watching now, while the number is still its own.
        Forget(*it->second);
        self->sockets.erase(it);
      }
      return 0;
    }
    std::shared_ptr<Watched> w;
    if (it != self->sockets.end()) {
      w = it->second;
    } else {
      w = std::make_shared<Watched>(self->io, fd, false);
      error_code ec;
      w->desc.assign(fd, ec);
      if (ec) return -1;
      self->sockets.emplace(fd, w);
    }
    w->want = what;
    self->Arm(w);
    return 0;
  }

  // libcurl asks for one time-out at a time, and changes it several times per transfer. Setting
  // the loop's timer is a system call each time, so the timer is moved only when the new time-out
  // comes sooner than the pending wait; a wait that ends early just waits again.
  static int OnTimer(CURLM*, long timeout_ms, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (timeout_ms < 0) {
      self->due.reset();
      return 0;
    }
    const auto now = std::chrono::steady_clock::now();
    self->due = now + std::chrono::milliseconds(timeout_ms);
    if (timeout_ms == 0) {
      // "As soon as possible"; libcurl must not be called back from inside this callback.
      asio::post(self->strand, [self] { self->OnDue(); });
    } else if (!self->timer_waiting || *self->due < self->timer_at) {
      self->WaitForDue();
    }
    return 0;
  }

  void WaitForDue() {
    timer_at = *due;
    timer_waiting = true;
    timer.expires_at(timer_at);  // ends a pending wait with operation_aborted
    timer.async_wait(asio::bind_executor(strand, [this](const error_code& ec) {
      if (ec == asio::error::operation_aborted) return;  // a newer wait replaced this one
      timer_waiting = false;
      OnDue();
    }));
  }

  void OnDue() {
    if (!due) return;
    if (std::chrono::steady_clock::now() < *due) {
      if (!timer_waiting) WaitForDue();
      return;
    }
    due.reset();
    Act(CURL_SOCKET_TIMEOUT, 0);
  }

  // Opens the connection's socket close-on-exec, so that no child process inherits it.
  static curl_socket_t OnOpen(void* user, curlsocktype purpose, curl_sockaddr* address) {
    auto* self = static_cast<Impl*>(user);
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    if (auto stale = self->sockets.find(fd); stale != self->sockets.end()) {
      // A watched number that was closed behind our back; drop it before the new one registers.
      Forget(*stale->second);
      self->sockets.erase(stale);
    }
    auto w = std::make_shared<Watched>(self->io, fd, true);
    error_code ec;
    w->desc.assign(fd, ec);
    if (ec) {
      ::close(fd);
      return CURL_SOCKET_BAD;
    }
    self->sockets.emplace(fd, std::move(w));
    ++self->open_count;
    ++self->opened_count;
    return fd;
  }

  static int OnClose(void* user, curl_socket_t fd) {
    auto* self = static_cast<Impl*>(user);
    auto it = self->sockets.find(fd);
    if (it == self->sockets.end() || !it->second->owned) return ::close(fd);
    std::shared_ptr<Watched> w = std::move(it->second);
    self->sockets.erase(it);
    Forget(*w);
    --self->open_count;
    return 0;
  }

  asio::io_context& io;
  asio::strand<asio::io_context::executor_type> strand;
  // libcurl's time-out; these four are used on the strand only.
  asio::steady_timer timer;
  std::optional<std::chrono::steady_clock::time_point> due;  // when libcurl wants to be called
  std::chrono::steady_clock::time_point timer_at;            // when the pending wait ends
  bool timer_waiting = false;
  CURLM* multi = nullptr;
  // Both maps are used on the strand only (or with the loop stopped).
  std::unordered_map<curl_socket_t, std::shared_ptr<Watched>> sockets;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers;
  std::atomic<std::size_t> cache_size{DefaultConnectionCacheSize()};
  std::atomic<std::size_t> transfer_count{0};
  std::atomic<std::size_t> open_count{0};
  std::atomic<std::size_t> opened_count{0};
  CurlMulti facade{*this};
};

asio::io_context::id CurlMulti::Impl::id;

CurlMulti& CurlMulti::Of(asio::io_context& io) {
  return asio::use_service<Impl>(io).facade;
}

Task<int> CurlMulti::Perform(void* easy) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(int)>(
      [](auto handler, Impl* impl, CURL* h) { impl->Start(std::move(handler), h); },
      asio::use_awaitable, &impl_, static_cast<CURL*>(easy));
}

void CurlMulti::SetConnectionCacheSize(std::size_t size) {
  impl_.cache_size = size;
  asio::post(impl_.strand, [impl = &impl_, size] {
    if (impl->multi != nullptr) impl->SetCacheSize(size);
  });
}

std::size_t CurlMulti::connection_cache_size() const {
  return impl_.cache_size;
}

std::size_t CurlMulti::DefaultConnectionCacheSize() {
  rlimit limit{};
  std::size_t descriptors = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    descriptors = static_cast<std::size_t>(limit.rlim_cur);
  }
  return std::clamp<std::size_t>(descriptors / 4, 16, 1024);
}

std::size_t CurlMulti::transfers() const {
  return impl_.transfer_count;
}

std::size_t CurlMulti::connections() const {
  return impl_.open_count;
}

std::size_t CurlMulti::connections_opened() const {
  return impl_.opened_count;
}

}  // namespace velmora::util
