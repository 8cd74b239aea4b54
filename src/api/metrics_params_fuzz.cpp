// libFuzzer target for the metrics endpoints' query parameters
// (norvak_metrics_params_fuzz, built by scripts/fuzz.sh; seeds in
// metrics_params_corpus/). Any query gives either a window whose ends lie within
// the clock's years, or a refusal of kind InvalidInput naming the parameter; the
// resolution is always a positive count.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "api/metrics_params.h"
#include "util/rfc3339.h"
#include "testing/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  norvak::http::Request r;
  r.rawQuery.assign(reinterpret_cast<const char*>(data), size);
  const auto now = norvak::util::Clock::now();
  auto w = norvak::api::parseTimeRange(r, now);
  if (w) {
    const auto lo = norvak::util::MinClockTime() - std::chrono::hours(48);
    const auto hi = norvak::util::MaxClockTime();
    const auto second = std::chrono::seconds(1);
    NORVAK_FUZZ_CHECK(w->first >= lo && w->first - second <= hi && w->second >= lo && w->second - second <= hi);
  } else {
    NORVAK_FUZZ_CHECK(w.error().kind() == norvak::util::ErrorKind::InvalidInput);
    NORVAK_FUZZ_CHECK(w.error().text().starts_with("from: ") || w.error().text().starts_with("to: "));
  }
  NORVAK_FUZZ_CHECK(norvak::api::parseResolution(r, 200) > 0);
  return 0;
}
