#pragma once

#include <atomic>
#include <functional>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "config/config.h"
#include "stacks/delete.h"
#include "stacks/deploy.h"
#include "stacks/types.h"
#include "util/context.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mutex.h"
#include "util/runner.h"

namespace norvak::stacks {

// The refusal of a settings save made from an "app.yaml" that changed meanwhile.
inline constexpr const char* kOptionalConfigChanged =
    "A beállítások időközben megváltoztak; töltsd újra az oldalt.";

// Delay before the background post-start container listing.
inline constexpr std::chrono::seconds kPostStartDelay{3};

// The registry's reader/writer lock. Every release of the write lock counts as one
// change of the registry, so a reader can tell cheaply whether anything may have
// changed since it last looked (Version); the count is advanced before the lock is
// released, so under a read lock it matches the registry's content. The mutex is
// held inside, not inherited, so that no lock can take it without the count.
class ABSL_LOCKABLE RegistryMutex {
 public:
  void lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { mu_.lock(); }
  void unlock() ABSL_UNLOCK_FUNCTION() {
    version_.fetch_add(1, std::memory_order_release);
    mu_.unlock();
  }
  void lock_shared() ABSL_SHARED_LOCK_FUNCTION() { mu_.lock_shared(); }
  void unlock_shared() ABSL_UNLOCK_FUNCTION() { mu_.unlock_shared(); }
  uint64_t Version() const { return version_.load(std::memory_order_acquire); }

 private:
  std::shared_mutex mu_;
  std::atomic<uint64_t> version_{0};
};

// The stack registry and every operation on stacks. The registry (stacks_ and every
// Stack in it) is guarded by mu_, a reader/writer lock; no outside program runs and
// no file is parsed while it is held. Scans and status refreshes are serialised by
// scanMu_, which also guards the file cache of the scans (fileCache_). Implemented in manager.cpp (registry), compose.cpp (compose
// runner), lifecycle.cpp, deploy.cpp and delete.cpp. One stack's "app.yaml" is
// guarded against overlapping read-change-write cycles by the per-stack mutex from
// stackLock(); the per-stack mutexes themselves are kept in stackLocks_ under
// stackLocksMu_. Background post-start reports are tracked in tasks_ under tasksMu_.
// Errors carry their kind (util::ErrorKind), set where they are made: "stack %q not
// found" NotFound, the protection refusals Protected, "already deployed", "not
// orphaned" and "still running" Conflict, refusals of the given values (required
// fields, memory, a missing path) InvalidInput; compose, file and engine failures
// are Internal whatever their text says.
// One deployed stack as a status refresh left it. byAction: a compose command of
// the controller runs for it or ran since the previous refresh; stoppedByAction:
// the last successful one stopped it ("down", "stop"). Either way its state may be
// the controller's or the user's doing.
struct StatusObservation {
  std::string name;
  std::string displayName;
  ContainerState state;
  bool byAction = false;
  bool stoppedByAction = false;
};
using StatusObserver = std::function<void(const std::vector<StatusObservation>&)>;

class Manager {
 public:
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  // Stops and joins the background tasks (see Stop).
  ~Manager();

  // Detects the compose command (unless stacks.compose_command is set) and creates
  // the stacks directory. Errors: "docker compose not found (tried 'docker compose'
  // and 'docker-compose')", "creating stacks directory %s: %w".
  [[nodiscard]] static util::Result<std::unique_ptr<Manager>> NewManager(
      const config::Config& cfg, util::Logger& logger,
      std::shared_ptr<util::Runner> runner = util::DefaultRunner());

  // ---- registry (manager.cpp) ----

  // Rebuilds the registry from the stacks directory, detects orphans, then refreshes
  // container states. The directory, the stack files and the engine listing are
  // read without the registry lock (a stack's files are parsed again only when
  // their size, modification time or inode changed); the result is applied under
  // the write lock in one step, so readers see the old registry or the new one and
  // never wait for the engine. Errors: "reading stacks directory: %w" (registry
  // unchanged), or the refresh's error (registry rebuilt, states unchanged).
  [[nodiscard]] util::Status ScanStacks();
  // Refreshes the container states of every stack from one engine listing, run
  // without the registry lock. Error: "docker ps: %w" (nothing changed).
  [[nodiscard]] util::Status RefreshStatus();
  // Recomputes every orphan flag from the catalog cache as it is now (after a sync
  // that changed no stack file, a template may still have left the catalog). An
  // unreadable cache is logged and leaves the flags as they are. Runs no command.
  void RefreshOrphans();
  // Called after every status refresh (also a scan's) with the deployed stacks,
  // outside the registry lock, one call at a time. Set once before the first scan.
  void SetStatusObserver(StatusObserver fn) { statusObserver_ = std::move(fn); }
  // Called with the stack's name after every successful UpdateStack. Set once
  // before the first operation.
  std::function<void(const std::string& name)> OnUpdated;
  // Copies of every entry, sorted by Meta.DisplayName (byte order), then by name.
  std::vector<Stack> GetStacks() const;
  // GetStacks with the RegistryVersion that the copies were taken at.
  std::vector<Stack> GetStacks(uint64_t* version) const;
  // Advances with every change of the registry (and possibly without one): equal
  // versions mean GetStacks would return the same records.
  uint64_t RegistryVersion() const { return mu_.Version(); }
  // Sets the entry's UpdateAvailable (the update check's finding); an unknown name
  // changes nothing. The flag stays through scans until set again.
  void SetUpdateAvailable(const std::string& name, bool available);
  // A copy of the entry with exactly this name, or nullopt.
  std::optional<Stack> GetStack(const std::string& name) const;
  // The "app.yaml" of a registered stack, read afresh; nullopt when the stack is not
  // registered or the file is missing or does not parse.
  std::optional<AppConfig> LoadAppConfigByName(const std::string& name) const;
  // How many stack files (".norvak.yml", "app.yaml") scans have parsed so far; a
  // rescan of unchanged stacks adds nothing. For tests and benchmarks.
  uint64_t StackFileReads() const { return fileReads_.load(); }
  const std::string& composeCmd() const { return composeCmd_; }
  bool isDebug() const { return cfg_.IsDebug(); }

  // The mutex that guards one stack's "app.yaml" against overlapping changes
  // (optional settings, deploy); UpdateOptionalConfig holds it from reading the file
  // through the re-up. The same name always gives the same mutex (entries are kept
  // for the process's life). Never hold the registry lock while waiting for it.
  std::shared_ptr<std::mutex> stackLock(const std::string& name);

  // Looks the stack up, takes its stackLock() into held and looks it up again: the
  // entry as it is once the lock is held (an operation waited for may have changed
  // or removed it). nullopt when the stack is not registered, before the wait (an
  // unknown name never gets a lock of its own; held stays empty) or after it (held
  // is released). Never call it with the registry lock held.
  std::optional<Stack> LockStack(const std::string& name, std::unique_lock<std::mutex>& held);
  // Marks stack name as being restored until the returned handle is released:
  // StartStack, StopStack, RestartStack and UpdateStack refuse it meanwhile with
  // "a restore of <name> is in progress" (Conflict).
  [[nodiscard]] std::shared_ptr<void> MarkRestoring(const std::string& name);
  bool Restoring(const std::string& name) const;

  // Cancels the waits of background tasks (post-start reports), kills their running
  // compose commands and joins them; later reports are not started; then stops every
  // compose command still running, as Interrupt does. Idempotent.
  void Stop();

  // Shutdown: after grace, every compose command still running is stopped (its
  // whole process group) and later ones fail at once, so that the operations that
  // wait for them take their failure paths (a deploy writes deployed: false) and
  // answer while the HTTP drain still runs. Commands that end within grace are not
  // touched. Returns at once; a second call does nothing.
  void InterruptAfter(std::chrono::milliseconds grace);
  // The compose commands are being stopped for shutdown.
  bool interrupted() const { return interrupt_.stop_requested(); }

  // ---- compose runner (compose.cpp) ----
  std::vector<std::string> stackEnv(const std::string& dir) const;
  // Runs the compose tool in dir (no time limit; the context may cancel it). The
  // standard output goes to *out when given. On failure the error is "exit code %d\nstderr: %s" and the
  // captured standard output is still returned in out; a run ended by the
  // context's deadline is "exit code -1 (timed out after <limit>)\nstderr: %s".
  // An error output longer than the 500-byte excerpt also logs its end
  // ("[ERROR] stderr (end): " and the last 500 bytes).
  [[nodiscard]] util::Status composeExecWithEnv(const std::string& dir,
                                                const std::map<std::string, std::string>& values,
                                                const std::vector<std::string>& args,
                                                std::string* out = nullptr,
                                                const util::Context& ctx = {});
  // The standard error goes to *errOut when given.
  [[nodiscard]] util::Status composeExecCustomEnv(const std::string& dir,
                                                  const std::optional<std::vector<std::string>>& env,
                                                  const std::vector<std::string>& args,
                                                  std::string* out = nullptr,
                                                  const util::Context& ctx = {},
                                                  std::string* errOut = nullptr);
  // composeExecCustomEnv that the shutdown's interrupt does not stop (only ctx):
  // for a restore's roll-back, which must end with the stack as it was.
  [[nodiscard]] util::Status composeExecThroughShutdown(const std::string& dir,
                                                        const std::optional<std::vector<std::string>>& env,
                                                        const std::vector<std::string>& args,
                                                        const util::Context& ctx = {});
  // Starts a background task that lists the stack's containers after kPostStartDelay
  // and logs them; returns at once. The list is compose's "ps --format" table, or,
  // when compose does not answer with the table (docker-compose v1 prints its
  // usage), the engine's listing of the project's containers.
  void logPostStartStatus(const std::string& name, const std::string& dir,
                          const std::optional<std::vector<std::string>>& env);
  // Debug aid: logs which static images of the compose file are present locally.
  void checkLocalImages(const std::string& name, const std::string& dir);

  // ---- lifecycle (lifecycle.cpp) ----
  // Each fails with "stack %q not found" for an unregistered name before anything
  // runs, and with "a restore of <name> is in progress" (Conflict) while the stack
  // is being restored; each holds the stack's stackLock() while compose runs; a compose failure is wrapped ("starting stack %s: %w", ...) and skips the
  // refresh; on success the result of RefreshStatus is returned.
  [[nodiscard]] util::Status StartStack(const std::string& name);
  // Also "stack %q is protected and cannot be stopped", tested before the look-up.
  [[nodiscard]] util::Status StopStack(const std::string& name);
  [[nodiscard]] util::Status RestartStack(const std::string& name);
  // Pull, then up -d --remove-orphans. Errors "pulling images for %s: %w",
  // "recreating %s: %w".
  [[nodiscard]] util::Status UpdateStack(const std::string& name);
  // The last lines (clamped: <= 0 gives 100, > 1000 gives 1000) of the stack's logs.
  // Error: "getting logs for %s: %w".
  [[nodiscard]] util::Result<std::string> GetLogs(const std::string& name, int lines);
  // Sets optional settings in "app.yaml" (names the metadata does not list are
  // ignored with a warning) and re-ups a deployed stack. Nothing changed: success
  // with no write. Errors: "no optional config fields defined for %s", "saving app
  // config: %w", "restart after config update: %w", and "reading app config: %s exists
  // but does not parse; fix or remove it first" (the file is left as it is). With
  // basedOn, the AppConfigVersion the caller's values were made from: when the file
  // is another version now, nothing is written and the error (kind Conflict) is
  // kOptionalConfigChanged.
  struct OptionalConfigResult {
    bool Changed = false;    // app.yaml was written
    bool Restarted = false;  // and the deployed stack was brought up again
    std::string Version;     // AppConfigVersion after the call
  };
  [[nodiscard]] util::Result<OptionalConfigResult> UpdateOptionalConfig(
      const std::string& name, const std::map<std::string, std::string>& values,
      const std::optional<std::string>& basedOn = std::nullopt);

  // ---- deployment and deletion (deploy.cpp, delete.cpp) ----

  // Deploys a stack that is not deployed yet: memory admission, field resolution,
  // "app.yaml", then compose "up -d". Success gives the peak-load warning text or ""
  // (and the status refresh's error when that fails). Errors: "stack %q not found",
  // "stack %q is already deployed; use update instead", the Hungarian memory and
  // required-field refusals, "generating %s: %w", "path %q does not exist for field
  // %q", "saving app config: %w" (nothing written or changed before that step), and
  // "docker compose up failed: %w" (registry cleared, "app.yaml" kept with
  // deployed: false). Deploys of one stack are serialised by its stackLock(); the
  // memory check of deploys of different stacks by admissionMu_. A "secret" field
  // that the stack's app.yaml (from a failed attempt) already holds keeps its value.
  [[nodiscard]] util::Result<std::string> DeployStack(
      const std::string& name, const std::map<std::string, std::string>& values);
  // The stack's metadata read afresh and its "app.yaml" (nullopt when missing or
  // broken). Error: "stack %q not found".
  [[nodiscard]] util::Result<std::pair<Metadata, std::optional<AppConfig>>> GetDeployFields(
      const std::string& name) const;
  // The summed memory hints of the deployed stacks (under the read lock).
  MemoryCommitment CommittedMemory() const;
  // Replaces the host memory reading of the admission check (tests); the default is
  // system::GetTotalMemoryMB(). Call before any deploy runs.
  void SetTotalMemoryReader(TotalMemoryReader reader);

  // Deletes an orphaned, not running stack: compose "down --rmi local --volumes"
  // (a failure is only logged), its HDD data removed or listed as preserved, its
  // directory removed, its entry dropped and the directory rescanned. Errors:
  // "stack %q is protected and cannot be deleted", "stack %q not found", "stack %q
  // is not orphaned — only orphaned stacks can be deleted", "stack %q is still
  // running — stop it first before deleting" (nothing changed), "deleting stack %q:
  // interrupted by shutdown" (the "down" was stopped by InterruptAfter: nothing is
  // removed after it), and "failed to
  // remove stack directory: %w", for which *partial (when given) receives the
  // response built so far and the stack stays registered. HDD data is removed only
  // inside the HDD path's real location, never through a link, and never when it is
  // or holds a protected path, the stacks directory or the data directory, when it
  // is, holds or lies inside a backup location (dump folder, backup folder, restic
  // repository, the folder of its password file), when another registered stack
  // mounts it or a path inside or around it, or when it lies on another file system;
  // the removal keeps mount points below it. With removal asked for, every refused
  // path is listed in HDDPathsPreserved and its reason logged.
  [[nodiscard]] util::Result<DeleteResponse> DeleteStack(const std::string& name,
                                                         bool removeHDDData,
                                                         DeleteResponse* partial = nullptr);
  // The HDD directories the stack's compose file mounts (protected ones left out),
  // with their sizes; those a deletion would keep carry the reason (HDDPath::Kept)
  // and paths that lead out of the HDD path are not measured. Error: "stack %q not
  // found".
  [[nodiscard]] util::Result<HDDDataResponse> GetStackHDDData(const std::string& name) const;

 private:
  Manager(const config::Config& cfg, util::Logger& logger, std::shared_ptr<util::Runner> runner,
          std::string composeCmd);
  [[nodiscard]] util::Status composeRun(const std::string& dir, const std::optional<std::vector<std::string>>& env,
                                        const std::vector<std::string>& args, std::string* out,
                                        const util::Context& ctx, std::string* errOut, bool shutdownStops);
  // The stack's lock for a lifecycle operation, or the refusal while a restore of
  // it is in progress.
  util::Result<std::unique_lock<std::mutex>> lifecycleLock(const std::string& name,
                                                           std::shared_ptr<std::mutex>& holder);

  // Identity of one file as stat(2) tells it; equal stamps mean the file was not
  // rewritten since it was read. exists is false for a file that is not there.
  struct FileStamp {
    bool exists = false;
    uint64_t dev = 0, ino = 0, size = 0;
    int64_t mtimeNs = 0, ctimeNs = 0;
    bool operator==(const FileStamp&) const = default;
  };
  static FileStamp stampOf(const std::string& path);
  // What a scan last read of one stack's files, with the stamps it read them at.
  struct CachedFiles {
    FileStamp metaStamp, appStamp;
    Metadata meta;
    std::shared_ptr<const AppConfig> appConfig;  // null: missing or broken
    // Read again at the next scan whatever the stamp says: the metadata did not
    // parse, a file changed within moments of being read, or "app.yaml" was
    // rewritten while the scan applied it.
    bool metaAgain = false;
    bool appAgain = false;
    bool metaUnapplied = true;  // read since the registry last took it
  };
  // One stack directory as a scan read it.
  struct ScannedStack {
    std::string name;
    std::string composePath;
    CachedFiles* files;  // points into fileCache_ (stable while scanMu_ is held)
  };
  using ContainersByProject = std::unordered_map<std::string, std::vector<ContainerInfo>>;

  // Caller holds scanMu_. The stack files of dir, from fileCache_ when unchanged.
  CachedFiles& readStackFilesLocked(const std::string& name, const std::string& dir)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(scanMu_);
  // The engine listing grouped by compose project (no lock needed). Error "docker ps: %w".
  util::Result<ContainersByProject> listContainersByProject();
  // Caller holds mu_ for writing: sets every stack's containers, state and time;
  // returns what the status observer is told.
  std::vector<StatusObservation> applyStatusLocked(const ContainersByProject& byProject)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The compose commands of the controller per stack (the directory's name), for
  // StatusObservation::byAction. Guarded by actionsMu_ (taken after mu_, never before).
  struct ActionMark {
    int running = 0;
    bool stoppedByAction = false;
    uint64_t seq = 0, seenSeq = 0;
  };
  void markAction(const std::string& dir, const std::vector<std::string>& args, bool begin, bool ok);
  util::Mutex actionsMu_;
  std::unordered_map<std::string, ActionMark> actions_ ABSL_GUARDED_BY(actionsMu_);
  StatusObserver statusObserver_;
  // The catalog template names from the catalog cache, or nullopt (logged) when it
  // cannot be read.
  std::optional<std::vector<std::string>> getCatalogTemplateSlugs();
  // Sets every Orphaned flag from the catalog template names; returns how many are
  // orphaned (the caller logs it once the lock is released).
  int applyOrphansLocked(const std::vector<std::string>& slugs) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void postStartTask(std::stop_token stop, std::string name, std::string dir,
                     std::optional<std::vector<std::string>> env);

  const config::Config& cfg_;
  util::Logger& logger_;
  std::shared_ptr<util::Runner> runner_;
  const std::string composeCmd_;

  mutable RegistryMutex mu_;
  std::unordered_map<std::string, Stack> stacks_ ABSL_GUARDED_BY(mu_);

  util::Mutex scanMu_;
  std::unordered_map<std::string, CachedFiles> fileCache_ ABSL_GUARDED_BY(scanMu_);
  std::atomic<uint64_t> fileReads_{0};

  util::Mutex stackLocksMu_;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> stackLocks_ ABSL_GUARDED_BY(stackLocksMu_);
  mutable util::Mutex restoringMu_;
  std::set<std::string> restoring_ ABSL_GUARDED_BY(restoringMu_);

  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  util::Mutex tasksMu_;
  bool stopped_ ABSL_GUARDED_BY(tasksMu_) = false;
  std::list<Task> tasks_ ABSL_GUARDED_BY(tasksMu_);
  std::jthread interruptTimer_ ABSL_GUARDED_BY(tasksMu_);
  // Stopped at shutdown: every compose run watches it.
  std::stop_source interrupt_;

  // Held from the memory admission check of a deploy until its stack counts as
  // deployed in the registry (or the deploy has failed), so that a concurrent
  // deploy of another stack sees the first one's reservation.
  util::Mutex admissionMu_;

  // ---- deployment and deletion state ----
  // Set before use by SetTotalMemoryReader; empty means system::GetTotalMemoryMB().
  TotalMemoryReader totalMemoryReader_;
};

// Free operations on a stack directory (metadata.cpp, app_config.cpp).
// LoadMetadata never fails: a missing or broken ".norvak.yml" gives defaults (a
// parse error is also reported on standard error); a deploy or optional field
// whose variable name app.yaml or the environment cannot carry is left out and
// reported the same way. LoadAppConfig gives nullopt on any read or parse failure.
// SaveAppConfig errors: "marshaling app config: %w" (the text would not read back
// as the same record; nothing is written), "writing %s: %w".
Metadata LoadMetadata(const std::string& dir);
// LoadMetadata that also tells (in *broken, when given) whether the file exists but
// did not parse or had fields left out, i.e. whether the error line was written.
Metadata loadMetadata(const std::string& dir, bool* broken);
std::optional<AppConfig> LoadAppConfig(const std::string& dir);
// The version of the stack's "app.yaml": 16 hexadecimal digits of its contents'
// SHA-256, "none" when the file is missing. A form made from one version names
// it, so that a save after a change made meanwhile (a restore, another tab) is
// refused instead of writing old values over new ones.
std::string AppConfigVersion(const std::string& dir);
[[nodiscard]] util::Status SaveAppConfig(const std::string& dir, const AppConfig& cfg);
std::string toTitleCase(const std::string& text);
ContainerState resolveContainerState(const std::string& engineState, const std::string& status);
ContainerState aggregateState(const std::vector<ContainerInfo>& containers);

}  // namespace norvak::stacks
