/*
 * Turns host readings and the text columns of the container listing into rows and stores them once
 * per interval. The loop on the worker thread calls sample, which reads and inserts the host row
 * first, then fetches the listing, parses its columns and inserts those rows in one call. The stop
 * token that ends the loop's wait also goes into the context handed to the listing, so one Stop
 * reaches both. The parsers give 0 for unreadable text, so an odd column costs its figure and not
 * the row.
 */
#include "metrics/collector.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "engine/engine.h"
#include "system/cpu.h"
#include "system/info.h"
#include "util/strings.h"

namespace norvak::metrics {

namespace {

// Two factors are needed because MiB and MB both count as 1 in toMB, while their byte counts
// differ (1048576 and 1000000).
struct Unit {
  std::string_view suffix;
  double toMB;
  double toBytes;
};

// Tried in this order; the first suffix that matches wins.
constexpr Unit kUnits[] = {
    {"GiB", 1024, 1073741824},
    {"MiB", 1, 1048576},
    {"KiB", 1.0 / 1024, 1024},
    {"GB", 1000, 1000000000},
    {"MB", 1, 1000000},
    {"KB", 0.001, 1000},
    {"kB", 0.001, 1000},
    {"B", 1.0 / 1048576, 1},
};

// A finite decimal number, the whole text (an optional leading "+" allowed).
// "NaN" and "Inf" count as unreadable: such a figure would fail the NOT NULL
// columns and with them the whole minute's batch.
bool parseNumber(std::string_view s, double& out) {
  // from_chars takes a leading "-" but not a "+".
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The ptr test refuses trailing text: "12X" reads 12 but stops before the "X". On false, out may
  // already have changed, so callers must not use it.
  return ec == std::errc() && ptr == s.data() + s.size() && std::isfinite(out);
}

// The number of a size text and the factor of its suffix (toMB or toBytes); false
// when the number does not parse.
bool splitSize(std::string_view text, bool bytes, double& value, double& factor) {
  text = util::TrimSpace(text);
  factor = 1;
  for (const Unit& u : kUnits) {
    // Each suffix in the table ends in "B", so the bare "B" has to come last: tried first, it
    // would leave "1.5Gi" of "1.5GiB", which does not parse.
    if (text.ends_with(u.suffix)) {
      text.remove_suffix(u.suffix.size());
      text = util::TrimSpace(text);
      factor = bytes ? u.toBytes : u.toMB;
      break;
    }
  }
  return parseNumber(text, value);
}

// Splits at every "/"; exactly two parts, each trimmed, or nothing.
bool splitPair(std::string_view text, std::string_view& a, std::string_view& b) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos) return false;
  a = util::TrimSpace(text.substr(0, slash));
  b = util::TrimSpace(text.substr(slash + 1));
  return true;
}

// Casting a double outside the int64_t range is undefined behaviour, so such values are clamped to
// the nearest limit first.
int64_t toInt64(double v) {
  v = std::trunc(v);
  if (std::isnan(v)) return 0;
  // As a double this literal rounds up to 2^63, the first value that no longer fits, hence >= and
  // not >.
  if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

int64_t unixSeconds(util::TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

double parsePercent(std::string_view text) {
  text = util::TrimSpace(text);
  if (text.ends_with('%')) text.remove_suffix(1);
  double v = 0;
  return parseNumber(text, v) ? v : 0;
}

double parseSizeToMB(std::string_view text) {
  double v = 0, f = 1;
  return splitSize(text, false, v, f) ? v * f : 0;
}

int64_t parseSizeToBytes(std::string_view text) {
  double v = 0, f = 1;
  return splitSize(text, true, v, f) ? toInt64(v * f) : 0;
}

std::pair<double, double> parseMemUsage(std::string_view text) {
  std::string_view a, b;
  if (!splitPair(text, a, b)) return {0, 0};
  return {parseSizeToMB(a), parseSizeToMB(b)};
}

std::pair<int64_t, int64_t> parseIOPair(std::string_view text) {
  std::string_view a, b;
  if (!splitPair(text, a, b)) return {0, 0};
  return {parseSizeToBytes(a), parseSizeToBytes(b)};
}

MetricsCollector::MetricsCollector(MetricsStore& store, const system::CPUCollector* cpu,
                                   std::string hddPath, util::Logger& logger, CollectorOptions opts)
    : store_(store), cpu_(cpu), hddPath_(std::move(hddPath)), logger_(logger), opts_(std::move(opts)) {
  // sampleContainers dereferences the runner without a check, so it must be set from here on.
  if (!opts_.runner) opts_.runner = util::DefaultRunner();
}

MetricsCollector::~MetricsCollector() { Stop(); }

void MetricsCollector::Start(const util::Context& ctx) {
  // The thread keeps this, so the object must stay in place until Stop has returned.
  worker_.Start(ctx, [this](std::stop_token stop) { loop(stop); });
}

void MetricsCollector::Stop() {
  worker_.Stop();
}

void MetricsCollector::loop(std::stop_token stop) {
  using Steady = std::chrono::steady_clock;
  util::Context ctx;
  ctx.stop = stop;
  std::mutex m;
  std::condition_variable_any cv;
  // An interval of zero or less would divide by zero below, or leave next standing still.
  const auto interval = std::max<std::chrono::nanoseconds>(opts_.interval, std::chrono::nanoseconds(1));
  auto next = Steady::now() + interval;
  while (!stop.stop_requested()) {
    sample(ctx);
    auto now = Steady::now();
    // With a 60 s interval and next at 60, a pass ending at 130 moves next by (70 / 60 + 1) * 60 =
    // 120 to 180. The pass run at once is for the ticks at 60 and 120, and the one after it waits
    // for 180.
    if (now >= next) {
      // Ticks passed during the pass: one runs at once, the others are dropped.
      next += ((now - next) / interval + 1) * interval;
      continue;
    }
    std::unique_lock lock(m);
    // Nothing notifies cv and the predicate is constantly false, so the wait ends at next or on a
    // stop request.
    cv.wait_until(lock, stop, next, [] { return false; });
    if (stop.stop_requested()) return;
    next += interval;
  }
}

// The host row is stored before the listing starts, so a slow or cut-off listing cannot hold it
// back.
void MetricsCollector::sample(const util::Context& ctx) {
  if (auto st = store_.InsertSystemMetrics(sampleSystem()); !st)
    logger_.Printf("[WARN] Failed to store system metrics: {}", st.error().text());
  auto containers = sampleContainers(ctx);
  if (containers.empty()) return;
  if (auto st = store_.InsertContainerMetrics(containers); !st)
    logger_.Printf("[WARN] Failed to store container metrics: {}", st.error().text());
}

SystemSample MetricsCollector::sampleSystem() {
  const system::SystemInfo info = system::GetInfo(hddPath_, cpu_, opts_.root);
  SystemSample s;
  s.Timestamp = unixSeconds(now());
  s.CPUPercent = info.CPUPercent;
  s.MemUsedMB = static_cast<int64_t>(info.UsedMemMB);
  s.MemTotalMB = static_cast<int64_t>(info.TotalMemMB);
  s.TempCelsius = info.TemperatureCelsius;
  s.LoadAvg1 = info.LoadAvg1;
  s.LoadAvg5 = info.LoadAvg5;
  s.LoadAvg15 = info.LoadAvg15;
  s.DiskUsedGB = info.DiskUsedGB;
  s.DiskTotalGB = info.DiskTotalGB;
  s.HDDUsedGB = info.HDDUsedGB;
  s.HDDTotalGB = info.HDDTotalGB;
  return s;
}

std::vector<ContainerSample> MetricsCollector::sampleContainers(const util::Context& ctx) {
  auto rows = engine::Stats(*opts_.runner, kStatsTimeout, ctx);
  if (!rows) {
    // A cancelled context means a stop was asked for, which is no failure worth a warning.
    if (!ctx.Done()) logger_.Printf("[WARN] docker stats failed: {}", rows.error().text());
    return {};
  }
  // Read once, after the listing has returned, so that the whole batch shares one timestamp.
  const int64_t ts = unixSeconds(now());
  std::vector<ContainerSample> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    ContainerSample s;
    s.Timestamp = ts;
    s.ContainerName = r.Name;
    s.CPUPercent = parsePercent(r.CPUPerc);
    std::tie(s.MemUsageMB, s.MemLimitMB) = parseMemUsage(r.MemUsage);
    std::tie(s.NetRxBytes, s.NetTxBytes) = parseIOPair(r.NetIO);
    // The listing keeps any columns after the fifth in the last field.
    std::string_view block = r.BlockIO;
    // Without a tab find gives npos and the whole field stays. Extra text left in would make the
    // second figure unreadable and so 0.
    block = block.substr(0, block.find('\t'));
    std::tie(s.BlockReadBytes, s.BlockWriteBytes) = parseIOPair(block);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace norvak::metrics
