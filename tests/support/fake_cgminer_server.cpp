#include "support/fake_cgminer_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace velmora::testing {
namespace {

int ListenLoopback(int backlog, int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, backlog) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// True when the request bytes so far make one complete JSON value.
bool CompleteRequest(const std::string& data) {
  return nlohmann::json::accept(data);
}

}  // namespace

FakeCgminerServer::FakeCgminerServer() {
  listen_fd_ = ListenLoopback(64, &port_);
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FakeCgminerServer::~FakeCgminerServer() {
  Stop();
  if (stop_pipe_[0] >= 0) ::close(stop_pipe_[0]);
  if (stop_pipe_[1] >= 0) ::close(stop_pipe_[1]);
}

void FakeCgminerServer::Push(ScriptedReply reply) {
  std::lock_guard lock(mu_);
  replies_.push_back(std::move(reply));
}

std::vector<std::string> FakeCgminerServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool FakeCgminerServer::WaitHandled(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return handled_ >= n; });
}

void FakeCgminerServer::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  char c = 'x';
  ssize_t ignored = ::write(stop_pipe_[1], &c, 1);
  (void)ignored;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  ::close(listen_fd_);
  listen_fd_ = -1;
}

bool FakeCgminerServer::Pause(std::chrono::milliseconds d) const {
  pollfd p{stop_pipe_[0], POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(d.count())) == 0;
}

void FakeCgminerServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ScriptedReply reply;
    bool have = false;
    {
      std::lock_guard lock(mu_);
      if (!replies_.empty()) {
        reply = std::move(replies_.front());
        replies_.pop_front();
        have = true;
      }
    }
    if (!have) {
      reply.wait_for_request = false;
    }
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, fd, r = std::move(reply)]() mutable { Serve(fd, std::move(r)); });
  }
}

void FakeCgminerServer::Serve(int fd, ScriptedReply reply) {
  auto finish = [&] {
    std::lock_guard lock(mu_);
    ++handled_;
    cv_.notify_all();
  };

  if (reply.wait_for_request) {
    // The client writes no terminator: the request ends where its JSON value is complete.
    std::string request;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!CompleteRequest(request) && std::chrono::steady_clock::now() < give_up) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (::poll(fds, 2, 100) < 0 && errno != EINTR) break;
      if (fds[1].revents) break;
      if (!(fds[0].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    std::lock_guard lock(mu_);
    requests_.push_back(request);
  }

  bool running = reply.delay.count() == 0 || Pause(reply.delay);
  const std::string& data = reply.bytes;
  size_t chunk = reply.chunk_size > 0 ? reply.chunk_size : data.size();
  for (size_t off = 0; running && off < data.size();) {
    size_t n = std::min(chunk, data.size() - off);
    size_t sent = 0;
    while (sent < n) {
      pollfd fds[2] = {{fd, POLLOUT, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
        running = false;
        break;
      }
      if (fds[1].revents || (fds[0].revents & (POLLERR | POLLHUP))) {
        running = false;
        break;
      }
      ssize_t w = ::send(fd, data.data() + off + sent, n - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        running = false;
        break;
      }
      sent += static_cast<size_t>(w);
    }
    off += sent;
    if (running && off < data.size() && reply.chunk_delay.count() > 0)
      running = Pause(reply.chunk_delay);
  }

  if (reply.end == ScriptedReply::End::kReset) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  } else if (reply.end == ScriptedReply::End::kHold && running) {
    // Hold until the client hangs up or the server stops.
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents) break;
      if (fds[0].revents) {
        char buf[256];
        if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
      }
    }
  }
  ::close(fd);
  finish();
}

FullBacklogListener::FullBacklogListener() {
  listen_fd_ = ListenLoopback(0, &port_);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  // Connect until a handshake no longer completes: from then on the kernel drops further SYNs.
  for (int i = 0; i < 16; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    fillers_.push_back(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) continue;
    if (errno != EINPROGRESS) return;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 200) == 0) {
      ready_ = true;
      return;
    }
  }
}

FullBacklogListener::~FullBacklogListener() {
  for (int fd : fillers_) ::close(fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

int UnusedLoopbackPort() {
  int port = 0;
  int fd = ListenLoopback(1, &port);
  ::close(fd);
  return port;
}

}  // namespace velmora::testing
