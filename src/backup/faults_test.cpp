// Backup faults on the real restic (and, for the dumps and the drill, the real
// engine with the shared PostgreSQL and MariaDB containers of
// scripts/test-env.sh), with the pings going to a recorder on 127.0.0.1: a
// damaged repository fails the drill, stale locks are cleared before every step
// while a live one fails the run, a write-protected repository is browsed and
// restored, and a shutdown in each phase of a run is no failure.

#include <sys/mount.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stop_token>
#include <thread>

#include <absl/time/civil_time.h>
#include <absl/time/time.h>
#include <gtest/gtest.h>

#include "backup/manager.h"
#include "engine/engine.h"
#include "monitor/pinger.h"
#include "scheduler/scheduler.h"
#include "testing/engine.h"
#include "testing/fake_runner.h"
#include "testing/ping_server.h"
#include "testing/temp_dir.h"
#include "util/strings.h"

namespace norvak::backup {
namespace {

namespace fs = std::filesystem;

#define REQUIRE_RESTIC()                                                           \
  do {                                                                             \
    if (!util::LookPath("restic")) {                                               \
      const char* ci = std::getenv("CI");                                          \
      if (ci && std::string(ci) == "true") FAIL() << "restic not installed";       \
      GTEST_SKIP() << "restic not installed (scripts/install-deps.sh)";            \
    }                                                                              \
  } while (0)

std::string pgContainer() { return testing::EnvOr("NORVAK_TEST_PG_CONTAINER", "norvak-test-shared-postgres"); }
std::string mariaContainer() {
  return testing::EnvOr("NORVAK_TEST_MARIADB_CONTAINER", "norvak-test-shared-mariadb");
}

bool databasesRunning() {
  if (!testing::EngineAvailable()) return false;
  util::SystemRunner r;
  return engine::IsRunning(r, pgContainer()) && engine::IsRunning(r, mariaContainer());
}

#define REQUIRE_DATABASES()                                                                  \
  do {                                                                                       \
    NORVAK_REQUIRE_ENGINE();                                                                 \
    if (!databasesRunning()) {                                                               \
      const char* ci = std::getenv("CI");                                                    \
      if (ci && std::string(ci) == "true") FAIL() << "database test containers not running"; \
      GTEST_SKIP() << "database test containers not running (scripts/test-env.sh start)";    \
    }                                                                                        \
  } while (0)

util::TimePoint budapest(int y, int mo, int d, int h, int mi) {
  return absl::ToChronoTime(absl::FromCivil(absl::CivilMinute(y, mo, d, h, mi), scheduler::Zone()));
}

void writeNoise(const fs::path& p, size_t bytes) {
  std::mt19937_64 gen(std::random_device{}());
  std::string data(bytes, '\0');
  for (size_t i = 0; i + 8 <= bytes; i += 8) {
    uint64_t v = gen();
    std::memcpy(&data[i], &v, 8);
  }
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Runs the real program, and once a command that `matches` is started, asks the
// run's context to stop as soon as `ready` holds (or the command has ended).
class StoppingRunner : public util::Runner {
 public:
  StoppingRunner(std::stop_source& stop, std::function<bool(const util::Command&)> matches,
                 std::function<bool()> ready)
      : stop_(stop), matches_(std::move(matches)), ready_(std::move(ready)) {}
  util::ProcessResult Run(const util::Command& c) override {
    if (fired_ || !matches_(c)) return real_.Run(c);
    fired_ = true;
    std::atomic<bool> done{false};
    std::thread watcher([&] {
      while (!done && !ready_()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      stop_.request_stop();
    });
    util::ProcessResult r = real_.Run(c);
    done = true;
    watcher.join();
    hit = r;
    return r;
  }
  std::optional<util::ProcessResult> hit;  // the run that was stopped

 private:
  util::SystemRunner real_;
  std::stop_source& stop_;
  std::function<bool(const util::Command&)> matches_;
  std::function<bool()> ready_;
  std::atomic<bool> fired_{false};
};

struct Faults : ::testing::Test {
  testing::TempDir tmp;
  config::Config cfg;
  std::shared_ptr<util::BufferSink> sink = std::make_shared<util::BufferSink>();
  util::Logger logger{sink, false};
  testing::PingServer server;
  std::unique_ptr<monitor::Pinger> pinger;
  std::unique_ptr<ResticManager> restic;
  util::TimePoint clock = budapest(2026, 12, 21, 3, 0);  // a Monday
  std::vector<std::string> mounts;                        // unmounted at the end

  void SetUp() override {
    cfg.Customer.ID = "c-9";
    cfg.Backup.Enabled = true;
    cfg.Backup.ResticRepo = tmp.str() + "/repo";
    cfg.Backup.ResticPasswordFile = tmp.str() + "/data/restic-password";
    cfg.Backup.PruneSchedule = "weekly";
    cfg.Backup.Retention = {7, 4, 6};
    cfg.Paths.DataDir = tmp.str() + "/data";
    cfg.Paths.StacksDir = tmp.str() + "/stacks";
    cfg.Paths.DBDumpDir = tmp.str() + "/dumps";
    cfg.Monitoring.PingUUIDs.DBDump = "uuid-dump";
    cfg.Monitoring.PingUUIDs.Backup = "uuid-backup";
    cfg.Monitoring.PingUUIDs.RestoreDrill = "uuid-drill";
    fs::create_directories(cfg.Paths.StacksDir);
    std::ofstream(cfg.Paths.StacksDir + "/compose.yml") << "services: {}\n";
    pinger = std::make_unique<monitor::Pinger>(server.BaseURL(), logger, true);
    restic = std::make_unique<ResticManager>(cfg, logger);
  }
  void TearDown() override {
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }
  std::unique_ptr<Manager> manager(std::shared_ptr<util::Runner> engineRunner = nullptr) {
    ManagerOptions opts;
    opts.runner = engineRunner ? engineRunner : std::make_shared<util::SystemRunner>();
    opts.now = [this] { return clock; };
    return std::make_unique<Manager>(cfg, *restic, logger, *pinger, opts);
  }
  std::vector<std::string> pingPaths() const {
    std::vector<std::string> out;
    for (const auto& r : server.Requests()) out.push_back(r.path);
    return out;
  }
  std::string lastPingBody(const std::string& path) const {
    std::string body;
    for (const auto& r : server.Requests())
      if (r.path == path) body = r.body;
    return body;
  }
  bool anyFailPing() const {
    for (const auto& p : pingPaths())
      if (p.ends_with("/fail")) return true;
    return false;
  }
  // restic's locks: files named by their ID (a "-tmp-" file is one being written,
  // or left half-written by a killed restic; restic ignores those).
  size_t lockCount() const {
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::directory_iterator(cfg.Backup.ResticRepo + "/locks", ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
      n += it->path().filename().string().find("-tmp-") == std::string::npos;
    return n;
  }
  size_t packCount() const {
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::recursive_directory_iterator(cfg.Backup.ResticRepo + "/data", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      n += it->is_regular_file(ec);
    return n;
  }
  // One restic command on the repository, as the controller prepares it.
  util::ProcessResult resticRun(const std::vector<std::string>& args, const std::string& stdoutFile = {}) {
    util::Command c = restic->command({}, args);
    c.stdoutFile = stdoutFile;
    return util::SystemRunner().Run(c);
  }
  // A lock that a restic killed with SIGKILL leaves behind: a backup of a large
  // file, killed as soon as its lock exists. wrap: a program and arguments that
  // run restic another way (another host name).
  void leaveLockOfKilledRestic(std::vector<std::string> wrap = {}) {
    writeNoise(tmp.path() / "big" / "noise.bin", 64 << 20);
    util::Command c = restic->command({}, {"backup", (tmp.path() / "big").string()});
    if (!wrap.empty()) {
      std::vector<std::string> args(wrap.begin() + 1, wrap.end());
      args.push_back(c.program);
      args.insert(args.end(), c.args.begin(), c.args.end());
      c.program = wrap[0];
      c.args = args;
    }
    c.stopSignal = 0;  // SIGKILL at once, as before
    std::stop_source stop;
    c.ctx.stop = stop.get_token();
    std::atomic<bool> done{false};
    const size_t before = packCount();
    std::thread watcher([&] {
      // Under way: its lock is written and it has stored data.
      while (!done && !(lockCount() > 0 && packCount() > before)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      stop.request_stop();
    });
    auto r = util::SystemRunner().Run(c);
    done = true;
    watcher.join();
    ASSERT_EQ(r.signal, SIGKILL) << r.err;
    ASSERT_EQ(lockCount(), 1u);
    fs::remove_all(tmp.path() / "big");
  }
};

// The drill loads the newest snapshot's copies of the dumps (the local files
// may be gone); a repository that cannot give a dump back fails the drill with
// restic's own words, and the failure ping says so.
TEST_F(Faults, DrillLoadsTheRepositorysCopyAndFailsOnADamagedRepository) {
  REQUIRE_RESTIC();
  REQUIRE_DATABASES();
  auto mgr = manager();
  ASSERT_TRUE(mgr->RunDBDumps({})) << sink->Text();
  ASSERT_TRUE(mgr->RunBackup({})) << sink->Text();
  const auto dumps = mgr->GetStatus().first->Results;
  ASSERT_GE(dumps.size(), 2u);
  for (const auto& d : dumps) fs::remove(d.FilePath);

  ASSERT_TRUE(mgr->RunRestoreDrill({})) << sink->Text();
  auto drill = mgr->GetDrillStatus();
  ASSERT_TRUE(drill && drill->Success);
  for (const auto& r : drill->Results) EXPECT_GT(r.TableCount, 0) << r.FileName;
  EXPECT_EQ(pingPaths().back(), "/ping/uuid-drill");
  EXPECT_FALSE(fs::exists(tmp.path() / "data" / "restore-drill")) << "scratch files left";

  // Every pack file overwritten with zeros (its size kept): nothing in it
  // decrypts any more.
  for (auto& e : fs::recursive_directory_iterator(cfg.Backup.ResticRepo + "/data")) {
    if (!e.is_regular_file()) continue;
    fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add);
    std::fstream f(e.path(), std::ios::in | std::ios::out | std::ios::binary);
    f << std::string(e.file_size(), '\0');
  }
  auto st = mgr->RunRestoreDrill({});
  ASSERT_FALSE(st);
  drill = mgr->GetDrillStatus();
  ASSERT_TRUE(drill);
  EXPECT_FALSE(drill->Success);
  for (const auto& r : drill->Results) {
    EXPECT_FALSE(r.OK);
    EXPECT_TRUE(r.Error.starts_with("the repository cannot give the dump back: restic dump of ")) << r.Error;
    EXPECT_NE(r.Error.find(" failed: exit status "), std::string::npos) << r.Error;
    ASSERT_NE(r.Error.find(" — "), std::string::npos) << r.Error;
    EXPECT_FALSE(util::TrimSpace(r.Error.substr(r.Error.find(" — ") + 5)).empty()) << r.Error;  // restic's line
  }
  EXPECT_EQ(pingPaths().back(), "/ping/uuid-drill/fail");
  EXPECT_NE(lastPingBody("/ping/uuid-drill/fail").find("FAIL "), std::string::npos);
  std::cout << "[ drill reason ] " << drill->Results[0].Error << "\n";
}

// A lock left by a killed restic blocks every exclusive step until "restic
// unlock"; the run removes it first and succeeds. A restic stopped with SIGINT
// removes its own lock. A live lock (another host's, fresh) is not stale: the
// step it blocks fails the run with restic's reason, never an OK ping.
TEST_F(Faults, StaleLocksAreClearedAndALiveLockFailsTheRun) {
  REQUIRE_RESTIC();
  ASSERT_TRUE(restic->EnsureInitialized());
  leaveLockOfKilledRestic();
  if (HasFatalFailure()) return;
  auto blocked = resticRun({"check"});
  ASSERT_FALSE(blocked.ok());
  EXPECT_NE(blocked.err.find("locked"), std::string::npos) << blocked.err;

  clock = budapest(2026, 12, 27, 3, 0);  // Sunday: backup, prune and check
  auto mgr = manager(std::make_shared<testing::FakeRunner>());
  ASSERT_TRUE(mgr->RunBackup({})) << sink->Text();
  EXPECT_EQ(lockCount(), 0u);
  EXPECT_EQ(pingPaths().back(), "/ping/uuid-backup");
  EXPECT_TRUE(mgr->GetFullStatus({}, {}).LastCheckOK);

  // SIGINT: restic removes its lock (once it is under way).
  writeNoise(tmp.path() / "stacks" / "noise.bin", 96 << 20);
  std::stop_source stop;
  util::Context ctx{stop.get_token(), std::nullopt};
  std::atomic<bool> done{false};
  const size_t packsBefore = packCount();
  std::thread watcher([&] {
    // Under way: the lock exists and restic has written new data.
    while (!done && !(lockCount() > 0 && packCount() > packsBefore)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop.request_stop();
  });
  auto snap = restic->Snapshot({cfg.Paths.StacksDir}, {"norvak"}, ctx);
  done = true;
  watcher.join();
  ASSERT_FALSE(snap);
  EXPECT_EQ(lockCount(), 0u) << snap.error().text();
  fs::remove(tmp.path() / "stacks" / "noise.bin");

  // A fresh lock of a restic on another host.
  if (!util::LookPath("unshare") || !util::SystemRunner().Run({"unshare", {"-r", "-u", "true"}}).ok()) {
    std::cout << "[ skipped ] a live lock: needs unshare with user and UTS namespaces\n";
    return;
  }
  leaveLockOfKilledRestic({"unshare", "-r", "-u", "sh", "-c", "hostname norvak-other-host && exec \"$@\"", "sh"});
  if (HasFatalFailure()) return;
  auto st = mgr->RunBackup({});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("locked"), std::string::npos) << st.error().text();
  EXPECT_EQ(pingPaths().back(), "/ping/uuid-backup/fail");
  EXPECT_EQ(lastPingBody("/ping/uuid-backup/fail"), "Backup failed: " + st.error().text());
  EXPECT_FALSE(mgr->GetStatus().second->Success);
  EXPECT_EQ(mgr->GetStatus().second->Error, st.error().text());
  std::cout << "[ live lock reason ] " << st.error().text() << "\n";
}

// Write-protected media: snapshots, ls, stats, dump and restore work without a
// lock; a backup fails with restic's own reason and no unlock attempt.
TEST_F(Faults, ReadOnlyRepositoryIsBrowsedAndRestored) {
  REQUIRE_RESTIC();
  ASSERT_TRUE(restic->EnsureInitialized());
  std::ofstream(cfg.Paths.StacksDir + "/notes.txt") << "kept\n";
  auto snap = restic->Snapshot({cfg.Paths.StacksDir}, {"norvak"});
  ASSERT_TRUE(snap) << snap.error().text();

  // A read-only bind mount over the repository: with mount rights directly,
  // otherwise restic runs inside a user and mount namespace that has it.
  const std::string repo = cfg.Backup.ResticRepo;
  if (::mount(repo.c_str(), repo.c_str(), nullptr, MS_BIND, nullptr) == 0) {
    mounts.push_back(repo);
    ASSERT_EQ(::mount(nullptr, repo.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0) << errno;
    EXPECT_FALSE(std::ofstream(repo + "/probe"));
  } else {
    const fs::path wrapper = tmp.path() / "restic-ro";
    std::ofstream(wrapper) << "#!/bin/sh\nexec unshare -r -m sh -c 'mount --bind \"$0\" \"$0\" && mount -o "
                              "remount,bind,ro \"$0\" && exec restic \"$@\"' \""
                           << repo << "\" \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    if (!util::SystemRunner().Run({wrapper.string(), {"version"}}).ok())
      GTEST_SKIP() << "no way to make a read-only mount here (needs mount rights or user namespaces)";
    restic = std::make_unique<ResticManager>(cfg, logger, ResticOptions{wrapper.string(), nullptr});
  }

  auto list = restic->ListSnapshots(0);
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 1u);
  const std::string id = list->front().ID;
  RepoStats stats = restic->Stats();
  EXPECT_FALSE(stats.TotalSize.empty());
  EXPECT_FALSE(stats.DiskSize.empty());
  EXPECT_EQ(stats.SnapshotCount, 1);
  auto ls = resticRun({"ls", id});
  EXPECT_TRUE(ls.ok()) << ls.err;
  EXPECT_NE(ls.out.find("notes.txt"), std::string::npos);
  const std::string out = tmp.str() + "/notes.out";
  ASSERT_TRUE(restic->Dump(id, cfg.Paths.StacksDir + "/notes.txt", out));
  EXPECT_EQ(testing::ReadAll(out), "kept\n");
  auto restored = resticRun({"restore", id, "--target", tmp.str() + "/restored"});
  EXPECT_TRUE(restored.ok()) << restored.err;
  EXPECT_EQ(testing::ReadAll(tmp.str() + "/restored" + cfg.Paths.StacksDir + "/notes.txt"), "kept\n");

  auto mgr = manager(std::make_shared<testing::FakeRunner>());
  auto st = mgr->RunBackup({});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("read-only file system"), std::string::npos) << st.error().text();
  EXPECT_FALSE(sink->Contains("attempting unlock"));
  EXPECT_EQ(pingPaths().back(), "/ping/uuid-backup/fail");
  EXPECT_EQ(mgr->GetStatus().second->Error, st.error().text());
  std::cout << "[ read-only reason ] " << st.error().text() << "\n";
}

// A shutdown during each phase of a manual run (a dump, the restic backup, the
// prune, the check): "backup run cancelled by shutdown", no failure ping, the
// status says cancelled, and the next run works (no lock left in the way).
TEST_F(Faults, ShutdownDuringEachPhaseIsNoFailure) {
  REQUIRE_RESTIC();
  REQUIRE_DATABASES();
  struct Case {
    const char* phase;
    bool engine;  // the phase's command goes to the engine (else restic)
    std::function<bool(const util::Command&)> matches;
  };
  const Case cases[] = {
      {"dump", true,
       [](const util::Command& c) {
         return std::find(c.args.begin(), c.args.end(), "pg_dump") != c.args.end() ||
                std::find(c.args.begin(), c.args.end(), "mariadb-dump") != c.args.end();
       }},
      {"restic backup", false, [](const util::Command& c) { return c.args[0] == "backup"; }},
      {"prune", false, [](const util::Command& c) { return c.args[0] == "forget"; }},
      {"check", false, [](const util::Command& c) { return c.args[0] == "check"; }},
  };
  clock = budapest(2026, 12, 27, 3, 0);  // Sunday: the run prunes and checks
  writeNoise(tmp.path() / "stacks" / "noise.bin", 32 << 20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    sink->Clear();
    std::stop_source stop;
    const size_t pingsBefore = server.Requests().size();
    auto dumpStarted = [&] {
      std::error_code ec;
      for (auto it = fs::directory_iterator(cfg.Paths.DBDumpDir, ec); !ec && it != fs::directory_iterator();
           it.increment(ec))
        if (it->path().extension() == ".tmp" && it->file_size(ec) > 0) return true;
      return false;
    };
    auto stopping = std::make_shared<StoppingRunner>(stop, c.matches, c.engine ? std::function<bool()>(dumpStarted)
                                                                                : [&] { return lockCount() > 0; });
    restic = std::make_unique<ResticManager>(cfg, logger, ResticOptions{"restic", c.engine ? nullptr : stopping});
    ManagerOptions opts;
    opts.runner = c.engine ? std::static_pointer_cast<util::Runner>(stopping) : std::make_shared<util::SystemRunner>();
    opts.now = [this] { return clock; };
    Manager mgr(cfg, *restic, logger, *pinger, opts);
    util::Context ctx{stop.get_token(), std::nullopt};
    auto st = mgr.RunFullBackup(ctx);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), kCancelledByShutdown);
    ASSERT_TRUE(stopping->hit) << "the phase never ran";
    EXPECT_TRUE(sink->Contains("backup run cancelled by shutdown")) << sink->Text();
    auto reqs = server.Requests();
    for (size_t i = pingsBefore; i < reqs.size(); ++i) EXPECT_FALSE(reqs[i].path.ends_with("/fail")) << reqs[i].body;
    auto [dump, backup] = mgr.GetStatus();
    if (c.engine) {
      ASSERT_TRUE(dump);
      EXPECT_TRUE(dump->Cancelled);
    } else {
      ASSERT_TRUE(backup);
      EXPECT_TRUE(backup->Cancelled);
      EXPECT_EQ(backup->Error, "");
    }
    std::cout << "[ " << c.phase << " ] stopped: " << stopping->hit->errorText() << ", locks left " << lockCount()
              << "\n";

    // The next run (no shutdown) works and says so.
    restic = std::make_unique<ResticManager>(cfg, logger);
    Manager next(cfg, *restic, logger, *pinger, ManagerOptions{std::make_shared<util::SystemRunner>(), [this] { return clock; }});
    ASSERT_TRUE(next.RunFullBackup({})) << sink->Text();
    EXPECT_EQ(pingPaths().back(), "/ping/uuid-backup");
    EXPECT_EQ(lockCount(), 0u);
  }
}

}  // namespace
}  // namespace norvak::backup
