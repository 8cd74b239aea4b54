#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/json.h"

namespace norvak::system {

class CPUCollector;

// One live reading of the host. GB is 2^30 bytes, MB is 1024 kB; nothing is rounded
// except the memory figures (whole MB, rounded down).
struct SystemInfo {
  uint64_t TotalMemMB = 0;
  uint64_t UsedMemMB = 0;
  uint64_t AvailMemMB = 0;
  double MemPercent = 0;
  double DiskTotalGB = 0;
  double DiskUsedGB = 0;
  double DiskAvailGB = 0;
  double DiskPercent = 0;
  double HDDTotalGB = 0;
  double HDDUsedGB = 0;
  double HDDAvailGB = 0;
  double HDDPercent = 0;
  bool HDDConfigured = false;
  double CPUPercent = 0;
  double LoadAvg1 = 0;
  double LoadAvg5 = 0;
  double LoadAvg15 = 0;
  double TemperatureCelsius = 0;
  std::string TemperatureSource;
};

// The JSON form: keys in the order above ("total_mem_mb", ...), the "hdd_..."
// figures left out when 0, "hdd_configured" always present, "temperature_source"
// left out when empty.
util::OrderedJson ToJSON(const SystemInfo& info);

// One fresh reading: memory from root/proc/meminfo, the disk holding root, the disk
// holding hddPath when not empty (HDDConfigured is then true even if that reading
// fails), load averages from root/proc/loadavg, the temperature, and the
// collector's CPU figure when one is passed. Never fails: a reading that cannot be
// taken leaves its fields at 0 or empty.
SystemInfo GetInfo(const std::string& hddPath, const CPUCollector* collector,
                   const std::string& root = "/");

// MemTotal in MB, as GetInfo computes it. Fails with "could not read MemTotal from
// /proc/meminfo" when the file cannot be read or has no usable MemTotal line.
[[nodiscard]] util::Result<int64_t> GetTotalMemoryMB(const std::string& root = "/");

// The pieces of GetInfo, for tests and for callers that need only one reading.

// The kB value of a /proc/meminfo line ("MemTotal:  16318504 kB"): the text after
// the first ":", a " kB" suffix removed, only its decimal digits read. 0 without ":".
uint64_t parseMemLine(std::string_view line);
// Fills the four memory fields from root/proc/meminfo (left at 0 when unreadable).
void readMemInfo(const std::string& root, SystemInfo& info);

struct DiskUsage {
  double TotalGB = 0;
  double UsedGB = 0;   // blocks minus free blocks (the superuser's reserve counts as free)
  double AvailGB = 0;  // available to unprivileged users
  double Percent = 0;  // used over total
};
// statfs of the path; all 0 when it fails.
DiskUsage readDiskUsage(const std::string& path);

struct Temperature {
  double Celsius = 0;
  std::string Source;
};
// The hottest thermal zone under root/host/sys, else under root/sys, else the
// hottest hwmon sensor under root/host/sys, else under root/sys; the first of these
// with a reading above 0 counts. Nothing found: 0 and "".
Temperature readTemperature(const std::string& root = "/");
// Thermal zones of one sysfs tree (sysRoot/class/thermal/thermal_zone*/temp, sorted
// as text); the source is the zone's "type" or else its directory name. Empty
// unless the hottest is above 0.
std::optional<Temperature> readThermalZones(const std::string& sysRoot);
// Hwmon sensors of one sysfs tree (sysRoot/class/hwmon/hwmon*/temp1_input, sorted);
// the source is the hwmon directory's name. Empty unless the hottest is above 0.
std::optional<Temperature> readHwmon(const std::string& sysRoot);

}  // namespace norvak::system
