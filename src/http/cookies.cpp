/*
 * Writes Set-Cookie response headers and reads cookies back from a request's Cookie header. Values
 * are filtered on the way out, while reading only trims and unquotes them.
 */
#include "http/cookies.h"

#include "util/strings.h"

namespace norvak::http {

namespace {

bool validValueByte(unsigned char c) {
  return c >= 0x21 && c <= 0x7e && c != '"' && c != ',' && c != ';' && c != '\\';
}

}  // namespace

std::string FormatSetCookie(const SetCookie& c) {
  std::string out = c.name + "=";
  // Bytes outside the allowed set are dropped, not escaped: "a b;c" is sent as "abc". A semicolon
  // in a value therefore cannot start a new attribute.
  for (unsigned char ch : c.value)
    if (validValueByte(ch)) out.push_back(static_cast<char>(ch));
  if (!c.path.empty()) out += "; Path=" + c.path;
  // An unset maxAge omits the attribute, which leaves a session cookie. A negative one is sent as
  // 0, so the browser expires the cookie at once.
  if (c.maxAge) out += "; Max-Age=" + std::to_string(*c.maxAge < 0 ? 0 : *c.maxAge);
  if (c.httpOnly) out += "; HttpOnly";
  if (c.secure) out += "; Secure";
  if (!c.sameSite.empty()) out += "; SameSite=" + c.sameSite;
  return out;
}

void AddSetCookie(Response& w, const SetCookie& c) {
  w.headers.emplace_back("Set-Cookie", FormatSetCookie(c));
}

std::vector<std::string> CookieValues(const Request& r, std::string_view name) {
  std::vector<std::string> out;
  auto header = r.Header("cookie");
  if (!header) return out;
  std::string_view rest = *header;
  while (!rest.empty()) {
    std::string_view part;
    auto semi = rest.find(';');
    if (semi == std::string_view::npos) {
      part = rest;
      rest = {};
    } else {
      part = rest.substr(0, semi);
      rest.remove_prefix(semi + 1);
    }
    part = util::TrimSpace(part);
    auto eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    // Repeated names are all kept in header order: "a=1; b=2; a=3" read for "a" gives "1" and "3".
    if (util::TrimSpace(part.substr(0, eq)) != name) continue;
    // Only the first "=" separates name and value, so "t=ab==" keeps "ab==".
    std::string_view value = util::TrimSpace(part.substr(eq + 1));
    // The length check keeps a lone quote from counting as both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    out.emplace_back(value);
  }
  return out;
}

std::optional<std::string> CookieValue(const Request& r, std::string_view name) {
  auto all = CookieValues(r, name);
  // A cookie sent as "a=" gives an empty string, not nullopt.
  if (all.empty()) return std::nullopt;
  return std::move(all.front());
}

}  // namespace norvak::http
