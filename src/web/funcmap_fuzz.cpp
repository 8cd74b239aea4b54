// libFuzzer target for the page functions that turn figures into texts
// (norvak_funcmap_fuzz, built by scripts/fuzz.sh; seeds in funcmap_corpus/). Every
// figure is taken from raw bits, so NaN, infinities, the extremes of each type and
// the ends of the clock all occur. No text is longer than 40 bytes, none reads
// "nan" or "inf", sizes never print a minus sign, bar widths are 0 to 100, and the
// saturating helpers never go below zero.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "web/funcmap.h"
#include "web/pages.h"
#include "testing/fuzz_check.h"

namespace {

namespace web = norvak::web;
namespace util = norvak::util;


double bitsToDouble(uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

void checkText(const std::string& s) {
  NORVAK_FUZZ_CHECK(s.size() <= 40);
  NORVAK_FUZZ_CHECK(s.find("nan") == std::string::npos && s.find("inf") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const double d = bitsToDouble(in.ConsumeIntegral<uint64_t>());
  const uint64_t u = in.ConsumeIntegral<uint64_t>();
  const int64_t a = in.ConsumeIntegral<int64_t>(), b = in.ConsumeIntegral<int64_t>();
  using norvak::util::TimePoint;
  const TimePoint t{TimePoint::duration(in.ConsumeIntegral<int64_t>())};
  const TimePoint now{TimePoint::duration(in.ConsumeIntegral<int64_t>())};

  for (const std::string& s : {web::fmtGB(d), web::fmtTemp(d), web::fmtLoad(d), web::percentText(d),
                               web::fmtMB(u), util::FormatBytes(u), util::FormatBytes(a)})
    checkText(s);
  NORVAK_FUZZ_CHECK(util::FormatBytes(u).find('-') == std::string::npos);
  if (a >= 0) NORVAK_FUZZ_CHECK(util::FormatBytes(a).find('-') == std::string::npos);
  for (int decimals : {0, 1}) {
    const std::string w = web::barWidth(d, decimals);
    const double v = std::stod(w);
    NORVAK_FUZZ_CHECK(v >= 0 && v <= 100);
    NORVAK_FUZZ_CHECK(w.find_first_not_of("0123456789.") == std::string::npos);
  }
  NORVAK_FUZZ_CHECK(web::subtract(a, b) >= 0);
  (void)web::usageColor(d);
  (void)web::tempColor(d);

  checkText(web::timeAgo(t, now));
  checkText(web::fmtTime(t));
  checkText(web::fmtTimeShort(t, now));
  checkText(web::nextRunLabel(t, now));
  checkText(web::fmtDuration(std::chrono::nanoseconds(a)));
  (void)web::screenshotURL("x", a);
  NORVAK_FUZZ_CHECK(web::seq(a % 64).size() == static_cast<size_t>(a % 64 > 0 ? a % 64 : 0));

  // The host figures' rows and the deploy page's memory arithmetic on any figures.
  norvak::system::SystemInfo info;
  info.TotalMemMB = u;
  info.UsedMemMB = u / 2;
  info.MemPercent = d;
  info.CPUPercent = bitsToDouble(static_cast<uint64_t>(a));
  info.DiskTotalGB = d;
  info.DiskUsedGB = bitsToDouble(static_cast<uint64_t>(b));
  info.DiskPercent = -d;
  info.HDDConfigured = true;
  info.HDDPercent = d * 2;
  info.LoadAvg1 = d;
  info.TemperatureCelsius = d;
  const auto host = web::HostView::Build(info, a & 1);
  for (const auto* row : {&host.mem, &host.cpu, &host.disk, &host.hdd}) {
    NORVAK_FUZZ_CHECK(row->text.size() <= 80 && row->text.find("nan") == std::string::npos &&
          row->text.find("inf") == std::string::npos);
    const double w = std::stod(row->width);
    NORVAK_FUZZ_CHECK(w >= 0 && w <= 100);
  }
  checkText(host.tempText);
  checkText(host.load);

  norvak::stacks::ResourceHints hints;
  hints.MemRequest = std::to_string(a) + "M";
  hints.MemLimit = std::to_string(b) + "G";
  const auto m = web::MemoryInfo::Compute(static_cast<int64_t>(u >> 1), a, {b < 0 ? 0 : b, a}, hints);
  // A request that does not fit is blocked, whatever the sizes.
  if (m.NewRequestMB > 0 && m.UsableMB < m.NewRequestMB) NORVAK_FUZZ_CHECK(m.Blocked);
  return 0;
}
