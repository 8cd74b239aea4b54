/*
 * Checks the host readings against small proc and sys trees written to a temporary directory whose
 * path is passed as root. Tables of cases cover parsing, rounding and the order of temperature
 * sources, and later tests run GetInfo and ToJSON over a whole fixture. Disk figures cannot come
 * from a fixture, since statfs asks the real filesystem holding the directory, so they are
 * compared with a direct statfs call or only checked for being above 0. Tests that use the default
 * root read the machine they run on and check only loose bounds.
 */
#include "system/info.h"

#include <sys/statfs.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "system/cpu.h"
#include "testing/temp_dir.h"

namespace norvak::system {
namespace {

using ::testing::ElementsAre;

// Returns the keys in iteration order, so that ElementsAre checks their order as well as which
// ones are present.
std::vector<std::string> keys(const util::OrderedJson& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(ParseMemLine, DigitsAfterTheColon) {
  struct Case {
    std::string line;
    uint64_t kb;
  };
  // "12a3" giving 123 pins down that other characters are skipped and do not end the number.
  // "MemTotal 1024 kB" has digits but no colon, so it must give 0.
  for (const Case& c : std::vector<Case>{{"MemTotal:       16318504 kB", 16318504},
                                         {"MemAvailable:\t 2048 kB ", 2048},
                                         {"HugePages_Total:       7", 7},
                                         {"MemTotal: 16,318,504 kB", 16318504},
                                         {"MemTotal: 12a3", 123},
                                         {"MemTotal 1024 kB", 0},
                                         {"MemTotal:", 0}}) {
    EXPECT_EQ(parseMemLine(c.line), c.kb) << c.line;
  }
}

TEST(ReadMemInfo, TotalAvailableUsedAndPercent) {
  struct Case {
    std::string name, meminfo;
    uint64_t total, avail, used;
    double percent;
  };
  // Expected figures are in MB: in the typical case 8192000 / 1024 is 8000 and 2048000 / 1024 is
  // 2000, leaving 6000 used, or 75 percent. Without MemAvailable the whole total counts as used.
  const std::vector<Case> cases = {
      {"typical",
       "MemTotal:        8192000 kB\nMemFree:  100 kB\nMemAvailable:    2048000 kB\n", 8000, 2000,
       6000, 75},
      {"rounded down", "MemTotal:        1048575 kB\nMemAvailable:     524287 kB\n", 1023, 511,
       512, 512.0 / 1023 * 100},
      {"no MemAvailable", "MemTotal:        4096000 kB\nMemFree:         100000 kB\n", 4000, 0,
       4000, 100},
      {"no MemTotal", "MemFree:         100000 kB\nMemAvailable:  100000 kB\n", 0, 0, 0, 0},
      // less than one MB in all: no division by zero
      {"tiny", "MemTotal: 512 kB\nMemAvailable: 256 kB\n", 0, 0, 0, 0},
      // more available than total: used is 0, not wrapped around
      {"available above total", "MemTotal: 2048 kB\nMemAvailable: 4096 kB\n", 2, 4, 0, 0},
  };
  for (const Case& c : cases) {
    // Each case needs its own tree and a fresh SystemInfo: readMemInfo leaves fields untouched
    // when it finds no total, so a reused struct would show the previous case's figures.
    testing::TempDir root;
    root.Write("proc/meminfo", c.meminfo);
    SystemInfo info;
    readMemInfo(root.str(), info);
    EXPECT_EQ(info.TotalMemMB, c.total) << c.name;
    EXPECT_EQ(info.AvailMemMB, c.avail) << c.name;
    EXPECT_EQ(info.UsedMemMB, c.used) << c.name;
    EXPECT_DOUBLE_EQ(info.MemPercent, c.percent) << c.name;
  }
}

TEST(GetTotalMemoryMB, TotalOrError) {
  testing::TempDir root;
  auto missing = GetTotalMemoryMB(root.str());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "could not read MemTotal from /proc/meminfo");

  // A readable file without a MemTotal line must fail just as a missing file does.
  root.Write("proc/meminfo", "MemFree: 100 kB\n");
  ASSERT_FALSE(GetTotalMemoryMB(root.str()));

  root.Write("proc/meminfo", "MemTotal:        1048575 kB\n");
  auto mb = GetTotalMemoryMB(root.str());
  ASSERT_TRUE(mb);
  EXPECT_EQ(*mb, 1023);

  // Uses the default root, so this needs a mounted /proc.
  EXPECT_TRUE(GetTotalMemoryMB());  // the real host
}

TEST(ReadDiskUsage, UsedOverTotal) {
  testing::TempDir dir;
  struct statfs st {};
  ASSERT_EQ(::statfs(dir.str().c_str(), &st), 0);
  const double gb = 1073741824.0;
  const double bs = static_cast<double>(st.f_bsize);
  DiskUsage d = readDiskUsage(dir.str());
  EXPECT_DOUBLE_EQ(d.TotalGB, bs * static_cast<double>(st.f_blocks) / gb);
  // Other processes may write to the filesystem between the two statfs calls, so the used space is
  // compared with a tolerance of 0.01 GB, about 10 MB. The total is expected not to move and is
  // compared closely.
  EXPECT_NEAR(d.UsedGB, bs * static_cast<double>(st.f_blocks - st.f_bfree) / gb, 0.01);
  EXPECT_NEAR(d.Percent, d.UsedGB / d.TotalGB * 100, 0.01);
  // Guards against a pass in which both sides of the comparisons above are merely 0.
  EXPECT_GT(d.TotalGB, 0);

  // statfs fails on a path that does not exist, and the default-constructed figures come back.
  DiskUsage none = readDiskUsage(dir.str() + "/missing");
  EXPECT_EQ(none.TotalGB, 0);
  EXPECT_EQ(none.UsedGB, 0);
  EXPECT_EQ(none.AvailGB, 0);
  EXPECT_EQ(none.Percent, 0);
}

// The sensors of a fixture tree: a zone or hwmon directory with its reading and,
// for zones, an optional type file.
struct Sensor {
  std::string dir;  // "sys/class/thermal/thermal_zone0" or ".../hwmon/hwmon0"
  std::string value;
  std::optional<std::string> type = std::nullopt;
};

// Writes each reading under the file name its reader looks for: temp1_input when the directory
// path contains "/hwmon/", otherwise temp. A sensor without a type gets no type file at all, which
// is a different case from a blank one.
void writeSensors(const testing::TempDir& root, const std::vector<Sensor>& sensors) {
  for (const Sensor& s : sensors) {
    const bool hwmon = s.dir.find("/hwmon/") != std::string::npos;
    root.Write(s.dir + (hwmon ? "/temp1_input" : "/temp"), s.value);
    if (s.type) root.Write(s.dir + "/type", *s.type);
  }
}

TEST(ReadTemperature, SourcesInOrderHottestWins) {
  const std::string host = "host/sys/class/thermal/";
  const std::string sys = "sys/class/thermal/";
  const std::string hostHw = "host/sys/class/hwmon/";
  const std::string sysHw = "sys/class/hwmon/";
  struct Case {
    std::string name;
    std::vector<Sensor> sensors;
    double celsius;
    std::string source;
  };
  // Readings are in millidegrees and expected values in degrees, so "41500" gives 41.5. In most
  // cases a hotter sensor sits in a source of lower priority, or a cold one in a source of higher
  // priority, so a wrong search order changes the result.
  const std::vector<Case> cases = {
      {"hottest zone with its type",
       {{sys + "thermal_zone0", "45000\n", "cpu-thermal\n"},
        {sys + "thermal_zone1", "52000\n", "gpu-thermal\n"}},
       52,
       "gpu-thermal"},
      {"hottest zone without a type file",
       {{sys + "thermal_zone0", "45000\n", "cpu-thermal\n"}, {sys + "thermal_zone1", "52000\n"}},
       52,
       "thermal_zone1"},
      {"empty type file", {{sys + "thermal_zone3", "41500", " \n"}}, 41.5, "thermal_zone3"},
      {"equal readings: first in text order (10 before 2)",
       {{sys + "thermal_zone2", "50000", "two"}, {sys + "thermal_zone10", "50000", "ten"}},
       50,
       "ten"},
      {"unreadable values skipped",
       {{sys + "thermal_zone0", "hot", "a"},
        {sys + "thermal_zone1", "", "b"},
        {sys + "thermal_zone2", "+38250\n", "c"}},
       38.25,
       "c"},
      {"zones at or below zero fall through to hwmon",
       {{sys + "thermal_zone0", "0", "a"},
        {sys + "thermal_zone1", "-5000", "b"},
        {sysHw + "hwmon0", "40000\n"},
        {sysHw + "hwmon1", "61500\n"}},
       61.5,
       "hwmon1"},
      {"host zones win over hotter zones under /sys",
       {{host + "thermal_zone0", "30000", "host-zone"}, {sys + "thermal_zone0", "90000", "sys"}},
       30,
       "host-zone"},
      {"cold host zones fall through to /sys zones",
       {{host + "thermal_zone0", "0", "host-zone"}, {sys + "thermal_zone0", "35000", "sys"}},
       35,
       "sys"},
      {"zones before any hwmon",
       {{sys + "thermal_zone0", "20000", "sys"}, {hostHw + "hwmon0", "80000"}},
       20,
       "sys"},
      {"host hwmon before /sys hwmon",
       {{hostHw + "hwmon2", "33000"}, {sysHw + "hwmon0", "70000"}},
       33,
       "hwmon2"},
      {"nothing", {}, 0, ""},
      {"nothing above zero", {{sys + "thermal_zone0", "0", "a"}, {sysHw + "hwmon0", "-1"}}, 0, ""},
  };
  for (const Case& c : cases) {
    // A new tree per case keeps sensors of earlier cases from being found.
    testing::TempDir root;
    writeSensors(root, c.sensors);
    Temperature t = readTemperature(root.str());
    EXPECT_DOUBLE_EQ(t.Celsius, c.celsius) << c.name;
    EXPECT_EQ(t.Source, c.source) << c.name;
  }
}

TEST(GetInfo, FixtureHostAndJSON) {
  testing::TempDir root;
  root.Write("proc/meminfo", "MemTotal: 8192000 kB\nMemAvailable: 2048000 kB\n");
  root.Write("proc/loadavg", "0.52 1.10 2.05 1/123 4567\n");
  root.Write("sys/class/thermal/thermal_zone0/temp", "47000\n");
  root.Write("sys/class/thermal/thermal_zone0/type", "x86_pkg_temp\n");

  // With an empty HDD path and no collector, HDDConfigured must stay false and the CPU figure 0.
  SystemInfo info = GetInfo("", nullptr, root.str());
  EXPECT_EQ(info.TotalMemMB, 8000u);
  EXPECT_EQ(info.UsedMemMB, 6000u);
  EXPECT_DOUBLE_EQ(info.LoadAvg1, 0.52);
  EXPECT_DOUBLE_EQ(info.LoadAvg5, 1.10);
  EXPECT_DOUBLE_EQ(info.LoadAvg15, 2.05);
  // The temporary directory lies on a real filesystem whose size is unknown here, so only the sign
  // can be checked.
  EXPECT_GT(info.DiskTotalGB, 0);
  EXPECT_GT(info.DiskPercent, 0);
  EXPECT_FALSE(info.HDDConfigured);
  EXPECT_EQ(info.CPUPercent, 0);
  EXPECT_DOUBLE_EQ(info.TemperatureCelsius, 47);

  util::OrderedJson j = ToJSON(info);
  // The four HDD figures are 0 and therefore absent, while hdd_configured still holds its place
  // between disk_percent and cpu_percent.
  EXPECT_THAT(keys(j), ElementsAre("total_mem_mb", "used_mem_mb", "avail_mem_mb", "mem_percent",
                                   "disk_total_gb", "disk_used_gb", "disk_avail_gb",
                                   "disk_percent", "hdd_configured", "cpu_percent", "load_avg_1",
                                   "load_avg_5", "load_avg_15", "temperature_celsius",
                                   "temperature_source"));
  EXPECT_EQ(j["temperature_source"], "x86_pkg_temp");
  EXPECT_EQ(j["total_mem_mb"], 8000);

  // an HDD path that cannot be read: configured, but no hdd_ figures
  info = GetInfo(root.str() + "/no-such-disk", nullptr, root.str());
  // The flag depends only on a path being given, not on statfs succeeding.
  EXPECT_TRUE(info.HDDConfigured);
  j = ToJSON(info);
  EXPECT_EQ(j["hdd_configured"], true);
  EXPECT_FALSE(j.contains("hdd_total_gb"));
  EXPECT_FALSE(j.contains("hdd_percent"));

  // a readable one: all four present, in place
  info = GetInfo(root.str(), nullptr, root.str());
  // The fixture directory doubles as the HDD path. All four keys appear only if that filesystem
  // has both used and available blocks, since figures of 0 are left out.
  EXPECT_THAT(keys(ToJSON(info)),
              ElementsAre("total_mem_mb", "used_mem_mb", "avail_mem_mb", "mem_percent",
                          "disk_total_gb", "disk_used_gb", "disk_avail_gb", "disk_percent",
                          "hdd_total_gb", "hdd_used_gb", "hdd_avail_gb", "hdd_percent",
                          "hdd_configured", "cpu_percent", "load_avg_1", "load_avg_5",
                          "load_avg_15", "temperature_celsius", "temperature_source"));
}

TEST(GetInfo, TakesTheCollectorsFigure) {
  testing::TempDir root;
  root.Write("proc/stat", "cpu 100 0 100 800 0 0 0 0\n");
  // root and waits are captured by reference and used on the loop's thread, so they are declared
  // before the collector: it is then destroyed first, and its destructor waits for the loop to
  // end.
  int waits = 0;
  CPUCollector collector(
      std::chrono::seconds(5), root.str(),
      [&](std::chrono::nanoseconds, std::stop_token stop) {
        // The first wait falls between the two readings of the first window, so replacing the file
        // here sets the second reading. The total goes from 1000 to 1300 and idle from 800 to 900,
        // which makes 200 of 300 ticks busy.
        if (++waits == 1) {
          root.Write("proc/stat", "cpu 200 0 200 900 0 0 0 0\n");  // +300 total, +100 idle
          return true;
        }
        // Later waits block until stop is requested, because the predicate is never true. No
        // second window can complete, so the first window's figure stays in place for the checks.
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock l(m);
        cv.wait(l, stop, [] { return false; });
        return false;
      });
  collector.Start({});
  // The window completes on another thread, so the test polls until the figure is no longer 0, for
  // at least 5 seconds (1000 sleeps of 5 ms) before giving up.
  for (int i = 0; i < 1000 && collector.CPUPercent() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  SystemInfo info = GetInfo("", &collector, root.str());
  EXPECT_DOUBLE_EQ(info.CPUPercent, 200.0 / 300 * 100);
  EXPECT_DOUBLE_EQ(ToJSON(info)["cpu_percent"].get<double>(), 200.0 / 300 * 100);
}

TEST(GetInfo, RealHost) {
  SystemInfo info = GetInfo("", nullptr);
  EXPECT_GT(info.TotalMemMB, 0u);
  EXPECT_GT(info.DiskTotalGB, 0);
  // Used memory never exceeds the total in readMemInfo, so the percentage cannot pass 100.
  EXPECT_LE(info.MemPercent, 100);
}

TEST(GetInfo, UnreadableHostGivesZeros) {
  testing::TempDir root;
  // The 1.0 after the bad field is valid but must not be read, so only LoadAvg1 is set.
  root.Write("proc/loadavg", "0.25 oops 1.0\n");  // stops at the bad number
  // This collector is never started, so it has no window to report and its figure stays 0.
  CPUCollector collector(std::chrono::seconds(5), root.str());
  // The added slash checks that a root ending in a separator still finds proc/loadavg. Disk
  // figures are not checked, since the directory exists and statfs can still succeed on it.
  SystemInfo info = GetInfo("", &collector, root.str() + "/");
  EXPECT_EQ(info.TotalMemMB, 0u);
  EXPECT_EQ(info.MemPercent, 0);
  EXPECT_DOUBLE_EQ(info.LoadAvg1, 0.25);
  EXPECT_EQ(info.LoadAvg5, 0);
  EXPECT_EQ(info.LoadAvg15, 0);
  EXPECT_EQ(info.TemperatureCelsius, 0);
  EXPECT_EQ(info.CPUPercent, 0);
  util::OrderedJson j = ToJSON(info);
  // An empty source drops its key, but the temperature itself is written even when it is 0.
  EXPECT_FALSE(j.contains("temperature_source"));
  EXPECT_EQ(j["temperature_celsius"], 0);
}

}  // namespace
}  // namespace norvak::system
