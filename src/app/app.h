#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "app/routes.h"
#include "config/config.h"
#include "stacks/manager.h"
#include "util/context.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mutex.h"

namespace norvak::scheduler {
class Scheduler;
}
namespace norvak::sync {
class Syncer;
}
namespace norvak::system {
class CPUCollector;
}
namespace norvak::api {
class Router;
}
namespace norvak::web {
class Server;
}
namespace norvak::backup {
class ResticManager;
class RemoteCopier;
class Restorer;
class Manager;
}
namespace norvak::metrics {
class MetricsStore;
class MetricsCollector;
}
namespace norvak::monitor {
class Pinger;
}
namespace norvak::updates {
class Transaction;
struct UpdateOutcome;
}
namespace norvak::notify {
class Notifier;
}
namespace norvak::updates {
class Checker;
class AutoUpdater;
}

namespace norvak::app {

// Every component that start-up creates after the configuration and the logger,
// built once and shared by reference until the process ends. The set never
// changes after New returns; each component guards its own state.
class App {
 public:
  // Creates the stack manager, scans the stacks directory once (a failure is logged
  // as a warning), creates the background context and assembles and starts the
  // other components and the scheduled jobs. Errors: "Failed to initialize stack
  // manager: %w" ("docker compose not found ...") and "Failed to load web
  // templates: %w", which the caller reports as fatal; what had started is
  // stopped again before New returns.
  [[nodiscard]] static util::Result<std::unique_ptr<App>> New(const config::Config& cfg,
                                                              util::Logger& logger);
  // Stop() when it has not run yet.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The handlers for the listener: the API router and the web interface behind
  // the login check.
  Routes HTTPRoutes();

  // The background context the long-running components run under.
  util::Context Background() const { return util::Context{background_.get_token()}; }
  // Cancels the background context (shutdown step; safe from any thread); compose
  // commands still running after kComposeShutdownGrace are stopped, so that their
  // operations fail properly and answer within the HTTP drain. A manual backup run
  // is cancelled with the scheduled jobs.
  void CancelBackground();
  static constexpr std::chrono::milliseconds kComposeShutdownGrace = std::chrono::seconds(10);

  // Stops the components in order: scheduler (waits for running jobs; a manual
  // backup run is cancelled at the same moment and waited for after it), the
  // start-up background tasks, metrics collector, metrics store, CPU collector,
  // background context, synchroniser.
  // Safe to call more than once.
  void Stop();

  stacks::Manager& Stacks() { return *stacks_; }
  scheduler::Scheduler* Scheduler() { return scheduler_.get(); }
  // The ping client; exists from assembly step 4 on.
  monitor::Pinger& Pinger() { return *pinger_; }
  // The notifications; exists from the start of assembly on.
  notify::Notifier& Notifier() { return *notifier_; }
  // The backup Manager; null unless backup.enabled.
  backup::Manager* Backup() { return backup_.get(); }
  // Stop gave up waiting for a start-up background task, which may still use
  // the components: the caller must not destroy them.
  bool TasksAbandoned() const {
    util::MutexLock lock(tasksMu_);
    return tasksAbandoned_;
  }

 private:
  App(const config::Config& cfg, util::Logger& logger);
  [[nodiscard]] util::Status assemble();
  void registerJobs();
  // The "system-health" job: a health check and its ping; never fails.
  util::Status runSystemHealth(const util::Context& ctx);
  // RefreshCache of the backup Manager with the next "db-dump" and "backup" runs.
  void refreshBackupCache();
  // The update function of the unattended updates.
  util::Status updateStack(const std::string& name);
  // Short background tasks of start-up (history load, first cache refresh), waited
  // for at Stop for at most 30 s.
  void startBackgroundTask(std::function<void()> fn);
  void joinBackgroundTasks();

  const config::Config& cfg_;
  util::Logger& logger_;
  std::stop_source background_;
  bool stopped_ = false;

  std::unique_ptr<notify::Notifier> notifier_;
  std::unique_ptr<stacks::Manager> stacks_;
  std::unique_ptr<sync::Syncer> syncer_;
  std::unique_ptr<system::CPUCollector> cpu_;
  std::shared_ptr<metrics::MetricsStore> metricsStore_;  // null when the database did not open
  std::unique_ptr<metrics::MetricsCollector> metricsCollector_;
  std::unique_ptr<monitor::Pinger> pinger_;
  std::unique_ptr<backup::ResticManager> restic_;
  std::unique_ptr<backup::RemoteCopier> remote_;  // before backup_, which points at it
  std::unique_ptr<backup::Manager> backup_;
  std::unique_ptr<backup::Restorer> restorer_;
  std::unique_ptr<updates::Transaction> updates_;
  // Updates that a crash cut short, rolled back at start (told to the Notifier once it exists).
  std::vector<updates::UpdateOutcome> recoveredUpdates_;
  std::unique_ptr<updates::Checker> updateChecker_;
  std::unique_ptr<updates::AutoUpdater> autoUpdater_;
  std::unique_ptr<scheduler::Scheduler> scheduler_;
  std::unique_ptr<api::Router> router_;
  std::unique_ptr<web::Server> web_;

  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  mutable util::Mutex tasksMu_;
  std::condition_variable_any tasksCv_;
  std::vector<Task> tasks_ ABSL_GUARDED_BY(tasksMu_);
  bool tasksAbandoned_ ABSL_GUARDED_BY(tasksMu_) = false;
};

// Start-up after the logger exists, serving and the shutdown: builds the App, the
// routes and the listener, waits for SIGINT/SIGTERM in a shutdown task and then
// stops in order. Returns the exit status; "[FATAL]" cases end the process with
// status 1 at once. SIGINT and SIGTERM must already be blocked (BlockShutdownSignals).
int Run(const config::Config& cfg, util::Logger& logger);

}  // namespace norvak::app
