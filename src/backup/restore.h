#pragma once

// Restoring one stack from a restic snapshot: its folder and, when the snapshot
// holds one, the dump of its database. The current folder is set aside under
// <stacks_dir>/.restore-<name>-<time> (a rename), the restored one is renamed into
// place, so that a crash at any moment leaves one of the two whole; a state file
// beside the set-aside folder tells the next start what to do with it.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backup/manager.h"
#include "backup/restic.h"
#include "config/config.h"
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
inline constexpr const char* kSetAsidePrefix = ".restore-";
inline constexpr const char* kRestoreTargetPrefix = ".restoring-";

// Loads a dump file into db's database through "docker exec -i" and the client
// (psql in one transaction stopping at the first error; the mariadb client with
// the root password only in docker's environment as MYSQL_PWD). Time limit
// kRestoreLoadTimeout.
[[nodiscard]] util::Status LoadDump(util::Runner& runner, const DiscoveredDB& db, const std::string& password,
                                    const std::string& file, const util::Context& ctx);

// One stack folder in a snapshot.
struct SnapshotStack {
  std::string Name;
  bool HasDump = false;
  std::vector<std::string> DumpFiles;  // file names under the dump directory
};

// Reads "restic ls --json" output (the snapshot line, then one node per line): the
// directories directly under stacksDir that do not begin with a dot, in name
// order, each with the "<name>-<type>.sql" files directly under dumpDir.
std::vector<SnapshotStack> parseSnapshotStacks(std::string_view out, const std::string& stacksDir,
                                               const std::string& dumpDir);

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

// The outcome of a restore request. Refusals set Status (400, 403, 404, 409) and
// Error, and change nothing. A restore that ran sets Status 200 on success or 500
// with FailedStep; after a failure the previous folder is back in place and the
// stack was started as it was.
struct RestoreOutcome {
  int Status = 200;
  std::string Error;
  std::string FailedStep;                          // empty unless a step failed
  std::vector<std::pair<std::string, std::string>> Steps;  // step, "ok" or the error
  bool DatabaseLoaded = false;
  std::chrono::nanoseconds Duration{0};
  bool ok() const { return Status == 200; }
};

// What the restore in progress (or the last one) has done so far.
struct RestoreProgress {
  bool Running = false;
  std::string Stack;
  std::string SnapshotID;
  std::string CurrentStep;  // the step working now; empty when none
  std::vector<std::pair<std::string, std::string>> Steps;  // the steps done, as in RestoreOutcome
  std::string Error;         // the last restore's failure; empty otherwise
};

struct RestoreOptions {
  std::shared_ptr<util::Runner> runner;  // empty: the process-wide real one
  // Called after each step with its name (tests and the figures); may be empty.
  std::function<void(const std::string&)> afterStep;
  // Called once a restore that ran has ended (refusals excluded), after its
  // rollback, with the stack's name and the outcome; may be empty.
  std::function<void(const std::string&, const RestoreOutcome&)> afterRestore;
};

// Restores stacks one at a time (a second request while one works is refused).
// Holds off the backup runs while it works, and takes the stack's lock from
// stacks::Manager::stackLock. Safe to call from any thread.
class Restorer {
 public:
  Restorer(const config::Config& cfg, ResticManager& restic, Manager& backups, stacks::Manager& stackMgr,
           util::Logger& logger, RestoreOptions opts = {});

  // The repository's snapshots, newest first; none while the repository does not
  // exist yet.
  [[nodiscard]] util::Result<std::vector<SnapshotInfo>> Snapshots();
  // The stacks that snapshot id holds. Errors: "invalid snapshot id"
  // (InvalidInput; restic not asked), "snapshot not found: <id>" (NotFound; the id
  // is not among the repository's snapshots and restic is asked nothing else), or
  // restic's failure (Internal).
  [[nodiscard]] util::Result<std::vector<SnapshotStack>> SnapshotStacks(const std::string& id);

  // Restores stack name from the snapshot; loads its dump when database is true and
  // the snapshot holds one. ctx stops a running step (the rollback then runs
  // without it).
  RestoreOutcome Restore(const std::string& name, const std::string& snapshotID, bool database,
                         const util::Context& ctx = {});

  bool Running() const { return running_.load(); }
  // A copy of the progress of the restore in progress or of the last one.
  RestoreProgress Progress() const;

 private:
  util::Runner& runner() const;
  // The snapshot's canonical ID from the repository's list, or the refusal.
  util::Result<std::string> checkSnapshot(const std::string& id);
  // Where the stacks folder and the dump folder lie in snapshot canon (see
  // snapshotPathCandidates): one non-recursive "restic ls" of the candidates.
  struct Layout {
    std::string stacksDir, dumpDir;
  };
  util::Result<Layout> layoutOf(const std::string& canon);
  util::Result<std::vector<SnapshotStack>> stacksIn(const std::string& canon, const Layout& layout);

  const config::Config& cfg_;
  ResticManager& restic_;
  Manager& backups_;
  stacks::Manager& stacks_;
  util::Logger& logger_;
  RestoreOptions opts_;
  std::atomic<bool> running_{false};
  mutable std::mutex progressMu_;  // guards progress_ only
  RestoreProgress progress_;
};

// What the start-up check did with one interrupted restore.
struct RecoveredRestore {
  std::string Name;
  bool PutBack = false;     // the previous folder is back in place
  bool WasRunning = false;  // the stack ran before the restore: start it again
};

// At start, before the first stack scan: every set-aside folder left by a restore
// that did not end is put back (the restored folder, when already in place, is
// removed), or removed when the restore had completed; leftover restore targets
// are removed. Each action is logged with "[RESTORE]". Never fails as a whole.
std::vector<RecoveredRestore> RecoverInterruptedRestores(const std::string& stacksDir, util::Logger& logger);

}  // namespace norvak::backup
