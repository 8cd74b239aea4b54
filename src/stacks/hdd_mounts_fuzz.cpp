// libFuzzer target for the compose-file scan of HDD mounts (norvak_hdd_mounts_fuzz,
// built by scripts/fuzz.sh; seeds in hdd_mounts_corpus/).
// Checks that every path found is cleaned, lies inside the HDD path and is listed
// once, whatever the text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "stacks/delete.h"
#include "util/path.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void checkScan(std::string_view text, const std::string& hdd) {
  const std::string root = norvak::util::CleanPath(hdd);
  std::set<std::string> seen;
  for (const auto& p : norvak::stacks::parseComposeHDDMountsText(text, hdd)) {
    check(norvak::util::CleanPath(p) == p);
    check(norvak::stacks::isWithinPath(p, root));
    check(seen.insert(p).second);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  checkScan(text, "/mnt/hdd");
  checkScan(text, "/mnt/hdd/");
  // The first line, when short, doubles as the configured HDD path.
  size_t nl = text.find('\n');
  if (nl != std::string_view::npos && nl > 0 && nl < 64) {
    checkScan(text.substr(nl + 1), std::string(text.substr(0, nl)));
  }
  // CleanPath is idempotent.
  std::string s(text.substr(0, 256));
  std::string once = norvak::util::CleanPath(s);
  check(norvak::util::CleanPath(once) == once);
  return 0;
}
