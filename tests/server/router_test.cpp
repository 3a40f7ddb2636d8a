// Routing: the route table, 405 with Allow, and the web interface behind every other path.
#include "server/router.hpp"

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>

#include "server/server_fixture.hpp"
#include "server/web/spa/dist.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"

namespace velmora::server {
namespace {

using velmora::testing::BuildRequest;
using velmora::testing::RawHttpConnection;

const std::vector<std::pair<std::string, std::string>> kApiRoutes = {
    {"POST", "/api/v1/devices/authorization"},
    {"POST", "/api/v1/sign_out"},
    {"GET", "/api/v1/devices/list"},
    {"POST", "/api/v1/devices/scan_network"},
    {"POST", "/api/v1/devices/append"},
    {"DELETE", "/api/v1/devices/remove"},
    {"GET", "/api/v1/logs"},
    {"GET", "/api/v1/devices/miner_types"},
    {"PATCH", "/api/v1/devices/change_password"},
    {"GET", "/api/v1/list_tokens"},
    {"DELETE", "/api/v1/remove_token"},
    {"GET", "/api/v1/config"},
    {"POST", "/api/v1/config/update"},
};

std::string File(std::string_view name) {
  for (const auto& f : web::spa::Dist()) {
    if (f.name == name) return std::string(f.bytes);
  }
  ADD_FAILURE() << "no built file " << name;
  return "";
}

TEST(Router, HoldsExactlyTheApiRoutes) {
  EXPECT_EQ(NewRouter().Routes(), kApiRoutes);
}

TEST_F(ServerTest, AKnownPathWithAnotherMethodAnswers405WithAllow) {
  // Before and after a key is stored: the method check comes before the gate.
  for (bool keyed : {false, true}) {
    Headers headers = keyed ? KeyHeader() : Headers{};
    for (const auto& [method, path] : kApiRoutes) {
      for (const char* other : {"GET", "POST", "PUT", "DELETE", "PATCH"}) {
        if (method == other) continue;
        SCOPED_TRACE(std::string(other) + " " + path);
        auto reply = Http(other, path, "", headers);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 405);
        EXPECT_EQ(reply->Header("Allow"), method);
        EXPECT_EQ(reply->body, "");
      }
    }
  }
  EXPECT_TRUE(fake_->Calls().empty());
}

TEST_F(ServerTest, EveryOtherPathServesTheStartPage) {
  const std::string index = File("dist/index.html");
  ASSERT_NE(index.find("<div id=\"app\"></div>"), std::string::npos);
  const std::pair<const char*, const char*> requests[] = {
      {"GET", "/"},
      {"GET", "/miners"},
      {"GET", "/settings?tab=1"},
      {"GET", "/assets/"},
      {"GET", "/assets"},
      {"GET", "/index.html/"},
      {"POST", "/nope"},
      {"DELETE", "/api/v1/unknown"},
      {"GET", "/api/v1/logs/"},  // a trailing slash is another path
      {"GET", "/API/v1/logs"},
      {"GET", "/assets/../favicon.png"},
      {"GET", "/dist/index.html"},
  };
  for (const auto& [method, path] : requests) {
    SCOPED_TRACE(std::string(method) + " " + path);
    auto reply = Http(method, path);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(reply->body, index);
  }
}

// The start page's script and style sheet, as the build named them.
std::vector<std::string> StartPageAssets() {
  std::vector<std::string> out;
  for (const auto& f : web::spa::Dist()) {
    std::string_view n = f.name;
    if (n.starts_with("dist/assets/index-") && (n.ends_with(".js") || n.ends_with(".css"))) {
      out.emplace_back(n);
    }
  }
  return out;
}

TEST(Router, TheBuiltTreeHoldsTheStartPageAndWhatItNames) {
  const std::string index = File("dist/index.html");
  EXPECT_NE(index.find("<title>Kordane HUB</title>"), std::string::npos);
  EXPECT_NE(index.find("href=\"/favicon.png\""), std::string::npos);
  const auto assets = StartPageAssets();
  ASSERT_EQ(assets.size(), 2u);
  for (const std::string& a : assets) {
    // Names carry an 8-digit hex content hash, and the start page refers to them by it.
    EXPECT_TRUE(std::regex_match(a, std::regex(R"(dist/assets/index-[0-9a-f]{8}\.(js|css))"))) << a;
    EXPECT_NE(index.find("\"/" + a.substr(5) + "\""), std::string::npos) << a;
  }
  // Every file of the tree is a real file: pictures and fonts are not inlined into bundles.
  int fonts = 0;
  int pictures = 0;
  for (const auto& f : web::spa::Dist()) {
    EXPECT_FALSE(f.bytes.empty()) << f.name;
    const std::string_view n = f.name;
    if (n.ends_with(".woff") || n.ends_with(".ttf") || n.ends_with(".eot")) ++fonts;
    if (n.starts_with("dist/assets/") && (n.ends_with(".svg") || n.ends_with(".png"))) ++pictures;
  }
  EXPECT_EQ(fonts, 12);
  EXPECT_EQ(pictures, 3);
}

TEST(Router, TheEmbeddedTreeIsTheBuildOutput) {
  // Same names and bytes as build/web/dist: a stale embedding shows here.
  const std::filesystem::path dist = velmora::testing::BinaryPath("web/dist");
  std::set<std::string> on_disk;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dist)) {
    if (e.is_regular_file()) on_disk.insert("dist/" + e.path().lexically_relative(dist).string());
  }
  std::set<std::string> embedded;
  for (const auto& f : web::spa::Dist()) {
    embedded.emplace(f.name);
    EXPECT_EQ(f.bytes, velmora::testing::ReadFile((dist / std::string(f.name.substr(5))).string()))
        << f.name;
  }
  EXPECT_EQ(embedded, on_disk);
}

TEST_F(ServerTest, BuiltFilesAreServedByNameWithTheirType) {
  struct Case {
    std::string path;
    std::string file;
    std::string type;
  };
  std::vector<Case> cases = {
      {"/favicon.png", "dist/favicon.png", "image/png"},
      {"/favicon.png?v=2", "dist/favicon.png", "image/png"},
      {"/favicon%2Epng", "dist/favicon.png", "image/png"},
      {"/index.html", "dist/index.html", "text/html; charset=utf-8"},
  };
  for (const std::string& a : StartPageAssets()) {
    cases.push_back(
        {a.substr(4), a,
         a.ends_with(".js") ? "text/javascript; charset=utf-8" : "text/css; charset=utf-8"});
  }
  for (const auto& f : web::spa::Dist()) {
    if (std::string_view(f.name).ends_with(".svg")) {
      cases.push_back({std::string(f.name.substr(4)), std::string(f.name), "image/svg+xml"});
    }
  }
  ASSERT_EQ(cases.size(), 4u + 2u + 2u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto reply = Http("GET", c.path);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->Header("Content-Type"), c.type);
    EXPECT_EQ(reply->body, File(c.file));
  }
}

TEST_F(ServerTest, HeadAnswersHeadersWithoutABody) {
  RawHttpConnection c(port_);
  auto head = c.Exchange(BuildRequest("HEAD", "/favicon.png"));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(File("dist/favicon.png").size()));
  // Nothing but the headers came: the next answer on the connection parses cleanly.
  auto next = c.Exchange(BuildRequest("GET", "/favicon.png"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, File("dist/favicon.png"));
}

TEST(Router, ContentTypesByExtension) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"dist/index.html", "text/html; charset=utf-8"},
      {"dist/assets/a.JS", "text/javascript; charset=utf-8"},
      {"dist/assets/a.css", "text/css; charset=utf-8"},
      {"dist/favicon.png", "image/png"},
      {"dist/assets/logo.svg", "image/svg+xml"},
      {"dist/assets/noext", ""},
      {"dist/assets.d/noext", ""},
      {"dist/assets/font.zzqq", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ContentTypeByExtension(c.name), c.type) << c.name;
}

TEST(Router, SplitTargetDecodesThePathAndKeepsTheQuery) {
  struct Case {
    const char* target;
    bool ok;
    const char* path;
    const char* query;
  } cases[] = {
      {"/", true, "/", ""},           {"/a/b?x=1&y=%20", true, "/a/b", "x=1&y=%20"},
      {"/a%20b", true, "/a b", ""},   {"http://host:8081/api/v1/logs?q", true, "/api/v1/logs", "q"},
      {"http://host", true, "/", ""}, {"/bad%2", false, "", ""},
      {"/bad%zz", false, "", ""},     {"*", false, "", ""},
      {"relative", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string path;
    std::string query;
    EXPECT_EQ(SplitTarget(c.target, path, query), c.ok) << c.target;
    if (c.ok) {
      EXPECT_EQ(path, c.path) << c.target;
      EXPECT_EQ(query, c.query) << c.target;
    }
  }
}

}  // namespace
}  // namespace velmora::server
