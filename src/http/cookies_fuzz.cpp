// libFuzzer target for cookie reading and writing (norvak_cookies_fuzz, built by
// scripts/fuzz.sh; seeds in cookies_corpus/). CookieValue of any Cookie header
// gives either nothing or a value free of ";" that the header holds; FormatSetCookie
// of any name and value gives a header with no control character after the name,
// and no ";", ",", blank, quote or backslash inside the value.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "http/cookies.h"
#include "http/types.h"
#include "testing/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto nl = text.find('\n');
  const std::string name(nl == std::string_view::npos ? "norvak_session" : text.substr(0, nl));
  const std::string header(nl == std::string_view::npos ? text : text.substr(nl + 1));

  norvak::http::Request r;
  r.headers["cookie"] = header;
  auto v = norvak::http::CookieValue(r, name);
  if (v) {
    NORVAK_FUZZ_CHECK(v->find(';') == std::string::npos);
    NORVAK_FUZZ_CHECK(header.find(*v) != std::string::npos);
  }

  norvak::http::SetCookie c;
  c.name = name;
  c.value = header;
  c.path = "/";
  c.maxAge = static_cast<int>(size);
  c.httpOnly = true;
  const std::string set = norvak::http::FormatSetCookie(c);
  for (unsigned char ch : set.substr(name.size())) NORVAK_FUZZ_CHECK(ch >= 0x20 && ch != 0x7f);
  // The value ends at the first "; " that starts the attributes.
  std::string_view value = std::string_view(set).substr(name.size() + 1);
  value = value.substr(0, value.find("; Path=/"));
  for (char ch : value) NORVAK_FUZZ_CHECK(ch != ';' && ch != ',' && ch != ' ' && ch != '"' && ch != '\\');
  return 0;
}
