#include "support/raw_http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace velmora::testing {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> HttpReply::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> HttpReply::Headers(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

std::string BuildRequest(std::string_view method, std::string_view target, std::string_view body,
                         const std::vector<std::pair<std::string, std::string>>& extra) {
  std::string out =
      std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [k, v] : extra) out += k + ": " + v + "\r\n";
  if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

RawHttpConnection::RawHttpConnection(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

RawHttpConnection::~RawHttpConnection() {
  Close();
}

void RawHttpConnection::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawHttpConnection::Send(std::string_view bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return fd_ >= 0;
}

bool RawHttpConnection::Fill(std::chrono::steady_clock::time_point deadline) {
  if (fd_ < 0) return false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    char chunk[16384];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

std::optional<HttpReply> RawHttpConnection::Read(std::chrono::milliseconds timeout, bool head) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t end = buf_.find("\r\n\r\n");
    while (end == std::string::npos) {
      if (!Fill(deadline)) return std::nullopt;
      end = buf_.find("\r\n\r\n");
    }
    HttpReply reply;
    std::string head_text = buf_.substr(0, end);
    size_t line_end = head_text.find("\r\n");
    std::string status_line = head_text.substr(0, line_end);
    if (status_line.size() < 12) return std::nullopt;
    reply.status = std::atoi(status_line.c_str() + 9);
    size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
    while (pos < head_text.size()) {
      size_t nl = head_text.find("\r\n", pos);
      std::string line =
          head_text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        reply.headers.emplace_back(line.substr(0, colon), value);
      }
      if (nl == std::string::npos) break;
      pos = nl + 2;
    }
    buf_.erase(0, end + 4);
    if (reply.status >= 100 && reply.status < 200) continue;
    if (auto te = reply.Header("Transfer-Encoding"); te && EqualFold(*te, "chunked") && !head) {
      if (!ReadChunked(reply.body, deadline)) return std::nullopt;
      return reply;
    }
    size_t length = 0;
    if (auto cl = reply.Header("Content-Length"); cl && !head) length = std::stoul(*cl);
    while (buf_.size() < length) {
      if (!Fill(deadline)) return std::nullopt;
    }
    reply.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return reply;
  }
}

bool RawHttpConnection::ReadChunked(std::string& body,
                                    std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    size_t eol = buf_.find("\r\n");
    while (eol == std::string::npos) {
      if (!Fill(deadline)) return false;
      eol = buf_.find("\r\n");
    }
    const size_t size = std::strtoul(buf_.c_str(), nullptr, 16);
    buf_.erase(0, eol + 2);
    if (size == 0) break;
    while (buf_.size() < size + 2) {
      if (!Fill(deadline)) return false;
    }
    body.append(buf_, 0, size);
    buf_.erase(0, size + 2);
  }
  // Trailer fields, if any, up to the empty line.
  for (;;) {
    size_t eol = buf_.find("\r\n");
    while (eol == std::string::npos) {
      if (!Fill(deadline)) return false;
      eol = buf_.find("\r\n");
    }
    buf_.erase(0, eol + 2);
    if (eol == 0) return true;
  }
}

std::optional<HttpReply> RawHttpConnection::Exchange(std::string_view request,
                                                     std::chrono::milliseconds timeout) {
  if (!Send(request)) return std::nullopt;
  return Read(timeout, request.starts_with("HEAD "));
}

bool RawHttpConnection::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fd_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return true;
    buf_.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

std::optional<HttpReply> HttpOnce(int port, std::string_view method, std::string_view target,
                                  std::string_view body,
                                  const std::vector<std::pair<std::string, std::string>>& extra) {
  RawHttpConnection c(port);
  if (!c.connected()) return std::nullopt;
  return c.Exchange(BuildRequest(method, target, body, extra));
}

}  // namespace velmora::testing
