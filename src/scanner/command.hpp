#pragma once
// Running a program without a shell and taking its standard output, within a time bound: as a
// coroutine that holds no thread while the program runs, or blocking for callers off the loop.

#include <chrono>
#include <string>
#include <vector>

#include "util/result.hpp"
#include "util/task.hpp"

namespace velmora::scanner {

// A program and its arguments, run without a shell.
struct Command {
  std::string program;  // a name looked up in PATH, or a path holding a slash
  std::vector<std::string> args;
};

// How long a command may run before it is ended and fails.
inline constexpr std::chrono::seconds kCommandTimeout{5};

// Runs `command` with /dev/null as standard input and error and a pipe as standard output (no
// other descriptor reaches it) and returns what it printed. Its output and its exit are awaited
// on the calling coroutine's executor. Fails when it cannot start ("fork/exec ...", "exec: ..."),
// exits non-zero ("exit status N") or dies by a signal ("signal: ..."); after `timeout` its
// process group is killed and it fails with "<program> timed out after <seconds>s" (kTimeout).
[[nodiscard]] Task<Result<std::string>> RunCommand(
    Command command, std::chrono::nanoseconds timeout = kCommandTimeout);

// Blocking form of RunCommand, for threads that run no event loop.
[[nodiscard]] Result<std::string> RunCommandOutput(
    const Command& command, std::chrono::nanoseconds timeout = kCommandTimeout);

}  // namespace velmora::scanner
