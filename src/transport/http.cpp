#include "transport/http.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "util/async_mutex.hpp"
#include "util/curl_multi.hpp"
#include "util/event_loop.hpp"
#include "util/event_loop_asio.hpp"
#include "util/gofmt.hpp"
#include "util/json_writer.hpp"
#include "util/secrets.hpp"

namespace velmora::transport {
namespace {

using nlohmann::json;

constexpr std::string_view kCheckTokenPath = "/api/v1/auth/hub/check-token";
constexpr std::string_view kMinerTypesPath = "/api/v1/miner-types";
constexpr std::string_view kCreatePath = "/api/v1/miners/create/";
constexpr std::string_view kUpdatePath = "/api/v1/miners/update/";
constexpr std::string_view kDestroyPath = "/api/v1/miners/destroy/";

// A success answer whose body is JSON null carries no record.
constexpr std::string_view kNullAnswer = "cloud answered null";
// The most of a cloud error body quoted on standard output or in an error text.
constexpr size_t kErrorBodyLimit = 512;

std::string EnvOr(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::string(fallback);
  return value;
}

// The type code is the operator's choice and goes into the path: keep it one segment, so it can
// neither climb out of "create/" nor start a query or fragment.
std::string EscapePathSegment(std::string_view s) {
  if (s == "." || s == "..") {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) out += "%2E";
    return out;
  }
  static constexpr std::string_view kKeep = "-._~!$&'()*+,;=:@";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || kKeep.find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

// One record field: its JSON key and where its value goes.
struct Field {
  std::string_view key;
  std::variant<int64_t*, std::string*> target;
};

Error FieldTypeError(std::string_view what, std::string_view record, std::string_view key,
                     std::string_view type) {
  return Error("json: cannot unmarshal " + std::string(what) + " into Go struct field " +
               std::string(record) + "." + std::string(key) + " of type " + std::string(type));
}

// Fills the fields of `record` from `obj` the way the JSON reader fills a struct: keys matched
// without regard to letter case, unknown keys ignored, missing or null keys leave zero values.
Status DecodeFields(const json& obj, std::string_view record, std::initializer_list<Field> fields) {
  for (const Field& f : fields) {
    const json* v = util::FindKeyFold(obj, f.key);
    if (v == nullptr || v->is_null()) continue;
    if (auto* const* text = std::get_if<std::string*>(&f.target)) {
      if (!v->is_string())
        return Fail(FieldTypeError(util::JsonKindName(*v), record, f.key, "string"));
      **text = v->get<std::string>();
      continue;
    }
    int64_t* number = std::get<int64_t*>(f.target);
    if (!v->is_number()) return Fail(FieldTypeError(util::JsonKindName(*v), record, f.key, "int"));
    const double d = v->get<double>();
    // Beyond ±2^63 or with a fraction it does not fit the integer field.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || std::trunc(d) != d) {
      return Fail(FieldTypeError("number " + util::FormatFloatV(d), record, f.key, "int"));
    }
    *number = static_cast<int64_t>(d);
  }
  return Ok();
}

Error ValueTypeError(const json& v, std::string_view type) {
  return Error("json: cannot unmarshal " + std::string(util::JsonKindName(v)) +
               " into Go value of type transport." + std::string(type));
}

// Decodes an answer that must be one JSON object; null is "no record".
Result<json> DecodeObject(std::string_view body, std::string_view record) {
  auto parsed = util::ParseGoJson(body);
  if (!parsed) return Fail(parsed.error());
  if (parsed->is_null()) return Fail(std::string(kNullAnswer));
  if (!parsed->is_object()) return Fail(ValueTypeError(*parsed, record));
  return std::move(*parsed);
}

HttpClientPtr OrDefault(HttpClientPtr client) {
  return client != nullptr ? std::move(client) : NewCloudHttpClient();
}

// Lower-cased title contains "whatsminer". Only ASCII letters and U+0130 (which lower-cases to
// "i") can lower-case into that word, so those are all that needs folding.
bool IsWhatsminerTitle(std::string_view title) {
  std::string lower;
  lower.reserve(title.size());
  for (size_t i = 0; i < title.size(); ++i) {
    const char c = title[i];
    if (c == '\xC4' && i + 1 < title.size() && title[i + 1] == '\xB0') {
      lower += 'i';
      ++i;
    } else if (c >= 'A' && c <= 'Z') {
      lower += static_cast<char>(c - 'A' + 'a');
    } else {
      lower += c;
    }
  }
  return lower.find("whatsminer") != std::string::npos;
}

// The process-wide miner-type list: shared by all web requests.
struct MinerTypesCache {
  util::AsyncMutex mu;
  std::mutex types_mu;                    // guards types for plain readers
  std::optional<MinerTypesResult> types;  // set after the first successful load
};

MinerTypesCache& minerTypes() {
  static MinerTypesCache cache;
  return cache;
}

}  // namespace

std::string CloudAPIURL() {
  std::string url = EnvOr(kCloudAPIURLEnv, kDefaultCloudAPIURL);
  // The paths bring their own leading "/".
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string CloudWsURL() {
  return EnvOr(kCloudWsURLEnv, kDefaultCloudWsURL);
}

HttpClientPtr NewCloudHttpClient() {
  util::CurlHttpClientOptions options;
  options.timeout = kCloudRequestTimeout;
  return std::make_shared<util::CurlAsyncHttpClient>(
      util::CurlMulti::Of(util::IoContext(util::EventLoop::Default())), options);
}

Task<Result<std::string>> getResult(util::AsyncHttpClient& client, std::string method,
                                    std::string url, std::string payload, std::string apiKey) {
  util::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.body = std::move(payload);
  if (!apiKey.empty()) request.headers.emplace_back("X-API-TOKEN", apiKey);
  request.headers.emplace_back("Content-Type", "application/json");

  auto response = co_await client.Do(request);
  if (!response) co_return Fail(response.error());

  const int status = response->status;
  // 400 itself is taken as an answer: the cloud reports some outcomes that way.
  if (status <= 400 && status != 422) co_return std::move(response->body);

  // An error body may echo the request, key included, and has no bound of its own.
  const std::string quoted =
      util::CapText(util::ScrubSecrets(std::move(response->body), {apiKey}), kErrorBodyLimit);
  if (status == 422) co_return Fail("Validation error. " + quoted);
  const std::string line = util::SprintLine("Bad HTTP status: ", quoted) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  co_return Fail("Network error. Bad HTTP status: " + std::to_string(status));
}

Task<Result<CreateDeviceResult>> createDevice(std::string apiKey, std::string deviceType,
                                              std::string payload, HttpClientPtr client) {
  client = OrDefault(std::move(client));
  const std::string url = CloudAPIURL() + std::string(kCreatePath) + EscapePathSegment(deviceType);
  auto body = co_await getResult(*client, "POST", url, payload, apiKey);
  if (!body) co_return Fail(body.error());
  auto obj = DecodeObject(*body, "CreateDeviceResult");
  if (!obj) co_return Fail(obj.error());
  CreateDeviceResult result;
  if (auto st = DecodeFields(*obj, "CreateDeviceResult",
                             {{"id", &result.DeviceID}, {"token", &result.JWToken}});
      !st) {
    co_return Fail(st.error());
  }
  co_return result;
}

Task<Result<SendStatsResult>> sendState(std::string apiKey, int64_t deviceID, std::string payload,
                                        HttpClientPtr client) {
  client = OrDefault(std::move(client));
  const std::string url = CloudAPIURL() + std::string(kUpdatePath) + std::to_string(deviceID);
  auto body = co_await getResult(*client, "PATCH", url, payload, apiKey);
  if (!body) co_return Fail(body.error());
  auto obj = DecodeObject(*body, "SendStatsResult");
  if (!obj) co_return Fail(obj.error());
  SendStatsResult result;
  if (auto st = DecodeFields(*obj, "SendStatsResult", {{"message", &result.Message}}); !st) {
    co_return Fail(st.error());
  }
  co_return result;
}

Task<Result<RemoveDeviceResult>> removeDevice(std::string apiKey, int64_t deviceID,
                                              HttpClientPtr client) {
  client = OrDefault(std::move(client));
  const std::string url = CloudAPIURL() + std::string(kDestroyPath) + std::to_string(deviceID);
  auto body = co_await getResult(*client, "DELETE", url, "", apiKey);
  if (!body) co_return Fail(body.error());
  auto obj = DecodeObject(*body, "RemoveDeviceResult");
  if (!obj) co_return Fail(obj.error());
  RemoveDeviceResult result;
  if (auto st = DecodeFields(*obj, "RemoveDeviceResult", {{"message", &result.Message}}); !st) {
    co_return Fail(st.error());
  }
  co_return result;
}

Task<Result<AuthorizationResult>> authorizationCheck(std::string apiKey, HttpClientPtr client) {
  client = OrDefault(std::move(client));
  auto body =
      co_await getResult(*client, "GET", CloudAPIURL() + std::string(kCheckTokenPath), "", apiKey);
  if (!body) co_return Fail(body.error());
  auto obj = DecodeObject(*body, "AuthorizationResult");
  if (!obj) co_return Fail(obj.error());
  AuthorizationResult result;
  if (auto st =
          DecodeFields(*obj, "AuthorizationResult",
                       {{"message", &result.Message}, {"workspace_name", &result.WorkspaceName}});
      !st) {
    co_return Fail(st.error());
  }
  co_return result;
}

Task<Result<MinerTypesResult>> loadMinerTypes(util::AsyncHttpClient& client) {
  auto body =
      co_await getResult(client, "GET", CloudAPIURL() + std::string(kMinerTypesPath), "", "");
  if (!body) co_return Fail(body.error());
  auto parsed = util::ParseGoJson(*body);
  if (!parsed) co_return Fail(parsed.error());
  if (parsed->is_null()) co_return Fail(std::string(kNullAnswer));
  if (!parsed->is_array()) co_return Fail(ValueTypeError(*parsed, "MinerTypesResult"));

  MinerTypesResult types;
  for (const json& item : *parsed) {
    MinerType entry;
    if (!item.is_null()) {
      if (!item.is_object()) co_return Fail(ValueTypeError(item, "MinerType"));
      if (auto st =
              DecodeFields(item, "MinerType",
                           {{"id", &entry.ID}, {"title", &entry.Title}, {"code", &entry.Code}});
          !st) {
        co_return Fail(st.error());
      }
    }
    // The hub has no driver for these, so the operator is never offered them.
    if (IsWhatsminerTitle(entry.Title)) continue;
    types.push_back(std::move(entry));
  }
  co_return types;
}

Task<Result<MinerTypesResult>> getMinerTypes(HttpClientPtr client) {
  MinerTypesCache& cache = minerTypes();
  // Held across the load so that concurrent first callers make one request between them.
  auto lock = co_await cache.mu.Lock();
  {
    std::lock_guard<std::mutex> read(cache.types_mu);
    if (cache.types) co_return *cache.types;
  }
  client = OrDefault(std::move(client));
  auto loaded = co_await loadMinerTypes(*client);
  if (!loaded) co_return Fail(loaded.error());
  {
    std::lock_guard<std::mutex> write(cache.types_mu);
    cache.types = *loaded;
  }
  co_return std::move(*loaded);
}

void ResetMinerTypesCacheForTesting() {
  MinerTypesCache& cache = minerTypes();
  std::lock_guard<std::mutex> lock(cache.types_mu);
  cache.types.reset();
}

}  // namespace velmora::transport
