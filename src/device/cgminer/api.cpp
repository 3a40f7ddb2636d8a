#include "device/cgminer/api.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "logger/logger.hpp"
#include "util/gofmt.hpp"
#include "util/json_writer.hpp"

namespace velmora::device::cgminer {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Read size of one step of an exchange; replies are a few kilobytes.
constexpr size_t kReadChunk = 16 * 1024;

// --- JSON for this client. Kept private and small so the shared Go-compatible writer and parser
// can replace it without touching the exchange itself.

Status EncodeValue(const json& v, std::string& out) {
  switch (v.type()) {
    case json::value_t::null:
      out += "null";
      return Ok();
    case json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return Ok();
    case json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return Ok();
    case json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return Ok();
    case json::value_t::number_float: {
      auto s = util::JsonFloat64(v.get<double>());
      if (!s) return Fail(s.error());
      out += *s;
      return Ok();
    }
    case json::value_t::string:
      out += util::JsonQuote(v.get_ref<const std::string&>());
      return Ok();
    case json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        if (auto st = EncodeValue(e, out); !st) return st;
      }
      out.push_back(']');
      return Ok();
    }
    case json::value_t::object: {
      // std::map keeps the keys in ascending byte order.
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        out += util::JsonQuote(k);
        out.push_back(':');
        if (auto st = EncodeValue(e, out); !st) return st;
      }
      out.push_back('}');
      return Ok();
    }
    default:
      return Fail("json: unsupported type");
  }
}

Result<std::string> EncodeJson(const json& v) {
  std::string out;
  if (auto st = EncodeValue(v, out); !st) return Fail(st.error());
  return out;
}

const char* KindName(const json& v) {
  switch (v.type()) {
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    default:
      return "number";
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape starting at s[i], or -1.
int EscapedUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = HexValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Escaped surrogates that do not form a pair become \ufffd, as a lenient decoder reads them;
// the strict parser would reject the whole reply.
std::string ReplaceLoneSurrogates(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      out.push_back(c);
      continue;
    }
    if (c == '"') {
      in_string = false;
      out.push_back(c);
      continue;
    }
    if (c != '\\' || i + 1 >= s.size()) {
      out.push_back(c);
      continue;
    }
    int unit = EscapedUnit(s, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      out.append(s.substr(i, 2));  // any other escape, kept whole so \" does not end the string
      ++i;
      continue;
    }
    int low = unit <= 0xDBFF ? EscapedUnit(s, i + 6) : -1;
    if (low >= 0xDC00 && low <= 0xDFFF) {
      out.append(s.substr(i, 12));
      i += 11;
    } else {
      out += "\\ufffd";
      i += 5;
    }
  }
  return out;
}

// One JSON object; invalid UTF-8 and unpaired escaped surrogates become U+FFFD, every number a
// double, null an empty object. Clean replies (the usual case) are parsed as they are.
Result<json> DecodeJsonObject(std::string_view text) {
  std::string repaired;
  if (!util::ValidUtf8(text)) {
    repaired = util::SanitizeUtf8(text);
    text = repaired;
  }
  if (text.find("\\u") != std::string_view::npos) {
    repaired = ReplaceLoneSurrogates(text);
    text = repaired;
  }
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos)
    return Fail("unexpected end of JSON input");
  json out;
  try {
    out = json::parse(text);
  } catch (const json::exception& e) {
    std::string msg = e.what();
    if (size_t end = msg.find("] "); !msg.empty() && msg[0] == '[' && end != std::string::npos) {
      msg.erase(0, end + 2);
    }
    return Fail(msg);
  }
  if (out.is_null()) return json::object();
  if (!out.is_object())
    return Fail(std::string("cannot decode ") + KindName(out) + " into an object");
  util::NumbersAsDoubles(out);
  return out;
}

// Removes every NUL and turns "}{" into "},{": some firmwares end the reply with a NUL and write
// list entries without the comma between them.
std::string CleanReply(std::string_view raw) {
  std::string out;
  out.reserve(raw.size() + 16);
  for (char c : raw) {
    if (c == '\0') continue;
    if (c == '{' && !out.empty() && out.back() == '}') out.push_back(',');
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string JoinHostPort(std::string_view host, int port) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

Deadline DeadlineAfter(std::chrono::nanoseconds d) {
  const auto now = Clock::now();
  const auto step = std::chrono::duration_cast<Clock::duration>(d);
  if (step > Deadline::max() - now) return Deadline::max();
  return now + step;
}

Task<Result<std::unique_ptr<Conn>>> cgminerTCPConnect(std::string host, int port, Dialer& dialer,
                                                      std::chrono::nanoseconds timeoutRequest) {
  auto conn = co_await dialer.Dial("tcp", JoinHostPort(host, port));
  if (!conn) co_return Fail(Error::WrapColon("failed to dial", conn.error()));
  auto st = (*conn)->SetDeadline(DeadlineAfter(timeoutRequest));
  if (!st) {
    if (auto closed = (*conn)->Close(); !closed) {
      LOG_ERROR("Cgminer sendReadCGminerCommandInternal Close ", closed.error());
    }
    co_return Fail(Error::WrapColon("failed to set deadline", st.error()));
  }
  co_return std::move(*conn);
}

Result<std::string> EncodeCgminerRequest(const std::string& command,
                                         const std::optional<json>& parameters) {
  json request = json::object();
  request["command"] = command;
  if (parameters && !parameters->is_null()) {
    if (!parameters->is_object()) {
      return Fail(
          Error::WrapColon("failed to marshal command", Error("parameters are not an object")));
    }
    for (const auto& [k, v] : parameters->items()) request[k] = v;
  }
  auto encoded = EncodeJson(request);
  if (!encoded) return Fail(Error::WrapColon("failed to marshal command", encoded.error()));
  return encoded;
}

namespace {

// Write, read to the end, decode: the exchange proper on an open connection.
Task<Result<JsonRef>> Exchange(Conn& conn, std::string request) {
  if (auto st = co_await conn.Write(std::move(request)); !st) {
    co_return Fail(Error::WrapColon("failed to write command", st.error()));
  }
  std::string raw;
  auto buf = std::make_unique<char[]>(kReadChunk);
  for (;;) {
    // One byte more than allowed is enough to tell an oversized reply.
    const size_t want = std::min(kReadChunk, kMaxReplyBytes + 1 - raw.size());
    auto n = co_await conn.Read(buf.get(), want);
    if (!n) co_return Fail(Error::WrapColon("failed to read response", n.error()));
    if (*n == 0) break;
    raw.append(buf.get(), *n);
    if (raw.size() > kMaxReplyBytes) {
      co_return Fail(
          Error::WrapColon("failed to read response",
                           Error("reply exceeds " + std::to_string(kMaxReplyBytes) + " bytes")));
    }
  }
  auto decoded = DecodeJsonObject(CleanReply(raw));
  if (!decoded) co_return Fail(Error::WrapColon("failed to decode response", decoded.error()));
  co_return std::make_shared<const json>(std::move(*decoded));
}

}  // namespace

Task<Result<JsonRef>> sendReadCGminerCommandInternal(std::string host, int port, Dialer& dialer,
                                                     std::chrono::nanoseconds timeoutRequest,
                                                     std::string command,
                                                     std::optional<json> parameters) {
  auto opened = co_await cgminerTCPConnect(std::move(host), port, dialer, timeoutRequest);
  if (!opened) co_return Fail(opened.error());
  std::unique_ptr<Conn> conn = std::move(*opened);
  Result<JsonRef> result = Fail(Error());
  if (auto request = EncodeCgminerRequest(command, parameters)) {
    result = co_await Exchange(*conn, std::move(*request));
  } else {
    result = Fail(request.error());
  }
  if (auto closed = conn->Close(); !closed) {
    LOG_ERROR("Cgminer sendReadCGminerCommandInternal Close ", closed.error());
  }
  co_return result;
}

}  // namespace velmora::device::cgminer
