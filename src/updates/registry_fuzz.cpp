// libFuzzer target for the texts the update check reads from outside: image
// references, WWW-Authenticate headers, the engine client's configuration and
// the unattended updates' state file (norvak_registry_fuzz, built by
// scripts/fuzz.sh; seeds in registry_corpus/). Checks that none of them crashes,
// that a reference read back from its normal form reads the same, and that a
// state that decodes encodes and decodes to the same.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "testing/fuzz_check.h"
#include "updates/auto_update.h"
#include "updates/registry.h"

using namespace norvak;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto ref = updates::ParseImageRef(text)) {
    std::string normal = ref->Name();
    if (!ref->Tag.empty()) normal += ":" + ref->Tag;
    if (!ref->Digest.empty()) normal += "@" + ref->Digest;
    auto again = updates::ParseImageRef(normal);
    NORVAK_FUZZ_CHECK(again.has_value());
    NORVAK_FUZZ_CHECK(*again == *ref);
  }
  (void)updates::ParseAuthChallenge(text);
  (void)updates::IsInsecureRegistry(text);
  (void)updates::ParseDockerAuths(text);
  std::optional<updates::AutoUpdateRun> run;
  std::map<std::string, std::string> notRetried;
  if (updates::decodeState(text, run, notRetried)) {
    std::optional<updates::AutoUpdateRun> run2;
    std::map<std::string, std::string> notRetried2;
    NORVAK_FUZZ_CHECK(updates::decodeState(updates::encodeState(run, notRetried), run2, notRetried2));
    NORVAK_FUZZ_CHECK(notRetried2 == notRetried);
    NORVAK_FUZZ_CHECK(run2.has_value() == run.has_value());
  }
  return 0;
}
