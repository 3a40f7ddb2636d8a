#include "server/types.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "util/gofmt.hpp"
#include "util/json_writer.hpp"
#include "util/text.hpp"

namespace velmora::server {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The kind of a JSON value as the decoder names it in type errors.
std::string KindOf(const nlohmann::json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  if (v.is_number()) return "number";
  return "null";
}

}  // namespace

std::optional<std::string> Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (util::EqualFoldAscii(k, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Request::Cookies(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (!util::EqualFoldAscii(k, "Cookie")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view pair = Trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      if (Trim(pair.substr(0, eq)) != name) continue;
      std::string_view value = Trim(pair.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      out.emplace_back(value);
    }
  }
  return out;
}

void Response::SetHeader(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return util::EqualFoldAscii(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

void Response::AddHeader(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (util::EqualFoldAscii(k, name)) return v;
  }
  return std::nullopt;
}

void RecordStatus(Response& w, int status) {
  w.recorded_status = status;
}

void WriteJSON(Response& w, const nlohmann::ordered_json& value) {
  auto text = util::ToGoJson(value);
  if (!text) {
    // Only NaN or infinities fail, which the handlers never produce.
    HttpError(w, text.error().message(), 500);
    return;
  }
  w.SetHeader("Content-Type", "application/json");
  w.status = w.recorded_status.value_or(200);
  w.body = std::move(*text);
  w.body.push_back('\n');
}

void HttpError(Response& w, std::string_view message, int status) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.status = status;
  w.body.assign(message);
  w.body.push_back('\n');
}

nlohmann::ordered_json ListOrNull(nlohmann::ordered_json list) {
  if (!list.is_array() || list.empty()) return nullptr;
  return list;
}

FieldReader::FieldReader(const nlohmann::json* obj, std::string record)
    : obj_(obj != nullptr && obj->is_object() ? obj : nullptr), record_(std::move(record)) {}

const nlohmann::json* FieldReader::Find(std::string_view key) {
  if (obj_ == nullptr) return nullptr;
  const nlohmann::json* v = util::FindKeyFold(*obj_, key);
  if (v == nullptr || v->is_null()) return nullptr;
  return v;
}

bool FieldReader::Has(std::string_view key) {
  return Find(key) != nullptr;
}

void FieldReader::TypeError(std::string_view key, const nlohmann::json& value,
                            std::string_view want) {
  if (error_) return;
  std::string kind = KindOf(value);
  if (value.is_number() && want == "int64") {
    auto text = util::JsonFloat64(value.get<double>());
    if (text) kind += " " + *text;
  }
  error_ = Error("json: cannot unmarshal " + kind + " into Go struct field " + record_ + "." +
                 std::string(key) + " of type " + std::string(want));
}

void FieldReader::String(std::string_view key, std::string& out) {
  const nlohmann::json* v = Find(key);
  if (v == nullptr) return;
  if (!v->is_string()) return TypeError(key, *v, "string");
  out = v->get<std::string>();
}

void FieldReader::Int(std::string_view key, int64_t& out) {
  const nlohmann::json* v = Find(key);
  if (v == nullptr) return;
  if (!v->is_number()) return TypeError(key, *v, "int64");
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return;
  }
  const double d = v->get<double>();
  // 2^63 itself is out of range; every double below it converts exactly.
  if (std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
    return TypeError(key, *v, "int64");
  }
  out = static_cast<int64_t>(d);
}

void FieldReader::Bool(std::string_view key, bool& out) {
  const nlohmann::json* v = Find(key);
  if (v == nullptr) return;
  if (!v->is_boolean()) return TypeError(key, *v, "bool");
  out = v->get<bool>();
}

const nlohmann::json* FieldReader::Object(std::string_view key, std::string_view type) {
  const nlohmann::json* v = Find(key);
  if (v == nullptr) return nullptr;
  if (!v->is_object()) {
    TypeError(key, *v, "server." + std::string(type));
    return nullptr;
  }
  return v;
}

std::vector<const nlohmann::json*> FieldReader::Objects(std::string_view key,
                                                        std::string_view type) {
  std::vector<const nlohmann::json*> out;
  const nlohmann::json* v = Find(key);
  if (v == nullptr) return out;
  if (!v->is_array()) {
    TypeError(key, *v, "[]" + std::string(type));
    return out;
  }
  for (const auto& element : *v) {
    if (element.is_null()) {
      out.push_back(nullptr);
    } else if (element.is_object()) {
      out.push_back(&element);
    } else {
      TypeError(key, element, type);
      return {};
    }
  }
  return out;
}

Status FieldReader::status() const {
  if (error_) return Fail(*error_);
  return Ok();
}

Result<nlohmann::json> DecodeBody(std::string_view body, std::string_view record) {
  auto v = util::ParseGoJson(body);
  if (!v) return Fail(v.error());
  if (!v->is_object() && !v->is_null()) {
    return Fail("json: cannot unmarshal " + KindOf(*v) + " into Go value of type server." +
                std::string(record));
  }
  return v;
}

}  // namespace velmora::server
