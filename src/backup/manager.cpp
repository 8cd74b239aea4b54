/*
 * Runs the database dumps, the restic backup with its prune and check, and the restore drill, and
 * keeps the results that the pages show. A full run does the dumps and then the backup; each takes
 * its own run lock without waiting and refuses when it is held, and a restore takes both. Results
 * live in members guarded by mu_, which is held for short copies and not while outside tools run;
 * saveRunHistory then writes the dump, backup and check results to the file that the constructor
 * loads. RefreshCache does the slow reading, and GetFullStatus lays the live results over that
 * cache.
 */
#include "backup/manager.h"

#include <unistd.h>

#include <algorithm>

#include <absl/time/civil_time.h>
#include <absl/time/time.h>
#include <fmt/format.h>

#include <filesystem>

#include "scheduler/scheduler.h"
#include "util/fs.h"
#include "util/random.h"
#include "util/saturate.h"
#include "util/strings.h"

namespace norvak::backup {

namespace {

std::string roundedMs(std::chrono::nanoseconds d) {
  return util::FormatDuration(std::chrono::round<std::chrono::milliseconds>(d));
}
// A name part no other drill uses at the same time.
std::string scratchSuffix() {
  // Six random bytes become twelve hex digits; the two-digit format keeps leading zeros, so 0x0a
  // gives "0a" and the length does not vary.
  unsigned char raw[6] = {};
  // Without random bytes the process ID has to do. It is enough within one manager, because a
  // drill holds dumpRunMu_ for its whole length.
  if (!util::FillRandom(raw, sizeof raw)) return std::to_string(::getpid());
  std::string out;
  for (unsigned char b : raw) out += fmt::format("{:02x}", b);
  return out;
}

std::string roundedS(std::chrono::nanoseconds d) {
  return util::FormatDuration(std::chrono::round<std::chrono::seconds>(d));
}

}  // namespace

// The history is loaded before any run can start, so an older result from the file cannot replace
// one that a run has just recorded.
Manager::Manager(const config::Config& cfg, ResticManager& restic, util::Logger& logger,
                 const monitor::Pinger& pinger, ManagerOptions opts)
    : cfg_(cfg), restic_(restic), logger_(logger), pinger_(pinger), opts_(std::move(opts)) {
  if (!opts_.runner) opts_.runner = util::DefaultRunner();
  loadRunHistory();
}

// Stop must deal with the manual task first: destroying a std::thread that is still joinable ends
// the whole process.
Manager::~Manager() { Stop(); }

// Goes by the error alone; what the validation found does not change the count. Of five results
// with two errors, three are OK and FailedCount gives the other two.
size_t DBDumpStatus::OKCount() const {
  return static_cast<size_t>(std::count_if(Results.begin(), Results.end(), [](const DumpResult& r) { return !r.Error; }));
}
size_t DBDumpStatus::FailedCount() const { return Results.size() - OKCount(); }

std::string Manager::runHistoryPath() const {
  return (std::filesystem::path(cfg_.Paths.DataDir) / kRunHistoryFile).string();
}

// No data folder or no file is an ordinary first start and is passed over silently. A file that
// cannot be read or decoded is logged, and the members stay as they were, so the manager starts
// without a history instead of failing.
void Manager::loadRunHistory() {
  std::error_code ec;
  if (cfg_.Paths.DataDir.empty() || !std::filesystem::exists(runHistoryPath(), ec)) return;
  auto text = util::ReadFile(runHistoryPath());
  if (!text) {
    logger_.Printf("[WARN] Could not read the backup run history {}: {}", runHistoryPath(), text.error().text());
    return;
  }
  auto h = decodeRunHistory(*text);
  if (!h) {
    logger_.Printf("[WARN] Could not read the backup run history {}: {}", runHistoryPath(), h.error().text());
    return;
  }
  util::MutexLock lock(mu_);
  lastDBDump_ = std::move(h->LastDBDump);
  lastBackup_ = std::move(h->LastBackup);
  lastSuccessfulBackup_ = std::move(h->LastSuccessfulBackup);
  lastCheckTime_ = h->LastCheckTime;
  lastCheckOK_ = h->LastCheckOK;
  lastCheckError_ = std::move(h->LastCheckError);
}

// Takes mu_ itself, so callers leave their own locked block before the call. A failed write is
// only logged and does not change the outcome of the run.
void Manager::saveRunHistory() {
  if (cfg_.Paths.DataDir.empty()) return;
  // Held from the copy to the end of the write. A dump run and a backup run may finish together,
  // and without this lock the one that copied first could write last and put older results over
  // newer ones.
  std::lock_guard file(historyFileMu_);
  RunHistory h;
  {
    // Only the copy is made under mu_; encoding and disk work happen after it, so status calls do
    // not wait for the disk.
    util::MutexLock lock(mu_);
    h.LastDBDump = lastDBDump_;
    h.LastBackup = lastBackup_;
    h.LastSuccessfulBackup = lastSuccessfulBackup_;
    h.LastCheckTime = lastCheckTime_;
    h.LastCheckOK = lastCheckOK_;
    h.LastCheckError = lastCheckError_;
  }
  const std::string text = encodeRunHistory(h);
  auto st = util::MkdirAll(cfg_.Paths.DataDir, 0700);
  // The atomic write leaves either the old or the new history after a crash, not half of one. It
  // is tried only if the folder could be made.
  if (st) st = util::WriteFileAtomic(runHistoryPath(), text, 0600);
  if (!st) logger_.Printf("[WARN] Could not write the backup run history {}: {}", runHistoryPath(), st.error().text());
}

// The dump folder has to be among these paths: the restore drill asks the repository for the dumps
// by the path they had there.
std::vector<std::string> Manager::BackupPaths() const {
  return {cfg_.Paths.StacksDir, cfg_.Paths.DBDumpDir, cfg_.FilePath.empty() ? kConfigFilePath : cfg_.FilePath};
}

std::vector<std::string> Manager::Tags() const { return {"norvak", cfg_.Customer.ID}; }

// One failed dump makes the whole run return an error, with the results of the others still
// recorded. A refused run and a failed discovery return before lastDBDump_ is touched, so the
// previous result stays on show.
util::Status Manager::RunDBDumps(const util::Context& ctx) {
  // Tried, not waited for: a second run is refused at once instead of queueing behind the first.
  // restoreHolds_ only selects the wording of the log line.
  std::unique_lock run(dumpRunMu_, std::try_to_lock);
  if (!run.owns_lock()) {
    logger_.Line(restoreHolds_ ? "[WARN] Database dump run refused: a restore is in progress"
                               : "[WARN] Database dump run refused: another dump run is in progress");
    return util::Fail(util::Error(kAlreadyInProgress));
  }
  dumpBusy_ = true;
  // Clears the flag on every way out. It is declared after the lock and so destroyed before it:
  // the other way round, a new run could take the lock, set the flag and then have it cleared by
  // the old one.
  struct BusyReset {
    std::atomic<bool>& b;
    ~BusyReset() { b = false; }
  } busyReset{dumpBusy_};
  const auto start = std::chrono::steady_clock::now();
  logger_.Line("[INFO] Starting database dump run");

  auto dbs = DiscoverDatabases(*opts_.runner, ctx, logger_);
  if (!dbs) {
    logger_.Printf("[ERROR] Database discovery failed: {}", dbs.error().text());
    return util::Fail(dbs.error());
  }
  // Finding no database counts as a success with no results, and no ping is sent. The empty list
  // is kept as a discovery too, so the next refresh need not ask again.
  if (dbs->empty()) {
    logger_.Line("[INFO] No database containers found");
    {
      util::MutexLock lock(mu_);
      runDiscovery_ = TakenAt<std::vector<DiscoveredDB>>{{}, std::chrono::steady_clock::now()};
      lastDBDump_ = DBDumpStatus{now(), {}, true, std::chrono::steady_clock::now() - start, false};
    }
    saveRunHistory();
    return {};
  }
  logger_.Printf("[INFO] Discovered {} database(s): {}", dbs->size(), dbNames(*dbs));
  {
    util::MutexLock lock(mu_);
    runDiscovery_ = TakenAt<std::vector<DiscoveredDB>>{*dbs, std::chrono::steady_clock::now()};
  }

  std::vector<DumpResult> results = DumpAll(*opts_.runner, ctx, *dbs, cfg_.Paths.DBDumpDir, logger_);

  // Stopped by shutdown: what the dump tool or the engine said then is not about
  // the data ("container no longer running" of a running one); no ping.
  if (ctx.Done()) {
    logger_.Line(std::string("[WARN] ") + kCancelledByShutdown);
    {
      util::MutexLock lock(mu_);
      DBDumpStatus d{now(), std::move(results), false, std::chrono::steady_clock::now() - start, true};
      d.Cancelled = true;
      // Dumps that were finished before the stop carry no error and stay recorded as good; only
      // the failed ones get the shutdown text.
      for (auto& r : d.Results)
        if (r.Error) r.Error = util::Error(kCancelledByShutdown);
      lastDBDump_ = std::move(d);
    }
    saveRunHistory();
    return util::Fail(util::Error(kCancelledByShutdown));
  }

  std::vector<std::string> lines;
  int64_t total = 0;
  bool failed = false;
  for (const auto& r : results) {
    if (r.Error) {
      failed = true;
      lines.push_back(fmt::format("FAIL {}: {}", r.DB.ContainerName, r.Error->text()));
      logger_.Printf("[ERROR] DB dump failed for {}: {}", r.DB.ContainerName, r.Error->text());
    } else {
      lines.push_back(fmt::format("OK {} ({})", r.DB.ContainerName, util::FormatBytes(r.Size)));
      // The sum stops at the largest value instead of overflowing, which for a signed number would
      // be undefined behaviour.
      total = util::AddSat(total, r.Size);
    }
  }
  const auto duration = std::chrono::steady_clock::now() - start;
  // Taken here because the results are moved into the status below and the message still needs
  // their number.
  const size_t count = results.size();
  {
    util::MutexLock lock(mu_);
    lastDBDump_ = DBDumpStatus{now(), std::move(results), !failed, duration, false};
  }
  // The outcome is in memory and on disk before the ping and the failure hook, so neither can
  // delay or lose it.
  saveRunHistory();

  const std::string body =
      fmt::format("DB dump: {} databases, {} total\n{}", count, util::FormatBytes(total), fmt::join(lines, "\n"));
  if (failed) {
    runFailed(cfg_.Monitoring.PingUUIDs.DBDump, "db-dump", body, body);
    return util::Fail(util::Error("some database dumps failed"));
  }
  pinger_.Ping(cfg_.Monitoring.PingUUIDs.DBDump, body);
  logger_.Printf("[INFO] DB dump completed: {} databases, {} total ({})", count, util::FormatBytes(total),
                 roundedMs(duration));
  return {};
}

// Proves that the dumps can be had back from the repository: each is taken out of the newest
// snapshot, validated and handed to DrillOne. It holds the dump lock, so no dump run replaces
// lastDBDump_ or the dump files meanwhile. The result is kept in memory and is not part of the run
// history file.
util::Status Manager::RunRestoreDrill(const util::Context& ctx) {
  std::unique_lock run(dumpRunMu_, std::try_to_lock);
  if (!run.owns_lock()) {
    logger_.Line("[WARN] Restore drill refused: a dump run is in progress");
    return util::Fail(util::Error(kAlreadyInProgress));
  }
  std::vector<DumpResult> dumps;
  {
    util::MutexLock lock(mu_);
    // Only dumps without an error and with a file are tried. After a restart this list comes from
    // the run history, so a drill does not need a new dump run first.
    if (lastDBDump_)
      for (const auto& r : lastDBDump_->Results)
        if (!r.Error && !r.FilePath.empty()) dumps.push_back(r);
  }
  // Nothing to check is a success that sends no ping and leaves the previous drill status in
  // place.
  if (dumps.empty()) {
    logger_.Line("[RESTORE] Restore drill: no dump of the last dump run to check");
    return {};
  }
  const auto start = std::chrono::steady_clock::now();
  // The dumps as the repository gives them back: the newest snapshot's copies.
  auto newest = restic_.ListSnapshots(1);
  // A missing snapshot does not end the drill here. The reason is kept and given to each dump in
  // the loop, so the report names every dump that could not be checked.
  std::string snapshotID;
  std::string noSnapshot;
  if (!newest)
    noSnapshot = "listing the snapshots: " + newest.error().text();
  else if (newest->empty())
    noSnapshot = "no snapshot in the repository";
  else
    snapshotID = newest->front().ID;
  logger_.Printf("[RESTORE] Restore drill started: {} dump(s) from snapshot {}", dumps.size(),
                 snapshotID.empty() ? "(none)" : snapshotID);
  const std::vector<std::string> excluded = {cfg_.Paths.StacksDir, cfg_.Paths.HDDPath, cfg_.Paths.DBDumpDir,
                                             cfg_.Paths.DataDir, cfg_.Paths.BackupDir};
  // A private scratch folder for the files taken out, removed at the end.
  namespace fs = std::filesystem;
  const fs::path scratch = fs::path(cfg_.Paths.DataDir) / ("restore-drill-" + scratchSuffix());
  // Removes the folder on every return, cancelled drills included. The error code form does not
  // throw, as a destructor must not, and a folder that was never created is no error to it.
  struct RemoveDir {
    fs::path p;
    ~RemoveDir() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } removeScratch{scratch};
  DrillStatus status;
  std::vector<std::string> lines;
  bool failed = false;
  for (const auto& d : dumps) {
    if (ctx.Done()) break;
    DrillResult r;
    const std::string fileName = fs::path(d.FilePath).filename().string();
    // Fills in the result for a dump that never reached DrillOne, so that the report and the pages
    // still name its file, its stack and the tables expected. It writes to this round's r.
    auto notGiven = [&](std::string why) {
      r.StackName = d.DB.StackName;
      r.Type = d.DB.Type;
      r.FileName = fileName;
      r.ExpectedTables = d.Validation.TableCount;
      r.Error = std::move(why);
      logger_.Printf("[RESTORE] Drill {}: failed: {}", r.FileName, r.Error);
    };
    if (!snapshotID.empty()) {
      if (auto st = util::MkdirAll(scratch.string(), 0700); !st) {
        notGiven("creating the scratch folder: " + st.error().text());
      } else {
        // The copy keeps the database's details but points to the scratch file, so the checks
        // below read what the repository gave and not the local dump.
        DumpResult fromRepo = d;
        fromRepo.FilePath = (scratch / fileName).string();
        if (auto st = restic_.Dump(snapshotID, d.FilePath, fromRepo.FilePath, ctx); !st) {
          notGiven(ctx.Done() ? "cancelled" : fmt::format("the repository cannot give the dump back: {}", st.error().text()));
        } else {
          // The figures of the dump run are replaced by those of the copy: a file damaged in the
          // repository would otherwise carry the good validation of the original.
          fromRepo.Validation = ValidateDump(fromRepo.FilePath, d.DB.Type);
          r = DrillOne(*opts_.runner, ctx, fromRepo, excluded, DrillLabel(cfg_.Paths.StacksDir), logger_);
        }
        // Each copy goes before the next is taken out, so the scratch folder holds one dump at a
        // time: three dumps of 4 GB need 4 GB there, not 12.
        std::error_code ec;
        fs::remove(fromRepo.FilePath, ec);
      }
    } else {
      notGiven(noSnapshot);
    }
    failed = failed || !r.OK;
    lines.push_back(r.OK ? fmt::format("OK {}: {} tables", r.FileName, r.TableCount)
                         : fmt::format("FAIL {}: {}", r.FileName, r.Error));
    status.Results.push_back(std::move(r));
  }
  // A drill cut short by shutdown reports nothing.
  if (ctx.Done()) {
    // The partial status is dropped without being stored, so GetDrillStatus still gives the last
    // drill that ran to its end.
    logger_.Line("[RESTORE] Restore drill cancelled");
    return util::Fail(util::Error("restore drill cancelled"));
  }
  status.LastRun = now();
  status.Success = !failed;
  status.Duration = std::chrono::steady_clock::now() - start;
  const std::string body = fmt::format("Restore drill: {} dump(s), {}\n{}", status.Results.size(),
                                       failed ? "failed" : "all loaded", fmt::join(lines, "\n"));
  const auto duration = status.Duration;
  {
    util::MutexLock lock(mu_);
    lastDrill_ = std::move(status);
  }
  if (failed) {
    runFailed(cfg_.Monitoring.PingUUIDs.RestoreDrill, "restore-drill", body, body);
    logger_.Printf("[RESTORE] Restore drill failed ({})", roundedMs(duration));
    return util::Fail(util::Error("some restore drills failed"));
  }
  pinger_.Ping(cfg_.Monitoring.PingUUIDs.RestoreDrill, body);
  logger_.Printf("[RESTORE] Restore drill passed: {} dump(s) ({})", dumps.size(), roundedMs(duration));
  return {};
}

// Empty until a drill has finished in this process.
std::optional<DrillStatus> Manager::GetDrillStatus() const {
  util::MutexLock lock(mu_);
  return lastDrill_;
}

// "daily" in any case of letters prunes on each run; any other text means Sundays. The weekday is
// the one in the controller's zone: Saturday 23:30 UTC is already Sunday where the zone is two
// hours ahead.
bool Manager::shouldPrune(const std::string& schedule) const {
  if (util::AsciiLower(schedule) == "daily") return true;
  const absl::TimeZone zone = util::ControllerZone();
  const absl::CivilDay day = absl::ToCivilDay(absl::FromChrono(now()), zone);
  return absl::GetWeekday(day) == absl::Weekday::sunday;
}

std::string Manager::readDataSubset() const {
  // The civil day in the schedule's zone: a daily schedule reads the next seventh
  // each day, a weekly one each week, so every pack is read within seven runs.
  const absl::CivilDay day = absl::ToCivilDay(absl::FromChrono(now()), util::ControllerZone());
  const int64_t days = day - absl::CivilDay(1970, 1, 1);
  // With seven subsets, day 20002 since 1970, a Sunday, gives 20002 % 7 + 1, so "4/7", on a daily
  // schedule and "5/7" the day after. Weekly, it is 20002 / 7 = 2857, so "2/7", and the next
  // Sunday, 2858, gives "3/7". The 1 is added because restic counts subsets from one.
  const int64_t step = util::AsciiLower(cfg_.Backup.PruneSchedule) == "daily" ? days : days / 7;
  return fmt::format("{}/{}", step % kReadDataSubsets + 1, kReadDataSubsets);
}

// The common end of a backup that did not succeed. snap is given when the snapshot was made and a
// later step failed, so the pages can still show it. lastSuccessfulBackup_ and history_ are left
// alone. A cancelled run sends no ping, calls no hook and records no error text, only the flag.
util::Status Manager::backupFailed(std::chrono::steady_clock::time_point start, std::optional<SnapshotResult> snap,
                                   const util::Error& err, bool cancelled) {
  BackupStatus b{now(), std::move(snap), false, std::chrono::steady_clock::now() - start, std::nullopt, "", false};
  if (cancelled) {
    b.Cancelled = true;
    logger_.Line(std::string("[WARN] ") + kCancelledByShutdown);
  } else {
    b.Error = err.text();
    logger_.Printf("[ERROR] Restic backup failed: {}", err.text());
    runFailed(cfg_.Monitoring.PingUUIDs.Backup, "backup", fmt::format("Backup failed: {}", err.text()), err.text());
  }
  {
    util::MutexLock lock(mu_);
    lastBackup_ = std::move(b);
  }
  saveRunHistory();
  return util::Fail(cancelled ? util::Error(kCancelledByShutdown) : err);
}

// Must be called without mu_: the hook runs on this same thread and would block on it if it asked
// the manager for its status.
void Manager::runFailed(const std::string& uuid, const char* run, const std::string& pingBody,
                        const std::string& reason) {
  pinger_.Fail(uuid, pingBody);
  if (OnRunFailed) OnRunFailed(run, reason);
}

// The caller holds resticRunMu_. The order is init, unlock, snapshot, prune on prune days, check,
// statistics, and success is recorded only when all steps up to the check have passed.
util::Status Manager::backupRunLocked(const util::Context& ctx, std::chrono::steady_clock::time_point start) {
  logger_.Line("[INFO] Starting restic backup");
  // Asked anew after each failed step, to tell a step stopped by shutdown from one that failed by
  // itself; only the latter is reported as a failure.
  auto cancelled = [&] { return ctx.Done(); };

  if (auto st = restic_.EnsureInitialized(ctx); !st) {
    if (cancelled()) return backupFailed(start, std::nullopt, st.error(), true);
    logger_.Printf("[ERROR] Restic init failed: {}", st.error().text());
    runFailed(cfg_.Monitoring.PingUUIDs.Backup, "backup", fmt::format("Restic init failed: {}", st.error().text()),
              st.error().text());
    {
      util::MutexLock lock(mu_);
      BackupStatus b{now(), std::nullopt, false, std::chrono::steady_clock::now() - start, std::nullopt, "", false};
      b.Error = st.error().text();
      lastBackup_ = std::move(b);
    }
    saveRunHistory();
    return st;
  }
  // Locks left by a restic that was killed; a live process's lock stays, and the
  // step it blocks fails with restic's reason.
  auto unlock = [&] {
    // A failed unlock is only a warning. If a lock really is in the way, the step after it fails
    // and gives the reason.
    if (auto st = restic_.Unlock(ctx); !st && !cancelled()) logger_.Printf("[WARN] {}", st.error().text());
  };

  unlock();
  auto snap = restic_.Snapshot(BackupPaths(), Tags(), ctx);
  if (!snap) return backupFailed(start, std::nullopt, snap.error(), cancelled());

  // Holds the first failure of the steps after the snapshot. A failed prune does not skip the
  // check, and if both fail, the prune's error is the one reported.
  std::optional<util::Error> failure;
  std::string subset;
  if (shouldPrune(cfg_.Backup.PruneSchedule)) {
    logger_.Line("[INFO] Running weekly prune");
    // The prune needs the repository to itself: a lock that a copy or a restore
    // killed since the backup began may stand in its way.
    unlock();
    if (auto st = restic_.Prune(cfg_.Backup.Retention, ctx); !st) {
      if (cancelled()) return backupFailed(start, *snap, st.error(), true);
      logger_.Printf("[WARN] Restic prune failed: {}", st.error().text());
      failure = st.error();
    }
    subset = readDataSubset();
  }
  // Every run ends with a check of the repository's structure; the prune day's
  // also reads a seventh of the data. No unlock before it: the backup (or the
  // prune) right before it ended with its own lock removed, and the run lock
  // keeps the controller's other restic runs out.
  auto checked = restic_.Check(ctx, subset);
  // Returns before the check fields are written, so a check cut short by shutdown does not replace
  // the result of the last complete one.
  if (!checked && cancelled()) return backupFailed(start, *snap, checked.error(), true);
  if (!checked) {
    logger_.Printf("[WARN] Restic check failed: {}", checked.error().text());
    if (!failure) failure = checked.error();
  }
  {
    util::MutexLock lock(mu_);
    // Recorded before the failure is returned: after a failed prune and a passed check the run
    // counts as failed while the verification still shows as good. The save that ends either path
    // writes these fields to disk.
    lastCheckTime_ = now();
    lastCheckOK_ = checked.has_value();
    lastCheckError_ = checked ? "" : checked.error().text();
  }
  if (failure) return backupFailed(start, *snap, *failure, false);

  // One reading of the statistics, shared by the run's status and the cache
  // refresh that follows it; the new snapshot's own figures came with the
  // backup's summary.
  RepoStats stats = restic_.Stats();
  const auto duration = std::chrono::steady_clock::now() - start;
  // Read once, so that the snapshot, the status and the history record all bear the same time.
  const util::TimePoint finished = now();
  if (!snap->SnapshotID.empty()) {
    SnapshotInfo latest;
    latest.ID = snap->SnapshotID;
    latest.Time = finished;
    latest.Paths = BackupPaths();
    latest.Tags = Tags();
    stats.LatestSnapshot = std::move(latest);
  }
  {
    util::MutexLock lock(mu_);
    // Left for the next RefreshCache. Its age is measured on the steady clock, so a change of the
    // system time cannot make it look fresh or stale.
    runStats_ = TakenAt<RepoStats>{stats, std::chrono::steady_clock::now()};
    lastBackup_ = BackupStatus{finished, *snap, true, duration, stats, "", false};
    lastSuccessfulBackup_ = lastBackup_;
    SnapshotRecord rec;
    rec.SnapshotID = snap->SnapshotID;
    rec.Time = finished;
    rec.FilesNew = snap->FilesNew;
    rec.FilesChanged = snap->FilesChanged;
    rec.DataAdded = snap->DataAdded;
    rec.Duration = duration;
    rec.Success = true;
    rec.HasStats = true;
    history_.push_back(std::move(rec));
    // Records are appended, so the oldest stand at the front and are the ones dropped: with a
    // limit of 3, a fourth record pushes out the first.
    if (history_.size() > kHistorySize)
      history_.erase(history_.begin(), history_.begin() + static_cast<long>(history_.size() - kHistorySize));
  }
  saveRunHistory();

  pinger_.Ping(cfg_.Monitoring.PingUUIDs.Backup,
               fmt::format("Backup OK\nSnapshot: {}\nNew files: {}, Changed: {}\nData added: {}\nDuration: {}",
                           snap->SnapshotID, snap->FilesNew, snap->FilesChanged, snap->DataAdded, roundedS(duration)));
  logger_.Printf("[INFO] Restic backup completed: snapshot {}, {} new, {} changed, {} added ({})", snap->SnapshotID,
                 snap->FilesNew, snap->FilesChanged, snap->DataAdded, roundedMs(duration));
  return {};
}

// Refuses at once when a backup or a restore holds the lock. The inner block ends the lock's life
// before the remote request and the hook, both of which follow a successful run only.
util::Status Manager::RunBackup(const util::Context& ctx) {
  util::Status outcome;
  {
    std::unique_lock run(resticRunMu_, std::try_to_lock);
    if (!run.owns_lock()) {
      logger_.Line(restoreHolds_ ? "[WARN] Restic backup refused: a restore is in progress"
                                 : "[WARN] Restic backup refused: another restic backup is in progress");
      return util::Fail(util::Error(kAlreadyInProgress));
    }
    resticBusy_ = true;
    // Declared after the lock for the same reason as in the dump run: the flag must be down before
    // another run can get in.
    struct BusyReset {
      std::atomic<bool>& b;
      ~BusyReset() { b = false; }
    } busyReset{resticBusy_};
    outcome = backupRunLocked(ctx, std::chrono::steady_clock::now());
    // Snapshots may have been added or forgotten, whatever the outcome.
    repoChanges_.fetch_add(1);
  }
  // Outside the run lock, so that the refresh it triggers sees no run in progress.
  if (outcome && opts_.remote) opts_.remote->Request(shouldPrune(cfg_.Backup.PruneSchedule));  // returns at once
  if (outcome && AfterBackup) AfterBackup();
  return outcome;
}

// Expects running_ to be set by the caller, as both callers do. Failed or refused dumps do not
// stop the backup, because the stacks and the configuration still need saving; the status returned
// is then the backup's alone.
util::Status Manager::fullBackupRun(const util::Context& ctx) {
  if (auto st = RunDBDumps(ctx); !st) logger_.Line("[WARN] DB dump had errors, continuing with backup anyway");
  // Stopped during the dumps (shutdown): no restic run is started.
  if (ctx.Done()) return util::Fail(util::Error(kCancelledByShutdown));
  return RunBackup(ctx);
}

// Waits for the whole run. running_ also covers the moment between the dumps and the backup, when
// neither run lock is held, and HoldRuns relies on it for that.
util::Status Manager::RunFullBackup(const util::Context& ctx) {
  {
    // Test and set happen under one lock, so of two callers arriving together only one goes on.
    util::MutexLock lock(mu_);
    if (running_) return util::Fail(util::Error(kAlreadyInProgress));
    running_ = true;
  }
  util::Status st = fullBackupRun(ctx);
  util::MutexLock lock(mu_);
  running_ = false;
  return st;
}

// Returns as soon as the thread is started; the outcome shows in the log and the status. Where
// both locks are needed, taskMu_ is taken before mu_.
util::Status Manager::StartFullBackup() {
  util::MutexLock task(taskMu_);
  // A stop request cannot be taken back, so a task started after Cancel or Stop would be cancelled
  // from its first step.
  if (cancelled_) return util::Fail(util::Error("backup manager stopped"));
  {
    util::MutexLock lock(mu_);
    if (running_) return util::Fail(util::Error(kAlreadyInProgress));
    running_ = true;
  }
  // An earlier manual task has passed its last use of taskMu_ (running_ was
  // false): collecting it does not wait.
  if (task_.joinable()) task_.join();
  // Reset before the new thread starts; a true left by the previous task would make Stop believe
  // this one has finished.
  taskDone_ = false;
  util::Context ctx;
  ctx.stop = stop_.get_token();
  // The context is captured by value because this function returns long before the task ends.
  task_ = std::thread([this, ctx] {
    util::Status st = fullBackupRun(ctx);
    if (!st) logger_.Printf("[WARN] Manual backup failed: {}", st.error().text());
    {
      // Set under taskMu_, so that the change cannot fall between Stop's test of it and its wait
      // and be missed.
      util::MutexLock t(taskMu_);
      taskDone_ = true;
    }
    taskCv_.notify_all();
    // running_ must fall last. StartFullBackup joins the old thread while it holds taskMu_; if
    // running_ fell earlier, that join could wait for a thread that is itself waiting for taskMu_.
    util::MutexLock lock(mu_);
    running_ = false;
  });
  return {};
}

// Only asks: the manual task sees the request through its context, and new ones are refused.
// Waiting for it is left to Stop.
void Manager::Cancel() {
  util::MutexLock task(taskMu_);
  cancelled_ = true;
  stop_.request_stop();
}

void Manager::Stop() {
  util::MutexLock task(taskMu_);
  // Makes a second call harmless, such as the destructor's after an explicit Stop.
  if (stopped_) return;
  stopped_ = true;
  cancelled_ = true;
  stop_.request_stop();
  if (!task_.joinable()) return;
  // The wait lets go of taskMu_ while it sleeps, which the task needs to report that it is done.
  if (taskCv_.wait_for(task, kStopTimeout, [&] {
        taskMu_.AssertHeld();
        return taskDone_;
      })) {
    // Once taskDone_ is set the task has little left to do, so this join is short. The lock is not
    // kept over it.
    task.unlock();
    task_.join();
  } else {
    logger_.Printf("[WARN] Manual backup did not stop within {}", util::FormatDuration(kStopTimeout));
    task_.detach();
  }
}

// Both are copied under one lock, so the pair belongs to the same moment.
std::pair<std::optional<DBDumpStatus>, std::optional<BackupStatus>> Manager::GetStatus() const {
  util::MutexLock lock(mu_);
  return {lastDBDump_, lastBackup_};
}

std::optional<BackupStatus> Manager::GetLastSuccessfulBackup() const {
  util::MutexLock lock(mu_);
  return lastSuccessfulBackup_;
}

// For a restore, which must have no dump or backup beside it. Both locks are tried without
// waiting, and if either is missing, or a full run is between its two halves, hold goes out of
// scope and gives back what it had.
std::optional<Manager::RunHold> Manager::HoldRuns() {
  RunHold hold{std::unique_lock(dumpRunMu_, std::try_to_lock), std::unique_lock(resticRunMu_, std::try_to_lock)};
  if (!hold.dump.owns_lock() || !hold.restic.owns_lock() || IsRunning()) return std::nullopt;
  restoreHolds_ = true;
  // A shared_ptr runs its deleter even for a null pointer, so the flag falls when the last copy of
  // the hold is gone. The deleter uses this manager, so a hold must not outlive it.
  hold.restoring = std::shared_ptr<void>(nullptr, [this](void*) { restoreHolds_ = false; });
  return hold;
}

bool Manager::IsRunning() const {
  util::MutexLock lock(mu_);
  return running_;
}

// Fills the history from the repository. The listing is fetched before mu_ is taken, and if it
// fails, the records already there stay.
void Manager::LoadSnapshotHistory() {
  auto list = restic_.ListSnapshots(static_cast<int>(kHistorySize));
  if (!list) {
    logger_.Printf("[WARN] Could not load snapshot history: {}", list.error().text());
    return;
  }
  size_t n = 0;
  {
    util::MutexLock lock(mu_);
    std::vector<SnapshotRecord> merged;
    // Oldest first; a snapshot that a run of this process already recorded (full
    // ID beginning with the short one) is not added twice.
    for (auto it = list->rbegin(); it != list->rend(); ++it) {
      // A full ID such as "1a2b3c4d5e6f" matches the listed "1a2b3c4d". The empty ID is ruled out
      // because every string begins with it. Records loaded earlier match too, so a second call
      // adds no duplicates.
      bool known = std::any_of(history_.begin(), history_.end(), [&](const SnapshotRecord& r) {
        return !it->ID.empty() && r.SnapshotID.starts_with(it->ID);
      });
      if (known) continue;
      SnapshotRecord rec;
      rec.SnapshotID = it->ID;
      rec.Time = it->Time;
      rec.Success = true;
      // The listing gives no duration or file counts here; GetFullStatus then shows a duration of
      // zero.
      rec.HasStats = false;
      merged.push_back(std::move(rec));
    }
    // The records of this process go after the listed ones, as the newer, and the cut below takes
    // from the oldest end.
    merged.insert(merged.end(), history_.begin(), history_.end());
    if (merged.size() > kHistorySize)
      merged.erase(merged.begin(), merged.begin() + static_cast<long>(merged.size() - kHistorySize));
    history_ = std::move(merged);
    n = history_.size();
  }
  logger_.Printf("[INFO] Loaded {} historical snapshots", n);
}

// Holds configuration and the given times only, so it needs no lock and may be called with or
// without mu_.
FullBackupStatus Manager::baseStatus(util::TimePoint nextDBDump, util::TimePoint nextBackup) const {
  FullBackupStatus s;
  s.Enabled = cfg_.Backup.Enabled;
  s.DBDumpSchedule = cfg_.Backup.DBDumpSchedule;
  s.ResticSchedule = cfg_.Backup.ResticSchedule;
  s.PruneSchedule = cfg_.Backup.PruneSchedule;
  s.NextDBDump = nextDBDump;
  s.NextBackup = nextBackup;
  s.Retention = cfg_.Backup.Retention;
  s.RepoPath = cfg_.Backup.ResticRepo;
  s.BackupPaths = BackupPaths();
  return s;
}

// The caller holds mu_. history_ is stored oldest first, and the pages want the reverse.
std::vector<SnapshotRecord> Manager::historyNewestFirstLocked() const {
  return std::vector<SnapshotRecord>(history_.rbegin(), history_.rend());
}

// Locks mu_ twice, first to collect what a run left behind and then to store the result; restic,
// the dump folder and the container engine are asked in between, so status calls do not wait for
// them.
void Manager::RefreshCache(util::TimePoint nextDBDump, util::TimePoint nextBackup) {
  FullBackupStatus s = baseStatus(nextDBDump, nextBackup);
  // What a run has just read (the statistics after a backup, the databases a dump
  // run found) serves the next refresh once instead of being asked for again.
  std::optional<RepoStats> fromRun;
  std::optional<std::vector<DiscoveredDB>> discovered;
  {
    util::MutexLock lock(mu_);
    const auto t = std::chrono::steady_clock::now();
    // Leftovers too old to use are thrown away by the resets below as well, so a value serves one
    // refresh at most.
    if (runStats_ && t - runStats_->at <= kRunResultsFresh) fromRun = std::move(runStats_->value);
    if (runDiscovery_ && t - runDiscovery_->at <= kRunResultsFresh) discovered = std::move(runDiscovery_->value);
    runStats_.reset();
    runDiscovery_.reset();
    // While a backup is under way restic is not asked, and the figures of the previous refresh
    // stay on show. Without a previous refresh they are left empty.
    if (resticBusy_ && cachedStatus_) s.RepoStats = cachedStatus_->RepoStats;
  }
  if (fromRun) {
    s.RepoStats = std::move(fromRun);
  } else if (!resticBusy_) {
    s.RepoStats = restic_.Stats();
  }
  // The dumps' checks are kept beside them: only a file that changed since is read.
  if (auto files = ListDumpFiles(cfg_.Paths.DBDumpDir); files) s.DumpFiles = std::move(*files);
  // If neither a recent dump run nor the time-limited discovery gives a list, DiscoveredDBs stays
  // empty.
  if (discovered) {
    s.DiscoveredDBs = std::move(*discovered);
  } else if (auto dbs = DiscoverDatabases(*opts_.runner, util::Context{}.WithTimeout(kRefreshDiscoveryTimeout), logger_);
             dbs) {
    s.DiscoveredDBs = std::move(*dbs);
  }
  {
    util::MutexLock lock(mu_);
    // Read at the end, so that a run that finished during the slow part is already included.
    s.Running = running_;
    s.LastDBDump = lastDBDump_;
    s.LastBackup = lastBackup_;
    s.LastSuccessfulBackup = lastSuccessfulBackup_;
    s.LastCheckTime = lastCheckTime_;
    s.LastCheckOK = lastCheckOK_;
    s.LastCheckError = lastCheckError_;
    s.SnapshotHistory = historyNewestFirstLocked();
    cachedStatus_ = std::move(s);
    cacheTime_ = now();
  }
  logger_.Line("[INFO] Backup status cache refreshed");
}

// Asks no outside tool, so a page can call it freely. The slow parts come from the cache, while
// run results, next times and history are taken live, so a run that ended after the last refresh
// shows at once.
FullBackupStatus Manager::GetFullStatus(util::TimePoint nextDBDump, util::TimePoint nextBackup) const {
  util::MutexLock lock(mu_);
  // Before the first refresh there are no dump files or statistics to add, and none of the
  // substitutes further down is applied.
  if (!cachedStatus_) {
    FullBackupStatus s = baseStatus(nextDBDump, nextBackup);
    s.Running = running_;
    s.LastDBDump = lastDBDump_;
    s.LastBackup = lastBackup_;
    s.LastSuccessfulBackup = lastSuccessfulBackup_;
    s.LastCheckTime = lastCheckTime_;
    s.LastCheckOK = lastCheckOK_;
    s.LastCheckError = lastCheckError_;
    return s;
  }
  // A copy: the substitutes below go into what is returned, not into the cache or the members.
  FullBackupStatus s = *cachedStatus_;
  s.Running = running_;
  s.NextDBDump = nextDBDump;
  s.NextBackup = nextBackup;
  s.LastDBDump = lastDBDump_;
  s.LastBackup = lastBackup_;
  s.LastSuccessfulBackup = lastSuccessfulBackup_;
  s.LastCheckTime = lastCheckTime_;
  s.LastCheckOK = lastCheckOK_;
  s.LastCheckError = lastCheckError_;
  s.SnapshotHistory = historyNewestFirstLocked();
  // Without a recorded run, the newest snapshot stands in for the last backup. Only its time,
  // outcome and ID are filled in.
  if (!s.LastBackup && !s.SnapshotHistory.empty()) {
    const SnapshotRecord& newest = s.SnapshotHistory.front();
    BackupStatus b;
    b.LastRun = newest.Time;
    b.Success = newest.Success;
    SnapshotResult snap;
    snap.SnapshotID = newest.SnapshotID;
    b.Snapshot = snap;
    s.LastBackup = std::move(b);
  }
  // Before the first run of a controller without a run history: the newest
  // snapshot is the last backup known to have worked (its duration unknown).
  if (!s.LastSuccessfulBackup && !s.SnapshotHistory.empty()) {
    const SnapshotRecord& newest = s.SnapshotHistory.front();
    BackupStatus b;
    b.LastRun = newest.Time;
    // Holds for each record, since both places that add to history_ mark it as a success.
    b.Success = true;
    b.Duration = newest.HasStats ? newest.Duration : std::chrono::nanoseconds(0);
    s.LastSuccessfulBackup = std::move(b);
  }
  // Without a recorded dump run, one is put together from the dump files on disk. lastDBDump_
  // stays empty, so the restore drill does not take these for results of a run.
  if (!s.LastDBDump && !s.DumpFiles.empty()) {
    DBDumpStatus d;
    d.Success = true;
    for (const auto& f : s.DumpFiles) {
      DumpResult r;
      // The file listing is read for the stack only, so its name fills the container's place too.
      r.DB.ContainerName = f.StackName;
      r.DB.StackName = f.StackName;
      r.DB.Type = f.Type;
      r.FilePath = f.FileName;
      r.Size = f.Size;
      r.Validation = f.Validation;
      // The newest file gives the time of the run: files from 02:00 and 02:05 give 02:05.
      if (f.ModTime > d.LastRun) d.LastRun = f.ModTime;
      d.Results.push_back(std::move(r));
    }
    s.LastDBDump = std::move(d);
  }
  return s;
}

}  // namespace norvak::backup
