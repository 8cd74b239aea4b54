#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.h"
#include "util/error.h"
#include "util/gofmt.h"
#include "util/json.h"
#include "util/log.h"
#include "util/runner.h"

namespace norvak::sync {

// The synchroniser's state as the API shows it.
struct SyncStatus {
  util::TimePoint LastSync;  // end of the last attempt; the zero time before the first
  std::string LastStatus;    // "disabled", "never", "error" or "ok"
  std::string LastError;     // the last attempt's failure; empty after a success
  bool Syncing = false;      // a sync is running (or waiting for the one that runs)

  // {"last_sync", "last_status", "last_error" (left out when empty), "syncing"}.
  util::OrderedJson ToJSON() const;
};

// The outcome of one sync or of a refused manual trigger.
struct SyncResult {
  bool OK = false;
  std::vector<std::string> NewApps;  // in name order
  std::vector<std::string> Updated;  // in name order
  std::string Message;               // Hungarian text for the user

  // {"ok", "new_apps" (left out when empty), "updated" (left out when empty), "message"}.
  util::OrderedJson ToJSON() const;
};

// The URL with the user part of a "scheme://user:token@host/..." form replaced by
// "***" ("https://***@host/..."); other URLs unchanged. Every URL the synchroniser
// shows (log lines, errors, the status) is in this form.
std::string RedactURL(std::string_view url);

// Keeps a shallow clone of the catalog repository in <data_dir>/catalog-cache and
// copies each template's "docker-compose.yml" and ".norvak.yml" into the stacks
// directory. Syncs never overlap: runMu_ is held for the whole of one sync (git and
// copying). mu_ guards lastSync_, lastEnd_, lastErr_ and pending_ and is never held
// while git runs or files are copied. loopMu_ only pairs with loopCv_.
class Syncer {
 public:
  using RescanFn = std::function<util::Status()>;

  // Every git command is killed after this long; the attempt then fails like any
  // other git error.
  static constexpr std::chrono::milliseconds kGitTimeout = std::chrono::minutes(5);
  // A manual sync is refused until this long after the end of the last attempt.
  static constexpr std::chrono::seconds kManualMinGap = std::chrono::seconds(30);

  // Builds the synchroniser; starts nothing and cannot fail. rescan is called after
  // a sync that added or changed a template. cfg and logger must outlive it.
  static std::unique_ptr<Syncer> New(const config::Config& cfg, util::Logger& logger,
                                     RescanFn rescan,
                                     std::shared_ptr<util::Runner> runner = util::DefaultRunner());

  Syncer(const config::Config& cfg, util::Logger& logger, RescanFn rescan,
         std::shared_ptr<util::Runner> runner);
  // Stop(), then waits for manual syncs still running on other threads (their git
  // is killed by the stop, so they end promptly).
  ~Syncer();
  Syncer(const Syncer&) = delete;
  Syncer& operator=(const Syncer&) = delete;

  // Called after every sync whose git step succeeded and that did not call rescan
  // (which already reads the new catalog): the catalog may have lost a template
  // without any stack file changing. Set before Start.
  void OnCatalogSynced(std::function<void()> fn) { catalogSynced_ = std::move(fn); }

  // Starts the initial sync and the periodic loop in the background and returns at
  // once. Without git.repo_url it only logs that sync is disabled. A second call
  // does nothing.
  void Start();

  // Ends the periodic loop, kills a running git command and waits for the
  // background tasks to finish. Safe to call more than once.
  void Stop();

  // A manual sync on the caller's thread. Refusals (disabled, already running, too
  // soon after the last attempt) are results with OK false; they change no state.
  SyncResult TriggerSync();

  // The current state, taken under the lock.
  SyncStatus Status() const;

  // Test hooks: the clock behind the manual rate limit, and the git time limit.
  void SetSteadyClockForTest(std::function<std::chrono::steady_clock::time_point()> now);
  void SetGitTimeoutForTest(std::chrono::milliseconds limit);

 private:
  SyncResult doSync();
  SyncResult doSyncClaimed();  // caller has counted itself in pending_
  [[nodiscard]] util::Status gitCloneOrPull();
  // The branch the cache's working tree is on ("" when unknown, e.g. detached).
  std::string cacheBranch() const;
  // The repository URL without its user part, as git gets it.
  std::string buildRepoURL() const;
  // The user name and token for the credential helper: from the URL's user part
  // when it has both, else git.username and git.token.
  std::pair<std::string, std::string> credentials() const;
  // text with the repository URL's user part (and its password part alone) hidden.
  std::string redact(std::string text) const;
  [[nodiscard]] util::Result<std::pair<std::vector<std::string>, std::vector<std::string>>>
  copyTemplates();
  [[nodiscard]] util::Result<bool> copyIfChanged(const std::string& src, const std::string& dst);
  [[nodiscard]] util::Status runGitInDir(const std::string& dir,
                                         const std::vector<std::string>& args);
  void finishAttemptLocked(std::optional<util::Error> err);
  void periodicLoop(std::chrono::nanoseconds interval);

  const config::Config& cfg_;
  util::Logger& logger_;
  std::string cacheDir_;
  RescanFn rescanFn_;
  std::function<void()> catalogSynced_;
  std::shared_ptr<util::Runner> runner_;
  std::chrono::milliseconds gitTimeout_ = kGitTimeout;
  std::function<std::chrono::steady_clock::time_point()> steadyNow_;

  std::mutex runMu_;  // held for the whole of one sync

  mutable std::mutex mu_;
  util::TimePoint lastSync_{};                              // wall-clock end of last attempt
  std::optional<std::chrono::steady_clock::time_point> lastEnd_;  // same, for the rate limit
  std::optional<util::Error> lastErr_;
  int pending_ = 0;  // syncs running or waiting for runMu_
  std::condition_variable idleCv_;  // signalled when pending_ drops to 0

  std::stop_source stop_;
  std::mutex loopMu_;
  std::condition_variable_any loopCv_;
  std::mutex lifeMu_;  // guards started_ and the threads against Start/Stop races
  bool started_ = false;
  std::jthread initialThread_;
  std::jthread loopThread_;
};

}  // namespace norvak::sync
