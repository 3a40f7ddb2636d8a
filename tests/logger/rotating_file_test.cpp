#include "logger/rotating_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "logger/scoped_tz.hpp"
#include "support/paths.hpp"

namespace velmora::logger {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::system_clock;
using ::testing::HasSubstr;

constexpr auto kIdle = seconds(60);

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Put(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string Gunzip(const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  if (gz == nullptr) return "<cannot open " + path + ">";
  std::string out;
  std::vector<char> buf(1 << 16);
  int n = 0;
  while ((n = gzread(gz, buf.data(), static_cast<unsigned>(buf.size()))) > 0)
    out.append(buf.data(), n);
  bool ok = n == 0;
  gzclose(gz);
  return ok ? out : "<corrupt " + path + ">";
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

unsigned Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFFu;
}

std::string File(const std::string& path) {
  return fs::path(path).filename().string();
}

// A numbered line of exactly `len` bytes, line feed included.
std::string Line(int i, size_t len) {
  std::string s = std::to_string(i);
  s.insert(0, 7 - std::min<size_t>(7, s.size()), '0');
  s += ' ';
  s.resize(len - 1, 'x');
  return s + "\n";
}

class RotatingFileTest : public ::testing::Test {
 protected:
  // Small files and a clock the test moves.
  RotationPolicy Small(int64_t max_bytes, bool compress) {
    RotationPolicy p;
    p.max_bytes = max_bytes;
    p.compress = compress;
    p.now = [clock = clock_] { return Clock::time_point(milliseconds(clock->load())); };
    return p;
  }
  Clock::time_point T(milliseconds offset = milliseconds(0)) const { return t0_ + offset; }
  void SetClock(Clock::time_point t) {
    clock_->store(std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count());
  }
  std::string Backup(Clock::time_point t) const { return File(BackupName(path_, t)); }

  velmora::testing::TempDir dir_;
  std::string path_ = dir_.file("velmora.log");
  Clock::time_point t0_ = std::chrono::floor<milliseconds>(Clock::now());
  std::shared_ptr<std::atomic<int64_t>> clock_ = std::make_shared<std::atomic<int64_t>>(
      std::chrono::duration_cast<milliseconds>(t0_.time_since_epoch()).count());
};

TEST(BackupNames, UtcStampWithMilliseconds) {
  testing::ScopedTz tz("EST5");  // local time must not leak into the name
  using namespace std::chrono;
  Clock::time_point t =
      sys_days{year{2025} / 1 / 8} + hours{2} + minutes{28} + seconds{11} + milliseconds{123};
  EXPECT_EQ(BackupName("/var/x/velmora.log", t), "/var/x/velmora-2025-01-08T02-28-11.123.log");
  EXPECT_EQ(BackupName("velmora.log", t - milliseconds(123)),
            "velmora-2025-01-08T02-28-11.000.log");
  EXPECT_EQ(BackupTime("/var/x/velmora.log", "velmora-2025-01-08T02-28-11.123.log"), t);
  EXPECT_EQ(BackupTime("/var/x/velmora.log", "velmora-2025-01-08T02-28-11.123.log.gz"), t);
  for (const char* other :
       {"velmora.log", "velmora-notes.log", "velmora-2025-01-08T02-28-11.123.txt",
        "other-2025-01-08T02-28-11.123.log", "velmora-2025-01-08T02:28:11.123.log",
        "velmora-2025-13-08T02-28-11.123.log"}) {
    EXPECT_FALSE(BackupTime("/var/x/velmora.log", other).has_value()) << other;
  }
}

TEST_F(RotatingFileTest, RotatesBeforeAWriteThatWouldPassTheLimit) {
  RotationPolicy p = Small(100, false);
  p.max_backups = 0;
  {
    RotatingFile w(path_, p);
    for (int i = 0; i < 10; ++i) {
      SetClock(T(seconds(i)));
      w.Write(Line(i, 30));  // three lines fit in 100 bytes, the fourth rotates
    }
    ASSERT_TRUE(w.WaitIdle(kIdle));
  }
  EXPECT_EQ(Names(dir_.path()),
            (std::vector<std::string>{Backup(T(seconds(3))), Backup(T(seconds(6))),
                                      Backup(T(seconds(9))), "velmora.log"}));
  EXPECT_EQ(Read(dir_.file(Backup(T(seconds(3))))), Line(0, 30) + Line(1, 30) + Line(2, 30));
  EXPECT_EQ(Read(dir_.file(Backup(T(seconds(6))))), Line(3, 30) + Line(4, 30) + Line(5, 30));
  EXPECT_EQ(Read(dir_.file(Backup(T(seconds(9))))), Line(6, 30) + Line(7, 30) + Line(8, 30));
  EXPECT_EQ(Read(path_), Line(9, 30));
}

TEST_F(RotatingFileTest, RotationsInOneMillisecondGetDistinctOrderedNames) {
  RotationPolicy p = Small(10, false);
  p.max_backups = 0;
  // A compressed copy from an earlier run already holds T+2ms.
  const std::string earlier = Backup(T(milliseconds(2))) + ".gz";
  Put(dir_.file(earlier), "earlier run");
  {
    RotatingFile w(path_, p);
    for (int i = 0; i < 4; ++i) w.Write(Line(i, 10));  // the clock stands still
    ASSERT_TRUE(w.WaitIdle(kIdle));
  }
  EXPECT_EQ(Names(dir_.path()),
            (std::vector<std::string>{Backup(T()), Backup(T(milliseconds(1))), earlier,
                                      Backup(T(milliseconds(3))), "velmora.log"}));
  EXPECT_EQ(Read(dir_.file(Backup(T()))), Line(0, 10));
  EXPECT_EQ(Read(dir_.file(Backup(T(milliseconds(1))))), Line(1, 10));
  EXPECT_EQ(Read(dir_.file(earlier)), "earlier run");
  EXPECT_EQ(Read(dir_.file(Backup(T(milliseconds(3))))), Line(2, 10));
  EXPECT_EQ(Read(path_), Line(3, 10));
}

TEST_F(RotatingFileTest, KeepsOnlyTheThreeNewestCompressed) {
  {
    RotatingFile w(path_, Small(10, true));
    for (int i = 0; i < 5; ++i) {  // four rotations
      SetClock(T(seconds(i)));
      w.Write(Line(i, 10));
    }
    ASSERT_TRUE(w.WaitIdle(kIdle));
  }
  std::vector<std::string> want;
  for (int s = 2; s <= 4; ++s) want.push_back(Backup(T(seconds(s))) + ".gz");
  want.push_back("velmora.log");
  ASSERT_EQ(Names(dir_.path()), want);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(Gunzip(dir_.file(want[i - 1])), Line(i, 10));
  EXPECT_EQ(Read(path_), Line(4, 10));
}

TEST_F(RotatingFileTest, BackupOlderThanTwoDaysGoesAtTheNextRotation) {
  RotatingFile w(path_, Small(10, true));
  w.Write(Line(0, 10));
  ASSERT_TRUE(w.WaitIdle(kIdle));

  const std::string old_gz = Backup(T() - hours(49)) + ".gz";
  const std::string young = Backup(T() - hours(47));
  Put(dir_.file(old_gz), "old");
  Put(dir_.file(young), "young\n");
  Put(dir_.file("velmora-notes.log"), "kept");
  Put(dir_.file("other-2020-01-01T00-00-00.000.log"), "kept");

  w.Write(Line(1, 10));  // rotates
  ASSERT_TRUE(w.WaitIdle(kIdle));
  EXPECT_EQ(Names(dir_.path()),
            (std::vector<std::string>{"other-2020-01-01T00-00-00.000.log", young + ".gz",
                                      Backup(T()) + ".gz", "velmora-notes.log", "velmora.log"}));
  EXPECT_EQ(Gunzip(dir_.file(young + ".gz")), "young\n");
  EXPECT_EQ(Gunzip(dir_.file(Backup(T()) + ".gz")), Line(0, 10));
}

TEST_F(RotatingFileTest, PermissionsOwnerOnlyOnCreateAndKeptOnRotation) {
  RotatingFile w(path_, Small(10, true));
  w.Write(Line(0, 10));
  EXPECT_EQ(Mode(path_), 0600u);

  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  mode_t old_mask = ::umask(077);  // the new file must not depend on the umask
  w.Write(Line(1, 10));
  ::umask(old_mask);
  ASSERT_TRUE(w.WaitIdle(kIdle));
  EXPECT_EQ(Mode(path_), 0644u);
  EXPECT_EQ(Mode(dir_.file(Backup(T()) + ".gz")), 0644u);
}

TEST_F(RotatingFileTest, AtStartAppendsOrRotatesFirstWhenFull) {
  struct Case {
    std::string existing;
    std::string line;
    bool rotates;
  };
  for (const Case& c :
       {Case{"old\n", "new\n", false}, Case{"12345678\n", "x", false},  // exactly full
        Case{"12345678\n", "xy", true}, Case{"123456789\n", "x\n", true}}) {
    velmora::testing::TempDir dir;
    const std::string path = dir.file("velmora.log");
    Put(path, c.existing);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    {
      RotatingFile w(path, Small(10, false));
      w.Write(c.line);
      ASSERT_TRUE(w.WaitIdle(kIdle));
    }
    if (c.rotates) {
      const std::string backup = File(BackupName(path, T()));
      EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{backup, "velmora.log"})) << c.existing;
      EXPECT_EQ(Read(dir.file(backup)), c.existing);
      EXPECT_EQ(Read(path), c.line);
      EXPECT_EQ(Mode(path), 0640u);
    } else {
      EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"velmora.log"}) << c.existing;
      EXPECT_EQ(Read(path), c.existing + c.line);
    }
  }
}

TEST_F(RotatingFileTest, LineLongerThanTheRotationSizeIsLost) {
  RotatingFile w(path_, Small(10, false));
  ::testing::internal::CaptureStderr();
  w.Write(Line(0, 11));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("line of 11 bytes exceeds the rotation size of 10 bytes"));
  EXPECT_FALSE(fs::exists(path_));
  w.Write(Line(1, 10));
  EXPECT_EQ(Read(path_), Line(1, 10));
}

TEST_F(RotatingFileTest, WriteFailureIsReportedOnceAndLoggingCarriesOn) {
  const std::string path = dir_.file("missing/velmora.log");
  RotatingFile w(path, Small(100, false));
  ::testing::internal::CaptureStderr();
  w.Write("a\n");
  w.Write("b\n");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("cannot create"));
  EXPECT_EQ(err.find("cannot create"), err.rfind("cannot create")) << err;
  fs::create_directory(dir_.file("missing"));
  w.Write("c\n");
  EXPECT_EQ(Read(path), "c\n");
}

TEST_F(RotatingFileTest, UnfinishedCompressionIsRedoneAtStart) {
  std::string content;
  for (int i = 0; i < 1000; ++i) content += Line(i, 50);
  const std::string backup = Backup(T() - hours(1));
  Put(dir_.file(backup), content);
  Put(dir_.file(backup + ".gz"), "cut short");
  RotatingFile w(path_, Small(1000, true));
  w.Write("start\n");
  ASSERT_TRUE(w.WaitIdle(kIdle));
  EXPECT_EQ(Names(dir_.path()), (std::vector<std::string>{backup + ".gz", "velmora.log"}));
  EXPECT_EQ(Gunzip(dir_.file(backup + ".gz")), content);
}

TEST_F(RotatingFileTest, DestroyedWhileCompressingLeavesNoPartialCopy) {
  {
    RotatingFile w(path_, Small(8 << 20, true));
    for (int i = 0; i < 9000; ++i) w.Write(Line(i, 1000));  // one rotation of ~8 MB
  }                                                         // may stop the compression half way
  const std::string backup = Backup(T());
  bool plain = fs::exists(dir_.file(backup));
  bool gz = fs::exists(dir_.file(backup + ".gz"));
  EXPECT_NE(plain, gz) << "exactly one copy must remain";
  if (gz) {
    EXPECT_EQ(Gunzip(dir_.file(backup + ".gz")).size(), 8388u * 1000u);
  } else {
    EXPECT_EQ(fs::file_size(dir_.file(backup)), 8388u * 1000u);
  }
}

TEST(RotatingFileHubPolicy, SixtyMegabytesLeaveTheFileAndOneCompressedBackup) {
  testing::ScopedTz tz("EST5");  // the stamp is UTC whatever the local zone
  velmora::testing::TempDir dir;
  const std::string path = dir.file("velmora.log");
  const auto before = std::chrono::floor<milliseconds>(Clock::now());
  constexpr int kLines = 60000;  // 60,000,000 bytes
  constexpr int kFit = 52428;    // whole 1000-byte lines in 50 MiB
  {
    RotatingFile w(path);
    for (int i = 0; i < kLines; ++i) w.Write(Line(i, 1000));
    ASSERT_TRUE(w.WaitIdle(seconds(300)));
  }
  const auto after = Clock::now();
  auto names = Names(dir.path());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[1], "velmora.log");
  EXPECT_THAT(
      names[0],
      ::testing::MatchesRegex(
          "velmora-[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}-[0-9]{2}-[0-9]{2}\\.[0-9]{3}\\.log\\.gz"));
  auto stamp = BackupTime(path, names[0]);
  ASSERT_TRUE(stamp.has_value());
  EXPECT_GE(*stamp, before);
  EXPECT_LE(*stamp, after);

  std::string rotated = Gunzip(dir.file(names[0]));
  ASSERT_EQ(rotated.size(), size_t{kFit} * 1000);
  EXPECT_EQ(rotated.substr(0, 1000), Line(0, 1000));
  EXPECT_EQ(rotated.substr(rotated.size() - 1000), Line(kFit - 1, 1000));
  EXPECT_EQ(Mode(dir.file(names[0])), 0600u);

  EXPECT_EQ(fs::file_size(path), size_t{kLines - kFit} * 1000);
  std::ifstream in(path);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first + "\n", Line(kFit, 1000));
}

}  // namespace
}  // namespace velmora::logger
