// The restic driver against the real restic program on temporary repositories,
// plus a recording runner for argument lists, output cuts and parsing.

#include "backup/restic.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "testing/fake_runner.h"
#include "testing/temp_dir.h"

namespace norvak::backup {
namespace {

namespace fs = std::filesystem;
using testing::FakeRunner;

// Skips without restic; under CI a missing restic fails instead.
#define REQUIRE_RESTIC()                                                         \
  do {                                                                           \
    if (!util::LookPath("restic")) {                                             \
      const char* ci = std::getenv("CI");                                        \
      if (ci && std::string(ci) == "true") FAIL() << "restic not installed";     \
      GTEST_SKIP() << "restic not installed (scripts/install-deps.sh)";          \
    }                                                                            \
  } while (0)

// The real runner, recording the argument lists it ran.
class RecordingRunner : public util::Runner {
 public:
  // Records the arguments before the process starts, so a run that fails or is refused counts like
  // one that succeeds.
  util::ProcessResult Run(const util::Command& c) override {
    {
      // The inner block releases the mutex before the process starts. Held across Run, it would
      // block Count and any second command for as long as restic works.
      std::lock_guard lock(mu_);
      calls_.push_back(c.args);
    }
    return real_.Run(c);
  }
  // Matches the first argument, which is the subcommand because ResticManager puts no option
  // before it. An empty list is ruled out before a[0] is read. The count covers the runner's whole
  // life, so a test that wants one step's runs takes the difference of two counts.
  int Count(std::string_view first) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(calls_.begin(), calls_.end(),
                                          [&](const auto& a) { return !a.empty() && a[0] == first; }));
  }

 private:
  util::SystemRunner real_;
  // Mutable, because the const Count has to lock it too.
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> calls_;
};

// One manager on its own temporary directory, with its log lines captured in sink and its commands
// in runner; both are shared pointers, so the test can read what the manager wrote. The member
// order matters: logger is built from sink, and the manager keeps a reference to logger, so restic
// is declared last and is destroyed first.
struct Fixture {
  testing::TempDir tmp;
  config::Config cfg;
  std::shared_ptr<util::BufferSink> sink = std::make_shared<util::BufferSink>();
  util::Logger logger{sink, false};
  std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
  std::unique_ptr<ResticManager> restic;

  // The manager is made at the end, once cfg holds the paths it is to use. Nothing is written
  // here: the "secret", "data" and "repo" directories do not exist yet, so the first
  // EnsureInitialized has to create them.
  Fixture() {
    cfg.Customer.ID = "c-42";
    cfg.Backup.ResticRepo = tmp.str() + "/repo";
    cfg.Backup.ResticPasswordFile = tmp.str() + "/secret/restic-password";
    cfg.Paths.DataDir = tmp.str() + "/data";
    cfg.Backup.Retention = {7, 4, 6};
    restic = std::make_unique<ResticManager>(cfg, logger, ResticOptions{"restic", runner});
  }
  // Runs restic with the manager's environment and "--no-lock" rule but through a separate runner,
  // so these commands do not show up in the counts of f.runner.
  util::ProcessResult resticCmd(const std::vector<std::string>& args) {
    util::SystemRunner r;
    return r.Run(restic->command({}, args));
  }
};

std::string contentOf(const fs::path& p) { return testing::ReadAll(p); }

TEST(Restic, FirstRunCreatesPasswordAndRepositoryThenReuses) {
  REQUIRE_RESTIC();
  Fixture f;
  ASSERT_TRUE(f.restic->EnsureInitialized()) << f.sink->Text();
  struct stat st;
  ASSERT_EQ(::stat(f.cfg.Backup.ResticPasswordFile.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits, so
  // the comparison is exact: one extra bit fails it.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((f.tmp.path() / "secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((f.tmp.path() / "data/restic-cache").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const std::string pw = contentOf(f.cfg.Backup.ResticPasswordFile);
  // 32 bytes are ten groups of three and a rest of two. Base64 turns them into eleven groups of
  // four characters, 44 in all, and the last group ends in a single '='. A line end in the file
  // would make it 45.
  ASSERT_EQ(pw.size(), 44u);
  EXPECT_EQ(pw.back(), '=');
  EXPECT_EQ(pw.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_="), std::string::npos);
  EXPECT_TRUE(fs::exists(f.tmp.path() / "repo/config"));
  // The captured log must not hold the password anywhere, although the lines checked next announce
  // that it was made and where it is.
  EXPECT_FALSE(f.sink->Contains(pw));
  EXPECT_TRUE(f.sink->Contains("[INFO] Generated new restic repository password at " + f.cfg.Backup.ResticPasswordFile));
  EXPECT_TRUE(f.sink->Contains("[WARN] Save this password externally — losing it means losing access to ALL backups"));
  EXPECT_TRUE(f.sink->Contains("[INFO] Initializing restic repository at " + f.cfg.Backup.ResticRepo));
  EXPECT_TRUE(f.sink->Contains("[INFO] Restic repository initialized successfully"));
  EXPECT_EQ(f.runner->Count("init"), 1);

  // Emptied so that the "already initialized" line below can come from the second call alone. The
  // init count is not reset: it stays at 1 when the second call starts no init.
  f.sink->Clear();
  ASSERT_TRUE(f.restic->EnsureInitialized());
  EXPECT_EQ(f.runner->Count("init"), 1);
  EXPECT_EQ(contentOf(f.cfg.Backup.ResticPasswordFile), pw);
  EXPECT_TRUE(f.sink->Contains("[INFO] Restic repo already initialized at " + f.cfg.Backup.ResticRepo));

  // Two managers never draw the same password.
  Fixture g;
  // Called directly, without EnsureInitialized, so it must create the missing "secret" directory
  // itself.
  ASSERT_TRUE(g.restic->generatePassword());
  EXPECT_NE(contentOf(g.cfg.Backup.ResticPasswordFile), pw);
  // And an existing file is never replaced.
  EXPECT_FALSE(g.restic->generatePassword());
}

// What marks a repository is its "config" file, not its directory. An empty directory, such as a
// freshly mounted disk, must still be initialised and not be taken for a finished repository.
TEST(Restic, RepositoryDirectoryWithoutConfigIsInitialisedInPlace) {
  REQUIRE_RESTIC();
  Fixture f;
  fs::create_directories(f.tmp.path() / "repo");
  ASSERT_TRUE(f.restic->EnsureInitialized()) << f.sink->Text();
  EXPECT_TRUE(fs::exists(f.tmp.path() / "repo/config"));
}

// Follows files through the whole cycle: two backups with one change between them, the listing,
// the statistics and a restore of the older state, compared byte for byte.
TEST(Restic, SnapshotListStatsAndRestoreByteForByte) {
  REQUIRE_RESTIC();
  Fixture f;
  ASSERT_TRUE(f.restic->EnsureInitialized());
  auto stacks = f.tmp.path() / "stacks";
  auto dumps = f.tmp.path() / "dumps";
  f.tmp.Write("stacks/wiki/docker-compose.yml", "services:\n  app:\n    image: wiki:1\n");
  f.tmp.Write("stacks/wiki/.norvak.yml", "name: wiki\n");
  std::string binary(300000, '\0');
  // Gives the byte values 0 to 250 in a pattern that repeats every 251 bytes: i = 0 gives 0, i = 1
  // gives 7919 % 251 = 138. Zero bytes, line ends and bytes above 127 all occur, so any treatment
  // of the dump as text would show after the restore.
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>((i * 7919) % 251);
  f.tmp.Write("dumps/wiki-mariadb.sql", binary);

  // The missing path stands between two existing ones, so the test also shows that skipping it
  // does not lose the path after it.
  auto snap = f.restic->Snapshot({stacks.string(), (f.tmp.path() / "missing").string(), dumps.string()},
                                 {"norvak", "c-42"});
  ASSERT_TRUE(snap) << snap.error().text();
  EXPECT_FALSE(snap->SnapshotID.empty());
  // Two files under stacks and the one dump; directories do not count.
  EXPECT_EQ(snap->FilesNew, 3);
  EXPECT_EQ(snap->FilesChanged, 0);
  EXPECT_FALSE(snap->DataAdded.empty());
  EXPECT_GT(snap->Duration.count(), 0);
  EXPECT_TRUE(f.sink->Contains("[WARN] Backup path does not exist, skipping: " + (f.tmp.path() / "missing").string()));

  // The new text is also longer than the old one, so the change shows in the size and does not
  // depend on how fine the file times are.
  f.tmp.Write("stacks/wiki/.norvak.yml", "name: wiki\nversion: 2\n");
  auto second = f.restic->Snapshot({stacks.string(), dumps.string()}, {"norvak", "c-42"});
  ASSERT_TRUE(second);
  // The first run dropped the missing path, so both snapshots have the same host and the same
  // paths. Restic finds its parent snapshot by these, and compared with it one file has changed
  // and none is new. Without a parent all three would count as new.
  EXPECT_EQ(second->FilesNew, 0);
  EXPECT_EQ(second->FilesChanged, 1);

  auto list = f.restic->ListSnapshots(0);
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  // Compared as a prefix because the list gives the short ID, while the summary may give a longer
  // form of the same one.
  EXPECT_TRUE(second->SnapshotID.starts_with((*list)[0].ID));  // newest first
  EXPECT_EQ((*list)[0].Tags, (std::vector<std::string>{"norvak", "c-42"}));
  EXPECT_EQ((*list)[0].Paths.size(), 2u);
  EXPECT_GE((*list)[0].Time, (*list)[1].Time);
  EXPECT_LT(util::Clock::now() - (*list)[0].Time, std::chrono::minutes(5));
  auto one = f.restic->ListSnapshots(1);
  ASSERT_TRUE(one);
  // The limit applies after the order is turned to newest first.
  EXPECT_EQ(one->size(), 1u);

  // Host is the customer ID.
  auto hosts = f.resticCmd({"snapshots", "--json", "--host", "c-42"});
  ASSERT_TRUE(hosts.ok());
  // Both snapshots pass restic's own host filter, which shows that the customer ID was stored as
  // the host and not the machine's name.
  EXPECT_EQ(parseSnapshots(hosts.out)->size(), 2u);

  // The count comes with the statistics themselves: no listing of the snapshots.
  const int statsBefore = f.runner->Count("stats"), listsBefore = f.runner->Count("snapshots");
  RepoStats stats = f.restic->Stats();
  EXPECT_FALSE(stats.TotalSize.empty());
  EXPECT_FALSE(stats.DiskSize.empty());
  EXPECT_EQ(stats.SnapshotCount, 2);
  // One run gives the restored size and one, with "--mode raw-data", the space on disk.
  EXPECT_EQ(f.runner->Count("stats") - statsBefore, 2);
  EXPECT_EQ(f.runner->Count("snapshots") - listsBefore, 0);

  // What a backup is for: the files come back as they were.
  auto target = f.tmp.path() / "restore";
  // Index 1 is the older snapshot, taken before .norvak.yml was changed. The restore must
  // therefore bring back the text without the version line, though the source now has it.
  auto restored = f.resticCmd({"restore", (*list)[1].ID, "--target", target.string()});
  ASSERT_TRUE(restored.ok()) << restored.err;
  // Restic rebuilds the full source path below the target. relative_path() removes the leading
  // slash; without that, operator/ would discard target and the test would compare the source file
  // with itself.
  EXPECT_EQ(contentOf(target / dumps.relative_path() / "wiki-mariadb.sql"), binary);
  EXPECT_EQ(contentOf(target / stacks.relative_path() / "wiki/.norvak.yml"), "name: wiki\n");
  EXPECT_EQ(contentOf(target / stacks.relative_path() / "wiki/docker-compose.yml"),
            "services:\n  app:\n    image: wiki:1\n");
}

TEST(Restic, PruneAndCheckOnARealRepository) {
  REQUIRE_RESTIC();
  Fixture f;
  ASSERT_TRUE(f.restic->EnsureInitialized());
  f.tmp.Write("stacks/a", "1");
  for (int i = 0; i < 3; ++i) {
    // Writes "0", "1" and "2" in turn, so each snapshot holds other content and the prune has
    // unused data to remove.
    f.tmp.Write("stacks/a", std::to_string(i));
    ASSERT_TRUE(f.restic->Snapshot({(f.tmp.path() / "stacks").string()}, {"norvak"}));
  }
  // Keeps one daily snapshot and no weekly or monthly ones. Of the three, the newest remains, even
  // when midnight passes between the backups, since one day is kept either way.
  ASSERT_TRUE(f.restic->Prune({1, 0, 0})) << f.sink->Text();
  EXPECT_TRUE(f.sink->Contains("[INFO] Restic prune completed"));
  EXPECT_EQ(f.restic->ListSnapshots(0)->size(), 1u);
  EXPECT_TRUE(f.restic->Check());

  // A damaged pack file: the check fails with restic's words, cut.
  for (auto& e : fs::recursive_directory_iterator(f.tmp.path() / "repo/index")) {
    if (!e.is_regular_file()) continue;
    // Restic stores repository files read-only, so without the write bit an ordinary user could
    // not open them for truncation and the damage would not happen.
    fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add);
    std::ofstream(e.path(), std::ios::trunc) << "garbage";
  }
  auto checked = f.restic->Check();
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().text().starts_with("restic check failed: exit status 1 — ")) << checked.error().text();
  // 203 is the 200 bytes kept of restic's output plus the three dots.
  EXPECT_LE(checked.error().text().size(), std::string("restic check failed: exit status 1 — ").size() + 203);
  RepoStats stats = f.restic->Stats();  // never fails; the snapshot list itself is intact
  EXPECT_EQ(stats.SnapshotCount, 1);
}

// Leaves a real stale lock behind by killing a restic that holds one, then expects the next backup
// to clear it and succeed without help.
TEST(Restic, StaleLockOfAKilledResticIsUnlockedOnceAndTheBackupRetried) {
  REQUIRE_RESTIC();
  Fixture f;
  ASSERT_TRUE(f.restic->EnsureInitialized());
  std::string big(32 << 20, '\0');
  // Sets the first byte of every 4096-byte page. The value wraps after 256 pages, so the content
  // repeats each MiB. The size matters more than the content: the check must still be reading when
  // the kill arrives.
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i / 4096);
  f.tmp.Write("stacks/big", big);
  ASSERT_TRUE(f.restic->Snapshot({(f.tmp.path() / "stacks").string()}, {"norvak"}));

  // A "check --read-data" holds the exclusive lock; it is killed once the lock
  // file is there, as a crash or a power cut would.
  util::Command cmd = f.restic->command({}, {"check", "--read-data"});
  // Forked by hand because the test needs the process ID for a SIGKILL. A stop through the
  // command's own settings starts with SIGINT, on which restic removes its lock, and no stale lock
  // would remain.
  pid_t pid = ::fork();
  if (pid == 0) {
    // execve wants arrays of pointers that end in a null pointer. They point into prog and cmd,
    // which stay alive in the child until the exec replaces it, and argv[0] is the program itself.
    std::vector<char*> argv;
    std::string prog = *util::LookPath("restic");
    argv.push_back(prog.data());
    for (auto& a : cmd.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : *cmd.env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execve(prog.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  bool locked = false;
  // Looks every millisecond, at most 5000 times, so a check that never locks ends the loop instead
  // of hanging the test.
  for (int i = 0; i < 5000 && !locked; ++i) {
    std::error_code ec;
    locked = fs::exists(f.tmp.path() / "repo/locks") && !fs::is_empty(f.tmp.path() / "repo/locks", ec);
    if (!locked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Once the lock file is complete (it is written after being created).
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The wait has also reaped the child, which matters: an unreaped process keeps its ID, and
  // restic could take the lock's owner for alive and leave the lock in place. A normal exit here
  // would mean that the check finished and removed its lock itself.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the check ended before it could be killed";
  // Checked after the kill and the wait, so a failing assertion does not leave the child running.
  ASSERT_TRUE(locked) << "the check never took its lock";

  f.sink->Clear();
  auto snap = f.restic->Snapshot({(f.tmp.path() / "stacks").string()}, {"norvak"});
  ASSERT_TRUE(snap) << snap.error().text();
  EXPECT_FALSE(snap->SnapshotID.empty());
  EXPECT_TRUE(f.sink->Contains("[WARN] Restic repo locked — attempting unlock"));
  // The killed check was started by fork, past the recording runner, so the counts here hold the
  // manager's commands alone.
  EXPECT_EQ(f.runner->Count("unlock"), 1);
  EXPECT_EQ(f.runner->Count("backup"), 3);  // the first, the refused one, the retry
}

// Does not need restic, so it also runs where none is installed. The null runner selects the
// process-wide real one, and the error text comes from a real attempt to start the program.
TEST(Restic, MissingProgramIsNamedAndStatsStayEmpty) {
  Fixture f;
  ResticManager missing(f.cfg, f.logger, ResticOptions{"restic-not-installed", nullptr});
  auto st = missing.EnsureInitialized();
  ASSERT_FALSE(st);
  // Nothing was started, so there is no output to quote and the text ends right after the dash.
  EXPECT_EQ(st.error().text(),
            "restic init failed: exec: \"restic-not-installed\": executable file not found in $PATH — ");
  f.tmp.Write("stacks/a", "1");
  auto snap = missing.Snapshot({(f.tmp.path() / "stacks").string()}, {"norvak"});
  ASSERT_FALSE(snap);
  EXPECT_TRUE(snap.error().text().starts_with("restic backup failed: exec: \"restic-not-installed\"")) << snap.error().text();
  RepoStats stats = missing.Stats();
  EXPECT_TRUE(stats.TotalSize.empty());
  EXPECT_EQ(stats.SnapshotCount, 0);
  EXPECT_FALSE(stats.LatestSnapshot);
  auto list = missing.ListSnapshots(20);
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().text().starts_with("restic snapshots failed: exec: \"restic-not-installed\""));
}

TEST(Restic, PasswordFileProblemsAreReported) {
  REQUIRE_RESTIC();
  Fixture f;
  ASSERT_TRUE(f.restic->EnsureInitialized());
  f.tmp.Write("stacks/a", "1");

  // Readable by others: restic still works, the operator is told how to fix it.
  ::chmod(f.cfg.Backup.ResticPasswordFile.c_str(), 0644);
  f.sink->Clear();
  // The wide mode gives a warning, not an error: EnsureInitialized still succeeds and the backup
  // after it works.
  ASSERT_TRUE(f.restic->EnsureInitialized());
  EXPECT_TRUE(f.sink->Contains("[WARN] Restic password file " + f.cfg.Backup.ResticPasswordFile +
                               " is readable by others (mode 0644); restrict it with: chmod 600 " +
                               f.cfg.Backup.ResticPasswordFile));
  ASSERT_TRUE(f.restic->Snapshot({(f.tmp.path() / "stacks").string()}, {"norvak"}));

  // Lost while the repository exists: a new password is made (the repository is
  // left alone), the warning says what to do, and the backups fail.
  fs::remove(f.cfg.Backup.ResticPasswordFile);
  f.sink->Clear();
  // Succeeds although the new password cannot open the old repository; the trouble shows in the
  // warning and then in the backup that fails below.
  ASSERT_TRUE(f.restic->EnsureInitialized());
  EXPECT_TRUE(f.sink->Contains("[WARN] Restic password file " + f.cfg.Backup.ResticPasswordFile +
                               " was missing while the repository at " + f.cfg.Backup.ResticRepo + " exists"));
  EXPECT_TRUE(f.sink->Contains("put back in its place"));
  // The one init is that of the first call. A second one here would mean that the existing
  // repository had been touched.
  EXPECT_EQ(f.runner->Count("init"), 1);
  auto snap = f.restic->Snapshot({(f.tmp.path() / "stacks").string()}, {"norvak"});
  ASSERT_FALSE(snap);
  EXPECT_TRUE(snap.error().text().starts_with("restic backup failed: exit status 1 — ")) << snap.error().text();
  // A wrong password is not a lock, so the failed backup leads to no unlock and no retry.
  EXPECT_EQ(f.runner->Count("unlock"), 0);
}

TEST(Restic, ArgumentsEnvironmentAndCuts) {
  Fixture f;
  auto fake = std::make_shared<FakeRunner>();
  ResticManager r(f.cfg, f.logger, ResticOptions{"restic", fake});
  f.tmp.Write("stacks/a", "1");
  f.tmp.Write("dumps/b", "1");
  const std::string stacks = (f.tmp.path() / "stacks").string(), dumps = (f.tmp.path() / "dumps").string();

  // Mixes a status line, a line that is not JSON and two summaries, the second between blanks. The
  // last summary must win: its 2048 bytes read "2.0 KB", while the first one's 12897484 would read
  // "12.3 MB".
  fake->SetHandler([](const util::Command&) {
    return FakeRunner::Ok(
        "{\"message_type\":\"status\",\"percent_done\":0.5}\nnot json\n"
        "{\"message_type\":\"summary\",\"files_new\":3,\"files_changed\":1,\"data_added\":12897484,"
        "\"snapshot_id\":\"first\"}\n  {\"message_type\":\"summary\",\"files_new\":5,\"files_changed\":2,"
        "\"data_added\":2048,\"snapshot_id\":\"5ac1f00d\"}  \n");
  });
  auto snap = r.Snapshot({stacks, dumps}, {"norvak", "c-42"});
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->SnapshotID, "5ac1f00d");
  EXPECT_EQ(snap->FilesNew, 5);
  EXPECT_EQ(snap->FilesChanged, 2);
  EXPECT_EQ(snap->DataAdded, "2.0 KB");
  auto calls = fake->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, "restic");
  // Each tag has a "--tag" of its own, and the paths come last in the order given.
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"backup", "--json", "--tag", "norvak", "--tag", "c-42", "--host",
                                                     "c-42", stacks, dumps}));
  ASSERT_TRUE(calls[0].env);
  const auto& env = *calls[0].env;
  ASSERT_GE(env.size(), 3u);
  // The three settings are checked at the very end of the environment, where they win over
  // variables of the same name inherited from the controller.
  EXPECT_EQ(env[env.size() - 3], "RESTIC_REPOSITORY=" + f.cfg.Backup.ResticRepo);
  EXPECT_EQ(env[env.size() - 2], "RESTIC_PASSWORD_FILE=" + f.cfg.Backup.ResticPasswordFile);
  EXPECT_EQ(env[env.size() - 1], "RESTIC_CACHE_DIR=" + f.cfg.Paths.DataDir + "/restic-cache");
  ASSERT_TRUE(calls[0].ctx.deadline);
  // The caller passed no deadline, so this one is the backup's own limit of 1800 seconds. The ten
  // seconds of slack cover the time since the call.
  EXPECT_GT(*calls[0].ctx.deadline - std::chrono::steady_clock::now(), std::chrono::seconds(1790));

  // No summary: empty result, no error.
  fake->SetHandler([](const util::Command&) { return FakeRunner::Ok("{\"message_type\":\"status\"}\n"); });
  snap = r.Snapshot({stacks}, {});
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->SnapshotID, "");
  EXPECT_EQ(snap->FilesNew, 0);

  // No path exists: restic is not run.
  fake->ClearCalls();
  snap = r.Snapshot({(f.tmp.path() / "x").string()}, {});
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().text(), "no backup paths exist");
  EXPECT_TRUE(fake->Calls().empty());

  // A lock in the output (either stream): one unlock, one retry, then the error.
  fake->SetHandler([](const util::Command&) {
    // Every command gets this answer, the unlock included. The three calls below thus show that
    // the retry is made even when the unlock itself fails, and that a second refusal ends the
    // attempts.
    return FakeRunner::Exit(1, "", "Fatal: unable to create lock in backend: repository is already locked by PID 1");
  });
  snap = r.Snapshot({stacks}, {});
  ASSERT_FALSE(snap);
  EXPECT_TRUE(snap.error().text().starts_with("restic backup failed after unlock: exit status 1 — Fatal: unable"));
  calls = fake->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"unlock"}));
  EXPECT_EQ(calls[2].args, calls[0].args);

  // restic's reason is its error line (standard error), not the progress on
  // standard output; a long one is cut to 200 bytes and "...".
  fake->SetHandler([](const util::Command&) { return FakeRunner::Exit(1, std::string(250, 'o'), std::string(250, 'e')); });
  auto pruned = r.Prune({7, 4, 6});
  ASSERT_FALSE(pruned);
  // Only the 'e' of standard error appears, cut from 250 to 200 bytes; the 'o' of standard output
  // must not.
  EXPECT_EQ(pruned.error().text(), "restic forget/prune failed: exit status 1 — " + std::string(200, 'e') + "...");
  EXPECT_EQ(fake->Calls().back().args,
            (std::vector<std::string>{"forget", "--keep-daily", "7", "--keep-weekly", "4", "--keep-monthly", "6",
                                      "--prune"}));
  // The edge of the cut: exactly 200 bytes stay whole and get no dots.
  EXPECT_EQ(cutOutput(std::string(200, 'x')), std::string(200, 'x'));
}

// The reason quoted in errors is restic's own error line, never its progress
// on standard output ("Applying Policy: ...").
TEST(Restic, ReasonIsResticsErrorLine) {
  // out and err are what the failed process printed, want is the exact reason. In the stack trace
  // case want is not one printed line: the closing "unable to create lock in backend" is joined
  // with the cause that stands above the trace. In the long case "Fatal: " takes 7 of the 200
  // bytes, which leaves 193 for the text.
  struct Case {
    const char* name;
    std::string out, err, want;
  } cases[] = {
      {"the Fatal line among others", "Applying Policy: keep 7 daily snapshots\n",
       "pack 1234: does not exist\nFatal: repository contains errors\n", "Fatal: repository contains errors"},
      {"an error with a stack trace",
       "", "Save(<lock/19>) returned error, retrying after 552ms: open /r/locks/19-tmp: read-only file system\n"
           "open /r/locks/19-tmp: read-only file system\ngithub.com/restic/restic/internal/backend/local.(*Local).Save\n"
           "\tinternal/backend/local/local.go:121\nruntime.goexit\n\truntime/asm_amd64.s:1594\n"
           "unable to create lock in backend\n",
       "unable to create lock in backend: open /r/locks/19-tmp: read-only file system"},
      {"a lock refusal and its hints", "",
       "unable to create lock in backend: repository is already locked by PID 8927 on other by root (UID 0, GID 0)\n"
       "lock was created at 2027-01-02 17:06:39 (490ms ago)\nstorage ID aa129009\n"
       "the `unlock` command can be used to remove stale locks\n",
       "unable to create lock in backend: repository is already locked by PID 8927 on other by root (UID 0, GID 0)"},
      {"no error words: the last line", "", "first\nsecond\n\n", "second"},
      {"a line that reads as an error", "", "cannot dump file: decrypting blob 12 failed\n\n",
       "cannot dump file: decrypting blob 12 failed"},
      {"nothing on standard error", "  something went wrong\n", "", "something went wrong"},
      {"a long line is cut", "", "Fatal: " + std::string(300, 'x'), "Fatal: " + std::string(193, 'x') + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    util::ProcessResult r = FakeRunner::Exit(1, c.out, c.err);
    EXPECT_EQ(resticReason(r), c.want);
  }
}

// Reading commands run without a lock (write-protected media, beside a backup);
// every restic run is stopped with SIGINT first.
TEST(Restic, ReadingCommandsTakeNoLockAndAllStopWithSIGINT) {
  // command() prepares a process without starting it, so this test needs neither restic nor a
  // repository.
  Fixture f;
  // Pairs of the arguments given and those expected. "--no-lock" goes directly after the
  // subcommand and before its other arguments; the commands that write or check stay as given.
  const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
      {{"snapshots", "--json"}, {"snapshots", "--no-lock", "--json"}},
      {{"ls", "--json", "abc"}, {"ls", "--no-lock", "--json", "abc"}},
      {{"stats", "--json"}, {"stats", "--no-lock", "--json"}},
      {{"restore", "abc", "--target", "/t"}, {"restore", "--no-lock", "abc", "--target", "/t"}},
      {{"dump", "abc", "/f"}, {"dump", "--no-lock", "abc", "/f"}},
      {{"backup", "--json", "/s"}, {"backup", "--json", "/s"}},
      {{"forget", "--prune"}, {"forget", "--prune"}},
      {{"check"}, {"check"}},
      {{"unlock"}, {"unlock"}},
  };
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(args[0]);
    util::Command c = f.restic->command({}, args);
    EXPECT_EQ(c.args, want);
    EXPECT_EQ(c.stopSignal, SIGINT);
    EXPECT_EQ(c.stopGrace, std::chrono::milliseconds(10000));
  }
}

TEST(Restic, SnapshotJSON) {
  auto list = parseSnapshots(
      R"([{"time":"2026-12-20T03:00:01.123456789+01:00","short_id":"aaaa1111","id":"aaaa1111ffff","paths":["/a"],"tags":["norvak"]},
          {"time":"2026-12-21T02:00:00Z","short_id":"bbbb2222","paths":["/a","/b"]}])");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, "aaaa1111");
  // The offset is taken off, so 03:00:01 at +01:00 becomes 02:00:01 UTC, and all nine digits of
  // the fraction survive.
  EXPECT_EQ(util::FormatRFC3339Nano((*list)[0].Time), "2026-12-20T02:00:01.123456789Z");
  // A field that is absent stays empty and does not cost the entry; the second one has neither
  // tags nor a full ID.
  EXPECT_TRUE((*list)[1].Tags.empty());
  EXPECT_EQ((*list)[0].FullID, "aaaa1111ffff");
  // JSON null counts as an empty list, not as an error.
  EXPECT_TRUE(parseSnapshots("null")->empty());
  EXPECT_FALSE(parseSnapshots("{"));
  EXPECT_TRUE(parseSnapshots("{").error().text().starts_with("parsing snapshot JSON: "));
}

TEST(Restic, SnapshotEntriesOfAnotherShapeAreSkipped) {
  // One good entry among entries that restic would never print: each bad one is
  // dropped and counted, the good one survives.
  const char* bad[] = {
      R"(3)",
      R"({"time":"yesterday","short_id":"bad00001"})",
      R"({"time":"9999-12-31T23:59:59Z","short_id":"bad00002"})",
      R"({"time":"1677-09-21T00:12:43Z","short_id":"bad00003"})",
      R"({"time":12,"short_id":"bad00004"})",
      R"({"time":"2026-12-20T03:00:00Z","short_id":7})",
      R"({"time":"2026-12-20T03:00:00Z","short_id":"bad00006","id":[1]})",
      R"({"time":"2026-12-20T03:00:00Z","short_id":"bad00007","paths":"/a"})",
      R"({"time":"2026-12-20T03:00:00Z","short_id":"bad00008","tags":[1]})",
  };
  std::string out = "[";
  for (const char* b : bad) out += std::string(b) + ",";
  // The good entry comes last, so the reader has to get past all the bad ones. Its time is the
  // last whole second that a 64-bit count of nanoseconds since 1970 can hold, whereas the 1677
  // entry above lies a fraction of a second before the first.
  out += R"({"time":"2262-04-11T23:47:16Z","short_id":"good0001","paths":["/a"]}])";
  size_t skipped = 0;
  auto list = parseSnapshots(out, &skipped);
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, "good0001");
  EXPECT_EQ(util::FormatRFC3339Nano((*list)[0].Time), "2262-04-11T23:47:16Z");
  EXPECT_EQ(skipped, std::size(bad));

  // Listed through the manager: the skipped entries cost one warning, not the list.
  Fixture f;
  auto fake = std::make_shared<FakeRunner>();
  ResticManager r(f.cfg, f.logger, ResticOptions{"restic", fake});
  // Captures out by reference, which is fine because out lives until the end of the test.
  fake->SetHandler([&out](const util::Command&) { return FakeRunner::Ok(out); });
  auto listed = r.ListSnapshots(0);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
  const std::string log = f.sink->Text();
  EXPECT_NE(log.find("[WARN] restic snapshots: skipped 9 unreadable snapshot entries"), std::string::npos) << log;
  // The first and the last match being the same means exactly one warning. The check before it has
  // already ruled out that both are npos.
  EXPECT_EQ(log.find("[WARN]"), log.rfind("[WARN]")) << log;
}

TEST(Restic, SummaryAndStatsSizesStayUnsigned) {
  auto s = parseBackupSummary(
      R"({"message_type":"summary","snapshot_id":"abc","files_new":18446744073709551615,"files_changed":1,"data_added":18446744073709551615})");
  EXPECT_EQ(s.SnapshotID, "abc");
  // The value is 2^64 - 1; divided by 2^30 and rounded to one decimal it gives 2^34 =
  // 17179869184.0. Read as a signed number it would be -1.
  EXPECT_EQ(s.DataAdded, "17179869184.0 GB");
  // FilesNew is a signed field, so a count beyond its range is held at the largest value and does
  // not turn negative.
  EXPECT_EQ(s.FilesNew, INT64_MAX);
  // A size of another type: the line is not a summary.
  EXPECT_EQ(parseBackupSummary(R"({"message_type":"summary","snapshot_id":"x","data_added":-1})").SnapshotID, "");
}

}  // namespace
}  // namespace norvak::backup
