// Restoring a stack from a snapshot: the snapshot list, the stacks one snapshot
// holds, and the restore itself. Without backups the endpoints answer 400.

#include <sstream>

#include <nlohmann/json.hpp>

#include "api/router.h"
#include "backup/restore.h"
#include "util/gofmt.h"

namespace norvak::api {

namespace {

constexpr const char* kBackupsDisabled = "backups are disabled";

struct RestoreBody {
  std::string snapshotID;
  bool database = false;
};

// {"snapshot_id": "<text>", "database": <bool, optional>}; nullopt otherwise.
std::optional<RestoreBody> decodeRestoreBody(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  RestoreBody b;
  auto id = j.find("snapshot_id");
  if (id == j.end() || !id->is_string()) return std::nullopt;
  b.snapshotID = id->get<std::string>();
  if (auto db = j.find("database"); db != j.end() && !db->is_null()) {
    if (!db->is_boolean()) return std::nullopt;
    b.database = db->get<bool>();
  }
  return b;
}

}  // namespace

// The restore in progress or the last one, when it concerns this stack; otherwise
// {"running": false}.
void Router::restoreProgress(http::Response& w, const std::string& name) {
  if (!restorer_) return writeJSON(w, 400, failure(kBackupsDisabled));
  backup::RestoreProgress p = restorer_->Progress();
  util::OrderedJson data = util::OrderedJson::object();
  if (p.Stack != name) {
    data["running"] = false;
    return writeJSON(w, 200, withData(std::move(data)));
  }
  data["running"] = p.Running;
  data["snapshot_id"] = p.SnapshotID;
  data["current_step"] = p.CurrentStep;
  util::OrderedJson steps = util::OrderedJson::array();
  for (const auto& [step, result] : p.Steps) steps.push_back(util::OrderedJson{{"step", step}, {"result", result}});
  data["steps"] = std::move(steps);
  if (!p.Error.empty()) data["error"] = p.Error;
  writeJSON(w, 200, withData(std::move(data)));
}

void Router::listSnapshots(http::Response& w) {
  if (!restorer_) return writeJSON(w, 400, failure(kBackupsDisabled));
  auto list = restorer_->Snapshots();
  if (!list) return writeJSON(w, 500, failure(list.error().text()));
  util::OrderedJson arr = util::OrderedJson::array();
  for (const auto& s : *list) {
    util::OrderedJson o = util::OrderedJson::object();
    o["id"] = s.ID;
    o["time"] = util::FormatRFC3339Nano(s.Time);
    o["paths"] = s.Paths;
    arr.push_back(std::move(o));
  }
  writeJSON(w, 200, withData(std::move(arr)));
}

void Router::snapshotStacks(http::Response& w, const std::string& rest) {
  if (!restorer_) return writeJSON(w, 400, failure(kBackupsDisabled));
  std::string_view id = rest;
  if (!id.ends_with("/stacks")) return writeJSON(w, 404, failure("endpoint not found"));
  id.remove_suffix(7);
  if (id.find('/') != std::string_view::npos) return writeJSON(w, 404, failure("endpoint not found"));
  auto stacks = restorer_->SnapshotStacks(std::string(id));
  if (!stacks) {
    const std::string& e = stacks.error().text();
    int status = 500;
    if (stacks.error().kind() == util::ErrorKind::InvalidInput) status = 400;
    else if (stacks.error().kind() == util::ErrorKind::NotFound) status = 404;
    return writeJSON(w, status, failure(e));
  }
  util::OrderedJson arr = util::OrderedJson::array();
  for (const auto& s : *stacks) {
    util::OrderedJson o = util::OrderedJson::object();
    o["name"] = s.Name;
    o["has_dump"] = s.HasDump;
    o["dump_files"] = s.DumpFiles;
    arr.push_back(std::move(o));
  }
  writeJSON(w, 200, withData(std::move(arr)));
}

void Router::restoreStack(http::Response& w, const http::Request& r, const std::string& name) {
  logger_.Printf("[API] Restore requested for stack: {}", util::LogSafe(name));
  if (!restorer_) return writeJSON(w, 400, failure(kBackupsDisabled));
  auto body = decodeRestoreBody(r.body);
  if (!body) return writeJSON(w, 400, failure("invalid request body"));
  backup::RestoreOutcome out = restorer_->Restore(name, body->snapshotID, body->database);
  util::OrderedJson steps = util::OrderedJson::array();
  for (const auto& [step, result] : out.Steps) steps.push_back(util::OrderedJson{{"step", step}, {"result", result}});
  if (!out.ok()) {
    int status = 500;
    switch (out.Error->kind()) {
      case util::ErrorKind::InvalidInput: status = 400; break;
      case util::ErrorKind::Protected: status = 403; break;
      case util::ErrorKind::NotFound: status = 404; break;
      case util::ErrorKind::Conflict: status = 409; break;
      case util::ErrorKind::Internal: status = 500; break;
    }
    if (out.FailedStep.empty()) return writeJSON(w, status, failure(out.Error->text()));
    apiResponse resp = failure(out.Error->text());
    resp.Data = util::OrderedJson{{"failed_step", out.FailedStep}, {"steps", std::move(steps)}};
    return writeJSON(w, 500, resp);
  }
  util::OrderedJson data = util::OrderedJson::object();
  data["steps"] = std::move(steps);
  data["database_loaded"] = out.DatabaseLoaded;
  data["duration"] = util::FormatDuration(out.Duration);
  writeJSON(w, 200, success("Stack " + name + " restored", std::move(data)));
}

}  // namespace norvak::api
