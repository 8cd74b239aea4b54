/*
 * Takes one reading of the host, asks the container engine for its version and for the state of
 * the protected containers, and turns the answers into a report with a status of ok, warn or fail.
 * RunHealthCheck does the gathering and hands everything to buildReport, which does no input or
 * output and depends on its arguments alone. A failed engine check does not stop the run but
 * becomes an issue in the report. FormatMessage later renders the finished report as plain text.
 */
#include "monitor/healthcheck.h"

#include <cctype>
#include <ctime>

#include <fmt/format.h>

#include "engine/engine.h"
#include "system/cpu.h"

namespace norvak::monitor {

namespace {

// The cast to unsigned char is required: std::toupper is undefined for the negative values a plain
// char can have.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Writes the title even for an empty list and adds no blank line after it, so the callers test for
// emptiness and do the spacing.
void section(std::string& out, const char* title, const std::vector<std::string>& lines) {
  out += title;
  out += '\n';
  for (const auto& l : lines) {
    out += "  - ";
    out += l;
    out += '\n';
  }
}

}  // namespace

// Sections without lines are left out, title included. INFO comes last and is the one section with
// no blank line after it.
std::string HealthReport::FormatMessage() const {
  std::time_t secs = util::Clock::to_time_t(Timestamp);
  std::tm tm{};
  localtime_r(&secs, &tm);
  // The formatted time takes 19 characters and a terminator, which fits.
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);

  std::string out = "Status: " + upper(Status) + "\n";
  out += "Time: ";
  out += when;
  out += "\n\n";
  if (!Issues.empty()) {
    section(out, "ISSUES:", Issues);
    out += '\n';
  }
  if (!Warnings.empty()) {
    section(out, "WARNINGS:", Warnings);
    out += '\n';
  }
  if (!Info.empty()) section(out, "INFO:", Info);
  return out;
}

// A reading of 0 counts as unknown and adds no line. Limits are inclusive and compared before
// rounding: with a critical limit of 90, a reading of 89.6 is not critical although its line shows
// "90%".
HealthReport buildReport(const system::SystemInfo& info, const config::ThresholdsConfig& t,
                         const std::optional<util::Error>& dockerErr,
                         const std::vector<std::string>& notRunning, util::TimePoint timestamp) {
  HealthReport r;
  r.Timestamp = timestamp;
  r.Reading = info;
  const auto atLeast = [](double v, int64_t limit) { return v >= static_cast<double>(limit); };

  if (info.DiskPercent > 0) {
    // The critical limit is tested first, so a value over both limits is reported once, as an
    // issue.
    if (atLeast(info.DiskPercent, t.DiskCritPercent)) {
      r.Issues.push_back(fmt::format("SSD disk usage critical: {:.0f}%", info.DiskPercent));
    } else if (atLeast(info.DiskPercent, t.DiskWarnPercent)) {
      r.Warnings.push_back(fmt::format("SSD disk usage high: {:.0f}%", info.DiskPercent));
    } else {
      r.Info.push_back(fmt::format("SSD: {:.0f}% used", info.DiskPercent));
    }
  }
  // Unlike the SSD, a normal HDD reading adds no info line.
  if (info.HDDConfigured && info.HDDPercent > 0) {
    if (atLeast(info.HDDPercent, t.DiskCritPercent)) {
      r.Issues.push_back(fmt::format("HDD disk usage critical: {:.0f}%", info.HDDPercent));
    } else if (atLeast(info.HDDPercent, t.DiskWarnPercent)) {
      r.Warnings.push_back(fmt::format("HDD disk usage high: {:.0f}%", info.HDDPercent));
    }
  }
  if (info.MemPercent > 0) {
    if (atLeast(info.MemPercent, t.MemoryWarnPercent)) {
      r.Warnings.push_back(fmt::format("Memory usage high: {:.0f}%", info.MemPercent));
    } else {
      r.Info.push_back(fmt::format("Memory: {:.0f}% used", info.MemPercent));
    }
  }
  if (info.CPUPercent > 0) {
    if (atLeast(info.CPUPercent, t.CPUWarnPercent)) {
      r.Warnings.push_back(fmt::format("CPU usage high: {:.0f}%", info.CPUPercent));
    } else {
      r.Info.push_back(fmt::format("CPU: {:.0f}%", info.CPUPercent));
    }
  }
  if (info.TemperatureCelsius > 0) {
    if (atLeast(info.TemperatureCelsius, t.TemperatureWarnCelsius)) {
      r.Warnings.push_back(fmt::format("Temperature high: {:.0f}°C ({})", info.TemperatureCelsius,
                                       info.TemperatureSource));
    } else {
      r.Info.push_back(fmt::format("Temperature: {:.0f}°C", info.TemperatureCelsius));
    }
  }
  if (dockerErr) {
    r.Issues.push_back("Docker: " + dockerErr->text());
  } else {
    r.Info.push_back("Docker: reachable");
  }
  // Added whether or not the engine check failed, so one report can hold both kinds of issue.
  for (const auto& name : notRunning) r.Issues.push_back("Protected container not running: " + name);

  // A single issue outranks any number of warnings; info lines have no effect on the status.
  if (!r.Issues.empty()) {
    r.Status = "fail";
  } else if (!r.Warnings.empty()) {
    r.Status = "warn";
  } else {
    r.Status = "ok";
  }
  return r;
}

util::Status checkDocker(util::Runner& runner, const util::Context& ctx) {
  auto version = engine::ServerVersion(runner, ctx);
  if (!version) {
    // The command's own account ("exit status 1", "timed out after 30s"), without
    // the command line and its standard error, so that it fits one report line.
    const util::Error& e = version.error();
    // Falls back to the error itself when it wraps no cause. The reference stays valid because
    // version lives until the function returns.
    const util::Error& cause = e.cause() ? *e.cause() : e;
    return util::Fail(util::Wrap(cause, "docker not reachable"));
  }
  if (version->empty()) return util::Fail(util::Error("docker returned empty version"));
  return {};
}

// Keeps the order of names and repeats a name listed twice; an empty list runs no command.
std::vector<std::string> checkProtectedContainers(util::Runner& runner,
                                                  const std::vector<std::string>& names,
                                                  const util::Context& ctx) {
  std::vector<std::string> notRunning;
  for (const auto& name : names) {
    if (!engine::IsRunning(runner, name, ctx)) notRunning.push_back(name);
  }
  return notRunning;
}

HealthReport RunHealthCheck(const config::Config& cfg, const system::CPUCollector* collector,
                            const HealthCheckEnv& env) {
  // Taken before the checks, so the report carries the time the run began even if a command is
  // slow.
  const util::TimePoint started = util::Clock::now();
  std::shared_ptr<util::Runner> fallback;
  util::Runner* runner = env.runner;
  if (!runner) {
    // The shared pointer must outlive the raw one used below, so it is held for the whole
    // function.
    fallback = util::DefaultRunner();
    runner = fallback.get();
  }
  const system::SystemInfo info = system::GetInfo(cfg.Paths.HDDPath, collector, env.root);
  std::optional<util::Error> dockerErr;
  if (auto st = checkDocker(*runner, env.ctx); !st) dockerErr = st.error();
  const auto notRunning = checkProtectedContainers(*runner, cfg.Stacks.Protected, env.ctx);
  return buildReport(info, cfg.Monitoring.Thresholds, dockerErr, notRunning, started);
}

}  // namespace norvak::monitor
