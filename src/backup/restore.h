#pragma once

// Restoring one stack from a restic snapshot: its folder and, when asked, its
// database from the snapshot's dump. The current folder is set aside under
// <stacks_dir>/.restore-<name>-<time> (a rename), the restored one is renamed into
// place, so that a crash at any moment leaves one of the two whole; the database
// load is all or nothing (LoadDump), with a safety dump of the database as it was
// kept until the restore has ended either way. A state file beside the set-aside
// folder names the step reached before each step begins, so that the next start
// undoes a restore that a crash or a shutdown cut short: folder, database and the
// stack's running state as before.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "backup/manager.h"
#include "backup/restic.h"
#include "config/config.h"
#include "util/mutex.h"
#include "util/context.h"
#include "util/error.h"
#include "util/log.h"
#include "util/runner.h"

namespace norvak::stacks {
class Manager;
}

namespace norvak::backup {

// How long a restore waits for the stack to run, and for its database to answer.
inline constexpr std::chrono::seconds kRestoreRunningTimeout{120};
inline constexpr std::chrono::seconds kRestoreDBReadyTimeout{120};
// Time limit of the dump load (and of the safety dump taken before it).
inline constexpr std::chrono::minutes kRestoreLoadTimeout{30};
// Time limit of "restic restore" and "restic ls".
inline constexpr std::chrono::minutes kResticRestoreTimeout{30};

// Folder name prefixes under the stacks directory: the set-aside current folder
// and the temporary restore target. Both begin with a dot, which the stack scan
// never registers.
inline constexpr const char* kRestoreInProgress = "restore already in progress";
inline constexpr const char* kSetAsidePrefix = ".restore-";
inline constexpr const char* kRestoreTargetPrefix = ".restoring-";

// How long a snapshot list read from the repository stands for it (while no
// backup run has ended since: Manager::RepoChanges).
inline constexpr std::chrono::minutes kSnapshotListFresh{5};
// At most this many snapshots' listings are kept (a snapshot never changes).
inline constexpr size_t kSnapshotListingsKept = 64;

// One stack folder in a snapshot.
struct SnapshotStack {
  std::string Name;
  bool HasDump = false;
  std::vector<std::string> DumpFiles;  // file names under the dump directory
};

// Reads "restic ls --json" output (the snapshot line, then one node per line): the
// directories directly under stacksDir that do not begin with a dot, in name
// order, each with the ".sql" files directly under dumpDir that belong to it: by
// the manifest's stack (the container's compose project), or, for files the
// manifest does not name, by the name "<name>-<type>.sql".
std::vector<SnapshotStack> parseSnapshotStacks(std::string_view out, const std::string& stacksDir,
                                               const std::string& dumpDir,
                                               const std::vector<ManifestEntry>& manifest = {});
// Whether the listing holds the dump directory's manifest.
bool snapshotHasManifest(std::string_view out, const std::string& dumpDir);

// Where a folder lies inside a snapshot. restic keeps an absolute path as it is,
// but a path that was given relative ("examples/run/stacks", from configurations
// that once allowed it) is stored below the root ("/examples/run/stacks"). The
// candidates of dir, longest first: dir itself, then each tail of it
// ("/a/b/c", "/b/c", "/c").
std::vector<std::string> snapshotPathCandidates(const std::string& dir);
// The longest candidate that "restic ls --json" output names as a directory; dir
// itself when none does.
std::string pickSnapshotPath(std::string_view lsOut, const std::string& dir);

// A well-formed snapshot ID: 8 to 64 lower-case hexadecimal digits.
bool validSnapshotID(std::string_view id);

// The current UTC time as "20270102T211500Z": the stamp in the names of the
// scratch and safety folders a restore or a recovery makes.
std::string stampNow();

// p without its trailing slashes ("/" stays "/").
std::string trimSlash(std::string p);

// The steps of a restore, in order.
inline constexpr const char* kRestoreSteps[] = {"stop", "files", "swap", "start", "database", "running", "cleanup"};

// The outcome of a restore request. A refusal sets Error (its kind: InvalidInput,
// Protected, NotFound, Conflict; Internal when restic could not be asked) with no
// FailedStep, and changes nothing. A restore that ran and failed sets Error and
// FailedStep; the roll-back has then put the previous folder back, reloaded the
// database from the safety dump where the load had begun, and started the stack
// when it had been running (what it could not do it logged, and the state file
// lets the next start finish it).
struct RestoreOutcome {
  std::optional<util::Error> Error;
  std::string FailedStep;                                  // empty unless a step failed
  std::vector<std::pair<std::string, std::string>> Steps;  // step, "ok" or the error
  bool DatabaseLoaded = false;
  std::chrono::nanoseconds Duration{0};
  bool ok() const { return !Error; }
};

// What the restore in progress (or the last one) has done so far.
struct RestoreProgress {
  bool Running = false;
  std::string Stack;
  std::string SnapshotID;
  std::string CurrentStep;  // the step working now; empty when none (or still checking the request)
  std::vector<std::pair<std::string, std::string>> Steps;  // the steps done, as in RestoreOutcome
  std::string Error;         // the last restore's failure; empty otherwise
};

struct RestoreOptions {
  std::shared_ptr<util::Runner> runner;  // empty: the process-wide real one
  // Called after each step with its name, and with "set-aside" between the swap's
  // two renames (tests and the fault table); may be empty.
  std::function<void(const std::string&)> afterStep;
  // Called as each step begins, after the state file names it; may be empty.
  std::function<void(const std::string&)> beforeStep;
  // How long the database has to answer, and the stack to run.
  std::chrono::milliseconds dbReadyTimeout = kRestoreDBReadyTimeout;
  std::chrono::milliseconds runningTimeout = kRestoreRunningTimeout;
  // The pause between two looks at the database or the stack.
  std::chrono::milliseconds pollInterval = std::chrono::milliseconds(200);
  // The database wait also waits for the container's health check (where it has
  // one) to say "healthy": for a database that may still be setting itself up on
  // empty volumes, whose server answers before its set-up is done. A restore
  // over the stack's own volumes needs only the server's answer.
  bool waitHealthy = false;
  // Called once a restore that ran has ended (refusals excluded), after its
  // rollback, with the stack's name and the outcome; may be empty.
  std::function<void(const std::string&, const RestoreOutcome&)> afterRestore;
};

// Restores stacks one at a time (a second request while one works is refused).
// Holds off the backup runs while it works, marks the stack as being restored
// (its start, stop, restart and update are refused meanwhile) and takes its lock.
// Safe to call from any thread; running_ and stop_ are atomic, progressMu_ guards
// progress_.
class Restorer {
 public:
  Restorer(const config::Config& cfg, ResticManager& restic, Manager& backups, stacks::Manager& stackMgr,
           util::Logger& logger, RestoreOptions opts = {});

  // The repository's snapshots, newest first (asked for each time); none while
  // the repository does not exist yet. The list is kept: a snapshot's stacks and
  // a restore that follow within kSnapshotListFresh, with no backup run ended
  // since, find their snapshot in it without asking restic again (one that it
  // does not name is looked for in a new list before it is refused).
  [[nodiscard]] util::Result<std::vector<SnapshotInfo>> Snapshots();
  // The stacks that snapshot id holds, each with the dump files its manifest (or,
  // in snapshots without one, the file name) gives it; found also where a
  // snapshot keeps the folders below the root (taken with relative paths). One
  // "restic ls" per snapshot: its listing is kept (a snapshot never changes).
  // Errors: "invalid snapshot id" (InvalidInput; restic not asked), "snapshot not
  // found: <id>" (NotFound), or restic's failure (Internal).
  [[nodiscard]] util::Result<std::vector<SnapshotStack>> SnapshotStacks(const std::string& id);

  // Restores stack name from the snapshot, and its database from the snapshot's
  // dump when database is true ("no database dump of <name> in snapshot <id>",
  // NotFound, when it holds none). ctx, and Cancel, stop a running step; the
  // roll-back then runs to its end without them.
  RestoreOutcome Restore(const std::string& name, const std::string& snapshotID, bool database,
                         const util::Context& ctx = {});

  // Shutdown: stops the restore in progress (it rolls back) and refuses later ones.
  void Cancel() { stop_.request_stop(); }

  bool Running() const { return running_.load(); }
  // A copy of the progress of the restore in progress or of the last one.
  RestoreProgress Progress() const;

 private:
  friend class RestoreRun;
  util::Runner& runner() const;
  // The snapshot's canonical ID from the repository's list, or the refusal.
  util::Result<std::string> checkSnapshot(const std::string& id);
  // The same with the snapshot's entry of the list.
  util::Result<SnapshotInfo> findSnapshot(const std::string& id);
  // The snapshot list, newest first: the kept one when it is fresh (unless fresh
  // is asked for; *kept then says which it was), else the repository's, kept.
  util::Result<std::vector<SnapshotInfo>> snapshotList(bool fresh = false, bool* kept = nullptr);
  // What a snapshot holds: its stacks and where it keeps the stacks and dump
  // folders (the configured paths, or their tails below the root).
  struct Contents {
    std::vector<SnapshotStack> stacks;
    std::string stacksDir;
    std::string dumpDir;
  };
  util::Result<Contents> contents(const SnapshotInfo& snap);
  void setProgress(const std::function<void(RestoreProgress&)>& change);


  const config::Config& cfg_;
  ResticManager& restic_;
  Manager& backups_;
  stacks::Manager& stacks_;
  util::Logger& logger_;
  RestoreOptions opts_;
  std::atomic<bool> running_{false};
  std::stop_source stop_;
  mutable util::Mutex progressMu_;
  RestoreProgress progress_ ABSL_GUARDED_BY(progressMu_);
  // cacheMu_ guards the kept snapshot list and listings.
  struct ListTaken {
    std::vector<SnapshotInfo> list;
    std::chrono::steady_clock::time_point at;
    uint64_t repoChanges = 0;
  };
  mutable util::Mutex cacheMu_;
  std::optional<ListTaken> list_ ABSL_GUARDED_BY(cacheMu_);
  std::map<std::string, Contents> listings_ ABSL_GUARDED_BY(cacheMu_);  // by full ID
};

// The stack's database container of the given type, once it answers a query.
struct DBTarget {
  DiscoveredDB db;
  std::string password;  // mariadb root password; never logged
  ~DBTarget() { std::fill(password.begin(), password.end(), '\0'); }
};

// Waits (opts.dbReadyTimeout, a look every opts.pollInterval) until the database
// container of that type in stack runs (found once) and the database answers
// ("pg_isready", "mariadb-admin ping"); with opts.waitHealthy also until a
// container with a health check reports "healthy". Error: "waiting for the
// database: <the last thing seen>", or "cancelled".
[[nodiscard]] util::Result<DBTarget> waitForDatabase(util::Runner& runner, const std::string& stack,
                                                     const std::string& type, const RestoreOptions& opts,
                                                     util::Logger& logger, const util::Context& c);

// The state file of a restore, "<stacks_dir>/.restore-<name>-<stamp>.state",
// written (and synced) before each step begins: which step the restore reached,
// whether the stack ran before it, and once taken, the safety dump of the database.
struct RestoreState {
  std::string Stack;
  std::string Step;            // a kRestoreSteps entry, or "done"
  bool WasRunning = false;
  std::string DBType;          // the database being restored; empty when none
  std::string SafetyDump;      // path of the safety dump once complete; empty before
  std::string SetAside;        // folder name of the set-aside current folder
  std::string Target;          // folder name of the restore target
};
std::string formatRestoreState(const RestoreState& s);
std::optional<RestoreState> parseRestoreState(std::string_view text);

// What the start-up check found of one interrupted restore.
struct RecoveredRestore {
  RestoreState State;
  std::string StateFile;
  bool PutBack = false;       // the previous folder is in place (put back, or never moved)
  bool FolderMoved = false;   // it had been set aside and was put back
};

// At start, before the first stack scan: for every restore that did not end, the
// previous folder is put back (the restored folder, when already in place, is
// removed); a restore that had completed has its set-aside folder removed;
// leftover restore targets without a state are removed. Returns the restores
// whose database or stack still needs FinishInterruptedRestores. Never fails as a
// whole.
std::vector<RecoveredRestore> RecoverInterruptedRestores(const std::string& stacksDir, util::Logger& logger);

// After the first scan: each recovered restore is finished under the stack's
// lock: the database reloaded from the safety dump when the database step had
// begun, the stack started when it had been running (and stopped otherwise when
// the restore had started it), then one "[RESTORE] Interrupted restore of <name>
// found (step <step>): ..." line saying what was done, and the state file and the
// restore target removed. What fails is logged, and the state file stays for the
// next start.
void FinishInterruptedRestores(const std::vector<RecoveredRestore>& recovered, stacks::Manager& stackMgr,
                               util::Runner& runner, util::Logger& logger, const RestoreOptions& opts = {});

}  // namespace norvak::backup
