// Read-only views of the host, the backups and the metrics history. The backup
// manager is absent when backups are disabled and the metrics store when its
// database did not open; those endpoints then answer fixed empty shapes.

#include <charconv>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "api/metrics_params.h"
#include "api/router.h"
#include "backup/restore.h"
#include "backup/manager.h"
#include "metrics/store.h"
#include "sync/syncer.h"
#include "system/info.h"
#include "util/rfc3339.h"

namespace norvak::api {

namespace {

// Gives each key an empty array. The metrics handlers use it twice over: as the whole answer when
// there is no store, and as the frame the samples are pushed into, so a window without samples
// still carries its keys.
util::OrderedJson emptyArrays(std::initializer_list<const char*> keys) {
  util::OrderedJson j = util::OrderedJson::object();
  for (const char* k : keys) j[k] = util::OrderedJson::array();
  return j;
}

// Fallbacks that metricsSystem and metricsContainer hand to parseResolution for a request without
// a usable resolution.
constexpr int64_t kSystemPoints = 200;
constexpr int64_t kContainerPoints = 150;

}  // namespace

// A non-empty range wins, and from and to are then not read at all. Otherwise each end is read on
// its own and may be left out. The caller passes now in, so both ends are worked out from the same
// instant.
util::Result<std::pair<util::TimePoint, util::TimePoint>> parseTimeRange(const http::Request& r,
                                                                         util::TimePoint now) {
  using std::chrono::hours;
  if (auto range = http::QueryValue(r, "range"); range && !range->empty()) {
    // Any value not listed below, such as "24h" or "2d", keeps this span and raises no error; "7d"
    // gives 168 hours.
    hours span = hours(24);
    if (*range == "1h") span = hours(1);
    else if (*range == "6h") span = hours(6);
    else if (*range == "7d") span = hours(7 * 24);
    else if (*range == "30d") span = hours(30 * 24);
    return std::pair{now - span, now};
  }
  // An unreadable time falls back to its default; one the clock cannot hold is
  // refused, since no window computed from it would mean what was asked.
  auto read = [&](const char* name, util::TimePoint& into) -> util::Status {
    auto text = http::QueryValue(r, name);
    // A missing parameter leaves the caller's value untouched, so into must already hold the
    // default when read is called.
    if (!text) return {};
    auto t = util::ParseRFC3339(*text);
    if (t) into = *t;
    else if (t.error().kind() == util::ErrorKind::InvalidInput) return util::Fail(util::Wrap(t.error(), "{}", name));
    return {};
  };
  util::TimePoint to = now;
  if (auto st = read("to", to); !st) return util::Fail(st.error());
  // The end has to be settled first, because the default start is counted back from it and not
  // from now: a request with only to, set to noon, gets a window from noon the day before.
  util::TimePoint from = to - hours(24);
  if (auto st = read("from", from); !st) return util::Fail(st.error());
  return std::pair{from, to};
}

// Falls back to def instead of failing, so callers need no error path. "50" and "+50" give 50;
// "50x" stops before the end of the text, "0" and "-5" are not positive, and a number too big for
// int64_t sets ec, so all of these give def.
int64_t parseResolution(const http::Request& r, int64_t def) {
  auto text = http::QueryValue(r, "resolution");
  if (!text) return def;
  std::string_view s = *text;
  // std::from_chars reads a minus sign but not a plus, so one leading plus is taken off by hand;
  // "++5" still fails and gives def.
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size() || v <= 0) return def;
  return v;
}

void Router::systemInfo(http::Response& w) {
  util::OrderedJson data = util::OrderedJson::object();
  data["system"] = system::ToJSON(system::GetInfo(cfg_.Paths.HDDPath, cpuCollector_));
  if (syncer_) {
    data["sync_status"] = syncer_->Status().ToJSON();
  } else {
    // A default status goes through the same ToJSON as a live one, so the shape of sync_status is
    // decided in one place.
    sync::SyncStatus disabled;
    disabled.LastStatus = "disabled";
    data["sync_status"] = disabled.ToJSON();
  }
  writeJSON(w, 200, withData(std::move(data)));
}

// Each section (db_dump, backup, last_successful_backup, restore_drill, remote) is written only
// when the Manager has something for it. A reader must take a missing key as nothing to report,
// not as a failure.
void Router::backupStatus(http::Response& w) {
  if (!backupMgr_) {
    writeJSON(w, 200, withData(util::OrderedJson{{"enabled", false}}));
    return;
  }
  // Memory only: the Manager's last results under its lock, never restic or the engine.
  auto [dump, backup] = backupMgr_->GetStatus();
  // An unset time skips the local formatter, so the zero value is not moved by the host's time
  // zone.
  auto when = [](util::TimePoint t) {
    return util::IsZeroTime(t) ? util::FormatRFC3339Nano(t) : util::FormatRFC3339NanoLocal(t);
  };
  util::OrderedJson data = util::OrderedJson::object();
  data["enabled"] = true;
  // Asked separately from GetStatus, so a run may start or end between the two calls and running
  // can be a moment newer than the results beside it.
  data["running"] = backupMgr_->IsRunning();
  if (dump) {
    util::OrderedJson d = util::OrderedJson::object();
    d["last_run"] = when(dump->LastRun);
    d["success"] = dump->Success;
    if (dump->Cancelled) d["cancelled"] = true;
    d["duration"] = util::FormatDuration(dump->Duration);
    d["count"] = dump->Results.size();
    d["failed"] = dump->FailedCount();
    // Collected while the rows are built and joined into one line below, for example "db1:
    // timeout; db2: refused".
    std::vector<std::string> failures;
    util::OrderedJson results = util::OrderedJson::array();
    for (const auto& r : dump->Results) {
      util::OrderedJson o = util::OrderedJson::object();
      o["container"] = r.DB.ContainerName;
      o["stack"] = r.DB.StackName;
      o["type"] = r.DB.Type;
      // ok tells only that the dump raised no error. Such a row carries its validation result too,
      // so ok can be true while valid is false; a failed row has error in place of size, valid and
      // tables.
      o["ok"] = !r.Error;
      if (r.Error) {
        o["error"] = r.Error->text();
        failures.push_back(r.DB.ContainerName + ": " + r.Error->text());
      } else {
        o["size"] = r.Size;
        o["valid"] = r.Validation.Valid;
        o["tables"] = r.Validation.TableCount;
        if (!r.Validation.Error.empty()) o["validation_error"] = r.Validation.Error;
      }
      results.push_back(std::move(o));
    }
    // Cancellation takes precedence over the joined failures, which stay readable row by row in
    // results. With neither, the error key is left out.
    if (dump->Cancelled)
      d["error"] = backup::kCancelledByShutdown;
    else if (!failures.empty())
      d["error"] = fmt::format("{}", fmt::join(failures, "; "));
    d["results"] = std::move(results);
    data["db_dump"] = std::move(d);
  }
  if (backup) {
    util::OrderedJson b = util::OrderedJson::object();
    b["last_run"] = when(backup->LastRun);
    b["success"] = backup->Success;
    if (backup->Cancelled) b["cancelled"] = true;
    b["duration"] = util::FormatDuration(backup->Duration);
    if (backup->Cancelled)
      b["error"] = backup::kCancelledByShutdown;
    else if (!backup->Error.empty())
      b["error"] = backup->Error;
    // Snapshot and RepoStats are tested separately, since either can be there without the other.
    if (backup->Snapshot) {
      b["snapshot_id"] = backup->Snapshot->SnapshotID;
      b["files_new"] = backup->Snapshot->FilesNew;
      b["data_added"] = backup->Snapshot->DataAdded;
    }
    if (backup->RepoStats) {
      b["repo_size"] = backup->RepoStats->TotalSize;
      if (!backup->RepoStats->DiskSize.empty()) b["repo_disk_size"] = backup->RepoStats->DiskSize;
      b["snapshot_count"] = backup->RepoStats->SnapshotCount;
    }
    data["backup"] = std::move(b);
  }
  // Kept apart from the backup section: when that one describes a failed run, this one can still
  // show the last good one.
  if (auto ok = backupMgr_->GetLastSuccessfulBackup()) {
    util::OrderedJson b = util::OrderedJson::object();
    b["last_run"] = when(ok->LastRun);
    b["duration"] = util::FormatDuration(ok->Duration);
    if (ok->Snapshot) b["snapshot_id"] = ok->Snapshot->SnapshotID;
    data["last_successful_backup"] = std::move(b);
  }
  if (auto drill = backupMgr_->GetDrillStatus()) {
    util::OrderedJson d = util::OrderedJson::object();
    d["last_run"] = when(drill->LastRun);
    d["success"] = drill->Success;
    d["duration"] = util::FormatDuration(drill->Duration);
    util::OrderedJson results = util::OrderedJson::array();
    for (const auto& r : drill->Results) {
      util::OrderedJson o = util::OrderedJson::object();
      o["stack"] = r.StackName;
      o["type"] = r.Type;
      o["file"] = r.FileName;
      o["ok"] = r.OK;
      if (!r.OK) o["error"] = r.Error;
      // Written for failed rows too, so the count found can be set against the expected one.
      o["tables"] = r.TableCount;
      o["expected_tables"] = r.ExpectedTables;
      // Rounded to whole milliseconds before formatting: 1.2345678 s becomes 1.235 s. The other
      // durations here are formatted as they are.
      o["duration"] = util::FormatDuration(std::chrono::round<std::chrono::milliseconds>(r.Duration));
      results.push_back(std::move(o));
    }
    d["results"] = std::move(results);
    data["restore_drill"] = std::move(d);
  }
  // The off-site copy, only when one is configured; the address with any password
  // as "***".
  if (const backup::RemoteCopier* remote = backupMgr_->Remote()) {
    // One copy of the status feeds every field below, so they all come from the same reading.
    const backup::RemoteStatus rs = remote->Status();
    util::OrderedJson r = util::OrderedJson::object();
    r["repo"] = rs.Repo;
    r["running"] = rs.Running;
    r["last_success"] = when(rs.LastSuccess);
    r["last_attempt"] = when(rs.LastAttempt);
    r["last_error"] = rs.LastError;
    r["snapshot_count"] = rs.SnapshotCount;
    r["size"] = rs.TotalSize;
    r["last_check"] = when(rs.LastCheckTime);
    r["last_check_ok"] = rs.LastCheckOK;
    data["remote"] = std::move(r);
  }
  writeJSON(w, 200, withData(std::move(data)));
}

// A 200 means only that the run was started; how it ends is read later through backupStatus. A
// missing Manager gives 400, a running backup or restore 409, and any other refusal to start 503.
void Router::triggerBackup(http::Response& w) {
  if (!backupMgr_) {
    writeJSON(w, 400, failure("Backup not configured"));
    return;
  }
  // This check and the restore check only give an early answer. A run can still begin right after
  // them, so the result of StartFullBackup decides.
  if (backupMgr_->IsRunning()) {
    writeJSON(w, 409, failure("Mentés már folyamatban"));
    return;
  }
  // The restorer is set on the router after construction and may be null, hence the test before
  // the call.
  if (restorer_ && restorer_->Running()) {
    writeJSON(w, 409, failure("a restore is in progress"));
    return;
  }
  logger_.Line("[API] Manual backup triggered");
  // The run belongs to the backup Manager's own task: the end of this request
  // does not cancel it. A request that lost the race to another one is told so.
  if (auto st = backupMgr_->StartFullBackup(); !st) {
    // The refusal is recognised by its text, so StartFullBackup must keep using this constant; any
    // other wording would be answered with 503.
    if (st.error().text() == backup::kAlreadyInProgress) {
      writeJSON(w, 409, failure("Mentés már folyamatban"));
    } else {
      writeJSON(w, 503, failure(st.error().text()));
    }
    return;
  }
  writeJSON(w, 200, success("Mentés elindítva"));
}

// The store is checked before the parameters, so without one even an unreadable window gets 200
// and empty series. With a store, a refused time gives 400 and a failed query 500.
void Router::metricsSystem(http::Response& w, const http::Request& r) {
  if (!metricsStore_) {
    writeJSON(w, 200, withData(emptyArrays({"labels", "cpu", "memory", "temp", "load1"})));
    return;
  }
  auto window = parseTimeRange(r, util::Clock::now());
  if (!window) {
    writeJSON(w, 400, failure(window.error().text()));
    return;
  }
  auto [from, to] = *window;
  auto samples = metricsStore_->QuerySystemMetrics(from, to, parseResolution(r, kSystemPoints));
  if (!samples) {
    writeJSON(w, 500, failure(samples.error().text()));
    return;
  }
  // The arrays are parallel: index i in each belongs to the same sample. Every pass must push
  // exactly one value to each, and a new series needs its key here and in the answer without a
  // store.
  util::OrderedJson data = emptyArrays({"labels", "cpu", "memory", "temp", "load1"});
  for (const auto& s : *samples) {
    data["labels"].push_back(s.Timestamp);
    data["cpu"].push_back(s.CPUPercent);
    // Divided by 1024, so 1536 MB goes out as 1.5.
    data["memory"].push_back(static_cast<double>(s.MemUsedMB) / 1024.0);
    data["temp"].push_back(s.TempCelsius);
    data["load1"].push_back(s.LoadAvg1);
  }
  writeJSON(w, 200, withData(std::move(data)));
}

void Router::metricsContainerSummary(http::Response& w) {
  if (!metricsStore_) {
    writeJSON(w, 200, withData(util::OrderedJson::array()));
    return;
  }
  auto stats = metricsStore_->QueryContainerSummary();
  if (!stats) {
    writeJSON(w, 500, failure(stats.error().text()));
    return;
  }
  // An empty store answers an empty list too, so the page can tell that there is
  // nothing yet.
  util::OrderedJson list = util::OrderedJson::array();
  for (const auto& s : *stats) list.push_back(metrics::ToJSON(s));
  writeJSON(w, 200, withData(std::move(list)));
}

// Takes the same steps as metricsSystem, for one container and with fewer series.
void Router::metricsContainer(http::Response& w, const http::Request& r, const std::string& name) {
  if (!metricsStore_) {
    writeJSON(w, 200, withData(emptyArrays({"labels", "cpu", "memory"})));
    return;
  }
  auto window = parseTimeRange(r, util::Clock::now());
  if (!window) {
    writeJSON(w, 400, failure(window.error().text()));
    return;
  }
  auto [from, to] = *window;
  auto samples = metricsStore_->QueryContainerMetrics(name, from, to, parseResolution(r, kContainerPoints));
  if (!samples) {
    writeJSON(w, 500, failure(samples.error().text()));
    return;
  }
  util::OrderedJson data = emptyArrays({"labels", "cpu", "memory"});
  for (const auto& s : *samples) {
    data["labels"].push_back(s.Timestamp);
    data["cpu"].push_back(s.CPUPercent);
    // Stays in megabytes, unlike the memory series of metricsSystem: 1536 goes out as 1536.
    data["memory"].push_back(s.MemUsageMB);
  }
  writeJSON(w, 200, withData(std::move(data)));
}

// The source is a callback called anew for each request. The fallback keys are listed by hand, so
// a fact added to the source has to be added here as well.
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
  // A well-formed RFC 3339 time instead of an empty string, so a reader that parses the field does
  // not fail on it.
  facts["boot_time"] = "0001-01-01T00:00:00Z";
  writeJSON(w, 200, withData(std::move(facts)));
}

}  // namespace norvak::api

namespace norvak::api {

// The application's source joins the unattended updater's status with what the update checker
// already holds; a request here does not start a check.
void Router::stackUpdates(http::Response& w) {
  if (updates_) {
    writeJSON(w, 200, withData(updates_()));
    return;
  }
  // Without a source, available is still an array, so a reader can loop over it without a test.
  writeJSON(w, 200, withData(util::OrderedJson{{"enabled", false}, {"available", util::OrderedJson::array()}}));
}

}  // namespace norvak::api
