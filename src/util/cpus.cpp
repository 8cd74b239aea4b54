/*
 * Works out how many cores this process may use. UsableCores counts the scheduler's affinity mask,
 * taking 1 if that gives nothing, and lowers the count when the cgroup v2 quota is smaller.
 * CgroupQuotaCores finds that quota by walking from the process's group up to the root, keeping
 * the smallest limit.
 */
#include "util/cpus.h"

#include <sched.h>

#include <fstream>
#include <sstream>
#include <string_view>

namespace norvak::util {

namespace {

// The cgroup v2 path of this process ("0::/system.slice/x.service"), or empty.
std::string ownCgroupPath() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("0::")) return line.substr(3);
  return {};
}

// Cores allowed by one cpu.max file ("max 100000", "150000 100000"), 0 for none.
unsigned quotaOf(const std::string& file) {
  std::ifstream in(file);
  std::string quota, period;
  if (!(in >> quota >> period) || quota == "max") return 0;
  try {
    long long q = std::stoll(quota), p = std::stoll(period);
    if (q <= 0 || p <= 0) return 0;
    // Rounds up, so part of a core counts as one: 150000 over 100000 gives 249999 / 100000 = 2.
    return static_cast<unsigned>((q + p - 1) / p);
  } catch (...) {
    return 0;
  }
}

}  // namespace

unsigned CgroupQuotaCores(const std::string& cgroupRoot, const std::string& cgroupPath) {
  unsigned best = 0;
  std::string path = cgroupPath;
  while (true) {
    unsigned q = quotaOf(cgroupRoot + (path == "/" ? "" : path) + "/cpu.max");
    if (q > 0 && (best == 0 || q < best)) best = q;
    if (path.empty() || path == "/") break;
    auto slash = path.rfind('/');
    // Goes from "/a/b" to "/a" and then to "/", which is read last.
    path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
  }
  return best;
}

unsigned UsableCores() {
  unsigned cores = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) cores = static_cast<unsigned>(CPU_COUNT(&set));
  if (cores == 0) cores = 1;
  std::string path = ownCgroupPath();
  if (!path.empty()) {
    unsigned q = CgroupQuotaCores("/sys/fs/cgroup", path);
    if (q > 0 && q < cores) cores = q;
  }
  return cores;
}

}  // namespace norvak::util
