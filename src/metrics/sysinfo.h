#pragma once

// Host facts that do not change while the system runs, for the monitoring page.

#include <cstdint>
#include <string>
#include <utility>

#include "util/gofmt.h"
#include "util/json.h"

namespace norvak::metrics {

struct StaticSystemInfo {
  std::string Hostname;
  std::string OS;
  std::string Kernel;
  std::string Architecture;
  std::string CPUModel;
  int64_t CPUCores = 0;
  int64_t UptimeSeconds = 0;
  util::TimePoint BootTime{};  // zero when the uptime could not be read
};

// "hostname", "os", "kernel", "architecture", "cpu_model", "cpu_cores",
// "uptime_seconds", "boot_time" (RFC 3339 with fractional seconds in the local
// zone; "0001-01-01T00:00:00Z" when unknown).
util::OrderedJson ToJSON(const StaticSystemInfo& info);

// The facts, read afresh: the host name of this system's own environment, then
// from the tree under root: PRETTY_NAME of host/etc/os-release or else
// etc/os-release, proc/sys/kernel/osrelease, proc/sys/kernel/arch (else "x86_64"
// or "aarch64" when proc/version names one, else "amd64"), the CPU model and
// count of proc/cpuinfo (a count of 0 becomes the processors available to this
// process), the uptime of proc/uptime. Never fails: what cannot be read stays empty
// or zero.
StaticSystemInfo GetStaticInfo(const std::string& root = "/");

// The value of the first "PRETTY_NAME=" line with its surrounding double quotes
// removed; empty when the file cannot be read or has no such line.
std::string readOSRelease(const std::string& path);
// The last "model name" of a cpuinfo file and the number of lines beginning with
// "processor"; ("", 0) when it cannot be read.
std::pair<std::string, int64_t> readCPUInfo(const std::string& path);

}  // namespace norvak::metrics
