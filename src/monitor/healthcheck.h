#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "system/info.h"
#include "util/context.h"
#include "util/error.h"
#include "util/gofmt.h"
#include "util/runner.h"

namespace norvak::system {
class CPUCollector;
}

namespace norvak::monitor {

// One health check's outcome. Status is "ok", "warn" or "fail": any Issue makes it
// "fail", else any Warning makes it "warn". A plain value owned by its caller.
struct HealthReport {
  std::string Status = "ok";
  std::vector<std::string> Issues;    // problems that make the status "fail"
  std::vector<std::string> Warnings;  // problems that make the status "warn"
  std::vector<std::string> Info;      // readings within limits
  util::TimePoint Timestamp{};        // when the check began
  system::SystemInfo Reading;         // the host reading the lines were judged from

  // The plain-text ping body: "Status: OK", "Time: 2026-03-07 02:30:00" (local
  // time), an empty line, then the "ISSUES:", "WARNINGS:" and "INFO:" sections
  // that are not empty, each line "  - <text>"; an empty line after the first two
  // sections, none after INFO. Every line ends in a line feed.
  std::string FormatMessage() const;
};

// Where a health check takes its readings; the defaults are the real host.
struct HealthCheckEnv {
  util::Runner* runner = nullptr;  // the engine commands; nullptr: the process's runner
  std::string root = "/";          // the tree holding proc/ and sys/
  util::Context ctx;               // cancels the engine commands (shutdown)
};

// One health check: a fresh host reading (paths.hdd_path, the collector's CPU
// figure; collector may be null) tested against monitoring.thresholds, the engine
// probe and the protected containers of stacks.protected. Never fails: a reading
// that cannot be taken adds no line; the engine not answering and every protected
// container not running are Issues.
HealthReport RunHealthCheck(const config::Config& cfg, const system::CPUCollector* collector,
                            const HealthCheckEnv& env = {});

// The report of one set of results, as RunHealthCheck builds it: the reading's
// lines by the thresholds, "Docker: <error>" or "Docker: reachable", then
// "Protected container not running: <name>" for each name of notRunning, and the
// status word.
HealthReport buildReport(const system::SystemInfo& info, const config::ThresholdsConfig& t,
                         const std::optional<util::Error>& dockerErr,
                         const std::vector<std::string>& notRunning, util::TimePoint timestamp);

// "docker info --format {{.ServerVersion}}". Fails with "docker not reachable: <cause>"
// when the command fails and "docker returned empty version" when it prints nothing.
[[nodiscard]] util::Status checkDocker(util::Runner& runner, const util::Context& ctx = {});

// The names (in input order) whose "docker inspect --format {{.State.Running}}" fails
// or does not print "true". An empty list runs nothing.
std::vector<std::string> checkProtectedContainers(util::Runner& runner,
                                                  const std::vector<std::string>& names,
                                                  const util::Context& ctx = {});

}  // namespace norvak::monitor
