#include "cloud.hpp"

#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <random>

#include "control.hpp"

namespace velmora::farmsim {

namespace {

using json = nlohmann::json;

constexpr std::string_view kAuthorized = "Authorization successful.";

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Dump(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string Base64Url(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
  }
  if (i < in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (i + 1 < in.size()) v |= uint8_t(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (i + 1 < in.size()) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    std::random_device rd;
    for (auto& c : out) c = static_cast<char>(rd());
  }
  return out;
}

bool ParseId(const std::string& text, int64_t& id) {
  if (text.empty() || text.size() > 18) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  return ec == std::errc() && p == text.data() + text.size() && id >= 0;
}

// Which operation a path names, and the text after its prefix (type code or miner id).
struct Route {
  std::string endpoint;  // empty: no operation
  std::string method;
  std::string rest;
};

Route RouteOf(const std::string& path) {
  static const struct {
    std::string_view prefix;
    bool exact;
    const char* endpoint;
    const char* method;
  } kRoutes[] = {
      {"/api/v1/auth/hub/check-token", true, "check_token", "GET"},
      {"/api/v1/miners/create/", false, "create", "POST"},
      {"/api/v1/miners/update/", false, "update", "PATCH"},
      {"/api/v1/miners/destroy/", false, "destroy", "DELETE"},
      {"/api/v1/miner-types", true, "miner_types", "GET"},
  };
  for (const auto& r : kRoutes) {
    if (r.exact ? path == r.prefix : path.rfind(r.prefix, 0) == 0) {
      std::string rest = path.substr(r.prefix.size());
      if (!r.exact && rest.find('/') != std::string::npos) break;
      return {r.endpoint, r.method, PercentDecode(rest)};
    }
  }
  return {};
}

Status ParseCloudFault(const json& j, CloudFault& f) {
  if (!j.is_object()) return Fail("a cloud fault must be an object or null");
  for (const auto& [key, v] : j.items()) {
    if (key == "status") {
      if (!v.is_number_integer() || v.get<int64_t>() < 100 || v.get<int64_t>() > 599) {
        return Fail("fault status must be an HTTP status from 100 to 599");
      }
      f.status = v.get<int>();
    } else if (key == "body") {
      if (!v.is_string()) return Fail("fault body must be a text");
      f.body = v.get<std::string>();
    } else if (key == "delay_ms") {
      if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > 600000) {
        return Fail("fault delay_ms must be an integer from 0 to 600000");
      }
      f.delay_ms = v.get<int>();
    } else if (key == "close") {
      if (!v.is_boolean()) return Fail("fault close must be true or false");
      f.close = v.get<bool>();
    } else if (key == "count") {
      if (!v.is_number_integer() || (v.get<int64_t>() < 1 && v.get<int64_t>() != -1)) {
        return Fail("fault count must be -1 or a positive integer");
      }
      f.count = v.get<int>();
    } else {
      return Fail("unknown fault key: " + key);
    }
  }
  return Ok();
}

json FaultJson(const CloudFault& f) {
  return {{"status", f.status},
          {"body", f.body},
          {"delay_ms", f.delay_ms},
          {"close", f.close},
          {"count", f.count}};
}

json DeviceJson(const CloudDevice& d, bool full) {
  json out = {{"id", d.id},
              {"type", d.type},
              {"created_ms", d.created_ms},
              {"updated_ms", d.updated_ms},
              {"updates", d.updates}};
  json payload = json::parse(d.last_payload, nullptr, false);
  if (payload.is_object()) {
    for (const char* key : {"ip", "mac"}) {
      if (payload.contains(key) && payload[key].is_string()) out[key] = payload[key];
    }
  }
  if (full) out["last_payload"] = payload.is_discarded() ? json(d.last_payload) : payload;
  return out;
}

}  // namespace

json DefaultMinerTypes() {
  return json::array({
      {{"id", 1}, {"title", "Antminer S19j Pro"}, {"code", "antminer-s19j-pro"}},
      {{"id", 2}, {"title", "Antminer S19 XP"}, {"code", "antminer-s19-xp"}},
      {{"id", 3}, {"title", "Antminer S19"}, {"code", "antminer-s19"}},
      {{"id", 4}, {"title", "Antminer S9"}, {"code", "antminer-s9"}},
      {{"id", 5}, {"title", "Antminer T17e"}, {"code", "antminer-t17e"}},
      {{"id", 6}, {"title", "Antminer S17 Pro"}, {"code", "antminer-s17-pro"}},
      {{"id", 7}, {"title", "Antminer L3+"}, {"code", "antminer-l3-plus"}},
      {{"id", 8}, {"title", "Whatsminer M30S++"}, {"code", "whatsminer-m30s-pp"}},
      {{"id", 9}, {"title", "WhatsMiner M50S"}, {"code", "whatsminer-m50s"}},
      {{"id", 10}, {"title", "Avalon 1246"}, {"code", "avalon-1246"}},
      {{"id", 11}, {"title", "Antminer S21"}, {"code", "antminer-s21"}},
  });
}

CloudStandIn::CloudStandIn(CloudOptions options)
    : options_(std::move(options)),
      miner_types_(DefaultMinerTypes()),
      next_id_(options_.first_id),
      secret_(RandomBytes(32)) {
  if (options_.keys.empty()) options_.keys.emplace_back(kDemoCloudKey);
}

const std::vector<std::string>& CloudStandIn::Endpoints() {
  static const std::vector<std::string> kNames = {"check_token", "miner_types", "create", "update",
                                                  "destroy"};
  return kNames;
}

void CloudStandIn::OnToken(TokenListener listener) {
  token_listener_ = std::move(listener);
}

bool CloudStandIn::KeyAccepted(const HttpRequest& r) const {
  std::string key = r.Header("X-API-TOKEN");
  if (key.empty()) return false;
  return std::find(options_.keys.begin(), options_.keys.end(), key) != options_.keys.end();
}

// An HS256 token in the usual three dot-separated parts, signed with a secret of this process.
std::string CloudStandIn::IssueToken(int64_t id, const std::string& type) {
  std::string header = Base64Url(R"({"alg":"HS256","typ":"JWT"})");
  json claims = {{"sub", std::to_string(id)},
                 {"type", type},
                 {"iat", NowMs() / 1000},
                 {"jti", Base64Url(RandomBytes(9))}};
  std::string body = header + "." + Base64Url(Dump(claims));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &mac_len);
  return body + "." + Base64Url(std::string_view(reinterpret_cast<const char*>(mac), mac_len));
}

ServiceAnswer CloudStandIn::Serve(const HttpRequest& r, const std::string& peer) {
  Route route = RouteOf(r.path);
  json headers = json::array();
  for (const auto& [k, v] : r.headers) headers.push_back({k, v});
  json entry = {
      {"seq", next_seq_++}, {"time_ms", NowMs()}, {"peer", peer},   {"endpoint", route.endpoint},
      {"method", r.method}, {"target", r.target}, {"path", r.path}, {"query", r.query},
      {"headers", headers}, {"body", r.body}};

  ServiceAnswer answer;
  CloudFault fault;
  if (auto it = faults_.find(route.endpoint); !route.endpoint.empty() && it != faults_.end()) {
    fault = it->second;
    if (it->second.count > 0 && --it->second.count == 0) faults_.erase(it);
  }
  answer.delay_ms = fault.delay_ms;
  std::string label;
  if (fault.close) {
    answer.close = true;
    label = "close";
  } else if (fault.status != 0) {
    answer.response = HttpResponse::Json(
        fault.status, fault.body.empty() ? Dump({{"message", "Injected failure"}}) : fault.body);
    label = "status";
  } else {
    Outcome out;
    if (route.endpoint.empty()) {
      out = {404, {{"message", "Not found"}}};
    } else if (r.method != route.method) {
      out = {405, {{"message", "Method not allowed"}}};
    } else {
      out = Handle(route.endpoint, r, route.rest);
    }
    answer.response = HttpResponse::Json(out.status, Dump(out.body));
    if (out.status == 405) answer.response.headers.emplace_back("Allow", route.method);
  }
  if (fault.delay_ms > 0) label += label.empty() ? "delay" : ",delay";
  if (!answer.close) entry["status"] = answer.response.status;
  if (!label.empty()) entry["fault"] = label;
  log_.push_back(std::move(entry));
  while (log_.size() > options_.log_limit) {
    log_.pop_front();
    ++dropped_;
  }
  return answer;
}

CloudStandIn::Outcome CloudStandIn::Handle(const std::string& endpoint, const HttpRequest& r,
                                           const std::string& rest) {
  if (endpoint == "miner_types") return {200, miner_types_};
  if (!KeyAccepted(r)) return {401, {{"message", "Invalid API key"}}};
  if (endpoint == "check_token") {
    return {200, {{"message", kAuthorized}, {"workspace_name", options_.workspace}}};
  }
  if (endpoint == "create") {
    bool known = false;
    for (const auto& t : miner_types_) {
      if (t.is_object() && t.contains("code") && t["code"] == rest) known = true;
    }
    if (!known) return {422, {{"message", "Unknown miner type"}, {"code", rest}}};
    json payload = json::parse(r.body, nullptr, false);
    if (!payload.is_object()) return {422, {{"message", "The body must be a JSON object"}}};
    CloudDevice d;
    d.id = next_id_++;
    d.type = rest;
    d.token = IssueToken(d.id, d.type);
    d.created_ms = NowMs();
    d.last_payload = r.body;
    devices_[d.id] = d;
    if (token_listener_) token_listener_(d.token, true);
    return {201, {{"id", d.id}, {"token", d.token}}};
  }
  int64_t id = 0;
  auto it = ParseId(rest, id) ? devices_.find(id) : devices_.end();
  if (it == devices_.end()) return {404, {{"message", "Miner not found"}}};
  if (endpoint == "update") {
    if (!json::parse(r.body, nullptr, false).is_object()) {
      return {422, {{"message", "The body must be a JSON object"}}};
    }
    it->second.last_payload = r.body;
    it->second.updated_ms = NowMs();
    ++it->second.updates;
    return {200, {{"message", "Miner state updated"}}};
  }
  // destroy
  std::string token = it->second.token;
  devices_.erase(it);
  if (token_listener_) token_listener_(token, false);
  return {200, {{"message", "Miner deleted"}}};
}

json CloudStandIn::Summary() const {
  json faults = json::object();
  for (const auto& [name, f] : faults_) faults[name] = FaultJson(f);
  json devices = json::array();
  for (const auto& [id, d] : devices_) devices.push_back(DeviceJson(d, false));
  return {{"workspace", options_.workspace},
          {"keys", options_.keys.size()},
          {"miner_types", miner_types_},
          {"faults", faults},
          {"devices", devices},
          {"next_id", next_id_},
          {"requests", log_.size()}};
}

HttpResponse CloudStandIn::Patch(const HttpRequest& r) {
  json patch = json::parse(r.body, nullptr, false);
  if (!patch.is_object()) return ControlProblem(400, "the body must be a JSON object");
  // Everything is checked before anything changes.
  std::map<std::string, CloudFault> faults = faults_;
  std::vector<std::string> keys = options_.keys;
  json types = miner_types_;
  std::string workspace = options_.workspace;
  for (const auto& [key, v] : patch.items()) {
    if (key == "faults") {
      if (!v.is_object()) return ControlProblem(400, "faults must be an object of operations");
      for (const auto& [name, f] : v.items()) {
        const auto& names = Endpoints();
        if (std::find(names.begin(), names.end(), name) == names.end()) {
          return ControlProblem(400, "unknown operation " + name);
        }
        if (f.is_null()) {
          faults.erase(name);
          continue;
        }
        CloudFault parsed;
        if (auto st = ParseCloudFault(f, parsed); !st)
          return ControlProblem(400, st.error().message());
        faults[name] = parsed;
      }
    } else if (key == "keys") {
      if (!v.is_array() || v.empty())
        return ControlProblem(400, "keys must be a non-empty list of texts");
      keys.clear();
      for (const auto& k : v) {
        if (!k.is_string() || k.get<std::string>().empty()) {
          return ControlProblem(400, "keys must be a non-empty list of texts");
        }
        keys.push_back(k.get<std::string>());
      }
    } else if (key == "miner_types") {
      // Taken as it is, so that odd lists can be served too.
      if (!v.is_array()) return ControlProblem(400, "miner_types must be a list");
      types = v;
    } else if (key == "workspace") {
      if (!v.is_string()) return ControlProblem(400, "workspace must be a text");
      workspace = v.get<std::string>();
    } else {
      return ControlProblem(400, "unknown key " + key);
    }
  }
  faults_ = std::move(faults);
  options_.keys = std::move(keys);
  miner_types_ = std::move(types);
  options_.workspace = std::move(workspace);
  return ControlReply(200, Summary());
}

HttpResponse CloudStandIn::Control(const HttpRequest& r) {
  auto seg = PathSegments(r.path);  // seg[0] == "cloud"
  if (seg.size() == 1) {
    if (r.method == "GET") return ControlReply(200, Summary());
    if (r.method == "PATCH" || r.method == "POST") return Patch(r);
    return ControlMethodNotAllowed("GET, PATCH, POST");
  }
  if (seg.size() == 2 && seg[1] == "requests") {
    if (r.method == "DELETE") {
      size_t n = log_.size();
      log_.clear();
      return ControlReply(200, {{"cleared", n}});
    }
    if (r.method != "GET") return ControlMethodNotAllowed("GET, DELETE");
    uint64_t since = 0;
    if (auto v = QueryValue(r.query, "since")) {
      auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), since);
      if (ec != std::errc() || p != v->data() + v->size())
        return ControlProblem(400, "since must be a number");
    }
    auto endpoint = QueryValue(r.query, "endpoint");
    json list = json::array();
    for (const auto& e : log_) {
      if (e["seq"].get<uint64_t>() < since) continue;
      if (endpoint && e["endpoint"] != *endpoint) continue;
      list.push_back(e);
    }
    return ControlReply(200, {{"requests", list}, {"next_seq", next_seq_}, {"dropped", dropped_}});
  }
  if (seg.size() == 2 && seg[1] == "devices") {
    if (r.method != "GET") return ControlMethodNotAllowed("GET");
    json devices = json::array();
    for (const auto& [id, d] : devices_) devices.push_back(DeviceJson(d, true));
    return ControlReply(200, {{"devices", devices}});
  }
  if (seg.size() == 3 && seg[1] == "devices") {
    if (r.method != "GET") return ControlMethodNotAllowed("GET");
    int64_t id = 0;
    auto it = ParseId(seg[2], id) ? devices_.find(id) : devices_.end();
    if (it == devices_.end()) return ControlProblem(404, "no device " + seg[2]);
    return ControlReply(200, DeviceJson(it->second, true));
  }
  return ControlProblem(404, "not found");
}

}  // namespace velmora::farmsim
