// libFuzzer target for "app.yaml" (norvak_app_config_fuzz, built by
// scripts/fuzz.sh; seeds in app_config_corpus/). Two properties:
//  - a text that parses gives a record that the writer renders back to the same
//    record;
//  - any record (deploy time, keys, values and locked fields of arbitrary bytes,
//    taken from the input) reads back as itself: every app.yaml the controller
//    writes is one it can read.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "stacks/stack_files.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void roundTrip(const norvak::stacks::AppConfig& c) {
  auto back = norvak::stacks::ParseAppConfig(norvak::stacks::RenderAppConfig(c));
  check(back.has_value());
  check(*back == c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto parsed = norvak::stacks::ParseAppConfig(text)) roundTrip(*parsed);

  FuzzedDataProvider in(data, size);
  norvak::stacks::AppConfig c;
  c.Deployed = in.ConsumeBool();
  c.DeployedAt = in.ConsumeRandomLengthString(64);
  const int entries = in.ConsumeIntegralInRange(0, 8);
  for (int i = 0; i < entries; ++i) {
    // Now and then a key past the 1024 characters of a YAML implicit key.
    std::string key = in.ConsumeRandomLengthString(256);
    if (in.ConsumeBool()) key.append(in.ConsumeIntegralInRange<size_t>(0, 1100), 'k');
    c.Env[key] = in.ConsumeRandomLengthString(256);
  }
  const int locked = in.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < locked; ++i) c.LockedFields.push_back(in.ConsumeRandomLengthString(64));
  roundTrip(c);
  return 0;
}
