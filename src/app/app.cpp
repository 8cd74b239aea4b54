#include "app/app.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "api/router.h"
#include "backup/manager.h"
#include "backup/recovery_key.h"
#include "backup/restic.h"
#include "backup/restore.h"
#include "http/http_server.h"
#include "app/notify_wiring.h"
#include "app/open_access.h"
#include "app/signals.h"
#include "metrics/collector.h"
#include "metrics/store.h"
#include "metrics/sysinfo.h"
#include "monitor/healthcheck.h"
#include "monitor/pinger.h"
#include "notify/notifier.h"
#include "scheduler/scheduler.h"
#include "sync/syncer.h"
#include "system/cpu.h"
#include "updates/transaction.h"
#include "updates/auto_update.h"
#include "updates/check.h"
#include "util/version.h"
#include "web/server.h"

namespace norvak::app {

namespace {

constexpr auto kShutdownLimit = std::chrono::seconds(15);
constexpr auto kStatusRefreshInterval = std::chrono::seconds(30);
constexpr auto kStackScanInterval = std::chrono::seconds(120);
constexpr auto kCPUSampleRate = std::chrono::seconds(5);
constexpr const char* kMetricsDBPath = "/opt/docker/norvak-controller/data/metrics.db";
constexpr auto kMetricsMaxAge = std::chrono::hours(720);
constexpr auto kDefaultHealthInterval = std::chrono::seconds(300);
constexpr auto kBackupCacheInterval = std::chrono::seconds(300);
// How often the unattended updates look at the clock (quiet: 30 s or less).
constexpr auto kAutoUpdateTick = std::chrono::seconds(30);
// How long shutdown waits for the background tasks of start-up.
constexpr auto kTaskStopLimit = std::chrono::seconds(30);

[[noreturn]] void fatal(util::Logger& logger, const std::string& msg) {
  logger.Line(msg);
  std::_Exit(1);
}

}  // namespace

App::App(const config::Config& cfg, util::Logger& logger) : cfg_(cfg), logger_(logger) {}

App::~App() { Stop(); }

util::Result<std::unique_ptr<App>> App::New(const config::Config& cfg, util::Logger& logger) {
  std::unique_ptr<App> app(new App(cfg, logger));
  auto mgr = stacks::Manager::NewManager(cfg, logger);
  if (!mgr) return util::Fail(util::Wrap(mgr.error(), "Failed to initialize stack manager"));
  app->stacks_ = std::move(*mgr);
  // A restore cut short by a crash or a shutdown is undone: its folder goes back
  // before the stacks are scanned; then, in the background and under the stack's
  // lock, its database is reloaded from the safety dump where the load had begun
  // and the stack started when it had been running.
  std::vector<backup::RecoveredRestore> recovered =
      backup::RecoverInterruptedRestores(cfg.Paths.StacksDir, logger);
  // An update cut short likewise goes back to the previous version (images,
  // databases) before the stacks are scanned and shown.
  {
    updates::Transaction recovery(cfg, *app->stacks_, logger);
    app->recoveredUpdates_ = recovery.RecoverInterrupted();
  }
  if (auto st = app->stacks_->ScanStacks(); !st)
    logger.Printf("[WARN] Initial stack scan failed: {}", st.error().text());
  if (!recovered.empty()) {
    app->startBackgroundTask([m = app->stacks_.get(), &logger, recovered] {
      backup::FinishInterruptedRestores(recovered, *m, *util::DefaultRunner(), logger);
    });
  }
  if (auto st = app->assemble(); !st) return util::Fail(st.error());  // ~App stops what started
  return app;
}

util::Status App::assemble() {
  // 0. Notifications: the sources below tell the Notifier what happened.
  notifier_ = std::make_unique<notify::Notifier>(cfg_, logger_);
  notifier_->Start();
  notify::Notifier* n = notifier_.get();
  ConnectStacks(*stacks_, *notifier_);

  // 1. Catalog synchroniser, rescanning the stacks after a sync changed templates.
  syncer_ = sync::Syncer::New(cfg_, logger_, [m = stacks_.get()] { return m->ScanStacks(); });
  syncer_->OnCatalogSynced([m = stacks_.get()] { m->RefreshOrphans(); });
  syncer_->Start();

  // 2. CPU sampler.
  cpu_ = std::make_unique<system::CPUCollector>(kCPUSampleRate);
  cpu_->Start(Background());

  // 3. Metrics store and its minute sampler; without the database the system runs
  //    without metrics (no collector, no prune job, empty series).
  if (auto store = metrics::MetricsStore::NewMetricsStore(kMetricsDBPath, logger_); !store) {
    logger_.Printf("[WARN] Failed to initialize metrics store: {} — monitoring disabled", store.error().text());
  } else {
    metricsStore_ = std::move(*store);
    logger_.Printf("[INFO] Metrics store opened at {}", kMetricsDBPath);
    metricsCollector_ = std::make_unique<metrics::MetricsCollector>(*metricsStore_, cpu_.get(),
                                                                    cfg_.Paths.HDDPath, logger_);
    metricsCollector_->Start(Background());
    logger_.Line("[INFO] Metrics collector started (60s interval)");
  }
  // 4. Ping client (10 s per request), shared by the health job and the backups.
  pinger_ = std::make_unique<monitor::Pinger>(monitor::TrimBaseURL(cfg_.Monitoring.HealthchecksBase),
                                              logger_, cfg_.Monitoring.Enabled);
  // 5. Backups, only when enabled: the restic driver and the backup Manager, whose
  //   successful runs refresh its status cache; the snapshot history loads in the
  //   background.
  if (cfg_.Backup.Enabled) {
    restic_ = std::make_unique<backup::ResticManager>(cfg_, logger_);
    backup::ManagerOptions bopts;
    if (!cfg_.Backup.Remote.Repo.empty()) {
      remote_ = std::make_unique<backup::RemoteCopier>(cfg_, logger_, *pinger_);
      remote_->OnCopyFailed = [n](const std::string& reason) { n->RemoteCopyFailed(reason); };
      bopts.remote = remote_.get();
      // A copy at start completes one that a restart cut short and fills the
      // status; only once the local repository exists.
      std::error_code ec;
      if (std::filesystem::exists(std::filesystem::path(cfg_.Backup.ResticRepo) / "config", ec))
        remote_->Request(false);
    }
    backup_ = std::make_unique<backup::Manager>(cfg_, *restic_, logger_, *pinger_, std::move(bopts));
    backup_->AfterBackup = [this] { refreshBackupCache(); };
    ConnectBackups(*backup_, *notifier_);
    restorer_ = std::make_unique<backup::Restorer>(cfg_, *restic_, *backup_, *stacks_, logger_,
                                                   RestoreNotifications(*stacks_, *notifier_));
    startBackgroundTask([b = backup_.get()] { b->LoadSnapshotHistory(); });
    // Scratch containers of a drill that a crash cut short.
    startBackgroundTask([this] { backup::RemoveLeftoverDrillContainers(*util::DefaultRunner(), backup::DrillLabel(cfg_.Paths.StacksDir), logger_); });
  }

  // 5b. The update check (the registries' digests, no pull) and the unattended
  //   updates in the window. A successful update (also one asked for through the
  //   API) leaves nothing to update.
  updateChecker_ = std::make_unique<updates::Checker>(*stacks_, logger_);
  {
    auto notified = stacks_->OnUpdated;
    stacks_->OnUpdated = [notified, c = updateChecker_.get()](const std::string& name) {
      if (notified) notified(name);
      c->MarkUpdated(name);
    };
  }
  updates::AutoUpdaterOptions uopts;
  // Updates as transactions (with backups: the pre-update snapshot and the runs
  // held off while one works); an update that held or found nothing new leaves
  // nothing to update for the check.
  {
    updates::TransactionOptions topts = UpdateNotifications(*stacks_, *notifier_);
    topts.afterUpdate = [tell = topts.afterUpdate, c = updateChecker_.get()](const updates::UpdateOutcome& out) {
      tell(out);
      if (out.ok()) c->MarkUpdated(out.Stack);
    };
    updates_ = std::make_unique<updates::Transaction>(cfg_, *stacks_, logger_, backup_.get(), restic_.get(),
                                                      restorer_.get(), std::move(topts));
    for (const auto& out : recoveredUpdates_) TellUpdate(*stacks_, *notifier_, out);
  }
  uopts.update = [this](const std::string& name) { return updateStack(name); };
  uopts.candidates = [c = updateChecker_.get()] {
    std::vector<updates::StackUpdate> out;
    for (auto& [_, u] : c->All()) out.push_back(std::move(u));
    return out;
  };
  if (backup::Manager* b = backup_.get()) {
    uopts.backup = [b] {
      updates::BackupGate g;
      g.Running = b->Busy();
      if (auto last = b->GetStatus().second) g.LastEnded = last->LastRun;
      return g;
    };
  }
  if (backup::Restorer* r = restorer_.get()) uopts.restoring = [r] { return r->Running(); };
  uopts.report = [this](const std::string& suffix, const std::string& body) {
    pinger_->send(cfg_.Monitoring.PingUUIDs.AutoUpdate, suffix, body);
  };
  uopts.stateFile = (std::filesystem::path(cfg_.Paths.DataDir) / updates::kAutoUpdateStateFile).string();
  autoUpdater_ = std::make_unique<updates::AutoUpdater>(cfg_, logger_, std::move(uopts));

  // 6./7. Jobs and the scheduler.
  scheduler_ = std::make_unique<scheduler::Scheduler>(logger_);
  registerJobs();
  scheduler_->Start(Background());

  // 8. The first backup status, built in the background; the first update check
  //    too (the job's own first run comes one interval later).
  if (backup_) startBackgroundTask([this] { refreshBackupCache(); });
  startBackgroundTask([this] { (void)updateChecker_->Run(Background()); });

  // 9. The API router.
  router_ = std::make_unique<api::Router>(cfg_, *stacks_, syncer_.get(), cpu_.get(), logger_, backup_.get(),
                                          metricsStore_.get());
  router_->SetRestorer(restorer_.get());
  router_->SetUpdater(updates_.get());
  router_->SetNotifier(notifier_.get());
  router_->SetStaticInfoSource([] { return metrics::ToJSON(metrics::GetStaticInfo()); });
  router_->SetUpdatesSource([c = updateChecker_.get(), u = autoUpdater_.get()] {
    return updates::StatusJSON(u->Status(), c->LastRun(), c->All());
  });

  // 10. The web Server.
  web::ServerOptions webOpts;
  webOpts.onLoginFailed = [n](const std::string& address) { n->LoginFailed(address); };
  webOpts.notifications = [n] {
    std::vector<web::NotificationItem> items;
    for (const auto& e : n->Recent(10)) items.push_back({e.time, e.text, e.delivery});
    return items;
  };
  webOpts.lastUpdate = [u = updates_.get()](const std::string& stack) -> std::optional<web::LastUpdateItem> {
    auto out = u->LastOutcome(stack);
    if (!out) return std::nullopt;
    web::LastUpdateItem item{out->Time, out->Outcome, out->Reason, {}, out->SafetySnapshot};
    for (const auto& b : out->Before) {
      std::string after;
      for (const auto& a : out->After)
        if (a.Service == b.Service) after = a.ImageID;
      item.images.push_back({b.Service, b.ImageID, after.empty() ? b.ImageID : after});
    }
    return item;
  };
  webOpts.updateChanges = [c = updateChecker_.get()](const std::string& stack) {
    std::vector<web::UpdateChange> out;
    if (auto u = c->Get(stack))
      for (const auto& svc : u->Services)
        if (svc.Available()) out.push_back({svc.Service, svc.Image, svc.Current, svc.Latest});
    return out;
  };
  if (cfg_.Stacks.AutoUpdateAll || !cfg_.Stacks.AutoUpdate.empty()) {
    webOpts.autoUpdates = [u = autoUpdater_.get()]() -> std::optional<web::AutoUpdateSummary> {
      const updates::AutoUpdateStatus st = u->Status();
      web::AutoUpdateSummary s;
      s.window = st.Window;
      if (st.LastRun) {
        s.night = st.LastRun->Night;
        s.ended = st.LastRun->Ended;
        for (const auto& r : st.LastRun->Results) s.results.push_back({r.Stack, r.Outcome, r.Reason});
      }
      return s;
    };
  }
  auto web = web::Server::NewServer(cfg_, stacks_.get(), cpu_.get(), backup_.get(), logger_, util::Version,
                                    std::move(webOpts));
  if (!web) return util::Fail(util::Wrap(web.error(), "Failed to load web templates"));
  web_ = std::move(*web);
  return {};
}

void App::registerJobs() {
  stacks::Manager* m = stacks_.get();
  scheduler_->Every("status-refresh", kStatusRefreshInterval,
                    [m](util::Context) { return m->RefreshStatus(); });
  scheduler_->Every("stack-scan", kStackScanInterval,
                    [m](util::Context) { return m->ScanStacks(); });
  // Every monitoring.system_health_interval (300 s when it does not read as a
  // duration; zero or less registers a job that never runs).
  auto healthInterval = util::ParseDuration(cfg_.Monitoring.SystemHealthInterval);
  scheduler_->Every("system-health", healthInterval ? *healthInterval : kDefaultHealthInterval,
                    [this](util::Context ctx) { return runSystemHealth(ctx); });
  // The backup runs at their daily times and the status cache every 300 s. The
  // runs stop their dump tool or restic when the job's context is cancelled.
  if (backup::Manager* b = backup_.get()) {
    scheduler_->Daily("db-dump", cfg_.Backup.DBDumpSchedule,
                      [b](util::Context ctx) { return b->RunDBDumps(ctx); });
    scheduler_->Daily("backup", cfg_.Backup.ResticSchedule,
                      [b](util::Context ctx) { return b->RunBackup(ctx); });
    // The restore drill, unless its schedule is empty.
    if (!cfg_.Backup.RestoreDrillSchedule.empty())
      scheduler_->Daily("restore-drill", cfg_.Backup.RestoreDrillSchedule,
                        [b](util::Context ctx) { return b->RunRestoreDrill(ctx); });
    // Once a day, until the recovery key has been shown once.
    scheduler_->Daily("recovery-key-reminder", cfg_.Backup.ResticSchedule, [this](util::Context) {
      if (!backup::RecoveryKeyShown(cfg_))
        logger_.Line("[WARN] The recovery key has not been saved: show it once on the backups page "
                     "(Helyreállítási kulcs) and keep it away from this server");
      return util::Status{};
    });
    scheduler_->Every("backup-cache", kBackupCacheInterval, [this](util::Context) {
      refreshBackupCache();
      return util::Status{};
    });
  }
  // The update check every stacks.update_check_interval (validated at load), and,
  // when stacks.auto_update names any stack, the unattended updates' look at the
  // clock.
  auto checkInterval = util::ParseDuration(cfg_.Stacks.UpdateCheckInterval);
  scheduler_->Every("update-check", checkInterval ? *checkInterval : std::chrono::hours(6),
                    [c = updateChecker_.get()](util::Context ctx) { return c->Run(ctx); });
  if (cfg_.Stacks.AutoUpdateAll || !cfg_.Stacks.AutoUpdate.empty())
    scheduler_->Every("auto-update", kAutoUpdateTick, [u = autoUpdater_.get()](util::Context ctx) {
      u->Tick(ctx);
      return util::Status{};
    });
  if (metricsStore_) {
    // The job keeps the store alive should the scheduler give up waiting for it.
    std::shared_ptr<metrics::MetricsStore> store = metricsStore_;
    util::Logger* logger = &logger_;
    scheduler_->Daily("metrics-prune", "04:00", [store, logger](util::Context) -> util::Status {
      auto pruned = store->Prune(kMetricsMaxAge);
      if (!pruned.status) return pruned.status;
      logger->Printf("[INFO] Pruned {} old metric rows", pruned.deleted);
      return {};
    });
  }
}

void App::refreshBackupCache() {
  backup_->RefreshCache(scheduler::nextDailyRun(cfg_.Backup.DBDumpSchedule),
                        scheduler::nextDailyRun(cfg_.Backup.ResticSchedule));
}

// Today's update: pull and recreate, never while a backup or a restore holds the
// runs (the backups wait for it meanwhile).
util::Status App::updateStack(const std::string& name) {
  // The transaction refuses it while a backup run or a restore works.
  auto out = updates_->Run(name, Background());
  if (!out) return util::Fail(out.error());
  if (!out->ok()) return util::Fail(*out->Error);
  return {};
}

void App::startBackgroundTask(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([fn = std::move(fn), done, this] {
    fn();
    done->store(true);
    util::MutexLock lock(tasksMu_);
    tasksCv_.notify_all();
  });
  util::MutexLock lock(tasksMu_);
  tasks_.push_back(Task{std::move(t), std::move(done)});
}

void App::joinBackgroundTasks() {
  util::MutexLock lock(tasksMu_);
  const auto deadline = std::chrono::steady_clock::now() + kTaskStopLimit;
  for (auto& task : tasks_) {
    if (!task.thread.joinable()) continue;
    if (tasksCv_.wait_until(lock, deadline, [&] { return task.done->load(); })) {
      task.thread.join();
    } else {
      // Still waiting for restic past the limit: left to end with the process.
      task.thread.detach();
      tasksAbandoned_ = true;
    }
  }
  if (tasksAbandoned_) logger_.Line("[WARN] Backup status tasks still running at shutdown — abandoned");
}

util::Status App::runSystemHealth(const util::Context& ctx) {
  monitor::HealthCheckEnv env;
  env.ctx = ctx;
  const monitor::HealthReport report = monitor::RunHealthCheck(cfg_, cpu_.get(), env);
  // A check cut short by shutdown would report the engine as down: send nothing.
  if (ctx.Done()) return {};
  notifier_->ObserveHost(HostReadingOf(report));
  pinger_->send(cfg_.Monitoring.PingUUIDs.SystemHealth, report.Status == "fail" ? "/fail" : "",
                report.FormatMessage());
  return {};
}

Routes App::HTTPRoutes() {
  Routes routes;
  api::Router* router = router_.get();
  routes.api = [router](const http::Request& r) { return router->ServeHTTP(r); };
  routes.apiInline = &api::Router::Inline;
  web::Server* web = web_.get();
  routes.web = [web](const http::Request& r) { return web->ServeHTTP(r); };
  routes.requireAuth = [web](http::Handler next) { return web->RequireAuth(std::move(next)); };
  return routes;
}

void App::CancelBackground() {
  background_.request_stop();
  if (stacks_) stacks_->InterruptAfter(kComposeShutdownGrace);
  if (backup_) backup_->Cancel();
  // A restore in progress stops its step and rolls back within the drain.
  if (restorer_) restorer_->Cancel();
}

void App::Stop() {
  if (stopped_) return;
  stopped_ = true;
  // A manual backup run is cancelled together with the scheduled ones (its child
  // stopped, its .tmp file removed); then both are waited for, and the start-up
  // tasks.
  if (backup_) backup_->Cancel();
  if (scheduler_) scheduler_->Stop();
  if (backup_) backup_->Stop();
  // A copy in progress is cut (restic stopped); the next start's copy completes it.
  if (remote_) remote_->Stop();
  joinBackgroundTasks();
  if (metricsCollector_) metricsCollector_->Stop();
  if (metricsStore_) {
    if (auto st = metricsStore_->Close(); !st)
      logger_.Printf("[WARN] Closing metrics store: {}", st.error().text());
  }
  if (cpu_) cpu_->Stop();
  CancelBackground();
  if (syncer_) syncer_->Stop();
  // Last: what the stop sequence told is kept, and the clean stop is marked.
  if (notifier_) notifier_->Stop();
}

int Run(const config::Config& cfg, util::Logger& logger) {
  auto created = App::New(cfg, logger);
  if (!created) {
    logger.Line("[FATAL] " + created.error().text());
    return 1;
  }
  std::unique_ptr<App> app = std::move(*created);

  // Many keep-alive connections need descriptors: take what the hard limit allows
  // (service managers often start processes with a soft limit of 1,024); the
  // server keeps its connections below it.
  http::RaiseOpenFileLimit();
  http::HttpServerOptions opts;
  opts.listen = cfg.Web.Listen;
  Routes routes = app->HTTPRoutes();
  opts.inlineRequest = routes.Inline();
  opts.busyAnswer = BusyAnswer;
  opts.requestBodyLimit = web::RequestBodyLimit;
  opts.tlsCertFile = cfg.Web.TLSCertFile;
  opts.tlsKeyFile = cfg.Web.TLSKeyFile;
  auto server = std::make_unique<http::HttpServer>(opts, routes.Build(), &logger);

  // Signals stay blocked in every thread; this task takes them from the queue.
  std::jthread shutdownTask([&](std::stop_token stop) {
    // A SIGHUP reads the TLS files again, so a renewed certificate needs no restart.
    int sig = WaitForShutdownSignal(stop, [&] {
      if (!cfg.Web.TLS()) return;
      if (auto st = server->ReloadTLS(); !st)
        logger.Printf("[ERROR] Reloading TLS certificate failed, keeping the previous one: {}", st.error().text());
      else
        logger.Printf("[INFO] TLS certificate reloaded from {}", cfg.Web.TLSCertFile);
    });
    if (sig == 0) return;
    logger.Printf("[INFO] Received signal {}, shutting down...", SignalName(sig));
    app->CancelBackground();
    if (auto st = server->Shutdown(kShutdownLimit); !st)
      logger.Printf("[ERROR] HTTP server shutdown error: {}", st.error().text());
  });

  if (std::string warning = OpenAccessWarning(cfg); !warning.empty()) logger.Line(warning);
  logger.Printf("[INFO] Web UI listening on {}{}", cfg.Web.Listen, cfg.Web.TLS() ? " (HTTPS)" : "");
  if (auto st = server->Listen(); !st) fatal(logger, "[FATAL] HTTP server error: " + st.error().text());
  if (auto st = server->Serve(); !st) fatal(logger, "[FATAL] HTTP server error: " + st.error().text());

  logger.Line("[INFO] norvak-controller stopped");
  app->Stop();
  // The drain of the shutdown task ends within its limit.
  shutdownTask.join();
  if (server->BusyHandlers() > 0 || app->TasksAbandoned()) {
    // Handlers stuck past the limit may still use the components: end here
    // rather than destroy what they use.
    std::_Exit(0);
  }
  server.reset();
  app.reset();
  return 0;
}

}  // namespace norvak::app
