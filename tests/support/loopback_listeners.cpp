#include "support/loopback_listeners.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace velmora::testing {

LoopbackListeners::LoopbackListeners(std::vector<std::string> ips, int preferred_port)
    : ips_(std::move(ips)) {
  bool bound = BindAll(preferred_port);
  // Another run may hold the preferred port: take an ephemeral port from the first address and
  // try it on the others.
  for (int attempt = 0; !bound && attempt < 20; ++attempt) bound = BindAll(0);
  if (!bound) {
    ADD_FAILURE() << "cannot bind the loopback listeners";
    return;
  }
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  thread_ = std::thread([this] { Serve(); });
}

LoopbackListeners::~LoopbackListeners() {
  if (thread_.joinable()) {
    char c = 0;
    (void)!::write(wake_[1], &c, 1);
    thread_.join();
  }
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
  CloseAll();
}

bool LoopbackListeners::BindAll(int port) {
  CloseAll();
  for (const auto& ip : ips_) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    fds_.push_back(fd);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) return false;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return false;
    if (::listen(fd, SOMAXCONN) != 0) return false;
    if (port == 0) {
      socklen_t len = sizeof sa;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
      port = ntohs(sa.sin_port);
    }
  }
  port_ = port;
  return true;
}

void LoopbackListeners::CloseAll() {
  for (int fd : fds_) ::close(fd);
  fds_.clear();
  port_ = 0;
}

void LoopbackListeners::Serve() {
  std::vector<pollfd> pfds;
  pfds.push_back({wake_[0], POLLIN, 0});
  for (int fd : fds_) pfds.push_back({fd, POLLIN, 0});
  for (;;) {
    if (::poll(pfds.data(), pfds.size(), -1) < 0) continue;
    if (pfds[0].revents != 0) return;
    for (size_t i = 1; i < pfds.size(); ++i) {
      if ((pfds[i].revents & POLLIN) == 0) continue;
      for (;;) {
        const int c = ::accept4(pfds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) break;
        ::close(c);
      }
    }
  }
}

}  // namespace velmora::testing
