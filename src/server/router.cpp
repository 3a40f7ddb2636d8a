#include "server/router.hpp"

#include <fstream>
#include <mutex>
#include <sstream>

#include "logger/logger.hpp"
#include "server/command.hpp"
#include "server/middleware.hpp"
#include "server/web/spa/dist.hpp"

namespace velmora::server {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Extension table of the host (/etc/mime.types), read once.
const std::unordered_map<std::string, std::string>& HostMimeTypes() {
  static const std::unordered_map<std::string, std::string> table = [] {
    std::unordered_map<std::string, std::string> t;
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream fields(line);
      std::string type;
      std::string ext;
      if (!(fields >> type)) continue;
      // Text types get an explicit charset, as browsers otherwise guess.
      if (type.starts_with("text/")) type += "; charset=utf-8";
      while (fields >> ext) t.emplace("." + ext, type);
    }
    return t;
  }();
  return table;
}

}  // namespace

void Router::Handle(std::string method, std::string path, Handler handler) {
  order_.emplace_back(method, path);
  paths_[std::move(path)].push_back(Route{std::move(method), std::move(handler)});
}

void Router::NotFound(Handler handler) {
  not_found_ = std::move(handler);
}

void Router::ServeHTTP(const Request& r, Response& w) const {
  auto it = paths_.find(r.path);
  if (it == paths_.end()) {
    if (not_found_) not_found_(r, w);
    return;
  }
  std::string allow;
  for (const Route& route : it->second) {
    if (route.method == r.method) {
      route.handler(r, w);
      return;
    }
    if (!allow.empty()) allow += ", ";
    allow += route.method;
  }
  w.SetHeader("Allow", allow);
  w.status = 405;
}

std::vector<std::pair<std::string, std::string>> Router::Routes() const {
  return order_;
}

Router NewRouter() {
  Router r;
  // Authorisation is the one API route open before a key is stored; signing out needs nothing
  // but the session it ends.
  r.Handle("POST", "/api/v1/devices/authorization", authorizationHandler);
  r.Handle("POST", "/api/v1/sign_out", signOutHandler);
  auto gated = [&r](std::string method, std::string path, Handler h) {
    r.Handle(std::move(method), std::move(path), authMiddlewareHandler(std::move(h)));
  };
  gated("GET", "/api/v1/devices/list", listDevicesHandler);
  gated("POST", "/api/v1/devices/scan_network", scanNetworkHandler);
  gated("POST", "/api/v1/devices/append", appendDevicesHandler);
  gated("DELETE", "/api/v1/devices/remove", removeDeviceHandler);
  gated("GET", "/api/v1/logs", logHandler);
  gated("GET", "/api/v1/devices/miner_types", getDeviceTypesHandler);
  gated("PATCH", "/api/v1/devices/change_password", updatePassword);
  gated("GET", "/api/v1/list_tokens", listTokensHandler);
  gated("DELETE", "/api/v1/remove_token", removeToken);
  gated("GET", "/api/v1/config", getConfigHandler);
  gated("POST", "/api/v1/config/update", updateConfig);
  r.NotFound(handleWeb);
  return r;
}

bool SplitTarget(std::string_view target, std::string& path, std::string& query) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    size_t authority = target.find("//") + 2;
    size_t slash = target.find_first_of("/?", authority);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (target.starts_with('?')) return false;
  }
  if (!target.starts_with('/')) return false;
  size_t q = target.find('?');
  std::string_view raw = target.substr(0, q);
  query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  path.clear();
  path.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      path.push_back(raw[i]);
      continue;
    }
    if (i + 2 >= raw.size()) return false;
    const int hi = HexValue(raw[i + 1]);
    const int lo = HexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return false;
    path.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

std::string ContentTypeByExtension(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(base.substr(dot));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static const std::unordered_map<std::string, std::string> kFixed = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
  };
  if (auto it = kFixed.find(ext); it != kFixed.end()) return it->second;
  const auto& host = HostMimeTypes();
  if (auto it = host.find(ext); it != host.end()) return it->second;
  return "";
}

void handleWeb(const Request& r, Response& w) {
  // "/" becomes "dist/", "/assets/app.js" becomes "dist/assets/app.js".
  const std::string name = "dist/" + r.path.substr(1);
  std::string_view index;
  for (const web::spa::File& f : web::spa::Dist()) {
    if (f.name == name) {
      if (std::string type = ContentTypeByExtension(f.name); !type.empty()) {
        w.SetHeader("Content-Type", std::move(type));
      }
      w.body.assign(f.bytes);
      w.write_failed = [](const std::string& err) { LOG_ERROR(err); };
      return;
    }
    if (f.name == "dist/index.html") index = f.bytes;
  }
  // Any other path is a page of the interface's own router, so deep links survive a reload.
  w.SetHeader("Content-Type", "text/html; charset=utf-8");
  w.body.assign(index);
  w.write_failed = [](const std::string&) { LOG_ERROR("error in write index.html"); };
}

}  // namespace velmora::server
