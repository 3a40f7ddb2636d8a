#include "control.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

namespace velmora::farmsim {

using json = nlohmann::json;

HttpResponse ControlReply(int status, const json& body) {
  return HttpResponse::Json(status,
                            body.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
}

HttpResponse ControlProblem(int status, const std::string& text) {
  return ControlReply(status, {{"error", text}});
}

HttpResponse ControlMethodNotAllowed(const std::string& allow) {
  HttpResponse r = ControlProblem(405, "method not allowed");
  r.headers.emplace_back("Allow", allow);
  return r;
}

std::vector<std::string> PathSegments(const std::string& path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string::npos) slash = path.size();
    if (slash > i) out.push_back(path.substr(i, slash - i));
    i = slash + 1;
  }
  return out;
}

std::string PercentDecode(const std::string& text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::optional<std::string> QueryValue(const std::string& query, const std::string& name) {
  size_t i = 0;
  while (i <= query.size()) {
    size_t amp = query.find('&', i);
    if (amp == std::string::npos) amp = query.size();
    std::string pair = query.substr(i, amp - i);
    size_t eq = pair.find('=');
    if (eq != std::string::npos && PercentDecode(pair.substr(0, eq)) == name) {
      return PercentDecode(pair.substr(eq + 1));
    }
    i = amp + 1;
  }
  return std::nullopt;
}

namespace {

HttpResponse Reply(int status, const json& body) {
  return ControlReply(status, body);
}

HttpResponse Problem(int status, const std::string& text) {
  return ControlProblem(status, text);
}

HttpResponse MethodNotAllowed(const std::string& allow) {
  return ControlMethodNotAllowed(allow);
}

std::vector<std::string> Segments(const std::string& path) {
  return PathSegments(path);
}

int StatusFor(const Error& e) {
  return e.kind() == ErrorKind::kNotFound ? 404 : 400;
}

HttpResponse AddMiners(Sim& sim, const HttpRequest& r) {
  json body = json::parse(r.body, nullptr, false);
  json list;
  if (body.is_object() && body.contains("miners")) {
    list = body["miners"];
  } else if (body.is_object()) {
    list = json::array({body});
  } else {
    list = body;
  }
  if (!list.is_array() || list.empty())
    return Problem(400, "expected a miner object or {\"miners\":[...]}");
  std::vector<std::shared_ptr<SimMiner>> built;
  for (const auto& cfg : list) {
    auto m = sim.BuildMiner(cfg);
    if (!m) return Problem(400, m.error().message());
    built.push_back(*m);
  }
  std::vector<std::string> attached;
  for (const auto& m : built) {
    if (auto st = sim.AttachMiner(m); !st) {
      for (const auto& id : attached) (void)sim.RemoveMiner(id);
      return Problem(409, st.error().message());
    }
    attached.push_back(m->id());
  }
  json out = json::array();
  for (const auto& m : built) {
    json d;
    sim.Describe(*m, false, d);
    out.push_back(d);
  }
  return Reply(201, {{"miners", out}});
}

HttpResponse OneMiner(Sim& sim, const HttpRequest& r, const std::vector<std::string>& seg) {
  auto miner = sim.Find(seg[1]);
  if (!miner) return Problem(404, "no miner " + seg[1]);
  const std::string id = miner->id();
  const std::string& m = r.method;
  if (seg.size() == 2 || (seg.size() == 3 && seg[2] == "state")) {
    if (m == "GET") {
      json d;
      sim.Describe(*miner, true, d);
      return Reply(200, d);
    }
    if (m == "DELETE" && seg.size() == 2) {
      if (auto st = sim.RemoveMiner(id); !st)
        return Problem(StatusFor(st.error()), st.error().message());
      return Reply(200, {{"removed", id}});
    }
    if (m == "PATCH" || m == "POST") {
      json patch = json::parse(r.body, nullptr, false);
      if (!patch.is_object()) return Problem(400, "the body must be a JSON object");
      if (auto st = sim.PatchMiner(id, patch); !st)
        return Problem(StatusFor(st.error()), st.error().message());
      json d;
      sim.Describe(*miner, true, d);
      return Reply(200, d);
    }
    return MethodNotAllowed(seg.size() == 2 ? "GET, PATCH, POST, DELETE" : "GET, PATCH, POST");
  }
  if (seg.size() == 3 && seg[2] == "requests") {
    if (m == "GET") {
      uint64_t since = 0;
      if (auto v = QueryValue(r.query, "since")) {
        auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), since);
        if (ec != std::errc() || p != v->data() + v->size())
          return Problem(400, "since must be a number");
      }
      json out;
      sim.RequestLog(*miner, since, out);
      return Reply(200, out);
    }
    if (m == "DELETE") return Reply(200, {{"cleared", sim.ClearRequestLog(*miner)}});
    return MethodNotAllowed("GET, DELETE");
  }
  if (seg.size() == 3 && seg[2] == "move") {
    if (m != "POST") return MethodNotAllowed("POST");
    json body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("ip") || !body["ip"].is_string()) {
      return Problem(400, "expected {\"ip\":\"127.0.0.X\"}");
    }
    std::string ip = body["ip"].get<std::string>();
    if (!IsLoopbackV4(ip)) return Problem(400, "ip must be a loopback address such as 127.0.0.2");
    if (auto st = sim.MoveMiner(id, ip); !st) return Problem(409, st.error().message());
    json d;
    sim.Describe(*miner, true, d);
    return Reply(200, d);
  }
  return Problem(404, "not found");
}

}  // namespace

HttpResponse HandleControl(Sim& sim, const HttpRequest& r) {
  auto seg = Segments(r.path);
  if (seg.empty() || (seg.size() == 1 && seg[0] == "health")) {
    if (r.method != "GET") return MethodNotAllowed("GET");
    return Reply(200, {{"ok", true}, {"miners", sim.Miners().size()}});
  }
  if (seg[0] == "shutdown" && seg.size() == 1) {
    if (r.method != "POST") return MethodNotAllowed("POST");
    HttpResponse res = Reply(200, {{"stopping", true}});
    res.after = [&sim] { sim.Stop(); };
    return res;
  }
  if (seg[0] != "miners") return Problem(404, "not found");
  if (seg.size() == 1) {
    if (r.method == "GET") {
      json list = json::array();
      for (const auto& m : sim.Miners()) {
        json d;
        sim.Describe(*m, false, d);
        list.push_back(d);
      }
      return Reply(200, {{"miners", list}});
    }
    if (r.method == "POST") return AddMiners(sim, r);
    return MethodNotAllowed("GET, POST");
  }
  return OneMiner(sim, r, seg);
}

}  // namespace velmora::farmsim
