// The run history file: the last dump and backup runs, the last successful backup
// and the last verification, as JSON, so that the pages tell the same after a
// restart as before it.

#include <nlohmann/json.hpp>

#include "backup/manager.h"
#include "util/rfc3339.h"

namespace norvak::backup {

namespace {

using nlohmann::json;

std::string timeText(util::TimePoint t) { return util::FormatRFC3339Nano(t); }

// A missing key, a value that is not a string and a text that does not parse as a time all give
// the default TimePoint, so one damaged time does not cost the rest of the history.
util::TimePoint timeOf(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  auto t = util::ParseRFC3339(it->get<std::string>());
  return t ? *t : util::TimePoint{};
}

// Reads one member with its JSON type checked first, since the library's own get throws when the
// type does not fit. A missing key or another type gives def: for an integer, both "12" as a
// string and 1.5 count as another type.
template <class T>
T get(const json& j, const char* key, T def) {
  auto it = j.find(key);
  if (it == j.end()) return def;
  if constexpr (std::is_same_v<T, bool>) {
    return it->is_boolean() ? it->get<bool>() : def;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return it->is_string() ? it->get<std::string>() : def;
  } else {
    return (it->is_number_integer() || it->is_number_unsigned()) ? it->get<T>() : def;
  }
}

// Writes one dump under the keys that dumpResultOf reads back. A key changed on one side only
// would load as its default without any message.
json dumpResultJSON(const DumpResult& r) {
  json o;
  o["container"] = r.DB.ContainerName;
  o["container_id"] = r.DB.ContainerID;
  o["type"] = r.DB.Type;
  o["user"] = r.DB.DBUser;
  o["database"] = r.DB.DBName;
  o["stack"] = r.DB.StackName;
  o["file"] = r.FilePath;
  o["size"] = r.Size;
  o["duration_ns"] = r.Duration.count();
  // Written only for a failed dump: the presence of this key is what makes the result a failed one
  // again when it is loaded, and OKCount counts by that.
  if (r.Error) o["error"] = r.Error->text();
  json v;
  v["valid"] = r.Validation.Valid;
  v["tables"] = r.Validation.TableCount;
  v["error"] = r.Validation.Error;
  v["file_size"] = r.Validation.FileSize;
  v["mod_time"] = timeText(r.Validation.ModTime);
  o["validation"] = std::move(v);
  return o;
}

DumpResult dumpResultOf(const json& o) {
  DumpResult r;
  r.DB.ContainerName = get<std::string>(o, "container", "");
  r.DB.ContainerID = get<std::string>(o, "container_id", "");
  r.DB.Type = get<std::string>(o, "type", "");
  r.DB.DBUser = get<std::string>(o, "user", "");
  r.DB.DBName = get<std::string>(o, "database", "");
  r.DB.StackName = get<std::string>(o, "stack", "");
  r.FilePath = get<std::string>(o, "file", "");
  r.Size = get<int64_t>(o, "size", 0);
  r.Duration = std::chrono::nanoseconds(get<int64_t>(o, "duration_ns", 0));
  // The error stays unset unless a string is there. Even an empty string marks the dump as failed.
  if (auto it = o.find("error"); it != o.end() && it->is_string()) r.Error = util::Error(it->get<std::string>());
  if (auto it = o.find("validation"); it != o.end() && it->is_object()) {
    r.Validation.Valid = get<bool>(*it, "valid", false);
    r.Validation.TableCount = get<int>(*it, "tables", 0);
    r.Validation.Error = get<std::string>(*it, "error", "");
    r.Validation.FileSize = get<int64_t>(*it, "file_size", 0);
    r.Validation.ModTime = timeOf(*it, "mod_time");
  }
  return r;
}

// Serves both the last backup and the last successful one, so the two entries have the same layout
// and backupOf reads either.
json backupJSON(const BackupStatus& b) {
  json o;
  o["last_run"] = timeText(b.LastRun);
  o["success"] = b.Success;
  o["cancelled"] = b.Cancelled;
  o["duration_ns"] = b.Duration.count();
  o["error"] = b.Error;
  // A run that failed before its snapshot has none. The key is then left out, and backupOf leaves
  // the optional empty in turn.
  if (b.Snapshot) {
    o["snapshot"] = {{"id", b.Snapshot->SnapshotID},
                     {"files_new", b.Snapshot->FilesNew},
                     {"files_changed", b.Snapshot->FilesChanged},
                     {"data_added", b.Snapshot->DataAdded},
                     {"duration_ns", b.Snapshot->Duration.count()}};
  }
  // Three figures are kept. The LatestSnapshot that a backup run puts into its statistics is not
  // written, so a status loaded after a restart comes without it.
  if (b.RepoStats)
    o["repo_stats"] = {{"total_size", b.RepoStats->TotalSize},
                       {"disk_size", b.RepoStats->DiskSize},
                       {"snapshot_count", b.RepoStats->SnapshotCount}};
  return o;
}

BackupStatus backupOf(const json& o) {
  BackupStatus b;
  b.LastRun = timeOf(o, "last_run");
  b.Success = get<bool>(o, "success", false);
  b.Cancelled = get<bool>(o, "cancelled", false);
  b.Duration = std::chrono::nanoseconds(get<int64_t>(o, "duration_ns", 0));
  b.Error = get<std::string>(o, "error", "");
  // Only an object fills the optional. An object with some keys missing still counts as a
  // snapshot, with defaults for those keys.
  if (auto it = o.find("snapshot"); it != o.end() && it->is_object()) {
    SnapshotResult s;
    s.SnapshotID = get<std::string>(*it, "id", "");
    s.FilesNew = get<int64_t>(*it, "files_new", 0);
    s.FilesChanged = get<int64_t>(*it, "files_changed", 0);
    s.DataAdded = get<std::string>(*it, "data_added", "");
    s.Duration = std::chrono::nanoseconds(get<int64_t>(*it, "duration_ns", 0));
    b.Snapshot = s;
  }
  if (auto it = o.find("repo_stats"); it != o.end() && it->is_object()) {
    RepoStats r;
    r.TotalSize = get<std::string>(*it, "total_size", "");
    r.DiskSize = get<std::string>(*it, "disk_size", "");
    r.SnapshotCount = get<int>(*it, "snapshot_count", 0);
    b.RepoStats = r;
  }
  return b;
}

}  // namespace

// Runs that have not happened yet leave their key out, while "check" is written even before a
// first check, with the default time. Results keep the order of the dump run.
std::string encodeRunHistory(const RunHistory& h) {
  json j = json::object();
  if (h.LastDBDump) {
    json d;
    d["last_run"] = timeText(h.LastDBDump->LastRun);
    d["success"] = h.LastDBDump->Success;
    d["cancelled"] = h.LastDBDump->Cancelled;
    d["duration_ns"] = h.LastDBDump->Duration.count();
    json results = json::array();
    for (const auto& r : h.LastDBDump->Results) results.push_back(dumpResultJSON(r));
    d["results"] = std::move(results);
    j["db_dump"] = std::move(d);
  }
  if (h.LastBackup) j["backup"] = backupJSON(*h.LastBackup);
  if (h.LastSuccessfulBackup) j["last_successful_backup"] = backupJSON(*h.LastSuccessfulBackup);
  j["check"] = {{"time", timeText(h.LastCheckTime)}, {"ok", h.LastCheckOK}, {"error", h.LastCheckError}};
  // Error texts may hold bytes that are not valid UTF-8, on which the library's default handling
  // throws. Here such bytes are replaced, so the history is still written.
  return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// Strict about the root and lenient below it: a text that is not JSON, or whose root is an array,
// is an error, while a part of the wrong type is skipped. A plain {} therefore decodes to an empty
// history.
util::Result<RunHistory> decodeRunHistory(std::string_view text) {
  // The false turns exceptions off; a text that does not parse comes back as a discarded value,
  // tested next.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return util::Fail(util::Errorf("not a backup run history"));
  RunHistory h;
  if (auto it = j.find("db_dump"); it != j.end() && it->is_object()) {
    DBDumpStatus d;
    d.LastRun = timeOf(*it, "last_run");
    d.Success = get<bool>(*it, "success", false);
    d.Cancelled = get<bool>(*it, "cancelled", false);
    d.Duration = std::chrono::nanoseconds(get<int64_t>(*it, "duration_ns", 0));
    // Entries that are not objects are dropped. Turned into blank results they would carry no
    // error and be counted as good dumps.
    if (auto r = it->find("results"); r != it->end() && r->is_array())
      for (const auto& o : *r)
        if (o.is_object()) d.Results.push_back(dumpResultOf(o));
    h.LastDBDump = std::move(d);
  }
  if (auto it = j.find("backup"); it != j.end() && it->is_object()) h.LastBackup = backupOf(*it);
  if (auto it = j.find("last_successful_backup"); it != j.end() && it->is_object())
    h.LastSuccessfulBackup = backupOf(*it);
  if (auto it = j.find("check"); it != j.end() && it->is_object()) {
    h.LastCheckTime = timeOf(*it, "time");
    h.LastCheckOK = get<bool>(*it, "ok", false);
    h.LastCheckError = get<std::string>(*it, "error", "");
  }
  return h;
}

}  // namespace norvak::backup
