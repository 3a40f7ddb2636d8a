#include "request_log.hpp"

#include <cstring>

#include <nlohmann/json.hpp>

namespace velmora::farmsim {

namespace {

using json = nlohmann::json;

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (i + 1 < in.size()) v |= uint8_t(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Short label of the faults applied to one request, for the log.
std::string FaultLabel(uint8_t bits) {
  static constexpr std::pair<uint8_t, const char*> kNames[] = {
      {kFaultDelay, "delay"},     {kFaultClose, "close"},
      {kFaultGarbage, "garbage"}, {kFaultJoinObjects, "join_objects"},
      {kFaultNoNul, "no_nul"},    {kFaultKeepOpen, "keep_open"}};
  std::string s;
  for (const auto& [bit, name] : kNames) {
    if ((bits & bit) == 0) continue;
    if (!s.empty()) s += ",";
    s += name;
  }
  return s;
}

void PutField(std::string& out, std::string_view field) {
  auto n = static_cast<uint32_t>(field.size());
  out.append(reinterpret_cast<const char*>(&n), sizeof n);
  out.append(field);
}

// Reads the fields PutField wrote, in order.
class FieldReader {
 public:
  explicit FieldReader(std::string_view data) : data_(data) {}
  std::string_view Next() {
    uint32_t n = 0;
    if (data_.size() < sizeof n) return {};
    std::memcpy(&n, data_.data(), sizeof n);
    std::string_view field = data_.substr(sizeof n, n);
    data_.remove_prefix(std::min(data_.size(), sizeof n + n));
    return field;
  }

 private:
  std::string_view data_;
};

std::string PeerText(uint32_t address, uint16_t port) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255) + ":" +
         std::to_string(port);
}

json RecordJson(const LogRecord& r, const std::vector<ListenerDef>& listeners) {
  json entry = json::object();
  entry["seq"] = r.seq;
  entry["time_ms"] = r.time_ms;
  entry["listener"] = r.listener < listeners.size() ? listeners[r.listener].name : "";
  entry["peer"] = r.peer_port == 0 ? std::string() : PeerText(r.peer_address, r.peer_port);
  if (r.protocol == Protocol::kCgminer) {
    entry["protocol"] = "cgminer";
    entry["raw"] = r.data;
    entry["raw_base64"] = Base64(r.data);
    entry["command"] = ParseCgminerRequest(r.data).command;
  } else {
    FieldReader in(r.data);
    std::string target(in.Next());
    entry["protocol"] = "http";
    entry["method"] = std::string(in.Next());
    entry["target"] = target;
    auto q = target.find('?');
    entry["path"] = target.substr(0, q);
    entry["query"] = q == std::string::npos ? std::string() : target.substr(q + 1);
    json headers = json::array();
    std::string_view count = in.Next();
    uint32_t n = 0;
    std::memcpy(&n, count.data(), std::min(count.size(), sizeof n));
    for (uint32_t i = 0; i < n; ++i) {
      std::string name(in.Next());
      headers.push_back({name, std::string(in.Next())});
    }
    entry["headers"] = std::move(headers);
    entry["body"] = std::string(in.Next());
    if (r.status >= 0) entry["status"] = r.status;
  }
  if (r.faults != 0) entry["fault"] = FaultLabel(r.faults);
  return entry;
}

}  // namespace

uint8_t FaultBitsOf(const Fault& f) {
  uint8_t bits = 0;
  if (f.delay_ms > 0) bits |= kFaultDelay;
  if (f.close) bits |= kFaultClose;
  if (f.garbage) bits |= kFaultGarbage;
  if (f.join_objects) bits |= kFaultJoinObjects;
  if (f.no_nul) bits |= kFaultNoNul;
  if (f.keep_open) bits |= kFaultKeepOpen;
  return bits;
}

size_t LogRecord::footprint() const {
  // The record in the deque, plus its text when it does not fit in place.
  return sizeof(LogRecord) + (data.size() > 15 ? data.capacity() + 1 : 0);
}

std::string PackHttpRequest(const HttpRequest& r) {
  size_t size = r.target.size() + r.method.size() + r.body.size() + 16;
  for (const auto& [k, v] : r.headers) size += k.size() + v.size() + 8;
  std::string out;
  out.reserve(size);
  PutField(out, r.target);
  PutField(out, r.method);
  auto n = static_cast<uint32_t>(r.headers.size());
  PutField(out, std::string_view(reinterpret_cast<const char*>(&n), sizeof n));
  for (const auto& [k, v] : r.headers) {
    PutField(out, k);
    PutField(out, v);
  }
  PutField(out, r.body);
  return out;
}

void RequestRecords::Add(LogRecord record, size_t limit, size_t byte_share) {
  record.seq = next_seq_++;
  bytes_ += record.footprint();
  records_.push_back(std::move(record));
  while (records_.size() > 1 && (records_.size() > limit || bytes_ > byte_share)) {
    bytes_ -= records_.front().footprint();
    records_.pop_front();
    ++dropped_;
  }
}

void RequestRecords::ToJson(uint64_t since, const std::vector<ListenerDef>& listeners,
                            json& out) const {
  json list = json::array();
  for (const auto& r : records_) {
    if (r.seq >= since) list.push_back(RecordJson(r, listeners));
  }
  out = {{"requests", std::move(list)}, {"next_seq", next_seq_}, {"dropped", dropped_}};
}

size_t RequestRecords::Clear() {
  size_t n = records_.size();
  records_.clear();
  bytes_ = 0;
  return n;
}

}  // namespace velmora::farmsim
