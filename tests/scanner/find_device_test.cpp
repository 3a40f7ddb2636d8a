#include "scanner/find_device.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <sstream>
#include <stdexcept>

#include "logger/logger.hpp"
#include "scanner/ip_range.hpp"
#include "support/io_threads.hpp"
#include "support/loopback_listeners.hpp"

namespace velmora::scanner {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

std::vector<std::string> Dotted(const std::string& prefix, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

std::vector<std::string> SortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// ---- expansion ----

struct ExpandCase {
  std::string value;
  std::vector<std::string> want;
  std::string error;  // non-empty: the expected error text
};

TEST(RangeIPGetter, Table) {
  const std::vector<ExpandCase> cases = {
      {"10.0.0.1-10.0.0.3", {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, ""},
      {"10.0.0.7-10.0.0.7", {"10.0.0.7"}, ""},
      {"10.0.0.254-10.0.1.1", {"10.0.0.254", "10.0.0.255", "10.0.1.0", "10.0.1.1"}, ""},
      {"255.255.255.254-255.255.255.255", {"255.255.255.254", "255.255.255.255"}, ""},
      {"::ffff:10.0.0.1-10.0.0.2", {"10.0.0.1", "10.0.0.2"}, ""},
      // Reversed: empty, whether by one place or many (no wrap through the address space).
      {"10.0.0.5-10.0.0.4", {}, ""},
      {"10.0.0.200-10.0.0.1", {}, ""},
      {"10.0.0.1 - 10.0.0.3", {}, "Ip = nil"},
      {"10.0.0.1-", {}, "Ip = nil"},
      {"10.0.0.1-::1", {}, "Ip = nil"},
      {"10.0.0.1-10.0.0.2-10.0.0.3", {}, "wrong ipRange 10.0.0.1-10.0.0.2-10.0.0.3"},
      {"10.0.0.1", {}, "wrong ipRange 10.0.0.1"},
      {"10.0.0.x-10.0.0.3", {}, "invalid IP range: 10.0.0.x-10.0.0.3"},
      {"010.0.0.1-10.0.0.3", {}, "invalid IP range: 010.0.0.1-10.0.0.3"},
      {"10.0.0.0-10.1.0.0", {}, TooManyAddressesText()},
      {"0.0.0.0-255.255.255.255", {}, TooManyAddressesText()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto got = rangeIPGetter(c.value);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(RangeIPGetter, LargestAcceptedRange) {
  auto got = rangeIPGetter("10.0.0.0-10.0.255.255");
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), kMaxScanAddresses);
  EXPECT_EQ(got->front(), "10.0.0.0");
  EXPECT_EQ(got->back(), "10.0.255.255");
}

TEST(Cdirgetter, Table) {
  const std::string hint = "please Input a valid CIDR in this format (192.168.1.1/24, 10.0.0.0/8)";
  const std::vector<ExpandCase> cases = {
      {"10.1.2.3/32", {"10.1.2.3"}, ""},
      {"10.1.2.3/31", {"10.1.2.2", "10.1.2.3"}, ""},
      {"192.168.1.77/30", Dotted("192.168.1.", 76, 79), ""},
      {"192.168.5.99/24", Dotted("192.168.5.", 0, 255), ""},
      {"255.255.255.0/24", Dotted("255.255.255.", 0, 255), ""},
      {"192.168.1.0/024", Dotted("192.168.1.", 0, 255), ""},
      {"10.0.0.0/33", {}, hint},
      {"10.0.0.0", {}, hint},
      {"10.0.0.0/", {}, hint},
      {"10.0.0.0/-1", {}, hint},
      {"10.0.0/8", {}, hint},
      {"abc/24", {}, hint},
      {"fd00::/120", {}, hint},
      {"10.0.0.0/15", {}, TooManyAddressesText()},
      {"0.0.0.0/0", {}, TooManyAddressesText()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto got = cdirgetter(c.value);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
  auto block = cdirgetter("172.16.0.0/16");
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->size(), kMaxScanAddresses);
  EXPECT_EQ(block->back(), "172.16.255.255");
}

TEST(NextIP, Table) {
  struct Case {
    std::string ip;
    uint32_t inc;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{"10.0.0.1", 1, "10.0.0.2"},
                                         {"10.0.0.255", 1, "10.0.1.0"},
                                         {"255.255.255.255", 1, "0.0.0.0"},
                                         {"255.255.255.250", 10, "0.0.0.4"},
                                         {"::ffff:10.0.0.1", 1, "10.0.0.2"},
                                         {"10.0.0.1", 0, "10.0.0.1"}}) {
    auto got = nextIP(c.ip, c.inc);
    ASSERT_TRUE(got.has_value()) << c.ip;
    EXPECT_EQ(*got, c.want) << c.ip;
  }
  for (const std::string bad : {"", "10.0.0", "fd00::1", "host"}) {
    auto got = nextIP(bad, 1);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().message(), "Ip = nil");
  }
}

TEST(IPHelpers, DuplicatesOrderAndSocket) {
  EXPECT_THAT(removeDuplicates({"b", "a", "b", "c", "a"}), ElementsAre("b", "a", "c"));

  std::vector<std::string> ips = {"10.0.0.10",     "miner-b", "10.0.0.9",  "::1",
                                  "9.255.255.255", "miner-a", "10.0.0.100"};
  std::sort(ips.begin(), ips.end(), lessIP);
  // IPv6 ::1 sorts before the IPv4-mapped range; host names after every address.
  EXPECT_THAT(ips, ElementsAre("::1", "9.255.255.255", "10.0.0.9", "10.0.0.10", "10.0.0.100",
                               "miner-a", "miner-b"));

  EXPECT_EQ(socket("10.0.0.1", 4028), "10.0.0.1:4028");
  EXPECT_EQ(socket("fd00::1", 4028), "[fd00::1]:4028");
}

TEST(ExpandTargets, MixedTargetsAndStandardOutput) {
  const std::vector<IPRangeFormat> targets = {
      {"ip", "10.0.0.9"},
      {"CIDR", "10.0.0.8/30"},
      {"range", "10.0.0.1 - 10.0.0.3"},
      {"CIDR", "10.0.0.0/40"},
      {"cidr", "10.9.0.0/24"},  // types are matched exactly
      {"IP", "10.9.9.9"},
      {"range", "10.0.0.11-10.0.0.12"},
      {"ip", "miner.local"},  // taken unchecked
  };
  ::testing::internal::CaptureStdout();
  auto got = ExpandTargets(targets);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(*got, ElementsAre("10.0.0.9", "10.0.0.8", "10.0.0.10", "10.0.0.11", "10.0.0.12",
                                "miner.local"));
  EXPECT_EQ(out,
            "ScanNetwork  Ip = nil\n"
            "address:  10.0.0.0/40  error please Input a valid CIDR in this format "
            "(192.168.1.1/24, 10.0.0.0/8)\n"
            "end create address \n");
}

TEST(ExpandTargets, RefusesMoreThanTheLimitAcrossTargets) {
  // Two /17 blocks fill the limit exactly; repeats do not count.
  const std::vector<IPRangeFormat> full = {
      {"CIDR", "10.0.0.0/17"}, {"CIDR", "10.0.128.0/17"}, {"CIDR", "10.0.0.0/16"}};
  ::testing::internal::CaptureStdout();
  auto ok = ExpandTargets(full);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), kMaxScanAddresses);

  auto over = full;
  over.push_back({"ip", "10.1.0.0"});
  auto refused = ExpandTargets(over);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "too many addresses to scan: the targets expand to more than 65536 addresses");

  auto huge = ExpandTargets({{"CIDR", "0.0.0.0/0"}});
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().message(), TooManyAddressesText());
}

// ---- the sweep against a scripted network (no traffic leaves the process) ----

class FakeConn : public Conn {
 public:
  explicit FakeConn(bool close_fails) : close_fails_(close_fails) {}
  Status Close() override {
    if (close_fails_) return Fail("close tcp: bad file descriptor");
    return Ok();
  }

 private:
  bool close_fails_;
};

// Answers at once, on the caller's thread, from a table of addresses.
class ScriptedDialer : public Dialer {
 public:
  struct Behaviour {
    bool accept = false;
    int emfile_first = 0;  // fail this many attempts with "too many open files" first
    bool close_fails = false;
    bool emfile_forever = false;
  };

  void Set(const std::string& address, Behaviour b) { table_[address] = b; }

  void DialTimeout(std::string_view network, std::string_view address,
                   std::chrono::nanoseconds timeout, DialHandler done) override {
    Behaviour b;
    {
      std::lock_guard lock(mu_);
      networks_.emplace_back(network);
      timeouts_.push_back(timeout);
      const int attempt = ++dials_[std::string(address)];
      auto it = table_.find(std::string(address));
      if (it != table_.end()) b = it->second;
      if (b.emfile_forever || attempt <= b.emfile_first) {
        b.accept = false;
        b.emfile_forever = true;
      }
    }
    const std::string a(address);
    if (b.emfile_forever) return done(Fail("dial tcp " + a + ": socket: too many open files"));
    if (!b.accept) return done(Fail("dial tcp " + a + ": connect: connection refused"));
    done(std::unique_ptr<Conn>(std::make_unique<FakeConn>(b.close_fails)));
  }

  [[nodiscard]] std::map<std::string, int> dials() const {
    std::lock_guard lock(mu_);
    return dials_;
  }
  [[nodiscard]] std::vector<std::string> networks() const {
    std::lock_guard lock(mu_);
    return networks_;
  }
  [[nodiscard]] std::vector<std::chrono::nanoseconds> timeouts() const {
    std::lock_guard lock(mu_);
    return timeouts_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Behaviour> table_;
  std::map<std::string, int> dials_;
  std::vector<std::string> networks_;
  std::vector<std::chrono::nanoseconds> timeouts_;
};

class SweepTest : public ::testing::Test {
 protected:
  testing::IoThreads loop_{2};
  ScriptedDialer dialer_;
};

TEST_F(SweepTest, ProbesEachAddressOnceAndSortsNumerically) {
  for (const char* a : {"10.0.0.9:4028", "10.0.0.10:4028", "10.0.0.8:4028", "10.0.0.100:4028"}) {
    dialer_.Set(a, {.accept = true});
  }
  ::testing::internal::CaptureStdout();
  auto got = ScanNetwork({{"range", "10.0.0.98-10.0.0.101"},
                          {"ip", "10.0.0.9"},
                          {"CIDR", "10.0.0.8/30"},
                          {"ip", "10.0.0.10"}},
                         dialer_, loop_.io());
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_THAT(*got, ElementsAre("10.0.0.8", "10.0.0.9", "10.0.0.10", "10.0.0.100"));

  const auto dials = dialer_.dials();
  EXPECT_EQ(dials.size(), 8u);  // 98..101, 8..11
  for (const auto& [address, n] : dials) EXPECT_EQ(n, 1) << address;
  EXPECT_THAT(dialer_.networks(), ::testing::Each(std::string("tcp")));
  EXPECT_THAT(dialer_.timeouts(), ::testing::Each(std::chrono::nanoseconds(1s)));
  EXPECT_THAT(SortedLines(out),
              ElementsAre(" 10.0.0.10 4028 found!!!!! ", " 10.0.0.100 4028 found!!!!! ",
                          " 10.0.0.8 4028 found!!!!! ", " 10.0.0.9 4028 found!!!!! ",
                          "end create address "));
}

TEST_F(SweepTest, TooManyOpenFilesIsRetriedUntilItSucceeds) {
  dialer_.Set("10.0.0.1:4028", {.accept = true, .emfile_first = 2});
  dialer_.Set("10.0.0.2:4028", {.accept = false, .emfile_first = 3});
  auto got = findDevices(loop_.io(), {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, dialer_);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_THAT(*got, ElementsAre("10.0.0.1"));
  EXPECT_EQ(dialer_.dials()["10.0.0.1:4028"], 3);
  EXPECT_EQ(dialer_.dials()["10.0.0.2:4028"], 4);
  EXPECT_EQ(dialer_.dials()["10.0.0.3:4028"], 1);
}

TEST_F(SweepTest, DescriptorsThatNeverFreeStopTheSweepWithAnError) {
  dialer_.Set("10.0.0.1:4028", {.emfile_forever = true});
  SweepOptions options;
  options.descriptor_wait_limit = 200ms;
  auto got = findDevices(loop_.io(), {"10.0.0.1", "10.0.0.2"}, dialer_, options);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "scan stopped: too many open files, no descriptor came free within 0.2s");
  // Retries back off instead of spinning.
  EXPECT_GT(dialer_.dials()["10.0.0.1:4028"], 1);
  EXPECT_LT(dialer_.dials()["10.0.0.1:4028"], 20);
}

TEST_F(SweepTest, CloseFailureIsLoggedAndTheAddressStillCounts) {
  auto sink = std::make_shared<logger::MemoryWriter>();
  logger::InitLoggerWith(logger::Level::kDebug, "v1.8.0", sink);
  dialer_.Set("10.0.0.1:4028", {.accept = true, .close_fails = true});
  auto got = findDevices(loop_.io(), {"10.0.0.1"}, dialer_);
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(*got, ElementsAre("10.0.0.1"));
  const auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("Failed to close connection: close tcp: bad file descriptor"));
}

TEST_F(SweepTest, PortAndEmptyListAndOwnLoopThread) {
  dialer_.Set("10.0.0.1:14028", {.accept = true});
  SweepOptions options;
  options.port = 14028;
  ::testing::internal::CaptureStdout();
  auto got = findDevices(loop_.io(), {"10.0.0.1"}, dialer_, options);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), " 10.0.0.1 14028 found!!!!! \n");
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(*got, ElementsAre("10.0.0.1"));

  auto none = findDevices(loop_.io(), {}, dialer_);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // Blocking on a loop thread would wait for itself.
  std::promise<Result<std::vector<std::string>>> on_loop;
  findDevicesAsync(loop_.io(), {"10.0.0.9"}, dialer_, {}, [&](Result<std::vector<std::string>>) {
    on_loop.set_value(findDevices(loop_.io(), {"10.0.0.1"}, dialer_));
  });
  auto r = on_loop.get_future().get();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("thread of its event loop"));
}

TEST_F(SweepTest, RefusedRequestDialsNothing) {
  auto got = ScanNetwork({{"CIDR", "10.0.0.0/15"}, {"ip", "10.0.0.1"}}, dialer_, loop_.io());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), TooManyAddressesText());
  EXPECT_TRUE(dialer_.dials().empty());
}

// Holds every dial until the test completes it, to watch how many are open at once.
class GatedDialer : public Dialer {
 public:
  void DialTimeout(std::string_view, std::string_view address, std::chrono::nanoseconds,
                   DialHandler done) override {
    std::lock_guard lock(mu_);
    pending_.emplace_back(std::string(address), std::move(done));
    peak_ = std::max(peak_, pending_.size());
    cv_.notify_all();
  }

  // Waits until `n` dials are pending, then completes the oldest; "*1:4028" hosts accept.
  bool CompleteOldestWhen(size_t n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 5s, [&] { return pending_.size() >= n; })) return false;
    auto [address, done] = std::move(pending_.front());
    pending_.pop_front();
    lock.unlock();
    if (address.ends_with("1:4028")) {
      done(std::unique_ptr<Conn>(std::make_unique<FakeConn>(false)));
    } else {
      done(Fail("dial tcp " + address + ": connect: connection refused"));
    }
    return true;
  }
  size_t peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }
  size_t pending() {
    std::lock_guard lock(mu_);
    return pending_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, DialHandler>> pending_;
  size_t peak_ = 0;
};

TEST(SweepCap, NeverMoreProbesOpenThanTheCap) {
  testing::IoThreads loop(2);
  GatedDialer dialer;
  SweepOptions options;
  options.max_in_flight = 8;
  const auto addresses = Dotted("10.0.0.", 1, 100);
  std::promise<Result<std::vector<std::string>>> result;
  ::testing::internal::CaptureStdout();
  findDevicesAsync(loop.io(), addresses, dialer, options,
                   [&](Result<std::vector<std::string>> r) { result.set_value(std::move(r)); });
  for (size_t done = 0; done < addresses.size(); ++done) {
    const size_t left = addresses.size() - done;
    ASSERT_TRUE(dialer.CompleteOldestWhen(std::min<size_t>(8, left)))
        << "sweep stalled after " << done;
  }
  auto got = result.get_future().get();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(dialer.peak(), 8u);
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(*got, ElementsAre("10.0.0.1", "10.0.0.11", "10.0.0.21", "10.0.0.31", "10.0.0.41",
                                "10.0.0.51", "10.0.0.61", "10.0.0.71", "10.0.0.81", "10.0.0.91"));
}

TEST(SweepPace, NewAddressesArePacedLoopbackOnesAreNot) {
  struct Case {
    std::string prefix;
    size_t at_once;  // dials open right after the sweep starts
  };
  for (const Case& c : {Case{"10.0.0.", 1}, Case{"127.0.9.", 3}}) {
    SCOPED_TRACE(c.prefix);
    testing::IoThreads loop(2);
    GatedDialer dialer;
    SweepOptions options;
    options.max_in_flight = 50;
    options.addresses_per_second = 0.5;  // a start every two seconds
    std::promise<Result<std::vector<std::string>>> result;
    ::testing::internal::CaptureStdout();
    findDevicesAsync(loop.io(), Dotted(c.prefix, 1, 3), dialer, options,
                     [&](Result<std::vector<std::string>> r) { result.set_value(std::move(r)); });
    for (size_t n = 1; n <= c.at_once; ++n) {
      for (int i = 0; i < 500 && dialer.pending() < n; ++i) std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(dialer.pending(), c.at_once);
    for (size_t done = 0; done < 3; ++done) ASSERT_TRUE(dialer.CompleteOldestWhen(1));
    auto got = result.get_future().get();
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(got.has_value());
    EXPECT_THAT(*got, ElementsAre(c.prefix + "1"));
  }
}

// ---- the sweep on real sockets (loopback only) ----

// Counts open dials around the production dialer.
class CountingDialer : public Dialer {
 public:
  explicit CountingDialer(Dialer& inner) : inner_(inner) {}
  void DialTimeout(std::string_view network, std::string_view address,
                   std::chrono::nanoseconds timeout, DialHandler done) override {
    const int now = ++open_;
    int seen = peak_.load();
    while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
    }
    ++dials_;
    inner_.DialTimeout(
        network, address, timeout, [this, done = std::move(done)](Result<std::unique_ptr<Conn>> r) {
          if (!r && r.error().message().find("too many open files") != std::string::npos) {
            ++emfile_;
          }
          --open_;
          done(std::move(r));
        });
  }
  std::atomic<int> open_{0}, peak_{0}, dials_{0}, emfile_{0};

 private:
  Dialer& inner_;
};

std::vector<std::string> ListenerIPs(const std::string& prefix) {
  std::vector<std::string> ips;
  for (int host = 10; host <= 60; host += 10) ips.push_back(prefix + std::to_string(host));
  return ips;
}

TEST(SweepLoopback, FindsExactlyTheListenersInAscendingOrder) {
  // Hosts listed out of order, to show the result order is the sweep's own.
  testing::LoopbackListeners listeners(
      {"127.0.1.60", "127.0.1.10", "127.0.1.30", "127.0.1.20", "127.0.1.50", "127.0.1.40"},
      kScanPort);
  ASSERT_NE(listeners.port(), 0);
  testing::IoThreads loop(2);
  NetDialer net(loop.io());
  CountingDialer dialer(net);
  SweepOptions options;
  options.port = listeners.port();
  options.max_in_flight = 16;
  ::testing::internal::CaptureStdout();
  auto got = ScanNetwork({{"CIDR", "127.0.1.0/24"}}, dialer, loop.io(), options);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_THAT(*got, ElementsAreArray(ListenerIPs("127.0.1.")));
  EXPECT_EQ(dialer.dials_.load(), 256);
  EXPECT_LE(dialer.peak_.load(), 16);
  EXPECT_GT(dialer.peak_.load(), 1);
  EXPECT_THAT(out, HasSubstr(" 127.0.1.10 " + std::to_string(listeners.port()) + " found!!!!! \n"));
}

TEST(NetDialerTest, RefusedNamedAndTimedOut) {
  testing::LoopbackListeners listeners({"127.0.0.1"}, 0);
  ASSERT_NE(listeners.port(), 0);
  testing::IoThreads loop(2);
  NetDialer dialer(loop.io());
  auto dial = [&](const std::string& network, const std::string& address,
                  std::chrono::nanoseconds timeout) {
    std::promise<Result<std::unique_ptr<Conn>>> p;
    dialer.DialTimeout(network, address, timeout,
                       [&](Result<std::unique_ptr<Conn>> r) { p.set_value(std::move(r)); });
    return p.get_future().get();
  };
  const std::string port = std::to_string(listeners.port());

  auto named = dial("tcp4", "localhost:" + port, 1s);
  ASSERT_TRUE(named.has_value()) << named.error().message();
  EXPECT_TRUE((*named)->Close().has_value());
  EXPECT_EQ((*named)->Close().error().message(), "close tcp: use of closed network connection");

  auto refused = dial("tcp", "127.0.1.250:" + port, 1s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "dial tcp 127.0.1.250:" + port + ": connect: connection refused");

  EXPECT_EQ(dial("udp", "127.0.0.1:1", 1s).error().message(), "dial udp: unknown network udp");
  EXPECT_EQ(dial("tcp", "127.0.0.1", 1s).error().message(),
            "dial tcp 127.0.0.1: address 127.0.0.1: missing port in address");

  // A listener whose accept queue is full drops new handshakes: the dial runs into its time-out.
  const int full = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(full, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(full, 0), 0);
  socklen_t len = sizeof sa;
  ::getsockname(full, reinterpret_cast<sockaddr*>(&sa), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 2; ++i) {
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    (void)::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    fillers.push_back(c);
  }
  std::this_thread::sleep_for(100ms);
  auto timed_out = dial("tcp", "127.0.0.1:" + std::to_string(ntohs(sa.sin_port)), 300ms);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_THAT(timed_out.error().message(), HasSubstr(": i/o timeout"));
  EXPECT_TRUE(timed_out.error().Is(ErrorKind::kTimeout));
  for (int c : fillers) ::close(c);
  ::close(full);
}

// Runs in a forked child: every descriptor is taken when the sweep starts, and only a few come
// free once it has met "too many open files"; the sweep must still find every listener.
[[noreturn]] void SweepUnderDescriptorShortage(int port) {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::_Exit(2);
  testing::IoThreads loop(2);
  NetDialer net(loop.io());
  CountingDialer dialer(net);
  SweepOptions options;
  options.port = port;
  // A first probe sets up the loop's reactor and timer descriptors while they can be had.
  if (!findDevices(loop.io(), {"127.0.12.10"}, dialer, options)) std::_Exit(2);

  // The sweep's thread is running before descriptors run out. (UBSan's first look at a new
  // polymorphic type needs a pipe; everything the sweep uses was met in the first probe.)
  std::atomic<bool> ready{false};
  std::atomic<bool> go{false};
  Result<std::vector<std::string>> got = Fail("not run");
  std::thread sweep([&] {
    ready = true;
    while (!go) std::this_thread::sleep_for(1ms);
    got = ScanNetwork({{"CIDR", "127.0.12.0/24"}}, dialer, loop.io(), options);
  });
  while (!ready) std::this_thread::sleep_for(1ms);

  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = 256;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) std::_Exit(2);
  std::vector<int> hogs;
  for (int fd; (fd = ::dup(0)) >= 0;) hogs.push_back(fd);
  go = true;

  for (int i = 0; i < 500 && dialer.emfile_.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  if (dialer.emfile_.load() == 0) {
    std::fprintf(stderr, "no descriptor shortage happened\n");
    std::_Exit(5);
  }
  for (int i = 0; i < 4; ++i) {
    ::close(hogs.back());
    hogs.pop_back();
  }
  sweep.join();
  if (!got) {
    std::fprintf(stderr, "sweep failed: %s\n", got.error().message().c_str());
    std::_Exit(3);
  }
  if (*got != ListenerIPs("127.0.12.")) {
    std::fprintf(stderr, "found %zu addresses\n", got->size());
    std::_Exit(4);
  }
  std::fprintf(stderr, "all found after %d shortages\n", dialer.emfile_.load());
  std::_Exit(0);
}

TEST(SweepLoopbackDeathTest, TooManyOpenFilesStillFindsEveryListener) {
  testing::LoopbackListeners listeners(ListenerIPs("127.0.12."), kScanPort);
  ASSERT_NE(listeners.port(), 0);
  EXPECT_EXIT(SweepUnderDescriptorShortage(listeners.port()), ::testing::ExitedWithCode(0),
              "all found after [1-9][0-9]* shortages");
}

TEST(RaiseFileLimitDeathTest, SoftLimitReachesTheHardLimit) {
  EXPECT_EXIT(
      {
        rlimit lim{};
        ::getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = 64;
        ::setrlimit(RLIMIT_NOFILE, &lim);
        auto raised = RaiseFileLimit();
        rlimit now{};
        ::getrlimit(RLIMIT_NOFILE, &now);
        const bool ok = raised.has_value() && *raised == now.rlim_cur && now.rlim_cur > 64 &&
                        (now.rlim_cur == now.rlim_max || now.rlim_max == RLIM_INFINITY);
        std::fprintf(stderr, "%s\n", ok ? "raised" : "not raised");
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "raised");
}

}  // namespace
}  // namespace velmora::scanner
