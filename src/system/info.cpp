/*
 * Takes one-shot readings of a Linux host's memory, disk, load and temperature from procfs, sysfs
 * and statfs, and renders them as JSON. GetInfo runs the readers one after another into a single
 * SystemInfo; a reader whose source is unreadable leaves its fields at their defaults, so the
 * others still count. The root argument is put in front of the proc and sys paths, so a fixture
 * tree can stand in for the host. No state is kept between calls; the CPU figure alone comes from
 * elsewhere, from the collector's background sampling.
 */
#include "system/info.h"

#include <sys/statfs.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <vector>

#include "system/cpu.h"
#include "system/parse.h"
#include "util/fs.h"

namespace norvak::system {

namespace {

namespace fs = std::filesystem;

// Bytes are multiplied by this. As a power of two (2^-30) it is exact in a double, so the scaling
// itself adds no rounding error.
constexpr double kGB = 1.0 / 1073741824.0;

// Atoi-like: an optional sign and decimal digits, nothing else.
bool parseInt(std::string_view s, int64_t& out) {
  // std::from_chars accepts a leading "-" but not "+", so the plus is removed here. The digit
  // check after it keeps "+-5" from being read as -5.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.empty() || s[0] < '0' || s[0] > '9') return false;
  }
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Requiring the whole text to be consumed rejects input such as "45x", which from_chars alone
  // would accept as 45.
  return ec == std::errc() && ptr == s.data() + s.size();
}

// The millidegrees of a sysfs temperature file in degrees, or nothing when the
// file cannot be read or parsed.
std::optional<double> readMillidegrees(const fs::path& p) {
  auto text = util::ReadFile(p.string());
  if (!text) return std::nullopt;
  int64_t milli = 0;
  // The trim is needed because sysfs values normally end in a line feed, which parseInt would
  // reject as trailing text.
  if (!parseInt(util::TrimSpace(*text), milli)) return std::nullopt;
  return static_cast<double>(milli) / 1000.0;
}

// dir/<prefix>*/<file> for every entry of dir whose name starts with prefix and
// that has such a file, sorted as text.
std::vector<fs::path> globSensors(const fs::path& dir, std::string_view prefix,
                                  std::string_view file) {
  std::vector<std::string> found;
  std::error_code ec;
  // The error_code overloads report failures without throwing: a missing directory gives an empty
  // result, and an error part way ends the listing with the entries found so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const fs::path candidate = it->path() / file;
    std::error_code sec;
    // Only the sensor file itself is not followed if it is a link; an entry of dir that links to a
    // directory, as sysfs class entries do, is still searched.
    if (fs::symlink_status(candidate, sec).type() == fs::file_type::not_found || sec) continue;
    found.push_back(candidate.string());
  }
  // Directory order is unspecified. Sorting makes ties between equally hot sensors repeatable,
  // with thermal_zone10 before thermal_zone2.
  std::sort(found.begin(), found.end());
  return {found.begin(), found.end()};
}

void readLoadAvg(const std::string& root, SystemInfo& info) {
  auto text = util::ReadFile((fs::path(root) / "proc" / "loadavg").string());
  if (!text) return;
  double* targets[] = {&info.LoadAvg1, &info.LoadAvg5, &info.LoadAvg15};
  // The fields are views into text, so text must outlive the loop.
  const auto fields = splitFields(*text);
  for (size_t i = 0; i < 3 && i < fields.size(); ++i) {
    double v = 0;
    const char* end = fields[i].data() + fields[i].size();
    auto [ptr, ec] = std::from_chars(fields[i].data(), end, v);
    if (ec != std::errc()) return;
    *targets[i] = v;
    // A number followed by other text is stored, but ends the reading: "1.5x 2 3" sets only the
    // first average, to 1.5.
    if (ptr != end) return;
  }
}

}  // namespace

util::OrderedJson ToJSON(const SystemInfo& i) {
  util::OrderedJson j;
  j["total_mem_mb"] = i.TotalMemMB;
  j["used_mem_mb"] = i.UsedMemMB;
  j["avail_mem_mb"] = i.AvailMemMB;
  j["mem_percent"] = i.MemPercent;
  j["disk_total_gb"] = i.DiskTotalGB;
  j["disk_used_gb"] = i.DiskUsedGB;
  j["disk_avail_gb"] = i.DiskAvailGB;
  j["disk_percent"] = i.DiskPercent;
  // Each figure is tested on its own, so a genuine 0, such as no space available on a full disk,
  // is left out as well.
  if (i.HDDTotalGB != 0) j["hdd_total_gb"] = i.HDDTotalGB;
  if (i.HDDUsedGB != 0) j["hdd_used_gb"] = i.HDDUsedGB;
  if (i.HDDAvailGB != 0) j["hdd_avail_gb"] = i.HDDAvailGB;
  if (i.HDDPercent != 0) j["hdd_percent"] = i.HDDPercent;
  j["hdd_configured"] = i.HDDConfigured;
  j["cpu_percent"] = i.CPUPercent;
  j["load_avg_1"] = i.LoadAvg1;
  j["load_avg_5"] = i.LoadAvg5;
  j["load_avg_15"] = i.LoadAvg15;
  j["temperature_celsius"] = i.TemperatureCelsius;
  if (!i.TemperatureSource.empty()) j["temperature_source"] = i.TemperatureSource;
  return j;
}

uint64_t parseMemLine(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return 0;
  std::string_view value = util::TrimSpace(line.substr(colon + 1));
  if (value.ends_with(" kB")) value = util::TrimSpace(value.substr(0, value.size() - 3));
  return digitsOnly(value);
}

void readMemInfo(const std::string& root, SystemInfo& info) {
  auto text = util::ReadFile((fs::path(root) / "proc" / "meminfo").string());
  if (!text) return;
  uint64_t totalKB = 0;
  uint64_t availKB = 0;
  std::string_view rest = *text;
  // Stops as soon as both values are non-zero, so the rest of the file is not scanned.
  while (!rest.empty() && (totalKB == 0 || availKB == 0)) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.starts_with("MemTotal:")) {
      totalKB = parseMemLine(line);
    } else if (line.starts_with("MemAvailable:")) {
      availKB = parseMemLine(line);
    }
  }
  // Without a total the available figure is dropped too, and all four fields stay as they were.
  if (totalKB == 0) return;
  // Both values are rounded down before the subtraction: 1048575 kB and 524287 kB become 1023 and
  // 511 MB, so used is 512 MB.
  info.TotalMemMB = totalKB / 1024;
  info.AvailMemMB = availKB / 1024;
  // A malformed file could claim more available than total: used is then 0, not a
  // wrapped-around figure.
  info.UsedMemMB = info.AvailMemMB < info.TotalMemMB ? info.TotalMemMB - info.AvailMemMB : 0;
  // A total below 1024 kB rounds down to 0 MB and must not become the divisor.
  if (info.TotalMemMB > 0) {
    info.MemPercent =
        static_cast<double>(info.UsedMemMB) / static_cast<double>(info.TotalMemMB) * 100;
  }
}

DiskUsage readDiskUsage(const std::string& path) {
  DiskUsage d;
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) return d;
  const auto bsize = static_cast<uint64_t>(st.f_bsize);
  const uint64_t total = bsize * st.f_blocks;
  const uint64_t used = bsize * (st.f_blocks - st.f_bfree);
  const uint64_t avail = bsize * st.f_bavail;
  d.TotalGB = static_cast<double>(total) * kGB;
  d.UsedGB = static_cast<double>(used) * kGB;
  d.AvailGB = static_cast<double>(avail) * kGB;
  // The divisor is the full size, including blocks reserved for the superuser, so the result can
  // be lower than the percentage df prints. A filesystem reporting no blocks keeps 0.
  if (total != 0) d.Percent = static_cast<double>(used) / static_cast<double>(total) * 100;
  return d;
}

std::optional<Temperature> readThermalZones(const std::string& sysRoot) {
  Temperature best;
  for (const fs::path& p : globSensors(fs::path(sysRoot) / "class" / "thermal", "thermal_zone",
                                       "temp")) {
    auto celsius = readMillidegrees(p);
    // best starts at 0 and only a strictly higher reading replaces it, so zones at or below zero
    // are passed over and the first of equal readings wins.
    if (!celsius || *celsius <= best.Celsius) continue;
    best.Celsius = *celsius;
    const fs::path zone = p.parent_path();
    auto type = util::ReadFile((zone / "type").string());
    std::string_view name = type ? util::TrimSpace(*type) : std::string_view();
    best.Source = name.empty() ? zone.filename().string() : std::string(name);
  }
  if (best.Celsius > 0) return best;
  return std::nullopt;
}

std::optional<Temperature> readHwmon(const std::string& sysRoot) {
  Temperature best;
  for (const fs::path& p :
       globSensors(fs::path(sysRoot) / "class" / "hwmon", "hwmon", "temp1_input")) {
    auto celsius = readMillidegrees(p);
    if (!celsius || *celsius <= best.Celsius) continue;
    best.Celsius = *celsius;
    best.Source = p.parent_path().filename().string();
  }
  if (best.Celsius > 0) return best;
  return std::nullopt;
}

Temperature readTemperature(const std::string& root) {
  const std::string hostSys = (fs::path(root) / "host" / "sys").string();
  const std::string sys = (fs::path(root) / "sys").string();
  // Each reader returns a value only for a reading above 0, so a tree with nothing but cold or
  // unreadable sensors falls through to the next.
  if (auto t = readThermalZones(hostSys)) return *t;
  if (auto t = readThermalZones(sys)) return *t;
  if (auto t = readHwmon(hostSys)) return *t;
  if (auto t = readHwmon(sys)) return *t;
  return {};
}

SystemInfo GetInfo(const std::string& hddPath, const CPUCollector* collector,
                   const std::string& root) {
  SystemInfo info;
  readMemInfo(root, info);
  const DiskUsage disk = readDiskUsage(root);
  info.DiskTotalGB = disk.TotalGB;
  info.DiskUsedGB = disk.UsedGB;
  info.DiskAvailGB = disk.AvailGB;
  info.DiskPercent = disk.Percent;
  if (!hddPath.empty()) {
    info.HDDConfigured = true;
    const DiskUsage hdd = readDiskUsage(hddPath);
    info.HDDTotalGB = hdd.TotalGB;
    info.HDDUsedGB = hdd.UsedGB;
    info.HDDAvailGB = hdd.AvailGB;
    info.HDDPercent = hdd.Percent;
  }
  readLoadAvg(root, info);
  const Temperature t = readTemperature(root);
  info.TemperatureCelsius = t.Celsius;
  info.TemperatureSource = t.Source;
  // This only fetches the last stored value, without waiting for a new window; a collector that
  // has not finished its first one gives 0.
  if (collector) info.CPUPercent = collector->CPUPercent();
  return info;
}

util::Result<int64_t> GetTotalMemoryMB(const std::string& root) {
  SystemInfo info;
  readMemInfo(root, info);
  // Also true for a total under 1024 kB, which rounds down to 0 MB.
  if (info.TotalMemMB == 0) {
    return util::Fail(util::Error("could not read MemTotal from /proc/meminfo"));
  }
  return static_cast<int64_t>(info.TotalMemMB);
}

}  // namespace norvak::system
