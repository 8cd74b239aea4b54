#pragma once

// The off-site copy: after each successful backup run, the snapshots of the local
// repository that the off-site repository lacks are copied there by restic (the
// off-site repository is created the first time with the local chunker
// parameters, so that deduplication carries over). Copies run on a worker of
// their own, one at a time, so that they never delay a backup or its ping.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "backup/restic.h"
#include "config/config.h"
#include "monitor/pinger.h"
#include "util/mutex.h"
#include "util/context.h"
#include "util/error.h"
#include "util/gofmt.h"
#include "util/log.h"
#include "util/runner.h"

namespace norvak::backup {

// What the pages and the API show of the off-site copy.
struct RemoteStatus {
  std::string Repo;                 // the address, credentials as "***"
  bool Running = false;             // a copy is in progress
  util::TimePoint LastSuccess{};    // the last copy that completed (zero: none since start)
  util::TimePoint LastAttempt{};    // the last copy that ended, well or not
  std::string LastError;            // that attempt's error; empty when it succeeded
  int SnapshotCount = 0;            // in the off-site repository, after the last attempt
  std::string TotalSize;            // its size (formatBytes); empty when unknown
  util::TimePoint LastCheckTime{};  // the last partial read check of the off-site repository
  bool LastCheckOK = false;
};

struct RemoteOptions {
  std::string program = "restic";
  // Runner of every restic process; empty: the process-wide real one.
  std::shared_ptr<util::Runner> runner;
  std::function<util::TimePoint()> now;
};

// Copies into backup.remote.repo. mu_ guards the request flags and the status; it
// is never held while restic runs. One worker thread runs the copies in turn;
// requests that arrive while a copy runs are folded into one further copy.
class RemoteCopier {
 public:
  // With an empty backup.remote.repo the copier does nothing (Enabled false).
  RemoteCopier(const config::Config& cfg, util::Logger& logger, const monitor::Pinger& pinger,
               RemoteOptions opts = {});
  // Stop().
  ~RemoteCopier();
  RemoteCopier(const RemoteCopier&) = delete;
  RemoteCopier& operator=(const RemoteCopier&) = delete;

  bool Enabled() const { return enabled_; }

  // Called with the reason (secrets scrubbed) after every failed copy. Set once
  // before the first copy.
  std::function<void(const std::string& reason)> OnCopyFailed;

  // Asks for a copy on the worker and returns at once. pruneDay: after the copy,
  // apply the retention and a partial read check to the off-site repository.
  // Nothing when disabled or stopped.
  void Request(bool pruneDay);

  // One copy on the calling thread: init when missing, copy, (prune day) forget
  // with prune and a read check of one tenth, statistics; the outcome is recorded,
  // logged and pinged to monitoring.ping_uuids.remote_copy ("/fail" with the
  // reason). Error: the copy failed (a failed prune or check is only logged).
  [[nodiscard]] util::Status CopyNow(const util::Context& ctx, bool pruneDay);

  // Waits until no copy is requested or running; false at the limit.
  bool WaitIdle(std::chrono::milliseconds limit);

  RemoteStatus Status() const;

  // Cancels a running copy (restic is stopped; the off-site repository stays
  // consistent and the next copy completes it) and joins the worker.
  void Stop();

 private:
  util::TimePoint now() const { return opts_.now ? opts_.now() : util::Clock::now(); }
  void worker(std::stop_token st);
  util::Status copyOnce(const util::Context& ctx, bool pruneDay, const std::vector<std::string>& global,
                        const std::vector<std::string>& env);
  util::ProcessResult run(const util::Context& ctx, const std::vector<std::string>& global,
                          const std::vector<std::string>& env, const std::vector<std::string>& args) const;
  // The text with every secret known to the copier replaced by "***".
  std::string scrub(std::string text, const std::vector<std::string>& env) const;

  const config::Config& cfg_;
  util::Logger& logger_;
  const monitor::Pinger& pinger_;
  RemoteOptions opts_;
  const bool enabled_;
  const std::string redacted_;

  std::mutex copyMu_;  // held by the copy in progress
  mutable util::Mutex mu_;
  std::condition_variable_any cv_;
  bool requested_ ABSL_GUARDED_BY(mu_) = false;
  bool requestedPrune_ ABSL_GUARDED_BY(mu_) = false;
  bool busy_ ABSL_GUARDED_BY(mu_) = false;
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
  RemoteStatus status_ ABSL_GUARDED_BY(mu_);
  int checkPart_ = 0;  // the tenth that the last check read

  std::stop_source stop_;
  std::jthread worker_;
};

}  // namespace norvak::backup
