#include "app/app.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "api/router.h"
#include "http/http_server.h"
#include "app/signals.h"
#include "metrics/collector.h"
#include "metrics/store.h"
#include "metrics/sysinfo.h"
#include "monitor/healthcheck.h"
#include "monitor/pinger.h"
#include "scheduler/scheduler.h"
#include "sync/syncer.h"
#include "system/cpu.h"

namespace norvak::app {

namespace {

constexpr auto kShutdownLimit = std::chrono::seconds(15);
constexpr auto kStatusRefreshInterval = std::chrono::seconds(30);
constexpr auto kStackScanInterval = std::chrono::seconds(120);
constexpr auto kCPUSampleRate = std::chrono::seconds(5);
constexpr const char* kMetricsDBPath = "/opt/docker/norvak-controller/data/metrics.db";
constexpr auto kMetricsMaxAge = std::chrono::hours(720);
constexpr auto kDefaultHealthInterval = std::chrono::seconds(300);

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
  if (!mgr) return util::Fail(mgr.error());
  app->stacks_ = std::move(*mgr);
  if (auto st = app->stacks_->ScanStacks(); !st)
    logger.Printf("[WARN] Initial stack scan failed: {}", st.error().text());
  app->assemble();
  return app;
}

void App::assemble() {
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
  // Still to come: 5. With backup.enabled: ResticManager, backup Manager with the
  //   Pinger and its AfterBackup cache refresh, LoadSnapshotHistory in the
  //   background.

  // 6./7. Jobs and the scheduler.
  scheduler_ = std::make_unique<scheduler::Scheduler>(logger_);
  registerJobs();
  scheduler_->Start(Background());

  // Still to come: 8. With a backup Manager: one background RefreshCache with the
  //   next runs of "db-dump" and "backup".

  // 9. The API router (backup manager not wired yet).
  router_ = std::make_unique<api::Router>(cfg_, *stacks_, syncer_.get(), cpu_.get(), logger_, nullptr,
                                          metricsStore_.get());
  router_->SetStaticInfoSource([] { return metrics::ToJSON(metrics::GetStaticInfo()); });

  // Still to come: 10. The web Server (NewServer with cfg, stacks, CPU collector,
  //   backup manager, scheduler, logger, util::Version); its RequireAuth becomes
  //   the login check of HTTPRoutes and its ServeHTTP the web handler.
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
  // Still to come: with backups "db-dump", "backup", "backup-cache".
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

util::Status App::runSystemHealth(const util::Context& ctx) {
  monitor::HealthCheckEnv env;
  env.ctx = ctx;
  const monitor::HealthReport report = monitor::RunHealthCheck(cfg_, cpu_.get(), env);
  // A check cut short by shutdown would report the engine as down: send nothing.
  if (ctx.Done()) return {};
  pinger_->send(cfg_.Monitoring.PingUUIDs.SystemHealth, report.Status == "fail" ? "/fail" : "",
                report.FormatMessage());
  return {};
}

Routes App::HTTPRoutes() {
  Routes routes;
  api::Router* router = router_.get();
  routes.api = [router](const http::Request& r) { return router->ServeHTTP(r); };
  routes.apiInline = &api::Router::Inline;
  // Still to come: routes.web = web Server's ServeHTTP; routes.requireAuth = its
  //   RequireAuth. Until then pages answer 404 and nothing asks for a login.
  return routes;
}

void App::Stop() {
  if (stopped_) return;
  stopped_ = true;
  if (scheduler_) scheduler_->Stop();
  if (metricsCollector_) metricsCollector_->Stop();
  if (metricsStore_) {
    if (auto st = metricsStore_->Close(); !st)
      logger_.Printf("[WARN] Closing metrics store: {}", st.error().text());
  }
  if (cpu_) cpu_->Stop();
  CancelBackground();
  if (syncer_) syncer_->Stop();
}

int Run(const config::Config& cfg, util::Logger& logger) {
  auto created = App::New(cfg, logger);
  if (!created) fatal(logger, "[FATAL] Failed to initialize stack manager: " + created.error().text());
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
  auto server = std::make_unique<http::HttpServer>(opts, routes.Build(), &logger);

  // Signals stay blocked in every thread; this task takes them from the queue.
  std::jthread shutdownTask([&](std::stop_token stop) {
    int sig = WaitForShutdownSignal(stop);
    if (sig == 0) return;
    logger.Printf("[INFO] Received signal {}, shutting down...", SignalName(sig));
    app->CancelBackground();
    if (auto st = server->Shutdown(kShutdownLimit); !st)
      logger.Printf("[ERROR] HTTP server shutdown error: {}", st.error().text());
  });

  logger.Printf("[INFO] Web UI listening on {}", cfg.Web.Listen);
  if (auto st = server->Listen(); !st) fatal(logger, "[FATAL] HTTP server error: " + st.error().text());
  if (auto st = server->Serve(); !st) fatal(logger, "[FATAL] HTTP server error: " + st.error().text());

  logger.Line("[INFO] norvak-controller stopped");
  app->Stop();
  // The drain of the shutdown task ends within its limit.
  shutdownTask.join();
  if (server->BusyHandlers() > 0) {
    // Handlers stuck past the limit may still use the components: end here
    // rather than destroy what they use.
    std::_Exit(0);
  }
  server.reset();
  app.reset();
  return 0;
}

}  // namespace norvak::app
