#pragma once
// Unrecoverable faults: they unwind to the entry point's fault path (or abort one web request).

#include <stdexcept>
#include <string>

namespace velmora::util {

// The calling thread's stack as text, one frame a line.
std::string StackTrace(int skip = 0);

// A fault that carries the stack trace of the place that raised it.
class Fault : public std::runtime_error {
 public:
  explicit Fault(const std::string& what) : std::runtime_error(what), trace_(StackTrace(1)) {}
  [[nodiscard]] const std::string& trace() const { return trace_; }

 private:
  std::string trace_;
};

}  // namespace velmora::util
