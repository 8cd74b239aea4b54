/*
 * Sends a request to the health answer, the API or the web pages, going by its path. Build makes
 * one handler out of the table: it rejects "*", redirects unclean paths, then tries the health
 * path, the "/api/" prefix and finally web. Inline makes the matching test for the listener from
 * the same path rules, so the two must change together. Both copy what they need out of Routes, so
 * their results do not depend on its lifetime.
 */
#include "app/routes.h"

#include <vector>

#include "api/router.h"
#include "util/path.h"

namespace norvak::app {

namespace {

constexpr char kHealthPath[] = "/api/health";
constexpr char kAPIPrefix[] = "/api/";

http::Handler wrap(const http::Middleware& mw, http::Handler h) {
  // An empty middleware leaves the handler as it is, which is how an unset requireAuth means no
  // login check.
  return mw ? mw(std::move(h)) : h;
}

// Go-style HTML escaping for the redirect body.
std::string htmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

http::Response redirect(const http::Request& r, const std::string& cleaned) {
  // The target is rebuilt from the cleaned, decoded path; characters that would
  // change its meaning are escaped again.
  std::string loc;
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : cleaned) {
    // Bytes are escaped one by one: a space (0x20) becomes "%20", and "é" in UTF-8 becomes
    // "%C3%A9". "%" is escaped too, or a literal one in the decoded path would be decoded again.
    if (c <= 0x20 || c >= 0x7f || c == '%' || c == '?' || c == '#' || c == '"' || c == '<' ||
        c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' || c == '|' || c == '}') {
      loc.push_back('%');
      loc.push_back(kHex[c >> 4]);
      loc.push_back(kHex[c & 15]);
    } else {
      loc.push_back(static_cast<char>(c));
    }
  }
  if (!r.rawQuery.empty()) loc += "?" + r.rawQuery;
  http::Response res;
  res.status = 301;
  res.SetHeader("Location", loc);
  if (r.method == "GET" || r.method == "HEAD") {
    res.SetHeader("Content-Type", "text/html; charset=utf-8");
    res.body = "<a href=\"" + htmlEscape(loc) + "\">Moved Permanently</a>.\n\n";
  }
  return res;
}

}  // namespace

http::Response APINotFound() {
  http::Response res;
  res.status = 404;
  res.SetHeader("Content-Type", "application/json");
  res.body = "{\"ok\":false,\"error\":\"endpoint not found\"}\n";
  return res;
}

http::Response PageNotFound() {
  http::Response res;
  res.status = 404;
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.body = "404 page not found\n";
  return res;
}

http::Response BusyAnswer(const http::Request& r) {
  http::Response res;
  res.status = 503;
  res.SetHeader("Retry-After", "1");
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.SetHeader("Cache-Control", "no-store");
  if (r.path.starts_with(kAPIPrefix)) {
    res.SetHeader("Content-Type", "application/json");
    res.body = "{\"ok\":false,\"error\":\"server busy, try again later\"}\n";
  } else {
    res.SetHeader("Content-Type", "text/plain; charset=utf-8");
    res.body = "503 server busy, try again later\n";
  }
  return res;
}

std::string CleanRequestPath(const std::string& path) {
  // Rooting first turns "" into "/", so rooted.back() below has a character to read. "a/b/"
  // becomes "/a/b/", is cleaned to "/a/b" and gets its slash back.
  const std::string rooted = path.empty() || path.front() != '/' ? "/" + path : path;
  std::string out = util::CleanPath(rooted);
  // A trailing slash stays.
  if (rooted.back() == '/' && out != "/") out += '/';
  return out;
}

http::Handler Routes::Build() const {
  // The fallback is wrapped as well, so with a login check set an empty slot still goes through it
  // first.
  http::Handler api = wrap(requireAuth, this->api ? this->api : [](const http::Request&) {
    return APINotFound();
  });
  http::Handler web = wrap(requireAuth, this->web ? this->web : [](const http::Request&) {
    return PageNotFound();
  });
  return [api = std::move(api), web = std::move(web)](const http::Request& r) {
    if (r.path == "*") {  // "OPTIONS *" and the like: no resource to route to
      http::Response res;
      res.status = 400;
      res.SetHeader("Connection", "close");
      return res;
    }
    // A CONNECT target names a host and port rather than a path, so it is not cleaned or
    // redirected.
    if (r.method != "CONNECT") {
      std::string cleaned = CleanRequestPath(r.path);
      if (cleaned != r.path) return redirect(r, cleaned);
      // The API subtree's root named without its slash.
      if (r.path == "/api") return redirect(r, "/api/");
    }
    // Must come before the prefix test, which "/api/health" would also pass and so end up behind
    // the login check.
    if (r.path == kHealthPath) return api::Router::HealthHandler(r);
    if (r.path.starts_with(kAPIPrefix)) return api(r);
    return web(r);
  };
}

std::function<bool(const http::Request&)> Routes::Inline() const {
  return [apiInline = apiInline](const http::Request& r) {
    if (r.path == kHealthPath) return true;
    if (!apiInline || r.method == "CONNECT" || !r.path.starts_with(kAPIPrefix)) return false;
    // An unclean path would get a redirect from Build, so it is turned down before apiInline sees
    // it.
    return CleanRequestPath(r.path) == r.path && apiInline(r);
  };
}

}  // namespace norvak::app
