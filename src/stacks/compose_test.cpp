/*
 * Runs the manager's compose methods against a fake runner that records each command and returns
 * prepared results, so no real compose or engine is needed. A test prepares an Env with its
 * settings and stack directories, calls make(), and only then uses e.mgr. Results are judged by
 * the recorded calls (program, arguments, environment, context) and by the exact text in the log
 * sink. Time is real: the post-start tests wait out the actual delay or check that stopping cuts
 * it short, and the shutdown test uses a real grace period.
 */
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "stacks/manager.h"
#include "stacks/test_fixture.h"
#include "util/runner.h"

namespace norvak::stacks {
namespace {

using testfix::Env;
using testing::FakeRunner;

// Builds the expected environment: this process's own variables followed by tail. The tests
// compare whole vectors, so order and repeated names matter, not just presence.
std::vector<std::string> withEnviron(std::vector<std::string> tail) {
  std::vector<std::string> env = util::Environ();
  env.insert(env.end(), tail.begin(), tail.end());
  return env;
}

TEST(ComposeRunner, ProgramFormsAndDirectory) {
  struct Case {
    const char* composeCmd;
    const char* program;
    std::vector<std::string> args;
  };
  // The two-word form runs docker with "compose" as its first argument; the other two run
  // docker-compose with the arguments unchanged.
  const Case cases[] = {
      {"docker compose", "docker", {"compose", "up", "-d"}},
      {"docker-compose", "docker-compose", {"up", "-d"}},
      {"/opt/bin/compose", "docker-compose", {"up", "-d"}},  // any other value
  };
  for (const auto& c : cases) {
    Env e(false, c.composeCmd);
    auto dir = e.addStack("web");
    e.make();
    // A value the runner can't return, so the check below shows that out is overwritten even when
    // the command printed nothing.
    std::string out = "unset";
    ASSERT_TRUE(e.mgr->composeExecCustomEnv(dir.string(), std::nullopt, {"up", "-d"}, &out));
    EXPECT_EQ(out, "");
    auto calls = e.runner->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].program, c.program);
    EXPECT_EQ(calls[0].args, c.args);
    EXPECT_EQ(calls[0].dir, dir.string());
    EXPECT_FALSE(calls[0].timeout);  // compose runs have no time limit
    // The log quotes the configured command, not the program started: for /opt/bin/compose the
    // program is docker-compose, yet the line says /opt/bin/compose. The line also appears
    // although debug is off in this Env.
    EXPECT_TRUE(e.sink->Contains(fmt::format("[DEBUG] Running: {} up -d (in {})\n", c.composeCmd,
                                             dir.string())));
    EXPECT_TRUE(e.sink->Contains(fmt::format("[DEBUG] Command completed: {} up -d (took 0.0s)\n",
                                             c.composeCmd)));
  }
}

TEST(ComposeRunner, EnvironmentOrderAndWhoWins) {
  Env e;
  // DOMAIN is saved as well as configured, so each way of building the environment has a conflict
  // to settle.
  auto dir = e.addStack("web", "", "deployed: true\nenv: {DOMAIN: saved.test, APP_KEY: k1}\n");
  e.make();

  // stackEnv: own environment, the configured domain, then the saved values, so a
  // saved DOMAIN comes last and wins.
  auto env = e.mgr->stackEnv(dir.string());
  // The saved values come out sorted by name, APP_KEY before DOMAIN, although the file lists them
  // the other way round.
  EXPECT_EQ(env, withEnviron({"DOMAIN=example.test", "APP_KEY=k1", "DOMAIN=saved.test"}));

  // No environment given: the runner uses stackEnv.
  ASSERT_TRUE(e.mgr->composeExecCustomEnv(dir.string(), std::nullopt, {"down"}));
  // Given values: the configured domain is appended last and wins.
  ASSERT_TRUE(e.mgr->composeExecWithEnv(dir.string(), {{"DOMAIN", "given.test"}, {"X", "1"}},
                                        {"up", "-d"}));
  // An explicit list is passed as it is.
  ASSERT_TRUE(e.mgr->composeExecCustomEnv(dir.string(), std::vector<std::string>{"ONLY=1"}, {"ps"}));
  auto calls = e.runner->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(*calls[0].env, env);
  // Both DOMAIN entries stay in the list; the later one counts. APP_KEY is missing because the
  // given values replace the saved ones.
  EXPECT_EQ(*calls[1].env, withEnviron({"DOMAIN=given.test", "X=1", "DOMAIN=example.test"}));
  // Neither the inherited variables nor DOMAIN are added to an explicit list.
  EXPECT_EQ(*calls[2].env, (std::vector<std::string>{"ONLY=1"}));

  // A missing app.yaml adds nothing.
  auto bare = e.addStack("bare");
  EXPECT_EQ(e.mgr->stackEnv(bare.string()), withEnviron({"DOMAIN=example.test"}));
}

// Compose files write the HDD as ${HDD_PATH}: every run is given the configured
// path, after the controller's environment and before the stack's own values (so
// a saved HDD_PATH still wins); without an HDD path nothing is added.
TEST(ComposeRunner, EveryRunGetsTheHDDPath) {
  Env e;
  // Set before make(), like the stacks below, so the manager is created with the path in place.
  e.cfg.Paths.HDDPath = "/mnt/hdd";
  auto dir = e.addStack("web", "", "deployed: true\nenv: {APP_KEY: k1}\n");
  auto own = e.addStack("own", "", "deployed: true\nenv: {HDD_PATH: /mnt/other}\n");
  e.make();
  EXPECT_EQ(e.mgr->stackEnv(dir.string()),
            withEnviron({"DOMAIN=example.test", "HDD_PATH=/mnt/hdd", "APP_KEY=k1"}));
  // The saved path doesn't replace the configured one but follows it, so both entries are
  // expected.
  EXPECT_EQ(e.mgr->stackEnv(own.string()),
            withEnviron({"DOMAIN=example.test", "HDD_PATH=/mnt/hdd", "HDD_PATH=/mnt/other"}));
  ASSERT_TRUE(e.mgr->composeExecCustomEnv(dir.string(), std::nullopt, {"down"}));
  ASSERT_TRUE(e.mgr->composeExecWithEnv(dir.string(), {{"X", "1"}}, {"up", "-d"}));
  auto calls = e.runner->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(*calls[0].env, withEnviron({"DOMAIN=example.test", "HDD_PATH=/mnt/hdd", "APP_KEY=k1"}));
  // Here DOMAIN closes the list, while stackEnv puts it before HDD_PATH: the two methods build
  // their lists in different orders.
  EXPECT_EQ(*calls[1].env, withEnviron({"HDD_PATH=/mnt/hdd", "X=1", "DOMAIN=example.test"}));
}

TEST(ComposeRunner, DebugEnvLineListsNamesNeverValues) {
  // Of the seven entries, APP_KEY, DOMAIN and DB_2 are listed; lower, _HIDDEN and Mixed count as
  // system; NOEQUALS counts nowhere. That gives the "3 app + 3 system" expected below. The value
  // d=e holds a second "=" to test where the name is cut.
  const std::vector<std::string> env = {"APP_KEY=topsecret", "lower=a",   "_HIDDEN=b",
                                        "Mixed=c",           "NOEQUALS",  "DOMAIN=d=e",
                                        "DB_2=x"};
  {
    Env e(true);
    auto dir = e.addStack("web");
    e.make();
    ASSERT_TRUE(e.mgr->composeExecCustomEnv(dir.string(), env, {"up", "-d"}));
    EXPECT_TRUE(e.sink->Contains("[DEBUG] Env vars for compose: [APP_KEY, DOMAIN, DB_2] (3 app + 3 system)\n"))
        << e.sink->Text();
    // Values must stay out of the whole log, not only out of the environment line.
    EXPECT_FALSE(e.sink->Contains("topsecret"));
    EXPECT_FALSE(e.sink->Contains("d=e"));
  }
  {
    Env e(true);  // nothing listable: no line
    auto dir = e.addStack("web");
    e.make();
    // Both names fall among the others, one for its lower case and one for its underscore, so the
    // list is empty and the line is left out.
    ASSERT_TRUE(e.mgr->composeExecCustomEnv(dir.string(), std::vector<std::string>{"a=1", "_B=2"}, {"ps"}));
    EXPECT_FALSE(e.sink->Contains("Env vars for compose"));
  }
  {
    Env e(false);  // info level: no env line, but the run lines
    auto dir = e.addStack("web");
    e.make();
    ASSERT_TRUE(e.mgr->composeExecCustomEnv(dir.string(), env, {"up", "-d"}));
    EXPECT_FALSE(e.sink->Contains("Env vars for compose"));
    EXPECT_TRUE(e.sink->Contains("[DEBUG] Running: docker compose up -d (in "));
    EXPECT_TRUE(e.sink->Contains("[DEBUG] Command completed: docker compose up -d (took "));
  }
}

TEST(ComposeRunner, FailuresExitCodesAndExcerpts) {
  // Trimmed, this is 2000 bytes: the first 500 are all "e", and the last 500 are 499 "e" and the
  // "X". The X proves that the tail really reaches the last byte.
  const std::string longErr = "  " + std::string(1999, 'e') + "X\n";
  // Starts from a successful result to keep its stdout, then turns it into a process ended by
  // signal 9, which has no exit status of its own.
  util::ProcessResult signalled = FakeRunner::Ok("partial out");
  signalled.exitStatus = -1;
  signalled.signal = 9;
  struct Case {
    const char* name;
    util::ProcessResult result;
    int wantCode;
    std::string wantErrExcerpt;
    bool wantStdoutLine;
    std::string wantErrEnd = "";  // the "[ERROR] stderr (end): " line, when longer than the excerpt
  };
  // Compose v1 with the engine down: a traceback whose cause stands at its end.
  std::string traceback = "Traceback (most recent call last):\n";
  while (traceback.size() < 1200) traceback += "  File \"/usr/lib/python3/dist-packages/docker/api/client.py\"\n";
  const std::string cause = "docker.errors.DockerException: Error while fetching server API version\n"
                            "Couldn't connect to Docker daemon at http+docker://localhost - is it running?";
  traceback += cause + "\n\n";
  // Drops the two newlines that trimming removes. The text starts with a letter, so its first 500
  // bytes are the same before and after trimming.
  const std::string tracebackTrimmed = traceback.substr(0, traceback.size() - 2);
  // The cases cover the edges of the excerpt: 500 bytes exactly give neither dots nor an end line,
  // and output of blanks alone counts as empty, so no stdout or stderr line is logged. A command
  // that never started reports -1, like the one ended by a signal.
  const Case cases[] = {
      {"long stderr", FakeRunner::Exit(1, "", longErr), 1, std::string(500, 'e') + "...", false,
       std::string(499, 'e') + "X"},
      {"traceback", FakeRunner::Exit(1, "", traceback), 1, traceback.substr(0, 500) + "...", false,
       tracebackTrimmed.substr(tracebackTrimmed.size() - 500)},
      {"exactly the excerpt", FakeRunner::Exit(1, "", std::string(500, 'x')), 1, std::string(500, 'x'),
       false},
      {"blank stderr", FakeRunner::Exit(1, " \n", " \n\t "), 1, "", false},
      {"stdout only", FakeRunner::Exit(17, "  some output\n", ""), 17, "", true},
      {"not started", FakeRunner::NotStarted("docker"), -1, "", false},
      {"signal", signalled, -1, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    auto dir = e.addStack("web");
    e.make();
    auto result = c.result;
    // The handler holds its own copy of the result and ignores the command, so every call in this
    // round fails alike.
    e.runner->SetHandler([result](const util::Command&) { return result; });
    std::string out;
    auto st = e.mgr->composeExecCustomEnv(dir.string(), std::nullopt, {"up", "-d"}, &out);
    ASSERT_FALSE(st);
    // The error has the stderr line even when the excerpt is empty; the log leaves it out in that
    // case.
    EXPECT_EQ(st.error().text(), fmt::format("exit code {}\nstderr: {}", c.wantCode, c.wantErrExcerpt));
    EXPECT_EQ(out, c.result.out);  // the whole output is still returned
    EXPECT_TRUE(e.sink->Contains(fmt::format(
        "[ERROR] Command failed: docker compose up -d (in {}) \xE2\x80\x94 exit code {} (took 0.0s)\n",
        dir.string(), c.wantCode)))
        << e.sink->Text();
    // Comparing two booleans checks both directions: the line is there when expected and absent
    // otherwise. The "stderr (end): " line can't satisfy this search, as its text differs after
    // "stderr".
    EXPECT_EQ(e.sink->Contains("[ERROR] stderr: "), !c.wantErrExcerpt.empty());
    if (!c.wantErrExcerpt.empty())
      EXPECT_TRUE(e.sink->Contains("[ERROR] stderr: " + c.wantErrExcerpt + "\n"));
    EXPECT_EQ(e.sink->Contains("[ERROR] stdout: "), c.wantStdoutLine);
    EXPECT_EQ(e.sink->Contains("[ERROR] stderr (end): "), !c.wantErrEnd.empty());
    if (!c.wantErrEnd.empty()) {
      EXPECT_TRUE(e.sink->Contains("[ERROR] stderr (end): " + c.wantErrEnd + "\n")) << e.sink->Text();
      // Checks the test data itself: the expected tail must contain the cause or the X, or the
      // comparison above would prove little. std::string makes it compare the text of the name,
      // not pointers.
      EXPECT_NE(c.wantErrEnd.find(c.name == std::string("traceback") ? "Couldn't connect" : "X"),
                std::string::npos);
    }
    EXPECT_FALSE(e.sink->Contains("Command completed"));
  }
}

TEST(ComposeRunner, CancellationReachesTheRun) {
  Env e;
  auto dir = e.addStack("web");
  e.make();
  std::stop_source src;
  bool seen = false;
  e.runner->SetHandler([&](const util::Command& c) {
    // The command sees a token merged from two sources, so it must start unstopped and follow the
    // caller's source afterwards.
    EXPECT_FALSE(c.ctx.stop.stop_requested());
    src.request_stop();  // the caller cancels while the command runs
    // No waiting is needed: request_stop runs the registered callbacks before it returns, so the
    // merged token is already stopped here.
    seen = c.ctx.stop.stop_requested();
    return FakeRunner::Ok("");
  });
  // The call still succeeds, since the fake returns Ok despite the cancellation. Success depends
  // on the result of the run, not on the token.
  ASSERT_TRUE(e.mgr->composeExecCustomEnv(dir.string(), std::nullopt, {"pull"}, nullptr,
                                          util::Context{src.get_token(), std::nullopt}));
  EXPECT_TRUE(seen);
}

// Waits (at most 10 s) until the command's context is done, like a killed child.
util::ProcessResult runUntilCancelled(const util::Command& c) {
  // Bounded, so a cancellation that never arrives makes a test fail instead of hang.
  for (int i = 0; i < 1000 && !c.ctx.Done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  util::ProcessResult r;
  r.started = true;
  r.signal = 9;
  // Stays false if the loop ran out of time, which tells a cancelled run from one that was merely
  // given up.
  r.cancelled = c.ctx.Done();
  return r;
}

// At shutdown the compose commands still running after the grace are stopped, and
// later ones fail at once; a command that ends within the grace is not touched.
TEST(ComposeRunner, ShutdownStopsRunningCommandsAfterTheGrace) {
  Env e;
  auto dir = e.addStack("web");
  e.make();
  // The timer starts here, so the quick command and the check after it have to fit into these 300
  // ms.
  e.mgr->InterruptAfter(std::chrono::milliseconds(300));
  EXPECT_TRUE(e.mgr->composeExecCustomEnv(dir.string(), std::nullopt, {"ps"}));  // quick: untouched
  EXPECT_FALSE(e.mgr->interrupted());
  e.runner->SetHandler(runUntilCancelled);
  const auto t0 = std::chrono::steady_clock::now();
  // No context is passed, so only the manager's own interrupt can end this run.
  auto st = e.mgr->composeExecCustomEnv(dir.string(), std::nullopt, {"pull"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "exit code -1\nstderr: ");
  // The helper gives up after 10 s by itself; staying under 5 s shows that the interrupt ended the
  // run.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_TRUE(e.mgr->interrupted());
  EXPECT_TRUE(e.sink->Contains("[INFO] Stopping the compose commands still running for shutdown"));
  // Read on entry, before the helper waits, so it tells whether the command was already cancelled
  // when it started.
  bool doneAtStart = false;
  e.runner->SetHandler([&](const util::Command& c) {
    doneAtStart = c.ctx.Done();
    return runUntilCancelled(c);
  });
  EXPECT_FALSE(e.mgr->composeExecCustomEnv(dir.string(), std::nullopt, {"up", "-d"}));
  EXPECT_TRUE(doneAtStart);
}

TEST(PostStartStatus, OutcomesAfterTheDelay) {
  struct Case {
    const char* name;
    util::ProcessResult result;
    std::vector<std::string> wantLines;
    // The engine's listing, asked for when compose did not answer with the table.
    std::optional<util::ProcessResult> engine = std::nullopt;
  };
  // Its first line is not the table heading, although the command exits 0. The text must lead to
  // the engine's listing and must not reach the log.
  const std::string usage =
      "List containers.\n\nUsage: ps [options] [--] [SERVICE...]\n\nOptions:\n"
      "    -q, --quiet          Only display IDs\n    -a, --all            Show all stopped containers\n";
  // Each case gives compose's answer, the expected log lines and, where the fallback should run,
  // the engine's answer. The last case uses empty compose output, which is no table either; the
  // engine's failure is then the one reported.
  const Case cases[] = {
      {"listing", FakeRunner::Ok("NAME\tIMAGE\tSTATE\tSTATUS\nweb-app-1\tnginx\trunning\tUp 3 seconds\n"
                                 "web-db-1\tpg\trunning\tUp 2 seconds\n"),
       {"[INFO] Stack web post-start status:", "[INFO]   web-app-1\tnginx\trunning\tUp 3 seconds",
        "[INFO]   web-db-1\tpg\trunning\tUp 2 seconds"}},
      {"heading only", FakeRunner::Ok("NAME\tIMAGE\tSTATE\tSTATUS\n\n"),
       {"[WARN] Post-start status for web: no containers found"}},
      {"failure", FakeRunner::Exit(2, "", "no such option: --format"),
       {"[WARN] Post-start status check failed for web: exit code 2\nstderr: no such option: --format"}},
      {"padded table", FakeRunner::Ok("NAME        IMAGE   STATE     STATUS\nweb-app-1   nginx   running   Up 1 second\n"),
       {"[INFO] Stack web post-start status:", "[INFO]   web-app-1   nginx   running   Up 1 second"}},
      // docker-compose v1 prints its usage and exits 0: the engine's listing reports.
      {"usage, then the engine", FakeRunner::Ok(usage),
       {"[INFO] Stack web post-start status:", "[INFO]   web_app_1\tnginx\trunning\tUp 3 seconds",
        "[INFO]   web_db_1\tpg\texited\tExited (1) 1 second ago"},
       FakeRunner::Ok("web_app_1\tnginx\trunning\tUp 3 seconds\tweb\n"
                      "web_db_1\tpg\texited\tExited (1) 1 second ago\tweb\n")},
      {"usage, no containers", FakeRunner::Ok(usage), {"[WARN] Post-start status for web: no containers found"},
       FakeRunner::Ok("")},
      {"usage, engine fails", FakeRunner::Ok(""),
       {"[WARN] Post-start status check failed for web: exec docker ps -a --filter "
        "label=com.docker.compose.project=web"},
       FakeRunner::Exit(1, "", "Cannot connect")},
  };
  // The three run side by side so the test waits the delay once.
  std::vector<std::unique_ptr<Env>> envs;
  // Taken before the first report is scheduled, so the check at the end measures at least one full
  // delay.
  const auto t0 = std::chrono::steady_clock::now();
  for (const auto& c : cases) {
    envs.push_back(std::make_unique<Env>());
    Env& e = *envs.back();
    auto dir = e.addStack("web");
    e.make();
    auto result = c.result;
    // A case that expects no fallback gets a failing answer, so an unexpected listing shows up as
    // a wrong report as well as an extra call.
    auto engine = c.engine.value_or(FakeRunner::Exit(99, "", "unexpected engine listing"));
    // Captured by copy: the handler runs in the task's thread after this loop round, and its
    // locals, have ended.
    e.runner->SetHandler([result, engine](const util::Command& cmd) {
      return testfix::isEngineList(cmd) ? engine : result;
    });
    e.mgr->logPostStartStatus("web", dir.string(), std::vector<std::string>{"K=v"});
    EXPECT_TRUE(e.runner->Calls().empty());  // returns at once, runs later
  }
  // One deadline covers all cases, since their delays run at the same time.
  const auto deadline = t0 + std::chrono::seconds(10);
  for (size_t i = 0; i < envs.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Env& e = *envs[i];
    // The lines are logged in order, so once the last one is there the earlier ones can be checked
    // without waiting.
    auto last = cases[i].wantLines.back();
    while (!e.sink->Contains(last) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (const auto& l : cases[i].wantLines) EXPECT_TRUE(e.sink->Contains(l)) << e.sink->Text();
    EXPECT_FALSE(e.sink->Contains("Usage:"));
    auto calls = e.runner->Calls();
    // Two calls mean that the fallback ran, one that compose's answer was enough or its failure
    // was final.
    ASSERT_EQ(calls.size(), cases[i].engine ? 2u : 1u);
    if (cases[i].engine) {
      EXPECT_EQ(calls[1].program, "docker");
      // The arguments are ps, -a, --filter and then the label, hence index 3. The stack's name
      // serves as the project name.
      EXPECT_EQ(calls[1].args[3], "label=com.docker.compose.project=web");
    }
    EXPECT_EQ(testfix::composeArgs(calls[0]),
              (std::vector<std::string>{"ps", "-a", "--format",
                                        "table {{.Name}}\t{{.Image}}\t{{.State}}\t{{.Status}}"}));
    // The list given when the report was scheduled must reach the delayed run unchanged.
    EXPECT_EQ(*calls[0].env, (std::vector<std::string>{"K=v"}));
  }
  EXPECT_GE(std::chrono::steady_clock::now() - t0, kPostStartDelay);
}

TEST(PostStartStatus, StopCancelsThePendingWait) {
  Env e;
  auto dir = e.addStack("web");
  e.make();
  e.mgr->logPostStartStatus("web", dir.string(), std::nullopt);
  // Two pending reports, so Stop has to end more than one task.
  e.mgr->logPostStartStatus("web", dir.string(), std::nullopt);
  const auto t0 = std::chrono::steady_clock::now();
  e.mgr->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  // A wait ended by Stop must not go on to run compose.
  EXPECT_TRUE(e.runner->Calls().empty());
  // After Stop no new report starts; destroying the manager right away is safe.
  e.mgr->logPostStartStatus("web", dir.string(), std::nullopt);
  // The refused report left no thread behind, so the manager can go at once and still no command
  // runs.
  e.mgr.reset();
  EXPECT_TRUE(e.runner->Calls().empty());
}

TEST(PostStartStatus, StopKillsARunningListing) {
  Env e;
  auto dir = e.addStack("web");
  e.make();
  // Written in the task's thread and read in the test's, hence atomic.
  std::atomic<bool> entered{false};
  e.runner->SetHandler([&entered](const util::Command& c) {
    entered = true;
    // A stand-in for a hanging compose run that honours cancellation.
    while (!c.ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Turns a successful result into that of a killed run, which composeExecCustomEnv treats as a
    // failure.
    util::ProcessResult r = FakeRunner::Ok("");
    r.exitStatus = -1;
    r.signal = 9;
    r.cancelled = true;
    return r;
  });
  e.mgr->logPostStartStatus("web", dir.string(), std::nullopt);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The report first sits out its delay, so the test waits until the command is really running;
  // stopping earlier would only repeat the test above.
  while (!entered && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(entered);
  e.mgr.reset();  // joins the task, which ends because its run was cancelled
  // The cut-short run does return an error, but the task checks for the stop before it reports, so
  // a shutdown leaves no false warning.
  EXPECT_FALSE(e.sink->Contains("Post-start status check failed"));
}

TEST(CheckLocalImages, StaticImagesOnly) {
  Env e(true);
  auto dir = e.addStack("web");
  // Three lines should survive: the double-quoted, the single-quoted and the repeated plain one.
  // The variable, the list item beginning with a dash and the empty quoted value are skipped.
  e.tmp.Write("stacks/web/docker-compose.yml", R"(services:
  app:
    image: "nginx:1.25"
  db:
    image:   'postgres:16'
  cache:
    image: ${CACHE_IMAGE:-redis}
  side:
    - image: listed:1
  again:
    image: nginx:1.25
  blank:
    image: ""
)");
  e.make();
  e.runner->SetHandler([](const util::Command& c) {
    // Only postgres:16 counts as present; a failing inspect stands for an image that has to be
    // pulled.
    return c.args.back() == "postgres:16" ? FakeRunner::Ok("[]") : FakeRunner::Exit(1);
  });
  e.mgr->checkLocalImages("web", dir.string());
  auto calls = e.runner->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].program, "docker");
  // The quotes from the file must be gone by the time the engine is asked.
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"image", "inspect", "nginx:1.25"}));
  EXPECT_EQ(calls[1].args.back(), "postgres:16");
  EXPECT_EQ(calls[2].args.back(), "nginx:1.25");  // duplicates are kept
  EXPECT_TRUE(e.sink->Contains("[INFO] Deploying stack web \xE2\x80\x94 checking 3 images...\n"));
  EXPECT_TRUE(e.sink->Contains("[DEBUG]   nginx:1.25 \xE2\x80\x94 not found locally, will pull\n"));
  EXPECT_TRUE(e.sink->Contains("[DEBUG]   postgres:16 \xE2\x80\x94 found locally\n"));
}

TEST(CheckLocalImages, NothingToCheck) {
  Env e(true);
  auto dir = e.addStack("vars");
  e.tmp.Write("stacks/vars/docker-compose.yml", "services:\n  a:\n    image: ${IMG}\n");
  // Writing some other file creates the stack's directory without a compose file in it.
  e.tmp.Write("stacks/none/README", "");
  e.make();
  e.mgr->checkLocalImages("vars", dir.string());
  EXPECT_TRUE(e.sink->Contains("[DEBUG] No static image references found in vars compose file\n"));
  e.mgr->checkLocalImages("none", e.dir("none"));
  EXPECT_TRUE(e.sink->Contains("[DEBUG] Could not read compose file for image check: "));
  // The .yml name is tried first, so an error naming .yaml shows that the second name was tried
  // too.
  EXPECT_TRUE(e.sink->Contains("docker-compose.yaml"));
  // Both calls return before any image is looked up, one for lack of fixed names and one for lack
  // of a file.
  EXPECT_TRUE(e.runner->Calls().empty());
}

}  // namespace
}  // namespace norvak::stacks
