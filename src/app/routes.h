#pragma once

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

  // The combined handler. Paths that are not in clean form ("//x", "/a/../b", "/.")
  // are redirected (301) to their clean form first.
  http::Handler Build() const;
};

// The API's not-found envelope with 404.
http::Response APINotFound();
// The plain-text 404 of pages.
http::Response PageNotFound();

// The path with "." and ".." elements and repeated slashes removed, rooted at "/",
// keeping a trailing slash.
std::string CleanRequestPath(const std::string& path);

}  // namespace norvak::app
