/*
 * Decodes percent-escapes and splits query strings. ParseQuery cuts the raw text at "&" and "="
 * first and decodes each half afterwards, so an escaped separator such as "%26" stays part of its
 * value. QueryValue does not use that list but runs the raw query through a FormDecoder.
 */
#include <string>
#include <string_view>

#include "http/forms.h"
#include "http/types.h"

namespace norvak::http {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // -1 lets the caller tell a bad digit from the value 0.
  return -1;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // "%4" has size 2, so i + 2 reaches the end and is refused; "%41" passes and gives "A".
      if (i + 2 >= s.size()) return std::nullopt;  // needs two hex digits
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view rawQuery) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!rawQuery.empty()) {
    std::string_view pair;
    auto amp = rawQuery.find('&');
    if (amp == std::string_view::npos) {
      pair = rawQuery;
      rawQuery = {};
    } else {
      pair = rawQuery.substr(0, amp);
      rawQuery.remove_prefix(amp + 1);
    }
    // Semicolons are not separators, and a pair holding one is rejected as a whole.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Without "=" the value stays empty, and "a=b=c" splits at the first one into "a" and "b=c".
    std::string_view key = pair, value;
    auto eq = pair.find('=');
    if (eq != std::string_view::npos) {
      key = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    auto k = PercentDecode(key, true);
    auto v = PercentDecode(value, true);
    if (!k || !v) continue;
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

std::optional<std::string> QueryValue(const Request& r, std::string_view name) {
  FormDecoder d({name});
  d.Feed(r.rawQuery);
  d.Finish();
  // Index 0 is the only name the decoder was given.
  return d.Value(0);
}

}  // namespace norvak::http
