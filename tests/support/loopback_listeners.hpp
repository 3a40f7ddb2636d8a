#pragma once
// TCP listeners on several loopback addresses sharing one port, accepting and closing whatever
// connects (so repeated sweeps never fill the accept queues).

#include <string>
#include <thread>
#include <vector>

namespace velmora::testing {

class LoopbackListeners {
 public:
  // Binds every address on `preferred_port`; when one of them is taken there, all move to a port
  // that is free on every address. Fails the calling test when no port works.
  explicit LoopbackListeners(std::vector<std::string> ips, int preferred_port);
  ~LoopbackListeners();
  LoopbackListeners(const LoopbackListeners&) = delete;
  LoopbackListeners& operator=(const LoopbackListeners&) = delete;

  // The port every listener is bound to (0 when binding failed).
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] const std::vector<std::string>& ips() const { return ips_; }

 private:
  bool BindAll(int port);
  void CloseAll();
  void Serve();

  std::vector<std::string> ips_;
  std::vector<int> fds_;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace velmora::testing
