#include "scanner/command.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "scanner/sys_text.hpp"
#include "util/gofmt.hpp"

namespace velmora::scanner {
namespace {

namespace asio = boost::asio;
using detail::ErrnoText;

// How often the exit is polled where the kernel gives no process descriptor.
constexpr std::chrono::milliseconds kExitPoll{5};

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Resolves a program name through PATH in the parent, so the child only has to exec.
Result<std::string> LookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "";
  size_t start = 0;
  for (;;) {
    size_t end = path.find(':', start);
    std::string dir =
        path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    if (IsExecutableFile(candidate)) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return Fail("exec: \"" + program + "\": executable file not found in $PATH");
}

// Moves a descriptor above 2, so that setting up the child's 0, 1 and 2 cannot overwrite it (a
// process started with a closed standard stream hands those numbers out first).
int AboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

// A started child: its process id (also its process group), the read end of its output, and a
// descriptor that turns readable when it exits (-1 on kernels without one).
struct Child {
  pid_t pid = -1;
  int out = -1;
  int exit_fd = -1;
};

Result<Child> Spawn(const Command& command) {
  auto path = LookPath(command.program);
  if (!path) return Fail(path.error());

  std::vector<std::string> args;
  args.push_back(command.program);
  args.insert(args.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Fail("pipe: " + ErrnoText(errno));
  out_pipe[0] = AboveStdio(out_pipe[0]);
  out_pipe[1] = AboveStdio(out_pipe[1]);
  const int devnull = AboveStdio(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (out_pipe[0] < 0 || out_pipe[1] < 0 || devnull < 0) {
    const int e = errno;
    for (int fd : {out_pipe[0], out_pipe[1], devnull}) {
      if (fd >= 0) ::close(fd);
    }
    return Fail("open /dev/null: " + ErrnoText(e));
  }

  // posix_spawn rather than fork: it does not copy the hub's page tables, and it reports a
  // failed exec through its result.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, devnull, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, devnull, STDERR_FILENO);
  // A descriptor some library opened without close-on-exec stays behind as well.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // Its own process group, so that a time-out also ends whatever it started; default signal
  // dispositions and an empty mask whatever the spawning thread had.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGHUP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int spawn_error = ::posix_spawn(&pid, path->c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(devnull);
  if (spawn_error != 0) {
    ::close(out_pipe[0]);
    return Fail("fork/exec " + *path + ": " + ErrnoText(spawn_error));
  }
  // Through syscall: glibc 2.36's declaration of pidfd_open lacks C linkage. Always close-on-exec.
  const int exit_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return Child{pid, out_pipe[0], AboveStdio(exit_fd)};
}

Result<std::string> FromStatus(int status, std::string output) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) != 0) return Fail("exit status " + std::to_string(WEXITSTATUS(status)));
    return output;
  }
  if (WIFSIGNALED(status)) {
    std::string name =
        ::sigdescr_np(WTERMSIG(status)) ? ::sigdescr_np(WTERMSIG(status)) : "unknown";
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return Fail("signal: " + name);
  }
  return Fail("exit status unknown");
}

// One child's output, exit and time-out; everything about it runs on one strand, so the
// time-out's handler and the reads never overlap.
struct Supervision {
  Supervision(const asio::any_io_executor& ex, const Child& child)
      : pid(child.pid), out(ex, child.out), deadline(ex), poll(ex) {
    if (child.exit_fd >= 0) exited.emplace(ex, child.exit_fd);
  }

  const pid_t pid;
  asio::posix::stream_descriptor out;
  std::optional<asio::posix::stream_descriptor> exited;
  asio::steady_timer deadline;
  asio::steady_timer poll;
  bool timed_out = false;
  bool reaped = false;  // once reaped, the pid may belong to someone else: never signal it again
};

Task<Result<std::string>> Supervise(Child child, std::string program,
                                    std::chrono::nanoseconds timeout) {
  // The child is ended and reaped even when the caller stops waiting for it.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  co_await asio::this_coro::throw_if_cancelled(false);
  auto run = std::make_shared<Supervision>(co_await asio::this_coro::executor, child);

  run->deadline.expires_after(timeout);
  run->deadline.async_wait([run](boost::system::error_code ec) {
    if (ec || run->reaped) return;
    run->timed_out = true;
    ::kill(-run->pid, SIGKILL);
    // A grandchild that left the group may still hold the pipe open.
    boost::system::error_code ignored;
    run->out.cancel(ignored);
  });

  std::string output;
  char buf[16384];
  for (;;) {
    auto [ec, n] =
        co_await run->out.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    output.append(buf, n);
    if (ec) break;  // end of output, the time-out, or a read error
  }
  boost::system::error_code ignored;
  run->out.close(ignored);

  int status = 0;
  std::optional<int> wait_error;
  for (;;) {
    const pid_t r = ::waitpid(run->pid, &status, WNOHANG);
    if (r == run->pid) break;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      wait_error = errno;
      break;
    }
    if (run->exited) {
      co_await run->exited->async_wait(asio::posix::stream_descriptor::wait_read,
                                       asio::as_tuple(asio::use_awaitable));
    } else {
      run->poll.expires_after(kExitPoll);
      co_await run->poll.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  run->reaped = true;
  run->deadline.cancel();

  if (run->timed_out) {
    co_return Fail(util::Sprintf("%s timed out after %vs", program,
                                 std::chrono::duration<double>(timeout).count()),
                   ErrorKind::kTimeout);
  }
  if (wait_error) co_return Fail("wait: " + ErrnoText(*wait_error));
  co_return FromStatus(status, std::move(output));
}

}  // namespace

Task<Result<std::string>> RunCommand(Command command, std::chrono::nanoseconds timeout) {
  auto child = Spawn(command);
  if (!child) co_return Fail(child.error());
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // Named rather than temporaries inside the co_await: g++ 12 destroys such temporaries early.
  auto supervised =
      asio::co_spawn(strand, Supervise(*child, command.program, timeout), asio::use_awaitable);
  Result<std::string> result = co_await std::move(supervised);
  co_return result;
}

Result<std::string> RunCommandOutput(const Command& command, std::chrono::nanoseconds timeout) {
  asio::io_context io(1);
  auto result = asio::co_spawn(io, RunCommand(command, timeout), asio::use_future);
  io.run();
  return result.get();
}

}  // namespace velmora::scanner
