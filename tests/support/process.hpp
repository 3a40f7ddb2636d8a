#pragma once
// Starting, waiting for and stopping child processes in tests (only the ones a test started).

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora::testing {

class Process {
 public:
  // Starts `argv` (argv[0] is both the program path and the name it sees) in `cwd`.
  // Standard output goes to `stdout_path` when given.
  Process(std::vector<std::string> argv, std::string cwd, std::string stdout_path = "");
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  // Exit status once the child ended within `timeout`; -signal when killed by a signal.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Sends SIGKILL and reaps the child.
  void Kill();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Polls `pred` every 20 ms until it holds or `timeout` passes.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// Whole contents of a file ("" when it cannot be read).
std::string ReadFile(const std::string& path);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// True when a TCP connection to host:port succeeds.
bool CanConnect(const std::string& host, int port);

}  // namespace velmora::testing
