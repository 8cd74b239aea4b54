/*
 * Serves the built-in style sheet, scripts and logo from memory, and images from a folder on disk.
 * build() assembles the built-in set on the first StaticFiles::Get(), writing the fonts into the
 * style sheet as base64 text, and the handlers then share it read-only without a lock. Images take
 * another path: serveAsset checks the requested name, resolves it inside the assets folder and
 * reads the file anew for each request that passes.
 */
#include "web/static_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "http/static_file.h"
#include "util/rfc3339.h"
#include "web/embedded.h"
#include "web/server.h"

namespace norvak::web {

namespace {

constexpr char kCSSCache[] = "public, max-age=3600";
constexpr char kDayCache[] = "public, max-age=86400";
// The shared script changes with the program: asked again on every page load.
constexpr char kRevalidate[] = "no-cache";

util::Result<StaticFiles> build() {
  StaticFiles f;
  auto css = embedded::Find("templates/style.css");
  auto chart = embedded::Find("chart.js");
  auto logo = embedded::Find("static/norvak-logo.svg");
  auto script = embedded::Find("static/norvak.js");
  auto settings = embedded::Find("static/app-settings.js");
  if (!css || !chart || !logo || !script || !settings)
    return util::Fail(util::Errorf("a built-in static file is missing"));
  auto withFonts = embedFonts(*css);
  if (!withFonts) return util::Fail(withFonts.error());
  f.css = std::move(*withFonts);
  // Only css owns its text; this and the next three members are views, so the embedded bytes must
  // outlive them.
  f.chartJS = *chart;
  f.logo = *logo;
  f.appJS = *script;
  f.settingsJS = *settings;
  // HTTP dates carry no fraction of a second: one kept here would be lost in Last-Modified, and
  // the time a browser sends back would look older than this one.
  f.loadedAt = std::chrono::time_point_cast<std::chrono::seconds>(util::Clock::now());
  return f;
}

// The real path of p, or empty when it cannot be resolved.
std::string realPath(const std::string& p) {
  // realpath needs room for PATH_MAX bytes; it follows symbolic links, resolves "." and "..", and
  // fails when a part of the path does not exist.
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return {};
  return buf;
}

}  // namespace

// Three bytes become four characters of six bits each, and a shorter tail is padded with '=':
// "Man" gives "TWFu", "Ma" gives "TWE=" and "M" gives "TQ==". Empty data gives an empty string.
std::string base64Encode(std::string_view data) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    // Each byte goes through uint8_t first: where char is signed, a byte of 0x80 or more would
    // otherwise set the bits of the bytes before it.
    uint32_t v = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8) | uint8_t(data[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (i + 1 == data.size()) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out += "==";
  } else if (i + 2 == data.size()) {
    uint32_t v = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::string assetImageType(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext;
  for (char c : name.substr(dot + 1)) ext.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  for (const char* image : {"svg", "png", "jpg", "webp", "gif", "ico"})
    if (ext == image) return http::ContentTypeByExtension(name);
  return {};
}

util::Result<std::string> embedFonts(std::string_view css) {
  constexpr std::string_view kOpen = "@font:";
  std::string out;
  out.reserve(css.size() + 200000);
  while (true) {
    auto at = css.find(kOpen);
    if (at == std::string_view::npos) break;
    auto end = css.find('@', at + kOpen.size());
    if (end == std::string_view::npos) return util::Fail(util::Errorf("unterminated font reference in style sheet"));
    // In "url(@font:a.woff2@)" at is 4 and end is 17, so the name is the 7 characters from
    // position 10.
    std::string name(css.substr(at + kOpen.size(), end - at - kOpen.size()));
    auto font = embedded::Find("fonts/" + name);
    if (!font) return util::Fail(util::Errorf("style sheet names font {} that is not built in", name));
    out.append(css.substr(0, at));
    out += "data:font/woff2;base64,";
    out += base64Encode(*font);
    // css now starts after the closing '@', so the next round's positions count from there and the
    // inserted base64 text is never searched.
    css.remove_prefix(end + 1);
  }
  out.append(css);
  return out;
}

util::Result<const StaticFiles*> StaticFiles::Get() {
  // A local static is initialised once even when several threads arrive together. A failure is
  // kept too, so later calls return the same error without building again.
  static const util::Result<StaticFiles> files = build();
  if (!files) return util::Fail(files.error());
  return &*files;
}

http::Response Server::serveCSSHandler() const {
  auto f = StaticFiles::Get();
  http::Response w;
  if (!f || (*f)->css.empty()) {
    w.status = 500;
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.body = "CSS not found\n";
    return w;
  }
  w.SetHeader("Content-Type", "text/css; charset=utf-8");
  w.SetHeader("Cache-Control", kCSSCache);
  w.body = (*f)->css;
  return w;
}

http::Response Server::serveChartJSHandler() const {
  http::Response w;
  w.SetHeader("Content-Type", "application/javascript; charset=utf-8");
  w.SetHeader("Cache-Control", kDayCache);
  w.body = std::string((*StaticFiles::Get())->chartJS);
  return w;
}

http::Response Server::serveSettingsJSHandler() const {
  http::Response w;
  w.SetHeader("Content-Type", "application/javascript; charset=utf-8");
  w.SetHeader("Cache-Control", kCSSCache);
  w.body = std::string((*StaticFiles::Get())->settingsJS);
  return w;
}

http::Response Server::serveLogoHandler() const {
  http::Response w;
  w.SetHeader("Content-Type", "image/svg+xml");
  w.SetHeader("Cache-Control", kDayCache);
  w.body = std::string((*StaticFiles::Get())->logo);
  return w;
}

http::Response Server::serveScriptHandler(const http::Request& r) const {
  const StaticFiles* f = *StaticFiles::Get();
  http::Response w = http::ServeContent(r, "application/javascript; charset=utf-8", f->loadedAt, std::string(f->appJS));
  w.SetHeader("Cache-Control", kRevalidate);
  return w;
}

http::Response Server::serveAsset(const http::Request& r, std::string_view name) const {
  // A NUL or any other control character has no place in an image's name.
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      http::Response w;
      w.status = 400;
      w.SetHeader("Content-Type", "text/plain; charset=utf-8");
      w.body = "400 bad request\n";
      return w;
    }
  // Only the last element names a file, directly inside the assets folder.
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.empty() || name == "." || name == "..") return NotFound();
  const std::string type = assetImageType(name);
  if (type.empty()) return NotFound();
  const std::string dir = realPath(opts_.assetsDir);
  // An empty or missing assets folder has no real path, so the request ends here.
  if (dir.empty()) return NotFound();
  // A symbolic link is followed only when it stays inside the folder.
  const std::string file = realPath(opts_.assetsDir + "/" + std::string(name));
  // The slash after dir keeps out a neighbour: with dir "/srv/assets", "/srv/assets-old/a.png"
  // must not match. The search then starts at position 12, just past that slash, and a further
  // slash means the file lies in a subfolder, which is refused as well.
  if (file.empty() || !file.starts_with(dir + "/") || file.find('/', dir.size() + 1) != std::string::npos)
    return NotFound();
  struct stat st {};
  // A folder or a pipe can also be called "a.png"; only a regular file is opened, as opening a
  // pipe could block.
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return NotFound();
  std::ifstream in(file, std::ios::binary);
  if (!in) return NotFound();
  // The extra parentheses around the first iterator keep this from being read as a function
  // declaration.
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const util::TimePoint mtime = util::FileTime(st.st_mtim);  // clamped to the clock's years
  http::Response w = http::ServeContent(r, type, mtime, std::move(body));
  w.SetHeader("Cache-Control", kDayCache);
  w.SetHeader("X-Content-Type-Options", "nosniff");
  // An SVG opened on its own runs no script and reaches nothing of this origin.
  if (type == "image/svg+xml") w.SetHeader("Content-Security-Policy", "sandbox");
  return w;
}

}  // namespace norvak::web
