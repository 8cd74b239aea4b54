// Read-only views of the host, the backups and the metrics history. The backup
// manager is absent when backups are disabled and the metrics store when its
// database did not open; those endpoints then answer fixed empty shapes.

#include "api/router.h"
#include "sync/syncer.h"
#include "system/info.h"

namespace norvak::api {

namespace {

util::OrderedJson emptyArrays(std::initializer_list<const char*> keys) {
  util::OrderedJson j = util::OrderedJson::object();
  for (const char* k : keys) j[k] = util::OrderedJson::array();
  return j;
}

}  // namespace

void Router::systemInfo(http::Response& w) {
  util::OrderedJson data = util::OrderedJson::object();
  data["system"] = system::ToJSON(system::GetInfo(cfg_.Paths.HDDPath, cpuCollector_));
  if (syncer_) {
    data["sync_status"] = syncer_->Status().ToJSON();
  } else {
    sync::SyncStatus disabled;
    disabled.LastStatus = "disabled";
    data["sync_status"] = disabled.ToJSON();
  }
  writeJSON(w, 200, withData(std::move(data)));
}

void Router::backupStatus(http::Response& w) {
  // Only the disabled form exists until the backup manager is wired in.
  writeJSON(w, 200, withData(util::OrderedJson{{"enabled", false}}));
}

void Router::triggerBackup(http::Response& w) {
  writeJSON(w, 400, failure("Backup not configured"));
}

void Router::metricsSystem(http::Response& w) {
  writeJSON(w, 200, withData(emptyArrays({"labels", "cpu", "memory", "temp", "load1"})));
}

void Router::metricsContainerSummary(http::Response& w) {
  writeJSON(w, 200, withData(util::OrderedJson::array()));
}

void Router::metricsContainer(http::Response& w, const std::string&) {
  writeJSON(w, 200, withData(emptyArrays({"labels", "cpu", "memory"})));
}

void Router::metricsSysInfo(http::Response& w) {
  if (staticInfo_) {
    writeJSON(w, 200, withData(staticInfo_()));
    return;
  }
  // No source of host facts: every fact reads as empty or zero.
  util::OrderedJson facts = util::OrderedJson::object();
  facts["hostname"] = "";
  facts["os"] = "";
  facts["kernel"] = "";
  facts["architecture"] = "";
  facts["cpu_model"] = "";
  facts["cpu_cores"] = 0;
  facts["uptime_seconds"] = 0;
  facts["boot_time"] = "0001-01-01T00:00:00Z";
  writeJSON(w, 200, withData(std::move(facts)));
}

}  // namespace norvak::api
