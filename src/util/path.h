#pragma once

#include <string>

namespace norvak::util {

// The lexical clean of a slash-separated path, as Go's path.Clean: no repeated or
// trailing separator, no "." elements, ".." resolved where possible; "" gives ".".
std::string CleanPath(const std::string& path);

}  // namespace norvak::util
