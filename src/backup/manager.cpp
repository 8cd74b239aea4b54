#include "backup/manager.h"

#include <algorithm>

#include <absl/time/civil_time.h>
#include <absl/time/time.h>
#include <fmt/format.h>

#include "scheduler/scheduler.h"
#include "util/strings.h"

namespace norvak::backup {

namespace {

std::string roundedMs(std::chrono::nanoseconds d) {
  return util::FormatDuration(std::chrono::round<std::chrono::milliseconds>(d));
}
std::string roundedS(std::chrono::nanoseconds d) {
  return util::FormatDuration(std::chrono::round<std::chrono::seconds>(d));
}

}  // namespace

Manager::Manager(const config::Config& cfg, ResticManager& restic, util::Logger& logger,
                 const monitor::Pinger& pinger, ManagerOptions opts)
    : cfg_(cfg), restic_(restic), logger_(logger), pinger_(pinger), opts_(std::move(opts)) {
  if (!opts_.runner) opts_.runner = util::DefaultRunner();
}

Manager::~Manager() { Stop(); }

std::vector<std::string> Manager::BackupPaths() const {
  return {cfg_.Paths.StacksDir, cfg_.Paths.DBDumpDir, cfg_.FilePath.empty() ? kConfigFilePath : cfg_.FilePath};
}

std::vector<std::string> Manager::Tags() const { return {"norvak", cfg_.Customer.ID}; }

util::Status Manager::RunDBDumps(const util::Context& ctx) {
  std::unique_lock run(dumpRunMu_, std::try_to_lock);
  if (!run.owns_lock()) {
    logger_.Line("[WARN] Database dump run refused: another dump run is in progress");
    return util::Fail(util::Error(kAlreadyInProgress));
  }
  const auto start = std::chrono::steady_clock::now();
  logger_.Line("[INFO] Starting database dump run");

  auto dbs = DiscoverDatabases(*opts_.runner, ctx, logger_);
  if (!dbs) {
    logger_.Printf("[ERROR] Database discovery failed: {}", dbs.error().text());
    return util::Fail(dbs.error());
  }
  if (dbs->empty()) {
    logger_.Line("[INFO] No database containers found");
    std::lock_guard lock(mu_);
    lastDBDump_ = DBDumpStatus{now(), {}, true, std::chrono::steady_clock::now() - start};
    return {};
  }
  logger_.Printf("[INFO] Discovered {} database(s): {}", dbs->size(), dbNames(*dbs));

  std::vector<DumpResult> results = DumpAll(*opts_.runner, ctx, *dbs, cfg_.Paths.DBDumpDir, logger_);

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
      total += r.Size;
    }
  }
  const auto duration = std::chrono::steady_clock::now() - start;
  const size_t count = results.size();
  {
    std::lock_guard lock(mu_);
    lastDBDump_ = DBDumpStatus{now(), std::move(results), !failed, duration};
  }

  const std::string body =
      fmt::format("DB dump: {} databases, {} total\n{}", count, util::FormatBytes(total), fmt::join(lines, "\n"));
  if (failed) {
    pinger_.Fail(cfg_.Monitoring.PingUUIDs.DBDump, body);
    return util::Fail(util::Error("some database dumps failed"));
  }
  pinger_.Ping(cfg_.Monitoring.PingUUIDs.DBDump, body);
  logger_.Printf("[INFO] DB dump completed: {} databases, {} total ({})", count, util::FormatBytes(total),
                 roundedMs(duration));
  return {};
}

util::Status Manager::RunRestoreDrill(const util::Context& ctx) {
  std::unique_lock run(dumpRunMu_, std::try_to_lock);
  if (!run.owns_lock()) {
    logger_.Line("[WARN] Restore drill refused: a dump run is in progress");
    return util::Fail(util::Error(kAlreadyInProgress));
  }
  std::vector<DumpResult> dumps;
  {
    std::lock_guard lock(mu_);
    if (lastDBDump_)
      for (const auto& r : lastDBDump_->Results)
        if (!r.Error && !r.FilePath.empty()) dumps.push_back(r);
  }
  if (dumps.empty()) {
    logger_.Line("[RESTORE] Restore drill: no dump of the last dump run to check");
    return {};
  }
  const auto start = std::chrono::steady_clock::now();
  logger_.Printf("[RESTORE] Restore drill started: {} dump(s)", dumps.size());
  const std::vector<std::string> excluded = {cfg_.Paths.StacksDir, cfg_.Paths.HDDPath, cfg_.Paths.DBDumpDir,
                                             cfg_.Paths.DataDir, cfg_.Paths.BackupDir};
  DrillStatus status;
  std::vector<std::string> lines;
  bool failed = false;
  for (const auto& d : dumps) {
    if (ctx.Done()) break;
    DrillResult r = DrillOne(*opts_.runner, ctx, d, excluded, DrillLabel(cfg_.Paths.StacksDir), logger_);
    failed = failed || !r.OK;
    lines.push_back(r.OK ? fmt::format("OK {}: {} tables", r.FileName, r.TableCount)
                         : fmt::format("FAIL {}: {}", r.FileName, r.Error));
    status.Results.push_back(std::move(r));
  }
  // A drill cut short by shutdown reports nothing.
  if (ctx.Done()) {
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
    std::lock_guard lock(mu_);
    lastDrill_ = std::move(status);
  }
  if (failed) {
    pinger_.Fail(cfg_.Monitoring.PingUUIDs.RestoreDrill, body);
    logger_.Printf("[RESTORE] Restore drill failed ({})", roundedMs(duration));
    return util::Fail(util::Error("some restore drills failed"));
  }
  pinger_.Ping(cfg_.Monitoring.PingUUIDs.RestoreDrill, body);
  logger_.Printf("[RESTORE] Restore drill passed: {} dump(s) ({})", dumps.size(), roundedMs(duration));
  return {};
}

std::optional<DrillStatus> Manager::GetDrillStatus() const {
  std::lock_guard lock(mu_);
  return lastDrill_;
}

bool Manager::shouldPrune(const std::string& schedule) const {
  if (util::AsciiLower(schedule) == "daily") return true;
  const absl::TimeZone zone = scheduler::Zone();
  const absl::CivilDay day = absl::ToCivilDay(absl::FromChrono(now()), zone);
  return absl::GetWeekday(day) == absl::Weekday::sunday;
}

util::Status Manager::RunBackup(const util::Context& ctx) {
  std::optional<util::Status> outcome;
  {
    std::unique_lock run(resticRunMu_, std::try_to_lock);
    if (!run.owns_lock()) {
      logger_.Line("[WARN] Restic backup refused: another restic backup is in progress");
      return util::Fail(util::Error(kAlreadyInProgress));
    }
    resticBusy_ = true;
    struct BusyReset {
      std::atomic<bool>& b;
      ~BusyReset() { b = false; }
    } busyReset{resticBusy_};

    const auto start = std::chrono::steady_clock::now();
    logger_.Line("[INFO] Starting restic backup");

    if (auto st = restic_.EnsureInitialized(ctx); !st) {
      logger_.Printf("[ERROR] Restic init failed: {}", st.error().text());
      pinger_.Fail(cfg_.Monitoring.PingUUIDs.Backup, fmt::format("Restic init failed: {}", st.error().text()));
      return st;
    }

    auto snap = restic_.Snapshot(BackupPaths(), Tags(), ctx);
    if (!snap) {
      logger_.Printf("[ERROR] Restic backup failed: {}", snap.error().text());
      pinger_.Fail(cfg_.Monitoring.PingUUIDs.Backup, fmt::format("Backup failed: {}", snap.error().text()));
      std::lock_guard lock(mu_);
      lastBackup_ = BackupStatus{now(), std::nullopt, false, std::chrono::steady_clock::now() - start, std::nullopt};
      return util::Fail(snap.error());
    }

    if (shouldPrune(cfg_.Backup.PruneSchedule)) {
      logger_.Line("[INFO] Running weekly prune");
      if (auto st = restic_.Prune(cfg_.Backup.Retention, ctx); !st)
        logger_.Printf("[WARN] Restic prune failed: {}", st.error().text());
      auto checked = restic_.Check(ctx);
      if (!checked) logger_.Printf("[WARN] Restic check failed: {}", checked.error().text());
      std::lock_guard lock(mu_);
      lastCheckTime_ = now();
      lastCheckOK_ = checked.has_value();
    }

    RepoStats stats = restic_.Stats();
    const auto duration = std::chrono::steady_clock::now() - start;
    const util::TimePoint finished = now();
    {
      std::lock_guard lock(mu_);
      lastBackup_ = BackupStatus{finished, *snap, true, duration, stats};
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
      if (history_.size() > kHistorySize)
        history_.erase(history_.begin(), history_.begin() + static_cast<long>(history_.size() - kHistorySize));
    }

    pinger_.Ping(cfg_.Monitoring.PingUUIDs.Backup,
                 fmt::format("Backup OK\nSnapshot: {}\nNew files: {}, Changed: {}\nData added: {}\nDuration: {}",
                             snap->SnapshotID, snap->FilesNew, snap->FilesChanged, snap->DataAdded,
                             roundedS(duration)));
    logger_.Printf("[INFO] Restic backup completed: snapshot {}, {} new, {} changed, {} added ({})", snap->SnapshotID,
                   snap->FilesNew, snap->FilesChanged, snap->DataAdded, roundedMs(duration));
    outcome = util::Status{};
  }
  // Outside the run lock, so that the refresh it triggers sees no run in progress.
  if (AfterBackup) AfterBackup();
  return *outcome;
}

util::Status Manager::fullBackupRun(const util::Context& ctx) {
  if (auto st = RunDBDumps(ctx); !st) logger_.Line("[WARN] DB dump had errors, continuing with backup anyway");
  // Stopped during the dumps (shutdown): no restic run is started.
  if (ctx.Done()) return util::Fail(util::Error("backup cancelled"));
  return RunBackup(ctx);
}

util::Status Manager::RunFullBackup(const util::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (running_) return util::Fail(util::Error(kAlreadyInProgress));
    running_ = true;
  }
  util::Status st = fullBackupRun(ctx);
  std::lock_guard lock(mu_);
  running_ = false;
  return st;
}

util::Status Manager::StartFullBackup() {
  std::lock_guard task(taskMu_);
  if (cancelled_) return util::Fail(util::Error("backup manager stopped"));
  {
    std::lock_guard lock(mu_);
    if (running_) return util::Fail(util::Error(kAlreadyInProgress));
    running_ = true;
  }
  // An earlier manual task has passed its last use of taskMu_ (running_ was
  // false): collecting it does not wait.
  if (task_.joinable()) task_.join();
  taskDone_ = false;
  util::Context ctx;
  ctx.stop = stop_.get_token();
  task_ = std::thread([this, ctx] {
    util::Status st = fullBackupRun(ctx);
    if (!st) logger_.Printf("[WARN] Manual backup failed: {}", st.error().text());
    {
      std::lock_guard t(taskMu_);
      taskDone_ = true;
    }
    taskCv_.notify_all();
    std::lock_guard lock(mu_);
    running_ = false;
  });
  return {};
}

void Manager::Cancel() {
  std::lock_guard task(taskMu_);
  cancelled_ = true;
  stop_.request_stop();
}

void Manager::Stop() {
  std::unique_lock task(taskMu_);
  if (stopped_) return;
  stopped_ = true;
  cancelled_ = true;
  stop_.request_stop();
  if (!task_.joinable()) return;
  if (taskCv_.wait_for(task, kStopTimeout, [&] { return taskDone_; })) {
    task.unlock();
    task_.join();
  } else {
    logger_.Printf("[WARN] Manual backup did not stop within {}", util::FormatDuration(kStopTimeout));
    task_.detach();
  }
}

std::pair<std::optional<DBDumpStatus>, std::optional<BackupStatus>> Manager::GetStatus() const {
  std::lock_guard lock(mu_);
  return {lastDBDump_, lastBackup_};
}

std::optional<Manager::RunHold> Manager::HoldRuns() {
  RunHold hold{std::unique_lock(dumpRunMu_, std::try_to_lock), std::unique_lock(resticRunMu_, std::try_to_lock)};
  if (!hold.dump.owns_lock() || !hold.restic.owns_lock() || IsRunning()) return std::nullopt;
  return hold;
}

bool Manager::IsRunning() const {
  std::lock_guard lock(mu_);
  return running_;
}

void Manager::LoadSnapshotHistory() {
  auto list = restic_.ListSnapshots(static_cast<int>(kHistorySize));
  if (!list) {
    logger_.Printf("[WARN] Could not load snapshot history: {}", list.error().text());
    return;
  }
  size_t n = 0;
  {
    std::lock_guard lock(mu_);
    std::vector<SnapshotRecord> merged;
    // Oldest first; a snapshot that a run of this process already recorded (full
    // ID beginning with the short one) is not added twice.
    for (auto it = list->rbegin(); it != list->rend(); ++it) {
      bool known = std::any_of(history_.begin(), history_.end(), [&](const SnapshotRecord& r) {
        return !it->ID.empty() && r.SnapshotID.starts_with(it->ID);
      });
      if (known) continue;
      SnapshotRecord rec;
      rec.SnapshotID = it->ID;
      rec.Time = it->Time;
      rec.Success = true;
      rec.HasStats = false;
      merged.push_back(std::move(rec));
    }
    merged.insert(merged.end(), history_.begin(), history_.end());
    if (merged.size() > kHistorySize)
      merged.erase(merged.begin(), merged.begin() + static_cast<long>(merged.size() - kHistorySize));
    history_ = std::move(merged);
    n = history_.size();
  }
  logger_.Printf("[INFO] Loaded {} historical snapshots", n);
}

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

std::vector<SnapshotRecord> Manager::historyNewestFirstLocked() const {
  return std::vector<SnapshotRecord>(history_.rbegin(), history_.rend());
}

void Manager::RefreshCache(util::TimePoint nextDBDump, util::TimePoint nextBackup) {
  FullBackupStatus s = baseStatus(nextDBDump, nextBackup);
  if (resticBusy_) {
    std::lock_guard lock(mu_);
    if (cachedStatus_) s.RepoStats = cachedStatus_->RepoStats;
  } else {
    s.RepoStats = restic_.Stats();
  }
  if (auto files = ListDumpFiles(cfg_.Paths.DBDumpDir); files) s.DumpFiles = std::move(*files);
  if (auto dbs = DiscoverDatabases(*opts_.runner, util::Context{}.WithTimeout(kRefreshDiscoveryTimeout), logger_); dbs)
    s.DiscoveredDBs = std::move(*dbs);
  {
    std::lock_guard lock(mu_);
    s.Running = running_;
    s.LastDBDump = lastDBDump_;
    s.LastBackup = lastBackup_;
    s.LastCheckTime = lastCheckTime_;
    s.LastCheckOK = lastCheckOK_;
    s.SnapshotHistory = historyNewestFirstLocked();
    cachedStatus_ = std::move(s);
    cacheTime_ = now();
  }
  logger_.Line("[INFO] Backup status cache refreshed");
}

FullBackupStatus Manager::GetFullStatus(util::TimePoint nextDBDump, util::TimePoint nextBackup) const {
  std::lock_guard lock(mu_);
  if (!cachedStatus_) {
    FullBackupStatus s = baseStatus(nextDBDump, nextBackup);
    s.Running = running_;
    s.LastDBDump = lastDBDump_;
    s.LastBackup = lastBackup_;
    s.LastCheckTime = lastCheckTime_;
    s.LastCheckOK = lastCheckOK_;
    return s;
  }
  FullBackupStatus s = *cachedStatus_;
  s.Running = running_;
  s.NextDBDump = nextDBDump;
  s.NextBackup = nextBackup;
  s.LastDBDump = lastDBDump_;
  s.LastBackup = lastBackup_;
  s.SnapshotHistory = historyNewestFirstLocked();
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
  if (!s.LastDBDump && !s.DumpFiles.empty()) {
    DBDumpStatus d;
    d.Success = true;
    for (const auto& f : s.DumpFiles) {
      DumpResult r;
      r.DB.ContainerName = f.StackName;
      r.DB.StackName = f.StackName;
      r.DB.Type = f.Type;
      r.FilePath = f.FileName;
      r.Size = f.Size;
      if (f.ModTime > d.LastRun) d.LastRun = f.ModTime;
      d.Results.push_back(std::move(r));
    }
    s.LastDBDump = std::move(d);
  }
  return s;
}

}  // namespace norvak::backup
