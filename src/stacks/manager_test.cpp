/*
 * Drives the stack manager through a fixture that holds a temporary directory tree, a fake command
 * runner and a log sink, so the tests start no Docker command. A typical test sets the
 * configuration and writes stack files, lets make() build the manager, and calls ScanStacks to
 * fill the registry. GetStack and GetStacks then show the outcome, while the runner's recorded
 * calls and the sink's lines show side effects. Canned "docker ps" text supplies container states.
 * Other tests check the state tables, the JSON shape and the locking directly, without a scan.
 */
#include <filesystem>
#include <future>
#include <shared_mutex>
#include <type_traits>
#include <thread>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "stacks/manager.h"
#include "stacks/stack_json.h"
#include "stacks/test_fixture.h"
#include "util/json.h"

namespace norvak::stacks {
namespace {

using testfix::Env;
using testing::FakeRunner;

// One "docker ps" line.
std::string ps(const std::string& name, const std::string& state, const std::string& status,
               const std::string& project, const std::string& image = "img:1") {
  // The columns follow the order of the --format string that RefreshStatus passes to docker: name,
  // image, state, status, project label. An empty project stands for a container that compose did
  // not start.
  return name + "\t" + image + "\t" + state + "\t" + status + "\t" + project + "\n";
}

TEST(NewManager, ComposeCommandChoice) {
  {
    // The empty second argument leaves the compose command unconfigured, which is what makes the
    // manager probe for one. The handler must be in place before make(), because the probe runs
    // during construction.
    Env e(false, "");
    e.runner->SetHandler([](const util::Command&) { return FakeRunner::Ok(""); });
    e.make();
    EXPECT_EQ(e.mgr->composeCmd(), "docker compose");
    auto calls = e.runner->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].program, "docker");
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"compose", "version"}));
    ASSERT_TRUE(calls[0].timeout);
    EXPECT_EQ(*calls[0].timeout, std::chrono::milliseconds(engine::kComposeProbeTimeout));
    EXPECT_TRUE(e.sink->Contains("[INFO] Using compose command: docker compose\n"));
  }
  {
    Env e(false, "podman-compose");  // configured: no probe
    e.make();
    EXPECT_EQ(e.mgr->composeCmd(), "podman-compose");
    EXPECT_TRUE(e.runner->Calls().empty());
  }
  {
    // Probe fails: docker-compose is taken from PATH, or nothing.
    testing::TempDir bin;
    // The look-up wants a program, so the file also needs its execute bit. Its content does not
    // matter here: the test checks which name was chosen and does not run it.
    bin.Write("docker-compose", "#!/bin/sh\n");
    std::filesystem::permissions(bin.path() / "docker-compose", std::filesystem::perms::owner_all);
    // Copied into a string because a pointer from getenv may become invalid once setenv changes
    // the variable.
    std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    for (bool found : {true, false}) {
      Env e(false, "");
      e.runner->SetHandler([](const util::Command&) { return FakeRunner::Exit(1); });
      // PATH belongs to the whole process, so it is replaced just around the constructor call and
      // put back before the assertions: a failing ASSERT returns from the test at once and would
      // otherwise leave the changed value for later tests. NewManager is called directly, not
      // through make(), so that the failing case can be inspected.
      setenv("PATH", found ? bin.str().c_str() : "/nonexistent", 1);
      auto m = Manager::NewManager(e.cfg, e.logger, e.runner);
      setenv("PATH", oldPath.c_str(), 1);
      if (found) {
        ASSERT_TRUE(m) << m.error().text();
        EXPECT_EQ((*m)->composeCmd(), "docker-compose");
      } else {
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().text(),
                  "docker compose not found (tried 'docker compose' and 'docker-compose')");
      }
    }
  }
}

TEST(NewManager, CreatesStacksDirectory) {
  Env e;
  // Neither "a" nor "b" exists yet, so the manager has to create the missing parents as well as
  // the last directory.
  e.cfg.Paths.StacksDir = (e.tmp.path() / "a" / "b" / "stacks").string();
  e.make();
  EXPECT_TRUE(std::filesystem::is_directory(e.cfg.Paths.StacksDir));
  auto perms = std::filesystem::status(e.cfg.Paths.StacksDir).permissions();
  // Masks out one bit and leaves the rest of the mode open, since the other permissions can depend
  // on the umask.
  EXPECT_EQ(perms & std::filesystem::perms::others_write, std::filesystem::perms::none);

  Env bad;
  // A regular file stands where a parent directory is needed. Creation then fails whatever rights
  // the user has, which a permission-based set-up could not ensure for root.
  bad.tmp.Write("file", "x");
  bad.cfg.Paths.StacksDir = (bad.tmp.path() / "file" / "stacks").string();
  auto m = Manager::NewManager(bad.cfg, bad.logger, bad.runner);
  ASSERT_FALSE(m);
  // rfind with position 0 tests for a prefix: it gives 0 if the text starts with the expected
  // words. The rest is the system's own reason and is left open.
  EXPECT_EQ(m.error().text().rfind("creating stacks directory " + bad.cfg.Paths.StacksDir + ": ", 0),
            0u)
      << m.error().text();
}

TEST(ScanStacks, FindsComposeFilesAndSetsFirstStates) {
  Env e;
  e.addStack("yml-only");
  e.addStack("yaml-only", "", "", "docker-compose.yaml");
  auto both = e.addStack("both");
  e.tmp.Write("stacks/both/docker-compose.yaml", "services: {}\n");
  e.addStack("deployed", "", testfix::kDeployedApp);
  e.addStack("undeployed", "", "deployed: false\n");
  // Unclosed YAML list, so parsing fails. The stack must still be listed, but without a
  // configuration.
  e.addStack("broken-app", "", "deployed: [\n");
  // This entry and the next two must be left out of the result: a directory without a compose
  // file, a plain file directly in the stacks directory, and a symbolic link. The link leads to a
  // directory that does have compose files, so its absence shows that links are not taken as
  // stacks.
  e.tmp.Write("stacks/no-compose/README", "x");
  e.tmp.Write("stacks/compose.yml", "not a dir");
  std::filesystem::create_symlink(both, std::filesystem::path(e.cfg.Paths.StacksDir) / "link");
  e.listing("");
  e.make();

  ASSERT_TRUE(e.mgr->ScanStacks());
  auto stacks = e.mgr->GetStacks();
  std::vector<std::string> names;
  for (auto& s : stacks) names.push_back(s.Name);
  // Sorted by display name.
  EXPECT_EQ(names, (std::vector<std::string>{"both", "broken-app", "deployed", "undeployed",
                                             "yaml-only", "yml-only"}));
  EXPECT_EQ(e.mgr->GetStack("yaml-only")->ComposePath, e.dir("yaml-only") + "/docker-compose.yaml");
  // With both spellings present, docker-compose.yml wins over docker-compose.yaml.
  EXPECT_EQ(e.mgr->GetStack("both")->ComposePath, e.dir("both") + "/docker-compose.yml");

  auto dep = *e.mgr->GetStack("deployed");
  EXPECT_TRUE(dep.Deployed);
  // There are no containers here, and aggregateState gives "not_deployed" for an empty list. The
  // deployed flag in app.yaml is what turns the result into "stopped".
  EXPECT_EQ(dep.State, kStateStopped);
  ASSERT_TRUE(dep.AppConfig);
  EXPECT_FALSE(util::IsZeroTime(dep.LastUpdated));
  EXPECT_EQ(e.mgr->GetStack("yml-only")->State, kStateNotDeployed);
  EXPECT_FALSE(e.mgr->GetStack("yml-only")->AppConfig);
  EXPECT_FALSE(e.mgr->GetStack("undeployed")->Deployed);
  // A readable app.yaml is kept even when it says deployed: false. AppConfig being set therefore
  // does not mean that the stack is deployed; the Deployed flag has to be checked.
  EXPECT_TRUE(e.mgr->GetStack("undeployed")->AppConfig);
  EXPECT_FALSE(e.mgr->GetStack("broken-app")->Deployed);
  EXPECT_FALSE(e.mgr->GetStack("broken-app")->AppConfig);
  EXPECT_FALSE(e.mgr->GetStack("Both"));  // exact, case-sensitive look-up
  EXPECT_TRUE(e.sink->Contains("[INFO] Scanned stacks: 6 found (1 deployed, 5 available)\n"));

  // The compose file goes: the stack leaves the registry at the next scan.
  std::filesystem::remove(e.dir("yml-only") + "/docker-compose.yml");
  ASSERT_TRUE(e.mgr->ScanStacks());
  EXPECT_FALSE(e.mgr->GetStack("yml-only"));
  EXPECT_EQ(e.mgr->GetStacks().size(), 5u);
}

TEST(ScanStacks, UnreadableStacksDirectoryKeepsRegistry) {
  Env e;
  e.addStack("web");
  e.listing("");
  e.make();
  ASSERT_TRUE(e.mgr->ScanStacks());
  // Moving the directory away makes the scan fail at its first read. The stack found earlier must
  // survive, so a failed read is not taken for an empty directory.
  std::filesystem::rename(e.cfg.Paths.StacksDir, e.cfg.Paths.StacksDir + ".gone");
  auto st = e.mgr->ScanStacks();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "reading stacks directory: open " + e.cfg.Paths.StacksDir + ": no such file or directory");
  EXPECT_TRUE(e.mgr->GetStack("web"));
}

TEST(RefreshStatus, GroupsContainersByExactProject) {
  Env e;
  e.addStack("web", "", testfix::kDeployedApp);
  e.addStack("db", "", testfix::kDeployedApp);
  e.addStack("mixed", "", testfix::kDeployedApp);
  // Mixes valid rows with ones the parser must pass over: blank lines at both ends and a line with
  // two columns instead of five. "web" has one running and one exited container, which together
  // count as running.
  e.listing("\n" + ps("web-app-1", "running", "Up 2 hours (healthy)", "web", "nginx:1") +
            ps("web-db-1", "exited", "Exited (0) 1 hour ago", "web") +
            ps("DB-x-1", "running", "Up", "DB") +           // case differs: not db
            ps("lonely", "running", "Up", "") +             // not from compose
            "short\tline\n" +
            ps("mixed-a-1", "running", "Up (health: starting)", "mixed") +
            "mixed-b-1\timg\trunning\tUp\tmixed\textra\tcols\n\n");
  e.make();
  ASSERT_TRUE(e.mgr->ScanStacks());

  auto web = *e.mgr->GetStack("web");
  EXPECT_EQ(web.State, kStateRunning);
  ASSERT_TRUE(web.Containers);
  ASSERT_EQ(web.Containers->size(), 2u);
  EXPECT_EQ((*web.Containers)[0].Name, "web-app-1");
  EXPECT_EQ((*web.Containers)[0].Image, "nginx:1");
  EXPECT_EQ((*web.Containers)[0].State, kStateRunning);
  EXPECT_EQ((*web.Containers)[0].Status, "Up 2 hours (healthy)");
  EXPECT_EQ((*web.Containers)[1].State, kStateExited);

  auto db = *e.mgr->GetStack("db");
  // No matching container leaves a null pointer, not an empty list. Callers must test it before
  // use, and the JSON shows it as null.
  EXPECT_FALSE(db.Containers);
  EXPECT_EQ(db.State, kStateStopped);

  // The fifth column keeps any further tabs (split into at most five parts).
  auto mixed = *e.mgr->GetStack("mixed");
  // For mixed-b-1 the project column reads "mixed", tab, "extra", tab, "cols". That is not equal
  // to "mixed", so mixed-a-1 is the one container left, and its health note makes the stack
  // "starting".
  ASSERT_TRUE(mixed.Containers);
  ASSERT_EQ(mixed.Containers->size(), 1u);
  EXPECT_EQ(mixed.State, kStateStarting);

  // The listing was asked for with the documented arguments and a time limit.
  auto calls = e.runner->Calls();
  // back() takes the most recent call, so the check does not depend on how many commands ran
  // before the listing.
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().args,
            (std::vector<std::string>{
                "ps", "-a", "--format",
                "{{.Names}}\t{{.Image}}\t{{.State}}\t{{.Status}}\t{{.Label \"com.docker.compose.project\"}}",
                "--no-trunc"}));
  EXPECT_FALSE(calls.back().env);
  EXPECT_TRUE(calls.back().dir.empty());
  ASSERT_TRUE(calls.back().timeout);
  EXPECT_EQ(*calls.back().timeout, std::chrono::milliseconds(engine::kCommandTimeout));
}

TEST(RefreshStatus, ListingFailureChangesNothing) {
  Env e;
  e.addStack("web", "", testfix::kDeployedApp);
  e.listing(ps("web-app-1", "running", "Up", "web"));
  e.make();
  ASSERT_TRUE(e.mgr->ScanStacks());
  // This is a copy, so it keeps the old values for comparison after the failed refresh.
  auto before = *e.mgr->GetStack("web");

  e.runner->SetHandler([](const util::Command&) {
    return FakeRunner::Exit(1, "", "Cannot connect to the Docker daemon\n");
  });
  auto st = e.mgr->RefreshStatus();
  ASSERT_FALSE(st);
  // The message carries the full command line, the exit status and the captured stderr, so the
  // cause can be read from the error alone.
  EXPECT_EQ(st.error().text(),
            "docker ps: exec docker ps -a --format {{.Names}}\t{{.Image}}\t{{.State}}\t{{.Status}}\t"
            "{{.Label \"com.docker.compose.project\"}} --no-trunc: exit status 1\nstderr: Cannot "
            "connect to the Docker daemon\n");
  auto after = *e.mgr->GetStack("web");
  EXPECT_EQ(after.State, kStateRunning);
  // Compares shared pointers, not contents: the refresh must leave the very same list in place,
  // not build an equal one.
  EXPECT_EQ(after.Containers, before.Containers);
  EXPECT_EQ(after.LastUpdated, before.LastUpdated);

  // A scan whose refresh fails still rebuilds the registry and returns the error.
  e.addStack("new");
  EXPECT_FALSE(e.mgr->ScanStacks());
  EXPECT_TRUE(e.mgr->GetStack("new"));
}

TEST(ContainerStates, ResolveTable) {
  struct Case {
    const char* state;
    const char* status;
    const char* want;
  };
  // State words match regardless of case and surrounding blanks, as " Running " shows. For a
  // running container the health note in the status refines the result. "unhealthy" contains
  // "healthy", so a plain search for the shorter word would mistake one for the other. Created,
  // removing and dead count as stopped; a word outside the known set, or an empty one, gives
  // "unknown".
  const Case cases[] = {
      {"running", "Up 3 minutes", "running"},
      {" Running ", "Up 3 minutes (healthy)", "running"},
      {"running", "Up 1 second (Health: Starting)", "starting"},
      {"running", "Up 1 hour (unhealthy)", "unhealthy"},
      {"exited", "Exited (1)", "exited"},
      {"paused", "Up (Paused)", "paused"},
      {"restarting", "Restarting (1)", "restarting"},
      {"created", "Created", "stopped"},
      {"removing", "", "stopped"},
      {"dead", "", "stopped"},
      {"weird", "", "unknown"},
      {"", "", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveContainerState(c.state, c.status), c.want) << c.state;
}

TEST(ContainerStates, AggregateTable) {
  // Only the state varies between the containers, since the expected results depend on nothing
  // else.
  auto list = [](std::initializer_list<const char*> states) {
    std::vector<ContainerInfo> v;
    for (auto s : states) v.push_back(ContainerInfo{"c", "i", s, ""});
    return v;
  };
  struct Case {
    std::vector<ContainerInfo> in;
    const char* want;
  };
  // The rows pin down a precedence: unhealthy beats starting, starting beats restarting and
  // running, restarting beats running, and running beats exited and paused. For example,
  // {restarting, starting} gives "starting", whichever comes first in the list. Without any of
  // these the stack is "stopped", even if its containers are all paused or unknown. An empty list
  // is a case of its own.
  const Case cases[] = {
      {list({}), "not_deployed"},
      {list({"running", "running"}), "running"},
      {list({"running", "exited"}), "running"},
      {list({"running", "starting"}), "starting"},
      {list({"starting", "unhealthy"}), "unhealthy"},
      {list({"restarting", "running"}), "restarting"},
      {list({"restarting", "starting"}), "starting"},
      {list({"exited", "stopped"}), "stopped"},
      {list({"paused", "paused"}), "stopped"},
      {list({"running", "paused"}), "running"},
      {list({"unknown"}), "stopped"},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(aggregateState(cases[i].in), cases[i].want) << "case " << i;
}

TEST(ScanStacks, OrphanDetection) {
  Env e;
  // Written with a capital on purpose: the directory is "traefik", so protection has to match
  // names without regard to case.
  e.cfg.Stacks.Protected = {"Traefik"};
  e.addStack("traefik", "", testfix::kDeployedApp);  // protected, not in catalog
  e.addStack("gone", "", testfix::kDeployedApp);     // deployed, not in catalog
  e.addStack("kept", "", testfix::kDeployedApp);     // in catalog
  e.addStack("idle");                                 // not deployed
  e.addCatalogTemplate("kept");
  e.tmp.Write("data/catalog-cache/templates/gone/docker-compose.yaml", "");  // .yaml does not count
  e.listing("");
  e.make();
  ASSERT_TRUE(e.mgr->ScanStacks());
  EXPECT_TRUE(e.mgr->GetStack("traefik")->Protected);
  EXPECT_FALSE(e.mgr->GetStack("traefik")->Orphaned);
  // A stack is orphaned if it is deployed, unprotected and without a template in the catalog. Each
  // of the other three stacks fails exactly one of these conditions, which is why the log line
  // counts one.
  EXPECT_TRUE(e.mgr->GetStack("gone")->Orphaned);
  EXPECT_FALSE(e.mgr->GetStack("kept")->Orphaned);
  EXPECT_FALSE(e.mgr->GetStack("idle")->Orphaned);
  EXPECT_TRUE(e.sink->Contains("[INFO] Detected 1 orphaned stack(s)\n"));

  // Without the catalog cache the flags stay and each scan warns.
  std::filesystem::remove_all(e.tmp.path() / "data" / "catalog-cache");
  // Drops the lines of the first scan, so that the warning count and the check for "Detected"
  // cover just the two scans below.
  e.sink->Clear();
  // A missing cache is not an error of the scan: it still succeeds and merely logs the warning.
  ASSERT_TRUE(e.mgr->ScanStacks());
  ASSERT_TRUE(e.mgr->ScanStacks());
  EXPECT_TRUE(e.mgr->GetStack("gone")->Orphaned);
  int warnings = 0;
  for (auto& l : e.sink->Lines())
    if (l.find("[WARN] Cannot read catalog cache for orphan detection: open ") != std::string::npos)
      ++warnings;
  EXPECT_EQ(warnings, 2);
  EXPECT_FALSE(e.sink->Contains("Detected"));
}

// A template that leaves the catalog changes no stack file: the flags follow the
// catalog cache without a rescan or an engine listing.
TEST(RefreshOrphans, FollowsTheCatalogAlone) {
  Env e;
  e.addStack("app", "", testfix::kDeployedApp);
  e.addCatalogTemplate("app");
  e.listing("");
  e.make();
  ASSERT_TRUE(e.mgr->ScanStacks());
  ASSERT_FALSE(e.mgr->GetStack("app")->Orphaned);
  // Forgets the commands of the scan, so an empty list later proves that RefreshOrphans ran none
  // itself.
  e.runner->ClearCalls();
  // Only this template goes and the cache directory stays. A readable catalog without the template
  // sets the flag, whereas removing the whole cache, as below, must not change it.
  std::filesystem::remove_all(e.tmp.path() / "data" / "catalog-cache" / "templates" / "app");
  e.mgr->RefreshOrphans();
  EXPECT_TRUE(e.mgr->GetStack("app")->Orphaned);
  EXPECT_TRUE(e.runner->Calls().empty());
  e.addCatalogTemplate("app");
  e.mgr->RefreshOrphans();
  EXPECT_FALSE(e.mgr->GetStack("app")->Orphaned);
  // An unreadable cache leaves the flags as they are.
  std::filesystem::remove_all(e.tmp.path() / "data" / "catalog-cache");
  e.mgr->RefreshOrphans();
  EXPECT_FALSE(e.mgr->GetStack("app")->Orphaned);
  EXPECT_TRUE(e.sink->Contains("[WARN] Cannot read catalog cache for orphan detection: "));
}

TEST(Registry, EmptyAndAppConfigByName) {
  Env e;
  e.listing("");
  e.make();
  EXPECT_TRUE(e.mgr->GetStacks().empty());
  // Nothing has been scanned yet, so the name is unknown and there is no configuration to return.
  EXPECT_FALSE(e.mgr->LoadAppConfigByName("web"));

  e.addStack("web", "", "deployed: true\nenv: {A: \"1\"}\n");
  ASSERT_TRUE(e.mgr->ScanStacks());
  // Read afresh: a change on disk shows without a scan.
  e.tmp.Write("stacks/web/app.yaml", "deployed: true\nenv: {A: \"2\"}\n");
  auto c = e.mgr->LoadAppConfigByName("web");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Env.at("A"), "2");
  // The registry keeps the configuration from the last scan. Reading by name returns "2" from disk
  // but does not update the stored "1".
  EXPECT_EQ(e.mgr->GetStack("web")->AppConfig->Env.at("A"), "1");
  e.tmp.Write("stacks/web/app.yaml", "deployed: [\n");
  // The registry still holds a good copy, yet a file that cannot be parsed gives no value; the old
  // one is not used as a fallback.
  EXPECT_FALSE(e.mgr->LoadAppConfigByName("web"));
}

TEST(Registry, MetadataParseErrorAtEveryScan) {
  Env e;
  e.addStack("bad-meta", "display_name: [\n");
  e.listing("");
  e.make();
  // Two rounds, because the error must be reported again while the file stays broken, not just
  // when it is first seen.
  for (int i = 0; i < 2; ++i) {
    ::testing::internal::CaptureStderr();
    // The scan itself succeeds: broken metadata does not keep a stack out of the registry.
    ASSERT_TRUE(e.mgr->ScanStacks());
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("[ERROR] Failed to parse .norvak.yml in "),
              std::string::npos);
  }
  auto s = *e.mgr->GetStack("bad-meta");
  // Without usable metadata the display name is derived from the directory name: "bad-meta" is
  // split at the dash and capitalised to "Bad Meta".
  EXPECT_EQ(s.Meta.DisplayName, "Bad Meta");
  EXPECT_EQ(s.Meta.Category, "");
}

TEST(StackJSON, KeysAndShapes) {
  Stack s;
  s.Name = "web";
  s.Meta.DisplayName = "Web";
  s.Meta.Category = "tools";
  // One field without options and one with them: the "options" key is left out for the first and
  // written for the second, whereas other empty values still appear.
  s.Meta.DeployFields = {DeployField{.EnvVar = "A", .Type = "text"},
                         DeployField{.EnvVar = "M", .Type = "select", .Options = {{"v", "L"}}}};
  s.ComposePath = "/s/web/docker-compose.yml";
  // Compared as text, so key order counts too. The unset AppConfig leaves out its key entirely,
  // while unset containers are written as null and the unset time as year 1.
  EXPECT_EQ(util::DumpJSON(ToJSON(s)),
            R"({"name":"web","meta":{"display_name":"Web","description":"","category":"tools",)"
            R"("subdomain":"","slug":"","resources":{"mem_request":"","mem_limit":"",)"
            R"("pi_compatible":false,"needs_hdd":false},"deploy_fields":[{"env_var":"A","label":"",)"
            R"("type":"text","generate":"","default":"","required":false,"placeholder":"",)"
            R"("description":"","locked_after_deploy":false},{"env_var":"M","label":"",)"
            R"("type":"select","generate":"","default":"","required":false,"placeholder":"",)"
            R"("description":"","locked_after_deploy":false,"options":[{"value":"v","label":"L"}]}],)"
            R"("app_info":{"tagline":"","use_cases":[],"first_steps":[],"prerequisites":[],)"
            R"("default_creds":"","docs_url":""},"optional_config":[]},)"
            R"("compose_path":"/s/web/docker-compose.yml","state":"not_deployed","deployed":false,)"
            R"("protected":false,"orphaned":false,"update_available":false,"containers":null,)"
            R"("last_updated":"0001-01-01T00:00:00Z"})"
            "\n");

  AppConfig app;
  app.Deployed = true;
  app.Env = {{"Z", "1"}, {"A", "<2>"}};
  s.AppConfig = std::make_shared<const AppConfig>(app);
  s.Containers = std::make_shared<const std::vector<ContainerInfo>>(
      std::vector<ContainerInfo>{{"web-1", "nginx", "running", "Up"}});
  // Milliseconds since 1970 in UTC. The last three digits, 123, must come out as the fraction .123
  // in the text.
  s.LastUpdated = util::TimePoint(std::chrono::milliseconds(1766488728123));
  auto j = ToJSON(s);
  EXPECT_EQ(util::DumpJSON(j["containers"]),
            R"([{"name":"web-1","image":"nginx","state":"running","status":"Up"}])"
            "\n");
  EXPECT_EQ(util::DumpJSON(j["app_config"]),
            R"({"deployed":true,"deployed_at":"","env":{"A":"\u003c2\u003e","Z":"1"},"locked_fields":[]})"
            "\n");
  EXPECT_EQ(j["last_updated"], "2025-12-23T11:18:48.123Z");
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // With a configuration set, app_config appears between containers and last_updated, not at the
  // end.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "meta", "compose_path", "state", "deployed",
                                            "protected", "orphaned", "update_available", "containers",
                                            "app_config", "last_updated"}));
}

TEST(RegistryMutex, EveryWayOfReleasingTheWriteLockCountsAChange) {
  // The mutex is inside, so no lock can take it past the count.
  static_assert(!std::is_convertible_v<RegistryMutex&, std::shared_mutex&>);
  RegistryMutex mu;
  // Later checks use the difference from this value, so the starting number does not matter.
  const uint64_t v0 = mu.Version();
  { std::unique_lock<RegistryMutex> lock(mu); }
  { util::WriterLock lock(mu); }
  // Each lock above sits in its own braces and is released before the version is read. Two write
  // locks through two different lock types make exactly two steps.
  EXPECT_EQ(mu.Version(), v0 + 2);
  { std::shared_lock<RegistryMutex> lock(mu); }
  { util::ReaderLock lock(mu); }
  EXPECT_EQ(mu.Version(), v0 + 2);  // readers change nothing
}

TEST(StackLock, SameNameSameMutex) {
  Env e;
  e.make();
  // No stack of this name was ever added or scanned, so the mutex depends on the name alone and
  // not on the registry.
  auto a = e.mgr->stackLock("web");
  EXPECT_EQ(a, e.mgr->stackLock("web"));
  EXPECT_NE(a, e.mgr->stackLock("db"));
}

TEST(StackLock, LockStackHoldsTheLockAndLooksTheStackUpAgainAfterTheWait) {
  Env e;
  e.addStack("web");
  e.make();
  ASSERT_TRUE(e.mgr->ScanStacks());

  // LockStack hands the lock back through this argument. For an unknown name it must stay empty,
  // so a caller that gets no stack has nothing to release.
  std::unique_lock<std::mutex> none;
  EXPECT_FALSE(e.mgr->LockStack("nope", none));
  EXPECT_FALSE(none.owns_lock());

  // A second caller waits for the first; the stack is removed meanwhile, so it
  // finds nothing once it has the lock, and holds nothing.
  std::unique_lock<std::mutex> held;
  auto st = e.mgr->LockStack("web", held);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Name, "web");
  EXPECT_TRUE(held.owns_lock());
  std::promise<bool> second;
  // A jthread joins when it is destroyed. Being declared after the promise, it is destroyed first,
  // so the references captured by the lambda stay valid for as long as it runs.
  std::jthread waiter([&] {
    std::unique_lock<std::mutex> h;
    bool found = e.mgr->LockStack("web", h).has_value();
    // Combines both conditions in one answer: it is false only if no stack was found and no lock
    // was kept.
    second.set_value(found || h.owns_lock());
  });
  auto answer = second.get_future();
  // Still waiting while the first holds the lock (it cannot have answered).
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  std::filesystem::remove_all(e.dir("web"));
  // Runs while this thread holds the lock for "web". ScanStacks must therefore not wait for a
  // stack's lock, or this call would block on its own thread.
  ASSERT_TRUE(e.mgr->ScanStacks());
  // Lets the waiter go on. It must look "web" up after getting the lock; a result remembered from
  // before the wait would return the removed stack.
  held.unlock();
  EXPECT_FALSE(answer.get());
}

}  // namespace
}  // namespace norvak::stacks
