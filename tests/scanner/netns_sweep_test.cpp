// The sweep against a farm network built in network namespaces: the hub's side and the farm's
// side joined by a veth pair, twenty listening miners spread over the block, and every other
// address held by nobody, so its ARP requests go unanswered as those of an empty address on a
// real LAN do, each holding a neighbour entry until resolution fails. Needs root and iproute2;
// skips itself otherwise. VELMORA_NETNS_SWEEP_PREFIX sets the block's prefix (default 20, 16 for
// the full-size figure); VELMORA_NETNS_SWEEP_IN_FLIGHT and VELMORA_NETNS_SWEEP_RATE (0: no pacing)
// replace the machine's sizing, to compare other bounds.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "scanner/command.hpp"
#include "scanner/find_device.hpp"
#include "scanner/sweep_budget.hpp"
#include "support/io_threads.hpp"

namespace velmora::scanner {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// 198.18.0.0/15 is set aside for benchmark networks; it exists only inside the namespaces.
constexpr uint32_t kBlockBase = (198u << 24) | (18u << 16);
constexpr int kListeners = 20;
constexpr char kPrefix[] = "vsw";

std::string Dotted(uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 0xff) + "." +
         std::to_string((v >> 8) & 0xff) + "." + std::to_string(v & 0xff);
}

Result<std::string> Ip(std::vector<std::string> args) {
  return RunCommandOutput(Command{"ip", std::move(args)}, 10s);
}

std::optional<double> EnvNumber(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::strtod(v, nullptr);
}

// Neighbour entries the kernel refused for want of room, over the whole host; -1 where the
// counter cannot be read (outside the host's first namespace).
long long NeighbourOverflows() {
  std::ifstream in("/proc/net/stat/arp_cache");
  std::string header;
  std::string line;
  if (!std::getline(in, header) || !std::getline(in, line)) return -1;
  std::istringstream fields(line);
  std::vector<std::string> cols;
  for (std::string f; fields >> f;) cols.push_back(f);
  return cols.size() > 12 ? std::stoll(cols[12], nullptr, 16) : -1;
}

// Moves the calling thread into a named network namespace, and back when it goes. Threads
// started meanwhile stay in it.
class Enter {
 public:
  explicit Enter(const std::string& name)
      : saved_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = saved_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
  }
  ~Enter() {
    if (saved_ < 0) return;
    if (::setns(saved_, CLONE_NEWNET) != 0) std::abort();  // the rest of the run would be astray
    ::close(saved_);
  }
  Enter(const Enter&) = delete;
  Enter& operator=(const Enter&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  int saved_;
  bool ok_ = false;
};

class NetnsSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "making network namespaces needs root";
    if (!Ip({"-V"})) GTEST_SKIP() << "iproute2's ip is not installed";
    RemoveLeftovers();
    const std::string id = std::to_string(::getpid());
    near_ = std::string(kPrefix) + "n" + id;
    far_ = std::string(kPrefix) + "f" + id;
    near_if_ = std::string(kPrefix) + "a" + id;
    far_if_ = std::string(kPrefix) + "b" + id;
    if (auto made = Ip({"netns", "add", near_}); !made) {
      GTEST_SKIP() << "cannot make a network namespace: " << made.error().message();
    }
    made_ = true;
    Must({"netns", "add", far_});
    Must({"link", "add", near_if_, "netns", near_, "type", "veth", "peer", "name", far_if_, "netns",
          far_});
  }

  void TearDown() override {
    if (!made_) return;
    (void)Ip({"netns", "del", near_});
    (void)Ip({"netns", "del", far_});
  }

  void Must(std::vector<std::string> args) {
    std::string line = "ip";
    for (const auto& a : args) line += " " + a;
    auto r = Ip(std::move(args));
    ASSERT_TRUE(r.has_value()) << line << ": " << r.error().message();
  }

  // Namespaces a run that died left behind.
  static void RemoveLeftovers() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/run/netns", ec)) {
      const std::string name = e.path().filename();
      if (name.size() < 5 || name.rfind(kPrefix, 0) != 0) continue;
      const std::string digits = name.substr(4);
      if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
      if (::kill(std::stoi(digits), 0) == 0 || errno != ESRCH) continue;
      (void)Ip({"netns", "del", name});
    }
  }

  // Addresses the block: `prefix`-bit network at kBlockBase, the hub at its last host address,
  // the listeners spread from its first to near its end.
  void BuildFarm(int prefix) {
    const uint32_t size = 1u << (32 - prefix);
    const std::string len = "/" + std::to_string(prefix);
    block_ = Dotted(kBlockBase) + len;
    Must({"-n", near_, "addr", "add", Dotted(kBlockBase + size - 2) + len, "dev", near_if_});
    for (int i = 0; i < kListeners; ++i) {
      const uint32_t host =
          kBlockBase + 1 + static_cast<uint32_t>(i) * (size - 4) / (kListeners - 1);
      miners_.push_back(Dotted(host));
      Must({"-n", far_, "addr", "add", miners_.back() + len, "dev", far_if_});
    }
    for (const auto& [ns, dev] : {std::pair{near_, near_if_}, std::pair{far_, far_if_}}) {
      Must({"-n", ns, "link", "set", "lo", "up"});
      Must({"-n", ns, "link", "set", dev, "up"});
    }
  }

  // Listening sockets on the miners' port in the farm's namespace; closed by the caller.
  std::vector<int> Listen() {
    std::vector<int> fds;
    Enter in_farm(far_);
    EXPECT_TRUE(in_farm.ok());
    for (const auto& ip : miners_) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(kScanPort);
      ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << ip;
      EXPECT_EQ(::listen(fd, 64), 0) << ip;
      fds.push_back(fd);
    }
    return fds;
  }

  bool made_ = false;
  std::string near_, far_, near_if_, far_if_;
  std::string block_;
  std::vector<std::string> miners_;
};

TEST_F(NetnsSweep, FindsEveryListeningMinerAmongSilentAddresses) {
  const int prefix = static_cast<int>(EnvNumber("VELMORA_NETNS_SWEEP_PREFIX").value_or(20));
  ASSERT_TRUE(prefix >= 16 && prefix <= 24) << "VELMORA_NETNS_SWEEP_PREFIX: 16 to 24";
  BuildFarm(prefix);
  const std::vector<int> listeners = Listen();

  // The table's cap is the host's, readable only from the host's namespace; a hub there reads it
  // when it sweeps, so the sweep here is sized with it too.
  uint64_t host_cap = 0;
  std::ifstream("/proc/sys/net/ipv4/neigh/default/gc_thresh3") >> host_cap;

  const long long overflows_before = NeighbourOverflows();
  Result<std::vector<std::string>> got = Fail("not run");
  SweepOptions options;
  double seconds = 0;
  {
    Enter in_hub(near_);
    ASSERT_TRUE(in_hub.ok());
    SweepLimits limits = ReadSweepLimits();
    if (host_cap > 0) limits.neighbour_limit = host_cap;
    const SweepBudget budget = SizeSweep(limits);
    options.max_in_flight =
        EnvNumber("VELMORA_NETNS_SWEEP_IN_FLIGHT").value_or(budget.max_in_flight);
    options.addresses_per_second =
        EnvNumber("VELMORA_NETNS_SWEEP_RATE").value_or(budget.addresses_per_second);
    testing::IoThreads loop(2);
    NetDialer dialer(loop.io());
    ::testing::internal::CaptureStdout();
    const auto t0 = Clock::now();
    got = ScanNetwork({{"CIDR", block_}}, dialer, loop.io(), options);
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    ::testing::internal::GetCapturedStdout();
  }
  const long long overflows_after = NeighbourOverflows();
  for (int fd : listeners) ::close(fd);

  ASSERT_TRUE(got.has_value()) << got.error().message();
  std::fprintf(stderr,
               "sweep of %s (%u addresses): %.1f s, found %zu of %d, at most %zu probes open, "
               "%.1f new addresses a second, neighbour entries refused meanwhile: %lld\n",
               block_.c_str(), 1u << (32 - prefix), seconds, got->size(), kListeners,
               *options.max_in_flight, *options.addresses_per_second,
               overflows_before < 0 ? -1 : overflows_after - overflows_before);
  EXPECT_EQ(*got, miners_);
}

TEST_F(NetnsSweep, CountsTheNeighbourEntriesThatHoldRoom) {
  BuildFarm(24);
  const std::string dev = near_if_;
  for (const auto& [ip, state] :
       {std::pair{"198.18.0.50", "reachable"}, std::pair{"198.18.0.51", "stale"},
        std::pair{"198.18.0.52", "permanent"}}) {
    Must(
        {"-n", near_, "neigh", "add", ip, "lladdr", "02:00:00:00:00:01", "nud", state, "dev", dev});
  }
  Enter in_hub(near_);
  ASSERT_TRUE(in_hub.ok());
  // The interface's own settings count, not only the defaults.
  std::ofstream("/proc/sys/net/ipv4/neigh/" + dev + "/retrans_time_ms") << 1500 << "\n";
  std::ofstream("/proc/sys/net/ipv4/neigh/" + dev + "/mcast_solicit") << 7 << "\n";
  std::ofstream("/proc/sys/net/ipv4/neigh/" + dev + "/app_solicit") << 1 << "\n";
  const SweepLimits limits = ReadSweepLimits();
  EXPECT_EQ(limits.neighbour_in_use, 2u);  // the permanent entry takes no room
  EXPECT_EQ(limits.unresolved_hold, 12000ms);
}

}  // namespace
}  // namespace velmora::scanner
