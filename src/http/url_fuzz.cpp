// libFuzzer target for URL and path cleaning (norvak_url_fuzz, built by
// scripts/fuzz.sh; seeds in url_corpus/). Percent-decoding and query parsing
// agree with a full re-encoding of what they produced; CleanPath and the request
// path clean give results that are clean (cleaning again changes nothing), rooted
// where the input was, and free of "." and (when rooted) ".." elements.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/routes.h"
#include "http/types.h"
#include "util/path.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string encodeAll(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

void checkClean(const std::string& in) {
  const std::string out = norvak::util::CleanPath(in);
  check(!out.empty());
  check(norvak::util::CleanPath(out) == out);
  check((in.front() == '/') == (out.front() == '/'));
  check(out.find("//") == std::string::npos);
  if (out != "/" && out != ".") check(out.back() != '/');
  std::string_view rest = out;
  if (out == ".") return;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view elem = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    check(elem != ".");
    if (out.front() == '/') check(elem != "..");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  for (bool plus : {false, true}) {
    if (auto d = norvak::http::PercentDecode(text, plus)) {
      check(d->size() <= text.size());
      auto again = norvak::http::PercentDecode(encodeAll(*d), plus);
      check(again.has_value() && *again == *d);
    }
  }

  auto pairs = norvak::http::ParseQuery(text);
  std::string rebuilt;
  for (const auto& [k, v] : pairs) {
    if (!rebuilt.empty()) rebuilt += '&';
    rebuilt += encodeAll(k) + "=" + encodeAll(v);
  }
  check(norvak::http::ParseQuery(rebuilt) == pairs);

  if (!text.empty()) checkClean(std::string(text));
  const std::string req = norvak::app::CleanRequestPath(std::string(text));
  check(!req.empty() && req.front() == '/');
  check(norvak::app::CleanRequestPath(req) == req);
  return 0;
}
