// A minimal stand-in for the built interface until the real build is embedded: the start page,
// the icon and one script and style sheet, at the names the start page refers to.
#include "server/web/spa/dist.hpp"

namespace velmora::server::web::spa {
namespace {

constexpr std::string_view kIndex =
    "<!doctype html>\n"
    "<html lang=\"en\">\n"
    "  <head>\n"
    "    <meta charset=\"UTF-8\" />\n"
    "    <link rel=\"icon\" type=\"image/png\" href=\"/favicon.png\" />\n"
    "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\" />\n"
    "    <title>Kordane HUB</title>\n"
    "    <script type=\"module\" crossorigin src=\"/assets/index-00000000.js\"></script>\n"
    "    <link rel=\"stylesheet\" crossorigin href=\"/assets/index-00000000.css\">\n"
    "  </head>\n"
    "  <body>\n"
    "    <div id=\"app\"></div>\n"
    "  </body>\n"
    "</html>\n";

constexpr std::string_view kScript =
    "document.getElementById(\"app\").textContent = \"The web interface is not built in.\";\n";

constexpr std::string_view kStyle = "body { font-family: sans-serif; }\n";

// A 1x1 PNG.
constexpr char kIconBytes[] =
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00"
    "\x00\x01\x08\x06\x00\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0d\x49\x44\x41\x54\x78\x9c\x63"
    "\x90\xcf\xdf\xf0\x1f\x00\x04\x2d\x02\x3e\xa1\x55\x49\x2d\x00\x00\x00\x00\x49\x45\x4e\x44"
    "\xae\x42\x60\x82";

constexpr File kFiles[] = {
    {"dist/index.html", kIndex},
    {"dist/favicon.png", std::string_view(kIconBytes, sizeof kIconBytes - 1)},
    {"dist/assets/index-00000000.js", kScript},
    {"dist/assets/index-00000000.css", kStyle},
};

}  // namespace

std::span<const File> Dist() { return kFiles; }

}  // namespace velmora::server::web::spa
