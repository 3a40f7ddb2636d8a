#pragma once
// Requests and answers as the handlers see them (no HTTP library in sight), the body conventions
// of the local API, and lenient decoding of request bodies.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace velmora::server {

// Largest request body the service reads; a larger one is refused with 413.
inline constexpr std::size_t kMaxRequestBody = 1 << 20;

// One request, read whole.
struct Request {
  std::string method;
  std::string path;  // decoded, without the query
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remote;  // "ip:port" of the peer

  // First value of header `name` in any letter case.
  [[nodiscard]] std::optional<std::string> Header(std::string_view name) const;
  // Values of the cookie `name` over every Cookie header, in order.
  [[nodiscard]] std::vector<std::string> Cookies(std::string_view name) const;
};

// What a handler answers. The server writes it, then runs `after_write`.
struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is written piece by piece instead of `body`: called again and again (on
  // the handlers' threads, never on the event loop) until it answers nullopt. Throwing ends the
  // answer early, and the connection with it.
  std::function<std::optional<std::string>()> stream;
  // Status recorded for the next JSON body; it takes effect only when one is written.
  std::optional<int> recorded_status;
  // Runs once the answer has been written (or writing it failed). It runs on the event loop, so
  // it must never block.
  std::function<void()> after_write;
  // Runs instead when writing the answer failed, with the error's text.
  std::function<void(const std::string&)> write_failed;

  // Replaces header `name` (any letter case) with one value.
  void SetHeader(std::string_view name, std::string value);
  // Adds one more header line.
  void AddHeader(std::string name, std::string value);
  // First value of header `name` in any letter case.
  [[nodiscard]] std::optional<std::string> Header(std::string_view name) const;
};

// A request handler. It may throw: the request is then dropped without an answer.
using Handler = std::function<void(const Request&, Response&)>;

// Records the status that the next JSON answer carries.
void RecordStatus(Response& w, int status);
// Writes `value` as the JSON answer: application/json, the recorded status (or 200), the encoded
// value with <, > and & escaped, and a line feed.
void WriteJSON(Response& w, const nlohmann::ordered_json& value);
// Writes a plain-text error: the message and a line feed, with nosniff.
void HttpError(Response& w, std::string_view message, int status);

// A list for an answer: null when empty, as the interface expects.
nlohmann::ordered_json ListOrNull(nlohmann::ordered_json list);

// Reads the fields of one record from a decoded body, leniently: keys in any letter case,
// unknown keys ignored, missing keys and null leave the field as it is. The first value of a
// wrong type is remembered as the decoding error; later fields are still read.
class FieldReader {
 public:
  // `obj` may be null (a missing member or a JSON null); `record` names the record in errors.
  FieldReader(const nlohmann::json* obj, std::string record);

  // True when `key` is present with a value other than null.
  [[nodiscard]] bool Has(std::string_view key);
  // Reads a text field.
  void String(std::string_view key, std::string& out);
  // Reads an integer field; fractions and values outside int64 are type errors.
  void Int(std::string_view key, int64_t& out);
  // Reads a flag.
  void Bool(std::string_view key, bool& out);
  // A nested record of type `type` (null when missing or null); a non-object is a type error.
  const nlohmann::json* Object(std::string_view key, std::string_view type);
  // A list of records of the Go type `type` (named as in errors, e.g. "scanner.IPRangeFormat"):
  // one entry per element, null for a null element; empty when missing or null. A non-list, or
  // an element that is neither a record nor null, is a type error and yields an empty list.
  std::vector<const nlohmann::json*> Objects(std::string_view key, std::string_view type);
  // The first type error, or success.
  [[nodiscard]] Status status() const;

 private:
  const nlohmann::json* Find(std::string_view key);
  void TypeError(std::string_view key, const nlohmann::json& value, std::string_view want);

  const nlohmann::json* obj_;
  std::string record_;
  std::optional<Error> error_;
};

// Parses a request body for a record named `record`. A body that is not JSON fails with the
// reader's syntax error; a value that is neither an object nor null fails with a type error.
// On success the value is an object or null.
[[nodiscard]] Result<nlohmann::json> DecodeBody(std::string_view body, std::string_view record);

}  // namespace velmora::server
