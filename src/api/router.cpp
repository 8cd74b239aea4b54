#include "api/router.h"

#include <array>
#include <exception>

#include "api/stack_writer.h"
#include "stacks/stack_json.h"
#include "util/gofmt.h"
#include "util/log.h"

namespace norvak::api {

namespace {

enum class Test { Equals, StackName, Suffix, Prefix };

struct Row {
  std::string_view method;
  Test test;
  std::string_view text;
  std::string_view handler;
  std::string_view action;
};

// The route table, tried in order; the first row whose test holds handles the
// request. The order matters: GET /stacks/logs reads the stack "logs" (row 3 before
// the logs row), and the logs and hdd-data rows shadow container names ending so.
constexpr std::array<Row, 25> kRoutes{{
    {"GET", Test::Equals, "/stacks", "listStacks", ""},
    {"POST", Test::Equals, "/stacks/rescan", "rescanStacks", ""},
    {"GET", Test::StackName, "/stacks/", "getStack", ""},
    {"GET", Test::Suffix, "/deploy-fields", "getDeployFields", ""},
    {"POST", Test::Suffix, "/deploy", "deployStack", ""},
    {"POST", Test::Suffix, "/start", "actionStack", "start"},
    {"POST", Test::Suffix, "/stop", "actionStack", "stop"},
    {"POST", Test::Suffix, "/restart", "actionStack", "restart"},
    {"POST", Test::Suffix, "/update", "actionStack", "update"},
    {"POST", Test::Suffix, "/optional-config", "updateOptionalConfig", ""},
    {"GET", Test::Suffix, "/logs", "getStackLogs", ""},
    {"GET", Test::Suffix, "/hdd-data", "getStackHDDData", ""},
    {"POST", Test::Suffix, "/restore", "restoreStack", ""},
    {"GET", Test::Suffix, "/restore", "restoreProgress", ""},
    {"DELETE", Test::StackName, "/stacks/", "deleteStack", ""},
    {"POST", Test::Equals, "/sync", "triggerSync", ""},
    {"GET", Test::Equals, "/system/info", "systemInfo", ""},
    {"GET", Test::Equals, "/backup/status", "backupStatus", ""},
    {"GET", Test::Equals, "/backup/snapshots", "listSnapshots", ""},
    {"GET", Test::Prefix, "/backup/snapshots/", "snapshotStacks", ""},
    {"POST", Test::Equals, "/backup/run", "triggerBackup", ""},
    {"GET", Test::Equals, "/metrics/system", "metricsSystem", ""},
    {"GET", Test::Equals, "/metrics/containers/summary", "metricsContainerSummary", ""},
    {"GET", Test::Prefix, "/metrics/containers/", "metricsContainer", ""},
    {"GET", Test::Equals, "/metrics/sysinfo", "metricsSysInfo", ""},
}};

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

std::optional<RouteMatch> matchRoute(std::string_view method, std::string_view path) {
  std::string_view p = path;
  if (p.starts_with("/api")) p.remove_prefix(4);
  if (p.ends_with("/")) p.remove_suffix(1);

  for (const Row& row : kRoutes) {
    if (method != row.method) continue;
    RouteMatch m{std::string(row.handler), std::string(row.action), ""};
    switch (row.test) {
      case Test::Equals:
        if (p == row.text) return m;
        break;
      case Test::StackName:
        if (p.starts_with(row.text) && !hasSubpath(p, row.text)) {
          m.name = std::string(p.substr(row.text.size()));
          return m;
        }
        break;
      case Test::Suffix:
        if (p.ends_with(row.text)) {
          m.name = suffixName(p, row.text);
          return m;
        }
        break;
      case Test::Prefix:
        if (p.starts_with(row.text)) {
          m.name = std::string(p.substr(row.text.size()));
          return m;
        }
        break;
    }
  }
  return std::nullopt;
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
  http::Response w;
  apiResponse ok;
  ok.OK = true;
  ok.Message = "norvak-controller is healthy";
  writeJSON(w, 200, ok);
  return w;
}

void Router::dispatch(const http::Request& r, http::Response& w) {
  auto m = matchRoute(r.method, r.path);
  if (!m) {
    writeJSON(w, 404, failure("endpoint not found"));
    return;
  }
  const std::string& h = m->handler;
  const std::string& name = m->name;
  if (h == "listStacks") return listStacks(w);
  if (h == "rescanStacks") return rescanStacks(w);
  if (h == "getStack") return getStack(w, name);
  if (h == "getDeployFields") return getDeployFields(w, name);
  if (h == "deployStack") return deployStack(w, r, name);
  if (h == "actionStack") return actionStack(w, m->action, name);
  if (h == "updateOptionalConfig") return updateOptionalConfig(w, r, name);
  if (h == "getStackLogs") return getStackLogs(w, r, name);
  if (h == "getStackHDDData") return getStackHDDData(w, name);
  if (h == "deleteStack") return deleteStack(w, r, name);
  if (h == "triggerSync") return triggerSync(w);
  if (h == "systemInfo") return systemInfo(w);
  if (h == "backupStatus") return backupStatus(w);
  if (h == "triggerBackup") return triggerBackup(w);
  if (h == "restoreStack") return restoreStack(w, r, name);
  if (h == "restoreProgress") return restoreProgress(w, name);
  if (h == "listSnapshots") return listSnapshots(w);
  if (h == "snapshotStacks") return snapshotStacks(w, name);
  if (h == "metricsSystem") return metricsSystem(w, r);
  if (h == "metricsContainerSummary") return metricsContainerSummary(w);
  if (h == "metricsContainer") return metricsContainer(w, r, name);
  if (h == "metricsSysInfo") return metricsSysInfo(w);
  writeJSON(w, 404, failure("endpoint not found"));
}

// ---- simple stack endpoints ----

std::shared_ptr<const Router::ListCache> Router::currentList() {
  std::vector<stacks::Stack> list = stackMgr_.GetStacks();
  if (listCache_ && sameJSON(listCache_->snapshot, list)) return listCache_;
  auto fresh = std::make_shared<ListCache>();
  fresh->body = stackListBody(list);
  fresh->snapshot = std::move(list);
  listCache_ = fresh;
  return fresh;
}

void Router::listStacks(http::Response& w) {
  std::shared_ptr<const std::shared_ptr<const ListCache>> list =
      listFlight_.Get([this] { return currentList(); });
  jsonHeaders(w);
  w.status = 200;
  w.body = (*list)->body;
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
  if (auto st = stackMgr_.ScanStacks(); !st) {
    logger_.Printf("[API] Stack rescan failed: {}", st.error().text());
    writeJSON(w, 500, failure(st.error().text()));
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
