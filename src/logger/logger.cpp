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
  if (!layout.empty()) {
    std::string out(layout.size() * 4 + 64, '\0');
    size_t n = std::strftime(out.data(), out.size(), layout.c_str(), &tm);
    out.resize(n);
    return out;
  }
  // RFC 3339 with whole seconds and a numeric zone ("Z" for UTC).
  char buf[64];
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
    case Level::kPanic:
      return "PANIC";
    case Level::kFatal:
      return "FATAL";
    case Level::kError:
      return "ERROR";
    case Level::kWarning:
      return "WARNING";
    case Level::kInfo:
      return "INFO";
    case Level::kDebug:
      return "DEBUG";
  }
  return "UNKNOWN";
}

std::string FileLine(std::string_view file, int line) {
  size_t slash = file.rfind('/');
  std::string_view base = slash == std::string_view::npos ? file : file.substr(slash + 1);
  return std::string(base) + ":" + std::to_string(line);
}

namespace {

// Folders of the source file under src/; outside src/ (tests), the file's own folder.
std::vector<std::string> PackageDirs(std::string_view file) {
  size_t src = file.rfind("/src/");
  std::string_view rest;
  bool under_src = true;
  if (file.substr(0, 4) == "src/") {
    rest = file.substr(4);
  } else if (src != std::string_view::npos) {
    rest = file.substr(src + 5);
  } else {
    rest = file;
    under_src = false;
  }
  std::vector<std::string> dirs;
  size_t start = 0;
  for (size_t slash = rest.find('/'); slash != std::string_view::npos;
       slash = rest.find('/', start)) {
    dirs.emplace_back(rest.substr(start, slash - start));
    start = slash + 1;
  }
  if (!under_src && dirs.size() > 1) dirs.erase(dirs.begin(), dirs.end() - 1);
  return dirs;
}

// Index just past the bracket that closes the one at `i` (`open`/`close` pair), or npos.
size_t SkipBalanced(std::string_view s, size_t i, char open, char close) {
  int depth = 0;
  for (; i < s.size(); ++i) {
    if (s[i] == open) ++depth;
    if (s[i] == close && --depth == 0) return i + 1;
  }
  return std::string_view::npos;
}

bool IsIdent(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '~';
}

// Components of the qualified name in a compiler signature such as
// "std::vector<T> velmora::device::Cgminer::Get() const::<lambda(int)> [with T = int]":
// return type, parameter lists, qualifiers and template arguments dropped, lambdas as "funcN".
std::vector<std::string> NameParts(std::string_view sig) {
  size_t with = sig.find(" [with ");
  if (with != std::string_view::npos) sig = sig.substr(0, with);
  std::vector<std::string> parts;
  std::string cur;
  int lambdas = 0;
  size_t i = 0;
  while (i < sig.size()) {
    char c = sig[i];
    if (cur == "operator" && !IsIdent(c)) {
      // operator(), operator<, operator bool ...: everything up to the parameter list.
      size_t end = sig.compare(i, 2, "()") == 0 ? i + 2 : sig.find('(', i);
      if (end == std::string_view::npos) end = sig.size();
      cur.append(sig.substr(i, end - i));
      i = end;
      continue;
    }
    if (sig.compare(i, 8, "<lambda(") == 0) {
      size_t close = SkipBalanced(sig, i + 7, '(', ')');
      if (close == std::string_view::npos) break;
      cur = "func" + std::to_string(++lambdas);
      i = close + 1;  // past ")>"
      continue;
    }
    if (c == '<') {
      size_t close = SkipBalanced(sig, i, '<', '>');
      if (close == std::string_view::npos) break;
      i = close;  // template arguments are not part of the name
      continue;
    }
    if (c == '(') {
      if (cur.empty()) {  // "int (* velmora::f(int))(int)": a grouping, not a parameter list
        ++i;
        while (i < sig.size() && (sig[i] == '*' || sig[i] == '&' || sig[i] == ' ')) ++i;
        continue;
      }
      parts.push_back(cur);
      cur.clear();
      size_t close = SkipBalanced(sig, i, '(', ')');
      if (close == std::string_view::npos) break;
      // Qualifiers may follow ("const", "&&"); a nested name goes on after "::".
      size_t more = sig.find("::", close);
      if (more == std::string_view::npos ||
          sig.substr(close, more - close).find_first_of("()<>") != std::string_view::npos) {
        break;
      }
      i = more + 2;
      continue;
    }
    if (c == ':' && sig.compare(i, 2, "::") == 0) {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
      i += 2;
      continue;
    }
    if (c == ' ') {  // what came before was the return type or a specifier
      parts.clear();
      cur.clear();
      ++i;
      continue;
    }
    cur.push_back(c);
    ++i;
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

}  // namespace

std::string MethodName(std::string_view file, std::string_view pretty) {
  std::vector<std::string> dirs = PackageDirs(file);
  std::vector<std::string> parts = NameParts(pretty);
  // Namespaces that repeat the product root and the package path are not printed again.
  size_t first = 0;
  size_t dir = 0;
  if (!parts.empty() && parts[0] == "velmora") ++first;
  while (first + 1 < parts.size()) {
    if (parts[first] == "{anonymous}") {
      ++first;
    } else if (dir < dirs.size() && parts[first] == dirs[dir]) {
      ++first;
      ++dir;
    } else {
      break;
    }
  }
  std::string pkg;
  for (const auto& d : dirs) pkg += (pkg.empty() ? "" : "/") + d;
  std::string name;
  for (size_t i = first; i < parts.size(); ++i) {
    if (parts[i] == "{anonymous}") continue;
    name += (name.empty() ? "" : ".") + parts[i];
  }
  return "velmora/" + pkg + "." + name;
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

std::string LogFilePath() {
  return util::Sprintf("%s/velmora.log", util::ProgramDirectory());
}

void InitLogger(Level level, std::string_view version) {
  InitLoggerWith(level, version, std::make_shared<RotatingFile>(LogFilePath()));
}

Logger& Log() {
  if (Logger* l = g_log.load(std::memory_order_acquire)) return *l;
  std::lock_guard lock(g_log_mu);
  if (g_log.load() == nullptr) {
    auto log =
        std::make_shared<Logger>(Level::kDebug, Formatter{}, std::make_shared<DiscardWriter>());
    g_all_loggers.push_back(log);
    g_log.store(log.get());
  }
  return *g_log.load();
}

}  // namespace velmora::logger
