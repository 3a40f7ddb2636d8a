#pragma once
// The hub's one log: levelled entries with the caller, formatted by a template, written to a sink.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/gofmt.hpp"
#include "util/result.hpp"

namespace velmora::logger {

// Levels on the logger's scale; the hub logs at Fatal..Debug.
enum class Level : int { kPanic = 0, kFatal = 1, kError = 2, kWarning = 3, kInfo = 4, kDebug = 5 };

// Where an entry was made: source path as compiled, line, and the compiler's function signature.
struct Caller {
  const char* file = "";
  int line = 0;
  const char* function = "";
};

// A field value; only these three kinds replace their placeholder.
using FieldValue = std::variant<std::string, bool, int64_t, double>;

// One log entry as handed to the formatter.
struct Entry {
  std::chrono::system_clock::time_point time;
  Level level = Level::kInfo;
  std::string message;
  Caller caller;
  std::vector<std::pair<std::string, FieldValue>> fields;
};

// Turns one entry into its line from a template of placeholders.
struct Formatter {
  std::string TimestampFormat;  // strftime form; empty: RFC 3339 with numeric zone
  std::string LogFormat;        // empty: the default template
  [[nodiscard]] Result<std::string> Format(const Entry& entry) const;
};

// "velmora/<package directory>.<function>" for a call site.
std::string MethodName(std::string_view file, std::string_view pretty_function);
// Base name of the source file, a colon and the line.
std::string FileLine(std::string_view file, int line);
// Upper-case level name (FATAL, ERROR, WARNING, INFO, DEBUG).
std::string_view LevelName(Level level);

// Destination of finished lines.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes one finished line; a failure loses the line only.
  virtual void Write(std::string_view line) = 0;
  // Makes everything written so far durable (called before the process ends on a fatal entry).
  virtual void Flush() {}
};

// Keeps lines in memory; for tests.
class MemoryWriter : public Writer {
 public:
  void Write(std::string_view line) override;
  [[nodiscard]] std::vector<std::string> Lines() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class Logger {
 public:
  Logger(Level level, Formatter formatter, std::shared_ptr<Writer> writer);

  [[nodiscard]] bool Enabled(Level level) const {
    return static_cast<int>(level) <= static_cast<int>(level_);
  }
  // Formats and writes one entry; a fatal entry ends the process with status 1 after writing.
  void Emit(Level level, const Caller& caller, std::string message);

  // List form: operands joined, a space only between two neighbours that are not texts.
  template <class... A>
  void Print(Level level, const Caller& caller, const A&... args) {
    if (Enabled(level) || level == Level::kFatal) Emit(level, caller, util::Sprint(args...));
  }
  // Line form: operands joined with single spaces.
  template <class... A>
  void Println(Level level, const Caller& caller, const A&... args) {
    if (Enabled(level) || level == Level::kFatal) Emit(level, caller, util::SprintLine(args...));
  }
  // Format form.
  template <class... A>
  void Printf(Level level, const Caller& caller, std::string_view format, const A&... args) {
    if (Enabled(level) || level == Level::kFatal)
      Emit(level, caller, util::Sprintf(format, args...));
  }

  [[nodiscard]] Writer& writer() { return *writer_; }

 private:
  Level level_;
  Formatter formatter_;
  std::shared_ptr<Writer> writer_;
  std::vector<std::pair<std::string, FieldValue>> fields_;
  std::mutex mu_;
};

// Builds the hub's logger (template, timestamp form, fields, rotating file beside the executable)
// and publishes it as Log().
void InitLogger(Level level, std::string_view version);
// Same, with another sink (tests).
void InitLoggerWith(Level level, std::string_view version, std::shared_ptr<Writer> writer);
// The hub's line template for a version text.
std::string HubTemplate(std::string_view version);
// The shared handle. Before InitLogger it discards everything.
Logger& Log();
// Path of the log file: "<program directory>/velmora.log".
std::string LogFilePath();

}  // namespace velmora::logger

#define VELMORA_CALLER (::velmora::logger::Caller{__FILE__, __LINE__, __PRETTY_FUNCTION__})
#define VELMORA_LOG_(form, lvl, ...) \
  ::velmora::logger::Log().form(::velmora::logger::Level::lvl, VELMORA_CALLER, __VA_ARGS__)

#define LOG_DEBUG(...) VELMORA_LOG_(Print, kDebug, __VA_ARGS__)
#define LOG_DEBUGLN(...) VELMORA_LOG_(Println, kDebug, __VA_ARGS__)
#define LOG_DEBUGF(...) VELMORA_LOG_(Printf, kDebug, __VA_ARGS__)
#define LOG_INFO(...) VELMORA_LOG_(Print, kInfo, __VA_ARGS__)
#define LOG_INFOLN(...) VELMORA_LOG_(Println, kInfo, __VA_ARGS__)
#define LOG_INFOF(...) VELMORA_LOG_(Printf, kInfo, __VA_ARGS__)
#define LOG_WARN(...) VELMORA_LOG_(Print, kWarning, __VA_ARGS__)
#define LOG_WARNLN(...) VELMORA_LOG_(Println, kWarning, __VA_ARGS__)
#define LOG_WARNF(...) VELMORA_LOG_(Printf, kWarning, __VA_ARGS__)
#define LOG_ERROR(...) VELMORA_LOG_(Print, kError, __VA_ARGS__)
#define LOG_ERRORLN(...) VELMORA_LOG_(Println, kError, __VA_ARGS__)
#define LOG_ERRORF(...) VELMORA_LOG_(Printf, kError, __VA_ARGS__)
#define LOG_FATAL(...) VELMORA_LOG_(Print, kFatal, __VA_ARGS__)
#define LOG_FATALLN(...) VELMORA_LOG_(Println, kFatal, __VA_ARGS__)
#define LOG_FATALF(...) VELMORA_LOG_(Printf, kFatal, __VA_ARGS__)
