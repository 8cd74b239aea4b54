#pragma once

// Small text helpers for reading /proc and /sys files.

#include <cstdint>
#include <string_view>
#include <vector>

#include "util/strings.h"

namespace norvak::system {

// The blank-separated fields of a line.
inline std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && util::IsSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !util::IsSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// An unsigned number from the decimal digits of s in order, anything else skipped
// ("12a3" is 123, "" is 0).
inline uint64_t digitsOnly(std::string_view s) {
  uint64_t v = 0;
  for (char c : s) {
    if (c >= '0' && c <= '9') v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// The first line of text (without its line feed and a carriage return before it).
// False when there is none: empty text, or a first line longer than maxLine.
inline bool firstLine(std::string_view text, size_t maxLine, std::string_view& line) {
  if (text.empty()) return false;
  size_t nl = text.find('\n');
  line = nl == std::string_view::npos ? text : text.substr(0, nl);
  if (line.size() > maxLine) return false;
  if (line.ends_with('\r')) line.remove_suffix(1);
  return true;
}

}  // namespace norvak::system
