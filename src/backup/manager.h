#pragma once

// The backup Manager: runs the nightly database dump run and the restic backup
// run, reports each to the monitoring service, decides when to prune and verify
// the repository, keeps a short snapshot history and a status cache that the
// pages and the API read without waiting for restic or the container engine.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backup/dbdump.h"
#include "backup/drill.h"
#include "backup/remote.h"
#include "backup/restic.h"
#include "config/config.h"
#include "monitor/pinger.h"
#include "util/context.h"
#include "util/error.h"
#include "util/mutex.h"
#include "util/gofmt.h"
#include "util/log.h"
#include "util/runner.h"

namespace norvak::backup {

// The configuration file every snapshot includes when the Config does not name the
// file it was read from.
inline constexpr const char* kConfigFilePath = "/opt/docker/norvak-controller/controller.yaml";
// At most this many snapshots are kept in the history.
inline constexpr size_t kHistorySize = 20;
// Time limit of the database discovery of a status refresh.
inline constexpr std::chrono::seconds kRefreshDiscoveryTimeout{10};
// The statistics a backup run read and the databases a dump run found serve the
// next cache refresh instead of new calls when they are at most this old.
inline constexpr std::chrono::minutes kRunResultsFresh{5};
// How long Stop waits for a manual run to end after cancelling it.
inline constexpr std::chrono::seconds kStopTimeout{30};
// The refusal of a run while another of the same kind runs.
inline constexpr const char* kAlreadyInProgress = "backup already in progress";
// A run stopped by the controller's shutdown: not a failure of the data.
inline constexpr const char* kCancelledByShutdown = "backup run cancelled by shutdown";
// The file in paths.data_dir that keeps the last runs' outcomes across restarts.
inline constexpr const char* kRunHistoryFile = "backup-runs.json";

struct DBDumpStatus {
  util::TimePoint LastRun{};
  std::vector<DumpResult> Results;
  bool Success = false;  // no result carries an error
  std::chrono::nanoseconds Duration{0};
  bool Cancelled = false;  // stopped by shutdown: neither success nor failure
  // The dumps that succeeded and failed.
  size_t OKCount() const;
  size_t FailedCount() const;
};

struct BackupStatus {
  util::TimePoint LastRun{};
  std::optional<SnapshotResult> Snapshot;
  bool Success = false;
  std::chrono::nanoseconds Duration{0};
  std::optional<backup::RepoStats> RepoStats;  // the repository statistics after the run
  std::string Error;       // why the run failed (restic's reason included); empty otherwise
  bool Cancelled = false;  // stopped by shutdown: neither success nor failure
};

// What survives a restart: the last dump and backup runs, the last successful
// backup and the last verification (the file kRunHistoryFile).
struct RunHistory {
  std::optional<DBDumpStatus> LastDBDump;
  std::optional<BackupStatus> LastBackup;
  std::optional<BackupStatus> LastSuccessfulBackup;
  util::TimePoint LastCheckTime{};
  bool LastCheckOK = false;
  std::string LastCheckError;
};
std::string encodeRunHistory(const RunHistory& h);
// Error: the text is not such a record.
[[nodiscard]] util::Result<RunHistory> decodeRunHistory(std::string_view text);

// One entry of the snapshot history.
struct SnapshotRecord {
  std::string SnapshotID;  // full ID for runs of this process, short ID when loaded
  util::TimePoint Time{};
  int64_t FilesNew = 0;
  int64_t FilesChanged = 0;
  std::string DataAdded;
  std::chrono::nanoseconds Duration{0};
  bool Success = true;
  bool HasStats = false;   // true for runs of this process
};

// Everything the pages show.
struct FullBackupStatus {
  bool Enabled = false;
  bool Running = false;
  std::optional<DBDumpStatus> LastDBDump;
  std::vector<DumpFileInfo> DumpFiles;
  std::vector<DiscoveredDB> DiscoveredDBs;
  std::optional<BackupStatus> LastBackup;
  std::optional<BackupStatus> LastSuccessfulBackup;
  std::vector<SnapshotRecord> SnapshotHistory;  // newest first
  std::optional<backup::RepoStats> RepoStats;
  std::string DBDumpSchedule;
  std::string ResticSchedule;
  std::string PruneSchedule;
  util::TimePoint NextDBDump{};
  util::TimePoint NextBackup{};
  config::RetentionConfig Retention;
  std::string RepoPath;
  std::vector<std::string> BackupPaths;
  util::TimePoint LastCheckTime{};
  bool LastCheckOK = false;
  std::string LastCheckError;  // restic's reason when the last verification failed
  bool RemoteEnabled = false;  // an off-site copy is configured (set by the status's readers)
  std::optional<RemoteStatus> Remote;  // its status, when configured
};

struct ManagerOptions {
  // Runner of the container-engine commands; empty: the process-wide real one.
  std::shared_ptr<util::Runner> runner;
  // Wall-clock time (the prune day, the run times); empty: the system clock.
  std::function<util::TimePoint()> now;
  // The off-site copy, asked for after every successful backup run; null: none.
  RemoteCopier* remote = nullptr;
};

// Runs and reports the backups. mu_ guards the results, the running flag, the
// history, the check result and the cache; it is held only for short copies and
// updates, never while restic, the engine or the file system work. Dump runs are
// serialised by dumpRunMu_ and restic runs by resticRunMu_: a run that finds
// another of its kind in progress (scheduled or manual) is refused at once with
// "backup already in progress" and changes nothing. Safe to call from any thread.
class Manager {
 public:
  // Reads the run history file of paths.data_dir when there is one (an unreadable
  // one is only logged): the last runs and the last successful backup as they were
  // before a restart.
  Manager(const config::Config& cfg, ResticManager& restic, util::Logger& logger, const monitor::Pinger& pinger,
          ManagerOptions opts = {});
  // Stop() when it has not run yet.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Called after every successful backup run, outside every lock of the Manager.
  // Set once before the first run.
  std::function<void()> AfterBackup;
  // Called when a dump run, a backup run or a restore drill fails (not when it is
  // refused or cancelled) with "db-dump", "backup" or "restore-drill" and the
  // reason, outside mu_ (a backup's run lock may be held). Set once before the
  // first run.
  std::function<void(const std::string& run, const std::string& reason)> OnRunFailed;

  // Discovers the database containers and dumps each. Success: every database
  // dumped (or none found; then no ping is sent). Errors: the discovery failure
  // (no ping, nothing recorded), "some database dumps failed" after all were tried
  // (failure ping), or kAlreadyInProgress while another dump run is in progress.
  // ctx (the job's) stops the running dump tool; a run stopped so is recorded as
  // cancelled, logged as kCancelledByShutdown and sends no ping.
  [[nodiscard]] util::Status RunDBDumps(const util::Context& ctx);

  // Initialises the repository when needed, removes stale locks ("restic
  // unlock" before the backup and the prune), takes a snapshot of the
  // backup paths, prunes on the prune day, verifies the repository's structure
  // after every backup (on the prune day also a rotating seventh of the pack
  // files), reads the statistics once (Stats) and reports. Success only when the snapshot, the
  // prune (on its day) and the check all passed. Errors: the failing step with
  // restic's reason (failure ping, recorded as a failed run with its Error), or
  // kAlreadyInProgress while another restic run is in progress. ctx stops the
  // running restic (SIGINT, so it removes its lock): the run is recorded as
  // cancelled, logged as kCancelledByShutdown and sends no ping.
  [[nodiscard]] util::Status RunBackup(const util::Context& ctx);

  // The restore drill over the dumps of the last dump run, as the repository
  // gives them back: each dump file is taken out of the newest snapshot with
  // "restic dump" into a scratch folder and loaded there (DrillOne each, one at a
  // time), holding off dump runs meanwhile. Success: every dump loaded with its
  // table count (or there was no dump to drill: nothing recorded, no ping).
  // Errors: "some restore drills failed" (failure ping; a dump the repository
  // cannot give back fails with restic's reason), kAlreadyInProgress while a dump
  // run is in progress. ctx stops it; scratch containers and files are removed.
  [[nodiscard]] util::Status RunRestoreDrill(const util::Context& ctx);
  std::optional<DrillStatus> GetDrillStatus() const;

  // The manual run: dumps (their failure only logged), then the backup. Error
  // kAlreadyInProgress while another manual run is in progress, else RunBackup's.
  [[nodiscard]] util::Status RunFullBackup(const util::Context& ctx);

  // Starts RunFullBackup on a task of the Manager's own, which is not tied to any
  // request and is cancelled only by Stop. Error kAlreadyInProgress when a manual
  // run is in progress (nothing started).
  [[nodiscard]] util::Status StartFullBackup();

  // Cancels a manual run without waiting (its dump tool or restic is stopped);
  // no manual run starts afterwards.
  void Cancel();
  // Cancel, then waits for the manual run at most kStopTimeout. Safe to call more
  // than once.
  void Stop();

  // Holds off the dump and restic runs (scheduled and manual) while a restore
  // works: both run locks, taken without waiting. nullopt when either kind of run
  // is in progress; runs that start while the hold lasts are refused with
  // kAlreadyInProgress.
  struct RunHold {
    std::unique_lock<std::mutex> dump;
    std::unique_lock<std::mutex> restic;
    std::shared_ptr<void> restoring;  // restoreHolds_ while held
  };
  std::optional<RunHold> HoldRuns();

  std::pair<std::optional<DBDumpStatus>, std::optional<BackupStatus>> GetStatus() const;
  // The last backup run that succeeded (kept across restarts); nullopt: none known.
  std::optional<BackupStatus> GetLastSuccessfulBackup() const;
  bool IsRunning() const;
  // A dump run, a restic run or a manual run is in progress, or a restore holds
  // the runs (HoldRuns). Reads flags only.
  bool Busy() const { return dumpBusy_ || resticBusy_ || restoreHolds_ || IsRunning(); }

  // Fills the history from the repository's 20 newest snapshots; a failure is
  // only logged.
  void LoadSnapshotHistory();

  // Rebuilds the cached status (statistics, dump files, databases); a step that
  // fails leaves its field empty. While a restic run is in progress the previous
  // statistics are kept instead of asking restic (its prune and check need the
  // repository to themselves). The statistics of a backup run and the databases
  // of a dump run that ended within kRunResultsFresh are used once instead of
  // asking restic and the engine again; the dumps' checks come from beside them
  // (ListDumpFiles). Never fails.
  void RefreshCache(util::TimePoint nextDBDump, util::TimePoint nextBackup);

  // The cached status with the live fields current (see the source); before the
  // first refresh only what needs no outside command. Reads memory only.
  FullBackupStatus GetFullStatus(util::TimePoint nextDBDump, util::TimePoint nextBackup) const;

  // True when the schedule is "daily" (any case) or today is a Sunday in
  // Europe/Budapest (UTC when that zone is missing).
  bool shouldPrune(const std::string& schedule) const;

  // The off-site copy (its status for the pages and the API); null when none.
  const RemoteCopier* Remote() const { return opts_.remote && opts_.remote->Enabled() ? opts_.remote : nullptr; }

  // Counts the restic backup runs that have ended (each may have added or
  // forgotten snapshots): a snapshot list read at one count is current while the
  // count stays the same.
  uint64_t RepoChanges() const { return repoChanges_.load(); }

  // The snapshot paths in order: stacks, dumps, the configuration file.
  std::vector<std::string> BackupPaths() const;
  // The snapshot tags: "norvak" and the customer ID.
  std::vector<std::string> Tags() const;

 private:
  util::TimePoint now() const { return opts_.now ? opts_.now() : util::Clock::now(); }
  FullBackupStatus baseStatus(util::TimePoint nextDBDump, util::TimePoint nextBackup) const;
  std::vector<SnapshotRecord> historyNewestFirstLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  util::Status fullBackupRun(const util::Context& ctx);
  util::Status backupRunLocked(const util::Context& ctx, std::chrono::steady_clock::time_point start);
  // Records a finished (failed or cancelled) backup run and reports it.
  util::Status backupFailed(std::chrono::steady_clock::time_point start, std::optional<SnapshotResult> snap,
                            const util::Error& err, bool cancelled);
  // The "n/7" of today's read-data check.
  std::string readDataSubset() const;
  // Writes the run history file; a failure is only logged.
  void saveRunHistory();
  // A failed run: its "/fail" ping with pingBody, and OnRunFailed with the reason.
  void runFailed(const std::string& uuid, const char* run, const std::string& pingBody, const std::string& reason);
  void loadRunHistory();
  std::string runHistoryPath() const;

  const config::Config& cfg_;
  ResticManager& restic_;
  util::Logger& logger_;
  const monitor::Pinger& pinger_;
  ManagerOptions opts_;

  mutable util::Mutex mu_;
  std::optional<DBDumpStatus> lastDBDump_ ABSL_GUARDED_BY(mu_);
  std::optional<BackupStatus> lastBackup_ ABSL_GUARDED_BY(mu_);
  std::optional<BackupStatus> lastSuccessfulBackup_ ABSL_GUARDED_BY(mu_);
  std::optional<DrillStatus> lastDrill_ ABSL_GUARDED_BY(mu_);
  bool running_ ABSL_GUARDED_BY(mu_) = false;
  std::vector<SnapshotRecord> history_ ABSL_GUARDED_BY(mu_);  // oldest first
  util::TimePoint lastCheckTime_ ABSL_GUARDED_BY(mu_){};
  bool lastCheckOK_ ABSL_GUARDED_BY(mu_) = false;
  std::string lastCheckError_ ABSL_GUARDED_BY(mu_);
  std::optional<FullBackupStatus> cachedStatus_ ABSL_GUARDED_BY(mu_);
  template <typename T>
  struct TakenAt {
    T value;
    std::chrono::steady_clock::time_point at;
  };
  std::optional<TakenAt<RepoStats>> runStats_ ABSL_GUARDED_BY(mu_);
  std::optional<TakenAt<std::vector<DiscoveredDB>>> runDiscovery_ ABSL_GUARDED_BY(mu_);
  std::atomic<uint64_t> repoChanges_{0};
  util::TimePoint cacheTime_ ABSL_GUARDED_BY(mu_){};

  std::mutex historyFileMu_;  // serialises writers of the run history file
  std::mutex dumpRunMu_;    // held by the dump run in progress
  std::mutex resticRunMu_;  // held by the restic run in progress
  std::atomic<bool> restoreHolds_{false};  // a restore holds both run locks (HoldRuns)
  std::atomic<bool> resticBusy_{false};
  std::atomic<bool> dumpBusy_{false};  // a dump run holds dumpRunMu_

  // The manual run's task.
  util::Mutex taskMu_;
  std::condition_variable_any taskCv_;
  bool taskDone_ ABSL_GUARDED_BY(taskMu_) = true;
  bool cancelled_ ABSL_GUARDED_BY(taskMu_) = false;  // Cancel or Stop was called
  bool stopped_ ABSL_GUARDED_BY(taskMu_) = false;
  std::stop_source stop_;
  std::thread task_;
};

}  // namespace norvak::backup
