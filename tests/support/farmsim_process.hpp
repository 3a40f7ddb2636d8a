#pragma once
// Starts the farm simulator (build/tools/farmsim/farmsim) for a test and talks to its control API.

#include <sys/types.h>

#include <string>
#include <vector>

namespace velmora::testing {

// Path of the built simulator.
std::string FarmsimBinary();

// Runs a program with an argument list and waits for it; returns its exit status or -1.
int RunProgram(const std::vector<std::string>& argv);

// One running simulator; stopped (SIGTERM, then SIGKILL) when the object goes.
class FarmsimProcess {
 public:
  FarmsimProcess() = default;
  ~FarmsimProcess();
  FarmsimProcess(const FarmsimProcess&) = delete;
  FarmsimProcess& operator=(const FarmsimProcess&) = delete;

  // Writes `config_json` to `config_path`, starts the simulator with it plus `extra_args` and
  // waits for "farmsim ready". Returns an error text, empty on success.
  std::string Start(const std::string& config_path, const std::string& config_json,
                    const std::vector<std::string>& extra_args);
  // Stops the process this object started.
  void Stop();

  // One control request; returns the HTTP status (0 on transport failure) and fills `body`.
  long Control(const std::string& method, const std::string& path, const std::string& request_body,
               std::string& body) const;

  [[nodiscard]] int control_port() const { return control_port_; }
  // What the simulator printed up to "farmsim ready".
  [[nodiscard]] const std::string& startup_output() const { return startup_; }
  // Rest of the first start-up line that begins with "farmsim <what> " ("cloud", "realtime",
  // "cloud key"), empty when there is none.
  [[nodiscard]] std::string Announced(const std::string& what) const;
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  int control_port_ = 0;
  std::string startup_;
};

}  // namespace velmora::testing
