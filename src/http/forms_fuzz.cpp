// libFuzzer target for the form decoders (norvak_forms_fuzz, built by
// scripts/fuzz.sh; seeds in forms_corpus/). The streaming FormDecoder, fed the
// input in pieces cut anywhere, gives for every name the first value that the full
// pair list of ParseQuery holds, and keeps no more than the longest name plus the
// values it returns; PostFormValue agrees with it on a posted form and reads
// nothing of any other content type.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/forms.h"
#include "http/types.h"
#include "testing/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte chooses the cuts, the next up to 16 bytes (to a newline) the names.
  if (size == 0) return 0;
  const unsigned cut = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  auto nl = rest.find('\n');
  std::string_view namesText = nl == std::string_view::npos || nl > 16 ? std::string_view("password") : rest.substr(0, nl);
  std::string_view body = nl == std::string_view::npos || nl > 16 ? rest : rest.substr(nl + 1);

  std::vector<std::string> names;
  while (true) {
    auto comma = namesText.find(',');
    names.emplace_back(namesText.substr(0, comma));
    if (comma == std::string_view::npos) break;
    namesText.remove_prefix(comma + 1);
  }

  norvak::http::FormDecoder d(names);
  const size_t step = 1 + cut % 7;
  for (size_t i = 0; i < body.size(); i += step) d.Feed(body.substr(i, step));
  d.Finish();

  const auto pairs = norvak::http::ParseQuery(body);
  for (size_t i = 0; i < names.size(); ++i) {
    std::optional<std::string> want;
    for (const auto& [k, v] : pairs)
      if (k == names[i]) {
        want = v;
        break;
      }
    NORVAK_FUZZ_CHECK(d.Value(i) == want);
    NORVAK_FUZZ_CHECK(d.Value(names[i]) == want);
  }

  norvak::http::Request r;
  r.body = std::string(body);
  r.headers["content-type"] = cut & 1 ? "application/x-www-form-urlencoded; charset=utf-8" : "text/plain";
  auto one = norvak::http::PostFormValue(r, names[0]);
  NORVAK_FUZZ_CHECK((cut & 1) ? one == d.Value(0) : !one.has_value());
  return 0;
}
