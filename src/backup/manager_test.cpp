// The backup Manager over recording runners for the engine and restic (fast
// cases: ping bodies, prune days, history, status, overlaps) and one run against
// the real restic.

#include "backup/manager.h"

#include <csignal>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <absl/time/civil_time.h>
#include <absl/time/time.h>
#include <gtest/gtest.h>

#include "scheduler/scheduler.h"
#include "testing/fake_runner.h"
#include "testing/temp_dir.h"

namespace norvak::backup {
namespace {

namespace fs = std::filesystem;
using testing::FakeRunner;

// One ping as the Manager handed it over. The strings are copies, because the string_view
// arguments of send need not outlive the call.
struct Sent {
  std::string uuid, suffix, body;
};

// Stands in for the network: send is overridden to note each ping in order, so a test can compare
// the exact body or show that a run sent nothing at all.
class RecordingPinger : public monitor::Pinger {
 public:
  explicit RecordingPinger(util::Logger& l) : Pinger("http://127.0.0.1:9", l, true) {}
  // Locks because a manual run started with StartFullBackup reports from the Manager's own thread,
  // while the test thread may be reading the list.
  void send(std::string_view uuid, std::string_view suffix, std::string_view body) const override {
    std::lock_guard lock(mu_);
    sent_.push_back({std::string(uuid), std::string(suffix), std::string(body)});
  }
  // Returns a copy taken under the lock. A test that keeps it in a variable has to call this again
  // after a further run, as the ones below do, or it would look at the old list.
  std::vector<Sent> Sent_() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  // Both members are mutable because send is const in the base class and still has to lock and
  // append.
  mutable std::mutex mu_;
  mutable std::vector<Sent> sent_;
};

// Turns a wall-clock time in the controller's zone into an instant, so that the prune-day cases
// read as local dates. In December the zone is an hour ahead of UTC: 03:00 here is 02:00 UTC.
util::TimePoint budapest(int y, int mo, int d, int h, int mi) {
  return absl::ToChronoTime(absl::FromCivil(absl::CivilMinute(y, mo, d, h, mi), util::ControllerZone()));
}

// Builds the answer to "restic snapshots" with n entries, oldest first: entry i has the ID "snap"
// plus i in four digits and the date i + 1 November. With n = 25 the newest is snap0024 of 25
// November. Keep n at 30 or below, since later days would not be valid dates; n = 0 gives an empty
// list.
std::string snapshotsJSON(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i) out += ",";
    out += fmt::format(R"({{"time":"2026-11-{:02d}T03:00:00Z","short_id":"snap{:04d}","paths":["/s"],"tags":["norvak"]}})",
                       i + 1, i);
  }
  return out + "]";
}

// The two CREATE TABLE lines are what the tests rely on when they expect a valid dump with a
// TableCount of 2. The dashes only add length; as an SQL comment they change no table. The closing
// "dump complete" comment is left out here, and the restore drill test appends it.
const std::string kPgDump =
    "--\n-- PostgreSQL database dump\n--\nCREATE TABLE a (x int);\nCREATE TABLE b (x int);\n" + std::string(80, '-') + "\n";

// A Manager over two recording runners, one for the container engine and one for restic, with a
// clock the test sets. The handlers look at psOut, resticOverride and the clock at the time of the
// call, so a test changes behaviour between runs by assigning to these fields, without building a
// new Manager.
struct Fixture {
  testing::TempDir tmp;
  // The Manager keeps a reference to this object, so a change made after construction, such as
  // another PruneSchedule, counts from the next call on.
  config::Config cfg;
  std::shared_ptr<util::BufferSink> sink = std::make_shared<util::BufferSink>();
  util::Logger logger{sink, false};
  RecordingPinger pinger{logger};
  std::shared_ptr<FakeRunner> engine = std::make_shared<FakeRunner>();
  std::shared_ptr<FakeRunner> resticRunner = std::make_shared<FakeRunner>();
  std::unique_ptr<ResticManager> restic;
  // Declared after cfg, logger, pinger and restic, which it holds by reference. Members are
  // destroyed in reverse order, so those four are still alive while its destructor stops a manual
  // run.
  std::unique_ptr<Manager> mgr;
  // With the "weekly" schedule set below, this day is no prune day: a test that leaves the clock
  // alone gets neither a prune nor a read of pack data.
  util::TimePoint clock = budapest(2026, 12, 21, 3, 0);  // a Monday
  // Guards clock, which the Manager reads through opts.now, also from the thread of a manual run.
  std::mutex clockMu;
  // Number of the latest faked backup. It is used both as files_new and in the snapshot ID, so the
  // second backup reports 2 new files and "full0002", and a test can tell which run a record came
  // from.
  std::atomic<int> backupNo{0};
  // One line per container: ID, name and image, separated by tabs. Left empty, the discovery finds
  // no database.
  std::string psOut;  // the engine's running containers
  // While set, it receives each restic command in place of resticDefault, and so has to pass on
  // the ones it does not want to answer itself. Assigning nullptr brings the normal answers back.
  std::function<util::ProcessResult(const util::Command&)> resticOverride;

  Fixture() {
    cfg.Customer.ID = "c-42";
    cfg.Backup.Enabled = true;
    cfg.Backup.ResticRepo = tmp.str() + "/repo";
    cfg.Backup.ResticPasswordFile = tmp.str() + "/data/restic-password";
    cfg.Backup.DBDumpSchedule = "02:30";
    cfg.Backup.ResticSchedule = "03:00";
    cfg.Backup.PruneSchedule = "weekly";
    cfg.Backup.Retention = {7, 4, 6};
    cfg.Paths.DataDir = tmp.str() + "/data";
    cfg.Paths.StacksDir = tmp.str() + "/stacks";
    cfg.Paths.DBDumpDir = tmp.str() + "/dumps";
    cfg.Monitoring.PingUUIDs.DBDump = "uuid-dump";
    cfg.Monitoring.PingUUIDs.Backup = "uuid-backup";
    // Only the stacks folder is created. A backup run skips paths that do not exist, so until a
    // dump run or a test makes the dump folder, the stacks folder is the single path on restic's
    // command line.
    fs::create_directories(cfg.Paths.StacksDir);
    engine->SetHandler([this](const util::Command& c) {
      if (c.args[0] == "ps") return FakeRunner::Ok(psOut);
      if (c.args[0] == "inspect") {
        // The ID "idgone" plays a container that is still in the listing but has stopped by the
        // time it is inspected, which makes its dump fail while the others go on.
        bool gone = std::find(c.args.begin(), c.args.end(), "idgone") != c.args.end();
        // The format template is the third argument and tells the inspect calls apart: the running
        // state is answered here, and other inspects get the environment line below.
        if (c.args[2] == "{{.State.Running}}") return FakeRunner::Ok(gone ? "false" : "true");
        return FakeRunner::Ok("POSTGRES_DB=app\n");
      }
      // A real runner would send the dump tool's output to stdoutFile, so the fake writes it
      // itself. The temporary stream is closed at the end of the statement, which means the file
      // is complete before the Manager checks it.
      if (c.args[0] == "exec") std::ofstream(c.stdoutFile) << kPgDump;
      return FakeRunner::Ok("");
    });
    // Looks at resticOverride on each call and does not capture it once, which is what lets tests
    // swap it between runs.
    resticRunner->SetHandler([this](const util::Command& c) {
      if (resticOverride) return resticOverride(c);
      return resticDefault(c);
    });
    restic = std::make_unique<ResticManager>(cfg, logger, ResticOptions{"restic", resticRunner});
    ManagerOptions opts;
    opts.runner = engine;
    // Captures this, so the Fixture must stay where it was built; its mutex already rules out
    // copies and moves.
    opts.now = [this] {
      std::lock_guard lock(clockMu);
      return clock;
    };
    mgr = std::make_unique<Manager>(cfg, *restic, logger, pinger, opts);
  }
  // A healthy restic. Commands without a branch of their own, such as init, unlock, forget and
  // check, succeed with no output.
  util::ProcessResult resticDefault(const util::Command& c) {
    const std::string& op = c.args[0];
    if (op == "backup") {
      int n = ++backupNo;
      // The summary line restic prints at the end of a JSON backup. The 1536 bytes appear as "1.5
      // KB" in the log, the ping and the history.
      return FakeRunner::Ok(fmt::format(
          "{{\"message_type\":\"summary\",\"files_new\":{},\"files_changed\":2,\"data_added\":1536,"
          "\"snapshot_id\":\"full{:04d}\"}}\n",
          n, n));
    }
    // Has to come before the general stats branch, which would also match it. 56623104 bytes are
    // 54 times 1048576, shown as a DiskSize of "54.0 MB"; the 3221225472 below are three times
    // 2^30, shown as a TotalSize of "3.0 GB".
    if (op == "stats" && c.args.back() == "raw-data") return FakeRunner::Ok(R"({"total_size":56623104})");
    if (op == "stats") return FakeRunner::Ok(R"({"total_size":3221225472})");
    // The statistics above carry no snapshots_count, so the Manager's SnapshotCount comes from the
    // length of this list, here 2.
    if (op == "snapshots") return FakeRunner::Ok(snapshotsJSON(2));
    return FakeRunner::Ok("");
  }
  // Counts the recorded restic calls whose first argument is op; the comparison adds 0 or 1 for
  // each call.
  int resticCount(std::string_view op) {
    int n = 0;
    for (const auto& c : resticRunner->Calls()) n += c.args[0] == op;
    return n;
  }
};

// With psOut empty the run still counts as done: it is recorded as successful with no results and
// the time of the fake clock, but it sends no ping, because nothing was dumped.
TEST(BackupManager, DumpRunWithoutDatabases) {
  Fixture f;
  ASSERT_TRUE(f.mgr->RunDBDumps({}));
  auto [dump, backup] = f.mgr->GetStatus();
  ASSERT_TRUE(dump);
  EXPECT_TRUE(dump->Success);
  EXPECT_TRUE(dump->Results.empty());
  EXPECT_EQ(dump->LastRun, f.clock);
  EXPECT_FALSE(backup);
  EXPECT_TRUE(f.pinger.Sent_().empty());
  EXPECT_TRUE(f.sink->Contains("[INFO] No database containers found"));
}

TEST(BackupManager, DumpRunWithOneFailureReportsBothInOrder) {
  Fixture f;
  // Three containers, of which the nginx one is not taken for a database, hence "2 databases" in
  // the ping. The failing container comes first, so the test also shows that the run goes on to
  // the next one after a failure.
  f.psOut = "idgone\tgone-db\tpostgres:16\nid1\tshop-postgres\tpostgres:16\nid2\tweb\tnginx\n";
  auto st = f.mgr->RunDBDumps({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "some database dumps failed");
  auto sent = f.pinger.Sent_();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].uuid, "uuid-dump");
  EXPECT_EQ(sent[0].suffix, "/fail");
  // The total equals the size of a single dump, because the failed container adds nothing to it.
  // The lines follow the order of the listing, failed or not.
  EXPECT_EQ(sent[0].body, "DB dump: 2 databases, " + util::FormatBytes(kPgDump.size()) +
                              " total\nFAIL gone-db: container gone-db no longer running\nOK shop-postgres (" +
                              util::FormatBytes(kPgDump.size()) + ")");
  EXPECT_TRUE(f.sink->Contains("[INFO] Discovered 2 database(s): gone-db(postgres), shop-postgres(postgres)"));
  EXPECT_TRUE(f.sink->Contains("[ERROR] DB dump failed for gone-db: container gone-db no longer running"));
  auto [dump, backup] = f.mgr->GetStatus();
  ASSERT_TRUE(dump);
  EXPECT_FALSE(dump->Success);
  ASSERT_EQ(dump->Results.size(), 2u);
  EXPECT_TRUE(dump->Results[1].Validation.Valid);

  // All well: a success ping and the completion line.
  f.psOut = "id1\tshop-postgres\tpostgres:16\n";
  ASSERT_TRUE(f.mgr->RunDBDumps({}));
  sent = f.pinger.Sent_();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].suffix, "");
  EXPECT_TRUE(sent[1].body.starts_with("DB dump: 1 databases, "));
  EXPECT_TRUE(f.sink->Contains("[INFO] DB dump completed: 1 databases, "));

  // Discovery fails: the error, no ping, the last result kept.
  f.engine->SetHandler([](const util::Command&) { return FakeRunner::Exit(1, "", "daemon down"); });
  st = f.mgr->RunDBDumps({});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("docker ps failed: "));
  EXPECT_EQ(f.pinger.Sent_().size(), 2u);
  // The first run was recorded as failed and the second as successful, so true here means the
  // failed discovery left the second run's record in place.
  EXPECT_TRUE(f.mgr->GetStatus().first->Success);
  EXPECT_TRUE(f.sink->Contains("[ERROR] Database discovery failed: docker ps failed: "));
}

// Every run ends with a check of the structure; the prune day prunes and also
// reads a seventh of the data, the next seventh on the next prune day. Stale
// locks are removed before the backup and the prune; the check follows the
// backup or the prune, which removed their own locks, without another unlock.
TEST(BackupManager, PruneDaysAndTheChecksOfEveryRun) {
  // The expected share moves on by one per prune day: on the weekly schedule 6/7, 7/7 and then 1/7
  // on successive Sundays, on the daily one 5/7 on the 21st and 6/7 on the 22nd. An empty subset
  // means a check of the structure without reading pack data.
  struct Case {
    const char* name;
    std::string schedule;
    util::TimePoint now;
    bool prune;
    std::string subset;  // the prune day's share of the data read
  } cases[] = {
      {"weekly on a Monday", "weekly", budapest(2026, 12, 21, 3, 0), false, ""},
      {"weekly on a Sunday", "weekly", budapest(2026, 12, 27, 3, 0), true, "6/7"},
      {"the next Sunday: the next seventh", "weekly", budapest(2027, 1, 3, 3, 0), true, "7/7"},
      {"and round again", "weekly", budapest(2027, 1, 10, 3, 0), true, "1/7"},
      // Saturday 23:30 UTC is already Sunday in Budapest.
      {"Sunday in Budapest, Saturday in UTC", "weekly",
       absl::ToChronoTime(absl::FromCivil(absl::CivilMinute(2026, 12, 26, 23, 30), absl::UTCTimeZone())), true, "6/7"},
      {"Sunday in UTC, Monday in Budapest", "weekly",
       absl::ToChronoTime(absl::FromCivil(absl::CivilMinute(2026, 12, 27, 23, 30), absl::UTCTimeZone())), false, ""},
      {"any other word", "monthly", budapest(2026, 12, 27, 3, 0), true, "6/7"},
      {"daily: a seventh a day", "Daily", budapest(2026, 12, 21, 3, 0), true, "5/7"},
      {"daily, the next day", "daily", budapest(2026, 12, 22, 3, 0), true, "6/7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Fixture for each case, so that the list of recorded calls starts empty and no earlier
    // run influences the order being compared.
    Fixture f;
    f.clock = c.now;
    f.cfg.Backup.PruneSchedule = c.schedule;
    EXPECT_EQ(f.mgr->shouldPrune(c.schedule), c.prune);
    ASSERT_TRUE(f.mgr->RunBackup({})) << f.sink->Text();
    std::vector<std::string> ops;
    // Keeps only the commands whose order matters here; reading statistics, listing snapshots and
    // initialising are left out.
    for (const auto& call : f.resticRunner->Calls())
      if (call.args[0] != "stats" && call.args[0] != "snapshots" && call.args[0] != "init") ops.push_back(fmt::format("{}", fmt::join(call.args, " ")));
    std::vector<std::string> want = {"unlock", "backup"};
    if (c.prune) want.insert(want.end(), {"unlock", "forget"});
    want.push_back(c.subset.empty() ? "check" : "check --read-data-subset=" + c.subset);
    // Must stop the test when the lengths differ, because the loop below indexes want with the
    // positions of ops.
    ASSERT_EQ(ops.size(), want.size()) << fmt::format("{}", fmt::join(ops, "\n"));
    // Compares beginnings, since backup and forget are followed by arguments that depend on the
    // temporary folder and the retention settings.
    for (size_t i = 0; i < ops.size(); ++i) EXPECT_TRUE(ops[i].starts_with(want[i])) << ops[i] << " / " << want[i];
    FullBackupStatus s = f.mgr->GetFullStatus({}, {});
    EXPECT_EQ(s.LastCheckTime, c.now);
    EXPECT_TRUE(s.LastCheckOK);
  }
}

// Takes one Manager through four runs: prune and check failing, all well, a failed snapshot and a
// failed init. The later expectations build on the earlier runs: the snapshot numbers and the ping
// counts carry on, and the last successful backup stays that of the second run.
TEST(BackupManager, BackupRunRecordsReportsAndRefreshes) {
  Fixture f;
  f.clock = budapest(2026, 12, 27, 3, 0);
  f.cfg.Backup.PruneSchedule = "daily";
  int after = 0;
  f.mgr->AfterBackup = [&] { ++after; };
  // The prune fails and the check fails: the check still runs after the failed
  // prune, and the run is failed with the prune's reason (restic's error line,
  // not its progress output); the check's reason is recorded for the pages.
  f.resticOverride = [&](const util::Command& c) {
    // Among the lines on standard error, the one starting with "Fatal:" becomes the reason, not
    // the line before it and not the progress text on standard output.
    if (c.args[0] == "forget")
      return FakeRunner::Exit(1, "Applying Policy: keep 7 daily snapshots\n",
                              "repository is already locked by PID 8927 on host by root\nFatal: unable to create lock in backend: repository is already locked by PID 8927");
    if (c.args[0] == "check")
      return FakeRunner::Exit(1, "load indexes\ncheck all packs\n", "pack 1234: does not exist\nFatal: repository contains errors\n");
    return f.resticDefault(c);
  };
  auto failedRun = f.mgr->RunBackup({});
  ASSERT_FALSE(failedRun);
  EXPECT_EQ(after, 0);
  EXPECT_TRUE(f.sink->Contains("[INFO] Running weekly prune"));
  const std::string pruneReason =
      "restic forget/prune failed: exit status 1 — Fatal: unable to create lock in backend: repository is already "
      "locked by PID 8927";
  EXPECT_TRUE(f.sink->Contains("[WARN] Restic prune failed: " + pruneReason));
  EXPECT_TRUE(f.sink->Contains(
      "[WARN] Restic check failed: restic check failed: exit status 1 — Fatal: repository contains errors"));
  EXPECT_FALSE(f.sink->Contains("Restic backup completed"));
  auto [dump0, failedBackup] = f.mgr->GetStatus();
  ASSERT_TRUE(failedBackup);
  EXPECT_FALSE(failedBackup->Success);
  EXPECT_EQ(failedBackup->Error, pruneReason);
  FullBackupStatus s = f.mgr->GetFullStatus({}, {});
  EXPECT_FALSE(s.LastCheckOK);
  EXPECT_EQ(s.LastCheckTime, f.clock);
  EXPECT_EQ(s.LastCheckError, "restic check failed: exit status 1 — Fatal: repository contains errors");
  EXPECT_FALSE(s.LastSuccessfulBackup);
  auto sent = f.pinger.Sent_();
  // Two steps failed, but the run sends a single ping, and its body gives the reason of the first
  // failure, the prune.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].suffix, "/fail");
  EXPECT_EQ(sent[0].body, "Backup failed: " + pruneReason);

  // All well.
  f.resticOverride = nullptr;
  ASSERT_TRUE(f.mgr->RunBackup({})) << f.sink->Text();
  EXPECT_EQ(after, 1);
  // The snapshot is number 2 because the failed run before it had already taken full0001; it
  // failed only at the prune and the check.
  EXPECT_TRUE(f.sink->Contains("[INFO] Restic backup completed: snapshot full0002, 2 new, 2 changed, 1.5 KB added ("));
  auto [dump, backup] = f.mgr->GetStatus();
  ASSERT_TRUE(backup);
  EXPECT_TRUE(backup->Success);
  ASSERT_TRUE(backup->Snapshot);
  EXPECT_EQ(backup->Snapshot->SnapshotID, "full0002");
  ASSERT_TRUE(backup->RepoStats);
  EXPECT_EQ(backup->RepoStats->TotalSize, "3.0 GB");
  EXPECT_EQ(backup->RepoStats->DiskSize, "54.0 MB");
  EXPECT_EQ(backup->RepoStats->SnapshotCount, 2);
  s = f.mgr->GetFullStatus({}, {});
  EXPECT_TRUE(s.LastCheckOK);
  EXPECT_EQ(s.LastCheckError, "");
  ASSERT_TRUE(s.LastSuccessfulBackup);
  EXPECT_EQ(s.LastSuccessfulBackup->Snapshot->SnapshotID, "full0002");
  sent = f.pinger.Sent_();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].uuid, "uuid-backup");
  EXPECT_EQ(sent[1].suffix, "");
  EXPECT_TRUE(sent[1].body.starts_with(
      "Backup OK\nSnapshot: full0002\nNew files: 2, Changed: 2\nData added: 1.5 KB\nDuration: "))
      << sent[1].body;
  // The snapshot covered the three paths with the tags and the host.
  for (const auto& c : f.resticRunner->Calls())
    if (c.args[0] == "backup") {
      // The customer ID is used twice, as the second tag and as the host name. The loop compares
      // the backup commands of both runs so far, including the one whose prune failed.
      std::vector<std::string> want = {"backup", "--json", "--tag", "norvak", "--tag", "c-42", "--host", "c-42",
                                       f.cfg.Paths.StacksDir};
      EXPECT_EQ(c.args, want);  // the dump dir and the fixed config path do not exist here
    }

  // A failed snapshot: recorded as failed, not in the history, no AfterBackup.
  f.resticOverride = [&](const util::Command& c) {
    if (c.args[0] == "backup") return FakeRunner::Exit(3, "", "some files could not be read");
    return f.resticDefault(c);
  };
  auto st = f.mgr->RunBackup({});
  ASSERT_FALSE(st);
  EXPECT_EQ(after, 1);
  backup = f.mgr->GetStatus().second;
  EXPECT_FALSE(backup->Success);
  EXPECT_FALSE(backup->Snapshot);
  f.mgr->RefreshCache({}, {});
  // Three runs so far, but one entry: neither the run that failed at its prune nor the one without
  // a snapshot went into the history.
  EXPECT_EQ(f.mgr->GetFullStatus({}, {}).SnapshotHistory.size(), 1u);
  sent = f.pinger.Sent_();
  EXPECT_EQ(sent.back().suffix, "/fail");
  // There is no "Fatal:" line this time, so the text on standard error is itself the reason.
  EXPECT_EQ(sent.back().body, "Backup failed: restic backup failed: exit status 3 — some files could not be read");
  EXPECT_EQ(backup->Error, "restic backup failed: exit status 3 — some files could not be read");
  // The last successful run stays the one before.
  EXPECT_EQ(f.mgr->GetLastSuccessfulBackup()->Snapshot->SnapshotID, "full0002");

  // The repository cannot be initialised: failure ping, last result unchanged.
  f.resticOverride = [&](const util::Command& c) {
    if (c.args[0] == "init") return FakeRunner::NotStarted("restic");
    return f.resticDefault(c);
  };
  st = f.mgr->RunBackup({});
  ASSERT_FALSE(st);
  // A failed init has its own opening in the ping, where the other steps say "Backup failed: ".
  // The Error recorded in the status is the same reason without that opening.
  EXPECT_EQ(f.pinger.Sent_().back().body,
            "Restic init failed: restic init failed: exec: \"restic\": executable file not found in $PATH — ");
  EXPECT_FALSE(f.mgr->GetStatus().second->Success);
  // The failed init is recorded as a run of its own: Error now holds its reason and no longer that
  // of the failed snapshot before it.
  EXPECT_EQ(f.mgr->GetStatus().second->Error,
            "restic init failed: exec: \"restic\": executable file not found in $PATH — ");
}

// What a manual run costs in restic calls: the backup's own summary gives the
// snapshot's figures, one reading of the statistics (two modes, the count in
// them) serves the run's status and the refresh after it, and that refresh asks
// neither restic nor the engine again: it takes the run's statistics, the dump
// run's databases and the dumps' checks kept beside them.
TEST(BackupManager, AManualRunAndTheRefreshAfterItAskEachToolOnlyOnce) {
  Fixture f;
  f.psOut = "id1\tshop-postgres\tpostgres:16\n";
  f.resticOverride = [&](const util::Command& c) {
    // These statistics say 7 snapshots while the snapshot list of resticDefault has 2, so a
    // SnapshotCount of 7 further down shows that the count was read from here.
    if (c.args[0] == "stats" && c.args.back() == "raw-data")
      return FakeRunner::Ok(R"({"total_size":56623104,"snapshots_count":7})");
    if (c.args[0] == "stats") return FakeRunner::Ok(R"({"total_size":3221225472,"snapshots_count":7})");
    return f.resticDefault(c);
  };
  int refreshed = 0;
  // Calls back into the Manager, as a real listener may. This works because AfterBackup runs
  // outside the Manager's locks; called with mu_ held, RefreshCache would deadlock.
  f.mgr->AfterBackup = [&] {
    f.mgr->RefreshCache({}, {});
    ++refreshed;
  };
  ASSERT_TRUE(f.mgr->RunFullBackup({})) << f.sink->Text();
  ASSERT_EQ(refreshed, 1);
  std::vector<std::string> ops;
  for (const auto& c : f.resticRunner->Calls())
    if (c.args[0] != "init")
      ops.push_back(c.args[0] == "stats" ? fmt::format("{}", fmt::join(c.args, " ")) : c.args[0]);
  // Each mode of the statistics is read once although the run and the refresh both need them, and
  // there is no "snapshots" command.
  EXPECT_EQ(ops, (std::vector<std::string>{"unlock", "backup", "check", "stats --no-lock --json",
                                            "stats --no-lock --json --mode raw-data"}))
      << fmt::format("{}", fmt::join(ops, "\n"));
  int listings = 0;
  for (const auto& c : f.engine->Calls()) listings += c.args[0] == "ps";
  EXPECT_EQ(listings, 1);  // the dump run's discovery only
  FullBackupStatus s = f.mgr->GetFullStatus({}, {});
  ASSERT_TRUE(s.RepoStats);
  EXPECT_EQ(s.RepoStats->SnapshotCount, 7);
  EXPECT_EQ(s.RepoStats->DiskSize, "54.0 MB");
  ASSERT_TRUE(s.RepoStats->LatestSnapshot);
  // This ID comes from the backup's own summary; a listing would have given one of the "snap" IDs.
  EXPECT_EQ(s.RepoStats->LatestSnapshot->ID, "full0001");
  ASSERT_EQ(s.DiscoveredDBs.size(), 1u);
  EXPECT_EQ(s.DiscoveredDBs[0].ContainerName, "shop-postgres");
  ASSERT_EQ(s.DumpFiles.size(), 1u);
  EXPECT_TRUE(s.DumpFiles[0].Validation.Valid);
  EXPECT_EQ(s.DumpFiles[0].Validation.TableCount, 2);

  // The next periodic refresh asks again: what the run read served once.
  f.resticRunner->ClearCalls();
  f.engine->ClearCalls();
  f.mgr->RefreshCache({}, {});
  EXPECT_EQ(f.resticCount("stats"), 2);
  listings = 0;
  for (const auto& c : f.engine->Calls()) listings += c.args[0] == "ps";
  EXPECT_EQ(listings, 1);
  EXPECT_EQ(f.mgr->GetFullStatus({}, {}).RepoStats->SnapshotCount, 7);
}

// Makes one run more than kHistorySize allows. Of full0001 to full0021 the oldest is dropped, and
// the status lists the rest newest first.
TEST(BackupManager, HistoryKeepsTwentyNewest) {
  Fixture f;
  for (int i = 0; i < 21; ++i) {
    {
      std::lock_guard lock(f.clockMu);
      // Moves a day ahead before each run, so the Sundays on the way also go through the prune.
      f.clock += std::chrono::hours(24);
    }
    ASSERT_TRUE(f.mgr->RunBackup({}));
  }
  f.mgr->RefreshCache({}, {});
  FullBackupStatus s = f.mgr->GetFullStatus({}, {});
  ASSERT_EQ(s.SnapshotHistory.size(), 20u);
  EXPECT_EQ(s.SnapshotHistory.front().SnapshotID, "full0021");
  EXPECT_EQ(s.SnapshotHistory.back().SnapshotID, "full0002");
  EXPECT_TRUE(s.SnapshotHistory.front().HasStats);
  EXPECT_EQ(s.SnapshotHistory.front().FilesNew, 21);
  EXPECT_EQ(s.SnapshotHistory.front().DataAdded, "1.5 KB");
}

// Starts with a Manager that has no run history file, only dump files and snapshots left by
// earlier runs. The last results are then pieced together from those, until a run of this process
// replaces them.
TEST(BackupManager, AfterARestartHistoryAndLastResultsAreMadeUp) {
  Fixture f;
  // More snapshots than the history holds: entries 24 down to 5 are kept, while the repository's
  // count still says 25.
  f.resticOverride = [&](const util::Command& c) {
    if (c.args[0] == "snapshots") return FakeRunner::Ok(snapshotsJSON(25));
    return f.resticDefault(c);
  };
  fs::create_directories(f.cfg.Paths.DBDumpDir);
  std::ofstream(f.cfg.Paths.DBDumpDir + "/wiki-mariadb.sql") << "-- MariaDB dump\nCREATE TABLE t\n" << std::string(100, '-');
  std::ofstream(f.cfg.Paths.DBDumpDir + "/shop-postgres.sql") << kPgDump;
  // Makes the MariaDB dump the older file, so that the test can tell which one supplies the time
  // of the last dump run.
  fs::last_write_time(f.cfg.Paths.DBDumpDir + "/wiki-mariadb.sql", fs::file_time_type::clock::now() - std::chrono::hours(3));

  // Before the first refresh: only what needs no outside command.
  FullBackupStatus before = f.mgr->GetFullStatus(util::TimePoint{} + std::chrono::hours(1), {});
  EXPECT_TRUE(before.Enabled);
  EXPECT_TRUE(before.DumpFiles.empty());
  EXPECT_TRUE(before.SnapshotHistory.empty());
  EXPECT_FALSE(before.RepoStats);
  EXPECT_FALSE(before.LastBackup);
  // The list names the three places whether or not they exist; missing ones are skipped only when
  // a backup runs.
  EXPECT_EQ(before.BackupPaths, (std::vector<std::string>{f.cfg.Paths.StacksDir, f.cfg.Paths.DBDumpDir,
                                                          "/opt/docker/norvak-controller/controller.yaml"}));
  // A configuration read from a file: that file is what the backups save.
  f.cfg.FilePath = "/srv/demo/examples/controller.yaml";
  EXPECT_EQ(f.mgr->GetFullStatus(util::TimePoint{} + std::chrono::hours(1), {}).BackupPaths.back(),
            "/srv/demo/examples/controller.yaml");
  f.cfg.FilePath.clear();
  EXPECT_EQ(before.NextDBDump, util::TimePoint{} + std::chrono::hours(1));
  EXPECT_TRUE(f.resticRunner->Calls().empty());

  f.mgr->LoadSnapshotHistory();
  EXPECT_TRUE(f.sink->Contains("[INFO] Loaded 20 historical snapshots"));
  f.mgr->RefreshCache({}, {});
  EXPECT_TRUE(f.sink->Contains("[INFO] Backup status cache refreshed"));
  FullBackupStatus s = f.mgr->GetFullStatus(util::TimePoint{} + std::chrono::hours(2), util::TimePoint{} + std::chrono::hours(3));
  ASSERT_EQ(s.SnapshotHistory.size(), 20u);
  EXPECT_EQ(s.SnapshotHistory.front().SnapshotID, "snap0024");
  EXPECT_EQ(s.SnapshotHistory.back().SnapshotID, "snap0005");
  for (const auto& r : s.SnapshotHistory) EXPECT_FALSE(r.HasStats);
  ASSERT_TRUE(s.LastBackup);
  EXPECT_EQ(s.LastBackup->Snapshot->SnapshotID, "snap0024");
  // The time of snapshot 24, the newest, which is dated 25 November; no run of this process lies
  // behind this record.
  EXPECT_EQ(util::FormatRFC3339Nano(s.LastBackup->LastRun), "2026-11-25T03:00:00Z");
  EXPECT_TRUE(s.LastBackup->Success);
  ASSERT_TRUE(s.LastDBDump);
  ASSERT_EQ(s.LastDBDump->Results.size(), 2u);
  EXPECT_EQ(s.LastDBDump->Results[0].FilePath, "shop-postgres.sql");
  // Nothing but the file name is known here, so it is split at its ending: "shop-postgres.sql"
  // gives the container "shop" and the type "postgres", even if the container itself was called
  // "shop-postgres".
  EXPECT_EQ(s.LastDBDump->Results[0].DB.ContainerName, "shop");
  EXPECT_EQ(s.LastDBDump->Results[1].DB.Type, "mariadb");
  // Each file's own check, not an empty (invalid, reasonless) one.
  EXPECT_TRUE(s.LastDBDump->Results[0].Validation.Valid);
  EXPECT_EQ(s.LastDBDump->Results[0].Validation.TableCount, 2);
  EXPECT_TRUE(s.LastDBDump->Results[1].Validation.Valid);
  // The newest snapshot stands for the last successful backup, its duration
  // unknown.
  ASSERT_TRUE(s.LastSuccessfulBackup);
  EXPECT_EQ(s.LastSuccessfulBackup->LastRun, s.LastBackup->LastRun);
  EXPECT_EQ(s.LastSuccessfulBackup->Duration.count(), 0);
  EXPECT_EQ(s.LastDBDump->LastRun, s.DumpFiles[0].ModTime);  // the newer file
  EXPECT_TRUE(s.LastDBDump->Success);
  EXPECT_EQ(s.NextBackup, util::TimePoint{} + std::chrono::hours(3));
  ASSERT_TRUE(s.RepoStats);
  EXPECT_EQ(s.RepoStats->SnapshotCount, 25);

  // A run of this process replaces the made-up results and tops the history;
  // a second load does not add the same snapshots twice.
  ASSERT_TRUE(f.mgr->RunBackup({}));
  f.mgr->LoadSnapshotHistory();
  // No refresh lies between the run and this call, so the last backup and the history in the
  // status come from the Manager's current fields and not from the cache.
  s = f.mgr->GetFullStatus({}, {});
  EXPECT_EQ(s.LastBackup->Snapshot->SnapshotID, "full0001");
  EXPECT_EQ(s.SnapshotHistory.front().SnapshotID, "full0001");
  // The new snapshot takes one of the 20 places, which leaves 19 of the loaded ones.
  EXPECT_EQ(s.SnapshotHistory.size(), 20u);
}

// Blocks the restic backup command until released.
struct Gate {
  // The one condition variable serves both directions, which is why each side wakes all waiters
  // and tests its own flag. Neither flag is ever reset: once opened, the gate lets later callers
  // straight through.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, open = false;
  // Called from the faked command. Waiting releases mu, without which Open could not set the flag.
  // If the gate is already open, it returns at once.
  void Enter() {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  // Returns once the command is really running, even when it got there first. Checks made after
  // this cannot race with the start of the run.
  void WaitEntered() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

// What the pages show survives a restart: each dump's check and error, each
// run's duration, the failed run's reason, and the last run that succeeded (not
// the failed one after it). A damaged history file is only logged.
TEST(BackupManager, RunOutcomesSurviveARestart) {
  Fixture f;
  f.psOut = "idgone\tgone-db\tpostgres:16\nid1\tshop-postgres\tpostgres:16\n";
  ASSERT_FALSE(f.mgr->RunDBDumps({}));
  ASSERT_TRUE(f.mgr->RunBackup({}));
  // A copy taken before the failing run, to compare with what the restarted Manager reads from the
  // file.
  const auto good = *f.mgr->GetLastSuccessfulBackup();
  // Puts the two backup runs on different days; otherwise the LastRun comparison below could not
  // tell them apart.
  f.clock += std::chrono::hours(24);
  f.resticOverride = [&](const util::Command& c) {
    if (c.args[0] == "check") return FakeRunner::Exit(1, "", "Fatal: repository contains errors\n");
    return f.resticDefault(c);
  };
  ASSERT_FALSE(f.mgr->RunBackup({}));
  const auto before = f.mgr->GetFullStatus({}, {});
  const std::string file = f.cfg.Paths.DataDir + "/backup-runs.json";
  ASSERT_TRUE(fs::exists(file));
  // Exactly read and write for the owner, with no bits for the group or others.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // The restarted controller, before its first refresh and without any restic call.
  auto fresh = std::make_shared<FakeRunner>();
  // A recorder of its own, so that a restic call made by the restarted Manager would show up and
  // not be lost among those of the first one.
  ResticManager restic(f.cfg, f.logger, ResticOptions{"restic", fresh});
  Manager restarted(f.cfg, restic, f.logger, f.pinger, ManagerOptions{f.engine, [&] { return f.clock; }});
  FullBackupStatus s = restarted.GetFullStatus({}, {});
  EXPECT_TRUE(fresh->Calls().empty());
  ASSERT_TRUE(s.LastDBDump);
  EXPECT_EQ(s.LastDBDump->Duration, before.LastDBDump->Duration);
  EXPECT_EQ(s.LastDBDump->LastRun, before.LastDBDump->LastRun);
  ASSERT_EQ(s.LastDBDump->Results.size(), 2u);
  EXPECT_EQ(s.LastDBDump->Results[0].Error->text(), "container gone-db no longer running");
  EXPECT_FALSE(s.LastDBDump->Results[1].Error);
  EXPECT_TRUE(s.LastDBDump->Results[1].Validation.Valid);
  EXPECT_EQ(s.LastDBDump->Results[1].Validation.TableCount, 2);
  EXPECT_EQ(s.LastDBDump->Results[1].DB.ContainerID, "id1");
  ASSERT_TRUE(s.LastBackup);
  EXPECT_FALSE(s.LastBackup->Success);
  EXPECT_EQ(s.LastBackup->Error, "restic check failed: exit status 1 — Fatal: repository contains errors");
  EXPECT_EQ(s.LastBackup->Duration, before.LastBackup->Duration);
  ASSERT_TRUE(s.LastSuccessfulBackup);
  EXPECT_EQ(s.LastSuccessfulBackup->LastRun, good.LastRun);
  EXPECT_EQ(s.LastSuccessfulBackup->Duration, good.Duration);
  // The snapshot of the good run; the failed run after it had taken full0002 before its check
  // found errors.
  EXPECT_EQ(s.LastSuccessfulBackup->Snapshot->SnapshotID, "full0001");
  EXPECT_FALSE(s.LastCheckOK);
  EXPECT_EQ(s.LastCheckError, "restic check failed: exit status 1 — Fatal: repository contains errors");

  // A history file that is not one: logged, nothing made up from it.
  std::ofstream(file, std::ios::trunc) << "{not json";
  Manager damaged(f.cfg, restic, f.logger, f.pinger, ManagerOptions{f.engine, [&] { return f.clock; }});
  EXPECT_FALSE(damaged.GetFullStatus({}, {}).LastBackup);
  EXPECT_TRUE(f.sink->Contains("[WARN] Could not read the backup run history " + file + ": not a backup run history"));
}

// Holds a manual run inside restic with the gate and tries the other entry points meanwhile. Runs
// of the same kind must be refused, a dump run must pass, and the Manager must be usable again
// afterwards until Stop.
TEST(BackupManager, RunsOfOneKindNeverOverlap) {
  Fixture f;
  Gate gate;
  f.resticOverride = [&](const util::Command& c) {
    if (c.args[0] == "backup") gate.Enter();
    return f.resticDefault(c);
  };
  ASSERT_TRUE(f.mgr->StartFullBackup());
  gate.WaitEntered();
  EXPECT_TRUE(f.mgr->IsRunning());
  EXPECT_TRUE(f.mgr->GetFullStatus({}, {}).Running);

  auto t0 = std::chrono::steady_clock::now();
  auto manual = f.mgr->RunFullBackup({});
  ASSERT_FALSE(manual);
  EXPECT_EQ(manual.error().text(), "backup already in progress");
  auto started = f.mgr->StartFullBackup();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), "backup already in progress");
  // The scheduled backup is refused too while the manual one is in restic...
  auto scheduled = f.mgr->RunBackup({});
  ASSERT_FALSE(scheduled);
  EXPECT_EQ(scheduled.error().text(), "backup already in progress");
  // The gate is still closed, so a call that waited for the running backup would hang here.
  // Finishing within a second shows that the refusals do not wait.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  // ...while a dump run, of the other kind, goes ahead.
  EXPECT_TRUE(f.mgr->RunDBDumps({}));
  // The refused runs never got as far as restic's backup command.
  EXPECT_EQ(f.resticCount("backup"), 1);

  gate.Open();
  // Polls for at most 500 times 10 ms, about 5 seconds, so that a run that hangs fails the test at
  // the next line.
  for (int i = 0; i < 500 && f.mgr->IsRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(f.mgr->IsRunning());
  EXPECT_TRUE(f.mgr->GetStatus().second->Success);
  // Free again: the next manual run starts.
  f.resticOverride = nullptr;
  ASSERT_TRUE(f.mgr->StartFullBackup());
  f.mgr->Stop();
  EXPECT_FALSE(f.mgr->IsRunning());
  // Stop is final: the Manager is idle again, yet it starts no further manual run.
  EXPECT_FALSE(f.mgr->StartFullBackup());
}

// The same check for dumps: the gate holds the first run inside its dump tool, the second is
// refused, and one exec call in total shows that the refused run did not touch the database.
TEST(BackupManager, DumpRunsNeverOverlap) {
  Fixture f;
  Gate gate;
  f.psOut = "id1\tshop-postgres\tpostgres:16\n";
  auto base = f.engine;
  FakeRunner::Handler engine = [&](const util::Command& c) {
    if (c.args[0] == "exec") {
      gate.Enter();
      std::ofstream(c.stdoutFile) << kPgDump;
      return FakeRunner::Ok("");
    }
    if (c.args[0] == "ps") return FakeRunner::Ok(f.psOut);
    if (c.args[2] == "{{.State.Running}}") return FakeRunner::Ok("true");
    return FakeRunner::Ok("");
  };
  f.engine->SetHandler(engine);
  // Needs a thread of its own, because RunDBDumps returns only when the gate opens, and it is this
  // thread that opens it.
  auto first = std::async(std::launch::async, [&] { return f.mgr->RunDBDumps({}); });
  gate.WaitEntered();
  auto second = f.mgr->RunDBDumps({});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "backup already in progress");
  EXPECT_TRUE(f.sink->Contains("[WARN] Database dump run refused: another dump run is in progress"));
  gate.Open();
  EXPECT_TRUE(first.get());
  int execs = 0;
  for (const auto& c : f.engine->Calls()) execs += c.args[0] == "exec";
  EXPECT_EQ(execs, 1);
}

TEST(BackupManager, StopCancelsAManualRun) {
  // The manual run is not tied to a request; only the Manager's Stop (the
  // program's shutdown) cancels it, and the running restic is stopped.
  Fixture f;
  std::atomic<bool> cancelled{false};
  f.resticOverride = [&](const util::Command& c) {
    if (c.args[0] == "backup") {
      while (!c.ctx.stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      cancelled = true;
      // A process stopped by its context: no normal exit status, a signal, and the cancelled flag,
      // from which the Manager has to see that this was no failure of the data.
      util::ProcessResult r = FakeRunner::Exit(-1);
      r.signal = 9;
      r.cancelled = true;
      return r;
    }
    return f.resticDefault(c);
  };
  ASSERT_TRUE(f.mgr->StartFullBackup());
  // Waits up to 2.5 seconds until the backup command is running, so that Stop interrupts restic at
  // work and not a run that has yet to reach it.
  for (int i = 0; i < 500 && f.resticCount("backup") == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto t0 = std::chrono::steady_clock::now();
  f.mgr->Stop();
  // Far below kStopTimeout, so Stop returned because the run ended, not because it gave up
  // waiting.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(f.mgr->IsRunning());
  // Cancelled, not failed: no failure ping, and the status says so.
  auto b = f.mgr->GetStatus().second;
  // A cancelled run is a third outcome: Success is false as for a failure, but Cancelled is set
  // and Error stays empty.
  EXPECT_FALSE(b->Success);
  EXPECT_TRUE(b->Cancelled);
  EXPECT_EQ(b->Error, "");
  EXPECT_TRUE(f.sink->Contains("[WARN] backup run cancelled by shutdown"));
  for (const auto& p : f.pinger.Sent_()) EXPECT_NE(p.suffix, "/fail") << p.body;
  // The restic run was asked to stop with SIGINT (its lock removed), SIGKILL
  // only after the grace.
  for (const auto& c : f.resticRunner->Calls()) {
    EXPECT_EQ(c.stopSignal, SIGINT) << c.args[0];
    EXPECT_EQ(c.stopGrace, std::chrono::seconds(10)) << c.args[0];
  }
}

// Runs the real restic on a small repository, first all well and then with a pack file missing.
// The engine stays fake, and the run's time comes from the fixture's clock.
TEST(BackupManager, RealResticRunOnThePruneDay) {
  if (!util::LookPath("restic")) {
    // Where CI is "true" a missing restic fails the test, so that it cannot drop out there
    // unnoticed; elsewhere it is only skipped.
    const char* ci = std::getenv("CI");
    if (ci && std::string(ci) == "true") FAIL() << "restic not installed";
    GTEST_SKIP() << "restic not installed";
  }
  Fixture f;
  f.clock = budapest(2026, 12, 27, 3, 0);  // Sunday
  f.restic = std::make_unique<ResticManager>(f.cfg, f.logger);
  ManagerOptions opts;
  opts.runner = f.engine;
  opts.now = [&] { return f.clock; };
  // A Manager of its own over the real ResticManager, because the one in the fixture was built on
  // the recording runner.
  Manager mgr(f.cfg, *f.restic, f.logger, f.pinger, opts);
  std::ofstream(f.cfg.Paths.StacksDir + "/compose.yml") << "services: {}\n";
  {
    // Three MiB of random bytes hardly compress, so the pack that holds them stays clearly larger
    // than those with the small files and the metadata and can be found by its size.
    std::string noise(3 << 20, '\0');
    for (auto& ch : noise) ch = static_cast<char>(std::rand());
    std::ofstream(f.cfg.Paths.StacksDir + "/big.bin", std::ios::binary) << noise;
  }
  int refreshed = 0;
  mgr.AfterBackup = [&] {
    mgr.RefreshCache({}, {});
    ++refreshed;
  };
  ASSERT_TRUE(mgr.RunBackup({})) << f.sink->Text();
  EXPECT_EQ(refreshed, 1);
  FullBackupStatus s = mgr.GetFullStatus({}, {});
  EXPECT_TRUE(s.LastCheckOK);
  EXPECT_EQ(s.LastCheckTime, f.clock);
  ASSERT_TRUE(s.RepoStats);
  EXPECT_EQ(s.RepoStats->SnapshotCount, 1);
  ASSERT_EQ(s.SnapshotHistory.size(), 1u);
  // The run knows the full ID while the statistics hold the short one, so only the beginning can
  // match.
  EXPECT_TRUE(s.SnapshotHistory[0].SnapshotID.starts_with(s.RepoStats->LatestSnapshot->ID));
  EXPECT_TRUE(f.sink->Contains("[INFO] Restic prune completed"));
  EXPECT_TRUE(f.sink->Contains("[WARN] Backup path does not exist, skipping: " + f.cfg.Paths.DBDumpDir));
  EXPECT_EQ(f.pinger.Sent_().back().suffix, "");

  // A pack file deleted (the one holding big.bin's data): the next backup adds
  // nothing of it (the file is unchanged), but the check after it finds the
  // hole, and the run is failed with restic's own error line.
  fs::path biggest;
  // Restic keeps its pack files in subfolders of "data", hence the recursive search for the
  // largest.
  for (auto& e : fs::recursive_directory_iterator(f.cfg.Backup.ResticRepo + "/data"))
    if (e.is_regular_file() && (biggest.empty() || e.file_size() > fs::file_size(biggest))) biggest = e.path();
  ASSERT_FALSE(biggest.empty());
  // Makes sure that the pack found holds the big file's data before it is deleted; removing a
  // small one would test something else.
  ASSERT_GT(fs::file_size(biggest), 1u << 20);
  fs::remove(biggest);
  std::ofstream(f.cfg.Paths.StacksDir + "/new.txt") << "new\n";
  f.clock = budapest(2026, 12, 28, 3, 0);  // Monday: the structure check only
  auto st = mgr.RunBackup({});
  ASSERT_FALSE(st) << f.sink->Text();
  EXPECT_EQ(st.error().text(), "restic check failed: exit status 1 — Fatal: repository contains errors");
  // Still 1: the snapshot was taken, but the failed check makes the run a failed one, and
  // AfterBackup is not called for those.
  EXPECT_EQ(refreshed, 1);
  s = mgr.GetFullStatus({}, {});
  EXPECT_FALSE(s.LastCheckOK);
  EXPECT_EQ(s.LastCheckError, st.error().text());
  EXPECT_FALSE(s.LastBackup->Success);
  EXPECT_EQ(s.LastBackup->Error, st.error().text());
  ASSERT_TRUE(s.LastSuccessfulBackup);
  EXPECT_EQ(s.LastSuccessfulBackup->LastRun, budapest(2026, 12, 27, 3, 0));
  auto sent = f.pinger.Sent_();
  EXPECT_EQ(sent.back().suffix, "/fail");
  EXPECT_EQ(sent.back().body, "Backup failed: restic check failed: exit status 1 — Fatal: repository contains errors");
}

// The fake engine plays both sides, the shop's container that is dumped and the scratch container
// the dump is loaded into. The dump run has to come first, since the drill works on its results;
// restic's answers then decide what is loaded.
TEST(BackupManager, RestoreDrillRecordsPingsAndRunsAScratchContainerWithoutNetwork) {
  Fixture f;
  f.cfg.Monitoring.PingUUIDs.RestoreDrill = "uuid-drill";
  ASSERT_TRUE(f.mgr->RunRestoreDrill({}));  // no dump run yet: nothing to check
  EXPECT_FALSE(f.mgr->GetDrillStatus());
  EXPECT_TRUE(f.pinger.Sent_().empty());

  const std::string complete = kPgDump + "--\n-- PostgreSQL database dump complete\n--\n";
  // The handler captures this by reference, so assigning another number changes how many tables
  // the next drill finds after its load.
  std::string tables = "2";
  f.engine->SetHandler([&](const util::Command& c) {
    const auto& a = c.args;
    if (a[0] == "ps") return FakeRunner::Ok(f.psOut);
    if (a[0] == "inspect") {
      if (a[2] == "{{.State.Running}}") return FakeRunner::Ok("true");
      if (a[2] == "{{.Config.Image}}") return FakeRunner::Ok("postgres:16\n");
      // Two binds of the original container, a system folder and one below the stacks folder. The
      // scratch container may take over only the first, which the comparison of its arguments
      // below confirms.
      if (a[2].starts_with("{{range .Mounts}}")) return FakeRunner::Ok("/usr\t/usr\n" + f.cfg.Paths.StacksDir + "/shop/x\t/x\n");
      return FakeRunner::Ok("POSTGRES_DB=app\n");
    }
    if (a[0] == "run") return FakeRunner::Ok("scratch1\n");
    // A dump is told from the drill's own exec calls by its output file. There is no return here:
    // the dump command matches neither query below and ends at the empty success.
    if (a[0] == "exec" && !c.stdoutFile.empty()) std::ofstream(c.stdoutFile) << complete;
    if (a[0] == "exec" && a.back().find("pg_postmaster_start_time") != std::string::npos) return FakeRunner::Ok("5\n");
    if (a[0] == "exec" && a.back().find("information_schema.tables") != std::string::npos) return FakeRunner::Ok(tables);
    return FakeRunner::Ok("");
  });
  f.psOut = "id1\tshop-postgres\tpostgres:16\n";
  ASSERT_TRUE(f.mgr->RunDBDumps({}));
  // Drops the calls of the dump run, so that the search through the engine's calls below sees
  // those of the drill.
  f.engine->ClearCalls();
  // The drill loads what the repository gives back, not the local file.
  std::ofstream(f.cfg.Paths.DBDumpDir + "/shop-postgres.sql") << "local copy, not what is loaded\n";
  // What the repository returns for the dump. Emptying it makes "restic dump" fail, which the last
  // drill of this test uses.
  std::string given = complete;
  f.resticOverride = [&](const util::Command& c) {
    if (c.args[0] == "dump") {
      if (given.empty()) return FakeRunner::Exit(2, "", "cannot dump file: decrypting blob 1234 failed: ciphertext verification failed\n");
      std::ofstream(c.stdoutFile) << given;
      return FakeRunner::Ok("");
    }
    return f.resticDefault(c);
  };

  ASSERT_TRUE(f.mgr->RunRestoreDrill({})) << f.sink->Text();
  std::optional<util::Command> dumpCall;
  for (const auto& c : f.resticRunner->Calls())
    if (c.args[0] == "dump") dumpCall = c;
  ASSERT_TRUE(dumpCall);
  // The newest snapshot (restic lists the oldest first), without a lock.
  EXPECT_EQ(dumpCall->args, (std::vector<std::string>{"dump", "--no-lock", "snap0001",
                                                      f.cfg.Paths.DBDumpDir + "/shop-postgres.sql"}));
  EXPECT_TRUE(dumpCall->stdoutFile.starts_with(f.cfg.Paths.DataDir + "/restore-drill-")) << dumpCall->stdoutFile;
  EXPECT_FALSE(fs::exists(fs::path(dumpCall->stdoutFile).parent_path()));  // scratch removed
  auto drill = f.mgr->GetDrillStatus();
  ASSERT_TRUE(drill);
  EXPECT_TRUE(drill->Success);
  ASSERT_EQ(drill->Results.size(), 1u);
  EXPECT_EQ(drill->Results[0].FileName, "shop-postgres.sql");
  // Two tables found after the load, as many as the check counted when the dump was made; the
  // drill passes only when the two agree.
  EXPECT_EQ(drill->Results[0].TableCount, 2);
  auto sent = f.pinger.Sent_();
  ASSERT_EQ(sent.back().uuid, "uuid-drill");
  EXPECT_EQ(sent.back().suffix, "");
  EXPECT_EQ(sent.back().body, "Restore drill: 1 dump(s), all loaded\nOK shop-postgres.sql: 2 tables");

  // The scratch container: no network, the labelled name, only the system bind,
  // the password by name only; loaded through standard input; removed at the end.
  std::optional<util::Command> run, load, rm;
  for (const auto& c : f.engine->Calls()) {
    if (c.args[0] == "run") run = c;
    // The "-i" sets the load apart from the drill's queries, because it is the exec that reads
    // standard input.
    if (c.args[0] == "exec" && c.args[1] == "-i") load = c;
    if (c.args[0] == "rm") rm = c;
  }
  ASSERT_TRUE(run && load && rm);
  const std::string name = run->args[3];
  EXPECT_TRUE(name.starts_with(kDrillNamePrefix)) << name;
  EXPECT_EQ(std::vector<std::string>(run->args.begin(), run->args.begin() + 10),
            (std::vector<std::string>{"run", "-d", "--name", name, "--network", "none", "--label", DrillLabel(f.cfg.Paths.StacksDir), "-v",
                                      "/usr:/usr:ro"}));
  EXPECT_EQ(run->args.back(), "postgres:16");
  for (const auto& arg : run->args) EXPECT_EQ(arg.find("POSTGRES_PASSWORD="), std::string::npos) << arg;
  // The dump between BEGIN and COMMIT, written beside it for the load.
  EXPECT_EQ(load->stdinFile, dumpCall->stdoutFile + ".load");
  EXPECT_EQ(load->args[2], "scratch1");
  EXPECT_EQ(rm->args, (std::vector<std::string>{"rm", "-f", "-v", name}));

  // A table short: failed, with the reason in the ping.
  tables = "1";
  auto st = f.mgr->RunRestoreDrill({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "some restore drills failed");
  sent = f.pinger.Sent_();
  EXPECT_EQ(sent.back().suffix, "/fail");
  EXPECT_EQ(sent.back().body, "Restore drill: 1 dump(s), failed\nFAIL shop-postgres.sql: 1 tables after the load, "
                              "the dump's check counted 2");
  EXPECT_FALSE(f.mgr->GetDrillStatus()->Success);

  // A dump that the repository cannot give back: failed with restic's reason,
  // and no scratch container was started for it.
  given.clear();
  f.engine->ClearCalls();
  ASSERT_FALSE(f.mgr->RunRestoreDrill({}));
  sent = f.pinger.Sent_();
  EXPECT_EQ(sent.back().suffix, "/fail");
  EXPECT_EQ(sent.back().body,
            "Restore drill: 1 dump(s), failed\nFAIL shop-postgres.sql: the repository cannot give the dump back: restic "
            "dump of " + f.cfg.Paths.DBDumpDir + "/shop-postgres.sql failed: exit status 2 — cannot dump file: decrypting "
            "blob 1234 failed: ciphertext verification failed");
  // The dump is fetched from the repository before a container is started, so a failed fetch
  // leaves nothing in the engine to remove.
  for (const auto& c : f.engine->Calls()) EXPECT_NE(c.args[0], "run");

  // Never beside a dump run, and never beside a restore's hold.
  auto hold = f.mgr->HoldRuns();
  ASSERT_TRUE(hold);
  EXPECT_EQ(f.mgr->RunRestoreDrill({}).error().text(), kAlreadyInProgress);
  EXPECT_EQ(f.mgr->RunDBDumps({}).error().text(), kAlreadyInProgress);
  EXPECT_EQ(f.mgr->RunBackup({}).error().text(), kAlreadyInProgress);
  // A hold also excludes another hold: the second request gets nullopt at once and does not wait.
  EXPECT_FALSE(f.mgr->HoldRuns());
}

}  // namespace
}  // namespace norvak::backup
