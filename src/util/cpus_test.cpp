#include "util/cpus.h"

#include <sched.h>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace norvak::util {
namespace {

// The quota of the process's group or of any group above it bounds the cores;
// the tightest one wins, "max" sets none.
TEST(UsableCores, CgroupQuotaOfTheGroupAndItsAncestors) {
  testing::TempDir tmp;
  const std::string root = tmp.path().string();
  tmp.Write("cpu.max", "max 100000\n");
  tmp.Write("system.slice/cpu.max", "400000 100000\n");
  tmp.Write("system.slice/app.service/cpu.max", "150000 100000\n");
  tmp.Write("other/cpu.max", "max 100000\n");
  EXPECT_EQ(CgroupQuotaCores(root, "/system.slice/app.service"), 2u);  // 1.5 rounds up
  EXPECT_EQ(CgroupQuotaCores(root, "/system.slice"), 4u);
  EXPECT_EQ(CgroupQuotaCores(root, "/other"), 0u);
  EXPECT_EQ(CgroupQuotaCores(root, "/missing/deeper"), 0u);
  tmp.Write("system.slice/cpu.max", "50000 100000\n");
  EXPECT_EQ(CgroupQuotaCores(root, "/system.slice/app.service"), 1u);
}

TEST(UsableCores, NeverMoreThanTheAffinityMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  unsigned cores = UsableCores();
  EXPECT_GE(cores, 1u);
  EXPECT_LE(cores, static_cast<unsigned>(CPU_COUNT(&set)));
}

}  // namespace
}  // namespace norvak::util
