#include "logger/logger.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "logger/rotating_file.hpp"
#include "util/paths.hpp"

namespace velmora::logger {
namespace {

constexpr std::string_view kDefaultTemplate = "[%lvl%]: %time% - %msg% - [%f%] - (%method%)";

void ReplaceFirst(std::string& s, std::string_view what, std::string_view with) {
  size_t pos = s.find(what);
  if (pos != std::string::npos) s.replace(pos, what.size(), with);
}

std::string FormatTime(std::chrono::system_clock::time_point tp, const std::string& layout) {
  std::time_t t = std::chrono::system_clock::to_time_t(tp);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[128];
  if (!layout.empty()) {
    size_t n = std::strftime(buf, sizeof buf, layout.c_str(), &tm);
    return std::string(buf, n);
  }
  // RFC 3339 with whole seconds and a numeric zone ("Z" for UTC).
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char z[32];
  long a = off < 0 ? -off : off;
  std::snprintf(z, sizeof z, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  return out + z;
}

std::string FieldText(const FieldValue& v, bool* ok) {
  *ok = true;
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  *ok = false;
  return {};
}

std::mutex g_log_mu;
std::atomic<Logger*> g_log{nullptr};
// Replaced loggers stay alive: other threads may still hold a reference.
std::vector<std::shared_ptr<Logger>> g_all_loggers;

class DiscardWriter : public Writer {
 public:
  void Write(std::string_view) override {}
};

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic: return "PANIC";
    case Level::kFatal: return "FATAL";
    case Level::kError: return "ERROR";
    case Level::kWarning: return "WARNING";
    case Level::kInfo: return "INFO";
    case Level::kDebug: return "DEBUG";
  }
  return "UNKNOWN";
}

std::string FileLine(std::string_view file, int line) {
  size_t slash = file.rfind('/');
  std::string_view base = slash == std::string_view::npos ? file : file.substr(slash + 1);
  return std::string(base) + ":" + std::to_string(line);
}

std::string MethodName(std::string_view file, std::string_view pretty) {
  // Package directory: the folders under src/ (or, outside src/, the file's own folder).
  std::string pkg;
  size_t src = file.rfind("src/");
  std::string_view rest = src == std::string_view::npos ? file : file.substr(src + 4);
  size_t slash = rest.rfind('/');
  if (slash != std::string_view::npos) {
    pkg = std::string(rest.substr(0, slash));
    if (src == std::string_view::npos) {
      size_t prev = pkg.rfind('/');
      if (prev != std::string::npos) pkg = pkg.substr(prev + 1);
    }
  }
  // Function: the qualified name from the signature, namespaces dropped, "::" as ".",
  // lambdas named like closures ("funcN").
  std::string name(pretty);
  // Cut the parameter list of the outermost function, keeping nested lambda markers.
  std::string out;
  int depth = 0;
  int lambda = 0;
  std::string cur;
  std::vector<std::string> parts;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '<' && name.compare(i, 8, "<lambda(") == 0) {
      size_t end = name.find(")>", i);
      ++lambda;
      parts.push_back("func" + std::to_string(lambda));
      cur.clear();
      if (end == std::string::npos) break;
      i = end + 1;
      continue;
    }
    if (c == '(') {
      if (depth == 0 && !cur.empty()) parts.push_back(cur);
      cur.clear();
      ++depth;
      continue;
    }
    if (c == ')') {
      --depth;
      continue;
    }
    if (depth > 0) continue;
    if (c == ' ') {
      cur.clear();  // return type or qualifiers before the name
      parts.clear();
      continue;
    }
    if (c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
      ++i;
      continue;
    }
    if (c == '[') break;  // "[with T = ...]"
    cur.push_back(c);
  }
  if (!cur.empty() && depth == 0) parts.push_back(cur);
  // Drop namespaces: velmora and those that mirror the folder path.
  size_t first = 0;
  while (first < parts.size() && (parts[first] == "velmora" || parts[first] == "{anonymous}" ||
                                  pkg.find(parts[first]) != std::string::npos ||
                                  parts[first] == "linux")) {
    if (first + 1 == parts.size()) break;
    ++first;
  }
  for (size_t i = first; i < parts.size(); ++i) {
    if (!out.empty()) out += ".";
    out += parts[i];
  }
  return "velmora/" + pkg + "." + out;
}

Result<std::string> Formatter::Format(const Entry& e) const {
  std::string out = LogFormat.empty() ? std::string(kDefaultTemplate) : LogFormat;
  ReplaceFirst(out, "%f%", FileLine(e.caller.file, e.caller.line));
  ReplaceFirst(out, "%time%", FormatTime(e.time, TimestampFormat));
  ReplaceFirst(out, "%msg%", e.message);
  ReplaceFirst(out, "%lvl%", LevelName(e.level));
  ReplaceFirst(out, "%method%", MethodName(e.caller.file, e.caller.function));
  for (const auto& [k, v] : e.fields) {
    bool ok = false;
    std::string text = FieldText(v, &ok);
    if (ok) ReplaceFirst(out, "%" + k + "%", text);
  }
  return out;
}

void MemoryWriter::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> MemoryWriter::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

void MemoryWriter::Clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

Logger::Logger(Level level, Formatter formatter, std::shared_ptr<Writer> writer)
    : level_(level), formatter_(std::move(formatter)), writer_(std::move(writer)) {
  fields_.emplace_back("app", std::string("velmora"));
  fields_.emplace_back("function", std::string("func"));
}

void Logger::Emit(Level level, const Caller& caller, std::string message) {
  Entry e{std::chrono::system_clock::now(), level, std::move(message), caller, fields_};
  {
    std::lock_guard lock(mu_);
    if (Enabled(level)) {
      auto line = formatter_.Format(e);
      if (line) writer_->Write(*line);
    }
  }
  if (level == Level::kFatal) {
    writer_->Flush();
    std::_Exit(1);
  }
}

std::string HubTemplate(std::string_view version) {
  return "[%lvl%][%time%]: -  %msg% (%f%) (%method%) " + std::string(version) + "\n";
}

void InitLoggerWith(Level level, std::string_view version, std::shared_ptr<Writer> writer) {
  Formatter f{"%Y-%m-%d %H:%M:%S", HubTemplate(version)};
  auto log = std::make_shared<Logger>(level, std::move(f), std::move(writer));
  std::lock_guard lock(g_log_mu);
  g_all_loggers.push_back(log);
  g_log.store(log.get());
}

std::string LogFilePath() { return util::Sprintf("%s/velmora.log", util::ProgramDirectory()); }

void InitLogger(Level level, std::string_view version) {
  InitLoggerWith(level, version, std::make_shared<RotatingFile>(LogFilePath()));
}

Logger& Log() {
  if (Logger* l = g_log.load(std::memory_order_acquire)) return *l;
  std::lock_guard lock(g_log_mu);
  if (g_log.load() == nullptr) {
    auto log = std::make_shared<Logger>(Level::kDebug, Formatter{}, std::make_shared<DiscardWriter>());
    g_all_loggers.push_back(log);
    g_log.store(log.get());
  }
  return *g_log.load();
}

}  // namespace velmora::logger
