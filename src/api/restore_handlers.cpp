// Restoring a stack from a snapshot: the snapshot list, the stacks one snapshot
// holds, and the restore itself. Without backups the endpoints answer 400.

#include <sstream>

#include <nlohmann/json.hpp>

#include "api/router.h"
#include "backup/restore.h"
#include "util/gofmt.h"

namespace norvak::api {

namespace {

// Answers the restore endpoints by turning a Restorer's results into JSON. restoreStack decodes
// the body, waits for the restore and reports its outcome, while restoreProgress serves separate
// requests that follow the steps. The body is read through parser events, so only its two known
// members are kept and no JSON tree is built from client input.
constexpr const char* kBackupsDisabled = "backups are disabled";

// The top-level object is level 1, so a container opened at level 65 stops the parse.
constexpr int kMaxRestoreBodyDepth = 64;

// The restore body's parser events: the top level must be an object; its
// "snapshot_id" must be text and its "database" a flag or null; every other member
// is skipped unread, however it is nested, down to kMaxRestoreBodyDepth levels.
// Returning false stops the parse, and the body does not decode.
class RestoreSax {
 public:
  using json = nlohmann::json;
  RestoreBody body;
  // Tells a missing snapshot_id from an empty one: "" sets it too, and the body decodes.
  bool haveID = false;

  bool null() { return scalar(Kind::Null, nullptr, nullptr); }
  bool boolean(bool v) { return scalar(Kind::Bool, &v, nullptr); }
  bool number_integer(json::number_integer_t) { return scalar(Kind::Other, nullptr, nullptr); }
  bool number_unsigned(json::number_unsigned_t) { return scalar(Kind::Other, nullptr, nullptr); }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar(Kind::Other, nullptr, nullptr); }
  bool string(json::string_t& v) { return scalar(Kind::String, nullptr, &v); }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return enter(); }
  // At depth 0 the array would be the top level, which must be an object.
  bool start_array(std::size_t) { return depth_ > 0 && enter(); }
  bool end_object() { return leave(); }
  bool end_array() { return leave(); }
  bool key(json::string_t& k) {
    // Only keys of the top-level object choose a member. In {"x":{"database":1},"snapshot_id":"a"}
    // the inner key is ignored and the body decodes.
    if (depth_ == 1) member_ = k == "snapshot_id" ? Member::ID : k == "database" ? Member::Database : Member::None;
    return true;
  }
  // Returning false makes sax_parse report malformed text as a plain false.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  enum class Kind { Null, Bool, String, Other };
  enum class Member { None, ID, Database };

  bool enter() {
    // depth_ is still that of the enclosing container here, so {"snapshot_id":["a"]} is refused
    // while {"x":["a"]} is skipped.
    if (depth_ == 1 && member_ != Member::None) return false;  // a known member holding a container
    return ++depth_ <= kMaxRestoreBodyDepth;
  }
  bool leave() {
    --depth_;
    return true;
  }
  bool scalar(Kind kind, const bool* flag, std::string* text) {
    if (depth_ == 0) return false;  // the top level is not an object
    // Values inside a skipped member do not matter, whatever their kind.
    if (depth_ > 1) return true;
    const Member m = member_;
    member_ = Member::None;
    if (m == Member::ID) {
      if (kind != Kind::String) return false;
      body.snapshotID = std::move(*text);
      haveID = true;
    } else if (m == Member::Database) {
      if (kind == Kind::Bool) body.database = *flag;
      else if (kind == Kind::Null) body.database = false;
      else return false;
    }
    return true;
  }

  int depth_ = 0;  // 1: inside the top-level object
  Member member_ = Member::None;
};

}  // namespace

// Gives nullopt for malformed text, a wrong type or a missing snapshot_id. As the parse is not
// strict, it ends with the first JSON value, and text after the closing brace is ignored. A
// missing "database" keeps RestoreBody's default.
std::optional<RestoreBody> decodeRestoreBody(std::string_view body) {
  RestoreSax sax;
  try {
    if (!nlohmann::json::sax_parse(body.begin(), body.end(), &sax, nlohmann::json::input_format_t::json,
                                   /*strict=*/false))
      return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!sax.haveID) return std::nullopt;
  return std::move(sax.body);
}

// The restore in progress or the last one, when it concerns this stack; otherwise
// {"running": false}.
void Router::restoreProgress(http::Response& w, const std::string& name) {
  if (!restorer_) return writeJSON(w, 400, failure(kBackupsDisabled));
  // Read once, so the stack compared below and the fields sent come from the same reading.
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
  // nlohmann makes an object of a brace list whose items are pairs starting with text, so each
  // step becomes {"step":…,"result":…}.
  for (const auto& [step, result] : p.Steps) steps.push_back(util::OrderedJson{{"step", step}, {"result", result}});
  data["steps"] = std::move(steps);
  // A failed restore still answers 200 here, since the progress itself could be read; the key is
  // absent when there is no error.
  if (!p.Error.empty()) data["error"] = p.Error;
  writeJSON(w, 200, withData(std::move(data)));
}

void Router::listSnapshots(http::Response& w) {
  if (!restorer_) return writeJSON(w, 400, failure(kBackupsDisabled));
  auto list = restorer_->Snapshots();
  // Every failure to list is a 500, because the request carries no input that could be at fault.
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

// rest has the form "abcdef12/stacks". Anything without that ending, or with a further slash as in
// "a/b/stacks", is no endpoint and answers 404 before the restorer is asked.
void Router::snapshotStacks(http::Response& w, const std::string& rest) {
  if (!restorer_) return writeJSON(w, 400, failure(kBackupsDisabled));
  std::string_view id = rest;
  if (!id.ends_with("/stacks")) return writeJSON(w, 404, failure("endpoint not found"));
  // 7 is the length of "/stacks". The view points into rest, so the id is copied only for the call
  // below.
  id.remove_suffix(7);
  if (id.find('/') != std::string_view::npos) return writeJSON(w, 404, failure("endpoint not found"));
  auto stacks = restorer_->SnapshotStacks(std::string(id));
  if (!stacks) {
    const std::string& e = stacks.error().text();
    int status = 500;
    // A malformed id is the client's fault and an unknown one is simply not there; all other kinds
    // stay 500.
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
  // Logged before any check, so refused requests leave a line too; the name comes from the request
  // and passes through LogSafe first.
  logger_.Printf("[API] Restore requested for stack: {}", util::LogSafe(name));
  if (!restorer_) return writeJSON(w, 400, failure(kBackupsDisabled));
  auto body = decodeRestoreBody(r.body);
  if (!body) return writeJSON(w, 400, failure("invalid request body"));
  backup::RestoreOutcome out = restorer_->Restore(name, body->snapshotID, body->database);
  util::OrderedJson steps = util::OrderedJson::array();
  for (const auto& [step, result] : out.Steps) steps.push_back(util::OrderedJson{{"step", step}, {"result", result}});
  if (!out.ok()) {
    // Without a failed step there is no progress to show, so the answer is the error alone, under
    // the status the outcome chose.
    if (out.FailedStep.empty()) return writeJSON(w, out.Status, failure(out.Error));
    apiResponse resp = failure(out.Error);
    // Moving steps is possible because this branch returns; the success path below moves the same
    // array.
    resp.Data = util::OrderedJson{{"failed_step", out.FailedStep}, {"steps", std::move(steps)}};
    return writeJSON(w, out.Status, resp);
  }
  util::OrderedJson data = util::OrderedJson::object();
  data["steps"] = std::move(steps);
  data["database_loaded"] = out.DatabaseLoaded;
  data["duration"] = util::FormatDuration(out.Duration);
  writeJSON(w, 200, success("Stack " + name + " restored", std::move(data)));
}

}  // namespace norvak::api
