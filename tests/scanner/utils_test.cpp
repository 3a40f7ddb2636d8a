#include "scanner/utils.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scanner/fake_arp.hpp"

namespace velmora::scanner {
namespace {

using ::testing::ElementsAre;

const char* const kHeader =
    "Address                  HWtype  HWaddress           Flags Mask            Iface\n";

std::string Entry(const std::string& ip, const std::string& mac) {
  return ip + "              ether   " + mac + "   C                     eth0\n";
}

class ArpByAddress : public ::testing::Test {
 protected:
  Result<std::string> Lookup(const std::string& ip) {
    return getMacAddress(ip, commandARPforSearchIPWith(arp_.program()));
  }
  FakeArp arp_;
};

TEST_F(ArpByAddress, RunsArpNumericWithTheAddress) {
  arp_.Set(std::string(kHeader) + Entry("192.168.1.5", "aa:bb:cc:dd:ee:ff"));
  ::testing::internal::CaptureStdout();
  auto mac = Lookup("192.168.1.5");
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(mac.has_value()) << mac.error().message();
  EXPECT_EQ(*mac, "aa:bb:cc:dd:ee:ff");
  // "-n": a name lookup per row could stall the run while the farm's name server is away.
  EXPECT_EQ(arp_.args(), "-n\n192.168.1.5\n");
  EXPECT_EQ(out, "outputString: " + std::string(kHeader) +
                     Entry("192.168.1.5", "aa:bb:cc:dd:ee:ff") + "\n");
}

struct AddressCase {
  const char* name;
  std::string table;
  std::string ip;
  std::string want;  // the MAC, or the error text
  bool ok;
};

TEST_F(ArpByAddress, MatchesTheAddressAsAWhole) {
  const std::string h = kHeader;
  const std::vector<AddressCase> cases = {
      {"longer address listed first",
       h + Entry("192.168.1.10", "10:10:10:10:10:10") + Entry("192.168.1.1", "01:01:01:01:01:01"),
       "192.168.1.1", "01:01:01:01:01:01", true},
      {"only a longer address",
       h + Entry("192.168.1.10", "10:10:10:10:10:10") + Entry("192.168.1.100", "aa:aa:aa:aa:aa:aa"),
       "192.168.1.1", "MAC address not found for IP: 192.168.1.1", false},
      {"address with a leading digit", h + Entry("110.0.0.1", "11:11:11:11:11:11"), "10.0.0.1",
       "MAC address not found for IP: 10.0.0.1", false},
      {"address inside a longer dotted text", h + Entry("10.10.0.0.1", "22:22:22:22:22:22"),
       "10.0.0.1", "MAC address not found for IP: 10.0.0.1", false},
      {"bracketed form of arp -a",
       "? (192.168.1.10) at 10:10:10:10:10:10 [ether] on eth0\n"
       "? (192.168.1.1) at 0:1b:2:cd:e0:f [ether] on eth0\n",
       "192.168.1.1", "0:1b:2:cd:e0:f", true},
      {"first six groups of the first MAC-like text",
       h + "10.0.0.8 ether 0aaa:bb:cc:dd:ee:fff C eth0\n", "10.0.0.8", "aa:bb:cc:dd:ee:ff", true},
      {"dashes read as colons", h + Entry("10.0.0.7", "AA-BB-CC-DD-EE-0F"), "10.0.0.7",
       "AA:BB:CC:DD:EE:0F", true},
      {"only the first matching line counts",
       h + "10.0.0.7 (incomplete) eth0\n" + Entry("10.0.0.7", "aa:bb:cc:dd:ee:ff"), "10.0.0.7",
       "no MAC address found in arp", false},
      {"empty table", "", "10.0.0.7", "MAC address not found for IP: 10.0.0.7", false},
  };
  for (const auto& c : cases) {
    arp_.Set(c.table);
    ::testing::internal::CaptureStdout();
    auto mac = Lookup(c.ip);
    ::testing::internal::GetCapturedStdout();
    if (c.ok) {
      ASSERT_TRUE(mac.has_value()) << c.name << ": " << mac.error().message();
      EXPECT_EQ(*mac, c.want) << c.name;
    } else {
      ASSERT_FALSE(mac.has_value()) << c.name << ": got " << *mac;
      EXPECT_EQ(mac.error().message(), c.want) << c.name;
    }
  }
}

TEST_F(ArpByAddress, ProgramFailuresAreErrors) {
  arp_.Set(Entry("10.0.0.7", "aa:bb:cc:dd:ee:ff"), 3);
  auto failed = Lookup("10.0.0.7");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "exit status 3");

  auto missing = getMacAddress("10.0.0.7", commandARPforSearchIPWith(arp_.dir() + "/no-such-arp"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "fork/exec " + arp_.dir() + "/no-such-arp: no such file or directory");

  auto unknown = getMacAddress("10.0.0.7", commandARPforSearchIPWith("velmora-no-such-program"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(),
            "exec: \"velmora-no-such-program\": executable file not found in $PATH");
}

TEST_F(ArpByAddress, AddressesThatWouldBeOptionsAreRefused) {
  arp_.Set(Entry("10.0.0.7", "aa:bb:cc:dd:ee:ff"));
  for (std::string ip : {"-f", "-s", "--help", ""}) {
    auto r = Lookup(ip);
    ASSERT_FALSE(r.has_value()) << ip;
    EXPECT_EQ(r.error().message(), "invalid IP address: " + ip);
  }
  EXPECT_EQ(arp_.args(), "");  // never ran
}

class ArpByMac : public ::testing::Test {
 protected:
  Result<std::vector<std::string>> Find(const std::string& mac) {
    ::testing::internal::CaptureStdout();
    auto r = findIPInNetwork(mac, commandARPforSearchMacWith(arp_.program()));
    stdout_ = ::testing::internal::GetCapturedStdout();
    return r;
  }
  FakeArp arp_;
  std::string stdout_;
};

TEST_F(ArpByMac, ListsTheTableAndReturnsEveryAddressOnceInTableOrder) {
  arp_.Set(
      "? (10.0.0.9) at 0a:1b:00:cd:e0:0f [ether] on eth0\n"
      "? (10.0.0.3) at 11:22:33:44:55:66 [ether] on eth0\n"
      "? (10.0.0.7) at 0A:1B:00:CD:E0:0F [ether] on eth1\n"
      "? (10.0.0.9) at a:1b:0:cd:e0:f [ether] on eth1\n");
  auto ips = Find("A:1B:0:CD:E0:F");
  ASSERT_TRUE(ips.has_value()) << ips.error().message();
  EXPECT_THAT(*ips, ElementsAre("10.0.0.9", "10.0.0.7"));
  EXPECT_EQ(arp_.args(), "-a\n-n\n");
  EXPECT_THAT(stdout_,
              ::testing::StartsWith("find mac: A:1B:0:CD:E0:F\noutputString: ? (10.0.0.9)"));
}

TEST_F(ArpByMac, Failures) {
  arp_.Set("? (10.0.0.3) at 11:22:33:44:55:66 [ether] on eth0\n");
  auto absent = Find("aa:bb:cc:dd:ee:ff");
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().message(), "IP address not found for MAC: aa:bb:cc:dd:ee:ff");

  arp_.Set("? (10.0.0.3) at 11:22:33:44:55:66 [ether] on eth0\nstray aa:bb:cc:dd:ee:ff\n");
  auto no_ip = Find("aa:bb:cc:dd:ee:ff");
  ASSERT_FALSE(no_ip.has_value());
  EXPECT_EQ(no_ip.error().message(), "no IP address found in arp");

  // A MAC that does not normalise matches no line: every address in the table would otherwise
  // be taken for the miner's and offered its credentials.
  for (const char* table : {"? (10.0.0.3) at 11:22:33:44:55:66 [ether] on eth0\n",
                            "? (10.0.0.3) at 11:22:33:44:55:66 [ether] on eth0\n"
                            "? (10.0.0.4) at 11:22:33:44:55:67 [ether] on eth0"}) {
    arp_.Set(table);
    auto unknown = Find("unknown");
    ASSERT_FALSE(unknown.has_value()) << table;
    EXPECT_EQ(unknown.error().message(), "IP address not found for MAC: unknown");
  }

  arp_.Set("", 1);
  auto failed = Find("aa:bb:cc:dd:ee:ff");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "exit status 1");
}

struct NormalizeCase {
  std::string in;
  std::string want;  // empty: fails
};

TEST(MacText, Normalize) {
  const std::vector<NormalizeCase> cases = {
      {"A:B:C:D:E:F", "0a:0b:0c:0d:0e:0f"},
      {"0A:1B:00:CD:E0:0F", "0a:1b:00:cd:e0:0f"},
      {"aaa:b:c:d:e:f", "aaa:0b:0c:0d:0e:0f"},  // long parts are kept as they are
      {"a:b:c:d:e:", "0a:0b:0c:0d:0e:"},
      {"AA-BB-CC-DD-EE-FF", ""},
      {"aa:bb:cc:dd:ee", ""},
      {"aa:bb:cc:dd:ee:ff:00", ""},
      {"aabbccddeeff", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto r = NormalizeMAC(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().message(), "invalid MAC address format") << c.in;
    } else {
      ASSERT_TRUE(r.has_value()) << c.in;
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
}

TEST(MacText, Shorten) {
  EXPECT_EQ(shortenMAC("00:0a:b0:00:01:10"), "0:a:b0:0:1:10");
  EXPECT_EQ(shortenMAC("0a:1b:00:cd:e0:0f"), "a:1b:0:cd:e0:f");
  EXPECT_EQ(shortenMAC("aa:bb::dd:ee:ff"), "aa:bb:0:dd:ee:ff");
}

TEST(MacText, FourForms) {
  EXPECT_THAT(
      generateMACFormats("0A:1B:00:CD:E0:0F"),
      ElementsAre("0A:1B:00:CD:E0:0F", "A:1B:0:CD:E0:F", "0a:1b:00:cd:e0:0f", "a:1b:0:cd:e0:f"));
  EXPECT_THAT(generateMACFormats("a:b:c:d:e:f"),
              ElementsAre("0A:0B:0C:0D:0E:0F", "A:B:C:D:E:F", "0a:0b:0c:0d:0e:0f", "a:b:c:d:e:f"));
  EXPECT_THAT(generateMACFormats("unknown"), ElementsAre("", "", "", ""));
  // Fewer than twelve digits: forms end early instead of reading past the text.
  EXPECT_THAT(generateMACFormats("a:b:c:d:e:"),
              ElementsAre("0A:0B:0C:0D:0E:", "A:B:C:D:E:0", "0a:0b:0c:0d:0e:", "a:b:c:d:e:0"));
  // More than twelve: only the first twelve count.
  EXPECT_THAT(generateMACFormats("aaa:bb:cc:dd:ee:ff"),
              ElementsAre("AA:AB:BC:CD:DE:EF", "AA:AB:BC:CD:DE:EF", "aa:ab:bc:cd:de:ef",
                          "aa:ab:bc:cd:de:ef"));
}

}  // namespace
}  // namespace velmora::scanner
