/*
 * Tests the health check from its pure parts up to the real engine. Tables drive buildReport and
 * FormatMessage with hand-made values, and a scripted runner plays the engine for the probes.
 * RunHealthCheck is then run on small host trees in temporary directories. The last tests start
 * real processes, first a fake docker program found through PATH and then the installed engine,
 * which needs NORVAK_REQUIRE_ENGINE to let them go on.
 */
#include "monitor/healthcheck.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "testing/engine.h"
#include "testing/fake_runner.h"
#include "testing/temp_dir.h"
#include "util/strings.h"

namespace norvak::monitor {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::FakeRunner;

// Fixed limits for the tables below. Many cases sit exactly on one of these numbers, so changing a
// limit means changing the cases with it.
config::ThresholdsConfig defaults() {
  config::ThresholdsConfig t;
  t.DiskWarnPercent = 80;
  t.DiskCritPercent = 90;
  t.MemoryWarnPercent = 85;
  t.CPUWarnPercent = 90;
  t.TemperatureWarnCelsius = 75;
  return t;
}

// A local wall-clock time, so that the expected text holds in every zone.
util::TimePoint localTime(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  // struct tm counts years from 1900 and months from 0, so March 2026 is stored as 126 and 2.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A negative value lets mktime decide whether daylight saving time applies; leaving 0 would
  // shift summer times by an hour in zones that observe it.
  tm.tm_isdst = -1;
  return util::Clock::from_time_t(std::mktime(&tm));
}

// A reading below every limit in defaults(), with fractions so that the printed text shows
// rounding: 42.3 appears as "42%". The HDD is left unconfigured, and cases that need it switch it
// on.
system::SystemInfo calm() {
  system::SystemInfo i;
  i.DiskPercent = 42.3;
  i.MemPercent = 37.4;
  i.CPUPercent = 12.2;
  i.TemperatureCelsius = 48.0;
  i.TemperatureSource = "x86_pkg_temp";
  return i;
}

// Each reading against its thresholds: the line it adds (or none), in which list,
// and the status it leads to. Comparisons are >= on the unrounded value; the
// printed value is rounded.
TEST(BuildReport, ThresholdRules) {
  struct Case {
    std::string name;
    // Edits a fresh calm() reading, so a case states just what differs and no change leaks into
    // the next.
    std::function<void(system::SystemInfo&)> change;
    // Compared as whole lists, so a line that is extra, missing or out of order fails the case.
    std::vector<std::string> issues, warnings, info;
    std::string status;
  };
  // The information lines of an unchanged calm() apart from the disk's, in the order buildReport
  // adds them.
  const std::vector<std::string> calmRest = {"Memory: 37% used", "CPU: 12%", "Temperature: 48°C",
                                             "Docker: reachable"};
  // The disk line goes in front because buildReport handles the SSD first.
  auto withSSD = [&](std::string ssd) {
    std::vector<std::string> v = {std::move(ssd)};
    v.insert(v.end(), calmRest.begin(), calmRest.end());
    return v;
  };
  // Limits are probed from both sides: 90 is critical while 89.6 is a warning printed as "90%",
  // and 79.9 stays information printed as "80%". The halves case expects 88.5 to print as 88 and
  // 0.5 as 0; that CPU line still appears, because the test for a missing reading looks at the
  // unrounded value.
  const std::vector<Case> cases = {
      {"all within limits", [](auto&) {}, {}, {}, withSSD("SSD: 42% used"), "ok"},
      {"disk exactly critical", [](auto& i) { i.DiskPercent = 90; },
       {"SSD disk usage critical: 90%"}, {}, calmRest, "fail"},
      {"disk just below critical prints rounded", [](auto& i) { i.DiskPercent = 89.6; },
       {}, {"SSD disk usage high: 90%"}, calmRest, "warn"},
      {"disk exactly warn", [](auto& i) { i.DiskPercent = 80; },
       {}, {"SSD disk usage high: 80%"}, calmRest, "warn"},
      {"disk below warn prints rounded", [](auto& i) { i.DiskPercent = 79.9; },
       {}, {}, withSSD("SSD: 80% used"), "ok"},
      {"disk unread", [](auto& i) { i.DiskPercent = 0; }, {}, {}, calmRest, "ok"},
      {"hdd at 50 adds nothing", [](auto& i) { i.HDDConfigured = true; i.HDDPercent = 50; },
       {}, {}, withSSD("SSD: 42% used"), "ok"},
      {"hdd high", [](auto& i) { i.HDDConfigured = true; i.HDDPercent = 85.2; },
       {}, {"HDD disk usage high: 85%"}, withSSD("SSD: 42% used"), "warn"},
      {"hdd critical", [](auto& i) { i.HDDConfigured = true; i.HDDPercent = 97; },
       {"HDD disk usage critical: 97%"}, {}, withSSD("SSD: 42% used"), "fail"},
      {"hdd figure without hdd configured", [](auto& i) { i.HDDPercent = 97; },
       {}, {}, withSSD("SSD: 42% used"), "ok"},
      {"memory at warn", [](auto& i) { i.MemPercent = 85; },
       {}, {"Memory usage high: 85%"},
       {"SSD: 42% used", "CPU: 12%", "Temperature: 48°C", "Docker: reachable"}, "warn"},
      {"memory at 100 is only a warning", [](auto& i) { i.MemPercent = 100; },
       {}, {"Memory usage high: 100%"},
       {"SSD: 42% used", "CPU: 12%", "Temperature: 48°C", "Docker: reachable"}, "warn"},
      {"cpu at warn", [](auto& i) { i.CPUPercent = 90; },
       {}, {"CPU usage high: 90%"},
       {"SSD: 42% used", "Memory: 37% used", "Temperature: 48°C", "Docker: reachable"}, "warn"},
      {"cpu not measured yet", [](auto& i) { i.CPUPercent = 0; },
       {}, {}, {"SSD: 42% used", "Memory: 37% used", "Temperature: 48°C", "Docker: reachable"}, "ok"},
      {"temperature at warn names the sensor", [](auto& i) { i.TemperatureCelsius = 75; },
       {}, {"Temperature high: 75°C (x86_pkg_temp)"},
       {"SSD: 42% used", "Memory: 37% used", "CPU: 12%", "Docker: reachable"}, "warn"},
      {"no temperature sensor", [](auto& i) { i.TemperatureCelsius = 0; i.TemperatureSource = ""; },
       {}, {}, {"SSD: 42% used", "Memory: 37% used", "CPU: 12%", "Docker: reachable"}, "ok"},
      {"halves round to even as printf does", [](auto& i) { i.DiskPercent = 88.5; i.CPUPercent = 0.5; },
       {}, {"SSD disk usage high: 88%"},
       {"Memory: 37% used", "CPU: 0%", "Temperature: 48°C", "Docker: reachable"}, "warn"},
      {"nothing read at all", [](auto& i) { i = {}; }, {}, {}, {"Docker: reachable"}, "ok"},
  };
  const auto ts = localTime(2026, 3, 7, 2, 30, 0);
  for (const Case& c : cases) {
    system::SystemInfo info = calm();
    c.change(info);
    HealthReport r = buildReport(info, defaults(), std::nullopt, {}, ts);
    EXPECT_EQ(r.Issues, c.issues) << c.name;
    EXPECT_EQ(r.Warnings, c.warnings) << c.name;
    EXPECT_EQ(r.Info, c.info) << c.name;
    EXPECT_EQ(r.Status, c.status) << c.name;
    EXPECT_EQ(r.Timestamp, ts) << c.name;
  }
}

// The engine's and the protected containers' problems are Issues: the status is
// "fail" even when a reading is only a warning; names keep their order.
TEST(BuildReport, EngineAndProtectedContainersFail) {
  system::SystemInfo info = calm();
  // Above the memory limit of 85, which gives a warning for the issues to outrank.
  info.MemPercent = 90;
  // Sorting the names would put "Portainer" first, so the expected order shows that they are
  // neither sorted nor changed in case.
  HealthReport r = buildReport(info, defaults(), util::Error("docker not reachable: exit status 1"),
                               {"traefik", "Portainer"}, {});
  EXPECT_EQ(r.Status, "fail");
  EXPECT_THAT(r.Issues, ElementsAre("Docker: docker not reachable: exit status 1",
                                    "Protected container not running: traefik",
                                    "Protected container not running: Portainer"));
  EXPECT_THAT(r.Warnings, ElementsAre("Memory usage high: 90%"));
  // The memory line is absent here because a reading goes to one list, and this one became a
  // warning.
  EXPECT_THAT(r.Info, ElementsAre("SSD: 42% used", "CPU: 12%", "Temperature: 48°C"));
}

TEST(FormatMessage, ByteForByte) {
  const auto ts = localTime(2026, 3, 7, 2, 30, 0);
  struct Case {
    std::string name;
    HealthReport report;
    std::string text;
  };
  // The reports are filled by hand in field order: status, issues, warnings, information, time.
  // They bypass buildReport, so only the layout is tested. An empty line follows the time even
  // when no section does, and a report ending in warnings closes with an empty line while one
  // ending in information does not.
  const std::vector<Case> cases = {
      {"ok, info only",
       {"ok", {}, {}, {"SSD: 42% used", "Memory: 37% used", "CPU: 12%", "Temperature: 48°C", "Docker: reachable"}, ts},
       "Status: OK\n"
       "Time: 2026-03-07 02:30:00\n"
       "\n"
       "INFO:\n"
       "  - SSD: 42% used\n"
       "  - Memory: 37% used\n"
       "  - CPU: 12%\n"
       "  - Temperature: 48°C\n"
       "  - Docker: reachable\n"},
      {"warnings only",
       {"warn", {}, {"CPU usage high: 95%"}, {}, ts},
       "Status: WARN\n"
       "Time: 2026-03-07 02:30:00\n"
       "\n"
       "WARNINGS:\n"
       "  - CPU usage high: 95%\n"
       "\n"},
      {"every section",
       {"fail",
        {"Docker: docker not reachable: exit status 1", "Protected container not running: traefik"},
        {"Memory usage high: 91%"},
        {"SSD: 42% used"},
        ts},
       "Status: FAIL\n"
       "Time: 2026-03-07 02:30:00\n"
       "\n"
       "ISSUES:\n"
       "  - Docker: docker not reachable: exit status 1\n"
       "  - Protected container not running: traefik\n"
       "\n"
       "WARNINGS:\n"
       "  - Memory usage high: 91%\n"
       "\n"
       "INFO:\n"
       "  - SSD: 42% used\n"},
      {"issues and info, no warnings",
       {"fail", {"SSD disk usage critical: 95%"}, {}, {"Docker: reachable"}, localTime(2026, 12, 31, 23, 5, 9)},
       "Status: FAIL\n"
       "Time: 2026-12-31 23:05:09\n"
       "\n"
       "ISSUES:\n"
       "  - SSD disk usage critical: 95%\n"
       "\n"
       "INFO:\n"
       "  - Docker: reachable\n"},
      {"nothing at all", {"ok", {}, {}, {}, localTime(2027, 1, 2, 9, 0, 0)},
       "Status: OK\nTime: 2027-01-02 09:00:00\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.report.FormatMessage(), c.text) << c.name;
}

// checkDocker's outcomes by what the engine command did.
TEST(CheckDocker, Outcomes) {
  struct Case {
    util::ProcessResult result;
    std::string error;  // empty: reachable
  };
  // A process killed at its time limit carries both a signal and the timeout mark; the expected
  // text reports the timeout, not signal 9.
  util::ProcessResult timedOut;
  timedOut.started = true;
  timedOut.signal = 9;
  timedOut.timedOut = true;
  // The daemon's message on standard error must not reach the error text, which keeps just "exit
  // status 1". Output of blanks alone counts as an empty version.
  for (const Case& c : std::vector<Case>{
           {FakeRunner::Ok("24.0.7\n"), ""},
           {FakeRunner::Exit(1, "", "Cannot connect to the Docker daemon\n"), "docker not reachable: exit status 1"},
           {FakeRunner::NotStarted("docker"),
            "docker not reachable: exec: \"docker\": executable file not found in $PATH"},
           {timedOut, "docker not reachable: timed out after 30s"},
           {FakeRunner::Ok(" \n"), "docker returned empty version"},
       }) {
    // A new runner for each case, so the count of recorded calls below starts from zero.
    FakeRunner runner;
    runner.SetHandler([&](const util::Command&) { return c.result; });
    auto st = checkDocker(runner);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().text();
    } else {
      ASSERT_FALSE(st.has_value()) << c.error;
      EXPECT_EQ(st.error().text(), c.error);
    }
    auto calls = runner.Calls();
    // One probe is one command, with no second try after a failure. ASSERT stops here on a
    // mismatch, before calls[0] is read.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].program, "docker");
    EXPECT_THAT(calls[0].args, ElementsAre("info", "--format", "{{.ServerVersion}}"));
  }
}

TEST(CheckProtectedContainers, NotRunningInInputOrder) {
  FakeRunner runner;
  runner.SetHandler([](const util::Command& cmd) {
    // The container name is the last argument of the inspect command, which lets one handler
    // answer for each name.
    const std::string& name = cmd.args.back();
    if (name == "web") return FakeRunner::Ok("true\n");
    if (name == "db") return FakeRunner::Ok("false\n");
    // Begins with "true" but has more after it, so a comparison by prefix would wrongly accept it.
    if (name == "odd") return FakeRunner::Ok("true yes\n");
    return FakeRunner::Exit(1, "", "Error: No such object: " + name + "\n");
  });
  // A command that fails, an answer of "false" and an unexpected answer are reported alike; "web"
  // alone drops out.
  EXPECT_THAT(checkProtectedContainers(runner, {"missing", "web", "db", "odd"}),
              ElementsAre("missing", "db", "odd"));
  auto calls = runner.Calls();
  // One command per name, the running container included.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_THAT(calls[0].args, ElementsAre("inspect", "--format", "{{.State.Running}}", "missing"));

  // Forgets the four commands above, so the last expectation covers the empty list alone.
  runner.ClearCalls();
  EXPECT_THAT(checkProtectedContainers(runner, {}), IsEmpty());
  EXPECT_THAT(runner.Calls(), IsEmpty());
}

// A host tree with memory, load and one thermal zone; the root disk is the temp
// directory's own file system.
struct HostTree {
  testing::TempDir dir;
  HostTree() {
    // 8000 MB total, 5040 MB available: 37 % used.
    dir.Write("proc/meminfo", "MemTotal:        8192000 kB\nMemFree:   100 kB\nMemAvailable:    5160960 kB\n");
    dir.Write("proc/loadavg", "0.50 0.40 0.30 1/200 1234\n");
    // The kernel gives thermal values in thousandths of a degree: 48000 is the 48°C expected in
    // the report.
    dir.Write("sys/class/thermal/thermal_zone0/temp", "48000\n");
    dir.Write("sys/class/thermal/thermal_zone0/type", "x86_pkg_temp\n");
  }
};

config::Config healthConfig() {
  config::Config cfg;
  cfg.Monitoring.Thresholds = defaults();
  // The temp directory's disk may be fuller than 80 %: keep its line in Info.
  cfg.Monitoring.Thresholds.DiskWarnPercent = 101;
  // This limit is tested before the warning limit, so it too must lie beyond 100 to keep a full
  // disk out of the issues.
  cfg.Monitoring.Thresholds.DiskCritPercent = 102;
  return cfg;
}

// The whole check on a fixture host with a fake engine: readings in their order,
// the engine probe, the protected containers in configuration order, and no CPU
// line while no collector has measured.
TEST(RunHealthCheck, FixtureHostAndFakeEngine) {
  HostTree host;
  config::Config cfg = healthConfig();
  // One name the handler reports as running and one it does not know, so exactly one issue is
  // expected.
  cfg.Stacks.Protected = {"traefik", "missing"};
  FakeRunner runner;
  runner.SetHandler([](const util::Command& cmd) {
    // Tells the two probes apart by subcommand: "info" asks for the version, and anything else
    // here is an inspect of a container.
    if (cmd.args[0] == "info") return FakeRunner::Ok("24.0.7\n");
    if (cmd.args.back() == "traefik") return FakeRunner::Ok("true\n");
    return FakeRunner::Exit(1, "", "Error: No such object\n");
  });
  HealthCheckEnv env;
  env.runner = &runner;
  // Points the proc and sys readings at the fixture instead of the machine running the test.
  env.root = host.dir.str();
  const auto before = util::Clock::now();
  HealthReport r = RunHealthCheck(cfg, nullptr, env);

  EXPECT_EQ(r.Status, "fail");
  EXPECT_THAT(r.Issues, ElementsAre("Protected container not running: missing"));
  EXPECT_THAT(r.Warnings, IsEmpty());
  // Four lines rather than five: the null collector supplies no CPU figure, and a figure of zero
  // adds nothing.
  ASSERT_EQ(r.Info.size(), 4u);
  // The disk figure is that of the real file system, so only the form of the line can be checked.
  EXPECT_THAT(r.Info[0], ::testing::MatchesRegex("SSD: [0-9]+% used"));
  EXPECT_EQ(r.Info[1], "Memory: 37% used");
  EXPECT_EQ(r.Info[2], "Temperature: 48°C");
  EXPECT_EQ(r.Info[3], "Docker: reachable");
  // The report carries the time the check began, which must lie between the clock readings on
  // either side of the call.
  EXPECT_GE(r.Timestamp, before);
  EXPECT_LE(r.Timestamp, util::Clock::now());
  auto calls = runner.Calls();
  // One version probe, then one inspect for each of the two protected names.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].args.back(), "traefik");
  EXPECT_EQ(calls[2].args.back(), "missing");
}

// A hot host with an unreadable memory file and the HDD at its limit.
TEST(RunHealthCheck, FixtureHostWarningsAndMissingReadings) {
  testing::TempDir host;
  // In thousandths of a degree: 81.5 passes the limit of 75 and prints as "82°C". The tree has no
  // thermal zone, and the warning names hwmon0 as its source.
  host.Write("sys/class/hwmon/hwmon0/temp1_input", "81500\n");
  config::Config cfg = healthConfig();
  cfg.Monitoring.Thresholds.DiskWarnPercent = 1;  // any real disk is above 1 %
  // Out of reach for a percentage, so both disks stop at a warning.
  cfg.Monitoring.Thresholds.DiskCritPercent = 101;
  // healthConfig sets no HDD path. With this one the HDD line is expected as well, measured on the
  // temporary directory's file system.
  cfg.Paths.HDDPath = host.str();
  FakeRunner runner;
  runner.SetHandler([](const util::Command&) { return FakeRunner::Ok("24.0.7\n"); });
  HealthCheckEnv env;
  env.runner = &runner;
  env.root = host.str();
  HealthReport r = RunHealthCheck(cfg, nullptr, env);

  EXPECT_EQ(r.Status, "warn");
  EXPECT_THAT(r.Issues, IsEmpty());
  // SSD, HDD and temperature, in the order buildReport tests them. The tree has no proc/meminfo,
  // so memory appears in neither list.
  ASSERT_EQ(r.Warnings.size(), 3u);
  EXPECT_THAT(r.Warnings[0], ::testing::MatchesRegex("SSD disk usage high: [0-9]+%"));
  EXPECT_THAT(r.Warnings[1], ::testing::MatchesRegex("HDD disk usage high: [0-9]+%"));
  EXPECT_EQ(r.Warnings[2], "Temperature high: 82°C (hwmon0)");
  EXPECT_THAT(r.Info, ElementsAre("Docker: reachable"));
}

// Puts the fake docker first on PATH for the test's lifetime.
class FakeDockerEnv {
 public:
  // Writes state, a JSON text, to a file and gives the fake program its path in FAKE_DOCKER_STATE.
  // The environment belongs to the whole process, so two of these objects must not overlap: the
  // first to end would unset the variable for both.
  explicit FakeDockerEnv(const std::string& state) {
    const char* p = std::getenv("PATH");
    // Copied at once, because the pointer from getenv may become invalid when setenv changes PATH.
    oldPath_ = p ? p : "";
    std::string fakes = std::string(NORVAK_SOURCE_DIR) + "/tests/fakes";
    ::setenv("PATH", (fakes + ":" + oldPath_).c_str(), 1);
    tmp_.Write("state.json", state);
    ::setenv("FAKE_DOCKER_STATE", (tmp_.path() / "state.json").c_str(), 1);
  }
  ~FakeDockerEnv() {
    ::setenv("PATH", oldPath_.c_str(), 1);
    ::unsetenv("FAKE_DOCKER_STATE");
  }

 private:
  // Members are destroyed after the destructor's body, so the variable is unset before the
  // directory it points into goes away.
  testing::TempDir tmp_;
  std::string oldPath_;
};

// The engine command line as a program: a daemon that cannot be reached, one
// that prints no version, and protected containers by their engine state.
TEST(CheckDocker, FakeEngineProgram) {
  // Starts real processes, unlike FakeRunner, so the command line and the handling of exit codes
  // are exercised too.
  util::SystemRunner runner;
  {
    // Each scenario has its own block, so the environment is restored before the next one is set
    // up, even when an ASSERT leaves the test early.
    FakeDockerEnv env(R"({"fail": {"info": {"exit": 1, "stderr": "Cannot connect to the Docker daemon"}}})");
    auto st = checkDocker(runner);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "docker not reachable: exit status 1");
  }
  {
    FakeDockerEnv env(R"({"server_version": ""})");
    auto st = checkDocker(runner);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "docker returned empty version");
  }
  {
    FakeDockerEnv env(
        R"({"containers": [{"name": "web", "state": "running"}, {"name": "db", "state": "exited"}]})");
    EXPECT_TRUE(checkDocker(runner).has_value());
    // "db" exists but has exited and "gone" is not in the state; both count as not running.
    EXPECT_THAT(checkProtectedContainers(runner, {"db", "web", "gone"}), ElementsAre("db", "gone"));
  }
}

// Runs docker with args on the real engine; returns its trimmed output.
std::string docker(util::Runner& runner, std::vector<std::string> args, bool mustSucceed = true) {
  util::Command cmd;
  cmd.program = "docker";
  cmd.args = std::move(args);
  cmd.timeout = std::chrono::seconds(60);
  util::ProcessResult r = runner.Run(cmd);
  if (mustSucceed) {
    EXPECT_TRUE(r.ok()) << r.errorText() << " " << r.err;
  }
  return std::string(util::TrimSpace(r.out));
}

// The real engine: reachable with its version; a running, a created-but-stopped
// and a missing container; and the whole check with those as protected names.
TEST(HealthCheckEngine, RealEngine) {
  NORVAK_REQUIRE_ENGINE();
  util::SystemRunner runner;
  ASSERT_TRUE(checkDocker(runner).has_value());
  // Dereferences the result without testing it first, relying on the successful probe just before.
  EXPECT_FALSE(engine::ServerVersion(runner)->empty());

  std::mt19937_64 rng(std::random_device{}());
  // The process number and a random number keep names from clashing with containers of other test
  // runs on the same engine.
  const std::string prefix = "norvak-hc-" + std::to_string(::getpid()) + "-" + std::to_string(rng() % 1000000);
  const std::string up = prefix + "-up", stopped = prefix + "-stopped", missing = prefix + "-missing";
  // The sleep keeps the container running for up to 300 seconds, which the checks below must not
  // exceed.
  docker(runner, {"run", "-d", "--name", up, "--network", "none", testing::TestImage(), "sleep", "300"});
  // Created but not started, so inspect succeeds and answers "false", while the missing name makes
  // inspect itself fail.
  docker(runner, {"create", "--name", stopped, "--network", "none", testing::TestImage(), "true"});

  EXPECT_THAT(checkProtectedContainers(runner, {stopped, up, missing}), ElementsAre(stopped, missing));

  HostTree host;
  config::Config cfg = healthConfig();
  // A different order from the direct call above, so the expected issues show that the
  // configuration's order is kept.
  cfg.Stacks.Protected = {up, missing, stopped};
  HealthCheckEnv env;
  // The runner is left null, so this run also covers the branch that takes util::DefaultRunner.
  env.root = host.dir.str();
  HealthReport r = RunHealthCheck(cfg, nullptr, env);
  EXPECT_EQ(r.Status, "fail");
  EXPECT_THAT(r.Issues, ElementsAre("Protected container not running: " + missing,
                                    "Protected container not running: " + stopped));
  EXPECT_EQ(r.Info.back(), "Docker: reachable");

  // Reached even after failed expectations, since nothing after the containers' creation uses
  // ASSERT. The -f removes the one still running.
  docker(runner, {"rm", "-f", up, stopped}, false);
}

// An engine that does not answer (a socket nobody listens on) is an Issue.
TEST(HealthCheckEngine, UnreachableRealDaemon) {
  NORVAK_REQUIRE_ENGINE();
  testing::TempDir tmp;
  util::SystemRunner runner;
  const char* old = std::getenv("DOCKER_HOST");
  const std::string saved = old ? old : "";
  ::setenv("DOCKER_HOST", ("unix://" + tmp.str() + "/nobody.sock").c_str(), 1);
  // Only the probe sees the changed variable. It is set back before the assertions, because a
  // failing ASSERT leaves the test at once and would carry the dead socket into later tests.
  auto st = checkDocker(runner);
  ::setenv("DOCKER_HOST", saved.c_str(), 1);
  ASSERT_FALSE(st.has_value());
  // The client's own message goes to standard error and is left out, so the text is the same as
  // for the fake program.
  EXPECT_EQ(st.error().text(), "docker not reachable: exit status 1");
}

}  // namespace
}  // namespace norvak::monitor
