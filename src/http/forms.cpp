/*
 * Reads posted form fields: the content type is checked first, without its parameters and ignoring
 * case, and only a match hands the body to ParseQuery.
 */
#include "http/forms.h"

#include "util/strings.h"

namespace norvak::http {

std::vector<std::pair<std::string, std::string>> ParsePostForm(const Request& r) {
  auto type = r.Header("content-type");
  if (!type) return {};
  std::string_view t = *type;
  if (auto semi = t.find(';'); semi != std::string_view::npos) t = t.substr(0, semi);
  if (util::AsciiLower(util::TrimSpace(t)) != "application/x-www-form-urlencoded") return {};
  return ParseQuery(r.body);
}

std::optional<std::string> PostFormValue(const Request& r, std::string_view name) {
  // The body is parsed again on each call.
  for (auto& [k, v] : ParsePostForm(r))
    if (k == name) return v;
  return std::nullopt;
}

}  // namespace norvak::http
