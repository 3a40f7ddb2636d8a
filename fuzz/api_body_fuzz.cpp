// API request bodies: the body decoding every handler starts with, then the lenient field reader
// on each member the body holds, read as each kind a handler asks for.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "server/types.hpp"

namespace vsv = velmora::server;
namespace vf = velmora::fuzz;
using nlohmann::json;

namespace {

// A whole number a double holds that an int64 holds too.
bool Int64Value(const json& v) {
  if (v.is_number_integer()) return true;
  if (!v.is_number_float()) return false;
  const double d = v.get<double>();
  return std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0;
}

// Reads `key` of `obj` as every kind and checks each outcome against the value found.
void ReadEveryKind(const json& obj, const std::string& key, const json& value) {
  auto ok = [](vsv::FieldReader& r) { return r.status().has_value(); };
  {
    vsv::FieldReader r(&obj, "fuzzRequest");
    if (!r.Has(key)) vf::Broken("a member present with a value is not found");
    std::string s;
    r.String(key, s);
    if (ok(r) != value.is_string()) vf::Broken("a text read disagrees with the value's kind");
    if (ok(r) && s != value.get<std::string>()) vf::Broken("a text read changed the text");
  }
  {
    vsv::FieldReader r(&obj, "fuzzRequest");
    int64_t n = 0;
    r.Int(key, n);
    if (ok(r) != Int64Value(value)) vf::Broken("an integer read disagrees with the value");
    if (ok(r) && value.is_number_float() && static_cast<double>(n) != value.get<double>())
      vf::Broken("an integer read changed the number");
    if (!ok(r) && r.status().error().message().find(key) == std::string::npos)
      vf::Broken("a type error does not name its field");
  }
  {
    vsv::FieldReader r(&obj, "fuzzRequest");
    bool b = false;
    r.Bool(key, b);
    if (ok(r) != value.is_boolean()) vf::Broken("a flag read disagrees with the value's kind");
    if (ok(r) && b != value.get<bool>()) vf::Broken("a flag read changed the flag");
  }
  {
    vsv::FieldReader r(&obj, "fuzzRequest");
    const json* o = r.Object(key, "fuzzItem");
    if ((o != nullptr) != value.is_object()) vf::Broken("a record read disagrees with the value");
  }
  {
    vsv::FieldReader r(&obj, "fuzzRequest");
    auto list = r.Objects(key, "fuzzItem");
    bool fits = value.is_array();
    for (const auto& e : value) fits = fits && (e.is_null() || e.is_object());
    if (ok(r) != fits) vf::Broken("a list read disagrees with the value");
    if (ok(r) && list.size() != value.size()) vf::Broken("a list read lost entries");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vf::Quiet();
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto decoded = vsv::DecodeBody(body, "fuzzRequest");
  if (!decoded) {
    if (decoded.error().message().empty()) vf::Broken("a refused body has no error text");
    return 0;
  }
  if (!decoded->is_object() && !decoded->is_null()) vf::Broken("a decoded body is no record");
  if (!vf::OnlyDoubles(*decoded)) vf::Broken("a decoded body holds an integer");
  if (!vf::Dumps(*decoded)) vf::Broken("a decoded body holds invalid UTF-8");
  if (!decoded->is_object()) return 0;
  for (const auto& [key, value] : decoded->items()) {
    if (value.is_null()) continue;
    ReadEveryKind(*decoded, key, value);
  }
  return 0;
}
