#include "api/router.h"

#include <array>
#include <span>
#include <exception>

#include "api/stack_writer.h"
#include "stacks/stack_json.h"
#include "util/gofmt.h"
#include "util/log.h"

namespace norvak::api {

namespace {

enum class Test { Equals, StackName, Suffix, Prefix };

// What a handler gets: the request, the answer to fill and the name the row passes.
struct Call {
  const http::Request& r;
  http::Response& w;
  const std::string& name;
};

// Where a handler runs: Inline handlers answer from memory (the deploy fields and
// the system info also from a few small local files) and never wait, so the
// server may run them on the connection's I/O thread; Pool handlers run programs,
// write, or wait for other work.
enum class Runs { Inline, Pool };

struct Row {
  std::string_view method;
  Test test;
  std::string_view text;
  std::string_view handler;  // the handler's name, for logs and tests
  std::string_view action;
  Runs runs;
  void (*fn)(Router&, const Call&);
};

}  // namespace

// The route table, tried in order; the first row whose test holds handles the
// request. The order matters: GET /stacks/logs reads the stack "logs" (row 3 before
// the logs row), and the logs and hdd-data rows shadow container names ending so.
// Inside Router, so that the rows can call its handlers.
struct Router::Table {
  static constexpr Runs I = Runs::Inline, P = Runs::Pool;
  static constexpr std::array<Row, 28> kRoutes{{
      {"GET", Test::Equals, "/stacks", "listStacks", "", I,
       [](Router& rt, const Call& c) { rt.listStacks(c.w); }},
      {"POST", Test::Equals, "/stacks/rescan", "rescanStacks", "", P,
       [](Router& rt, const Call& c) { rt.rescanStacks(c.w); }},
      {"GET", Test::Equals, "/stacks/updates", "stackUpdates", "", I,
       [](Router& rt, const Call& c) { rt.stackUpdates(c.w); }},
      {"GET", Test::StackName, "/stacks/", "getStack", "", I,
       [](Router& rt, const Call& c) { rt.getStack(c.w, c.name); }},
      {"GET", Test::Suffix, "/deploy-fields", "getDeployFields", "", I,
       [](Router& rt, const Call& c) { rt.getDeployFields(c.w, c.name); }},
      {"POST", Test::Suffix, "/deploy", "deployStack", "", P,
       [](Router& rt, const Call& c) { rt.deployStack(c.w, c.r, c.name); }},
      {"POST", Test::Suffix, "/start", "actionStack", "start", P,
       [](Router& rt, const Call& c) { rt.actionStack(c.w, "start", c.name); }},
      {"POST", Test::Suffix, "/stop", "actionStack", "stop", P,
       [](Router& rt, const Call& c) { rt.actionStack(c.w, "stop", c.name); }},
      {"POST", Test::Suffix, "/restart", "actionStack", "restart", P,
       [](Router& rt, const Call& c) { rt.actionStack(c.w, "restart", c.name); }},
      {"POST", Test::Suffix, "/update", "actionStack", "update", P,
       [](Router& rt, const Call& c) { rt.actionStack(c.w, "update", c.name); }},
      {"POST", Test::Suffix, "/optional-config", "updateOptionalConfig", "", P,
       [](Router& rt, const Call& c) { rt.updateOptionalConfig(c.w, c.r, c.name); }},
      {"GET", Test::Suffix, "/logs", "getStackLogs", "", P,
       [](Router& rt, const Call& c) { rt.getStackLogs(c.w, c.r, c.name); }},
      {"GET", Test::Suffix, "/hdd-data", "getStackHDDData", "", P,
       [](Router& rt, const Call& c) { rt.getStackHDDData(c.w, c.name); }},
      {"POST", Test::Suffix, "/restore", "restoreStack", "", P,
       [](Router& rt, const Call& c) { rt.restoreStack(c.w, c.r, c.name); }},
      {"GET", Test::Suffix, "/restore", "restoreProgress", "", I,
       [](Router& rt, const Call& c) { rt.restoreProgress(c.w, c.name); }},
      {"DELETE", Test::StackName, "/stacks/", "deleteStack", "", P,
       [](Router& rt, const Call& c) { rt.deleteStack(c.w, c.r, c.name); }},
      {"POST", Test::Equals, "/sync", "triggerSync", "", P,
       [](Router& rt, const Call& c) { rt.triggerSync(c.w); }},
      {"GET", Test::Equals, "/system/info", "systemInfo", "", I,
       [](Router& rt, const Call& c) { rt.systemInfo(c.w); }},
      {"GET", Test::Equals, "/backup/status", "backupStatus", "", P,
       [](Router& rt, const Call& c) { rt.backupStatus(c.w); }},
      {"GET", Test::Equals, "/backup/snapshots", "listSnapshots", "", P,
       [](Router& rt, const Call& c) { rt.listSnapshots(c.w); }},
      {"GET", Test::Prefix, "/backup/snapshots/", "snapshotStacks", "", P,
       [](Router& rt, const Call& c) { rt.snapshotStacks(c.w, c.name); }},
      {"POST", Test::Equals, "/backup/run", "triggerBackup", "", P,
       [](Router& rt, const Call& c) { rt.triggerBackup(c.w); }},
      {"GET", Test::Equals, "/metrics/system", "metricsSystem", "", P,
       [](Router& rt, const Call& c) { rt.metricsSystem(c.w, c.r); }},
      {"GET", Test::Equals, "/metrics/containers/summary", "metricsContainerSummary", "", P,
       [](Router& rt, const Call& c) { rt.metricsContainerSummary(c.w); }},
      {"GET", Test::Prefix, "/metrics/containers/", "metricsContainer", "", P,
       [](Router& rt, const Call& c) { rt.metricsContainer(c.w, c.r, c.name); }},
      {"GET", Test::Equals, "/metrics/sysinfo", "metricsSysInfo", "", P,
       [](Router& rt, const Call& c) { rt.metricsSysInfo(c.w); }},
      {"GET", Test::Equals, "/notifications", "notifications", "", I,
       [](Router& rt, const Call& c) { rt.notifications(c.w); }},
      {"POST", Test::Equals, "/notifications/test", "testNotifications", "", P,
       [](Router& rt, const Call& c) { rt.testNotifications(c.w); }},
  }};
};

namespace {

// The name a suffix row passes: "/stacks/" removed from the front, then the suffix
// from the end, each only when present. So "/stacks/deploy" with "/deploy" keeps
// "deploy", and "/x/start" gives "/x".
std::string suffixName(std::string_view p, std::string_view suffix) {
  if (p.starts_with("/stacks/")) p.remove_prefix(8);
  if (p.ends_with(suffix)) p.remove_suffix(suffix.size());
  return std::string(p);
}

}  // namespace

apiResponse failure(std::string error) {
  apiResponse r;
  r.OK = false;
  r.Error = std::move(error);
  return r;
}

apiResponse success(std::string message, util::OrderedJson data) {
  apiResponse r;
  r.OK = true;
  r.Message = std::move(message);
  r.Data = std::move(data);
  return r;
}

apiResponse withData(util::OrderedJson data) {
  apiResponse r;
  r.OK = true;
  r.Data = std::move(data);
  return r;
}

util::OrderedJson ToJSON(const apiResponse& r) {
  util::OrderedJson j = util::OrderedJson::object();
  j["ok"] = r.OK;
  if (!r.Data.is_null()) j["data"] = r.Data;
  if (!r.Error.empty()) j["error"] = r.Error;
  if (!r.Message.empty()) j["message"] = r.Message;
  return j;
}

// The headers of every JSON answer: its type, no type sniffing, never cached.
static void jsonHeaders(http::Response& w) {
  w.SetHeader("Content-Type", "application/json");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.SetHeader("Cache-Control", "no-store");
}

void writeJSON(http::Response& w, int status, const util::OrderedJson& value) {
  jsonHeaders(w);
  w.status = status;
  try {
    w.body = util::DumpJSON(value);
  } catch (const std::exception& e) {
    w.body.clear();
    util::StderrLine(fmt::format("[ERROR] Failed to write JSON response: {}", e.what()));
  }
}

void writeJSON(http::Response& w, int status, const apiResponse& value) {
  writeJSON(w, status, ToJSON(value));
}

bool hasSubpath(std::string_view path, std::string_view prefix) {
  if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  return path.find('/') != std::string_view::npos;
}

namespace {

// The first row that matches, with the name it passes; nullptr when none does.
const Row* findRoute(std::string_view method, std::string_view path, std::string& name,
                     std::span<const Row> routes) {
  std::string_view p = path;
  if (p.starts_with("/api")) p.remove_prefix(4);
  if (p.ends_with("/")) p.remove_suffix(1);

  for (const Row& row : routes) {
    if (method != row.method) continue;
    switch (row.test) {
      case Test::Equals:
        if (p == row.text) return &row;
        break;
      case Test::StackName:
        if (p.starts_with(row.text) && !hasSubpath(p, row.text)) {
          name = std::string(p.substr(row.text.size()));
          return &row;
        }
        break;
      case Test::Suffix:
        if (p.ends_with(row.text)) {
          name = suffixName(p, row.text);
          return &row;
        }
        break;
      case Test::Prefix:
        if (p.starts_with(row.text)) {
          name = std::string(p.substr(row.text.size()));
          return &row;
        }
        break;
    }
  }
  return nullptr;
}

}  // namespace

std::optional<RouteMatch> matchRoute(std::string_view method, std::string_view path) {
  std::string name;
  const Row* row = findRoute(method, path, name, Router::Table::kRoutes);
  if (!row) return std::nullopt;
  return RouteMatch{std::string(row->handler), std::string(row->action), std::move(name),
                    row->runs == Runs::Inline};
}

bool Router::Inline(const http::Request& r) {
  std::string name;
  const Row* row = findRoute(r.method, r.path, name, Table::kRoutes);
  return row && row->runs == Runs::Inline;
}

Router::Router(const config::Config& cfg, stacks::Manager& stackMgr, sync::Syncer* syncer,
               system::CPUCollector* cpuCollector, util::Logger& logger,
               backup::Manager* backupMgr, metrics::MetricsStore* metricsStore)
    : cfg_(cfg),
      stackMgr_(stackMgr),
      syncer_(syncer),
      cpuCollector_(cpuCollector),
      logger_(logger),
      backupMgr_(backupMgr),
      metricsStore_(metricsStore) {}

http::Response Router::ServeHTTP(const http::Request& r) {
  http::Response w;
  try {
    dispatch(r, w);
  } catch (const std::exception& e) {
    logger_.Printf("[ERROR] API handler for {} {} failed: {}", util::LogSafe(r.method), util::LogSafe(r.path),
                   e.what());
    w = http::Response{};
    writeJSON(w, 500, failure("internal server error"));
  } catch (...) {
    logger_.Printf("[ERROR] API handler for {} {} failed: unknown exception", util::LogSafe(r.method),
                   util::LogSafe(r.path));
    w = http::Response{};
    writeJSON(w, 500, failure("internal server error"));
  }
  return w;
}

http::Response Router::HealthHandler(const http::Request&) {
  static const auto kBody = [] {
    http::Response w;
    apiResponse ok;
    ok.OK = true;
    ok.Message = "norvak-controller is healthy";
    writeJSON(w, 200, ok);
    return std::make_shared<const std::string>(std::move(w.body));
  }();
  http::Response w;
  jsonHeaders(w);
  w.status = 200;
  w.sharedBody = kBody;
  return w;
}

void Router::dispatch(const http::Request& r, http::Response& w) {
  std::string name;
  const Row* row = findRoute(r.method, r.path, name, Table::kRoutes);
  if (!row) {
    writeJSON(w, 404, failure("endpoint not found"));
    return;
  }
  row->fn(*this, Call{r, w, name});
}

// ---- simple stack endpoints ----

std::shared_ptr<const std::string> Router::currentList() {
  auto cached = [this](uint64_t version) -> std::shared_ptr<const std::string> {
    util::MutexLock lock(listMu_);
    if (list_ && list_->version >= version) return list_->body;
    return nullptr;
  };
  // A version read now is at least that of every change finished before this
  // request: an answer written at that version or later shows them all.
  const uint64_t version = stackMgr_.RegistryVersion();
  if (auto body = cached(version)) return body;
  util::MutexLock build(listBuildMu_);
  if (auto body = cached(version)) return body;  // written by the request before
  auto fresh = std::make_shared<ListCache>();
  std::vector<stacks::Stack> list = stackMgr_.GetStacks(&fresh->version);
  fresh->body = std::make_shared<const std::string>(stackListBody(list));
  list.clear();
  util::MutexLock lock(listMu_);
  if (!list_ || list_->version < fresh->version) list_ = fresh;
  return fresh->body;
}

void Router::listStacks(http::Response& w) {
  jsonHeaders(w);
  w.status = 200;
  w.sharedBody = currentList();
}

void Router::getStack(http::Response& w, const std::string& name) {
  auto s = stackMgr_.GetStack(name);
  if (!s) {
    writeJSON(w, 404, failure("stack not found: " + name));
    return;
  }
  jsonHeaders(w);
  w.status = 200;
  w.body = stackBody(*s);
}

void Router::rescanStacks(http::Response& w) {
  logger_.Line("[API] Manual stack rescan requested");
  // Requests that arrive while a scan runs share the next one: it begins after
  // each of them, so each sees the directory as it was when it asked.
  auto st = rescanFlight_.Get([this] { return stackMgr_.ScanStacks(); });
  if (!*st) {
    logger_.Printf("[API] Stack rescan failed: {}", st->error().text());
    writeJSON(w, 500, failure(st->error().text()));
    return;
  }
  size_t n = stackMgr_.GetStacks().size();
  logger_.Printf("[API] Stack rescan completed: {} stacks found", n);
  apiResponse ok;
  ok.OK = true;
  ok.Message = fmt::format("Rescan completed: {} stacks found", n);
  writeJSON(w, 200, ok);
}

void Router::getDeployFields(http::Response& w, const std::string& name) {
  auto fields = stackMgr_.GetDeployFields(name);
  if (!fields) {
    writeJSON(w, 404, failure(fields.error().text()));
    return;
  }
  const auto& [meta, appConfig] = *fields;
  util::OrderedJson data = util::OrderedJson::object();
  data["metadata"] = stacks::ToJSON(meta);
  data["app_config"] = appConfig ? stacks::ToJSON(*appConfig) : util::OrderedJson(nullptr);
  data["domain"] = cfg_.Customer.Domain;
  data["logo_url"] = cfg_.AppLogoURL(meta.Slug);
  apiResponse ok;
  ok.OK = true;
  ok.Data = std::move(data);
  writeJSON(w, 200, ok);
}

}  // namespace norvak::api
