#pragma once

// Unattended updates: once a night inside stacks.update_window, after that night's
// backup run has ended, each stack of stacks.auto_update with an update available
// is updated in turn.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "updates/check.h"
#include "util/context.h"
#include "util/error.h"
#include "util/gofmt.h"
#include "util/json.h"
#include "util/log.h"
#include "util/mutex.h"

namespace norvak::updates {

// The file in paths.data_dir that keeps the last night's run and the versions not
// to try again across restarts.
inline constexpr const char* kAutoUpdateStateFile = "auto-updates.json";

// The outcome words of one stack in a night's run.
inline constexpr const char* kOutcomeUpdated = "updated";
inline constexpr const char* kOutcomeFailed = "failed";
inline constexpr const char* kOutcomeSkipped = "skipped";

struct AutoUpdateResult {
  std::string Stack;
  std::string Outcome;  // kOutcomeUpdated, kOutcomeFailed or kOutcomeSkipped
  std::string Reason;   // why it failed or was skipped; empty when updated
  std::string Key;      // the version it was to get (StackUpdate::Key)
  std::vector<ServiceUpdate> Changes;
  util::TimePoint Started{};
  util::TimePoint Ended{};
  bool operator==(const AutoUpdateResult&) const = default;
};

// One night's run. Open (Ended zero) while stacks are left: a backup or a restore
// that started meanwhile holds the rest back until it ends.
struct AutoUpdateRun {
  std::string Night;  // the day the window opened, "2027-01-03" (Europe/Budapest)
  util::TimePoint Started{};
  util::TimePoint Ended{};
  std::vector<AutoUpdateResult> Results;
  std::vector<std::string> Pending;  // not reached yet, in order
  bool Success() const;              // nothing failed
  bool operator==(const AutoUpdateRun&) const = default;
};

// What the API and the dashboard show.
struct AutoUpdateStatus {
  bool Enabled = false;  // stacks.auto_update names a stack or "all"
  std::string Window;
  bool All = false;
  std::vector<std::string> Stacks;
  util::TimePoint NextWindow{};
  bool Running = false;  // a night's run is open
  std::optional<AutoUpdateRun> LastRun;
  std::map<std::string, std::string> NotRetried;  // stack -> the version whose update failed
};

// The backup runs as the gate needs them.
struct BackupGate {
  bool Running = false;        // a dump or restic run is in progress
  util::TimePoint LastEnded{};  // when the last backup run ended (zero: none known)
};

struct AutoUpdaterOptions {
  // Wall-clock time; empty: the system clock.
  std::function<util::TimePoint()> now;
  // Updates one stack; its error is the stack's failure reason. Required.
  std::function<util::Status(const std::string& stack)> update;
  // The update check's results (the stacks with their versions); required.
  std::function<std::vector<StackUpdate>()> candidates;
  // The backup runs; empty: backups are off (nothing to wait for).
  std::function<BackupGate()> backup;
  // True while a restore works; empty: never.
  std::function<bool()> restoring;
  // Reports the night's run: suffix "" or "/fail", and the body. Empty: no report.
  std::function<void(const std::string& suffix, const std::string& body)> report;
  // Where the state is kept; empty: nowhere (tests).
  std::string stateFile;
};

// Decides and runs the nights' updates; Tick is its only driver (the
// "auto-update" job calls it every 30 s). Ticks are serialised by tickMu_; the run
// state and the versions not to retry are guarded by mu_, held only for copies and
// updates, never while a stack is updated.
class AutoUpdater {
 public:
  // Reads the state file when there is one (an unreadable one is only logged).
  AutoUpdater(const config::Config& cfg, util::Logger& logger, AutoUpdaterOptions opts);

  // One step: inside the window, once the night's backup run has ended and no
  // backup or restore works, starts the night's run (once a night) or continues
  // it, updating the listed stacks with an update available one at a time
  // (protected stacks never). A stack
  // is not started once the window has closed (the rest are skipped and the run
  // ends), nor for a version whose update failed before. Each night's run ends
  // with one report ("/fail" when any update failed). Returns when nothing is left
  // to do now; ctx stops it between two stacks.
  void Tick(const util::Context& ctx);

  AutoUpdateStatus Status() const;

 private:
  bool backupDone(util::TimePoint now) const;
  // Ends the open run (the stacks left are skipped for skipReason), saves it and
  // sends its report outside mu_.
  void finish(util::TimePoint now, const std::string& skipReason);
  void finishLocked(util::TimePoint now, const std::string& skipReason, std::string& suffix, std::string& body)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void saveLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  std::string nightOf(util::TimePoint now) const;
  util::TimePoint nextWindow(util::TimePoint now) const;

  const config::Config& cfg_;
  util::Logger& logger_;
  AutoUpdaterOptions opts_;
  config::UpdateWindow window_;
  util::TimePoint startedAt_;  // the backup gate waits only for runs due after this
  util::Mutex tickMu_;
  mutable util::Mutex mu_;
  std::optional<AutoUpdateRun> run_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, std::string> notRetried_ ABSL_GUARDED_BY(mu_);
  std::string waitedNight_ ABSL_GUARDED_BY(mu_);  // the night the wait for the backup was logged
};

// The answer of GET /api/stacks/updates: the unattended updates' status, the last
// check's time and every stack with an update available.
util::OrderedJson StatusJSON(const AutoUpdateStatus& st, util::TimePoint lastCheck,
                             const std::map<std::string, StackUpdate>& checks);

std::string encodeState(const std::optional<AutoUpdateRun>& run, const std::map<std::string, std::string>& notRetried);
[[nodiscard]] util::Status decodeState(std::string_view text, std::optional<AutoUpdateRun>& run,
                                       std::map<std::string, std::string>& notRetried);

}  // namespace norvak::updates
