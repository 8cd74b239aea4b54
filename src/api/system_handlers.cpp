// Read-only views of the host, the backups and the metrics history. The backup
// manager is absent when backups are disabled and the metrics store when its
// database did not open; those endpoints then answer fixed empty shapes.

#include "api/router.h"
#include "backup/manager.h"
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
  if (!backupMgr_) {
    writeJSON(w, 200, withData(util::OrderedJson{{"enabled", false}}));
    return;
  }
  // Memory only: the Manager's last results under its lock, never restic or the engine.
  auto [dump, backup] = backupMgr_->GetStatus();
  auto when = [](util::TimePoint t) {
    return util::IsZeroTime(t) ? util::FormatRFC3339Nano(t) : util::FormatRFC3339NanoLocal(t);
  };
  util::OrderedJson data = util::OrderedJson::object();
  data["enabled"] = true;
  data["running"] = backupMgr_->IsRunning();
  if (dump) {
    util::OrderedJson d = util::OrderedJson::object();
    d["last_run"] = when(dump->LastRun);
    d["success"] = dump->Success;
    d["duration"] = util::FormatDuration(dump->Duration);
    d["count"] = dump->Results.size();
    data["db_dump"] = std::move(d);
  }
  if (backup) {
    util::OrderedJson b = util::OrderedJson::object();
    b["last_run"] = when(backup->LastRun);
    b["success"] = backup->Success;
    b["duration"] = util::FormatDuration(backup->Duration);
    if (backup->Snapshot) {
      b["snapshot_id"] = backup->Snapshot->SnapshotID;
      b["files_new"] = backup->Snapshot->FilesNew;
      b["data_added"] = backup->Snapshot->DataAdded;
    }
    if (backup->RepoStats) {
      b["repo_size"] = backup->RepoStats->TotalSize;
      b["snapshot_count"] = backup->RepoStats->SnapshotCount;
    }
    data["backup"] = std::move(b);
  }
  writeJSON(w, 200, withData(std::move(data)));
}

void Router::triggerBackup(http::Response& w) {
  if (!backupMgr_) {
    writeJSON(w, 400, failure("Backup not configured"));
    return;
  }
  if (backupMgr_->IsRunning()) {
    writeJSON(w, 409, failure("Mentés már folyamatban"));
    return;
  }
  logger_.Line("[API] Manual backup triggered");
  // The run belongs to the backup Manager's own task: the end of this request
  // does not cancel it. A request that lost the race to another one is told so.
  if (auto st = backupMgr_->StartFullBackup(); !st) {
    if (st.error().text() == backup::kAlreadyInProgress) {
      writeJSON(w, 409, failure("Mentés már folyamatban"));
    } else {
      writeJSON(w, 503, failure(st.error().text()));
    }
    return;
  }
  writeJSON(w, 200, success("Mentés elindítva"));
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
