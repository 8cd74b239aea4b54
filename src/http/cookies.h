#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/types.h"

namespace norvak::http {

// A cookie to set. Attributes are written only when set: Path when not empty,
// Max-Age when maxAge has a value (0 writes "Max-Age=0": expire now), then
// HttpOnly, Secure and SameSite (when not empty), in that order.
struct SetCookie {
  std::string name;
  std::string value;
  std::string path;
  std::optional<int> maxAge;
  bool httpOnly = false;
  bool secure = false;
  std::string sameSite;  // "Strict", "Lax", "None" or empty
};

// The Set-Cookie header value: "name=value; Path=/; Max-Age=86400; HttpOnly; Secure;
// SameSite=Strict". Characters that a cookie value may not hold (control characters,
// blank, '"', ',', ';', '\\' and bytes above 0x7e) are dropped from the value.
std::string FormatSetCookie(const SetCookie& c);

// Adds a Set-Cookie header (several may be added to one answer).
void AddSetCookie(Response& w, const SetCookie& c);

// The value of the first cookie called name in the request's Cookie header, or
// nullopt when there is none. Pairs are separated by ";"; blanks around them and
// double quotes around a value are removed.
std::optional<std::string> CookieValue(const Request& r, std::string_view name);

// The values of every cookie called name, in the order sent (a sibling site may
// plant a second cookie of the same name in front of the real one).
std::vector<std::string> CookieValues(const Request& r, std::string_view name);

}  // namespace norvak::http
