// libFuzzer target for conditional and range requests (norvak_static_file_fuzz,
// built by scripts/fuzz.sh; seeds in static_file_corpus/). An HTTP date read in any
// of its three forms lies within the clock's years and reads back the same when
// written; ServeContent answers 200, 206, 304 or 416 only, a 206 with exactly the
// bytes its Content-Range names, a 304 only when If-Modified-Since is not before
// the file's time.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "http/static_file.h"
#include "http/types.h"
#include "util/rfc3339.h"
#include "testing/fuzz_check.h"

namespace {


std::string header(const norvak::http::Response& w, const std::string& name) {
  for (const auto& [k, v] : w.headers)
    if (k == name) return v;
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  using norvak::util::TimePoint;
  const TimePoint now = norvak::util::ClampedTime(in.ConsumeIntegral<int64_t>());
  const TimePoint modTime = norvak::util::ClampedTime(in.ConsumeIntegral<int64_t>(), in.ConsumeIntegral<int64_t>());
  const size_t bodySize = in.ConsumeIntegralInRange<size_t>(0, 4096);
  const std::string ims = in.ConsumeRandomLengthString(64);
  const std::string range = in.ConsumeRandomLengthString(64);
  const std::string ifRange = in.ConsumeRandomLengthString(64);
  const uint8_t present = in.ConsumeIntegral<uint8_t>();

  for (const std::string* text : {&ims, &ifRange}) {
    if (auto t = norvak::http::ParseHTTPDate(*text, now)) {
      NORVAK_FUZZ_CHECK(*t >= norvak::util::MinClockTime() && *t <= norvak::util::MaxClockTime());
      const std::string written = norvak::http::FormatHTTPDate(*t);
      NORVAK_FUZZ_CHECK(norvak::http::ParseHTTPDate(written, now) == *t);
    }
  }

  norvak::http::Request r;
  r.method = present & 8 ? "HEAD" : "GET";
  if (present & 1) r.headers["if-modified-since"] = ims;
  if (present & 2) r.headers["range"] = range;
  if (present & 4) r.headers["if-range"] = ifRange;
  std::string body(bodySize, 'x');
  for (size_t i = 0; i < bodySize; ++i) body[i] = static_cast<char>('a' + i % 26);
  const std::string copy = body;
  auto w = norvak::http::ServeContent(r, "text/plain", modTime, std::move(body));
  NORVAK_FUZZ_CHECK(w.status == 200 || w.status == 206 || w.status == 304 || w.status == 416);
  if (w.status == 200) NORVAK_FUZZ_CHECK(w.body == copy);
  if (w.status == 304) {
    auto since = norvak::http::ParseHTTPDate(ims);
    NORVAK_FUZZ_CHECK((present & 1) && since && std::chrono::floor<std::chrono::seconds>(modTime) <= *since);
    NORVAK_FUZZ_CHECK(w.body.empty());
  }
  if (w.status == 206) {
    const std::string cr = header(w, "Content-Range");
    unsigned long long a = 0, b = 0, total = 0;
    NORVAK_FUZZ_CHECK(std::sscanf(cr.c_str(), "bytes %llu-%llu/%llu", &a, &b, &total) == 3);
    NORVAK_FUZZ_CHECK(a <= b && b < total && total == copy.size());
    NORVAK_FUZZ_CHECK(w.body == copy.substr(a, b - a + 1));
  }
  if (w.status == 416) NORVAK_FUZZ_CHECK(header(w, "Content-Range") == "bytes */" + std::to_string(copy.size()));
  return 0;
}
