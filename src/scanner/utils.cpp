#include "scanner/utils.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unordered_set>

#include "logger/logger.hpp"

namespace velmora::scanner {
namespace {

// One line on standard output, written in one piece.
void PrintLine(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string ErrnoText(int err) {
  char buf[256];
  std::string s = ::strerror_r(err, buf, sizeof buf);
  if (!s.empty() && std::isupper(static_cast<unsigned char>(s[0]))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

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

std::vector<std::string> SplitLines(const std::string& s) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t end = s.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(s.substr(start));
      return lines;
    }
    lines.push_back(s.substr(start, end - start));
    start = end + 1;
  }
}

bool IsAddressChar(char c) {
  return c == '.' || std::isdigit(static_cast<unsigned char>(c));
}

// True when `ip` stands in `line` as a whole address: 192.168.1.1 must not match inside
// 192.168.1.10 or 10.192.168.1.1.
bool ContainsWholeAddress(std::string_view line, std::string_view ip) {
  if (ip.empty()) return false;
  for (size_t pos = line.find(ip); pos != std::string_view::npos; pos = line.find(ip, pos + 1)) {
    size_t end = pos + ip.size();
    bool clean_before = pos == 0 || !IsAddressChar(line[pos - 1]);
    bool clean_after = end >= line.size() || !IsAddressChar(line[end]);
    if (clean_before && clean_after) return true;
  }
  return false;
}

bool IsHex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}
bool IsDigit(char c) {
  return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// End of "[0-9a-fA-F]{1,2}(:[0-9a-fA-F]{1,2}){5}" matched from `pos`, trying the longer group
// first as a backtracking matcher does; npos when there is none.
size_t MatchMacAt(std::string_view s, size_t pos, int group) {
  for (size_t len : {size_t{2}, size_t{1}}) {
    if (pos + len > s.size()) continue;
    bool hex = true;
    for (size_t k = pos; k < pos + len; ++k) hex = hex && IsHex(s[k]);
    if (!hex) continue;
    size_t next = pos + len;
    if (group == 5) return next;
    if (next < s.size() && s[next] == ':') {
      size_t end = MatchMacAt(s, next + 1, group + 1);
      if (end != std::string_view::npos) return end;
    }
  }
  return std::string_view::npos;
}

// First (leftmost) six-group MAC text in `s`.
std::optional<std::string> FindMac(std::string_view s) {
  for (size_t p = 0; p < s.size(); ++p) {
    size_t end = MatchMacAt(s, p, 0);
    if (end != std::string_view::npos) return std::string(s.substr(p, end - p));
  }
  return std::nullopt;
}

// First (leftmost) "digits.digits.digits.digits" in `s`, the last group taking every digit.
std::optional<std::string> FindIPv4(std::string_view s) {
  for (size_t p = 0; p < s.size(); ++p) {
    size_t i = p;
    bool ok = true;
    for (int group = 0; group < 4 && ok; ++group) {
      size_t start = i;
      while (i < s.size() && IsDigit(s[i])) ++i;
      ok = i > start;
      if (ok && group < 3) {
        ok = i < s.size() && s[i] == '.';
        ++i;
      }
    }
    if (ok) return std::string(s.substr(p, i - p));
  }
  return std::nullopt;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::vector<std::string> SplitColon(std::string_view s) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t end = s.find(':', start);
    if (end == std::string_view::npos) {
      parts.emplace_back(s.substr(start));
      return parts;
    }
    parts.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
}

std::string JoinColon(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back(':');
    out += parts[i];
  }
  return out;
}

}  // namespace

Result<Command> commandARPforSearchIP(const std::string& ip) {
  return commandARPforSearchIPWith(std::string(kArpProgram))(ip);
}

Result<Command> commandARPforSearchMac(const std::string& mac) {
  return commandARPforSearchMacWith(std::string(kArpProgram))(mac);
}

commandARPforSearchIPFunc commandARPforSearchIPWith(std::string program) {
  return [program = std::move(program)](const std::string& ip) -> Result<Command> {
    // The address is the only argument: one that starts with "-" would turn into an arp option
    // (-f reloads the table from a file, -s/-d edit it).
    if (ip.empty() || ip[0] == '-' || ip.find('\0') != std::string::npos) {
      return Fail("invalid IP address: " + ip);
    }
    return Command{program, {ip}};
  };
}

commandARPforSearchMacFunc commandARPforSearchMacWith(std::string program) {
  return [program = std::move(program)](const std::string& mac) -> Result<Command> {
    PrintLine("find mac: " + mac);
    return Command{program, {"-a"}};
  };
}

Result<std::string> RunCommandOutput(const Command& command) {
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
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) {
    int e = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return Fail("open /dev/null: " + ErrnoText(e));
  }

  // posix_spawn rather than fork: it does not copy the hub's page tables, which made every
  // lookup cost milliseconds once thousands of miners were managed, and it reports a failed
  // exec through its result.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, devnull, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, devnull, STDERR_FILENO);
  // The child gets standard input, output and error and nothing else of the hub's.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t pid = -1;
  int spawn_error = ::posix_spawn(&pid, path->c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(devnull);
  if (spawn_error != 0) {
    ::close(out_pipe[0]);
    return Fail("fork/exec " + *path + ": " + ErrnoText(spawn_error));
  }

  std::string output;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(out_pipe[0]);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail("wait: " + ErrnoText(errno));
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) != 0) return Fail("exit status " + std::to_string(WEXITSTATUS(status)));
    return output;
  }
  if (WIFSIGNALED(status)) {
    const char* name = ::sigdescr_np(WTERMSIG(status));
    return Fail("signal: " + Lower(name ? name : "unknown"));
  }
  return Fail("exit status unknown");
}

Result<std::string> GetMacAddress(const std::string& ip) {
  return getMacAddress(ip, commandARPforSearchIP);
}

Result<std::string> getMacAddress(const std::string& ip,
                                  const commandARPforSearchIPFunc& commandARP) {
  auto cmd = commandARP(ip);
  if (!cmd) return Fail(cmd.error());
  auto output = RunCommandOutput(*cmd);
  if (!output) return Fail(output.error());
  PrintLine("outputString: " + *output);

  for (std::string& line : SplitLines(*output)) {
    if (!ContainsWholeAddress(line, ip)) continue;
    std::replace(line.begin(), line.end(), '-', ':');
    auto mac = FindMac(line);
    if (!mac) return Fail("no MAC address found in arp");
    return *mac;
  }
  return Fail("MAC address not found for IP: " + ip);
}

Result<std::vector<std::string>> FindIPInNetwork(const std::string& mac) {
  return findIPInNetwork(mac, commandARPforSearchMac);
}

Result<std::vector<std::string>> findIPInNetwork(const std::string& mac,
                                                 const commandARPforSearchMacFunc& commandARP) {
  auto cmd = commandARP(mac);
  if (!cmd) return Fail(cmd.error());
  auto output = RunCommandOutput(*cmd);
  if (!output) return Fail(output.error());
  PrintLine("outputString: " + *output);

  const auto forms = generateMACFormats(mac);
  std::vector<std::string> found;
  for (const std::string& line : SplitLines(*output)) {
    for (const std::string& form : forms) {
      if (line.find(form) == std::string::npos) continue;
      auto ip = FindIPv4(line);
      if (!ip) return Fail("no IP address found in arp");
      found.push_back(std::move(*ip));
    }
  }
  if (found.empty()) return Fail("IP address not found for MAC: " + mac);

  std::vector<std::string> unique;
  std::unordered_set<std::string> seen;
  for (auto& ip : found) {
    if (seen.insert(ip).second) unique.push_back(std::move(ip));
  }
  return unique;
}

Result<std::string> NormalizeMAC(std::string_view mac) {
  std::vector<std::string> parts = SplitColon(Lower(mac));
  if (parts.size() != 6) return Fail("invalid MAC address format");
  for (auto& p : parts) {
    if (p.size() == 1) p = "0" + p;
  }
  return JoinColon(parts);
}

std::array<std::string, 4> generateMACFormats(std::string_view m) {
  auto normalized = NormalizeMAC(m);
  if (!normalized) {
    LOG_INFO("error in generateMACFormats ", normalized.error());
    return {};
  }
  std::string digits;
  for (char c : *normalized) {
    if (c != ':' && c != '-' && c != '.') digits.push_back(c);
  }
  digits = Lower(digits);
  // Texts with fewer than twelve characters give short (possibly empty) pairs at the end.
  std::vector<std::string> pairs;
  for (size_t i = 0; i < 12; i += 2) pairs.push_back(i < digits.size() ? digits.substr(i, 2) : "");
  std::string full_lower = JoinColon(pairs);
  std::string short_lower = shortenMAC(full_lower);
  return {Upper(full_lower), Upper(short_lower), full_lower, short_lower};
}

std::string shortenMAC(std::string_view mac) {
  std::vector<std::string> parts = SplitColon(mac);
  for (auto& p : parts) {
    size_t first = p.find_first_not_of('0');
    p = first == std::string::npos ? "0" : p.substr(first);
  }
  return JoinColon(parts);
}

}  // namespace velmora::scanner
