/*
 * Checks GetStaticInfo and ToJSON against temporary directory trees that stand for the host's
 * root. One test supplies a file for every source; the other runs a table of sparse trees to
 * exercise the fallbacks. The host name and the processor count do not come from the tree, so the
 * tests ask the system for the expected values.
 */
#include "metrics/sysinfo.h"

#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace norvak::metrics {
namespace {

TEST(StaticInfo, EverySourceFromAFixtureTree) {
  testing::TempDir t;
  t.Write("host/etc/os-release", "NAME=Debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  // Names a different system, so the expected OS shows that the host/ copy wins.
  t.Write("etc/os-release", "PRETTY_NAME=\"Alpine Linux v3.19\"\n");
  t.Write("proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
  t.Write("proc/sys/kernel/arch", "x86_64\n");
  // Two processors with different models: the count is 2, the last model wins, and its own colon
  // must survive.
  t.Write("proc/cpuinfo",
          "processor\t: 0\nmodel name\t: Old CPU\n\nprocessor\t: 1\nmodel name\t: Intel(R) N100: rev 2\n");
  t.Write("proc/uptime", "12345.67 54321.00\n");
  const auto before = util::Clock::now();
  StaticSystemInfo i = GetStaticInfo(t.str());
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(i.Hostname, host);
  EXPECT_EQ(i.OS, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(i.Kernel, "6.1.0-18-amd64");
  EXPECT_EQ(i.Architecture, "x86_64");
  EXPECT_EQ(i.CPUModel, "Intel(R) N100: rev 2");
  EXPECT_EQ(i.CPUCores, 2);
  EXPECT_EQ(i.UptimeSeconds, 12345);
  // The boot time is taken from a clock reading inside the call, slightly later than before, hence
  // the tolerance.
  EXPECT_LE(std::chrono::abs(i.BootTime - (before - std::chrono::seconds(12345))), std::chrono::seconds(2));

  util::OrderedJson j = ToJSON(i);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"hostname", "os", "kernel", "architecture", "cpu_model", "cpu_cores",
                                            "uptime_seconds", "boot_time"}));
  EXPECT_EQ(j["boot_time"], util::FormatRFC3339NanoLocal(i.BootTime));
}

TEST(StaticInfo, Fallbacks) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> files;
    const char* os;
    const char* arch;
    const char* model;
    int64_t cores;  // -1: the processors available to the process
  };
  // The first case has doubled quotes, which are stripped completely; the second names both
  // architectures, and x86_64 is expected.
  const std::vector<Case> cases = {
      {"ARM without arch file or model names",
       {{"etc/os-release", "PRETTY_NAME=\"\"Raspbian\"\"\n"},
        {"proc/version", "Linux version 6.1.21-v8+ (aarch64-linux-gnu-gcc)\n"},
        {"proc/cpuinfo", "processor\t: 0\nBogoMIPS\t: 108\nprocessor\t: 1\nprocessor\t: 2\nprocessor\t: 3\n"}},
       "Raspbian", "aarch64", "", 4},
      {"x86_64 named by /proc/version", {{"proc/version", "Linux version 6.1 (x86_64 aarch64)\n"}}, "", "x86_64", "",
       -1},
      {"nothing readable", {}, "", "amd64", "", -1},
      {"empty host os-release falls back; empty arch file", 
       {{"host/etc/os-release", "NAME=x\n"}, {"etc/os-release", "PRETTY_NAME=Plain\n"},
        {"proc/sys/kernel/arch", "\n"}, {"proc/version", "Linux version 6.1\n"}},
       "Plain", "amd64", "", -1},
  };
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  // The same affinity mask that GetStaticInfo consults when cpuinfo yields no processors.
  const int64_t available = CPU_COUNT(&set);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir t;
    for (auto [rel, text] : c.files) t.Write(rel, text);
    StaticSystemInfo i = GetStaticInfo(t.str());
    EXPECT_EQ(i.OS, c.os);
    EXPECT_EQ(i.Architecture, c.arch);
    EXPECT_EQ(i.CPUModel, c.model);
    EXPECT_EQ(i.CPUCores, c.cores < 0 ? available : c.cores);
    // No case writes proc/sys/kernel/osrelease.
    EXPECT_EQ(i.Kernel, "");
    if (c.files.empty()) {
      EXPECT_EQ(i.UptimeSeconds, 0);
      // With no uptime the boot time stays zero and prints as the fixed UTC text, whatever the
      // local zone.
      EXPECT_EQ(util::DumpJSON(ToJSON(i)["boot_time"]), "\"0001-01-01T00:00:00Z\"\n");
    }
  }
}

}  // namespace
}  // namespace norvak::metrics
