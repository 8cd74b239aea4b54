#include "backup/restore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "engine/scratch.h"
#include "stacks/manager.h"
#include "util/strings.h"

namespace norvak::backup {

namespace fs = std::filesystem;

namespace {

std::string stampNow() {
  std::time_t t = std::time(nullptr);
  struct tm tm {};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string trimSlash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

bool isDir(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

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
    if (!f.flush()) return false;
  }
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return false;
  ::fsync(fileno(f));
  std::fclose(f);
  return true;
}

void syncDir(const std::string& dir) {
  FILE* f = std::fopen(dir.c_str(), "r");
  if (!f) return;
  ::fsync(fileno(f));
  std::fclose(f);
}

std::string readAll(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

util::Error renameError(const fs::path& from, const fs::path& to, const std::error_code& ec) {
  return util::Errorf("rename {} {}: {}", from.string(), to.string(), ec.message());
}

// "<name>-<type>.sql" of a stack, when the file name is one.
bool dumpOfStack(std::string_view file, std::string_view stack, std::string* type) {
  for (const char* t : {kPostgres, kMariaDB}) {
    if (file == fmt::format("{}-{}.sql", stack, t)) {
      if (type) *type = t;
      return true;
    }
  }
  return false;
}

}  // namespace

bool validSnapshotID(std::string_view id) {
  if (id.size() < 8 || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::vector<SnapshotStack> parseSnapshotStacks(std::string_view out, const std::string& stacksDir,
                                               const std::string& dumpDir) {
  const std::string stacks = trimSlash(stacksDir) + "/";
  const std::string dumps = trimSlash(dumpDir) + "/";
  std::set<std::string> names;
  std::vector<std::string> dumpFiles;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string_view::npos) end = out.size();
    std::string_view line = util::TrimSpace(out.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line.front() != '{') continue;
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) continue;
    // Each field only as text: a node with a field of another type is skipped.
    auto text = [&j](const char* key) -> std::optional<std::string> {
      auto it = j.find(key);
      if (it == j.end()) return std::string();
      if (!it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    auto structType = text("struct_type"), nodePath = text("path"), nodeType = text("type");
    if (!structType || !nodePath || !nodeType || *structType != "node") continue;
    const std::string& path = *nodePath;
    const std::string& type = *nodeType;
    auto directlyUnder = [&](const std::string& dir) -> std::string {
      if (!path.starts_with(dir)) return "";
      std::string rest = path.substr(dir.size());
      if (rest.empty() || rest.find('/') != std::string::npos) return "";
      return rest;
    };
    if (type == "dir") {
      std::string n = directlyUnder(stacks);
      if (!n.empty() && n.front() != '.') names.insert(n);
    } else if (type == "file") {
      std::string n = directlyUnder(dumps);
      if (!n.empty() && n.ends_with(".sql")) dumpFiles.push_back(n);
    }
  }
  std::vector<SnapshotStack> result;
  for (const auto& n : names) {
    SnapshotStack s;
    s.Name = n;
    for (const auto& f : dumpFiles)
      if (dumpOfStack(f, n, nullptr)) s.DumpFiles.push_back(f);
    std::sort(s.DumpFiles.begin(), s.DumpFiles.end());
    s.HasDump = !s.DumpFiles.empty();
    result.push_back(std::move(s));
  }
  return result;
}

std::vector<std::string> snapshotPathCandidates(const std::string& dir) {
  std::vector<std::string> out;
  const std::string d = trimSlash(dir);
  if (d.empty() || d.front() != '/' || d == "/") return {d};
  out.push_back(d);
  for (size_t pos = d.find('/', 1); pos != std::string::npos; pos = d.find('/', pos + 1)) out.push_back(d.substr(pos));
  return out;
}

std::string pickSnapshotPath(std::string_view lsOut, const std::string& dir) {
  std::set<std::string> dirs;
  size_t pos = 0;
  while (pos < lsOut.size()) {
    size_t end = lsOut.find('\n', pos);
    if (end == std::string_view::npos) end = lsOut.size();
    std::string_view line = util::TrimSpace(lsOut.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line.front() != '{') continue;
    auto j = nlohmann::json::parse(line, nullptr, false);
    // Fields of another type than text (a damaged listing) are skipped, never thrown on.
    auto text = [&](const char* key) {
      auto it = j.find(key);
      return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (!j.is_object() || text("struct_type") != "node" || text("type") != "dir") continue;
    dirs.insert(text("path"));
  }
  for (const auto& c : snapshotPathCandidates(dir))
    if (dirs.count(c)) return c;
  return trimSlash(dir);
}

util::Status LoadDump(util::Runner& runner, const DiscoveredDB& db, const std::string& password,
                      const std::string& file, const util::Context& ctx) {
  util::Command cmd;
  if (db.Type == kMariaDB) {
    cmd = engine::ExecCommand(db.ContainerID, {"MYSQL_PWD"}, {"mariadb", "-u", "root", db.DBName});
    cmd.env = util::Environ();
    cmd.env->push_back("MYSQL_PWD=" + password);
  } else if (db.Type == kPostgres) {
    // One transaction: a dump that breaks off part way changes nothing.
    cmd = engine::ExecCommand(db.ContainerID, {},
                              {"psql", "-U", db.DBUser, "-d", db.DBName, "-v", "ON_ERROR_STOP=1",
                               "--single-transaction", "-q", "-o", "/dev/null"});
  } else {
    return util::Fail(util::Errorf("unsupported DB type: {}", db.Type));
  }
  cmd.args.insert(cmd.args.begin() + 1, "-i");
  cmd.stdinFile = file;
  cmd.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRestoreLoadTimeout);
  cmd.ctx = ctx;
  auto r = runner.Run(cmd);
  if (cmd.env)
    for (auto& v : *cmd.env) std::fill(v.begin(), v.end(), '\0');
  if (!r.ok()) return util::Fail(util::Errorf("loading {}: {}: {}", file, r.errorText(), cutOutput(r.err)));
  return {};
}

Restorer::Restorer(const config::Config& cfg, ResticManager& restic, Manager& backups, stacks::Manager& stackMgr,
                   util::Logger& logger, RestoreOptions opts)
    : cfg_(cfg), restic_(restic), backups_(backups), stacks_(stackMgr), logger_(logger), opts_(std::move(opts)) {}

RestoreProgress Restorer::Progress() const {
  std::lock_guard lock(progressMu_);
  return progress_;
}

util::Runner& Restorer::runner() const { return opts_.runner ? *opts_.runner : *util::DefaultRunner(); }

util::Result<std::vector<SnapshotInfo>> Restorer::Snapshots() {
  // No repository yet (before the first backup): no snapshots, not a failure.
  std::error_code ec;
  if (!fs::exists(fs::path(restic_.repoPath()) / "config", ec) && !ec) return std::vector<SnapshotInfo>{};
  return restic_.ListSnapshots(0);
}

util::Result<std::string> Restorer::checkSnapshot(const std::string& id) {
  // An empty or malformed ID never reaches restic (which reads some as "every
  // snapshot"); a well-formed one must be in the repository's list.
  if (!validSnapshotID(id)) return util::Fail(util::Error("invalid snapshot id", util::ErrorKind::InvalidInput));
  auto list = restic_.ListSnapshots(0);
  if (!list) return util::Fail(util::Wrap(list.error(), "listing snapshots"));
  for (const auto& s : *list) {
    if (s.ID == id) return s.ID;
    if (id.size() == 64 && s.FullID == id) return id;
  }
  return util::Fail(util::Errorf(util::ErrorKind::NotFound, "snapshot not found: {}", id));
}

util::Result<Restorer::Layout> Restorer::layoutOf(const std::string& canon) {
  std::vector<std::string> args = {"ls", "--json", canon};
  for (const auto& dir : {cfg_.Paths.StacksDir, cfg_.Paths.DBDumpDir})
    for (auto& c : snapshotPathCandidates(dir)) args.push_back(std::move(c));
  util::Command cmd = restic_.command({}, args);
  cmd.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kResticRestoreTimeout);
  util::ProcessResult r = runner().Run(cmd);
  if (!r.ok()) return util::Fail(util::Errorf("restic ls failed: {}: {}", r.errorText(), cutOutput(r.err)));
  return Layout{pickSnapshotPath(r.out, cfg_.Paths.StacksDir), pickSnapshotPath(r.out, cfg_.Paths.DBDumpDir)};
}

util::Result<std::vector<SnapshotStack>> Restorer::stacksIn(const std::string& canon, const Layout& layout) {
  util::Command cmd = restic_.command({}, {"ls", "--json", canon, layout.stacksDir, layout.dumpDir});
  cmd.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kResticRestoreTimeout);
  util::ProcessResult r = runner().Run(cmd);
  if (!r.ok()) return util::Fail(util::Errorf("restic ls failed: {}: {}", r.errorText(), cutOutput(r.err)));
  return parseSnapshotStacks(r.out, layout.stacksDir, layout.dumpDir);
}

util::Result<std::vector<SnapshotStack>> Restorer::SnapshotStacks(const std::string& id) {
  auto canon = checkSnapshot(id);
  if (!canon) return util::Fail(canon.error());
  auto layout = layoutOf(*canon);
  if (!layout) return util::Fail(layout.error());
  return stacksIn(*canon, *layout);
}

namespace {

// The stack's database container of the given type, once it answers.
struct DBTarget {
  DiscoveredDB db;
  std::string password;  // mariadb root password; never logged
};

}  // namespace

RestoreOutcome Restorer::Restore(const std::string& name, const std::string& snapshotID, bool database,
                                 const util::Context& ctx) {
  const auto t0 = std::chrono::steady_clock::now();
  RestoreOutcome out;
  auto refuse = [&](int status, std::string error) {
    out.Status = status;
    out.Error = std::move(error);
    logger_.Printf("[RESTORE] Restore of {} refused: {}", util::LogSafe(name), out.Error);
    return out;
  };

  bool idle = false;
  if (!running_.compare_exchange_strong(idle, true)) return refuse(409, "restore already in progress");
  struct Reset {
    std::atomic<bool>& b;
    ~Reset() { b = false; }
  } reset{running_};

  auto hold = backups_.HoldRuns();
  if (!hold) return refuse(409, kAlreadyInProgress);
  if (cfg_.IsProtectedStack(name)) return refuse(403, fmt::format("stack {} is protected", util::Quote(name)));
  auto stack = stacks_.GetStack(name);
  if (!stack) return refuse(404, "stack not found: " + name);

  auto canon = checkSnapshot(snapshotID);
  if (!canon) {
    const std::string e = canon.error().text();
    if (canon.error().kind() == util::ErrorKind::InvalidInput) return refuse(400, e);
    if (canon.error().kind() == util::ErrorKind::NotFound) return refuse(404, e);
    return refuse(500, e);
  }
  auto layout = layoutOf(*canon);
  if (!layout) return refuse(500, layout.error().text());
  auto held = stacksIn(*canon, *layout);
  if (!held) return refuse(500, held.error().text());
  auto it = std::find_if(held->begin(), held->end(), [&](const SnapshotStack& s) { return s.Name == name; });
  if (it == held->end()) return refuse(404, fmt::format("snapshot {} does not hold stack {}", *canon, name));
  const SnapshotStack snap = *it;

  // One stack operation at a time on this stack.
  auto guard = stacks_.stackLock(name);
  std::lock_guard lock(*guard);
  stack = stacks_.GetStack(name);
  if (!stack) return refuse(404, "stack not found: " + name);

  const fs::path stacksDir = trimSlash(cfg_.Paths.StacksDir);
  const fs::path dir = stacksDir / name;
  const std::string stamp = stampNow();
  const fs::path aside = stacksDir / (kSetAsidePrefix + name + "-" + stamp);
  const std::string stateFile = aside.string() + ".state";
  const fs::path target = stacksDir / (kRestoreTargetPrefix + name + "-" + stamp);
  // Inside the snapshot the folder may lie elsewhere than today (layoutOf).
  const fs::path snapDir = fs::path(layout->stacksDir) / name;
  const fs::path restored = target / snapDir.relative_path();
  const bool wasRunning = stack->State == stacks::kStateRunning || stack->State == stacks::kStateStarting ||
                          stack->State == stacks::kStateUnhealthy || stack->State == stacks::kStateRestarting;
  std::string dumpType, dumpFile;
  if (database && snap.HasDump) {
    dumpOfStack(snap.DumpFiles.front(), name, &dumpType);
    dumpFile = (fs::path(layout->dumpDir) / snap.DumpFiles.front()).string();
  }
  logger_.Printf("[RESTORE] Restoring stack {} from snapshot {} (database: {})", name, *canon,
                 dumpFile.empty() ? "no" : dumpType);

  bool setAside = false;      // the current folder is at aside
  bool swapped = false;       // the restored folder is at dir
  bool loadBegun = false;     // the database may have been changed
  std::string safetyDump;     // the database as it was before the load
  std::optional<DiscoveredDB> target_db;

  {
    std::lock_guard plock(progressMu_);
    progress_ = RestoreProgress{true, name, *canon, "stop", {}, ""};
  }
  struct ProgressEnd {
    Restorer& r;
    RestoreOutcome& out;
    ~ProgressEnd() {
      {
        std::lock_guard plock(r.progressMu_);
        r.progress_.Running = false;
        r.progress_.CurrentStep.clear();
        r.progress_.Error = out.Error;
      }
      if (r.opts_.afterRestore) r.opts_.afterRestore(r.progress_.Stack, out);
    }
  } progressEnd{*this, out};
  auto record = [&](const std::string& step, const std::string& result) {
    out.Steps.emplace_back(step, result);
    {
      static const std::vector<std::string> order = {"stop", "files", "swap", "start", "database", "running",
                                                     "cleanup"};
      std::lock_guard plock(progressMu_);
      progress_.Steps = out.Steps;
      auto it = std::find(order.begin(), order.end(), step);
      progress_.CurrentStep = (result == "ok" && it != order.end() && it + 1 != order.end()) ? *(it + 1) : "";
      if (progress_.CurrentStep == "database" && dumpFile.empty()) progress_.CurrentStep = "running";
    }
    if (opts_.afterStep) opts_.afterStep(step);
  };
  auto compose = [&](const std::vector<std::string>& args, const util::Context& c) {
    std::optional<std::vector<std::string>> env;
    if (args.front() == "up") env = stacks_.stackEnv(dir.string());
    return stacks_.composeExecCustomEnv(dir.string(), env, args, nullptr, c);
  };

  // The database container of the stack (dumpType) once it answers a query.
  auto waitForDB = [&](const util::Context& c) -> util::Result<DBTarget> {
    const auto deadline = std::chrono::steady_clock::now() + kRestoreDBReadyTimeout;
    std::string last = "no database container found";
    while (std::chrono::steady_clock::now() < deadline && !c.Done()) {
      auto dbs = DiscoverDatabases(runner(), c, logger_);
      if (dbs) {
        for (const auto& db : *dbs) {
          if (db.StackName != name || db.Type != dumpType) continue;
          auto health = engine::HealthStatus(runner(), db.ContainerID, c);
          if (health && !health->empty() && *health != "healthy") {
            last = "database container " + db.ContainerName + " is " + *health;
            break;
          }
          util::Command q;
          DBTarget t{db, ""};
          if (db.Type == kMariaDB) {
            auto env = engine::InspectEnv(runner(), db.ContainerID, c);
            if (env) t.password = mariaDBPasswordFrom(*env);
            q = engine::ExecCommand(db.ContainerID, {"MYSQL_PWD"}, {"mariadb", "-u", "root", "-e", "SELECT 1"});
            q.env = util::Environ();
            q.env->push_back("MYSQL_PWD=" + t.password);
          } else {
            q = engine::ExecCommand(db.ContainerID, {}, {"psql", "-U", db.DBUser, "-d", db.DBName, "-c", "SELECT 1"});
          }
          q.timeout = std::chrono::seconds(10);
          q.ctx = c;
          auto r = runner().Run(q);
          if (r.ok()) return t;
          last = "database in " + db.ContainerName + " does not answer yet: " + cutOutput(r.err);
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return util::Fail(util::Errorf("waiting for the database: {}", last));
  };

  auto load = [&](const DBTarget& t, const std::string& file, const util::Context& c) {
    return LoadDump(runner(), t.db, t.password, file, c);
  };

  auto fail = [&](const std::string& step, const util::Error& e) {
    record(step, e.text());
    out.Status = 500;
    out.FailedStep = step;
    out.Error = fmt::format("{}: {}", step, e.text());
    logger_.Printf("[RESTORE] Step {} failed for {}: {}", step, name, e.text());
    // The rollback runs to its end even after a cancel.
    const util::Context none{};
    if (swapped) {
      if (auto st = compose({"down"}, none); !st)
        logger_.Printf("[RESTORE] Stopping the restored {} failed: {}", name, st.error().text());
      std::error_code ec;
      const fs::path failed = target / "failed";
      fs::rename(dir, failed, ec);
      if (ec) logger_.Printf("[RESTORE] Moving the restored folder of {} away failed: {}", name, ec.message());
      else swapped = false;
    }
    if (setAside && !swapped) {
      std::error_code ec;
      fs::rename(aside, dir, ec);
      if (ec) {
        logger_.Printf("[RESTORE] Putting the previous folder of {} back failed: {} (it is kept at {})", name,
                       ec.message(), aside.string());
      } else {
        setAside = false;
        syncDir(stacksDir.string());
        ::unlink(stateFile.c_str());
        logger_.Printf("[RESTORE] Previous folder of {} put back", name);
      }
    }
    if (auto st = stacks_.ScanStacks(); !st) logger_.Printf("[RESTORE] Stack scan failed: {}", st.error().text());
    if (wasRunning && !setAside) {
      if (auto st = compose({"up", "-d"}, none); !st)
        logger_.Printf("[RESTORE] Starting {} as it was failed: {}", name, st.error().text());
      else
        logger_.Printf("[RESTORE] Stack {} started as it was", name);
    }
    if (loadBegun && !safetyDump.empty()) {
      auto t = waitForDB(none);
      if (!t) {
        logger_.Printf("[RESTORE] Reloading the previous database of {} failed: {} (kept at {})", name,
                       t.error().text(), safetyDump);
      } else if (auto st = load(*t, safetyDump, none); !st) {
        logger_.Printf("[RESTORE] Reloading the previous database of {} failed: {} (kept at {})", name,
                       st.error().text(), safetyDump);
      } else {
        logger_.Printf("[RESTORE] Previous database of {} loaded back", name);
        safetyDump.clear();
      }
    }
    if (safetyDump.empty() && !setAside) {
      std::error_code ec;
      fs::remove_all(target, ec);
    }
    (void)stacks_.RefreshStatus();
    out.Duration = std::chrono::steady_clock::now() - t0;
    logger_.Printf("[RESTORE] Restore of {} failed at step {} ({})", name, step, util::FormatDuration(out.Duration));
    return out;
  };
  auto ok = [&](const std::string& step, auto t) {
    record(step, "ok");
    logger_.Printf("[RESTORE] Step {} done for {} ({:.1f}s)", step, name,
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
  };

  // 1. Stop the stack; its volumes stay.
  auto ts = std::chrono::steady_clock::now();
  logger_.Printf("[RESTORE] Step stop: compose down for {}", name);
  if (auto st = compose({"down"}, ctx); !st) return fail("stop", st.error());
  ok("stop", ts);

  // 2. The snapshot's folder (and dump) into a target on the same file system.
  ts = std::chrono::steady_clock::now();
  logger_.Printf("[RESTORE] Step files: restic restore {} into {}", *canon, target.string());
  {
    std::error_code ec;
    fs::create_directory(target, ec);
    if (ec) return fail("files", util::Errorf("mkdir {}: {}", target.string(), ec.message()));
    ::chmod(target.c_str(), 0700);
    std::vector<std::string> args = {"restore", *canon, "--target", target.string(), "--include", snapDir.string()};
    if (!dumpFile.empty()) {
      args.push_back("--include");
      args.push_back(dumpFile);
    }
    util::Command cmd = restic_.command(ctx, args);
    cmd.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kResticRestoreTimeout);
    auto r = runner().Run(cmd);
    if (!r.ok()) return fail("files", util::Errorf("restic restore failed: {}: {}", r.errorText(), cutOutput(r.err)));
    if (!isDir(restored) || !hasComposeFile(restored))
      return fail("files", util::Errorf("the snapshot's folder of {} has no compose file", name));
    if (!dumpFile.empty()) {
      const std::string restoredDump = (target / fs::path(dumpFile).relative_path()).string();
      auto v = ValidateDump(restoredDump, dumpType);
      if (!v.Valid) return fail("files", util::Errorf("the dump in the snapshot is not usable: {}", v.Error));
      dumpFile = restoredDump;
    }
  }
  ok("files", ts);

  // 3. Two renames: the current folder aside, the restored one into place.
  ts = std::chrono::steady_clock::now();
  logger_.Printf("[RESTORE] Step swap: {} set aside as {}", dir.string(), aside.filename().string());
  if (!writeSynced(stateFile, wasRunning ? "running\n" : "stopped\n"))
    return fail("swap", util::Errorf("writing {}", stateFile));
  {
    std::error_code ec;
    fs::rename(dir, aside, ec);
    if (ec) {
      ::unlink(stateFile.c_str());
      return fail("swap", renameError(dir, aside, ec));
    }
    setAside = true;
    syncDir(stacksDir.string());
    if (opts_.afterStep) opts_.afterStep("set-aside");
    fs::rename(restored, dir, ec);
    if (ec) return fail("swap", renameError(restored, dir, ec));
    swapped = true;
    syncDir(stacksDir.string());
  }
  if (auto st = stacks_.ScanStacks(); !st) logger_.Printf("[RESTORE] Stack scan failed: {}", st.error().text());
  ok("swap", ts);

  // 4. Start the restored stack.
  ts = std::chrono::steady_clock::now();
  logger_.Printf("[RESTORE] Step start: compose up -d for {}", name);
  if (auto st = compose({"up", "-d"}, ctx); !st) return fail("start", st.error());
  ok("start", ts);

  // 5. The database: a safety dump of what it holds now, then the snapshot's dump.
  if (!dumpFile.empty()) {
    ts = std::chrono::steady_clock::now();
    logger_.Printf("[RESTORE] Step database: loading {} into the {} database of {}",
                   fs::path(dumpFile).filename().string(), dumpType, name);
    auto t = waitForDB(ctx);
    if (!t) return fail("database", t.error());
    DumpResult safety = DumpOne(runner(), ctx, target.string(), logger_, t->db);
    if (safety.Error) return fail("database", util::Wrap(*safety.Error, "safety dump before the load"));
    safetyDump = safety.FilePath;
    loadBegun = true;
    if (auto st = load(*t, dumpFile, ctx); !st) return fail("database", st.error());
    out.DatabaseLoaded = true;
    ok("database", ts);
  }

  // 6. Wait for the stack to run.
  ts = std::chrono::steady_clock::now();
  logger_.Printf("[RESTORE] Step running: waiting for {} to run (at most {})", name,
                 util::FormatDuration(kRestoreRunningTimeout));
  {
    const auto deadline = std::chrono::steady_clock::now() + kRestoreRunningTimeout;
    std::string state;
    while (true) {
      (void)stacks_.RefreshStatus();
      auto s = stacks_.GetStack(name);
      state = s ? s->State : "missing";
      if (state == stacks::kStateRunning) break;
      if (ctx.Done()) return fail("running", util::Error("cancelled"));
      if (std::chrono::steady_clock::now() >= deadline)
        return fail("running", util::Errorf("stack is {} after {}", state, util::FormatDuration(kRestoreRunningTimeout)));
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }
  ok("running", ts);

  // 7. Done: the state file says so before the set-aside folder goes, so that a
  // crash from here on removes it rather than putting it back.
  ts = std::chrono::steady_clock::now();
  writeSynced(stateFile, "done\n");
  {
    std::error_code ec;
    fs::remove_all(aside, ec);
    if (ec) logger_.Printf("[RESTORE] Removing {} failed: {}", aside.string(), ec.message());
    ::unlink(stateFile.c_str());
    fs::remove_all(target, ec);
  }
  ok("cleanup", ts);
  out.Duration = std::chrono::steady_clock::now() - t0;
  logger_.Printf("[RESTORE] Stack {} restored from snapshot {} ({})", name, *canon, util::FormatDuration(out.Duration));
  return out;
}

std::vector<RecoveredRestore> RecoverInterruptedRestores(const std::string& stacksDirText, util::Logger& logger) {
  std::vector<RecoveredRestore> result;
  const fs::path stacksDir = trimSlash(stacksDirText);
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(stacksDir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    const fs::path p = stacksDir / n;
    if (n.starts_with(kRestoreTargetPrefix) && isDir(p)) {
      std::error_code rec;
      fs::remove_all(p, rec);
      logger.Printf("[RESTORE] Removed the leftover restore folder {}", n);
      continue;
    }
    if (!n.starts_with(kSetAsidePrefix) || !isDir(p)) continue;
    const std::string rest = n.substr(std::string_view(kSetAsidePrefix).size());
    const size_t dash = rest.rfind('-');
    if (dash == std::string::npos || dash == 0) continue;
    RecoveredRestore rr;
    rr.Name = rest.substr(0, dash);
    const fs::path dir = stacksDir / rr.Name;
    const std::string stateFile = p.string() + ".state";
    const std::string state(util::TrimSpace(readAll(stateFile)));
    if (state == "done") {
      fs::remove_all(p, ec);
      ::unlink(stateFile.c_str());
      logger.Printf("[RESTORE] The restore of {} had completed: removed the folder set aside ({})", rr.Name, n);
      continue;
    }
    rr.WasRunning = state == "running";
    if (isDir(dir)) {
      const fs::path away = stacksDir / (std::string(kRestoreTargetPrefix) + n.substr(1) + "-unfinished");
      std::error_code rec;
      fs::rename(dir, away, rec);
      if (rec) {
        logger.Printf("[RESTORE] Interrupted restore of {} found, but its restored folder cannot be moved: {} "
                      "(the previous folder stays at {})",
                      rr.Name, rec.message(), n);
        continue;
      }
      fs::remove_all(away, rec);
    }
    std::error_code rec;
    fs::rename(p, dir, rec);
    if (rec) {
      logger.Printf("[RESTORE] Interrupted restore of {} found, but the previous folder cannot be put back: {} "
                    "(it stays at {})",
                    rr.Name, rec.message(), n);
      continue;
    }
    syncDir(stacksDir.string());
    ::unlink(stateFile.c_str());
    rr.PutBack = true;
    logger.Printf("[RESTORE] Interrupted restore of {} found: the previous folder was put back from {}", rr.Name, n);
    result.push_back(rr);
  }
  return result;
}

}  // namespace norvak::backup
