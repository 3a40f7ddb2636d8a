#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for client tests: records every request and answers it
// through a handler. Plain POSIX sockets, one thread per connection, keep-alive supported.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::testing {

// A request as it arrived.
struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First value of header `name`, any letter case.
  [[nodiscard]] std::optional<std::string> Header(std::string_view name) const;
  // Number of headers called `name`.
  [[nodiscard]] std::size_t HeaderCount(std::string_view name) const;
};

// What the handler answers.
struct CannedResponse {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // Content-Length is added unless `headers` has one
  std::optional<std::string>
      raw;  // set: these bytes are written instead, then the connection closes
};

// The server; it listens from construction to destruction.
class HttpTestServer {
 public:
  using Handler = std::function<CannedResponse(const RecordedRequest&)>;

  explicit HttpTestServer(Handler handler);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  [[nodiscard]] uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" + path.
  [[nodiscard]] std::string Url(std::string_view path) const;
  // Copies of the requests received so far, in arrival order.
  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  // For slow handlers: waits `d` or until the server stops; false when it stopped.
  bool SleepUnlessStopped(std::chrono::milliseconds d);

 private:
  void AcceptLoop();
  void Serve(int fd);
  // Reads and answers one request; false when the connection should close.
  bool ServeOne(int fd, std::string& buf);

  Handler handler_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  std::vector<RecordedRequest> requests_;
  std::set<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
};

}  // namespace velmora::testing
