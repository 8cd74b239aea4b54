/*
 * Restores one compose stack, and on request its database, from a restic snapshot, and undoes
 * restores that a crash cut short. Restorer admits one restore at a time, resolves the snapshot
 * and its contents through two caches under cacheMu_, and hands over to RestoreRun, which takes
 * its steps in a fixed order and rolls back at the first failure. The run keeps a state file in
 * the stacks folder that names the step begun. RecoverInterruptedRestores reads such files and
 * puts folders back; its result goes to FinishInterruptedRestores, which then sees to databases
 * and to whether the stack runs.
 */
#include "backup/restore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <condition_variable>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backup/drill.h"
#include "engine/engine.h"
#include "engine/scratch.h"
#include "stacks/manager.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/strings.h"

namespace norvak::backup {

namespace fs = std::filesystem;

// UTC time made of digits, "T" and "Z". It holds no dash, and recovery relies on that when it
// splits "<stack>-<stamp>" at the last dash.
std::string stampNow() {
  std::time_t t = std::time(nullptr);
  struct tm tm {};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Drops every trailing slash but keeps a lone "/": "/a//" becomes "/a", while "/" stays as it is
// instead of turning empty.
std::string trimSlash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

namespace {

// Does not follow links: a symlink to a folder is not a folder here, so the recovery code does not
// move or replace what it points at on the strength of this test. A missing path or a failed look
// gives false.
bool isDir(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

// Either spelling of the file name will do. An error while looking counts as "not there".
bool hasComposeFile(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / "docker-compose.yml", ec) || fs::is_regular_file(dir / "docker-compose.yaml", ec);
}

// Writes text to path and syncs it, so that the state outlives a crash.
bool writeSynced(const std::string& path, const std::string& text) {
  {
    std::ofstream f(path, std::ios::trunc);
    if (!f) return false;
    f << text;
    // The fsync below covers just what the kernel has received, so the stream's own buffer must be
    // pushed out first.
    if (!f.flush()) return false;
  }
  // The stream offers no portable file descriptor, so the file is opened once more to get one;
  // fsync acts on the file, not on the handle that wrote it. The folder entry is not synced here,
  // saveState does that.
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return false;
  ::fsync(fileno(f));
  std::fclose(f);
  return true;
}

// A missing or unreadable file gives an empty string, which parseRestoreState turns into "no
// state".
std::string readAll(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

util::Error renameError(const fs::path& from, const fs::path& to, const std::error_code& ec) {
  return util::Errorf("rename {} {}: {}", from.string(), to.string(), ec.message());
}

// The type a dump file's name shows ("<stack>-<type>.sql").
bool dumpOfType(std::string_view file, std::string* type) {
  // Looks at the ending alone and leaves the stack part unchecked; the caller has to know from
  // elsewhere, such as the manifest, whose dump it is. The type pointer may be null.
  for (const char* t : {kPostgres, kMariaDB}) {
    if (file.ends_with(fmt::format("-{}.sql", t))) {
      if (type) *type = t;
      return true;
    }
  }
  return false;
}

// "<name>-<type>.sql" of a stack, when the file name is one.
bool dumpOfStack(std::string_view file, std::string_view stack, std::string* type) {
  for (const char* t : {kPostgres, kMariaDB}) {
    // The whole name must be equal. With stacks "app" and "app-web", the file "app-web-<type>.sql"
    // belongs to "app-web" and must not be taken for a dump of "app", which a prefix test would
    // do.
    if (file == fmt::format("{}-{}.sql", stack, t)) {
      if (type) *type = t;
      return true;
    }
  }
  return false;
}

}  // namespace

// Accepts 8 to 64 lowercase hex digits, so short and full IDs both pass, while an empty string,
// uppercase letters or words such as "latest" do not.
bool validSnapshotID(std::string_view id) {
  if (id.size() < 8 || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool snapshotHasManifest(std::string_view out, const std::string& dumpDir) {
  // Searches the raw listing without parsing it. The path is written as a JSON string so that
  // quotes and backslashes in it are escaped as in the listing, and its closing quote keeps a
  // longer file name from matching. It expects no space after the colon.
  const std::string needle = "\"path\":" + nlohmann::json(trimSlash(dumpDir) + "/" + kManifestFile).dump();
  return out.find(needle) != std::string_view::npos;
}

// Reads the listing once to collect folder and dump names, then pairs them up. A folder counts as
// a stack by its place alone; whether it has a compose file is checked only after the files are
// restored. The set makes the result sorted and free of duplicates.
std::vector<SnapshotStack> parseSnapshotStacks(std::string_view out, const std::string& stacksDir,
                                               const std::string& dumpDir,
                                               const std::vector<ManifestEntry>& manifest) {
  const std::string stacks = trimSlash(stacksDir) + "/";
  const std::string dumps = trimSlash(dumpDir) + "/";
  std::set<std::string> names;
  std::vector<std::string> dumpFiles;
  util::ForEachJSONObjectLine(out, [&](const nlohmann::json& j) {
    // Each field only as text: a node with a field of another type is skipped.
    auto text = [&j](const char* key) -> std::optional<std::string> {
      auto it = j.find(key);
      // An absent key reads as empty text and not as a wrong type; a line without struct_type then
      // simply fails the "node" test below.
      if (it == j.end()) return std::string();
      if (!it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    auto structType = text("struct_type"), nodePath = text("path"), nodeType = text("type");
    if (!structType || !nodePath || !nodeType || *structType != "node") return;
    const std::string& path = *nodePath;
    const std::string& type = *nodeType;
    // Gives the last part of a path that lies exactly one level below dir, or an empty string.
    // With dir "/s/", "/s/web" gives "web" and "/s/web/conf" gives nothing. The slash at the end
    // of dir keeps "/s2/web" out.
    auto directlyUnder = [&](const std::string& dir) -> std::string {
      if (!path.starts_with(dir)) return "";
      std::string rest = path.substr(dir.size());
      if (rest.empty() || rest.find('/') != std::string::npos) return "";
      return rest;
    };
    if (type == "dir") {
      std::string n = directlyUnder(stacks);
      // Folders whose name begins with a dot are not offered as stacks.
      if (!n.empty() && n.front() != '.') names.insert(n);
    } else if (type == "file") {
      std::string n = directlyUnder(dumps);
      if (!n.empty() && n.ends_with(".sql")) dumpFiles.push_back(n);
    }
  });
  std::vector<SnapshotStack> result;
  for (const auto& n : names) {
    SnapshotStack s;
    s.Name = n;
    for (const auto& f : dumpFiles) {
      auto m = std::find_if(manifest.begin(), manifest.end(), [&](const ManifestEntry& e) { return e.File == f; });
      std::string type;
      // A manifest entry for the file decides its owner; without one the name must be exactly
      // "<stack>-<type>.sql". A dump named in the manifest must still end in a known type, because
      // RestoreRun reads the type from the file name.
      const bool mine = m != manifest.end() ? m->Stack == n && dumpOfType(f, &type) : dumpOfStack(f, n, nullptr);
      if (mine) s.DumpFiles.push_back(f);
    }
    // RestoreRun loads the first of these files, so sorting makes the choice independent of the
    // order of the listing.
    std::sort(s.DumpFiles.begin(), s.DumpFiles.end());
    s.HasDump = !s.DumpFiles.empty();
    result.push_back(std::move(s));
  }
  return result;
}

// Lists the forms a folder may have in a snapshot, longest first: "/srv/app/stacks" gives itself,
// then "/app/stacks", then "/stacks".
std::vector<std::string> snapshotPathCandidates(const std::string& dir) {
  std::vector<std::string> out;
  const std::string d = trimSlash(dir);
  // An empty path, a relative one and the root have no shorter forms, so they stand alone.
  if (d.empty() || d.front() != '/' || d == "/") return {d};
  out.push_back(d);
  for (size_t pos = d.find('/', 1); pos != std::string::npos; pos = d.find('/', pos + 1)) out.push_back(d.substr(pos));
  return out;
}

// Returns the first candidate the listing names as a folder. When none is there it falls back to
// the configured path, so the caller gets a usable path even for a snapshot that lacks the folder.
std::string pickSnapshotPath(std::string_view lsOut, const std::string& dir) {
  std::set<std::string> dirs;
  util::ForEachJSONObjectLine(lsOut, [&](const nlohmann::json& j) {
    // Fields of another type than text (a damaged listing) are skipped, never thrown on.
    auto text = [&](const char* key) {
      auto it = j.find(key);
      return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (text("struct_type") != "node" || text("type") != "dir") return;
    dirs.insert(text("path"));
  });
  // Candidates come longest first, so the configured path wins over a shorter one such as
  // "/stacks" when the snapshot has both.
  for (const auto& c : snapshotPathCandidates(dir))
    if (dirs.count(c)) return c;
  return trimSlash(dir);
}

Restorer::Restorer(const config::Config& cfg, ResticManager& restic, Manager& backups, stacks::Manager& stackMgr,
                   util::Logger& logger, RestoreOptions opts)
    : cfg_(cfg), restic_(restic), backups_(backups), stacks_(stackMgr), logger_(logger), opts_(std::move(opts)) {}

// Hands out a copy taken under the lock, so the caller can read it while the restore goes on
// changing the original.
RestoreProgress Restorer::Progress() const {
  util::MutexLock lock(progressMu_);
  return progress_;
}

util::Runner& Restorer::runner() const { return opts_.runner ? *opts_.runner : *util::DefaultRunner(); }

util::Result<std::vector<SnapshotInfo>> Restorer::snapshotList(bool fresh, bool* kept) {
  // Read before restic is asked. If the repository changes while the list is being made, the
  // stored count is already behind the current one and the next call fetches again.
  const uint64_t changes = backups_.RepoChanges();
  if (kept) *kept = false;
  if (!fresh) {
    util::MutexLock lock(cacheMu_);
    // The kept list serves only while no change has been counted since it was taken and it is not
    // older than kSnapshotListFresh.
    if (list_ && list_->repoChanges == changes && std::chrono::steady_clock::now() - list_->at <= kSnapshotListFresh) {
      if (kept) *kept = true;
      return list_->list;
    }
  }
  const auto at = std::chrono::steady_clock::now();
  // cacheMu_ is not held while restic runs, so a slow repository does not block readers of the
  // caches. Two callers may fetch at the same time; the later one to finish leaves its list. A
  // failed fetch leaves the kept list as it was.
  auto list = restic_.ListSnapshots(0);
  if (!list) return list;
  util::MutexLock lock(cacheMu_);
  list_ = ListTaken{*list, at, changes};
  return list;
}

util::Result<std::vector<SnapshotInfo>> Restorer::Snapshots() {
  // No repository yet (before the first backup): no snapshots, not a failure.
  std::error_code ec;
  // A restic repository in a folder has a "config" file at its top once it is initialised. An
  // error while looking, such as a denied permission, is not taken for absence: the call goes on
  // to restic, which can report the real cause.
  if (!restic_.RepoIsAddress() && !fs::exists(fs::path(restic_.repoPath()) / "config", ec) && !ec)
    return std::vector<SnapshotInfo>{};
  // The list shown is always the repository's own; the requests that follow it
  // (a snapshot's stacks, a restore) reuse it.
  return snapshotList(true);
}

util::Result<SnapshotInfo> Restorer::findSnapshot(const std::string& id) {
  // An empty or malformed ID never reaches restic (which reads some as "every
  // snapshot"); a well-formed one must be in the repository's list.
  if (!validSnapshotID(id)) return util::Fail(util::Error("invalid snapshot id", util::ErrorKind::InvalidInput));
  // A snapshot the kept list does not name may have been taken since (by hand,
  // by another program): the repository's own list decides.
  for (bool fresh : {false, true}) {
    bool kept = false;
    auto list = snapshotList(fresh, &kept);
    if (!list) return util::Fail(util::Wrap(list.error(), "listing snapshots"));
    for (const auto& s : *list) {
      if (s.ID == id) return s;
      // The list carries a short ID and a full one. A request by full ID gets a copy whose ID is
      // that full form, so the restic commands that follow use what the caller gave. Other lengths
      // must equal the listed ID exactly; a shorter prefix is not resolved.
      if (id.size() == 64 && s.FullID == id) {
        SnapshotInfo full = s;
        full.ID = id;
        return full;
      }
    }
    // The list just searched came straight from the repository, so asking a second time would
    // bring nothing new.
    if (!kept) break;
  }
  return util::Fail(util::Errorf(util::ErrorKind::NotFound, "snapshot not found: {}", id));
}

// Returns the ID in the form that later restic calls should use, or the reason why there is none.
util::Result<std::string> Restorer::checkSnapshot(const std::string& id) {
  auto found = findSnapshot(id);
  if (!found) return util::Fail(found.error());
  return found->ID;
}

util::Result<Restorer::Contents> Restorer::contents(const SnapshotInfo& snap) {
  // Keyed by the full ID where known, so a request by short ID and one by full ID share an entry.
  // Entries carry no age, because the files of a restic snapshot do not change once it is taken.
  const std::string key = snap.FullID.empty() ? snap.ID : snap.FullID;
  {
    util::MutexLock lock(cacheMu_);
    if (auto it = listings_.find(key); it != listings_.end()) return it->second;
  }
  // Every place the two folders may have in the snapshot: as configured, or below
  // the root where a relative path was given.
  std::vector<std::string> args = {"ls", "--json", snap.ID};
  // The search for duplicates starts after the three fixed arguments. The two folders can share a
  // shorter form: "/srv/data" and "/opt/data" both lead to "/data", which is then passed once.
  for (const auto* dir : {&cfg_.Paths.StacksDir, &cfg_.Paths.DBDumpDir})
    for (auto& c : snapshotPathCandidates(*dir))
      if (std::find(args.begin() + 3, args.end(), c) == args.end()) args.push_back(std::move(c));
  util::Command cmd = restic_.command({}, args);
  cmd.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kResticRestoreTimeout);
  util::ProcessResult r = runner().Run(cmd);
  if (!r.ok()) return util::Fail(util::Errorf("restic ls failed: {}: {}", r.errorText(), cutOutput(r.err)));
  Contents out;
  out.stacksDir = pickSnapshotPath(r.out, cfg_.Paths.StacksDir);
  out.dumpDir = pickSnapshotPath(r.out, cfg_.Paths.DBDumpDir);
  std::vector<ManifestEntry> manifest;
  // The manifest is fetched only when the listing shows it, since restic fails on a file that is
  // not there and snapshots without one must stay usable. If a listed manifest cannot be read, the
  // whole call fails rather than falling back to guessing owners from file names.
  if (snapshotHasManifest(r.out, out.dumpDir)) {
    util::Command dump = restic_.command({}, {"dump", snap.ID, out.dumpDir + "/" + kManifestFile});
    dump.timeout = std::chrono::minutes(2);
    util::ProcessResult d = runner().Run(dump);
    if (!d.ok()) return util::Fail(util::Errorf("restic dump failed: {}: {}", d.errorText(), cutOutput(d.err)));
    manifest = parseManifest(d.out);
  }
  out.stacks = parseSnapshotStacks(r.out, out.stacksDir, out.dumpDir, manifest);
  util::MutexLock lock(cacheMu_);
  // Keeps the cache bounded by dropping it whole when it is full. What is lost is merely listed
  // again on the next request.
  if (listings_.size() >= kSnapshotListingsKept) listings_.clear();
  listings_[key] = out;
  return out;
}

util::Result<std::vector<SnapshotStack>> Restorer::SnapshotStacks(const std::string& id) {
  auto snap = findSnapshot(id);
  if (!snap) return util::Fail(snap.error());
  auto held = contents(*snap);
  if (!held) return util::Fail(held.error());
  return held->stacks;
}

// The change runs with progressMu_ held, so it should be short and must not call Progress or
// setProgress itself.
void Restorer::setProgress(const std::function<void(RestoreProgress&)>& change) {
  util::MutexLock lock(progressMu_);
  change(progress_);
}

namespace {

// Starting, unhealthy and restarting count as running too: such a stack was meant to be up, so a
// roll-back has to start it again.
bool stackRuns(const std::string& state) {
  return state == stacks::kStateRunning || state == stacks::kStateStarting || state == stacks::kStateUnhealthy ||
         state == stacks::kStateRestarting;
}

}  // namespace

// Waits for the stack's database container of the given type, then polls the
// database itself (pg_isready, mariadb-admin ping) every pollInterval until it
// answers or dbReadyTimeout has passed.
util::Result<DBTarget> waitForDatabase(util::Runner& runner, const std::string& stack, const std::string& type,
                                       const RestoreOptions& opts, util::Logger& logger, const util::Context& c) {
  // The deadline is looked at after an attempt, not before it, so the database is tried at least
  // once even with a timeout of zero.
  const auto deadline = std::chrono::steady_clock::now() + opts.dbReadyTimeout;
  // Holds the latest reason for not being ready; it becomes the text of the error when time runs
  // out.
  std::string last = "no database container found";
  std::optional<DBTarget> target;
  while (!c.Done()) {
    // The container is looked up only while none is known. A failed discovery is not an error
    // here, the next round simply tries again.
    if (!target) {
      auto dbs = DiscoverDatabases(runner, c, logger);
      if (dbs) {
        for (const auto& db : *dbs) {
          if (db.StackName != stack || db.Type != type) continue;
          target.emplace(DBTarget{db, ""});
          if (db.Type == kMariaDB) {
            auto env = engine::InspectEnv(runner, db.ContainerID, c);
            if (env) {
              target->password = mariaDBPasswordFrom(*env);
              // The lines hold the container's secrets, so they are overwritten once the password
              // has been taken out.
              for (auto& line : *env) std::fill(line.begin(), line.end(), '\0');
            }
          }
          break;
        }
      }
    }
    if (target) {
      util::Command q;
      if (target->db.Type == kMariaDB) {
        q = engine::MariaDBPingCommand(target->db.ContainerID);
        // The password travels in the environment and not as an argument, where a process listing
        // would show it. The current environment is passed along with it.
        q.env = util::Environ();
        q.env->push_back("MYSQL_PWD=" + target->password);
      } else {
        q = engine::PgIsReadyCommand(target->db.ContainerID, target->db.DBUser, target->db.DBName);
      }
      q.timeout = std::chrono::seconds(10);
      q.ctx = c;
      auto r = runner.Run(q);
      // Clears this copy of the password as soon as the command is over, whatever its outcome.
      if (q.env)
        for (auto& v : *q.env) std::fill(v.begin(), v.end(), '\0');
      if (r.ok()) {
        // Without waitHealthy an answer from the database is enough.
        if (!opts.waitHealthy) return std::move(*target);
        auto health = engine::HealthStatus(runner, target->db.ContainerID, c);
        // A status that cannot be read or is empty counts as ready, since waiting for it might
        // never end. A status other than "healthy" keeps the loop going.
        if (!health || health->empty() || *health == "healthy") return std::move(*target);
        last = "database container " + target->db.ContainerName + " is " + *health;
      } else {
        last = "database in " + target->db.ContainerName + " does not answer yet: " +
               (util::TrimSpace(r.err).empty() ? r.errorText() : cutOutput(r.err));
        // A container that went away (recreated, stopped) is looked up again.
        if (!r.started || r.err.find("No such container") != std::string::npos ||
            r.err.find("is not running") != std::string::npos)
          target.reset();
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    // Nobody notifies this condition variable. It serves as a sleep of one pollInterval that a
    // stop request cuts short.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    cv.wait_for(lk, c.stop, opts.pollInterval, [] { return false; });
  }
  // Cancellation is told apart from a timeout, so the caller does not see a stale reason from the
  // last attempt.
  if (c.Done()) return util::Fail(util::Error("cancelled"));
  return util::Fail(util::Errorf("waiting for the database: {}", last));
}

std::string formatRestoreState(const RestoreState& s) {
  nlohmann::ordered_json j;
  j["stack"] = s.Stack;
  j["step"] = s.Step;
  j["was_running"] = s.WasRunning;
  j["db_type"] = s.DBType;
  j["safety_dump"] = s.SafetyDump;
  j["set_aside"] = s.SetAside;
  j["target"] = s.Target;
  // Written on one line. Bytes that are not valid UTF-8, possible in a folder name, are replaced;
  // the default handler would throw and keep the state from being written.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<RestoreState> parseRestoreState(std::string_view text) {
  std::string_view t = util::TrimSpace(text);
  // The one-word form of earlier versions: "running", "stopped" or "done".
  if (t == "running" || t == "stopped" || t == "done") {
    RestoreState s;
    // "running" and "stopped" do not tell how far the run came, so "swap" is assumed: the folder
    // is put back if one was set aside, and the stack is started again if it ran. Stack and Target
    // stay empty here and are derived from the file's name by RecoverInterruptedRestores.
    s.Step = t == "done" ? "done" : "swap";
    s.WasRunning = t == "running";
    return s;
  }
  // Parses without exceptions. Broken or empty text gives a discarded value, which is not an
  // object and so ends as "no state".
  auto j = nlohmann::json::parse(t, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  RestoreState s;
  // A missing field or one of another type reads as empty, so a partly damaged file still yields
  // what is left in it.
  auto str = [&](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : ""; };
  s.Stack = str("stack");
  s.Step = str("step");
  s.WasRunning = j.contains("was_running") && j["was_running"].is_boolean() && j["was_running"].get<bool>();
  s.DBType = str("db_type");
  s.SafetyDump = str("safety_dump");
  s.SetAside = str("set_aside");
  s.Target = str("target");
  // The step is the one field recovery cannot derive from elsewhere, so a state without it is
  // refused.
  if (s.Step.empty()) return std::nullopt;
  return s;
}

// One restore from its acceptance to its end: one method per step, and one
// roll-back that knows from the flags below how far the run came. The state file
// is written before each step, so a crash at any point leaves enough on disk for
// the next start to undo the run.
class RestoreRun {
 public:
  // stacksInSnapshot and dumpsInSnapshot: where the snapshot keeps the stacks and
  // the dump folders (empty: as configured).
  RestoreRun(Restorer& r, std::string name, std::string snapshot, const SnapshotStack& snap, bool database,
             bool wasRunning, const util::Context& ctx, std::string stacksInSnapshot = {},
             std::string dumpsInSnapshot = {})
      : r_(r), name_(std::move(name)), snapshot_(std::move(snapshot)), ctx_(ctx) {
    stacksDir_ = trimSlash(r_.cfg_.Paths.StacksDir);
    dir_ = stacksDir_ / name_;
    const fs::path snapStacks = stacksInSnapshot.empty() ? stacksDir_ : fs::path(trimSlash(stacksInSnapshot));
    const fs::path snapDumps =
        trimSlash(dumpsInSnapshot.empty() ? r_.cfg_.Paths.DBDumpDir : dumpsInSnapshot);
    inSnapshot_ = snapStacks / name_;
    const std::string stamp = stampNow();
    // The set-aside folder, the state file and the target share one stamp and lie in the stacks
    // folder itself. The first allows recovery to derive one name from another, the second keeps
    // the renames in swap() within one file system.
    aside_ = stacksDir_ / (kSetAsidePrefix + name_ + "-" + stamp);
    stateFile_ = aside_.string() + ".state";
    target_ = stacksDir_ / (kRestoreTargetPrefix + name_ + "-" + stamp);
    // restic recreates the full path below its target: with stacks at "/srv/stacks", the stack
    // "web" lands in "<target>/srv/stacks/web". The root must be stripped first, since joining an
    // absolute path would discard the target.
    restored_ = target_ / snapStacks.relative_path() / name_;
    state_.Stack = name_;
    state_.WasRunning = wasRunning;
    // Only the names are stored, not full paths; recovery joins them to the stacks folder it is
    // given.
    state_.SetAside = aside_.filename().string();
    state_.Target = target_.filename().string();
    // An empty dumpFile_ marks a run without a database, and Run then leaves the database step
    // out.
    if (database && !snap.DumpFiles.empty()) {
      dumpOfType(snap.DumpFiles.front(), &dumpType_);
      dumpFile_ = (snapDumps / snap.DumpFiles.front()).string();
      state_.DBType = dumpType_;
    }
  }

  RestoreOutcome Run() {
    const auto t0 = std::chrono::steady_clock::now();
    r_.logger_.Printf("[RESTORE] Restoring stack {} from snapshot {} (database: {})", name_, snapshot_,
                      dumpFile_.empty() ? "no" : dumpType_);
    using Step = util::Status (RestoreRun::*)();
    // These names go into the state file, and FinishInterruptedRestores looks them up in
    // kRestoreSteps to learn how far a run came. A step that is renamed or moved has to change in
    // both places.
    const std::pair<const char*, Step> steps[] = {
        {"stop", &RestoreRun::stop},         {"files", &RestoreRun::files},
        {"swap", &RestoreRun::swap},         {"start", &RestoreRun::start},
        {"database", &RestoreRun::database}, {"running", &RestoreRun::running},
        {"cleanup", &RestoreRun::cleanup}};
    for (const auto& entry : steps) {
      // Not a structured binding: clang 14 cannot capture one in the lambda below.
      const char* const step = entry.first;
      const Step fn = entry.second;
      if (std::string_view(step) == "database" && dumpFile_.empty()) continue;
      const auto ts = std::chrono::steady_clock::now();
      current_ = step;
      r_.setProgress([&](RestoreProgress& p) { p.CurrentStep = step; });
      util::Status st;
      // The state is saved before the step runs, so a step named on disk may have begun but need
      // not have finished. cleanup writes its own state, "done"; saving its name here would make a
      // crash look like a restore to undo.
      if (std::string_view(step) != "cleanup") {
        state_.Step = step;
        if (!saveState()) st = util::Fail(util::Errorf("writing {}", stateFile_));
      }
      // If the state could not be saved, neither the hook nor the step runs: nothing may be
      // changed that the disk does not know of.
      if (st && r_.opts_.beforeStep) r_.opts_.beforeStep(step);
      if (st) st = (this->*fn)();
      // A step can succeed although a stop came in during it; this turns it into a failure so that
      // the run is undone. After cleanup a stop no longer counts, because the previous folder may
      // be gone by then.
      if (st && ctx_.Done() && std::string_view(step) != "cleanup") st = util::Fail(util::Error("cancelled"));
      if (!st) {
        rollBack(step, st.error());
        out_.Duration = std::chrono::steady_clock::now() - t0;
        r_.logger_.Printf("[RESTORE] Restore of {} failed at step {} ({})", name_, step,
                          util::FormatDuration(out_.Duration));
        return out_;
      }
      record(step, "ok");
      r_.logger_.Printf("[RESTORE] Step {} done for {} ({:.1f}s)", step, name_,
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - ts).count());
      if (r_.opts_.afterStep) r_.opts_.afterStep(step);
    }
    out_.Duration = std::chrono::steady_clock::now() - t0;
    r_.logger_.Printf("[RESTORE] Stack {} restored from snapshot {} ({})", name_, snapshot_,
                      util::FormatDuration(out_.Duration));
    return out_;
  }

 private:
  // 1. Stop the stack; its volumes stay.
  util::Status stop() {
    r_.logger_.Printf("[RESTORE] Step stop: compose down for {}", name_);
    stopped_ = true;  // containers may be gone even when down fails part way
    return compose({"down"}, ctx_);
  }

  // 2. The snapshot's folder (and dump) into a target on the same file system.
  util::Status files() {
    r_.logger_.Printf("[RESTORE] Step files: restic restore {} into {}", snapshot_, target_.string());
    std::error_code ec;
    // Creates one level only: the stacks folder must exist already.
    fs::create_directory(target_, ec);
    if (ec) return util::Fail(util::Errorf("mkdir {}: {}", target_.string(), ec.message()));
    ::chmod(target_.c_str(), 0700);
    // The includes limit the restore to this stack's folder and, if wanted, its one dump. Both are
    // given as the snapshot names them, which can differ from the configured paths.
    std::vector<std::string> args = {"restore", snapshot_, "--target", target_.string(), "--include",
                                     inSnapshot_.string()};
    if (!dumpFile_.empty()) {
      args.push_back("--include");
      args.push_back(dumpFile_);
    }
    util::Command cmd = r_.restic_.command(ctx_, args);
    cmd.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kResticRestoreTimeout);
    auto res = r_.runner().Run(cmd);
    if (!res.ok())
      return util::Fail(util::Errorf("restic restore failed: {}: {}", res.errorText(), cutOutput(res.err)));
    // Folder and dump are checked before the swap. A failure up to here has left the stack's
    // folder and database untouched, so rollBack has at most to start the stack again.
    if (!isDir(restored_) || !hasComposeFile(restored_))
      return util::Fail(util::Errorf("the snapshot's folder of {} has no compose file", name_));
    if (!dumpFile_.empty()) {
      const std::string restoredDump = (target_ / fs::path(dumpFile_).relative_path()).string();
      // Kept in the page cache: the database step loads it next.
      auto v = ValidateDump(restoredDump, dumpType_, true);
      if (!v.Valid) return util::Fail(util::Errorf("the dump in the snapshot is not usable: {}", v.Error));
      if (!dumpComplete(restoredDump, dumpType_))
        return util::Fail(util::Error("the dump in the snapshot is incomplete: its completion line is missing"));
      // From here on dumpFile_ is the restored copy on disk and no longer a path inside the
      // snapshot; database() loads this one.
      dumpFile_ = restoredDump;
    }
    return {};
  }

  // 3. Two renames: the current folder aside, the restored one into place.
  util::Status swap() {
    r_.logger_.Printf("[RESTORE] Step swap: {} set aside as {}", dir_.string(), aside_.filename().string());
    std::error_code ec;
    fs::rename(dir_, aside_, ec);
    if (ec) return util::Fail(renameError(dir_, aside_, ec));
    // Each flag is set right after its own rename, so rollBack can tell apart "nothing moved",
    // "only set aside" and "both done".
    setAside_ = true;
    util::SyncDir(stacksDir_.string());
    // The moment between the two renames, when the stack has no folder in its place, is reported
    // under a name that is not a step of its own.
    if (r_.opts_.afterStep) r_.opts_.afterStep("set-aside");
    fs::rename(restored_, dir_, ec);
    if (ec) return util::Fail(renameError(restored_, dir_, ec));
    swapped_ = true;
    util::SyncDir(stacksDir_.string());
    // The folder on disk is already right, so a failed scan is logged and does not undo the swap.
    if (auto st = r_.stacks_.ScanStacks(); !st)
      r_.logger_.Printf("[RESTORE] Stack scan failed: {}", st.error().text());
    return {};
  }

  // 4. Start the restored stack.
  util::Status start() {
    r_.logger_.Printf("[RESTORE] Step start: compose up -d for {}", name_);
    started_ = true;
    return compose({"up", "-d"}, ctx_);
  }

  // 5. The database: a safety dump of what it holds now (kept until the database
  //    is known to be as before or as restored), then the snapshot's dump.
  util::Status database() {
    r_.logger_.Printf("[RESTORE] Step database: loading {} into the {} database of {}",
                      fs::path(dumpFile_).filename().string(), dumpType_, name_);
    auto t = waitForDatabase(r_.runner(), name_, dumpType_, r_.opts_, r_.logger_, ctx_);
    if (!t) return util::Fail(t.error());
    // The safety dump lives in the target folder, so cleanup and a complete roll-back remove it
    // along with that folder, while an incomplete roll-back keeps it.
    const std::string safetyDir = (target_ / "safety").string();
    DumpResult safety = DumpOne(r_.runner(), ctx_, safetyDir, r_.logger_, t->db,
                                fmt::format("safety dump of {} before restore", t->db.ContainerName));
    if (safety.Error) return util::Fail(util::Wrap(*safety.Error, "safety dump before the load"));
    r_.logger_.Printf("[RESTORE] safety dump of {} before restore → {}", t->db.ContainerName, safety.FilePath);
    // The path must be on disk before the load begins: after a crash the database is reloaded only
    // if the state file names a safety dump. A failure before loadBegun_ is set needs no reload,
    // as nothing has been loaded yet.
    state_.SafetyDump = safety.FilePath;
    if (!saveState()) return util::Fail(util::Errorf("writing {}", stateFile_));
    loadBegun_ = true;
    if (r_.opts_.beforeStep) r_.opts_.beforeStep("load");
    if (auto st = LoadDump(r_.runner(), t->db, t->password, dumpFile_, ctx_); !st) return st;
    out_.DatabaseLoaded = true;
    return {};
  }

  // 6. Wait for the stack to run.
  util::Status running() {
    r_.logger_.Printf("[RESTORE] Step running: waiting for {} to run (at most {})", name_,
                      util::FormatDuration(r_.opts_.runningTimeout));
    const auto deadline = std::chrono::steady_clock::now() + r_.opts_.runningTimeout;
    std::string state;
    while (true) {
      (void)r_.stacks_.RefreshStatus();
      // The status is checked before the deadline, so a stack that gets there at the last moment
      // still counts. Starting or unhealthy is not enough here; the wait goes on until the stack
      // is running or time is up.
      auto s = r_.stacks_.GetStack(name_);
      state = s ? s->State : "missing";
      if (state == stacks::kStateRunning) return {};
      if (ctx_.Done()) return util::Fail(util::Error("cancelled"));
      if (std::chrono::steady_clock::now() >= deadline)
        return util::Fail(util::Errorf("stack is {} after {}", state, util::FormatDuration(r_.opts_.runningTimeout)));
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lk(m);
      cv.wait_for(lk, ctx_.stop, r_.opts_.pollInterval, [] { return false; });
    }
  }

  // 7. Done: the state file says so before anything goes, so that a crash from
  //    here on removes the set-aside folder rather than putting it back.
  util::Status cleanup() {
    state_.Step = "done";
    saveState();
    std::error_code ec;
    // The state file is removed last. As long as it says "done", a crash between these removals
    // lets the next recovery finish them. Leftovers do not fail the restore, since a roll-back
    // would need the folder being removed here.
    fs::remove_all(aside_, ec);
    if (ec) r_.logger_.Printf("[RESTORE] Removing {} failed: {}", aside_.string(), ec.message());
    fs::remove_all(target_, ec);
    ::unlink(stateFile_.c_str());
    util::SyncDir(stacksDir_.string());
    return {};
  }

  // Undoes what the run did, in reverse, without the request's context: the
  // restored stack stopped, the previous folder back, the stack started as it was,
  // the database reloaded from the safety dump when the load had begun. The state
  // file goes only when all of that worked.
  void rollBack(const std::string& step, const util::Error& e) {
    record(step, e.text());
    out_.FailedStep = step;
    out_.Error = util::Wrap(e, "{}", step);
    r_.logger_.Printf("[RESTORE] Step {} failed for {}: {}", step, name_, e.text());
    const util::Context none{};
    // Turns false when a part of the undoing fails; the target and the state file are then kept
    // for the next recovery.
    bool complete = true;
    // compose down must run while the restored folder is still in place, since it works in dir_.
    // If it fails, the folders are exchanged all the same.
    if (swapped_) {
      if (auto st = compose({"down", "--remove-orphans"}, none); !st)
        r_.logger_.Printf("[RESTORE] Stopping the restored {} failed: {}", name_, st.error().text());
      std::error_code ec;
      // The restored folder is moved into the target and not deleted in place: a rename is quick
      // and frees the name at once, and the folder later goes with the target.
      fs::rename(dir_, target_ / "failed", ec);
      if (ec) {
        r_.logger_.Printf("[RESTORE] Moving the restored folder of {} away failed: {}", name_, ec.message());
        complete = false;
      } else {
        swapped_ = false;
      }
    }
    // Covers a failure between the two renames as well as one after both. If the restored folder
    // could not be moved away, swapped_ is still true and the previous folder stays aside, because
    // its place is taken.
    if (setAside_ && !swapped_) {
      std::error_code ec;
      fs::rename(aside_, dir_, ec);
      if (ec) {
        r_.logger_.Printf("[RESTORE] Putting the previous folder of {} back failed: {} (it is kept at {})", name_,
                          ec.message(), aside_.string());
        complete = false;
      } else {
        setAside_ = false;
        util::SyncDir(stacksDir_.string());
        r_.logger_.Printf("[RESTORE] Previous folder of {} put back", name_);
      }
    }
    if (auto st = r_.stacks_.ScanStacks(); !st)
      r_.logger_.Printf("[RESTORE] Stack scan failed: {}", st.error().text());
    const bool reload = loadBegun_ && !state_.SafetyDump.empty();
    // Starts the previous stack only when its own folder is in place. A stack that had been
    // stopped is started too if its database must be reloaded, since the load needs a running
    // container; it is stopped again below.
    if (!setAside_ && stopped_ && (state_.WasRunning || reload)) {
      if (auto st = compose({"up", "-d"}, none); !st) {
        r_.logger_.Printf("[RESTORE] Starting {} as it was failed: {}", name_, st.error().text());
        complete = false;
      } else if (state_.WasRunning) {
        r_.logger_.Printf("[RESTORE] Stack {} started as it was", name_);
      }
    }
    if (reload && !setAside_) {
      auto t = waitForDatabase(r_.runner(), name_, dumpType_, r_.opts_, r_.logger_, none);
      util::Status st = t ? LoadDump(r_.runner(), t->db, t->password, state_.SafetyDump, none)
                          : util::Status(util::Fail(t.error()));
      if (!st) {
        r_.logger_.Printf("[RESTORE] Reloading the previous database of {} failed: {} (the safety dump is kept at {})",
                          name_, st.error().text(), state_.SafetyDump);
        complete = false;
      } else {
        r_.logger_.Printf("[RESTORE] Previous database of {} loaded back from the safety dump", name_);
      }
      if (!state_.WasRunning) {
        if (auto st2 = compose({"down"}, none); !st2)
          r_.logger_.Printf("[RESTORE] Stopping {} as it was failed: {}", name_, st2.error().text());
      }
    }
    // Only after a complete undo do the target, with the safety dump in it, and the state file go.
    if (complete && !setAside_) {
      std::error_code ec;
      fs::remove_all(target_, ec);
      ::unlink(stateFile_.c_str());
      util::SyncDir(stacksDir_.string());
    }
    (void)r_.stacks_.RefreshStatus();
  }

  // Adds the outcome of a step, "ok" or the error's text, and publishes the list. CurrentStep
  // stays empty until Run sets the next one.
  void record(const std::string& step, const std::string& result) {
    out_.Steps.emplace_back(step, result);
    r_.setProgress([&](RestoreProgress& p) {
      p.Steps = out_.Steps;
      p.CurrentStep.clear();
    });
  }

  // Compose in the stack's folder; a shutdown does not stop it (the restore's own
  // context does, for the steps).
  util::Status compose(const std::vector<std::string>& args, const util::Context& c) {
    std::optional<std::vector<std::string>> env;
    // The stack's environment is fetched only for "up"; other commands run with none given. args
    // must not be empty.
    if (args.front() == "up") env = r_.stacks_.stackEnv(dir_.string());
    return r_.stacks_.composeExecThroughShutdown(dir_.string(), env, args, c);
  }

  // The folder is synced after the file, because a newly created file can otherwise vanish in a
  // crash although its contents were synced.
  bool saveState() {
    if (!writeSynced(stateFile_, formatRestoreState(state_))) return false;
    util::SyncDir(stacksDir_.string());
    return true;
  }

  Restorer& r_;
  const std::string name_, snapshot_;
  const util::Context ctx_;
  fs::path stacksDir_, dir_, aside_, target_, restored_;
  fs::path inSnapshot_;  // the stack's folder as the snapshot names it
  std::string stateFile_;
  // dumpFile_ changes its meaning during the run: a path in the snapshot at first, the restored
  // file after files(), and empty when no database is to be loaded.
  std::string dumpType_, dumpFile_;
  RestoreState state_;
  RestoreOutcome out_;
  std::string current_;
  bool stopped_ = false;    // compose down ran (the stack may be stopped)
  bool setAside_ = false;   // the current folder is at aside_
  bool swapped_ = false;    // the restored folder is at dir_
  bool started_ = false;    // the restored stack was started
  bool loadBegun_ = false;  // the database may have been changed
};

// Refusals before the run starts set only Error and restore the earlier progress; a failure inside
// the run also names its step in FailedStep. The checks need no stack lock, which is taken just
// before the run.
RestoreOutcome Restorer::Restore(const std::string& name, const std::string& snapshotID, bool database,
                                 const util::Context& ctx) {
  RestoreOutcome out;
  bool idle = false;
  // Only one caller can change the flag from false to true. The one refused returns without
  // touching the progress, which belongs to the restore under way.
  if (!running_.compare_exchange_strong(idle, true)) {
    out.Error = util::Error(kRestoreInProgress, util::ErrorKind::Conflict);
    logger_.Printf("[RESTORE] Restore of {} refused: {}", util::LogSafe(name), out.Error->text());
    return out;
  }
  // Clears the flag on each way out. It is declared before the backup hold, the mark and the stack
  // lock, so it is destroyed after them: the next restore is let in only when these have been
  // released.
  struct Reset {
    std::atomic<bool>& b;
    ~Reset() { b = false; }
  } reset{running_};
  // Running from the moment the restore is accepted; a refusal gives the previous
  // progress back.
  RestoreProgress previous = Progress();
  setProgress([&](RestoreProgress& p) { p = RestoreProgress{true, name, snapshotID, "", {}, ""}; });
  auto refuse = [&](util::Error e) {
    out.Error = std::move(e);
    logger_.Printf("[RESTORE] Restore of {} refused: {}", util::LogSafe(name), out.Error->text());
    setProgress([&](RestoreProgress& p) { p = previous; });
    return out;
  };
  if (stop_.stop_requested()) return refuse(util::Error("shutting down", util::ErrorKind::Conflict));

  // Held until Restore returns, so the claim on the backup runs spans the whole restore, roll-back
  // included.
  auto hold = backups_.HoldRuns();
  if (!hold) return refuse(util::Error(kAlreadyInProgress, util::ErrorKind::Conflict));
  if (cfg_.IsProtectedStack(name))
    return refuse(util::Errorf(util::ErrorKind::Protected, "stack {} is protected", util::Quote(name)));
  if (!stacks_.GetStack(name)) return refuse(util::Errorf(util::ErrorKind::NotFound, "stack not found: {}", name));

  // One look at the snapshot list (the kept one when fresh) and one listing of
  // the snapshot's files (kept from the page's look at it, if any).
  auto found = findSnapshot(snapshotID);
  if (!found) return refuse(found.error());
  const std::string canon = found->ID;
  auto inside = contents(*found);
  if (!inside) return refuse(inside.error());
  const std::vector<SnapshotStack>& held = inside->stacks;
  auto it = std::find_if(held.begin(), held.end(), [&](const SnapshotStack& s) { return s.Name == name; });
  if (it == held.end())
    return refuse(util::Errorf(util::ErrorKind::NotFound, "snapshot {} does not hold stack {}", canon, name));
  if (database && !it->HasDump)
    return refuse(util::Errorf(util::ErrorKind::NotFound, "no database dump of {} in snapshot {}", name, canon));
  const SnapshotStack snap = *it;

  // Start, stop, restart and update of this stack are refused from here on; then
  // one stack operation at a time.
  auto mark = stacks_.MarkRestoring(name);
  std::unique_lock<std::mutex> stackHeld;
  // The lock may have to wait for another operation, and the stack can disappear meanwhile, hence
  // the second "not found". The state returned here decides whether a roll-back starts the stack
  // again.
  auto stack = stacks_.LockStack(name, stackHeld);
  if (!stack) return refuse(util::Errorf(util::ErrorKind::NotFound, "stack not found: {}", name));
  setProgress([&](RestoreProgress& p) { p.SnapshotID = canon; });

  // Stopped by the caller or by shutdown (Cancel).
  std::stop_source merged;
  // A stop callback runs at once if the stop was already requested, so a cancel that came during
  // the checks above is not lost. merged is declared first and therefore outlives both callbacks.
  std::stop_callback byCaller(ctx.stop, [&merged] { merged.request_stop(); });
  std::stop_callback byShutdown(stop_.get_token(), [&merged] { merged.request_stop(); });
  util::Context runCtx = ctx;
  runCtx.stop = merged.get_token();

  RestoreRun run(*this, name, canon, snap, database, stackRuns(stack->State), runCtx, inside->stacksDir,
                 inside->dumpDir);
  out = run.Run();
  setProgress([&](RestoreProgress& p) {
    p.Running = false;
    p.CurrentStep.clear();
    p.Error = out.Error ? out.Error->text() : "";
  });
  // Called while the stack lock and the hold on backups are still in place; the hook must not wait
  // for either.
  if (opts_.afterRestore) opts_.afterRestore(name, out);
  return out;
}

// Works on the file system alone and needs no stack manager. Finished restores are cleaned up
// here; unfinished ones get their folder back and are returned for FinishInterruptedRestores to
// see to containers and databases.
std::vector<RecoveredRestore> RecoverInterruptedRestores(const std::string& stacksDirText, util::Logger& logger) {
  std::vector<RecoveredRestore> result;
  const fs::path stacksDir = trimSlash(stacksDirText);
  std::error_code ec;
  std::vector<std::string> names;
  // The names are gathered before anything is touched, because the loops below rename and remove
  // entries of this same folder.
  for (fs::directory_iterator it(stacksDir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  std::set<std::string> targetsInUse;

  // Restores with a state file: every step a crash can leave.
  for (const auto& n : names) {
    if (!n.starts_with(kSetAsidePrefix) || !n.ends_with(".state")) continue;
    const fs::path stateFile = stacksDir / n;
    // Cuts off ".state", which is six characters long.
    const std::string asideName = n.substr(0, n.size() - 6);
    const fs::path aside = stacksDir / asideName;
    auto parsed = parseRestoreState(readAll(stateFile.string()));
    RecoveredRestore rr;
    rr.StateFile = stateFile.string();
    if (parsed) rr.State = *parsed;
    if (rr.State.Stack.empty()) {
      const std::string rest = asideName.substr(std::string_view(kSetAsidePrefix).size());
      // Splits at the last dash, since a stack name may contain dashes and the stamp does not:
      // "my-app-<stamp>" gives "my-app". Without a usable name the file is left alone.
      const size_t dash = rest.rfind('-');
      if (dash == std::string::npos || dash == 0) continue;
      rr.State.Stack = rest.substr(0, dash);
    }
    // An unreadable state is treated like an interrupted swap, so that a folder set aside is still
    // put back.
    if (!parsed) rr.State.Step = "swap";
    // Folder and target carry the same "<stack>-<stamp>" part, so exchanging the prefix gives the
    // target's name.
    if (rr.State.Target.empty()) rr.State.Target = kRestoreTargetPrefix + asideName.substr(std::string_view(kSetAsidePrefix).size());
    const std::string& name = rr.State.Stack;
    const fs::path dir = stacksDir / name;
    const fs::path target = stacksDir / rr.State.Target;
    if (rr.State.Step == "done") {
      fs::remove_all(aside, ec);
      fs::remove_all(target, ec);
      ::unlink(stateFile.c_str());
      logger.Printf("[RESTORE] The restore of {} had completed: removed the folder set aside ({})", name, asideName);
      continue;
    }
    // Noted before the folders are moved, so that the second loop keeps this target even when a
    // rename below fails; it may hold the safety dump.
    targetsInUse.insert(rr.State.Target);
    // The folders themselves show how far the swap came. No set-aside folder means the first
    // rename did not happen, or an earlier recovery has already put it back. With both folders
    // present, the second rename happened too.
    if (isDir(aside)) {
      if (isDir(dir)) {
        // The restored folder is in place too: it goes.
        const fs::path away = target / "unfinished";
        std::error_code rec;
        fs::create_directories(target, rec);
        fs::rename(dir, away, rec);
        if (rec) {
          logger.Printf("[RESTORE] Interrupted restore of {} found, but its restored folder cannot be moved: {} "
                        "(the previous folder stays at {})",
                        name, rec.message(), asideName);
          // Leaves the state file where it is, so the next start tries again, and reports nothing
          // to FinishInterruptedRestores.
          continue;
        }
      }
      std::error_code rec;
      fs::rename(aside, dir, rec);
      if (rec) {
        logger.Printf("[RESTORE] Interrupted restore of {} found, but the previous folder cannot be put back: {} "
                      "(it stays at {})",
                      name, rec.message(), asideName);
        continue;
      }
      util::SyncDir(stacksDir.string());
      rr.FolderMoved = true;
    }
    // Also set when no rename was needed; FolderMoved tells the two cases apart.
    rr.PutBack = true;
    result.push_back(rr);
  }

  // Set-aside folders without a state file (a crash in the middle of writing it
  // cannot leave one: it is written before the rename), and restore targets of no
  // restore in progress.
  for (const auto& n : names) {
    const fs::path p = stacksDir / n;
    // A target without a state file belongs to no restore that still has to be undone, so nothing
    // in it is needed.
    if (n.starts_with(kRestoreTargetPrefix) && isDir(p) && !targetsInUse.count(n)) {
      std::error_code rec;
      fs::remove_all(p, rec);
      logger.Printf("[RESTORE] Removed the leftover restore folder {}", n);
      continue;
    }
    if (!n.starts_with(kSetAsidePrefix) || n.ends_with(".state") || !isDir(p)) continue;
    // Those with a state file were dealt with by the first loop, including the ones that could not
    // be put back.
    if (fs::exists(stacksDir / (n + ".state"))) continue;
    const std::string rest = n.substr(std::string_view(kSetAsidePrefix).size());
    const size_t dash = rest.rfind('-');
    if (dash == std::string::npos || dash == 0) continue;
    const std::string name = rest.substr(0, dash);
    if (isDir(stacksDir / name)) continue;  // never replace a folder we know nothing about
    std::error_code rec;
    fs::rename(p, stacksDir / name, rec);
    if (!rec) logger.Printf("[RESTORE] Interrupted restore of {} found: the previous folder was put back from {}", name, n);
  }
  return result;
}

void FinishInterruptedRestores(const std::vector<RecoveredRestore>& recovered, stacks::Manager& stackMgr,
                               util::Runner& runner, util::Logger& logger, const RestoreOptions& opts) {
  static const std::vector<std::string> order(std::begin(kRestoreSteps), std::end(kRestoreSteps));
  // True when step is the same as, or comes after, the given one. With "swap" recorded, "stop" has
  // been reached and "start" has not. An unknown step has reached nothing, so no container is
  // touched on its account.
  auto reached = [&](const std::string& step, const char* than) {
    auto a = std::find(order.begin(), order.end(), step), b = std::find(order.begin(), order.end(), than);
    return a != order.end() && b != order.end() && a >= b;
  };
  const util::Context none{};
  for (const auto& rr : recovered) {
    const RestoreState& s = rr.State;
    // The same mark and lock as in Restore, each held for one stack at a time, keep other
    // operations off while it is being put right.
    auto mark = stackMgr.MarkRestoring(s.Stack);
    auto guard = stackMgr.stackLock(s.Stack);
    std::lock_guard lock(*guard);
    auto stack = stackMgr.GetStack(s.Stack);
    std::vector<std::string> done;
    if (rr.FolderMoved) done.push_back("the previous folder was put back");
    else done.push_back("the folder had not been changed");
    bool complete = true;
    // Stays empty when the manager does not know the stack; each compose call then fails with that
    // reason instead of running in a wrong folder.
    const std::string dir = stack ? stack->Dir() : "";
    auto compose = [&](const std::vector<std::string>& args) -> util::Status {
      if (dir.empty()) return util::Fail(util::Errorf("stack {} is not registered", s.Stack));
      std::optional<std::vector<std::string>> env;
      if (args.front() == "up") env = stackMgr.stackEnv(dir);
      return stackMgr.composeExecThroughShutdown(dir, env, args, none);
    };
    // Once the load may have begun, the database goes back to the safety dump, the
    // load's end included (the folder is the previous one again).
    const bool reload = !s.SafetyDump.empty() && reached(s.Step, "database");
    // The step is written before it runs, so "stop" already means that containers may be gone.
    const bool stopped = reached(s.Step, "stop");
    if (reload) {
      util::Status st = compose({"up", "-d"});
      // Passes a failed start on as the error of the wait, so one message covers the start, the
      // wait and the load.
      util::Result<DBTarget> t = st ? waitForDatabase(runner, s.Stack, s.DBType, opts, logger, none)
                                    : util::Result<DBTarget>(util::Fail(st.error()));
      if (t) st = LoadDump(runner, t->db, t->password, s.SafetyDump, none);
      else st = util::Fail(t.error());
      if (st) {
        done.push_back("the previous database was loaded back from the safety dump");
      } else {
        done.push_back(fmt::format("reloading the previous database failed: {} (the safety dump is kept at {})",
                                   st.error().text(), s.SafetyDump));
        complete = false;
      }
    }
    // After a reload the stack has been started already, and this second "up" has little or
    // nothing left to do.
    if (s.WasRunning && stopped) {
      if (auto st = compose({"up", "-d"}); st) {
        done.push_back("the stack was started as it was");
      } else {
        done.push_back("starting the stack failed: " + st.error().text());
        complete = false;
      }
    } else if (!s.WasRunning && (reload || reached(s.Step, "start"))) {
      if (auto st = compose({"down"}); st) done.push_back("the stack was left stopped as it was");
      else done.push_back("stopping the stack failed: " + st.error().text());
    } else if (!s.WasRunning) {
      done.push_back("the stack was left stopped as it was");
    }
    // If something failed, the state file and the target with the safety dump stay, and the next
    // start goes through the same work again.
    if (complete) {
      const fs::path stateFile = rr.StateFile;
      std::error_code ec;
      fs::remove_all(stateFile.parent_path() / s.Target, ec);
      ::unlink(rr.StateFile.c_str());
      util::SyncDir(stateFile.parent_path().string());
    }
    logger.Printf("[RESTORE] Interrupted restore of {} found (step {}): {}", s.Stack, s.Step,
                  fmt::format("{}", fmt::join(done, ", ")));
  }
  if (!recovered.empty()) (void)stackMgr.RefreshStatus();
}

}  // namespace norvak::backup
