#pragma once
// A scripted stand-in for a miner's cgminer API on 127.0.0.1: records what clients send and
// answers each connection with the next scripted reply.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::testing {

// What the server does on one connection.
struct ScriptedReply {
  // How the connection ends after the bytes are written.
  enum class End {
    kClose,  // orderly close (end of stream)
    kReset,  // abortive close: the client sees "connection reset by peer"
    kHold,   // keep it open until the client closes or the server stops
  };

  std::string bytes;                         // written after the request arrived
  std::chrono::milliseconds delay{0};        // pause before the first byte
  size_t chunk_size = 0;                     // > 0: write in pieces of this size ...
  std::chrono::milliseconds chunk_delay{0};  // ... with this pause between them
  bool wait_for_request = true;              // false: answer without reading anything
  End end = End::kClose;
};

class FakeCgminerServer {
 public:
  // Listens on an ephemeral port of 127.0.0.1.
  FakeCgminerServer();
  ~FakeCgminerServer();
  FakeCgminerServer(const FakeCgminerServer&) = delete;
  FakeCgminerServer& operator=(const FakeCgminerServer&) = delete;

  [[nodiscard]] int port() const { return port_; }
  // Queues the reply for the next connection; a connection with nothing queued is closed at once.
  void Push(ScriptedReply reply);
  // Raw request bytes, one entry per connection that sent something, in arrival order.
  [[nodiscard]] std::vector<std::string> Requests() const;
  // Blocks until `n` connections have been handled completely (or the time-out passes).
  bool WaitHandled(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Stops accepting, ends held connections and joins every thread. Idempotent.
  void Stop();

 private:
  void AcceptLoop();
  void Serve(int fd, ScriptedReply reply);
  // Sleeps up to `d`; false when the server is stopping.
  bool Pause(std::chrono::milliseconds d) const;

  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ScriptedReply> replies_;
  std::vector<std::string> requests_;
  size_t handled_ = 0;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
  bool stopped_ = false;
};

// A loopback listener whose accept queue is full, so a further connect attempt hangs in the
// handshake until the client gives up. Used to provoke connect time-outs.
class FullBacklogListener {
 public:
  FullBacklogListener();
  ~FullBacklogListener();
  FullBacklogListener(const FullBacklogListener&) = delete;
  FullBacklogListener& operator=(const FullBacklogListener&) = delete;
  [[nodiscard]] int port() const { return port_; }
  // False when the queue could not be filled (the test should then be skipped).
  [[nodiscard]] bool ready() const { return ready_; }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  bool ready_ = false;
  std::vector<int> fillers_;
};

// A loopback port on which nothing listens (bound once, then released).
int UnusedLoopbackPort();

}  // namespace velmora::testing
