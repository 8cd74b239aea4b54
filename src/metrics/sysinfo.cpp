/*
 * Gathers facts about the host from small text files below a root directory and from a few system
 * calls, then renders them as JSON. GetStaticInfo drives the work: it builds the paths, passes
 * them to the parsers and fills one struct, trying the next source where one gave nothing. A
 * failed read travels as an empty string or a zero, not as an error, and the fallbacks test for
 * those values.
 */
#include "metrics/sysinfo.h"

#include <sched.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <thread>

#include "system/parse.h"
#include "util/fs.h"
#include "util/strings.h"

namespace norvak::metrics {

namespace {

// rel must not begin with a slash: joining an absolute path with operator/ would discard root.
std::string under(const std::string& root, std::string_view rel) {
  return (std::filesystem::path(root) / rel).string();
}

std::string trimmedFile(const std::string& path) {
  auto text = util::ReadFile(path);
  if (!text) return {};
  return std::string(util::TrimSpace(*text));
}

// The lines of a text, without their line feeds.
template <typename Fn>
void eachLine(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    fn(line);
    // Leaves before the step below, because npos + 1 wraps to 0 and would repeat an unterminated
    // last line forever.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

std::string hostname() {
  // The zeroed last byte is withheld from gethostname, so a truncated name still ends in a
  // terminator.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

int64_t availableProcessors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  // hardware_concurrency may return 0 when the count is unknown; the result is at least 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

std::string readOSRelease(const std::string& path) {
  auto text = util::ReadFile(path);
  if (!text) return {};
  std::string out;
  // Kept apart from out, so that a first line with an empty value still ends the search.
  bool found = false;
  eachLine(*text, [&](std::string_view line) {
    if (found || !line.starts_with("PRETTY_NAME=")) return;
    found = true;
    line.remove_prefix(12);
    while (line.starts_with('"')) line.remove_prefix(1);
    while (line.ends_with('"')) line.remove_suffix(1);
    out = std::string(line);
  });
  return out;
}

std::pair<std::string, int64_t> readCPUInfo(const std::string& path) {
  auto text = util::ReadFile(path);
  if (!text) return {"", 0};
  std::string model;
  int64_t count = 0;
  eachLine(*text, [&](std::string_view line) {
    if (line.starts_with("model name")) {
      size_t colon = line.find(':');
      // Cuts at the first colon, so "model name : N100: rev 2" gives "N100: rev 2". Later lines
      // overwrite earlier ones.
      if (colon != std::string_view::npos) model = std::string(util::TrimSpace(line.substr(colon + 1)));
    }
    if (line.starts_with("processor")) ++count;
  });
  return {model, count};
}

StaticSystemInfo GetStaticInfo(const std::string& root) {
  StaticSystemInfo info;
  info.Hostname = hostname();
  info.OS = readOSRelease(under(root, "host/etc/os-release"));
  if (info.OS.empty()) info.OS = readOSRelease(under(root, "etc/os-release"));
  info.Kernel = trimmedFile(under(root, "proc/sys/kernel/osrelease"));
  info.Architecture = trimmedFile(under(root, "proc/sys/kernel/arch"));
  if (info.Architecture.empty()) {
    info.Architecture = "amd64";
    if (auto version = util::ReadFile(under(root, "proc/version"))) {
      // Tested before aarch64, so a version text naming both yields "x86_64".
      if (version->find("x86_64") != std::string::npos) {
        info.Architecture = "x86_64";
      } else if (version->find("aarch64") != std::string::npos) {
        info.Architecture = "aarch64";
      }
    }
  }
  std::tie(info.CPUModel, info.CPUCores) = readCPUInfo(under(root, "proc/cpuinfo"));
  if (info.CPUCores == 0) info.CPUCores = availableProcessors();
  if (auto uptime = util::ReadFile(under(root, "proc/uptime"))) {
    auto fields = system::splitFields(*uptime);
    double v = 0;
    if (!fields.empty()) {
      auto [ptr, ec] = std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), v);
      // The whole field must be a number: "12x" stops early, and "inf" or "nan" parse but are not
      // finite. On rejection both the uptime and the boot time stay zero.
      if (ec == std::errc() && ptr == fields[0].data() + fields[0].size() && std::isfinite(v) && v >= 0) {
        // Drops the fraction: 12345.67 becomes 12345, and the boot time is reckoned from that.
        info.UptimeSeconds = static_cast<int64_t>(v);
        info.BootTime = util::Clock::now() - std::chrono::seconds(info.UptimeSeconds);
      }
    }
  }
  return info;
}

util::OrderedJson ToJSON(const StaticSystemInfo& i) {
  util::OrderedJson j;
  j["hostname"] = i.Hostname;
  j["os"] = i.OS;
  j["kernel"] = i.Kernel;
  j["architecture"] = i.Architecture;
  j["cpu_model"] = i.CPUModel;
  j["cpu_cores"] = i.CPUCores;
  j["uptime_seconds"] = i.UptimeSeconds;
  j["boot_time"] = util::IsZeroTime(i.BootTime) ? util::FormatRFC3339Nano(i.BootTime)
                                                : util::FormatRFC3339NanoLocal(i.BootTime);
  return j;
}

}  // namespace norvak::metrics
