#pragma once

#include <string>

namespace norvak::util {

// The CPU cores this process may use: the cores of its CPU affinity mask, fewer
// when a cgroup v2 "cpu.max" quota on its group or an ancestor allows less (a
// quota of 150000 per 100000 counts as 2). At least 1. Not the machine's core
// count: a container or a service limited to two cores gets 2.
unsigned UsableCores();

// The parts of UsableCores, for tests: the quota in cores (rounded up) that the
// cpu.max files of the group at cgroupPath and its ancestors under cgroupRoot
// allow, or 0 for no quota.
unsigned CgroupQuotaCores(const std::string& cgroupRoot, const std::string& cgroupPath);

}  // namespace norvak::util
