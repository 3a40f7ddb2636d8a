#include "scanner/sweep_budget.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "scanner/ip_range.hpp"
#include "scanner/sys_text.hpp"

namespace velmora::scanner {
namespace {

using detail::ReadNumber;

// Kernel timers fire a little late; an entry lives that much longer than its settings say.
constexpr double kTimerSlack = 1.05;
constexpr std::chrono::milliseconds kShortestHold{100};
constexpr uint64_t kMinNeighbourReserve = 16;
constexpr char kNeighbourSettings[] = "/proc/sys/net/ipv4/neigh/";

uint64_t OpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  uint64_t n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n > 0 ? n - 1 : 0;  // less the listing's own
}

// The longest hold over the default settings and every interface but loopback.
std::chrono::milliseconds UnresolvedHold() {
  std::optional<uint64_t> longest;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(kNeighbourSettings, ec)) {
    const std::string name = entry.path().filename();
    if (name == "lo") continue;
    const std::string dir = entry.path().string() + "/";
    auto mcast = ReadNumber(dir + "mcast_solicit");
    auto retrans = ReadNumber(dir + "retrans_time_ms");
    if (!mcast || !retrans) continue;
    const uint64_t hold = (*mcast + ReadNumber(dir + "app_solicit").value_or(0)) * *retrans;
    longest = std::max(longest.value_or(0), hold);
  }
  return std::chrono::milliseconds(longest.value_or(SweepLimits{}.unresolved_hold.count()));
}

// Entries of the calling thread's namespace that hold room in the table: all but failed ones
// (the kernel reclaims those when it needs room), permanent ones and those of devices without ARP.
std::optional<uint64_t> NeighboursInUse() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const timeval wait{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

  struct {
    nlmsghdr header;
    ndmsg body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETNEIGH;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.body.ndm_family = AF_INET;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return std::nullopt;
  }

  constexpr uint16_t kHoldsRoom =
      NUD_INCOMPLETE | NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE;
  std::vector<char> buf(1 << 16);
  uint64_t count = 0;
  for (;;) {
    const ssize_t got = ::recv(fd, buf.data(), buf.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    const size_t size = static_cast<size_t>(got);
    for (size_t at = 0; at + sizeof(nlmsghdr) <= size;) {
      nlmsghdr header{};
      std::memcpy(&header, buf.data() + at, sizeof header);
      if (header.nlmsg_len < sizeof header || at + header.nlmsg_len > size) return std::nullopt;
      if (header.nlmsg_type == NLMSG_DONE) return count;
      if (header.nlmsg_type == NLMSG_ERROR) return std::nullopt;
      if (header.nlmsg_type == RTM_NEWNEIGH && header.nlmsg_len >= NLMSG_LENGTH(sizeof(ndmsg))) {
        ndmsg body{};
        std::memcpy(&body, buf.data() + at + NLMSG_HDRLEN, sizeof body);
        if (body.ndm_family == AF_INET && (body.ndm_state & kHoldsRoom) != 0) ++count;
      }
      at += NLMSG_ALIGN(header.nlmsg_len);
    }
  }
}

}  // namespace

SweepBudget SizeSweep(const SweepLimits& limits) {
  SweepBudget budget;
  const uint64_t free_files = limits.open_files > limits.open_files_in_use
                                  ? limits.open_files - limits.open_files_in_use
                                  : 0;
  budget.max_in_flight = static_cast<size_t>(
      std::clamp<uint64_t>(free_files / 2, 1, static_cast<uint64_t>(kMaxScanAddresses)));

  const uint64_t reserve = std::max(limits.neighbour_limit / 8, kMinNeighbourReserve);
  const uint64_t taken = limits.neighbour_in_use + reserve;
  const uint64_t room = limits.neighbour_limit > taken ? limits.neighbour_limit - taken : 0;
  const double hold =
      std::chrono::duration<double>(std::max(limits.unresolved_hold, kShortestHold)).count() *
      kTimerSlack;
  budget.addresses_per_second = std::max(static_cast<double>(room) / hold, kMinAddressesPerSecond);
  return budget;
}

SweepLimits ReadSweepLimits() {
  SweepLimits limits;
  if (rlimit lim{}; ::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    limits.open_files = lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : lim.rlim_cur;
  }
  limits.open_files_in_use = OpenDescriptors();
  limits.neighbour_limit = ReadNumber(std::string(kNeighbourSettings) + "default/gc_thresh3")
                               .value_or(limits.neighbour_limit);
  limits.neighbour_in_use = NeighboursInUse().value_or(0);
  limits.unresolved_hold = UnresolvedHold();
  return limits;
}

bool TakesNeighbourEntry(std::string_view address) {
  return !(address.starts_with("127.") || address == "::1" || address == "localhost");
}

StartPacer::StartPacer(double per_second) {
  if (per_second > 0) {
    interval_ = std::chrono::nanoseconds(static_cast<int64_t>(std::min(1e9 / per_second, 1e15)));
  }
}

std::optional<StartPacer::Clock::time_point> StartPacer::TryTake(Clock::time_point now) {
  if (interval_.count() <= 0) return std::nullopt;
  const Clock::time_point slot = next_ ? std::max(*next_, now - kCatchUp) : now;
  if (slot > now) return slot;
  next_ = slot + interval_;
  return std::nullopt;
}

}  // namespace velmora::scanner
