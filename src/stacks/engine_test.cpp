// The lifecycle operations against the real engine and docker-compose.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "stacks/manager.h"
#include "testing/engine.h"
#include "testing/temp_dir.h"
#include "util/log.h"
#include "util/runner.h"

namespace norvak::stacks {
namespace {

// Drives a stack manager through start, restart, update, reconfigure and stop against a live
// Docker engine, checking state, container details, logged commands and error text. Each test
// builds a throwaway stack on disk, creates a manager over it and scans before any other
// operation, since the later calls address the stack by name. That name is also the directory
// name, from which compose derives its project and container names, so it must be unique on the
// engine: process id and counter give, for example, nvk-life-4321-0, then nvk-life-4321-1. Log
// assertions read a buffer shared with the manager's logger.
std::string uniqueName(const char* base) {
  static std::atomic<int> n{0};
  return fmt::format("{}-{}-{}", base, ::getpid(), n++);
}

util::ProcessResult run(const std::string& program, std::vector<std::string> args,
                        const std::string& dir = "") {
  util::Command c;
  c.program = program;
  c.args = std::move(args);
  c.dir = dir;
  c.timeout = std::chrono::seconds(60);
  return util::DefaultRunner()->Run(c);
}

// A compose stack of one sleeping busybox service, taken down with its volumes at
// the end.
struct RealStack {
  RealStack() : name(uniqueName("nvk-life")), logger(sink, false) {
    cfg.Paths.StacksDir = (tmp.path() / "stacks").string();
    cfg.Paths.DataDir = (tmp.path() / "data").string();
    cfg.Customer.Domain = "example.test";
    cfg.Stacks.ComposeCommand = "docker-compose";
    dir = cfg.Paths.StacksDir + "/" + name;
    // The text passes through three expansions. fmt turns the doubled braces into single ones,
    // compose then fills in GREETING or "unset", and its $$ becomes one $ that the container's
    // shell expands at run time. The sleep runs in the background because a shell delays a trap
    // until its foreground command ends, whereas wait is interrupted at once, so TERM stops the
    // container within the 2s grace period.
    tmp.Write("stacks/" + name + "/docker-compose.yml",
              fmt::format(R"(version: "2.4"
services:
  app:
    image: {}
    network_mode: none
    stop_grace_period: 2s
    environment:
      - GREETING=${{GREETING:-unset}}
    command: ["sh", "-c", "echo hello-$$GREETING; trap 'exit 0' TERM; sleep 300 & wait"]
)",
                          testing::TestPullImage()));
    tmp.Write("stacks/" + name + "/.norvak.yml", R"(display_name: Life
optional_config:
  - group: Greeting
    fields: [{env_var: GREETING, label: Greeting}]
)");
    // Marks the stack as deployed before any container exists, which is why the first scan reports
    // it as stopped. The value "first" is what the container later echoes as hello-first.
    tmp.Write("stacks/" + name + "/app.yaml", "deployed: true\nenv: {GREETING: first}\n");
  }
  // The manager goes first so that it no longer works on the stack during teardown. Compose needs
  // the directory and its yml file, which still exist here because members are destroyed only
  // after this body, tmp last of all.
  ~RealStack() {
    mgr.reset();
    run("docker-compose", {"down", "-v", "--remove-orphans", "-t", "1"}, dir);
  }

  std::string containerEnv() {
    auto r = run("docker", {"inspect", "--format", "{{range .Config.Env}}{{println .}}{{end}}",
                            name + "_app_1"});
    return r.out;
  }

  testing::TempDir tmp;
  std::string name;
  std::string dir;
  config::Config cfg;
  // Must stay declared before logger, whose initializer uses it: members are built in declaration
  // order.
  std::shared_ptr<util::BufferSink> sink = std::make_shared<util::BufferSink>();
  util::Logger logger;
  std::unique_ptr<Manager> mgr;
};

TEST(StackEngineTest, LifecycleOfARealStack) {
  NORVAK_REQUIRE_ENGINE();
  RealStack s;
  auto m = Manager::NewManager(s.cfg, s.logger);
  ASSERT_TRUE(m) << m.error().text();
  s.mgr = std::move(*m);
  Manager& mgr = *s.mgr;

  ASSERT_TRUE(mgr.ScanStacks());
  EXPECT_EQ(mgr.GetStack(s.name)->State, kStateStopped);  // deployed, no containers

  ASSERT_TRUE(mgr.StartStack(s.name)) << s.sink->Text();
  auto st = *mgr.GetStack(s.name);
  EXPECT_EQ(st.State, kStateRunning);
  ASSERT_TRUE(st.Containers);
  ASSERT_EQ(st.Containers->size(), 1u);
  EXPECT_EQ((*st.Containers)[0].Name, s.name + "_app_1");
  EXPECT_EQ((*st.Containers)[0].Image, testing::TestPullImage());

  auto logs = mgr.GetLogs(s.name, 10);
  ASSERT_TRUE(logs) << logs.error().text();
  EXPECT_NE(logs->find("hello-first"), std::string::npos) << *logs;

  ASSERT_TRUE(mgr.RestartStack(s.name)) << s.sink->Text();
  EXPECT_EQ(mgr.GetStack(s.name)->State, kStateRunning);

  ASSERT_TRUE(mgr.UpdateStack(s.name)) << s.sink->Text();
  EXPECT_TRUE(s.sink->Contains(fmt::format("[DEBUG] Running: docker-compose pull (in {})", s.dir)));
  EXPECT_EQ(mgr.GetStack(s.name)->State, kStateRunning);

  // A changed optional setting recreates the container with the new value.
  ASSERT_TRUE(mgr.UpdateOptionalConfig(s.name, {{"GREETING", "second"}})) << s.sink->Text();
  // The template prints one variable per line, so including the newline matches the whole value
  // and not just a prefix of it.
  EXPECT_NE(s.containerEnv().find("GREETING=second\n"), std::string::npos) << s.containerEnv();
  EXPECT_EQ(mgr.GetStack(s.name)->State, kStateRunning);

  ASSERT_TRUE(mgr.StopStack(s.name)) << s.sink->Text();
  auto stopped = *mgr.GetStack(s.name);
  EXPECT_EQ(stopped.State, kStateStopped);
  EXPECT_FALSE(stopped.Containers);
  EXPECT_TRUE(stopped.Deployed);
}

// docker-compose v1 does not know "ps --format" (it prints its usage and exits 0):
// the post-start report then comes from the engine's listing of the project.
TEST(StackEngineTest, PostStartReportWithComposeV1) {
  NORVAK_REQUIRE_ENGINE();
  RealStack s;
  auto m = Manager::NewManager(s.cfg, s.logger);
  ASSERT_TRUE(m) << m.error().text();
  s.mgr = std::move(*m);
  ASSERT_TRUE(s.mgr->ScanStacks());
  ASSERT_TRUE(s.mgr->StartStack(s.name)) << s.sink->Text();
  const std::string heading = fmt::format("[INFO] Stack {} post-start status:", s.name);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The report may arrive after StartStack has returned, so this polls for up to 20 seconds.
  // Either message ends the wait, but only the heading passes the check below.
  while (!s.sink->Contains(heading) && !s.sink->Contains("Post-start status") &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  s.mgr->Stop();
  EXPECT_TRUE(s.sink->Contains(heading)) << s.sink->Text();
  // Stops at "Up " because the uptime that follows varies.
  EXPECT_TRUE(s.sink->Contains(fmt::format("[INFO]   {}_app_1\t{}\trunning\tUp ", s.name,
                                           testing::TestPullImage())))
      << s.sink->Text();
  EXPECT_FALSE(s.sink->Contains("no containers found")) << s.sink->Text();
  EXPECT_TRUE(s.sink->Contains("[DEBUG] Running: docker-compose ps -a --format "));  // the call is kept
}

TEST(StackEngineTest, ComposeFailureCarriesTheToolsError) {
  NORVAK_REQUIRE_ENGINE();
  RealStack s;
  // Replaces the fixture's compose file before the manager reads it, naming an image that cannot
  // be pulled.
  s.tmp.Write("stacks/" + s.name + "/docker-compose.yml",
              "version: \"2.4\"\nservices:\n  app:\n    image: 127.0.0.1:5000/test/absent:1\n"
              "    network_mode: none\n");
  auto m = Manager::NewManager(s.cfg, s.logger);
  ASSERT_TRUE(m);
  s.mgr = std::move(*m);
  ASSERT_TRUE(s.mgr->ScanStacks());
  auto st = s.mgr->UpdateStack(s.name);
  ASSERT_FALSE(st);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the tool's own stderr wording open.
  EXPECT_EQ(st.error().text().rfind(fmt::format("pulling images for {}: exit code 1\nstderr: ", s.name), 0),
            0u)
      << st.error().text();
  EXPECT_TRUE(s.sink->Contains("[ERROR] Command failed: docker-compose pull (in "));
}

}  // namespace
}  // namespace norvak::stacks
