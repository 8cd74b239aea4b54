#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/coalescer.h"
#include "config/config.h"
#include "http/types.h"
#include "stacks/manager.h"
#include "util/json.h"
#include "util/log.h"
#include "util/mutex.h"

namespace norvak::sync {
class Syncer;
}
namespace norvak::system {
class CPUCollector;
}
namespace norvak::backup {
class Manager;
class Restorer;
}
namespace norvak::notify {
class Notifier;
}
namespace norvak::metrics {
class MetricsStore;
}
namespace norvak::updates {
class Transaction;
}

namespace norvak::api {

// The envelope of every answer: "ok" always, "data", "error" and "message" only
// when they carry something (a JSON null counts as nothing).
struct apiResponse {
  bool OK = false;
  util::OrderedJson Data;  // null: left out
  std::string Error;
  std::string Message;
};

// The envelope as JSON, keys in the order ok, data, error, message.
util::OrderedJson ToJSON(const apiResponse& r);

// Envelopes: a failure with its error text; a success with a message and optional
// data; a success with data alone.
apiResponse failure(std::string error);
apiResponse success(std::string message, util::OrderedJson data = nullptr);
apiResponse withData(util::OrderedJson data);

// Writes one answer: Content-Type application/json, the status, the value as
// HTML-safe JSON with a line feed. When the value cannot be encoded the status
// stays, the body is empty and "[ERROR] Failed to write JSON response: %v" goes to
// standard error.
void writeJSON(http::Response& w, int status, const util::OrderedJson& value);
void writeJSON(http::Response& w, int status, const apiResponse& value);

// Removes prefix from the front of path when it is there and tells whether the
// rest contains "/".
bool hasSubpath(std::string_view path, std::string_view prefix);

// One row of the route table that matched: the handler's name ("actionStack" and
// the others; the action rows carry the action word in action), the stack or
// container name the row passes (empty for rows that pass none), and whether the
// handler answers from memory alone (inline: fit to run on an I/O thread).
struct RouteMatch {
  std::string handler;
  std::string action;
  std::string name;
  bool inlineOk = false;
};

// The dispatch of ServeHTTP without running anything: path is the request's
// decoded URL path. nullopt: no row matches (404 "endpoint not found").
std::optional<RouteMatch> matchRoute(std::string_view method, std::string_view path);

// The JSON API under "/api/". Built once at start; relies on the locking of the
// components it calls, so requests run concurrently. Its own state is the cached
// stack list answer (list_, guarded by listMu_; rebuilt one at a time under
// listBuildMu_) and the shared manual rescan (rescanFlight_).
class Router {
 public:
  // syncer and cpuCollector may be null (no catalog sync status, no CPU figure);
  // backupMgr is null when backups are disabled, metricsStore when the metrics
  // database did not open: their endpoints then answer fixed empty shapes.
  Router(const config::Config& cfg, stacks::Manager& stackMgr, sync::Syncer* syncer,
         system::CPUCollector* cpuCollector, util::Logger& logger,
         backup::Manager* backupMgr = nullptr, metrics::MetricsStore* metricsStore = nullptr);

  // Dispatches on the method and the path ("/api" and one trailing slash removed)
  // by the fixed route table; no match (also a known path with another method)
  // answers 404 "endpoint not found". A handler that throws answers 500 and logs.
  http::Response ServeHTTP(const http::Request& r);

  // The health answer, whatever the method: 200, "norvak-controller is healthy".
  // Needs no router state; the listener serves it for "/api/health" without login.
  // The body is one shared buffer.
  static http::Response HealthHandler(const http::Request& r);

  // True when the request's route answers from memory, or from a few small local
  // files, without running a program or waiting for other work (the list, one
  // stack, the deploy fields, the system info), so that the server may run it on
  // the connection's I/O thread; false for the handlers that run programs or wait.
  static bool Inline(const http::Request& r);

  // The restore of stacks from snapshots; without one (backups disabled) the
  // restore endpoints answer 400 "backups are disabled".
  void SetRestorer(backup::Restorer* restorer) { restorer_ = restorer; }

  // The update transaction behind POST /api/stacks/{name}/update; without one the
  // route runs the stack Manager's plain UpdateStack.
  void SetUpdater(updates::Transaction* updater) { updater_ = updater; }

  // Source of the static host facts for GET /api/metrics/sysinfo; without one the
  // answer is the record with every fact empty or zero.
  // The notifications of GET /api/notifications and POST /api/notifications/test;
  // without one both answer an empty list.
  void SetNotifier(notify::Notifier* notifier) { notifier_ = notifier; }

  void SetStaticInfoSource(std::function<util::OrderedJson()> source) {
    staticInfo_ = std::move(source);
  }
  // The answer data of GET /api/stacks/updates (the update check and the
  // unattended updates, from memory); without one it is {"enabled": false,
  // "available": []}.
  void SetUpdatesSource(std::function<util::OrderedJson()> source) { updates_ = std::move(source); }

 private:
  // The route table (router.cpp): each row holds its handler.
  struct Table;
  friend std::optional<RouteMatch> matchRoute(std::string_view method, std::string_view path);
  void dispatch(const http::Request& r, http::Response& w);

  // Simple stack endpoints.
  void listStacks(http::Response& w);
  void getStack(http::Response& w, const std::string& name);
  void rescanStacks(http::Response& w);
  void getDeployFields(http::Response& w, const std::string& name);

  // Stack operations and the catalog sync.
  void deployStack(http::Response& w, const http::Request& r, const std::string& name);
  void actionStack(http::Response& w, const std::string& action, const std::string& name);
  void updateStack(http::Response& w, const std::string& name);
  void updateOptionalConfig(http::Response& w, const http::Request& r, const std::string& name);
  void getStackLogs(http::Response& w, const http::Request& r, const std::string& name);
  void getStackHDDData(http::Response& w, const std::string& name);
  void deleteStack(http::Response& w, const http::Request& r, const std::string& name);
  void triggerSync(http::Response& w);

  // System, backup and metrics views.
  void systemInfo(http::Response& w);
  void notifications(http::Response& w);
  void testNotifications(http::Response& w);
  void backupStatus(http::Response& w);
  void triggerBackup(http::Response& w);
  // Restores (restore_handlers.cpp).
  void restoreStack(http::Response& w, const http::Request& r, const std::string& name);
  void restoreProgress(http::Response& w, const std::string& name);
  void listSnapshots(http::Response& w);
  void snapshotStacks(http::Response& w, const std::string& rest);
  void metricsSystem(http::Response& w, const http::Request& r);
  void metricsContainerSummary(http::Response& w);
  void metricsContainer(http::Response& w, const http::Request& r, const std::string& name);
  void metricsSysInfo(http::Response& w);
  void stackUpdates(http::Response& w);

  const config::Config& cfg_;
  stacks::Manager& stackMgr_;
  sync::Syncer* syncer_;
  system::CPUCollector* cpuCollector_;
  util::Logger& logger_;
  backup::Manager* backupMgr_;            // null: backups disabled
  metrics::MetricsStore* metricsStore_;  // null: the metrics endpoints answer empty shapes
  std::function<util::OrderedJson()> staticInfo_;
  std::function<util::OrderedJson()> updates_;
  backup::Restorer* restorer_ = nullptr;  // null: backups disabled
  updates::Transaction* updater_ = nullptr;
  notify::Notifier* notifier_ = nullptr;

  // The stack list answer, shared by every request while the registry has not
  // changed since it was written (its RegistryVersion).
  struct ListCache {
    uint64_t version = 0;
    std::shared_ptr<const std::string> body;
  };
  std::shared_ptr<const std::string> currentList();
  util::Mutex listMu_;
  std::shared_ptr<const ListCache> list_ ABSL_GUARDED_BY(listMu_);
  util::Mutex listBuildMu_;
  // Manual rescans that arrive while one runs share the next one.
  Coalescer<util::Status> rescanFlight_;
};

// Body decoding, exposed for tests. The body must hold one JSON value (anything
// after it is ignored): an object or null; "values", when present and not null,
// an object of texts (a null member counts as the empty text). nullopt otherwise,
// also for nesting deeper than 64 levels anywhere in the body. Both decoders keep
// only the member they read and stop at the first sign that the body does not
// decode, so a body costs less memory than its own size.
std::optional<std::map<std::string, std::string>> decodeValuesBody(std::string_view body);
// The optional delete body: its "remove_hdd_data" flag; false when the body is
// missing or does not decode.
bool decodeRemoveHDDData(std::string_view body);
// The restore body {"snapshot_id": "<text>", "database": <bool, optional, null
// allowed>}, decoded from parser events like the bodies above (nesting deeper than
// 64 levels never decodes; where a member repeats, every one must have its type and
// the last counts). nullopt otherwise.
struct RestoreBody {
  std::string snapshotID;
  bool database = false;
};
std::optional<RestoreBody> decodeRestoreBody(std::string_view body);
// The "lines" query parameter: a whole number above 0, else 100.
int parseLinesParam(const std::optional<std::string>& text);

}  // namespace norvak::api
