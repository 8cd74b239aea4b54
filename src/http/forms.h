#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/types.h"

namespace norvak::http {

// The fields of a posted HTML form: the body of a request whose Content-Type is
// "application/x-www-form-urlencoded" (parameters such as a charset allowed), in
// the order sent. Any other content type, or no body, gives no fields; the URL's
// query string is never read here, so a form value cannot come from an address.
std::vector<std::pair<std::string, std::string>> ParsePostForm(const Request& r);

// The first value of a posted form field, or nullopt.
std::optional<std::string> PostFormValue(const Request& r, std::string_view name);

}  // namespace norvak::http
