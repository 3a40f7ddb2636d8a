#include "scanner/arp_table.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "scanner/fake_arp.hpp"
#include "scanner/utils.hpp"
#include "support/io_threads.hpp"

namespace velmora::scanner {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr auto kForever = std::chrono::hours(1);

// `arp -a` lines.
std::string Line(const std::string& ip, const std::string& mac) {
  return "? (" + ip + ") at " + mac + " [ether] on eth0\n";
}

std::string Table(int entries) {
  std::string out;
  for (int i = 1; i <= entries; ++i) {
    out += Line("10.0.0." + std::to_string(i), "aa:bb:cc:dd:ee:" + std::to_string(10 + i));
  }
  return out;
}

// Runs a coroutine on `io` and waits for its result.
template <class T>
T Await(boost::asio::io_context& io, Task<T> task) {
  return boost::asio::co_spawn(io, std::move(task), boost::asio::use_future).get();
}

// "R" (running), "S" (sleeping), "Z" (zombie), or "" when there is no such process.
std::string ProcessState(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) return "";
  return line.substr(line.rfind(')') + 2, 1);
}

class SharedReading : public ::testing::Test {
 protected:
  Command ArpList() const { return ArpListCommand(arp_.program()); }

  FakeArp arp_;
  testing::IoThreads loop_{2};
};

TEST_F(SharedReading, ConcurrentLookupsShareOneRun) {
  arp_.Set(Table(20));
  arp_.Hold();
  ArpTable table(ArpList(), kForever);

  ::testing::internal::CaptureStdout();
  std::vector<std::future<Result<std::string>>> coroutines;
  for (int i = 1; i <= 20; ++i) {
    coroutines.push_back(boost::asio::co_spawn(
        loop_.io(), table.MacAddress("10.0.0." + std::to_string(i)), boost::asio::use_future));
  }
  std::latch started(3);
  std::vector<std::future<Result<std::vector<std::string>>>> threads;
  for (int i = 1; i <= 3; ++i) {
    threads.push_back(std::async(std::launch::async, [&, i] {
      started.count_down();
      return table.FindIPsBlocking("aa:bb:cc:dd:ee:" + std::to_string(10 + i));
    }));
  }
  started.wait();
  // The waiting coroutines hold no loop thread: other work still runs while the run is held.
  std::promise<void> ran;
  boost::asio::post(loop_.io(), [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  std::this_thread::sleep_for(100ms);
  arp_.Release();

  for (int i = 1; i <= 20; ++i) {
    auto mac = coroutines[i - 1].get();
    ASSERT_TRUE(mac.has_value()) << mac.error().message();
    EXPECT_EQ(*mac, "aa:bb:cc:dd:ee:" + std::to_string(10 + i));
  }
  for (int i = 1; i <= 3; ++i) {
    auto ips = threads[i - 1].get();
    ASSERT_TRUE(ips.has_value()) << ips.error().message();
    EXPECT_THAT(*ips, ElementsAre("10.0.0." + std::to_string(i)));
  }
  // Within the lifetime the reading still answers, in either form.
  EXPECT_EQ(Await(loop_.io(), table.MacAddress("10.0.0.5")).value(), "aa:bb:cc:dd:ee:15");
  EXPECT_EQ(table.MacAddressBlocking("10.0.0.6").value(), "aa:bb:cc:dd:ee:16");
  ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(arp_.runs(), 1);
  EXPECT_EQ(table.Runs(), 1u);
  EXPECT_EQ(arp_.args(), "-a\n-n\n");
}

TEST_F(SharedReading, ANewRunOnceTheReadingIsOld) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds lifetime;
    int runs;            // after two lookups in each form
    std::string second;  // what the lookups after the table changed see
  };
  for (const Case& c : {Case{"fresh", kForever, 1, "aa:bb:cc:dd:ee:01"},
                        Case{"old at once", 0ns, 4, "aa:bb:cc:dd:ee:02"}}) {
    FakeArp arp;
    arp.Set(Line("10.0.0.7", "aa:bb:cc:dd:ee:01"));
    ArpTable table(Command{arp.program(), {"-a"}}, c.lifetime);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(Await(loop_.io(), table.MacAddress("10.0.0.7")).value(), "aa:bb:cc:dd:ee:01");
    EXPECT_EQ(table.MacAddressBlocking("10.0.0.7").value(), "aa:bb:cc:dd:ee:01");
    arp.Set(Line("10.0.0.7", "aa:bb:cc:dd:ee:02"));
    EXPECT_EQ(Await(loop_.io(), table.MacAddress("10.0.0.7")).value(), c.second) << c.name;
    EXPECT_EQ(table.MacAddressBlocking("10.0.0.7").value(), c.second) << c.name;
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(arp.runs(), c.runs) << c.name;
    EXPECT_EQ(table.Runs(), static_cast<uint64_t>(c.runs)) << c.name;
  }
}

TEST_F(SharedReading, AProgramThatHangsIsEndedAtTheTimeBound) {
  arp_.Set(Table(3));
  arp_.Hang();
  ArpTable table(ArpList(), kForever, 300ms);
  const std::string timed_out = arp_.program() + " timed out after 0.3s";

  // Two lookups wait for the same run; both get its failure.
  auto first =
      boost::asio::co_spawn(loop_.io(), table.MacAddress("10.0.0.1"), boost::asio::use_future);
  auto second = boost::asio::co_spawn(loop_.io(), table.FindIPs("aa:bb:cc:dd:ee:11"),
                                      boost::asio::use_future);
  ::testing::internal::CaptureStdout();
  auto mac = first.get();
  auto ips = second.get();
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(mac.has_value());
  EXPECT_EQ(mac.error().message(), timed_out);
  EXPECT_TRUE(mac.error().Is(ErrorKind::kTimeout));
  ASSERT_FALSE(ips.has_value());
  EXPECT_EQ(ips.error().message(), timed_out);
  EXPECT_EQ(arp_.runs(), 1);

  // The program was reaped, and what it started died with its process group.
  ASSERT_GT(arp_.pid(), 0);
  ASSERT_GT(arp_.grandchild(), 0);
  EXPECT_EQ(ProcessState(arp_.pid()), "");
  for (int i = 0;
       i < 500 && ProcessState(arp_.grandchild()) != "" && ProcessState(arp_.grandchild()) != "Z";
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_THAT(ProcessState(arp_.grandchild()), ::testing::AnyOf("", "Z"));

  // The blocking form is bounded the same way.
  ArpTable blocking(ArpList(), kForever, 300ms);
  auto r = blocking.ReadBlocking();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), timed_out);
}

TEST_F(SharedReading, TheProgramGetsOnlyStandardStreams) {
  // Descriptors opened without close-on-exec elsewhere in the process stay behind as well.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 3);
  const int stray_high = ::fcntl(stray, F_DUPFD, 200);
  ASSERT_GE(stray_high, 200);
  arp_.Set(Table(1));
  ArpTable table(ArpList(), kForever);
  EXPECT_TRUE(Await(loop_.io(), table.Read()).has_value());
  EXPECT_EQ(arp_.fds(), "0 1 2 3\n");

  FakeArp other;
  other.Set(Table(1));
  EXPECT_TRUE(RunCommandOutput(Command{other.program(), {}}).has_value());
  EXPECT_EQ(other.fds(), "0 1 2 3\n");
  ::close(stray);
  ::close(stray_high);
}

TEST_F(SharedReading, ALargeTableIsReadWhole) {
  std::string big;
  for (int i = 0; i < 6000; ++i) {
    big += Line("10." + std::to_string(i / 250) + ".0." + std::to_string(i % 250),
                "02:00:00:00:00:01");
  }
  ASSERT_GT(big.size(), 256u * 1024);  // several times a pipe's buffer
  arp_.Set(big);
  ArpTable table(ArpList(), kForever);
  auto read = Await(loop_.io(), table.Read());
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, big);
  EXPECT_EQ(RunCommandOutput(ArpList()).value(), big);
}

struct LookupCase {
  const char* name;
  std::string table;
  int code;
  std::string input;              // an address, or a MAC for FindIPs
  bool by_mac;                    // FindIPs rather than MacAddress
  std::vector<std::string> want;  // the MAC, or the addresses
  std::string error;              // non-empty: the expected error
};

TEST_F(SharedReading, ResultsAndErrorTexts) {
  const std::string two_lines = Line("10.0.0.9", "0a:1b:00:cd:e0:0f") +
                                Line("10.0.0.3", "11:22:33:44:55:66") +
                                Line("10.0.0.7", "0A:1B:00:CD:E0:0F");
  const std::vector<LookupCase> cases = {
      {"address found", two_lines, 0, "10.0.0.3", false, {"11:22:33:44:55:66"}, ""},
      {"address as a whole",
       Line("10.0.0.70", "aa:aa:aa:aa:aa:aa"),
       0,
       "10.0.0.7",
       false,
       {},
       "MAC address not found for IP: 10.0.0.7"},
      {"address absent",
       two_lines,
       0,
       "10.0.0.8",
       false,
       {},
       "MAC address not found for IP: 10.0.0.8"},
      {"entry not resolved",
       "? (10.0.0.8) at <incomplete> on eth0\n",
       0,
       "10.0.0.8",
       false,
       {},
       "no MAC address found in arp"},
      {"MAC with dashes",
       Line("10.0.0.8", "aa-bb-cc-dd-ee-ff"),
       0,
       "10.0.0.8",
       false,
       {"aa:bb:cc:dd:ee:ff"},
       ""},
      {"empty table, address",
       "",
       0,
       "10.0.0.8",
       false,
       {},
       "MAC address not found for IP: 10.0.0.8"},
      {"failed run, address", two_lines, 1, "10.0.0.3", false, {}, "exit status 1"},
      {"MAC found on two lines",
       two_lines,
       0,
       "A:1B:0:CD:E0:F",
       true,
       {"10.0.0.9", "10.0.0.7"},
       ""},
      {"MAC absent",
       two_lines,
       0,
       "aa:bb:cc:dd:ee:ff",
       true,
       {},
       "IP address not found for MAC: aa:bb:cc:dd:ee:ff"},
      {"empty table, MAC",
       "",
       0,
       "aa:bb:cc:dd:ee:ff",
       true,
       {},
       "IP address not found for MAC: aa:bb:cc:dd:ee:ff"},
      {"failed run, MAC", two_lines, 2, "aa:bb:cc:dd:ee:ff", true, {}, "exit status 2"},
  };
  for (const auto& c : cases) {
    arp_.Set(c.table, c.code);
    ArpTable table(ArpList(), 0ns);
    for (bool blocking : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (blocking ? ", blocking" : ", coroutine"));
      ::testing::internal::CaptureStdout();
      Result<std::vector<std::string>> got = std::vector<std::string>{};
      if (c.by_mac) {
        got = blocking ? table.FindIPsBlocking(c.input) : Await(loop_.io(), table.FindIPs(c.input));
      } else {
        auto mac = blocking ? table.MacAddressBlocking(c.input)
                            : Await(loop_.io(), table.MacAddress(c.input));
        if (mac)
          got = std::vector<std::string>{*mac};
        else
          got = Fail(mac.error());
      }
      ::testing::internal::GetCapturedStdout();
      if (c.error.empty()) {
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(*got, c.want);
      } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message(), c.error);
      }
    }
  }
}

TEST_F(SharedReading, StandardOutputAndRefusedInput) {
  const std::string table_text =
      Line("10.0.0.30", "aa:bb:cc:dd:ee:30") + Line("10.0.0.3", "aa:bb:cc:dd:ee:03");
  arp_.Set(table_text);
  ArpTable table(ArpList(), kForever);

  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(Await(loop_.io(), table.MacAddress("10.0.0.3")).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "outputString: " + Line("10.0.0.3", "aa:bb:cc:dd:ee:03") + "\n");

  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(table.FindIPsBlocking("aa:bb:cc:dd:ee:30").has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "find mac: aa:bb:cc:dd:ee:30\noutputString: " + table_text + "\n");

  ArpTable unread(ArpList(), kForever);
  for (const std::string ip : {"-f", "--help", ""}) {
    auto r = Await(loop_.io(), unread.MacAddress(ip));
    ASSERT_FALSE(r.has_value()) << ip;
    EXPECT_EQ(r.error().message(), "invalid IP address: " + ip);
    EXPECT_EQ(unread.MacAddressBlocking(ip).error().message(), "invalid IP address: " + ip);
  }
  EXPECT_EQ(unread.Runs(), 0u);

  ArpTable missing(Command{"velmora-no-such-program", {"-a"}}, kForever);
  auto r = Await(loop_.io(), missing.Read());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "exec: \"velmora-no-such-program\": executable file not found in $PATH");
}

}  // namespace
}  // namespace velmora::scanner
