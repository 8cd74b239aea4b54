#pragma once

// An update of one stack as a transaction: a safety point (the images its
// containers run, dumps of its own databases and, with backups, a restic
// snapshot), the pull, the recreation, a watch of the new version, and on failure
// a roll-back to the recorded images with the databases loaded back from the
// dumps. A state file in paths.data_dir names the step reached, so that the next
// start rolls back an update that a crash cut short. The last outcome of each
// stack is kept in the data folder for the pages.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/dbdump.h"
#include "config/config.h"
#include "util/context.h"
#include "util/error.h"
#include "util/gofmt.h"
#include "util/log.h"
#include "util/mutex.h"
#include "util/runner.h"

namespace norvak::stacks {
class Manager;
}
namespace norvak::backup {
class Manager;
class ResticManager;
class Restorer;
}  // namespace norvak::backup

namespace norvak::updates {

// stacks.update_watch when the configuration leaves it out.
inline constexpr std::chrono::seconds kDefaultWatch{120};
// A container's restart count must stay unchanged through this last part of the
// watch (the whole watch when it is shorter).
inline constexpr std::chrono::seconds kRestartWindow{30};
// A restart count that grows by this much during the watch is a restart loop,
// which fails the watch at once.
inline constexpr int kLoopRestarts = 3;
// How long a roll-back waits for the previous version to run.
inline constexpr std::chrono::seconds kRollbackRunningTimeout{120};
// The refusal of an update while another one works.
inline constexpr const char* kUpdateInProgress = "update already in progress";
// Files in paths.data_dir: the last outcome of every stack, and one state file
// per update in progress ("update-<stack>.state").
inline constexpr const char* kOutcomesFile = "update-outcomes.json";
inline constexpr const char* kStatePrefix = "update-";
inline constexpr const char* kStateSuffix = ".state";
// The tag of the safety point's snapshot (beside "norvak", the customer ID and
// the stack's name).
inline constexpr const char* kPreUpdateTag = "pre-update";

// The steps, as data.failed_step names them.
inline constexpr const char* kStepSafetyPoint = "safety_point";
inline constexpr const char* kStepPull = "pull";
inline constexpr const char* kStepUp = "up";
inline constexpr const char* kStepWatch = "watch";

// The outcome words.
inline constexpr const char* kUpdateHeld = "updated";
inline constexpr const char* kUpdateUnchanged = "unchanged";        // nothing to update
inline constexpr const char* kUpdateNotStarted = "not_started";     // safety point or pull failed; nothing changed
inline constexpr const char* kUpdateRolledBack = "rolled_back";
inline constexpr const char* kUpdateRollbackFailed = "rollback_failed";  // stack left stopped

// One service's container as the safety point found it.
struct ImageRecord {
  std::string Service;    // the compose service label
  std::string Container;  // the container's name
  std::string Reference;  // the image reference of the service ("reg/app:latest")
  std::string ImageID;    // the image ID the container runs ("sha256:...")
  bool operator==(const ImageRecord&) const = default;
};

// One database dump of the safety point.
struct SafetyDump {
  backup::DiscoveredDB DB;
  std::string File;  // <db_dump_dir>/pre-update/<stack>/<stack>-<type>.sql
};

// What one update did. Error is set unless the update held or there was nothing
// to update; FailedStep then names the step that failed (kStep...).
struct UpdateOutcome {
  std::string Stack;
  util::TimePoint Time{};                 // when it began
  std::string Outcome;                    // kUpdate...
  std::string Reason;                     // why it failed; empty on success
  std::string FailedStep;                 // empty on success
  std::vector<ImageRecord> Before;        // the images before the update
  std::vector<ImageRecord> After;         // the images it ended with (as before after a roll-back)
  std::string SafetySnapshot;             // the pre-update snapshot's ID; empty without backups
  // After a roll-back: the image IDs the pull had brought (the failed version),
  // kept in the engine's cache until the next update of the stack that holds.
  std::vector<std::string> FailedImages;
  std::optional<util::Error> Error;       // the API's answer text on failure
  // How long the parts took (the durations are also in the "[UPDATE]" lines).
  std::chrono::nanoseconds SafetyPointTime{0}, WatchTime{0}, RollbackTime{0}, Duration{0};
  bool ok() const { return !Error; }
};
std::string encodeOutcomes(const std::map<std::string, UpdateOutcome>& outcomes);
// Entries that do not read are skipped.
std::map<std::string, UpdateOutcome> decodeOutcomes(std::string_view text);

// The state file of an update in progress, written (and synced) before each step.
struct UpdateState {
  std::string Stack;
  std::string Step;                  // kStep..., the step begun
  std::vector<ImageRecord> Images;   // the safety point's images
  std::vector<SafetyDump> Dumps;     // the safety point's dumps
  std::string SafetySnapshot;
  util::TimePoint Time{};
};
std::string formatUpdateState(const UpdateState& s);
std::optional<UpdateState> parseUpdateState(std::string_view text);

// What the watch saw of one container at one look.
struct WatchSample {
  std::string Name;
  std::string Service;
  std::string State;   // the engine's state word ("running", "exited", "restarting")
  std::string Health;  // "healthy", "starting", "unhealthy", or empty without a check
  int RestartCount = 0;
};
// The watch's verdict so far: a reason to fail at once, or empty. first holds the
// restart counts at the watch's start (by container name); a container missing
// from it started later and counts from its first look.
std::string watchFailure(const std::vector<WatchSample>& now, std::map<std::string, int>& first);

struct TransactionOptions {
  std::shared_ptr<util::Runner> runner;  // empty: the process-wide real one
  // The watch; zero: stacks.update_watch (kDefaultWatch when it does not read).
  std::chrono::milliseconds watch{0};
  std::chrono::milliseconds restartWindow = kRestartWindow;
  std::chrono::milliseconds pollInterval{500};
  std::chrono::milliseconds rollbackRunningTimeout = kRollbackRunningTimeout;
  std::chrono::milliseconds dbReadyTimeout = std::chrono::minutes(2);  // the database to answer after a roll-back
  // Called as each step begins (after the state file names it); tests stop the
  // controller there. May be empty.
  std::function<void(const std::string& step)> beforeStep;
  // Called once an update that ran has ended (refusals excluded), outside every
  // lock of the Transaction, with its outcome (update_done, update_rolled_back).
  std::function<void(const UpdateOutcome&)> afterUpdate;
  // Wall clock of the outcomes; empty: the system clock.
  std::function<util::TimePoint()> now;
};

// Runs the updates, one at a time (a second one while one works is refused).
// mu_ guards outcomes_ (and the outcome file's writes); running_ is atomic. Safe
// to call from any thread.
class Transaction {
 public:
  // backups and restorer may be null (backups disabled: no snapshot, no run to
  // hold off). Reads the outcome file of paths.data_dir when there is one.
  Transaction(const config::Config& cfg, stacks::Manager& stackMgr, util::Logger& logger,
              backup::Manager* backups = nullptr, backup::ResticManager* restic = nullptr,
              backup::Restorer* restorer = nullptr, TransactionOptions opts = {});

  // Updates stack name under its lock. The Result's error is a refusal, with
  // nothing done: "stack %q not found" (NotFound), kUpdateInProgress, "backup
  // already in progress" while a dump or backup run works, "restore already in
  // progress" / "a restore of <name> is in progress" (all Conflict). Otherwise an
  // outcome: ok() when the new version held through the watch (its pre-update
  // dumps removed) or nothing changed in the pull (no container recreated).
  // Failures, each with FailedStep and Error (Internal):
  //   "update of X not started: safety point: <cause>"  (nothing changed)
  //   "pulling images for X: <cause>"                    (references set back; nothing recreated)
  //   "update of X failed (<reason>); rolled back to the previous version"
  //   "update of X failed and its roll-back failed: <reason>; safety point: snapshot <id>"
  //     (the stack stopped; "none" for the snapshot without backups)
  // An update that holds removes the images of the stack's earlier failed versions
  // (LastOutcome's FailedImages) from the engine, those in use or named elsewhere
  // excepted.
  // ctx stops a running step (the roll-back then runs to its end without it).
  [[nodiscard]] util::Result<UpdateOutcome> Run(const std::string& name, const util::Context& ctx = {});

  // The last outcome of stack name (kept across restarts), or nullopt.
  std::optional<UpdateOutcome> LastOutcome(const std::string& name) const;
  bool Running() const { return running_.load(); }

  // At start, before the first stack scan: every update that a crash or shutdown
  // cut short (a state file in paths.data_dir) is rolled back with the same steps
  // (images set back, up -d, dumps loaded back once the new version may have
  // started, then the wait for the old version), logged as "[UPDATE] Interrupted
  // update of <name> found (step <step>): ..." and recorded as its outcome. Returns
  // those outcomes (their notifications are the caller's). A roll-back that
  // fails leaves its state file for the next start.
  std::vector<UpdateOutcome> RecoverInterrupted();

 private:
  friend class UpdateRun;
  util::Runner& runner() const;
  util::TimePoint now() const { return opts_.now ? opts_.now() : util::Clock::now(); }
  std::chrono::milliseconds watch() const;
  // Keeps out as the stack's last outcome (adding the failed images of the one
  // before unless out held) and writes the outcome file.
  void record(UpdateOutcome& out);
  std::string outcomesPath() const;
  std::string statePath(const std::string& name) const;

  const config::Config& cfg_;
  stacks::Manager& stacks_;
  util::Logger& logger_;
  backup::Manager* backups_;
  backup::ResticManager* restic_;
  backup::Restorer* restorer_;
  TransactionOptions opts_;
  std::atomic<bool> running_{false};
  mutable util::Mutex mu_;
  std::map<std::string, UpdateOutcome> outcomes_ ABSL_GUARDED_BY(mu_);
};

}  // namespace norvak::updates
