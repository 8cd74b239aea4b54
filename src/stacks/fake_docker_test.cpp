// The stack manager over the real process runner, with tests/fakes/docker (and
// its docker-compose link) first on PATH.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "stacks/manager.h"
#include "testing/temp_dir.h"
#include "util/log.h"
#include "util/runner.h"

namespace norvak::stacks {
namespace {

// Puts the fakes first on PATH and points the fake at a log and a state file for
// the test's lifetime.
class FakeDockerEnv {
 public:
  // The old value is saved before PATH changes, so the destructor can put it back. An unset PATH
  // is remembered as an empty string and comes back as an empty variable rather than an unset one.
  FakeDockerEnv() {
    const char* p = std::getenv("PATH");
    oldPath_ = p ? p : "";
    // The fakes directory goes in front of the old PATH instead of replacing it: "docker" resolves
    // to the fake, while programs found only in the later entries can still run.
    std::string fakes = std::string(NORVAK_SOURCE_DIR) + "/tests/fakes";
    ::setenv("PATH", (fakes + ":" + oldPath_).c_str(), 1);
    ::setenv("FAKE_DOCKER_LOG", logPath().c_str(), 1);
    ::setenv("FAKE_DOCKER_STATE", statePath().c_str(), 1);
  }
  ~FakeDockerEnv() {
    ::setenv("PATH", oldPath_.c_str(), 1);
    ::unsetenv("FAKE_DOCKER_LOG");
    ::unsetenv("FAKE_DOCKER_STATE");
  }
  std::string logPath() const { return (tmp.path() / "docker.log").string(); }
  std::string statePath() const { return (tmp.path() / "state.json").string(); }
  // Has to be written before the manager runs the command whose outcome it scripts, since the fake
  // learns of it only through the file named in FAKE_DOCKER_STATE.
  void state(const nlohmann::json& j) const { tmp.Write("state.json", j.dump()); }
  // Reads the log as one JSON document per line, in file order. A log that does not exist yet
  // gives an empty list, because the first getline fails; a malformed line makes parse throw.
  std::vector<nlohmann::json> calls() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(logPath());
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  // Members are built before the constructor body runs, so logPath() and statePath() can already
  // use this directory there.
  testing::TempDir tmp;

 private:
  std::string oldPath_;
};

struct FakeStack {
  // Prepares one deployed stack named "web" on disk. An empty composeCmd leaves the manager to
  // detect the compose program by itself; any other value is the configured command.
  explicit FakeStack(const std::string& composeCmd) : logger(sink, false) {
    cfg.Paths.StacksDir = (fake.tmp.path() / "stacks").string();
    cfg.Paths.DataDir = (fake.tmp.path() / "data").string();
    cfg.Customer.Domain = "example.test";
    cfg.Stacks.ComposeCommand = composeCmd;
    fake.tmp.Write("stacks/web/docker-compose.yml", "services: {}\n");
    fake.tmp.Write("stacks/web/app.yaml", "deployed: true\nenv: {APP_KEY: k1}\n");
  }
  // Declared first, so it is built before the other members and destroyed after them: PATH points
  // at the fakes for as long as they exist.
  FakeDockerEnv fake;
  config::Config cfg;
  // Must stay above logger. Members are initialised in declaration order, and the constructor
  // hands this pointer to the logger.
  std::shared_ptr<util::BufferSink> sink = std::make_shared<util::BufferSink>();
  util::Logger logger;
};

TEST(FakeDocker, DetectionStartAndStatusThroughRealProcesses) {
  FakeStack s("");
  // One container belongs to project "web" and one to no project. The stack's state must come from
  // the first alone: web is expected to be stopped although "loose" is running.
  s.fake.state({{"track", true},
                {"containers",
                 {{{"name", "web-app-1"}, {"image", "nginx:1"}, {"state", "exited"},
                   {"status", "Exited (0) 1 minute ago"}, {"project", "web"}},
                  {{"name", "loose"}, {"image", "x"}, {"state", "running"}, {"status", "Up"},
                   {"project", ""}}}}});
  auto m = Manager::NewManager(s.cfg, s.logger);
  ASSERT_TRUE(m) << m.error().text();
  Manager& mgr = **m;
  EXPECT_EQ(mgr.composeCmd(), "docker compose");  // the fake's "compose version" succeeds

  ASSERT_TRUE(mgr.ScanStacks());
  auto web = *mgr.GetStack("web");
  EXPECT_EQ(web.State, kStateStopped);
  ASSERT_TRUE(web.Containers);
  EXPECT_EQ((*web.Containers)[0].Status, "Exited (0) 1 minute ago");

  ASSERT_TRUE(mgr.StartStack("web"));
  EXPECT_EQ(mgr.GetStack("web")->State, kStateRunning);  // the fake marked it running

  auto calls = s.fake.calls();
  // The four are the version probe, the scan's listing, the up and the listing of the refresh. It
  // is a lower bound because the post-start report may add calls of its own later.
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[0]["argv"], nlohmann::json({"docker", "compose", "version"}));
  const nlohmann::json* up = nullptr;
  // The pointer goes into calls, which is not changed afterwards, so it stays valid for the checks
  // below. It remains null if no up was logged.
  for (auto& c : calls)
    if (c["argv"] == nlohmann::json({"docker", "compose", "up", "-d"})) up = &c;
  ASSERT_TRUE(up);
  EXPECT_EQ((*up)["cwd"], s.cfg.Paths.StacksDir + "/web");
  EXPECT_EQ((*up)["env"]["DOMAIN"], "example.test");
  EXPECT_EQ((*up)["env"]["APP_KEY"], "k1");
  EXPECT_EQ((*up)["env"]["FAKE_DOCKER_STATE"], s.fake.statePath());  // the controller's own environment
}

TEST(FakeDocker, FailuresAndTheSeparateComposeProgram) {
  FakeStack s("docker-compose");
  // The rules are keyed "compose pull" and "compose logs" although this test runs the separate
  // docker-compose program, so one form of key serves both ways of calling compose.
  s.fake.state({{"fail", {{"compose pull", {{"exit", 3}, {"stderr", "pull access denied\n"}}}}},
                {"stdout", {{"compose logs", "app_1  | line one\n"}}}});
  auto m = Manager::NewManager(s.cfg, s.logger);
  ASSERT_TRUE(m) << m.error().text();
  Manager& mgr = **m;
  ASSERT_TRUE(mgr.ScanStacks());

  auto st = mgr.UpdateStack("web");
  ASSERT_FALSE(st);
  // The exit code and the stderr excerpt come from the failed run, and UpdateStack puts the step
  // in front. The newline that ended the scripted stderr is gone from the text.
  EXPECT_EQ(st.error().text(), "pulling images for web: exit code 3\nstderr: pull access denied");
  EXPECT_EQ(*mgr.GetLogs("web", 0), "app_1  | line one\n");

  auto calls = s.fake.calls();
  std::vector<nlohmann::json> argvs;
  for (auto& c : calls) argvs.push_back(c["argv"]);
  EXPECT_NE(std::find(argvs.begin(), argvs.end(), nlohmann::json({"docker-compose", "pull"})),
            argvs.end());
  EXPECT_NE(std::find(argvs.begin(), argvs.end(),
                      nlohmann::json({"docker-compose", "logs", "--tail", "100", "--no-color"})),
            argvs.end());
  // The failed pull makes UpdateStack return before its second step, so no up may appear in the
  // log.
  EXPECT_EQ(std::find(argvs.begin(), argvs.end(),
                      nlohmann::json({"docker-compose", "up", "-d", "--remove-orphans"})),
            argvs.end());
}

// A run whose context deadline ends it names the limit instead of the kill (and
// an exit code of -1 with an empty excerpt); so does an engine command.
TEST(FakeDocker, RunStoppedAtItsTimeLimitSaysSo) {
  FakeStack s("docker-compose");
  // Both sleeps are far longer than the limits of 300 ms and 200 ms below, so it is the deadline
  // that ends each run.
  s.fake.state({{"sleep", {{"compose pull", 10}, {"ps", 10}}}});
  auto m = Manager::NewManager(s.cfg, s.logger);
  ASSERT_TRUE(m);
  // Called directly instead of through an operation such as UpdateStack, because those take no
  // context and the test needs its own deadline.
  auto st = (*m)->composeExecCustomEnv(s.cfg.Paths.StacksDir + "/web", std::nullopt, {"pull"}, nullptr,
                                       util::Context{}.WithTimeout(std::chrono::milliseconds(300)));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "exit code -1 (timed out after 300ms)\nstderr: ");

  auto rows = engine::ListContainers(*util::DefaultRunner(),
                                     util::Context{}.WithTimeout(std::chrono::milliseconds(200)));
  ASSERT_FALSE(rows);
  // Searched for rather than compared whole, because the engine's error has further text in front
  // of the time limit.
  EXPECT_NE(rows.error().text().find(": timed out after 200ms\nstderr: "), std::string::npos)
      << rows.error().text();
}

TEST(FakeDocker, ProgramThatCannotStart) {
  // The manager is built while the fakes are still on PATH. Only afterwards is PATH emptied of
  // them, so the failure belongs to the run under test and not to the set-up.
  FakeStack s("docker-compose");
  auto m = Manager::NewManager(s.cfg, s.logger);
  ASSERT_TRUE(m);
  ::setenv("PATH", "/nonexistent", 1);  // restored by FakeDockerEnv
  auto st = (*m)->composeExecCustomEnv(s.cfg.Paths.StacksDir + "/web", std::nullopt, {"up", "-d"});
  ASSERT_FALSE(st);
  // No deadline was set, so the text has the exit code of -1 and the empty excerpt without any
  // mention of a time limit.
  EXPECT_EQ(st.error().text(), "exit code -1\nstderr: ");
  EXPECT_TRUE(s.sink->Contains("exit code -1 (took "));
}

}  // namespace
}  // namespace norvak::stacks
