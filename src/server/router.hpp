#pragma once
// Exact-path routing with a 405 for a known path under another method, and the web interface
// behind every other path.

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/types.hpp"

namespace velmora::server {

class Router {
 public:
  // Serves `method` on exactly `path` (a trailing slash makes another path).
  void Handle(std::string method, std::string path, Handler handler);
  // Serves every request whose path is not listed, whatever its method.
  void NotFound(Handler handler);
  // Answers one request.
  void ServeHTTP(const Request& r, Response& w) const;

  // Every route as (method, path), in the order they were added.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> Routes() const;

 private:
  struct Route {
    std::string method;
    Handler handler;
  };
  std::unordered_map<std::string, std::vector<Route>> paths_;
  std::vector<std::pair<std::string, std::string>> order_;
  Handler not_found_;
};

// The web service's routes: the API under "/api/v1/" and the web interface everywhere else.
Router NewRouter();

// Splits a request target into its decoded path and its raw query. False when the target is
// not a path ("*", bad percent escapes); an absolute URL is reduced to its path.
bool SplitTarget(std::string_view target, std::string& path, std::string& query);

// Content-Type of a built file by its extension; empty when none is known.
std::string ContentTypeByExtension(std::string_view name);

// Serves the built web interface: an exact file name, otherwise the start page.
void handleWeb(const Request& r, Response& w);

}  // namespace velmora::server
