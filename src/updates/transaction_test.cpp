// The update transaction: the watch's verdicts and the files it keeps, then whole
// updates on the real engine with image versions pushed to the local registry, a
// real PostgreSQL in the stack and, where the safety point takes one, a real restic
// snapshot.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/manager.h"
#include "backup/restic.h"
#include "engine/engine.h"
#include "monitor/pinger.h"
#include "stacks/manager.h"
#include "testing/engine.h"
#include "testing/temp_dir.h"
#include "updates/transaction.h"
#include "util/log.h"
#include "util/runner.h"

namespace norvak::updates {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// ---- without the engine ----

TEST(UpdateWatch, VerdictsOfOneLook) {
  struct Case {
    const char* name;
    std::vector<WatchSample> look;
    std::map<std::string, int> first;
    std::string want;  // a part of the reason; empty: holds so far
  };
  // The loop verdict rests on restarts since the baseline, not on the raw count: 5 against a
  // baseline of 2 is 3 and fails, while 4 against 2 is only 2 and still holds. The late container
  // has no baseline, so its 7 restarts count as 0.
  const Case cases[] = {
      {"running", {{"a", "app", "running", "", 0}}, {{"a", 0}}, ""},
      {"health starting is not yet a failure", {{"a", "app", "running", "starting", 0}}, {}, ""},
      {"exited", {{"a", "app", "running", "", 0}, {"b", "db", "exited", "", 0}}, {}, "container b exited"},
      {"dead", {{"a", "app", "dead", "", 0}}, {}, "container a exited"},
      {"unhealthy", {{"a", "app", "running", "unhealthy", 0}}, {}, "container a is unhealthy"},
      {"restarts in a loop", {{"a", "app", "restarting", "", 5}}, {{"a", 2}}, "restarts in a loop (3 restarts)"},
      {"two restarts are not yet a loop", {{"a", "app", "running", "", 4}}, {{"a", 2}}, ""},
      // A container first seen with restarts behind it counts from that look.
      {"late container counts from its first look", {{"n", "app", "running", "", 7}}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // watchFailure writes to the map of baselines, so each case hands it a copy of its own.
    auto first = c.first;
    const std::string got = watchFailure(c.look, first);
    if (std::string(c.want).empty())
      EXPECT_EQ(got, "");
    else
      EXPECT_THAT(got, HasSubstr(c.want));
    // Each container seen must have a baseline afterwards, even when the look ends in a failure.
    // In the "exited" case the map starts empty and must hold both a and b.
    for (const auto& s : c.look) EXPECT_TRUE(first.count(s.Name));
  }
}

TEST(UpdateFiles, StateAndOutcomesReadBackAndDamageIsSkipped) {
  UpdateState s;
  s.Stack = "shop";
  s.Step = kStepWatch;
  s.Images = {{"app", "shop_app_1", "reg/app:latest", "sha256:aa"}, {"db", "shop_db_1", "reg/pg:15", "sha256:bb"}};
  backup::DiscoveredDB db;
  db.ContainerName = "shop_db_1";
  db.Type = "postgres";
  db.DBUser = "norvak";
  db.DBName = "shop";
  // StackName of the database is left unset here on purpose of the check further down, which
  // expects the name to be filled in by the round trip.
  s.Dumps = {{db, "/dumps/pre-update/shop/shop-postgres.sql"}};
  s.SafetySnapshot = "1234abcd";
  auto back = parseUpdateState(formatUpdateState(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Stack, "shop");
  EXPECT_EQ(back->Step, "watch");
  EXPECT_EQ(back->Images, s.Images);
  ASSERT_EQ(back->Dumps.size(), 1u);
  EXPECT_EQ(back->Dumps[0].DB.DBName, "shop");
  EXPECT_EQ(back->Dumps[0].DB.StackName, "shop");
  EXPECT_EQ(back->Dumps[0].File, "/dumps/pre-update/shop/shop-postgres.sql");
  EXPECT_EQ(back->SafetySnapshot, "1234abcd");
  // In turn: no text, cut-off JSON, an array at the top, a missing step and a stack of the wrong
  // type. Each must give an empty result, since a state is only usable as a whole.
  for (const char* bad : {"", "{", "[]", R"({"stack":"x"})", R"({"stack":1,"step":"watch"})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseUpdateState(bad));
  }

  UpdateOutcome o;
  o.Stack = "shop";
  o.Time = util::TimePoint(std::chrono::seconds(1800000000));
  o.Outcome = kUpdateRolledBack;
  o.Reason = "container shop_app_1 exited";
  o.FailedStep = kStepWatch;
  o.Before = s.Images;
  o.After = s.Images;
  o.SafetySnapshot = "1234abcd";
  o.Error = util::Error("update of shop failed (container shop_app_1 exited); rolled back to the previous version");
  std::map<std::string, UpdateOutcome> all{{"shop", o}};
  const std::string text = encodeOutcomes(all);
  // One damaged entry beside a good one: the good one still reads.
  std::string damaged = text;
  // Position 1 is just behind the opening brace, and the inserted text ends in a comma, so the
  // result is still valid JSON. Only the entries are wrong: one has a number as its outcome, the
  // other is an array instead of an object.
  damaged.insert(1, R"("bad":{"outcome":5},"worse":[],)");
  for (const std::string& t : {text, damaged}) {
    auto got = decodeOutcomes(t);
    ASSERT_EQ(got.size(), 1u);
    // If the one entry had another key, operator[] would add an empty outcome here and the
    // comparisons below would fail.
    const UpdateOutcome& g = got["shop"];
    EXPECT_EQ(g.Time, o.Time);
    EXPECT_EQ(g.Outcome, "rolled_back");
    EXPECT_EQ(g.FailedStep, "watch");
    EXPECT_EQ(g.Before, o.Before);
    ASSERT_TRUE(g.Error);
    EXPECT_EQ(g.Error->text(), o.Error->text());
  }
  EXPECT_TRUE(decodeOutcomes("not json").empty());
}

// ---- on the real engine ----

std::string uniqueName(const char* base) {
  // The process ID keeps test processes running side by side apart, the counter the stacks within
  // one process, as in nvk-upd-4711-0 and nvk-upd-4711-1. Container names and image references are
  // built from this name.
  static std::atomic<int> n{0};
  return fmt::format("{}-{}-{}", base, ::getpid(), n++);
}

// Blocks until the program ends, with a limit of 120 seconds. A failure is only in the result, so
// callers that depend on success have to check ok().
util::ProcessResult run(const std::string& program, std::vector<std::string> args, const std::string& dir = "") {
  util::Command c;
  c.program = program;
  c.args = std::move(args);
  c.dir = dir;
  c.timeout = std::chrono::seconds(120);
  return util::DefaultRunner()->Run(c);
}

// Command output ends in a newline, which would break the exact comparisons of IDs and states.
// Only trailing newlines and spaces go; a text of nothing else becomes empty.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The sleep runs in the background because a shell runs a trap only after its foreground command
// ends, whereas wait is interrupted at once. The container so stops promptly and with exit code 0.
// It also ends by itself after 300 seconds, so a test must be done with it before then.
constexpr const char* kSleep = R"(CMD ["/bin/sh", "-c", "trap 'exit 0' TERM; sleep 300 & wait"])";

// One stack on the real engine whose app image has versions in the local registry.
struct UpdateStack {
  // Only prepares the configuration, the files and, if wanted, the database image; start() brings
  // the stack up. The checks in here are EXPECT because ASSERT returns from the function, which a
  // constructor does not allow.
  explicit UpdateStack(bool withDB = false, bool withBackups = false)
      : name(uniqueName("nvk-upd")), logger(sink, false) {
    registry = testing::EnvOr("NORVAK_TEST_REGISTRY", "127.0.0.1:5000");
    appRef = registry + "/test/" + name + "-app:latest";
    cfg.Paths.StacksDir = tmp.str() + "/stacks";
    cfg.Paths.DataDir = tmp.str() + "/data";
    cfg.Paths.DBDumpDir = tmp.str() + "/dumps";
    cfg.Customer.ID = "cust-1";
    cfg.Customer.Domain = "example.test";
    cfg.Stacks.ComposeCommand = "docker-compose";
    // A new version has to show its failure within this time, so the failing images used by the
    // tests fail within a second or so of starting.
    cfg.Stacks.UpdateWatch = "3s";
    dir = cfg.Paths.StacksDir + "/" + name;
    // With a database the app is built from the PostgreSQL image too, which gives it the psql
    // client that the migration test runs inside the app container.
    base = withDB ? testing::EnvOr("NORVAK_TEST_PG_IMAGE", "norvak-test/postgres:15") : testing::TestPullImage();
    if (withDB) {
      pgRef = registry + "/test/postgres:15";
      EXPECT_TRUE(run("docker", {"tag", base, pgRef}).ok());
      EXPECT_TRUE(run("docker", {"push", pgRef}).ok());
    }
    if (withBackups) {
      cfg.Backup.Enabled = true;
      cfg.Backup.ResticRepo = tmp.str() + "/repo";
      cfg.Backup.ResticPasswordFile = tmp.str() + "/secrets/restic-password";
    }
    // The restart policy separates two of the failures tested below: with on-failure, a container
    // that ends with 0 stays exited, while one that ends with 1 is started again and again.
    std::string compose = fmt::format(R"(version: "2.4"
services:
  app:
    image: {}
    network_mode: none
    restart: on-failure
    stop_grace_period: 1s
)",
                                      appRef);
    if (withDB) {
      // The first two lines are indented to continue the app service, so this must directly follow
      // the text above. Without a network the app reaches the database through the socket in the
      // shared sock volume. The tmpfs lasts only as long as the container runs. The doubled braces
      // are fmt's escape for a plain pair.
      compose += fmt::format(R"(    volumes: ["/usr:/usr:ro", "sock:/run/postgresql"]
    depends_on: [db]
  db:
    image: {}
    network_mode: none
    stop_grace_period: 2s
    environment: [POSTGRES_USER=norvak, POSTGRES_DB=shop]
    volumes: ["/usr:/usr:ro", "sock:/run/postgresql"]
    tmpfs: ["/var/lib/postgresql"]
volumes:
  sock: {{}}
)",
                             pgRef);
    }
    tmp.Write("stacks/" + name + "/docker-compose.yml", compose);
    tmp.Write("stacks/" + name + "/app.yaml", "deployed: true\n");
  }
  ~UpdateStack() {
    // The transaction holds pointers to the manager and the backups, so it goes first. The compose
    // call needs the stack's directory, which still exists because tmp is destroyed only after
    // this body; -v also removes the sock volume.
    tx.reset();
    backups.reset();
    if (mgr) mgr->Stop();
    mgr.reset();
    run("docker-compose", {"down", "-v", "--remove-orphans", "-t", "1"}, dir);
  }

  // Builds a version of the app image as appRef; returns its image ID.
  std::string build(const std::string& lines) {
    // Every build gets a fresh directory, so that no Dockerfile of an earlier version is
    // overwritten.
    const std::string ctx = tmp.str() + "/build-" + std::to_string(builds++);
    // The stack's name makes each build an image of its own.
    tmp.Write(fs::path(ctx).filename().string() + "/Dockerfile",
              fmt::format("FROM {}\n{}\nLABEL stack={}\n", base, lines, name));
    // Building also moves appRef to the new image in the engine; push() has to undo that for v2.
    auto r = run("docker", {"build", "-q", "-t", appRef, ctx});
    EXPECT_TRUE(r.ok()) << r.err;
    return imageOf(appRef);
  }
  // An image the engine does not have comes out as an empty string, which is how the tests check
  // that one was removed.
  std::string imageOf(const std::string& ref) {
    return trim(run("docker", {"image", "inspect", "--format", "{{.Id}}", ref}).out);
  }
  // v1 built, pushed and running.
  void start(const std::string& v1Lines = kSleep) {
    // ASSERT leaves only this function, so tests wrap the call in ASSERT_NO_FATAL_FAILURE to stop
    // as well when the set-up fails.
    v1 = build(v1Lines + "\nLABEL version=1");
    // The registry must have v1 too, or the pull of an update with nothing new would fail instead
    // of finding the same image.
    ASSERT_TRUE(run("docker", {"push", appRef}).ok());
    auto m = stacks::Manager::NewManager(cfg, logger);
    ASSERT_TRUE(m) << m.error().text();
    mgr = std::move(*m);
    ASSERT_TRUE(mgr->ScanStacks());
    ASSERT_TRUE(mgr->StartStack(name)) << sink->Text();
    if (!pgRef.empty()) waitForDB();
    // Without backups both pointers stay null, and the transaction below is given null for each.
    // The backup manager refers to the restic manager, so that one is made first.
    if (cfg.Backup.Enabled) {
      restic = std::make_unique<backup::ResticManager>(cfg, logger);
      backups = std::make_unique<backup::Manager>(cfg, *restic, logger, pinger);
    }
    TransactionOptions o;
    o.restartWindow = 3s;
    o.pollInterval = 200ms;
    o.afterUpdate = [this](const UpdateOutcome& out) { told.push_back(out.Outcome); };
    // The member is looked up at each call, not copied, so a test can set its hook after start().
    // Both callbacks keep this, so the stack must stay where it is while the transaction lives.
    o.beforeStep = [this](const std::string& step) {
      if (beforeStep) beforeStep(step);
    };
    tx = std::make_unique<Transaction>(cfg, *mgr, logger, backups.get(), restic.get(), nullptr, o);
  }
  // v2 in the registry; the engine's reference stays at v1 until a pull.
  void push(const std::string& v2Lines) {
    v2 = build(v2Lines + "\nLABEL version=2");
    // Equal IDs would leave nothing to update, and a test of a failing version would then prove
    // nothing.
    ASSERT_NE(v2, v1);
    ASSERT_TRUE(run("docker", {"push", appRef}).ok());
    // build() has just moved the reference to v2. Left there, the pull would bring nothing new.
    ASSERT_TRUE(run("docker", {"tag", v1, appRef}).ok());
  }
  // Follows docker-compose's naming of project, service and number, where the project is the
  // stack's directory name: nvk-upd-4711-0_app_1.
  std::string container(const char* service) { return name + "_" + service + "_1"; }
  std::string field(const std::string& c, const char* format) {
    return trim(run("docker", {"inspect", "--format", format, c}).out);
  }
  // Looks for the ready file up to 600 times with 100 ms between looks, so it gives up after a
  // minute at the earliest.
  void waitForDB() {
    for (int i = 0; i < 600; ++i) {
      if (run("docker", {"exec", container("db"), "test", "-f", "/run/norvak-ready"}).ok()) return;
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "the database did not come up";
  }
  // Runs psql inside the database container, as the stack has no network. With -At it prints bare
  // rows without header or padding, so two results can be compared as plain strings.
  std::string sql(const std::string& query) {
    auto r = run("docker", {"exec", container("db"), "psql", "-U", "norvak", "-d", "shop", "-At", "-c", query});
    EXPECT_TRUE(r.ok()) << r.err;
    return r.out;
  }

  // The order of the members matters: tmp comes first and so is destroyed last, and sink, logger
  // and pinger are each built from the one before.
  testing::TempDir tmp;
  std::string name, registry, appRef, pgRef, base, dir, v1, v2;
  int builds = 0;
  config::Config cfg;
  std::shared_ptr<util::BufferSink> sink = std::make_shared<util::BufferSink>();
  util::Logger logger;
  monitor::Pinger pinger{"", logger, false};
  std::unique_ptr<stacks::Manager> mgr;
  std::unique_ptr<backup::ResticManager> restic;
  std::unique_ptr<backup::Manager> backups;
  std::unique_ptr<Transaction> tx;
  std::vector<std::string> told;
  std::function<void(const std::string&)> beforeStep;
};

// A v2 that fails in each way the watch looks for: rolled back to v1, which runs
// again under the reference, and told as rolled back.
TEST(UpdateTransactionEngine, FailingVersionsAreRolledBack) {
  NORVAK_REQUIRE_ENGINE();
  struct Case {
    const char* name;
    std::string v2;
    const char* reason;
  };
  // The third version keeps running, so only its health can give it away: the check always fails,
  // and with one retry the first probe, after about a second, is enough.
  const Case cases[] = {
      {"exits at once", R"(CMD ["/bin/sh", "-c", "exit 0"])", "exited"},
      {"restarts in a loop", R"(CMD ["/bin/sh", "-c", "exit 1"])", "restart"},
      {"turns unhealthy", std::string("HEALTHCHECK --interval=1s --timeout=1s --retries=1 CMD false\n") + kSleep,
       "health"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateStack s;
    ASSERT_NO_FATAL_FAILURE(s.start());
    ASSERT_NO_FATAL_FAILURE(s.push(c.v2));
    auto out = s.tx->Run(s.name);
    // Two levels of result: out itself is an error only when the update was refused, while a
    // failed update that was rolled back is a value whose ok() is false.
    ASSERT_TRUE(out) << out.error().text();
    ASSERT_FALSE(out->ok()) << s.sink->Text();
    EXPECT_EQ(out->Outcome, kUpdateRolledBack) << s.sink->Text();
    EXPECT_EQ(out->FailedStep, kStepWatch);
    EXPECT_THAT(out->Reason, HasSubstr(c.reason));
    EXPECT_THAT(out->Error->text(), StartsWith("update of " + s.name + " failed ("));
    EXPECT_THAT(out->Error->text(), HasSubstr("); rolled back to the previous version"));
    // The reference and the container are checked separately, since either could be put back
    // without the other.
    EXPECT_EQ(s.imageOf(s.appRef), s.v1);
    EXPECT_EQ(s.field(s.container("app"), "{{.Image}}"), s.v1);
    EXPECT_EQ(s.field(s.container("app"), "{{.State.Status}}"), "running");
    // The failed version stays in the engine's cache.
    EXPECT_EQ(s.imageOf(s.v2), s.v2);
    EXPECT_EQ(out->FailedImages, std::vector<std::string>{s.v2});
    EXPECT_EQ(s.told, std::vector<std::string>{"rolled_back"});
    EXPECT_TRUE(s.sink->Contains("[UPDATE] Update of " + s.name + " failed at step watch"));
    // A finished roll-back leaves nothing to resume, so the state file must be gone.
    EXPECT_FALSE(fs::exists(s.cfg.Paths.DataDir + "/update-" + s.name + ".state"));
    ASSERT_TRUE(s.tx->LastOutcome(s.name));
    EXPECT_EQ(s.tx->LastOutcome(s.name)->Outcome, kUpdateRolledBack);
  }
}

// The images of a failed version stay until an update holds; then they go.
TEST(UpdateTransactionEngine, AFailedVersionsImagesGoWithTheNextUpdateThatHolds) {
  NORVAK_REQUIRE_ENGINE();
  UpdateStack s;
  ASSERT_NO_FATAL_FAILURE(s.start());
  ASSERT_NO_FATAL_FAILURE(s.push(R"(CMD ["/bin/sh", "-c", "exit 0"])"));
  // The next push() overwrites v2, so the ID of the failed image is kept here.
  const std::string failed = s.v2;
  auto out = s.tx->Run(s.name);
  ASSERT_TRUE(out && out->Outcome == kUpdateRolledBack) << s.sink->Text();
  EXPECT_EQ(s.tx->LastOutcome(s.name)->FailedImages, std::vector<std::string>{failed});
  EXPECT_EQ(s.imageOf(failed), failed);

  // push() tags v1 back onto the reference, so v1 must be the image the roll-back left there.
  s.v1 = s.imageOf(s.appRef);
  ASSERT_NO_FATAL_FAILURE(s.push(std::string(kSleep) + "\nLABEL good=yes"));
  out = s.tx->Run(s.name);
  ASSERT_TRUE(out && out->ok()) << s.sink->Text();
  EXPECT_EQ(out->Outcome, kUpdateHeld);
  EXPECT_EQ(s.imageOf(failed), "") << s.sink->Text();
  EXPECT_TRUE(s.tx->LastOutcome(s.name)->FailedImages.empty());
  EXPECT_TRUE(s.sink->Contains("[UPDATE] Removed the image " + failed + " of a failed version of " + s.name));
}

// A roll-back that cannot put the previous image back (it vanished from the
// engine during the watch) leaves the stack stopped, not half updated, and the
// state file for the next start.
TEST(UpdateTransactionEngine, ARollBackThatFailsLeavesTheStackStopped) {
  NORVAK_REQUIRE_ENGINE();
  UpdateStack s;
  ASSERT_NO_FATAL_FAILURE(s.start());
  ASSERT_NO_FATAL_FAILURE(s.push(R"(CMD ["/bin/sh", "-c", "exit 0"])"));
  // The hook runs when the new version is already up but not yet judged. Removing v1 at that point
  // makes the roll-back's docker tag fail later on.
  s.beforeStep = [&](const std::string& step) {
    if (step == kStepWatch) EXPECT_TRUE(run("docker", {"image", "rm", "-f", s.v1}).ok());
  };
  auto out = s.tx->Run(s.name);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Outcome, kUpdateRollbackFailed) << s.sink->Text();
  EXPECT_EQ(out->FailedStep, kStepWatch);
  EXPECT_THAT(out->Error->text(), StartsWith("update of " + s.name + " failed and its roll-back failed: docker tag "));
  // This stack has no backups, so there is no snapshot to name.
  EXPECT_THAT(out->Error->text(), ::testing::EndsWith("; safety point: snapshot none"));
  EXPECT_NE(s.field(s.container("app"), "{{.State.Status}}"), "running");
  EXPECT_TRUE(fs::exists(s.cfg.Paths.DataDir + "/update-" + s.name + ".state"));
  EXPECT_EQ(s.told, std::vector<std::string>{"rollback_failed"});
}

// Nothing new in the registry: no container is recreated; a pull that fails
// changes nothing either.
TEST(UpdateTransactionEngine, NothingToUpdateAndPullFailureLeaveTheContainers) {
  NORVAK_REQUIRE_ENGINE();
  {
    UpdateStack s;
    ASSERT_NO_FATAL_FAILURE(s.start());
    // A recreated container gets a new ID, so an equal ID proves that it was left alone.
    const std::string id = s.field(s.container("app"), "{{.Id}}");
    auto out = s.tx->Run(s.name);
    ASSERT_TRUE(out && out->ok()) << s.sink->Text();
    EXPECT_EQ(out->Outcome, kUpdateUnchanged);
    EXPECT_EQ(s.field(s.container("app"), "{{.Id}}"), id);
    EXPECT_TRUE(s.sink->Contains("[UPDATE] Nothing to update for " + s.name));
    EXPECT_EQ(s.told, std::vector<std::string>{"unchanged"});
  }
  {
    // Without a database the compose file ends inside its services, so the text appended below
    // becomes one more service.
    UpdateStack s;
    ASSERT_NO_FATAL_FAILURE(s.start());
    ASSERT_NO_FATAL_FAILURE(s.push(kSleep));
    const std::string id = s.field(s.container("app"), "{{.Id}}");
    // A second service whose image no registry has: compose's pull fails after
    // the app's image may already have come.
    s.tmp.Write("stacks/" + s.name + "/docker-compose.yml",
                testing::ReadAll(s.dir + "/docker-compose.yml") +
                    fmt::format("  local:\n    image: {}\n    network_mode: none\n", testing::TestImage()));
    auto out = s.tx->Run(s.name);
    ASSERT_TRUE(out);
    ASSERT_FALSE(out->ok());
    EXPECT_EQ(out->Outcome, kUpdateNotStarted);
    EXPECT_EQ(out->FailedStep, kStepPull);
    EXPECT_THAT(out->Error->text(), StartsWith("pulling images for " + s.name + ": "));
    EXPECT_EQ(s.field(s.container("app"), "{{.Id}}"), id);
    // Even if the pull had already moved the reference to v2, it must be back at v1, or a later
    // start would bring up the new version unasked.
    EXPECT_EQ(s.imageOf(s.appRef), s.v1);
    EXPECT_TRUE(s.sink->Contains("[ERROR] Stack " + s.name + " update (pull) failed after "));
  }
}

// With a backup run in progress the update is refused before anything runs.
TEST(UpdateTransactionEngine, RefusedWhileABackupRuns) {
  NORVAK_REQUIRE_ENGINE();
  UpdateStack s(false, true);
  ASSERT_NO_FATAL_FAILURE(s.start());
  ASSERT_NO_FATAL_FAILURE(s.push(R"(CMD ["/bin/sh", "-c", "exit 0"])"));
  // The locks are held for as long as this variable lives, so it has to outlast the call to Run.
  auto backupRuns = s.backups->HoldRuns();  // the run locks a dump or restic run holds
  ASSERT_TRUE(backupRuns);
  auto out = s.tx->Run(s.name);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), util::ErrorKind::Conflict);
  EXPECT_EQ(out.error().text(), backup::kAlreadyInProgress);
  EXPECT_EQ(s.imageOf(s.appRef), s.v1);  // not even pulled
  EXPECT_FALSE(fs::exists(s.cfg.Paths.DBDumpDir + "/pre-update/" + s.name));
  // The locks are still held here, so an unknown stack must be reported as such before the backup
  // conflict is.
  EXPECT_EQ(s.tx->Run("nope").error().kind(), util::ErrorKind::NotFound);
}

// A v2 that holds: it runs, the pre-update dump is gone, the snapshot is kept.
TEST(UpdateTransactionEngine, GoodVersionHoldsAndItsDumpsGo) {
  NORVAK_REQUIRE_ENGINE();
  UpdateStack s(true, true);
  ASSERT_NO_FATAL_FAILURE(s.start());
  ASSERT_NO_FATAL_FAILURE(s.push(kSleep));
  const std::string dbID = s.field(s.container("db"), "{{.Id}}");
  auto out = s.tx->Run(s.name);
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_TRUE(out->ok()) << out->Error->text() << "\n" << s.sink->Text();
  EXPECT_EQ(out->Outcome, kUpdateHeld);
  EXPECT_EQ(s.field(s.container("app"), "{{.Image}}"), s.v2);
  EXPECT_EQ(s.field(s.container("db"), "{{.Id}}"), dbID);  // its image did not change
  EXPECT_FALSE(fs::exists(s.cfg.Paths.DBDumpDir + "/pre-update/" + s.name));
  EXPECT_TRUE(s.sink->Contains("[INFO] pre-update dump of " + s.container("db")));
  ASSERT_EQ(out->SafetySnapshot.size(), 8u) << s.sink->Text();
  auto snaps = s.restic->ListSnapshots(0);
  ASSERT_TRUE(snaps) << snaps.error().text();
  ASSERT_EQ(snaps->size(), 1u);
  EXPECT_EQ((*snaps)[0].ID, out->SafetySnapshot);
  // Further tags are allowed; these two mark the snapshot's purpose and its stack.
  EXPECT_THAT((*snaps)[0].Tags, ::testing::IsSupersetOf({std::string("pre-update"), s.name}));
  EXPECT_EQ(s.told, std::vector<std::string>{"updated"});
  // Starts as false so that a missing app entry fails the test too. The loop relies on Before and
  // After listing the services in the same order.
  bool appChanged = false;
  for (size_t i = 0; i < out->Before.size(); ++i)
    if (out->Before[i].Service == "app") appChanged = out->Before[i].ImageID == s.v1 && out->After[i].ImageID == s.v2;
  EXPECT_TRUE(appChanged);
}

// A v2 that writes a migration row into PostgreSQL and then fails: after the
// roll-back the rows are exactly as before the update.
TEST(UpdateTransactionEngine, MigrationOfAFailedVersionIsUndone) {
  NORVAK_REQUIRE_ENGINE();
  UpdateStack s(true);
  ASSERT_NO_FATAL_FAILURE(s.start());
  // The row is added after the database came up, so a database merely created afresh would lack it
  // and fail the comparison.
  s.sql("INSERT INTO notes (body) VALUES ('before the update')");
  const std::string before = s.sql("SELECT id, body FROM notes ORDER BY id");
  const std::string customers = s.sql("SELECT * FROM customers ORDER BY id");
  ASSERT_THAT(before, HasSubstr("before the update"));
  // Waits for the database, then adds a row and changes existing ones, so both kinds of change
  // have to be undone. Exit code 1 makes the engine restart the container, so the migration may
  // run several times before the watch ends it.
  ASSERT_NO_FATAL_FAILURE(s.push(
      R"(CMD ["/bin/sh", "-c", "until psql -h /run/postgresql -U norvak -d shop -c 'SELECT 1' >/dev/null 2>&1; do sleep 0.2; done; psql -h /run/postgresql -U norvak -d shop -c \"INSERT INTO notes (body) VALUES ('migrated'); UPDATE customers SET name = 'migrated'\"; exit 1"])"));
  auto out = s.tx->Run(s.name);
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_FALSE(out->ok());
  EXPECT_EQ(out->Outcome, kUpdateRolledBack) << s.sink->Text();
  EXPECT_TRUE(s.sink->Contains("[UPDATE] The postgres database of " + s.name + " loaded back")) << s.sink->Text();
  // The IDs are compared along with the text, so rows inserted anew under other numbers would not
  // pass.
  EXPECT_EQ(s.sql("SELECT id, body FROM notes ORDER BY id"), before);
  EXPECT_EQ(s.sql("SELECT * FROM customers ORDER BY id"), customers);
  EXPECT_EQ(s.field(s.container("app"), "{{.Image}}"), s.v1);
  EXPECT_EQ(s.field(s.container("app"), "{{.State.Status}}"), "running");
}

}  // namespace
}  // namespace norvak::updates
