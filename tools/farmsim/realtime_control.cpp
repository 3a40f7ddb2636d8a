#include "realtime_control.hpp"

#include <charconv>
#include <map>

#include <nlohmann/json.hpp>

#include "control.hpp"

namespace velmora::farmsim {

namespace {

using json = nlohmann::json;

bool ParseInt(const std::string& text, int64_t& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && ec == std::errc() && p == text.data() + text.size();
}

json Overview(const RealtimeServer& server) {
  std::map<int, json> conns;
  auto at = [&](int conn) -> json& {
    json& c = conns[conn];
    if (c.is_null()) c = {{"conn", conn}, {"live", false}, {"channels", json::array()}};
    return c;
  };
  for (const auto& h : server.Handshakes()) {
    json& c = at(h.conn);
    c["target"] = h.target;
  }
  for (const auto& k : server.Connects()) {
    json& c = at(k.conn);
    c["token"] = k.token;
    c["name"] = k.name;
  }
  for (int conn : server.LiveConnections()) {
    json& c = at(conn);
    c["live"] = true;
    c["client"] = "fake-" + std::to_string(conn);
    c["channels"] = server.Subscriptions(conn);
    c["pongs"] = server.PongsReceived(conn);
  }
  json closes = json::array();
  for (const auto& e : server.Closes()) {
    json rec = {
        {"conn", e.conn}, {"code", e.code}, {"reason", e.reason}, {"by_server", e.by_server}};
    at(e.conn)["close"] = rec;
    closes.push_back(rec);
  }
  json list = json::array();
  for (auto& [conn, c] : conns) list.push_back(std::move(c));
  return {{"url", server.Url()},
          {"opened", server.ConnectionsOpened()},
          {"refused", server.UpgradesRefused()},
          {"connections", list},
          {"closes", closes}};
}

HttpResponse Publications(const RealtimeServer& server, const HttpRequest& r) {
  auto only = QueryValue(r.query, "channel");
  json list = json::array();
  json channels = json::object();
  for (const auto& p : server.Publications()) {
    if (only && p.channel != *only) continue;
    list.push_back({{"conn", p.conn}, {"channel", p.channel}, {"data", p.data}});
    channels[p.channel].push_back(p.data);
  }
  return ControlReply(200, {{"publications", list}, {"channels", channels}});
}

HttpResponse Messages(const RealtimeServer& server, const HttpRequest& r) {
  int64_t only = 0;
  auto conn = QueryValue(r.query, "conn");
  if (conn && !ParseInt(*conn, only)) return ControlProblem(400, "conn must be a number");
  json list = json::array();
  for (const auto& m : server.Messages()) {
    if (conn && m.conn != only) continue;
    list.push_back({{"conn", m.conn}, {"inbound", m.inbound}, {"text", m.text}});
  }
  return ControlReply(200, {{"messages", list}});
}

HttpResponse Publish(RealtimeServer& server, const json& body) {
  if (!body.is_object() || !body.contains("channel") || !body["channel"].is_string()) {
    return ControlProblem(400,
                          "expected {\"channel\": ..., \"data\": <JSON> or \"raw\": <JSON text>}");
  }
  std::string data;
  if (body.contains("raw")) {
    if (!body["raw"].is_string() || !json::accept(body["raw"].get<std::string>())) {
      return ControlProblem(400, "raw must be the text of one JSON value");
    }
    data = body["raw"].get<std::string>();
  } else if (body.contains("data")) {
    data = body["data"].dump(-1, ' ', false, json::error_handler_t::replace);
  } else {
    return ControlProblem(400, "data or raw is required");
  }
  int n = server.PushPublication(body["channel"].get<std::string>(), data);
  return ControlReply(200, {{"delivered", n}});
}

// A code a close frame may carry.
bool SendableCloseCode(int64_t code) {
  return code >= 1000 && code <= 4999 && code != 1004 && code != 1005 && code != 1006 &&
         code != 1015 && !(code >= 1016 && code <= 2999);
}

HttpResponse OneConnection(RealtimeServer& server, const HttpRequest& r,
                           const std::vector<std::string>& seg, const json& body) {
  int64_t conn = 0;
  if (!ParseInt(seg[2], conn)) return ControlProblem(400, "connection numbers are integers");
  bool live = false;
  for (int c : server.LiveConnections()) live = live || c == conn;
  if (!live) return ControlProblem(404, "no open connection " + seg[2]);
  if (r.method != "POST") return ControlMethodNotAllowed("POST");
  const int id = static_cast<int>(conn);
  const std::string& action = seg[3];
  std::string reason = body.is_object() ? body.value("reason", std::string()) : std::string();
  if (action == "drop") {
    server.DropConnection(id);
    return ControlReply(200, {{"dropped", id}});
  }
  if (action == "close") {
    int64_t code = body.is_object() ? body.value("code", int64_t{0}) : 0;
    if (!SendableCloseCode(code))
      return ControlProblem(400, "code must be a close code from 1000 to 4999");
    if (reason.size() > 123) return ControlProblem(400, "reason must be at most 123 bytes");
    server.CloseConnection(id, static_cast<uint16_t>(code), reason);
    return ControlReply(200, {{"closed", id}, {"code", code}});
  }
  if (action == "unsubscribe") {
    if (!body.is_object() || !body.contains("channel") || !body["channel"].is_string()) {
      return ControlProblem(400, "expected {\"channel\", \"code\", \"reason\"}");
    }
    auto code = body.value("code", int64_t{2000});
    server.PushUnsubscribe(id, body["channel"].get<std::string>(), static_cast<uint32_t>(code),
                           reason);
    return ControlReply(200, {{"unsubscribed", id}});
  }
  return ControlProblem(404, "not found");
}

HttpResponse Patch(RealtimeServer& server, const json& body) {
  if (!body.is_object()) return ControlProblem(400, "the body must be a JSON object");
  // Checked whole before anything changes.
  std::optional<bool> refuse;
  std::optional<std::pair<std::string, RealtimeError>> fail;
  for (const auto& [key, v] : body.items()) {
    if (key == "refuse_upgrades") {
      if (!v.is_boolean()) return ControlProblem(400, "refuse_upgrades must be true or false");
      refuse = v.get<bool>();
    } else if (key == "fail_next") {
      if (!v.is_object() || !v.contains("kind") || !v["kind"].is_string() || !v.contains("code") ||
          !v["code"].is_number_unsigned()) {
        return ControlProblem(400, "fail_next needs kind and code (and message, temporary)");
      }
      RealtimeError e;
      e.code = v["code"].get<uint32_t>();
      e.message = v.value("message", std::string("injected"));
      e.temporary = v.value("temporary", false);
      fail.emplace(v["kind"].get<std::string>(), e);
    } else {
      return ControlProblem(400, "unknown key " + key);
    }
  }
  if (refuse) server.RefuseUpgrades(*refuse);
  if (fail) server.FailNext(fail->first, fail->second);
  return ControlReply(200, Overview(server));
}

}  // namespace

HttpResponse HandleRealtimeControl(RealtimeServer& server, const HttpRequest& r) {
  auto seg = PathSegments(r.path);  // seg[0] == "realtime"
  json body = r.body.empty() ? json::object() : json::parse(r.body, nullptr, false);
  if (body.is_discarded()) return ControlProblem(400, "the body is not valid JSON");
  if (seg.size() == 1) {
    if (r.method == "GET") return ControlReply(200, Overview(server));
    if (r.method == "PATCH" || r.method == "POST") return Patch(server, body);
    return ControlMethodNotAllowed("GET, PATCH, POST");
  }
  const std::string& what = seg[1];
  if (seg.size() == 2 && what == "publications") {
    if (r.method != "GET") return ControlMethodNotAllowed("GET");
    return Publications(server, r);
  }
  if (seg.size() == 2 && what == "messages") {
    if (r.method != "GET") return ControlMethodNotAllowed("GET");
    return Messages(server, r);
  }
  if (seg.size() == 2 && what == "records") {
    if (r.method != "DELETE") return ControlMethodNotAllowed("DELETE");
    server.ClearRecords();
    return ControlReply(200, {{"cleared", true}});
  }
  if (seg.size() == 2 && what == "publish") {
    if (r.method != "POST") return ControlMethodNotAllowed("POST");
    return Publish(server, body);
  }
  if (seg.size() == 2 && what == "tokens") {
    if (r.method != "POST") return ControlMethodNotAllowed("POST");
    static const std::map<std::string, TokenVerdict> kVerdicts = {
        {"accept", TokenVerdict::kAccept},
        {"expired", TokenVerdict::kExpired},
        {"invalid", TokenVerdict::kInvalid}};
    if (!body.is_object() || !body.contains("token") || !body["token"].is_string() ||
        !kVerdicts.count(body.value("verdict", std::string("accept")))) {
      return ControlProblem(
          400, "expected {\"token\": ..., \"verdict\": \"accept\"|\"expired\"|\"invalid\"}");
    }
    server.SetToken(body["token"].get<std::string>(),
                    kVerdicts.at(body.value("verdict", std::string("accept"))));
    return ControlReply(200, {{"ok", true}});
  }
  if (seg.size() == 4 && what == "connections") return OneConnection(server, r, seg, body);
  return ControlProblem(404, "not found");
}

}  // namespace velmora::farmsim
