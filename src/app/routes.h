#pragma once

#include <functional>
#include <string>

#include "http/types.h"

namespace norvak::app {

// The listener's routing table. "/api/health" (exactly, any method) is answered
// here without a login; every other path under "/api/" goes to api and every
// remaining path to web, each wrapped by requireAuth. An empty slot answers as not
// found: the JSON envelope for "/api/", the plain "404 page not found" otherwise.
struct Routes {
  http::Handler api;
  http::Handler web;
  http::Middleware requireAuth;  // empty: no login check
  // Which API requests answer from memory alone (empty: none).
  std::function<bool(const http::Request&)> apiInline;

  // The combined handler. Paths that are not in clean form ("//x", "/a/../b", "/.")
  // are redirected (301) to their clean form first.
  http::Handler Build() const;
  // The requests that the combined handler answers from memory without blocking,
  // which the listener may therefore run on its I/O threads: the health answer and
  // the API requests that apiInline picks (the login check runs with them, and
  // must answer from memory as well).
  std::function<bool(const http::Request&)> Inline() const;
};

// The answer when every handler thread is busy: 503 with the JSON envelope
// ("server busy, try again later") for "/api/" paths, plain text otherwise, and
// "Retry-After: 1".
http::Response BusyAnswer(const http::Request& r);

// The API's not-found envelope with 404.
http::Response APINotFound();
// The plain-text 404 of pages.
http::Response PageNotFound();

// The path with "." and ".." elements and repeated slashes removed, rooted at "/",
// keeping a trailing slash.
std::string CleanRequestPath(const std::string& path);

}  // namespace norvak::app
