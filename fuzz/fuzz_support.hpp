#pragma once
// What the fuzz targets share: a quiet process, a stop that names the broken property, a task run
// to its end on a private event loop, and network seams that answer with the fuzz input.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "device/cgminer/api.hpp"
#include "logger/logger.hpp"
#include "util/async_http_client.hpp"
#include "util/http_client.hpp"
#include "util/result.hpp"
#include "util/run_sync.hpp"
#include "util/task.hpp"

namespace velmora::fuzz {

// Formats every log line like the real log, then drops it.
class DropWriter final : public logger::Writer {
 public:
  void Write(std::string_view) override {}
};

// Log lines are formatted (debug level, so every call site runs) and dropped; standard output,
// which some parsers write progress to, goes to /dev/null. libFuzzer reports on standard error.
inline void Quiet() {
  static const bool done = [] {
    logger::InitLoggerWith(logger::Level::kDebug, "v0.0.0-fuzz", std::make_shared<DropWriter>());
    std::fflush(stdout);
    if (int null = open("/dev/null", O_WRONLY); null >= 0) {
      dup2(null, STDOUT_FILENO);
      close(null);
    }
    return true;
  }();
  (void)done;
}

// Stops the run: the input broke a property the parser promises.
[[noreturn]] inline void Broken(std::string_view what) {
  std::fprintf(stderr, "fuzz: property broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

// Runs `task` to its end on a loop of its own (this thread) and returns its value. What escapes
// the task escapes here, so libFuzzer reports it.
template <class T>
T RunTask(Task<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr escaped;
  boost::asio::co_spawn(io, util::detail::StoreResult(std::move(task), out),
                        [&](std::exception_ptr e) { escaped = e; });
  io.run();
  if (escaped) std::rethrow_exception(escaped);
  if (!out) Broken("task did not finish on its loop");
  return std::move(*out);
}

// True when every text in `v` (keys included) is valid UTF-8: dump() throws otherwise.
inline bool Dumps(const nlohmann::json& v) {
  try {
    (void)v.dump();
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}

// True when no number in `v` is an integer: the miners' replies are read with every number a
// double.
inline bool OnlyDoubles(const nlohmann::json& v) {
  if (v.is_number()) return v.is_number_float();
  if (v.is_structured()) {
    for (const auto& e : v) {
      if (!OnlyDoubles(e)) return false;
    }
  }
  return true;
}

// A connection whose reply is `reply`, read in pieces of at most `piece` bytes.
class ReplyConn final : public device::cgminer::Conn {
 public:
  ReplyConn(std::string reply, size_t piece) : reply_(std::move(reply)), piece_(piece) {}
  Task<Status> Write(std::string) override { co_return Ok(); }
  Task<Result<size_t>> Read(char* buf, size_t size) override {
    const size_t n = std::min({size, piece_, reply_.size() - at_});
    std::copy_n(reply_.data() + at_, n, buf);
    at_ += n;
    co_return n;
  }
  Status SetDeadline(device::cgminer::Deadline) override { return Ok(); }
  Status Close() override {
    if (closed_) return Fail("closed twice");
    closed_ = true;
    return Ok();
  }

 private:
  std::string reply_;
  size_t piece_;
  size_t at_ = 0;
  bool closed_ = false;
};

// Answers every cgminer command with the same reply.
class ReplyDialer final : public device::cgminer::Dialer {
 public:
  ReplyDialer(std::string reply, size_t piece) : reply_(std::move(reply)), piece_(piece) {}
  Task<Result<std::unique_ptr<device::cgminer::Conn>>> Dial(std::string, std::string) override {
    co_return std::make_unique<ReplyConn>(reply_, piece_);
  }

 private:
  std::string reply_;
  size_t piece_;
};

// Answers every HTTP request with status 200 and the same body.
class ReplyHttp final : public util::AsyncHttpClient {
 public:
  explicit ReplyHttp(std::string body) : body_(std::move(body)) {}
  Task<Result<util::HttpResponse>> Do(const util::HttpRequest&) override {
    util::HttpResponse r;
    r.status = 200;
    r.body = body_;
    co_return r;
  }

 private:
  std::string body_;
};

}  // namespace velmora::fuzz
