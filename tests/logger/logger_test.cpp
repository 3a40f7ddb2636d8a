#include "logger/logger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "logger/rotating_file.hpp"
#include "logger/scoped_tz.hpp"
#include "support/paths.hpp"

namespace velmora::logger {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::ScopedTz;

// 2025-01-08 07:28:11 UTC.
std::chrono::system_clock::time_point SampleTime() {
  using namespace std::chrono;
  return sys_days{year{2025} / 1 / 8} + hours{7} + minutes{28} + seconds{11};
}

constexpr const char* kGetTokensSig =
    "tl::expected<std::vector<velmora::database::Token>, velmora::Error> "
    "velmora::database::GetTokens()";

Entry SampleEntry(Level level, std::string message) {
  Entry e{SampleTime(),
          level,
          std::move(message),
          Caller{"src/database/connector.cpp", 42, kGetTokensSig},
          {}};
  e.fields = {{"app", std::string("velmora")}, {"function", std::string("func")}};
  return e;
}

struct FormatCase {
  const char* name;
  Formatter formatter;
  Level level;
  std::string message;
  std::string want;
};

class FormatterTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatterTest, Formats) {
  ScopedTz tz("EST5");  // five hours west of UTC, no daylight saving
  const FormatCase& c = GetParam();
  auto line = c.formatter.Format(SampleEntry(c.level, c.message));
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, c.want);
}

const Formatter kHub{"%Y-%m-%d %H:%M:%S", HubTemplate("v1.8.0")};

INSTANTIATE_TEST_SUITE_P(
    Lines, FormatterTest,
    ::testing::Values(FormatCase{"HubLine", kHub, Level::kError,
                                 "database GetTokens no such table: tokens",
                                 "[ERROR][2025-01-08 02:28:11]: -  database GetTokens no such "
                                 "table: tokens (connector.cpp:42) "
                                 "(velmora/database.GetTokens) v1.8.0\n"},
                      // The message goes in before %lvl% and %method%, so its own copies are taken
                      // instead of the template's later ones; %f% and %time% were already replaced
                      // and stay literal in the message.
                      FormatCase{"MessageTakesMethod", kHub, Level::kInfo,
                                 "in %method% at %f% %time%",
                                 "[INFO][2025-01-08 02:28:11]: -  in velmora/database.GetTokens at "
                                 "%f% %time% (connector.cpp:42) "
                                 "(%method%) v1.8.0\n"},
                      FormatCase{"MessageTakesLevel", Formatter{"%Y", "%msg% [%lvl%]"},
                                 Level::kWarning, "lvl=%lvl%", "lvl=WARNING [%lvl%]"},
                      FormatCase{"HubTemplateKeepsItsLevel", kHub, Level::kDebug, "%lvl%",
                                 "[DEBUG][2025-01-08 02:28:11]: -  %lvl% (connector.cpp:42) "
                                 "(velmora/database.GetTokens) v1.8.0\n"},
                      FormatCase{"Fields", Formatter{"%Y", "%app%/%function%: %msg% %app%"},
                                 Level::kInfo, "hi", "velmora/func: hi %app%"},
                      FormatCase{"DefaultTemplateAndTime", Formatter{}, Level::kFatal, "bye",
                                 "[FATAL]: 2025-01-08T02:28:11-05:00 - bye - [connector.cpp:42] - "
                                 "(velmora/database.GetTokens)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FormatterTime, DefaultIsRfc3339WithNumericZone) {
  struct Case {
    const char* tz;
    const char* want;
  };
  for (const Case& c :
       {Case{"UTC0", "2025-01-08T07:28:11Z"}, Case{"IST-5:30", "2025-01-08T12:58:11+05:30"},
        Case{"NST3:30", "2025-01-08T03:58:11-03:30"}}) {
    ScopedTz tz(c.tz);
    auto line = Formatter{"", "%time%"}.Format(SampleEntry(Level::kInfo, ""));
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, c.want) << c.tz;
  }
}

TEST(FormatterFields, OnlyTextBoolAndWholeNumberReplace) {
  Entry e = SampleEntry(Level::kInfo, "m");
  e.fields = {{"s", std::string("text")}, {"b", false}, {"n", int64_t{-7}}, {"x", 1.5}};
  auto line = Formatter{"", "%s% %b% %n% %x% %s%"}.Format(e);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, "text false -7 %x% %s%");
}

// Call sites with known names and lines.
int GetTokens() {
  LOG_ERROR("database GetTokens ", Error("no such table: tokens"));
  return __LINE__ - 1;
}

struct Probe {
  [[nodiscard]] std::string Member() const { return MethodName(__FILE__, __PRETTY_FUNCTION__); }
  [[nodiscard]] std::string InLambda() const {
    return [] { return MethodName(__FILE__, __PRETTY_FUNCTION__); }();
  }
  [[nodiscard]] std::string InNestedLambda() const {
    return [] { return [] { return MethodName(__FILE__, __PRETTY_FUNCTION__); }(); }();
  }
};

std::string FreeFunction() {
  return MethodName(__FILE__, __PRETTY_FUNCTION__);
}

class HubLog : public ::testing::Test {
 protected:
  void SetUp() override { InitLoggerWith(Level::kDebug, "v1.8.0", mem_); }
  // The message part of each captured line.
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const std::string& line : mem_->Lines()) {
      size_t from = line.find("]: -  ");
      size_t to = line.rfind(" (logger_test.cpp:");
      out.push_back(from == std::string::npos || to == std::string::npos
                        ? "<unparsed: " + line + ">"
                        : line.substr(from + 6, to - from - 6));
    }
    return out;
  }
  std::shared_ptr<MemoryWriter> mem_ = std::make_shared<MemoryWriter>();
};

TEST_F(HubLog, LineFromTheSharedHandle) {
  int line = GetTokens();
  auto lines = mem_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(
      lines[0],
      MatchesRegex(R"(\[ERROR\]\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\]: -  )"
                   R"(database GetTokens no such table: tokens \(logger_test\.cpp:)" +
                   std::to_string(line) + R"(\) \(velmora/logger\.GetTokens\) v1\.8\.0)" + "\n"));
}

TEST_F(HubLog, CallForms) {
  struct Case {
    std::function<void()> call;
    std::string want;
  };
  const Error err("boom");
  const std::vector<Case> cases = {
      // List form: a space only between two neighbours that are both not texts.
      {[&] { LOG_INFO("count", 3, 4, "x", true, false); }, "count3 4xtrue false"},
      {[&] { LOG_INFO("failed: ", err); }, "failed: boom"},
      {[&] { LOG_INFO("failed:", err); }, "failed:boom"},
      {[&] { LOG_INFO(err, err, 1.5); }, "boom boom 1.5"},
      {[&] { LOG_INFO("a", "b"); }, "ab"},
      // Line form: always single spaces, no line feed of its own.
      {[&] { LOG_INFOLN("count", 3, "x", err); }, "count 3 x boom"},
      {[&] { LOG_INFOLN("a", "b"); }, "a b"},
      // Format form.
      {[&] { LOG_INFOF("%s=%d %v %t", "n", 5, err, true); }, "n=5 boom true"},
  };
  for (const Case& c : cases) c.call();
  std::vector<std::string> want;
  for (const Case& c : cases) want.push_back(c.want);
  EXPECT_EQ(Messages(), want);
}

TEST_F(HubLog, EveryLevelHasItsName) {
  LOG_DEBUG("d");
  LOG_INFOLN("i");
  LOG_WARNF("w");
  LOG_ERROR("e");
  auto lines = mem_->Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("[DEBUG]["));
  EXPECT_THAT(lines[1], ::testing::StartsWith("[INFO]["));
  EXPECT_THAT(lines[2], ::testing::StartsWith("[WARNING]["));
  EXPECT_THAT(lines[3], ::testing::StartsWith("[ERROR]["));
  for (const auto& l : lines) EXPECT_THAT(l, ::testing::EndsWith(" v1.8.0\n"));
}

TEST(LogLevel, EntriesBelowTheThresholdAreDropped) {
  auto mem = std::make_shared<MemoryWriter>();
  InitLoggerWith(Level::kWarning, "v1.8.0", mem);
  LOG_DEBUG("debug");
  LOG_INFOF("info %d", 1);
  LOG_WARNLN("warning");
  LOG_ERROR("error");
  auto lines = mem->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("]: -  warning ("));
  EXPECT_THAT(lines[1], HasSubstr("]: -  error ("));
}

TEST(MethodNameLive, CompilerSignatures) {
  // This file lives in tests/logger, so its package is "logger".
  EXPECT_EQ(FreeFunction(), "velmora/logger.FreeFunction");
  EXPECT_EQ(Probe{}.Member(), "velmora/logger.Probe.Member");
  EXPECT_EQ(Probe{}.InLambda(), "velmora/logger.Probe.InLambda.func1");
  EXPECT_EQ(Probe{}.InNestedLambda(), "velmora/logger.Probe.InNestedLambda.func1.func2");
}

struct NameCase {
  const char* file;
  const char* signature;
  const char* want;
};

class MethodNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(MethodNameTest, Names) {
  EXPECT_EQ(MethodName(GetParam().file, GetParam().signature), GetParam().want)
      << GetParam().signature;
}

INSTANTIATE_TEST_SUITE_P(
    Signatures, MethodNameTest,
    ::testing::Values(
        NameCase{"src/database/connector.cpp", kGetTokensSig, "velmora/database.GetTokens"},
        NameCase{"src/server/server.cpp", "void velmora::server::updateConfig(int)",
                 "velmora/server.updateConfig"},
        NameCase{"src/device/cgminer/cgminer.cpp",
                 "void velmora::device::cgminer::Cgminer::Get() const",
                 "velmora/device/cgminer.Cgminer.Get"},
        NameCase{"src/device/cgminer/cgminer.cpp",
                 "velmora::device::cgminer::Cgminer::Get() const::<lambda(int)>::<lambda()>",
                 "velmora/device/cgminer.Cgminer.Get.func1.func2"},
        NameCase{"src/device/cgminer/cgminer.cpp",
                 "static int velmora::device::cgminer::Cgminer::S()",
                 "velmora/device/cgminer.Cgminer.S"},
        NameCase{"src/device/cgminer/cgminer.cpp",
                 "void velmora::device::cgminer::Cgminer::operator()()",
                 "velmora/device/cgminer.Cgminer.operator()"},
        NameCase{"src/device/cgminer/cgminer.cpp",
                 "bool velmora::device::cgminer::Cgminer::operator<(const "
                 "velmora::device::cgminer::Cgminer&) const",
                 "velmora/device/cgminer.Cgminer.operator<"},
        NameCase{"src/device/cgminer/cgminer.cpp",
                 "velmora::device::cgminer::Cgminer::operator bool() const",
                 "velmora/device/cgminer.Cgminer.operator bool"},
        NameCase{"src/device/cgminer/cgminer.cpp", "velmora::device::cgminer::Cgminer::~Cgminer()",
                 "velmora/device/cgminer.Cgminer.~Cgminer"},
        NameCase{"src/device/cgminer/cgminer.cpp",
                 "std::vector<T> velmora::device::cgminer::Cgminer::Tm(T) [with T = int]",
                 "velmora/device/cgminer.Cgminer.Tm"},
        NameCase{"src/device/cgminer/api.cpp",
                 "void velmora::device::cgminer::Box<T>::Put(T) [with T = "
                 "std::__cxx11::basic_string<char>]",
                 "velmora/device/cgminer.Box.Put"},
        NameCase{"src/device/cgminer/api.cpp",
                 "velmora::device::cgminer::TF<int>(int)::<lambda(auto:11)> [with auto:11 = int]",
                 "velmora/device/cgminer.TF.func1"},
        NameCase{"src/device/cgminer/api.cpp",
                 "std::vector<std::pair<int, std::__cxx11::basic_string<char> > > "
                 "velmora::device::cgminer::Free(std::function<void(int)>)",
                 "velmora/device/cgminer.Free"},
        NameCase{"src/device/cgminer/api.cpp", "int (* velmora::device::cgminer::FP(int))(int)",
                 "velmora/device/cgminer.FP"},
        NameCase{"src/device/cgminer/api.cpp", "void velmora::device::cgminer::{anonymous}::anon()",
                 "velmora/device/cgminer.anon"},
        NameCase{"src/device/cgminer/api.cpp", "velmora::device::cgminer::<lambda()>",
                 "velmora/device/cgminer.func1"},
        // A namespace that does not mirror the folder stays in the name.
        NameCase{"src/device/cgminer/api.cpp", "void velmora::device::helpers::Run()",
                 "velmora/device/cgminer.helpers.Run"},
        NameCase{"src/cmd/linux/main.cpp", "int main(int, char**)", "velmora/cmd/linux.main"},
        NameCase{"src/cmd/linux/main.cpp", "main(int, char**)::<lambda()>",
                 "velmora/cmd/linux.main.func1"},
        NameCase{"/build/tree/src/scanner/utils.cpp", "void velmora::scanner::NormalizeMAC()",
                 "velmora/scanner.NormalizeMAC"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(LogFatal, WritesTheLineThenExitsWithStatusOne) {
  // Forked child (the default style), so it writes to this test's directory.
  velmora::testing::TempDir dir;
  const std::string path = dir.file("velmora.log");
  EXPECT_EXIT(
      {
        InitLoggerWith(Level::kDebug, "v1.8.0", std::make_shared<RotatingFile>(path));
        LOG_FATAL("server cannot listen: ", Error("address already in use"));
        LOG_ERROR("not reached");
      },
      ::testing::ExitedWithCode(1), "");
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_THAT(
      text.str(),
      MatchesRegex(R"(\[FATAL\]\[[-0-9: ]+\]: -  server cannot listen: address already in use )"
                   R"(\(logger_test\.cpp:[0-9]+\) \(velmora/logger\.LogFatal_)"
                   R"(WritesTheLineThenExitsWithStatusOne_Test\.TestBody\) v1\.8\.0)"
                   "\n"));
}

}  // namespace
}  // namespace velmora::logger
