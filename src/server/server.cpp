// Interim web service: it owns the listening socket and the restart signal, and answers every
// request with 503 until the routes exist.
#include "server/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "logger/logger.hpp"

namespace velmora::server {
namespace {

struct Listener {
  int fd = -1;
  int wake[2] = {-1, -1};
  std::thread thread;
};

std::mutex g_mu;
std::unique_ptr<Listener> g_server;

// Same shape as the runtime's own text: "listen tcp 127.0.0.1:8081: bind: address already in use".
std::string ListenError(const std::string& address, const char* op, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return "listen tcp " + address + ": " + op + ": " + reason;
}

void Serve(Listener* l, std::string address) {
  size_t colon = address.rfind(':');
  std::string host = address.substr(0, colon);
  int port = std::atoi(address.c_str() + colon + 1);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
    LOG_FATAL(ListenError(address, "parse", EINVAL));
  }
  int one = 1;
  ::setsockopt(l->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(l->fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    LOG_FATAL(ListenError(address, "bind", errno));
  }
  if (::listen(l->fd, 128) != 0) LOG_FATAL(ListenError(address, "listen", errno));
  for (;;) {
    pollfd fds[2] = {{l->fd, POLLIN, 0}, {l->wake[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      LOG_FATAL(ListenError(address, "poll", errno));
    }
    if (fds[1].revents != 0) return;
    int c = ::accept4(l->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    static constexpr char kAnswer[] =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!::write(c, kAnswer, sizeof kAnswer - 1);
    ::shutdown(c, SHUT_WR);
    ::close(c);
  }
}

}  // namespace

util::Rendezvous<bool>& RestartChannel() {
  static util::Rendezvous<bool> channel;
  return channel;
}

void Run(const std::string& address) {
  auto l = std::make_unique<Listener>();
  l->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l->fd < 0 || ::pipe2(l->wake, O_CLOEXEC) != 0) LOG_FATAL(ListenError(address, "socket", errno));
  l->thread = std::thread(Serve, l.get(), address);
  std::lock_guard lock(g_mu);
  g_server = std::move(l);
}

void Close() {
  std::unique_ptr<Listener> l;
  {
    std::lock_guard lock(g_mu);
    l = std::move(g_server);
  }
  if (!l) return;
  (void)!::write(l->wake[1], "x", 1);
  l->thread.join();
  ::close(l->fd);
  ::close(l->wake[0]);
  ::close(l->wake[1]);
}

}  // namespace velmora::server
