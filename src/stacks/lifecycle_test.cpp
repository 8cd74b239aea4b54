/*
 * Exercises the lifecycle operations and the optional settings against a fake command runner and a
 * captured log, so no real containers are needed. Tests usually register a stack on disk, scan it,
 * clear the recorded calls and then run one operation, checking the compose arguments, log lines,
 * returned error and resulting app.yaml. A listing by the engine as the last recorded call shows
 * that the status was refreshed. The later tests run operations on several threads to check the
 * order of locks and that no saved change is lost.
 */
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "stacks/manager.h"
#include "stacks/test_fixture.h"

namespace norvak::stacks {
namespace {

using testfix::Env;
using testing::FakeRunner;

// Makes SMTP_HOST and SMTP_PASS the only names a settings change may save; other names in a
// request are ignored.
const char* kOptionalMeta = R"(optional_config:
  - group: Mail
    fields:
      - {env_var: SMTP_HOST, label: Host}
      - {env_var: SMTP_PASS, type: secret_input}
)";

// Answers the listing with one running container of "web" and compose calls with
// the given result for the given subcommand (success otherwise).
void script(Env& e, const std::string& failSub = "", util::ProcessResult fail = FakeRunner::Exit(1),
            bool listingFails = false) {
  // Captures by value, because the handler outlives this call and its arguments, some of which are
  // temporaries. The engine's listing is tested first, so failSub affects compose calls only.
  e.runner->SetHandler([=](const util::Command& c) {
    if (testfix::isEngineList(c))
      return listingFails ? FakeRunner::Exit(1, "", "daemon down")
                          : FakeRunner::Ok("web-app-1\tnginx\trunning\tUp\tweb\n");
    if (testfix::isCompose(c) && testfix::composeArgs(c)[0] == failSub) return fail;
    return FakeRunner::Ok("");
  });
}

// Gives the subcommand and flags of the compose calls made so far, in order. The status report
// after a start runs on its own delay, so leaving out its ps keeps the exact comparisons
// independent of timing.
std::vector<std::vector<std::string>> composeArgList(const Env& e) {
  std::vector<std::vector<std::string>> out;
  for (auto& c : e.composeCalls()) {
    auto a = testfix::composeArgs(c);
    if (a[0] != "ps") out.push_back(a);  // post-start listings come later
  }
  return out;
}

// Runs the four operations through one table: exact compose arguments, working directory,
// environment, log lines and the refresh at the end.
TEST(Lifecycle, OperationsRunComposeLogAndRefresh) {
  using Op = std::function<util::Status(Manager&)>;
  struct Case {
    const char* name;
    Op op;
    std::vector<std::vector<std::string>> wantArgs;
    const char* startLine;
    const char* successPrefix;
  };
  const Case cases[] = {
      {"start", [](Manager& m) { return m.StartStack("web"); }, {{"up", "-d"}},
       "[INFO] Starting stack: web", "[INFO] Stack web started successfully (took "},
      {"stop", [](Manager& m) { return m.StopStack("web"); }, {{"down"}},
       "[INFO] Stopping stack: web", "[INFO] Stack web stopped successfully (took "},
      {"restart", [](Manager& m) { return m.RestartStack("web"); }, {{"restart"}},
       "[INFO] Restarting stack: web", "[INFO] Stack web restarted successfully (took "},
      {"update", [](Manager& m) { return m.UpdateStack("web"); },
       {{"pull"}, {"up", "-d", "--remove-orphans"}}, "[INFO] Updating stack: web",
       "[INFO] Stack web updated successfully (took "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    auto dir = e.addStack("web", "", "deployed: true\nenv: {APP: one}\n");
    script(e);
    e.make();
    ASSERT_TRUE(e.mgr->ScanStacks());
    // Drops the calls made by the scan, so that what follows belongs to the operation alone.
    e.runner->ClearCalls();
    e.runner->SetHandler([](const util::Command& c) {
      if (testfix::isEngineList(c)) return FakeRunner::Ok("web-app-1\tnginx\trunning\tUp\tweb\n");
      return FakeRunner::Ok("");
    });
    ASSERT_TRUE(c.op(*e.mgr));
    EXPECT_EQ(composeArgList(e), c.wantArgs);
    for (auto& call : e.composeCalls()) {
      EXPECT_EQ(call.dir, dir.string());
      // Stop and restart pass no environment of their own, yet the command must still carry the
      // stack's variables, since the compose file may refer to them.
      ASSERT_TRUE(call.env);
      EXPECT_EQ(call.env->back(), "APP=one");  // the stack's environment
    }
    EXPECT_TRUE(e.sink->Contains(std::string(c.startLine) + "\n"));
    EXPECT_TRUE(e.sink->Contains(c.successPrefix));
    EXPECT_EQ(e.mgr->GetStack("web")->State, kStateRunning);  // refreshed
    // The listing comes last, so the state was read after compose had finished.
    EXPECT_TRUE(testfix::isEngineList(e.runner->Calls().back()));
  }
}

// Makes one compose subcommand fail per case. The error must name the step that failed, and no
// engine listing may follow.
TEST(Lifecycle, FailuresAreWrappedAndSkipTheRefresh) {
  using Op = std::function<util::Status(Manager&)>;
  struct Case {
    const char* name;
    Op op;
    const char* failSub;
    const char* wantErr;
    const char* wantLog;
  };
  const Case cases[] = {
      {"start", [](Manager& m) { return m.StartStack("web"); }, "up",
       "starting stack web: exit code 1\nstderr: boom", "[ERROR] Stack web start failed after "},
      {"stop", [](Manager& m) { return m.StopStack("web"); }, "down",
       "stopping stack web: exit code 1\nstderr: boom", "[ERROR] Stack web stop failed after "},
      {"restart", [](Manager& m) { return m.RestartStack("web"); }, "restart",
       "restarting stack web: exit code 1\nstderr: boom", "[ERROR] Stack web restart failed after "},
      {"update pull", [](Manager& m) { return m.UpdateStack("web"); }, "pull",
       "pulling images for web: exit code 1\nstderr: boom",
       "[ERROR] Stack web update (pull) failed after "},
      {"update up", [](Manager& m) { return m.UpdateStack("web"); }, "up",
       "recreating web: exit code 1\nstderr: boom", "[ERROR] Stack web update (up) failed after "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    e.addStack("web", "", testfix::kDeployedApp);
    script(e);
    e.make();
    ASSERT_TRUE(e.mgr->ScanStacks());
    e.runner->ClearCalls();
    // Installed only after the scan, which needs a working listing. The text ends in a newline
    // that the expected error does not have, so the trailing newline is trimmed.
    script(e, c.failSub, FakeRunner::Exit(1, "", "boom\n"));
    auto st = c.op(*e.mgr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.wantErr);
    EXPECT_TRUE(e.sink->Contains(c.wantLog));
    // The leading "s: " is the end of the duration, as in "after 0.0s: exit code 1"; the last
    // newline belongs to the log line.
    EXPECT_TRUE(e.sink->Contains("s: exit code 1\nstderr: boom\n")) << e.sink->Text();
    for (auto& call : e.runner->Calls()) EXPECT_FALSE(testfix::isEngineList(call));
    // Update has two steps, and a failed pull must stop it before the up.
    if (std::string(c.name) == "update pull") EXPECT_EQ(composeArgList(e).size(), 1u);  // no up
  }
}

// Covers the refusals made before any command runs. "core" is protected but not registered, which
// shows that protection wins over the look-up.
TEST(Lifecycle, LookupAndProtection) {
  Env e;
  e.cfg.Stacks.Protected = {"core", "traefik"};
  e.addStack("traefik", "", testfix::kDeployedApp);
  script(e);
  e.make();
  ASSERT_TRUE(e.mgr->ScanStacks());
  e.runner->ClearCalls();
  e.sink->Clear();

  EXPECT_EQ(e.mgr->StartStack("nope").error().text(), "stack \"nope\" not found");
  EXPECT_EQ(e.mgr->RestartStack("nope").error().text(), "stack \"nope\" not found");
  EXPECT_EQ(e.mgr->UpdateStack("nope").error().text(), "stack \"nope\" not found");
  EXPECT_EQ(e.mgr->GetLogs("nope", 10).error().text(), "stack \"nope\" not found");
  EXPECT_EQ(e.mgr->UpdateOptionalConfig("nope", {}).error().text(), "stack \"nope\" not found");
  EXPECT_EQ(e.mgr->StopStack("nope").error().text(), "stack \"nope\" not found");
  // Protection comes before the look-up, case-insensitively.
  EXPECT_EQ(e.mgr->StopStack("CORE").error().text(), "stack \"CORE\" is protected and cannot be stopped");
  EXPECT_EQ(e.mgr->StopStack("traefik").error().text(),
            "stack \"traefik\" is protected and cannot be stopped");
  // Refused operations leave no trace: no command was run and nothing was logged.
  EXPECT_TRUE(e.runner->Calls().empty());
  EXPECT_EQ(e.sink->Text(), "");

  // Restart of a protected stack runs.
  EXPECT_TRUE(e.mgr->RestartStack("traefik"));
  EXPECT_EQ(composeArgList(e), (std::vector<std::vector<std::string>>{{"restart"}}));
}

// Compose succeeds and only the listing afterwards fails. The caller gets the listing's error,
// while the log still says that the stack started.
TEST(Lifecycle, SuccessThenFailedRefreshReturnsTheRefreshError) {
  Env e;
  e.addStack("web", "", testfix::kDeployedApp);
  script(e);
  e.make();
  ASSERT_TRUE(e.mgr->ScanStacks());
  script(e, "", FakeRunner::Exit(1), /*listingFails=*/true);
  auto st = e.mgr->StartStack("web");
  ASSERT_FALSE(st);
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // message is left open.
  EXPECT_EQ(st.error().text().rfind("docker ps: exec docker ps -a --format ", 0), 0u);
  EXPECT_TRUE(e.sink->Contains("[INFO] Stack web started successfully"));
}

// Waits for the report that StartStack sets going but does not wait for itself.
TEST(Lifecycle, PostStartReportAfterStart) {
  Env e;
  auto dir = e.addStack("web", "", testfix::kDeployedApp);
  script(e);
  e.make();
  ASSERT_TRUE(e.mgr->ScanStacks());
  ASSERT_TRUE(e.mgr->StartStack("web"));
  // Compose answers "ps" with nothing (not the table): after the delay the report
  // comes from the engine's listing of the project.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls every 20 ms and gives up after 10 s, so a slow machine has time and a missing report
  // still ends in a failed check.
  while (!e.sink->Contains("[INFO]   web-app-1") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(e.sink->Contains("[INFO] Stack web post-start status:\n"));
  // The listing's last column, the project name "web", has served to pick the containers and is
  // not printed.
  EXPECT_TRUE(e.sink->Contains("[INFO]   web-app-1\tnginx\trunning\tUp\n")) << e.sink->Text();
  // It used the same environment as the start.
  auto calls = e.composeCalls();
  // One up and one ps. The scan makes no compose calls, so nothing had to be cleared first.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(*calls[0].env, *calls[1].env);
}

// Checks the line count at and beyond both limits, then an empty log and a failing command.
TEST(Lifecycle, GetLogsClampsAndReturnsOutput) {
  const std::pair<int, std::string> cases[] = {
      {0, "100"}, {-5, "100"}, {5000, "1000"}, {250, "250"}, {1000, "1000"}, {1, "1"}};
  Env e;
  e.addStack("web");
  e.runner->SetHandler([](const util::Command& c) {
    // The second argument is what the command writes to stderr; the checks below show that it does
    // not end up in the returned logs.
    if (testfix::isCompose(c)) return FakeRunner::Ok("web-1  | hello\n", "ignored");
    return FakeRunner::Ok("");
  });
  e.make();
  ASSERT_TRUE(e.mgr->ScanStacks());
  for (auto [lines, want] : cases) {
    e.runner->ClearCalls();
    auto out = e.mgr->GetLogs("web", lines);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "web-1  | hello\n");
    auto calls = e.composeCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(testfix::composeArgs(calls[0]),
              (std::vector<std::string>{"logs", "--tail", want, "--no-color"}));
    EXPECT_TRUE(e.sink->Contains("[DEBUG] Fetching logs for web (tail " + want + ")\n"));
  }
  // "web-1  | hello" is 14 characters, and the newline makes 15.
  EXPECT_TRUE(e.sink->Contains("[DEBUG] Logs result for web: 15 bytes returned\n"));
  for (auto& c : e.runner->Calls()) EXPECT_FALSE(testfix::isEngineList(c));  // no refresh

  e.runner->SetHandler([](const util::Command&) { return FakeRunner::Ok(""); });
  EXPECT_EQ(*e.mgr->GetLogs("web", 10), "");
  EXPECT_TRUE(e.sink->Contains("[DEBUG] Logs result for web: 0 bytes returned (empty)\n"));

  e.runner->SetHandler([](const util::Command&) { return FakeRunner::Exit(1, "", "no such service"); });
  auto st = e.mgr->GetLogs("web", 10);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "getting logs for web: exit code 1\nstderr: no such service");
  EXPECT_TRUE(e.sink->Contains("[WARN] Failed to fetch logs for web: exit code 1\nstderr: no such service\n"));
}

// A stack "web" with the two optional fields and the given app.yaml, already scanned. Recorded
// calls and log are emptied at the end of the constructor, so tests see only what their own change
// causes.
struct OptionalEnv : Env {
  explicit OptionalEnv(const std::string& app) {
    dirPath = addStack("web", kOptionalMeta, app);
    script(*this);
    make();
    // EXPECT rather than ASSERT, because GoogleTest's fatal assertions cannot be used in a
    // constructor.
    EXPECT_TRUE(mgr->ScanStacks());
    runner->ClearCalls();
    sink->Clear();
  }
  std::string appYaml() const { return testing::ReadAll(dirPath / "app.yaml"); }
  std::filesystem::path dirPath;
};

// Follows one change from request to containers: two declared names are saved, DOMAIN is ignored,
// untouched fields survive, and the new values reach the up.
TEST(OptionalConfig, DeployedStackSavesAndReUps) {
  OptionalEnv e("deployed: true\ndeployed_at: t\nenv: {SMTP_HOST: old, OTHER: keep}\nlocked_fields: [OTHER]\n");
  const std::string before = AppConfigVersion(e.dirPath.string());
  auto saved = e.mgr->UpdateOptionalConfig(
      "web", {{"SMTP_HOST", "mail.test"}, {"SMTP_PASS", "pw-value"}, {"DOMAIN", "evil.test"}}, before);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_TRUE(saved->Changed);
  EXPECT_TRUE(saved->Restarted);
  EXPECT_EQ(saved->Version, AppConfigVersion(e.dirPath.string()));
  EXPECT_NE(saved->Version, before);
  // A second form made from the first version is refused and writes nothing.
  const std::string written = e.appYaml();
  // The first change gave the file a new version, so the old one no longer matches and the request
  // ends in a conflict before anything is loaded or saved.
  auto stale = e.mgr->UpdateOptionalConfig("web", {{"SMTP_HOST", "stale.test"}}, before);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind(), util::ErrorKind::Conflict);
  EXPECT_EQ(stale.error().text(), kOptionalConfigChanged);
  EXPECT_EQ(e.appYaml(), written);
  auto app = LoadAppConfig(e.dirPath.string());
  ASSERT_TRUE(app);
  EXPECT_EQ(app->Env, (std::map<std::string, std::string>{
                          {"OTHER", "keep"}, {"SMTP_HOST", "mail.test"}, {"SMTP_PASS", "pw-value"}}));
  EXPECT_EQ(app->LockedFields, std::vector<std::string>{"OTHER"});
  EXPECT_EQ(app->DeployedAt, "t");
  EXPECT_TRUE(e.sink->Contains("[WARN] Ignoring non-optional env var: DOMAIN\n"));
  EXPECT_TRUE(e.sink->Contains("[INFO] Updated optional config SMTP_HOST for web\n"));
  EXPECT_TRUE(e.sink->Contains("[INFO] Updated optional config SMTP_PASS for web\n"));
  EXPECT_TRUE(e.sink->Contains("[INFO] Saved updated app.yaml for web\n"));
  EXPECT_TRUE(e.sink->Contains("[INFO] Restarting web to apply new optional config\n"));
  // The log names the settings that changed but must not show their values.
  EXPECT_FALSE(e.sink->Contains("pw-value"));
  EXPECT_FALSE(e.sink->Contains("mail.test"));
  // Just one up for two requests: the refused one ran nothing.
  EXPECT_EQ(composeArgList(e), (std::vector<std::vector<std::string>>{{"up", "-d"}}));
  auto up = e.composeCalls()[0];
  // Env is a sorted map and goes into the environment in that order, which puts SMTP_PASS after
  // OTHER and SMTP_HOST.
  EXPECT_EQ(up.env->back(), "SMTP_PASS=pw-value");  // the new values reach compose
  EXPECT_TRUE(testfix::isEngineList(e.runner->Calls().back()));
}

// Covers the ways a request can end without a change. The call succeeds each time, but the file,
// the containers and the status are left alone.
TEST(OptionalConfig, NothingChangedWritesNothing) {
  const char* app = "deployed: true\nenv: {SMTP_HOST: same}\n";
  using Values = std::map<std::string, std::string>;
  const std::pair<const char*, Values> cases[] = {
      {"only unknown names", {{"FOO", "1"}, {"BAR", "2"}}},
      {"same value", {{"SMTP_HOST", "same"}}},
      {"absent set to empty", {{"SMTP_PASS", ""}}},
      {"empty request", {}},
  };
  for (const auto& [name, values] : cases) {
    SCOPED_TRACE(name);
    // A new environment for each case, so that one case cannot change the file the next one starts
    // from.
    OptionalEnv e(app);
    const std::string before = e.appYaml();
    ASSERT_TRUE(e.mgr->UpdateOptionalConfig("web", values));
    EXPECT_EQ(e.appYaml(), before);
    EXPECT_TRUE(e.runner->Calls().empty());  // no compose, no refresh
    EXPECT_FALSE(e.sink->Contains("Saved updated"));
  }
  OptionalEnv e(app);
  ASSERT_TRUE(e.mgr->UpdateOptionalConfig("web", {{"FOO", "1"}, {"BAR", "2"}}));
  EXPECT_TRUE(e.sink->Contains("[WARN] Ignoring non-optional env var: FOO\n"));
  EXPECT_TRUE(e.sink->Contains("[WARN] Ignoring non-optional env var: BAR\n"));
}

// Names come from the request and may hold line breaks. The name must be logged quoted, with its
// newline escaped, so the text after the break cannot pass for a log entry of its own.
TEST(OptionalConfig, RequestNamesCannotForgeLogLines) {
  OptionalEnv e("deployed: true\n");
  ASSERT_TRUE(e.mgr->UpdateOptionalConfig("web", {{"X\n[INFO] Stack web deleted", "1"}}));
  auto lines = e.sink->Lines();
  ASSERT_EQ(lines.size(), 1u) << e.sink->Text();
  EXPECT_NE(lines[0].find("[WARN] Ignoring non-optional env var: \"X\\n[INFO] Stack web deleted\""),
            std::string::npos)
      << lines[0];
}

// Settings can be filled in before the first deploy: they are saved, no container is started, and
// the stack stays undeployed. The status is still refreshed, because the file did change.
TEST(OptionalConfig, UndeployedOrMissingAppYamlSavesWithoutCompose) {
  for (const char* app : {"", "deployed: false\n"}) {
    SCOPED_TRACE(app);
    OptionalEnv e(app);
    ASSERT_TRUE(e.mgr->UpdateOptionalConfig("web", {{"SMTP_HOST", "h"}}));
    auto saved = LoadAppConfig(e.dirPath.string());
    ASSERT_TRUE(saved);
    EXPECT_FALSE(saved->Deployed);
    EXPECT_EQ(saved->Env.at("SMTP_HOST"), "h");
    EXPECT_TRUE(e.composeCalls().empty());
    ASSERT_FALSE(e.runner->Calls().empty());
    EXPECT_TRUE(testfix::isEngineList(e.runner->Calls().back()));  // refreshed
    // A newly created app.yaml must be readable and writable by its owner only, since it may hold
    // passwords. The mode is not checked for the file that was there before.
    struct stat st {};
    ASSERT_EQ(::stat((e.dirPath / "app.yaml").c_str(), &st), 0);
    if (!*app) EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// Three failures at different stages: before the file is read, after it was saved, and while it is
// being saved.
TEST(OptionalConfig, Errors) {
  {
    Env e;
    e.addStack("plain", "display_name: Plain\n", testfix::kDeployedApp);
    script(e);
    e.make();
    ASSERT_TRUE(e.mgr->ScanStacks());
    EXPECT_EQ(e.mgr->UpdateOptionalConfig("plain", {{"A", "1"}}).error().text(),
              "no optional config fields defined for plain");
  }
  {
    OptionalEnv e("deployed: true\n");
    // Replaces the handler after the setup, so that only the up caused by the change fails.
    script(e, "up", FakeRunner::Exit(1, "", "up failed"));
    auto st = e.mgr->UpdateOptionalConfig("web", {{"SMTP_HOST", "x"}});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "restart after config update: exit code 1\nstderr: up failed");
    // The save comes before the up, so the new value stays in the file although the call returned
    // an error.
    EXPECT_EQ(LoadAppConfig(e.dirPath.string())->Env.at("SMTP_HOST"), "x");  // saved before
    for (auto& c : e.runner->Calls()) EXPECT_FALSE(testfix::isEngineList(c));
  }
  {
    // An app.yaml that cannot be replaced (a directory in its place).
    OptionalEnv e("");
    // A directory is not a regular file, so the check for a broken app.yaml lets it through and
    // the error must come from the save.
    std::filesystem::create_directory(e.dirPath / "app.yaml");
    e.tmp.Write("stacks/web/app.yaml/keep", "x");
    auto st = e.mgr->UpdateOptionalConfig("web", {{"SMTP_HOST", "x"}});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text().rfind("saving app config: writing " + e.dirPath.string() + "/app.yaml: ", 0), 0u)
        << st.error().text();
    EXPECT_FALSE(e.sink->Contains("Saved updated"));
  }
}

// An app.yaml that is there but does not parse holds the stack's saved values
// (generated passwords among them): a settings change refuses to replace it.
TEST(OptionalConfig, BrokenAppYamlIsNotOverwritten) {
  // The list in the last line is never closed, which makes the whole document invalid YAML
  // although the password line itself is well formed.
  const std::string broken = "deployed: true\nenv: {DB_PASS: s3cret}\nlocked_fields: [DB_PASS\n";
  OptionalEnv e(broken);
  auto st = e.mgr->UpdateOptionalConfig("web", {{"SMTP_HOST", "x"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "reading app config: " + (e.dirPath / "app.yaml").string() +
                                   " exists but does not parse; fix or remove it first");
  EXPECT_EQ(e.appYaml(), broken);
  EXPECT_TRUE(e.runner->Calls().empty());
  EXPECT_FALSE(e.sink->Contains("Saved updated"));
}

// Eight threads change two settings at once, the even ones SMTP_PASS and the odd ones SMTP_HOST.
// If load and save were not under one lock, a thread could write back a config it had loaded
// before the other name was added, and that name would be gone.
TEST(OptionalConfig, OverlappingChangesKeepBoth) {
  OptionalEnv e("deployed: false\n");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&e, i] {
      std::string key = i % 2 ? "SMTP_HOST" : "SMTP_PASS";
      (void)e.mgr->UpdateOptionalConfig("web", {{key, "v" + std::to_string(i)}});
    });
  for (auto& t : threads) t.join();
  auto app = LoadAppConfig(e.dirPath.string());
  ASSERT_TRUE(app);
  // Which thread saved last is open, so only the presence of both names is checked, not their
  // values.
  EXPECT_EQ(app->Env.size(), 2u);  // neither change was lost to the other
}

}  // namespace
}  // namespace norvak::stacks

namespace norvak::stacks {
namespace {

// Looks at the first command only: in debug mode it must be the image check, ahead of the pull,
// and otherwise something else.
TEST(Lifecycle, UpdateChecksLocalImagesOnlyInDebug) {
  for (bool debug : {true, false}) {
    SCOPED_TRACE(debug);
    testfix::Env e(debug);
    e.addStack("web", "", testfix::kDeployedApp);
    script(e);
    e.make();
    ASSERT_TRUE(e.mgr->ScanStacks());
    e.runner->ClearCalls();
    ASSERT_TRUE(e.mgr->UpdateStack("web"));
    auto calls = e.runner->Calls();
    ASSERT_FALSE(calls.empty());
    bool inspected = calls[0].program == "docker" && calls[0].args[0] == "image";
    EXPECT_EQ(inspected, debug);  // before the pull
    EXPECT_EQ(e.sink->Contains("[INFO] Deploying stack web \xE2\x80\x94 checking 1 images...\n"), debug);
  }
}

}  // namespace
}  // namespace norvak::stacks

namespace norvak::stacks {
namespace {

// A settings change that waited for a deploy's lock decides on the re-up from the
// registry as the deploy left it: a failed deploy is not brought up behind its back.
TEST(OptionalConfig, ReUpDecisionFollowsTheDeployItWaitedFor) {
  // The deploy is stopped inside its up, the settings change is started meanwhile, and then the
  // deploy is let go and fails. The two flags are guarded by m, and one condition variable serves
  // both directions.
  OptionalEnv e("");
  e.mgr->SetTotalMemoryReader([]() -> util::Result<int64_t> { return int64_t{64 * 1024}; });
  std::mutex m;
  std::condition_variable cv;
  bool inDeployUp = false, releaseDeployUp = false;
  std::atomic<int> ups{0};
  e.runner->SetHandler([&](const util::Command& c) {
    if (testfix::isEngineList(c)) return FakeRunner::Ok("");
    // The counter goes up only for compose up calls, as the tests before it cut the condition
    // short. The first such call blocks and then fails; a further one would succeed at once and
    // show up in the count.
    if (testfix::isCompose(c) && testfix::composeArgs(c)[0] == "up" && ups++ == 0) {
      std::unique_lock lock(m);
      inDeployUp = true;
      cv.notify_all();
      cv.wait(lock, [&] { return releaseDeployUp; });
      return FakeRunner::Exit(1, "", "up failed");
    }
    return FakeRunner::Ok("");
  });

  std::thread deploy([&] { EXPECT_FALSE(e.mgr->DeployStack("web", {})); });
  {
    std::unique_lock lock(m);
    // Returns only when the deploy is inside its up, and so already holds the stack's lock.
    cv.wait(lock, [&] { return inDeployUp; });
  }
  // This is the state the change sees on its first look-up. Had it kept that entry instead of
  // reading it again under the lock, it would bring the stack up.
  ASSERT_TRUE(e.mgr->GetStack("web")->Deployed);  // set while the deploy's up runs
  std::thread change([&] { EXPECT_TRUE(e.mgr->UpdateOptionalConfig("web", {{"SMTP_HOST", "h"}})); });
  // Give the change time to read the entry and queue on the stack's lock (were it
  // slower, the test would pass without showing anything, never fail wrongly).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    std::lock_guard lock(m);
    releaseDeployUp = true;
  }
  cv.notify_all();
  deploy.join();
  change.join();

  EXPECT_EQ(ups.load(), 1);  // the deploy's up only
  EXPECT_FALSE(e.sink->Contains("to apply new optional config"));
  auto app = LoadAppConfig(e.dirPath.string());
  ASSERT_TRUE(app);
  EXPECT_FALSE(app->Deployed);
  // The failed deploy affects only the decision about the up; the setting itself is still saved.
  EXPECT_EQ(app->Env.at("SMTP_HOST"), "h");
}

}  // namespace
}  // namespace norvak::stacks

namespace norvak::stacks {
namespace {

// Scans, refreshes, readers, lifecycle operations, settings changes and a deploy all
// at once: nothing deadlocks (stack locks are always taken before the registry
// lock) and, under the thread sanitizer, nothing races.
TEST(Concurrency, RegistryAndOperationsTogether) {
  Env e;
  e.addStack("web", kOptionalMeta, "deployed: true\nenv: {SMTP_HOST: a}\n");
  e.addStack("idle", kOptionalMeta);
  e.addStack("db", "", testfix::kDeployedApp);
  e.addCatalogTemplate("web");
  e.runner->SetHandler([](const util::Command& c) {
    if (testfix::isEngineList(c))
      return FakeRunner::Ok("web-app-1\tnginx\trunning\tUp\tweb\ndb-1\tpg\texited\tExited (0)\tdb\n");
    return FakeRunner::Ok("");
  });
  e.make();
  e.mgr->SetTotalMemoryReader([]() -> util::Result<int64_t> { return int64_t{64 * 1024}; });
  ASSERT_TRUE(e.mgr->ScanStacks());
  Manager& m = *e.mgr;

  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(m.ScanStacks());
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(m.RefreshStatus());
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 100; ++i) {
      for (const auto& s : m.GetStacks())
        if (s.Containers) EXPECT_FALSE(s.Containers->empty());
      EXPECT_TRUE(m.GetStack("web"));
      (void)m.LoadAppConfigByName("web");
      (void)m.CommittedMemory();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 10; ++i) {
      EXPECT_TRUE(m.StartStack("web"));
      EXPECT_TRUE(m.StopStack("db"));
      EXPECT_TRUE(m.GetLogs("web", 10));
    }
  });
  for (const char* stack : {"web", "idle"})
    threads.emplace_back([&m, stack] {
      for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(m.UpdateOptionalConfig(stack, {{"SMTP_HOST", "v" + std::to_string(i)}}));
    });
  threads.emplace_back([&] { EXPECT_TRUE(m.DeployStack("idle", {})); });
  for (auto& t : threads) t.join();

  // One thread alone sets this value on "web", from v0 to v9 in order. The other operations on the
  // stack must not bring back an older one.
  EXPECT_EQ(m.LoadAppConfigByName("web")->Env.at("SMTP_HOST"), "v9");
  auto idle = m.LoadAppConfigByName("idle");
  ASSERT_TRUE(idle);
  // The deploy and ten settings changes write the same app.yaml. A change that saved a copy loaded
  // before the deploy would have reset this flag.
  EXPECT_TRUE(idle->Deployed);  // no settings change undid the deploy
  e.mgr.reset();  // pending post-start reports end at once
}

}  // namespace
}  // namespace norvak::stacks

namespace norvak::stacks {
namespace {

// The time in the update's failure line counts from the start of the update, so it
// includes the pull before the failed up.
TEST(Lifecycle, UpdateTimesBothStepsFromTheStart) {
  Env e;
  e.addStack("web", "", testfix::kDeployedApp);
  script(e);
  e.make();
  ASSERT_TRUE(e.mgr->ScanStacks());
  e.runner->SetHandler([](const util::Command& c) {
    if (testfix::isCompose(c) && testfix::composeArgs(c)[0] == "pull")
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    if (testfix::isCompose(c) && testfix::composeArgs(c)[0] == "up") return FakeRunner::Exit(1);
    return FakeRunner::Ok("");
  });
  ASSERT_FALSE(e.mgr->UpdateStack("web"));
  const std::string prefix = "[ERROR] Stack web update (up) failed after ";
  const std::string text = e.sink->Text();
  auto pos = text.find(prefix);
  ASSERT_NE(pos, std::string::npos) << text;
  // stod reads the number and stops at the "s" after it. A 250 ms pull may be printed as 0.2 or
  // 0.3, hence the bound of 0.2; a clock restarted for the up would give about 0.0.
  EXPECT_GE(std::stod(text.substr(pos + prefix.size())), 0.2) << text;
}

}  // namespace
}  // namespace norvak::stacks
