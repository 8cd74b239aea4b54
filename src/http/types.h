#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/context.h"

namespace norvak::http {

// One HTTP request as the handlers see it; the server has read the whole body.
struct Request {
  std::string method;     // "GET", exactly as sent
  std::string target;     // the raw request target ("/api/stacks/x?tail=10")
  std::string path;       // the target's path, percent-decoded
  std::string rawPath;    // the target's path as sent
  std::string rawQuery;   // after "?", as sent (no "?")
  // Header names in lower case; the last value for repeated names, except Cookie,
  // whose repeated fields are joined with "; ".
  std::map<std::string, std::string> headers;
  std::string body;
  std::string remoteAddr;
  bool secure = false;    // received over TLS
  util::Context ctx;      // cancelled at shutdown
  // Requested when the client closes its connection while the request is being
  // handled (for work that is pointless once nobody waits for the answer).
  std::stop_token clientGone;

  std::optional<std::string> Header(std::string_view lowerName) const {
    auto it = headers.find(std::string(lowerName));
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // An immutable body shared with other answers (a cached encoding, say): when set
  // it is sent instead of body, straight from this buffer without a copy.
  std::shared_ptr<const std::string> sharedBody;

  // The body that goes out: sharedBody when set, else body.
  std::string_view Body() const { return sharedBody ? std::string_view(*sharedBody) : std::string_view(body); }

  void SetHeader(std::string name, std::string value) {
    for (auto& h : headers)
      if (h.first == name) {
        h.second = std::move(value);
        return;
      }
    headers.emplace_back(std::move(name), std::move(value));
  }
};

using Handler = std::function<Response(const Request&)>;

// Wraps a handler, e.g. with a login check. Identity until the login exists.
using Middleware = std::function<Handler(Handler)>;

// Query and URL helpers (url.cpp).
// Percent-decodes; "+" becomes a blank only when plusAsSpace. nullopt on a bad escape.
std::optional<std::string> PercentDecode(std::string_view s, bool plusAsSpace);
// Parses "a=1&b=x%20y" into a multimap-like list, keeping order; bad pairs skipped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view rawQuery);
// The first value of a query parameter, or nullopt.
std::optional<std::string> QueryValue(const Request& r, std::string_view name);

}  // namespace norvak::http
