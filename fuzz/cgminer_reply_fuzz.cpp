// The cgminer API client's reply reading: the reply arrives in pieces, is repaired (NULs dropped,
// "}{" joined, invalid UTF-8 and lone surrogate escapes replaced) and decoded into one object.
// The first input byte sets the piece size; the rest is the reply.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "device/cgminer/api.hpp"
#include "fuzz_support.hpp"

namespace vc = velmora::device::cgminer;
namespace vf = velmora::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vf::Quiet();
  if (size == 0) return 0;
  const size_t piece = size_t{data[0]} + 1;
  std::string reply(reinterpret_cast<const char*>(data) + 1, size - 1);
  vf::ReplyDialer dialer(reply, piece);
  auto got = vf::RunTask(vc::sendReadCGminerCommandInternal(
      "127.0.0.1", 4028, dialer, std::chrono::seconds(5), "summary", std::nullopt));
  if (!got) {
    if (got.error().message().empty()) vf::Broken("a failed reply has no error text");
    return 0;
  }
  if (*got == nullptr) vf::Broken("a decoded reply is null");
  const auto& value = **got;
  if (!value.is_object()) vf::Broken("a decoded reply is not an object");
  if (!vf::OnlyDoubles(value)) vf::Broken("a decoded reply holds an integer");
  if (!vf::Dumps(value)) vf::Broken("a decoded reply holds invalid UTF-8");
  return 0;
}
