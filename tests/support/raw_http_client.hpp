#pragma once
// A bare HTTP/1.1 client over one loopback TCP connection, for tests that need to see exactly
// what a server does with a connection: keep-alive, closing without an answer, refusals.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::testing {

// One answer as it arrived.
struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First value of header `name`, any letter case.
  [[nodiscard]] std::optional<std::string> Header(std::string_view name) const;
  // Every value of header `name`, any letter case.
  [[nodiscard]] std::vector<std::string> Headers(std::string_view name) const;
};

// Builds a request with Host and Content-Length (when there is a body); `extra` are added as is.
std::string BuildRequest(std::string_view method, std::string_view target,
                         std::string_view body = "",
                         const std::vector<std::pair<std::string, std::string>>& extra = {});

class RawHttpConnection {
 public:
  // Connects to 127.0.0.1:port.
  explicit RawHttpConnection(int port);
  ~RawHttpConnection();
  RawHttpConnection(const RawHttpConnection&) = delete;
  RawHttpConnection& operator=(const RawHttpConnection&) = delete;

  [[nodiscard]] bool connected() const { return fd_ >= 0; }
  // Writes all bytes; false on failure.
  bool Send(std::string_view bytes);
  // Reads one answer (skipping 1xx; a chunked body is decoded); nullopt when the connection ended
  // or the time passed first.
  std::optional<HttpReply> Read(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                bool head = false);
  // Send + Read.
  std::optional<HttpReply> Exchange(std::string_view request,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the server closes the connection within `timeout` (end of stream or reset).
  bool WaitClosed(std::chrono::milliseconds timeout);
  // Closes our side.
  void Close();

 private:
  // Reads a chunked body into `body`; false on end, error or time-out.
  bool ReadChunked(std::string& body, std::chrono::steady_clock::time_point deadline);
  // Reads more bytes into buf_; false on end, error or time-out.
  bool Fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buf_;
};

// One request on a fresh connection.
std::optional<HttpReply> HttpOnce(
    int port, std::string_view method, std::string_view target, std::string_view body = "",
    const std::vector<std::pair<std::string, std::string>>& extra = {});

}  // namespace velmora::testing
