/*
 * Rebuilds a server from a restic snapshot, in numbered steps that one Recovery object runs in
 * order. The opening checks, the choice of a snapshot and its listing can refuse the run; from
 * then on a problem is recorded as a failure and the remaining steps still go ahead. Each step
 * leaves its result in members that later ones read: the listing gives the stacks and dump
 * folders, restored apps give the deployed ones, and those give the started ones, whose databases
 * are loaded and whose state is awaited. Files are first restored into private folders beside
 * their destination and then renamed into place, so existing files there stay as they are. The
 * summary returned holds either the refusal or the lists of what came back and what failed.
 */
#include "backup/recover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backup/dbdump.h"
#include "backup/drill.h"
#include "backup/restic.h"
#include "stacks/manager.h"
#include "util/fs.h"
#include "util/gofmt.h"
#include "util/json.h"
#include "util/strings.h"

namespace norvak::backup {

namespace fs = std::filesystem;

namespace {

// The total printed in "Step n/8"; it has to agree with the numbers passed to step(). Listing the
// snapshot's contents has no number of its own.
constexpr int kSteps = 8;
// Begins the name of both private restore folders and of the scratch copy of the configuration;
// stampNow() supplies the part that varies.
constexpr const char* kRecoverTargetPrefix = ".recovering-";

// Uses lstat and not stat, so a symbolic link counts as present even when its target is gone; a
// name taken by such a link is therefore not treated as free.
bool present(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// The node types of a "restic ls --json" listing by path.
std::map<std::string, std::string> listingTypes(std::string_view out) {
  std::map<std::string, std::string> types;
  // Lines whose struct_type is not "node" are passed over, and so are nodes without a path. A
  // missing or non-string field reads as an empty string, so an odd line cannot throw here. If a
  // path came twice, the later line would win.
  util::ForEachJSONObjectLine(out, [&](const nlohmann::json& j) {
    auto text = [&](const char* key) {
      auto it = j.find(key);
      return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (text("struct_type") != "node") return;
    if (std::string p = text("path"); !p.empty()) types[p] = text("type");
  });
  return types;
}

// Where dir lies in the snapshot (see snapshotPathCandidates); empty when the
// listing holds no such directory.
std::string findDir(const std::map<std::string, std::string>& types, const std::string& dir) {
  if (dir.empty()) return "";
  // The candidates are tried in the order given, and the first one listed as a directory wins; a
  // file of the same name does not count. The returned string is the snapshot's spelling of the
  // path, which is what later restic commands need, not necessarily the spelling in dir.
  for (const auto& c : snapshotPathCandidates(dir)) {
    auto it = types.find(c);
    if (it != types.end() && it->second == "dir") return c;
  }
  return "";
}

// The type a dump file's name shows ("<stack>-<type>.sql"); empty when none.
std::string dumpType(const std::string& file, const std::vector<ManifestEntry>& manifest) {
  // The manifest is asked before the file name, so an entry with a known type decides even if the
  // name says something else. The name is the fallback when the manifest could not be read or does
  // not list the file.
  for (const auto& e : manifest)
    if (e.File == file && (e.Type == kPostgres || e.Type == kMariaDB)) return e.Type;
  for (const char* t : {kPostgres, kMariaDB})
    if (file.ends_with(fmt::format("-{}.sql", t))) return t;
  return "";
}

// Writes data to a new file (0600); an existing file is never replaced.
util::Status writeNewFile(const std::string& path, std::string_view data) {
  // O_EXCL makes creation fail if the path exists, even as a symbolic link, which closes the gap
  // between an earlier present() check and this call. The parent folder has to exist already.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return util::Fail(util::Errorf("creating {}: {}", path, util::SystemError(errno).text()));
  size_t off = 0;
  while (off < data.size()) {
    // A write may take fewer bytes than asked for, so off moves on by what was accepted: with
    // 10000 bytes and a first write of 4096, the next one starts at 4096 with 5904 left.
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved first because close and unlink can change it. The partial file is removed,
      // so a failed write leaves no truncated file behind and the name is free again.
      const int e = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return util::Fail(util::Errorf("writing {}: {}", path, util::SystemError(e).text()));
    }
    off += static_cast<size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  // Syncing the parent folder is what makes the new name itself last through a crash; syncing the
  // file covers its contents only.
  util::SyncDir(fs::path(path).parent_path().string());
  return {};
}

// Sleeps for d, but returns early when the context is stopped. Nothing ever notifies the condition
// variable and its predicate is constantly false, so only the stop token or the time limit ends
// the wait, and a spurious wake-up does not.
void pause(const util::Context& ctx, std::chrono::milliseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  cv.wait_for(lk, ctx.stop, d, [] { return false; });
}

// One recovery run: the repository's commands and the steps in order.
class Recovery {
 public:
  // Keeps references to cfg, logger and ctx, so all three must outlive the object. The repository
  // address is redacted before it goes into the summary, because out_.Repository is also printed
  // in log lines and errors.
  Recovery(const config::Config& cfg, std::string wanted, util::Logger& logger, RecoverOptions opts,
           const util::Context& ctx)
      : wanted_(std::move(wanted)), cfg_(cfg), logger_(logger), opts_(std::move(opts)), ctx_(ctx), local_(cfg, logger) {
    if (!opts_.runner) opts_.runner = util::DefaultRunner();
    remote_ = !cfg_.Backup.Remote.Repo.empty();
    out_.Repository = remote_ ? RedactRepoAddress(cfg_.Backup.Remote.Repo) : cfg_.Backup.ResticRepo;
  }

  RecoverSummary Run() {
    const auto t0 = std::chrono::steady_clock::now();
    // The chain stops at the first check that returns false, and each of them has set the refusal
    // by then. The order matters: check() fills the global arguments and environment that a remote
    // restic command uses, and pickSnapshot() sets the id that listSnapshot() lists.
    if (check() && pickSnapshot() && listSnapshot()) {
      // These steps return nothing, so a failure in one does not stop the next; each one finds out
      // from the members whether it has work to do. cleanup() is reached after a cancellation too.
      configuration();
      stacksFolder();
      dumps();
      startStacks();
      databases();
      waitRunning();
      cleanup();
    }
    out_.Duration = std::chrono::steady_clock::now() - t0;
    summary();
    // Moves the summary out of the object, so a Recovery is good for a single run, and summary()
    // has to log before this.
    return std::move(out_);
  }

 private:
  void step(int n, const std::string& what) {
    logger_.Printf("[RECOVER] Step {}/{}: {}", n, kSteps, what);
  }
  // Ends the run before recovery proper begins; it returns false so that a check can write "return
  // refuse(...)" and break the chain in Run().
  bool refuse(util::Error e) {
    out_.Refusal = std::move(e);
    return false;
  }
  // Records a problem without stopping anything. Callers decide whether to skip one app, one dump
  // or the rest of their step.
  void fail(const std::string& what, const std::string& reason) {
    logger_.Printf("[RECOVER] Failed: {}: {}", what, reason);
    out_.Failures.push_back({what, reason});
  }
  // Adds one failure per run, however many steps notice the cancellation. If the step "start" is
  // the first to see it, the summary gets "start: cancelled", and the database and running steps
  // then return without adding more.
  bool cancelled(const std::string& what) {
    if (!ctx_.Done()) return false;
    if (!cancelled_) fail(what, "cancelled");
    cancelled_ = true;
    return true;
  }

  // The secrets of the repository address written as "***".
  std::string scrub(std::string text) const {
    if (!remote_) return text;
    const std::string& repo = cfg_.Backup.Remote.Repo;
    const std::string redacted = RedactRepoAddress(repo);
    // An address that redaction leaves unchanged holds nothing to hide, so the text can go out as
    // it is. The code below relies on this, since it looks for a password in the address.
    if (redacted == repo) return text;
    // The search resumes behind the inserted text, so the replacement is never scanned again and
    // the loop ends even if the redacted form were to contain the original.
    for (size_t p = text.find(repo); p != std::string::npos; p = text.find(repo, p + redacted.size()))
      text.replace(p, repo.size(), redacted);
    // The password alone, as some programs quote it.
    const size_t scheme = repo.find("://");
    if (scheme == std::string::npos) return text;
    const size_t start = scheme + 3;
    // Looks for the last '@' ahead of the first '/' after the scheme, so an '@' in the
    // repository's path is not taken for the end of the credentials.
    const size_t at = repo.rfind('@', std::min(repo.find('/', start), repo.size()) - 1);
    const size_t colon = repo.find(':', start);
    // The difference counts the colon, so the password needs at least four characters: in
    // "user:abcd@host" the colon is at 4 and the '@' at 9, and 9 - 4 = 5 passes. Replacing a very
    // short string throughout the text would garble unrelated words.
    if (colon < at && at - colon > 4) {
      const std::string pw = repo.substr(colon + 1, at - colon - 1);
      for (size_t p = text.find(pw); p != std::string::npos; p = text.find(pw, p + 3)) text.replace(p, pw.size(), "***");
    }
    return text;
  }

  // A restic command on the repository; the reading ones take no lock, so that a
  // write-protected remote can be recovered from.
  util::ProcessResult restic(std::vector<std::string> args, std::chrono::milliseconds limit) {
    // Each command gets its own time limit on top of the run's context, so cancelling the run
    // reaches a command in progress as well.
    util::Context c = ctx_.WithTimeout(limit);
    util::Command cmd;
    if (remote_) {
      // The option goes right behind the subcommand: {"snapshots", "--json"} becomes {"snapshots",
      // "--no-lock", "--json"}. args must not be empty, as its first element is read here.
      if (readsOnly(args.front())) args.insert(args.begin() + 1, "--no-lock");
      cmd = RemoteCommand(cfg_, opts_.program, global_, env_, c, args);
    } else {
      cmd = local_.command(c, args);
      // Set after the command is built, so that opts_.program applies to a local repository just
      // as it does to a remote one.
      cmd.program = opts_.program;
    }
    return opts_.runner->Run(cmd);
  }
  // Scrubs the whole message, because restic's own output may quote the repository address. Build
  // every failure text from a restic result through this method.
  std::string reason(const util::ProcessResult& r) const {
    return scrub(fmt::format("{} — {}", r.failureText(), resticReason(r)));
  }

  // 1. Nothing to overwrite, and the key to the repository at hand.
  bool check() {
    step(1, fmt::format("checking {} and the repository's key", cfg_.Paths.StacksDir));
    // Missing and empty are both fine; a path that cannot be examined or is no directory gives an
    // error, which is reported apart from the "not empty" conflict.
    auto empty = dirEmptyOrMissing(cfg_.Paths.StacksDir);
    if (!empty) return refuse(util::Wrap(empty.error(), "stacks directory"));
    if (!*empty)
      return refuse(util::Errorf(util::ErrorKind::Conflict,
                                 "stacks directory {} is not empty: a recovery fills an empty one only",
                                 cfg_.Paths.StacksDir));
    // Which password file is required follows from remote_: a configured remote repository takes
    // precedence over the local one throughout the run. Only its existence is tested here; a wrong
    // password shows up when restic first runs.
    const std::string& pw = remote_ ? cfg_.Backup.Remote.PasswordFile : cfg_.Backup.ResticPasswordFile;
    if (!present(pw))
      return refuse(util::Errorf(util::ErrorKind::InvalidInput,
                                 "{}password file {} is missing: put the recovery key's password there",
                                 remote_ ? "remote " : "", pw));
    if (remote_) {
      auto g = RemoteGlobalArgs(cfg_.Backup.Remote);
      if (!g) return refuse(util::Wrap(g.error(), "remote settings"));
      global_ = std::move(*g);
      // The environment file is optional, but once it is configured, failing to read it refuses
      // the run.
      if (!cfg_.Backup.Remote.EnvFile.empty()) {
        auto e = ReadEnvFile(cfg_.Backup.Remote.EnvFile);
        if (!e) return refuse(e.error());
        env_ = std::move(*e);
      }
    }
    return true;
  }

  // 2. The newest snapshot, or the one asked for.
  bool pickSnapshot() {
    step(2, fmt::format("listing the snapshots in {}", out_.Repository));
    // The id is validated before restic runs. What later commands receive is the id from the
    // repository's own listing, not this input.
    if (!wanted_.empty() && !validSnapshotID(wanted_))
      return refuse(util::Error("invalid snapshot id", util::ErrorKind::InvalidInput));
    auto r = restic({"snapshots", "--json"}, kRemoteProbeTimeout);
    if (!r.ok()) {
      // Both streams are searched, whichever of them carries the ssh message. This case gets its
      // own text naming the known hosts file, which is where the mismatch has to be resolved.
      const std::string out = r.out + r.err;
      if (out.find("Host key verification failed") != std::string::npos)
        return refuse(util::Errorf("remote host key refused: the server's key does not match {} "
                                   "(Host key verification failed)",
                                   cfg_.Backup.Remote.KnownHostsFile));
      return refuse(util::Errorf("listing snapshots in {}: {}", out_.Repository, reason(r)));
    }
    auto list = parseSnapshots(r.out);
    if (!list) return refuse(list.error());
    if (list->empty()) return refuse(util::Errorf(util::ErrorKind::NotFound, "no snapshot in {}", out_.Repository));
    const SnapshotInfo* pick = nullptr;
    if (wanted_.empty()) {
      pick = &list->back();  // restic lists the oldest first
    } else {
      // Accepts the short id exactly or any beginning of the full one. The loop does not stop at a
      // match, so if several snapshots share the prefix, the last in the list is taken.
      for (const auto& s : *list)
        if (s.ID == wanted_ || (!s.FullID.empty() && s.FullID.starts_with(wanted_))) pick = &s;
      if (!pick) return refuse(util::Errorf(util::ErrorKind::NotFound, "snapshot not found: {}", wanted_));
    }
    snap_ = *pick;
    // The full id goes to restic when there is one, since a short one might fit more than one
    // snapshot; the summary and the log keep the short form.
    id_ = snap_.FullID.empty() ? snap_.ID : snap_.FullID;
    out_.SnapshotID = snap_.ID;
    logger_.Printf("[RECOVER] Snapshot {} of {} ({} in the repository): {}", snap_.ID,
                   util::FormatRFC3339Local(snap_.Time), list->size(), fmt::join(snap_.Paths, ", "));
    return true;
  }

  // What the snapshot holds; nothing has changed yet.
  bool listSnapshot() {
    auto r = restic({"ls", "--json", id_}, kResticRestoreTimeout);
    if (!r.ok()) return refuse(util::Errorf("restic ls failed: {}", reason(r)));
    // The types are read from r.out before it is moved into ls_; swapping the two lines would
    // parse an emptied string. The raw listing is kept because the configuration and stack
    // searches parse it again.
    types_ = listingTypes(r.out);
    ls_ = std::move(r.out);
    return true;
  }

  // 3. The configuration file, where it was (or beside an existing one), and the
  //    folders it names, to find the stacks and dumps in the snapshot.
  void configuration() {
    const std::string path = snapshotConfigPath(ls_, snap_.Paths);
    step(3, path.empty() ? std::string("the snapshot holds no configuration file")
                         : fmt::format("restoring the configuration {}", path));
    std::string oldStacks, oldDumps;
    if (!path.empty()) {
      // The original path is tried first, then the same path with kRecoveredConfigSuffix. If both
      // are taken, dest becomes empty and nothing is written there, but the snapshot's
      // configuration is still read for its folders.
      std::string dest = path;
      if (present(dest)) dest = path + kRecoveredConfigSuffix;
      if (present(dest)) {
        logger_.Printf("[RECOVER] {} and {} exist already: the snapshot's configuration is not written", path, dest);
        dest = "";
      }
      auto r = restic({"dump", id_, path}, kResticRestoreTimeout);
      if (!r.ok()) {
        fail("configuration", "restic dump failed: " + reason(r));
      } else {
        if (!dest.empty()) {
          util::Status st = util::MkdirAll(fs::path(dest).parent_path().string(), 0700);
          if (st) st = writeNewFile(dest, r.out);
          if (!st) fail("configuration", st.error().text());
          else {
            out_.ConfigWritten = dest;
            logger_.Printf("[RECOVER] Configuration written to {}", dest);
          }
        }
        // The folders of the old machine, read as the controller reads its file.
        const std::string scratch = (fs::path(cfg_.Paths.StacksDir).parent_path() /
                                     (std::string(kRecoverTargetPrefix) + "config-" + stampNow() + ".yaml"))
                                        .string();
        // config::Load wants a file, so when no configuration was written a scratch copy is made
        // in the parent of the stacks directory and deleted straight after loading. The result of
        // writing it can be ignored: if it failed, the load fails too and the folders of the
        // current configuration are used.
        const std::string readFrom = out_.ConfigWritten.empty() ? scratch : out_.ConfigWritten;
        if (readFrom == scratch) (void)writeNewFile(scratch, r.out);
        auto old = config::Load(readFrom);
        if (readFrom == scratch) ::unlink(scratch.c_str());
        std::fill(r.out.begin(), r.out.end(), '\0');
        if (old) {
          oldStacks = old->Paths.StacksDir;
          oldDumps = old->Paths.DBDumpDir;
        } else {
          logger_.Printf("[RECOVER] The snapshot's configuration does not load ({}): its folders are taken "
                         "to be this configuration's",
                         old.error().text());
        }
      }
    }
    // The old machine's folders come first, the current configuration's second. If the old one had
    // /srv/stacks and this one has /opt/stacks, the snapshot lists /srv/stacks: it is found here,
    // and its apps are later moved into /opt/stacks. Both results stay empty if neither path is in
    // the snapshot.
    snapStacks_ = findDir(types_, oldStacks);
    if (snapStacks_.empty()) snapStacks_ = findDir(types_, cfg_.Paths.StacksDir);
    snapDumps_ = findDir(types_, oldDumps);
    if (snapDumps_.empty()) snapDumps_ = findDir(types_, cfg_.Paths.DBDumpDir);
  }

  // 4. Every stack folder of the snapshot into the (empty) stacks directory.
  void stacksFolder() {
    if (cancelled("stacks folder")) return;
    if (snapStacks_.empty()) {
      step(4, "restoring the stacks folder");
      fail("stacks folder", "the snapshot holds no stacks folder");
      return;
    }
    std::vector<ManifestEntry> manifest;
    // The manifest is a help and not a requirement: if it is absent or cannot be read, the list
    // stays empty and dumpType() goes by the file names.
    if (!snapDumps_.empty() && types_.count(snapDumps_ + "/" + kManifestFile)) {
      auto r = restic({"dump", id_, snapDumps_ + "/" + kManifestFile}, std::chrono::minutes(2));
      if (r.ok()) manifest = parseManifest(r.out);
    }
    manifest_ = manifest;
    stacks_ = parseSnapshotStacks(ls_, snapStacks_, snapDumps_.empty() ? "/nonexistent-dump-dir" : snapDumps_,
                                  manifest);
    step(4, fmt::format("restoring {} app(s) from {} into {}", stacks_.size(), snapStacks_, cfg_.Paths.StacksDir));
    const std::string dir = trimSlash(cfg_.Paths.StacksDir);
    if (auto st = util::MkdirAll(dir, 0755); !st) return fail("stacks folder", st.error().text());
    const auto landed = restoreInto("stacks folder", dir, snapStacks_, stacksTarget_);
    if (!landed) return;
    const fs::path& restored = *landed;
    std::error_code ec;
    for (const auto& s : stacks_) {
      const fs::path from = restored / s.Name, to = fs::path(dir) / s.Name;
      // The directory was empty at the start, but something may have appeared since. The test is
      // needed because rename would replace an existing empty directory without an error.
      if (present(to)) {
        fail(s.Name, to.string() + " exists already; left as it is");
        continue;
      }
      fs::rename(from, to, ec);
      if (ec) {
        fail(s.Name, fmt::format("rename {} {}: {}", from.string(), to.string(), ec.message()));
        continue;
      }
      // Only apps that were really moved get on this list, and startStacks() works from it, so an
      // app that failed above is neither started nor loaded.
      out_.AppsRestored.push_back(s.Name);
    }
    util::SyncDir(dir);
    logger_.Printf("[RECOVER] Apps restored: {}", out_.AppsRestored.empty() ? "none" : fmt::format("{}", fmt::join(out_.AppsRestored, ", ")));
  }

  // Restores the snapshot's folder `from` into a new private folder inside dir
  // (kept in target for the clean-up) and returns where its contents landed;
  // nothing after a failure, recorded under what.
  std::optional<fs::path> restoreInto(const std::string& what, const std::string& dir, const std::string& from,
                                      fs::path& target) {
    // The folder lies inside the destination so that the later moves stay on one file system,
    // where a rename needs no copying. target is set before anything can fail, so cleanup() also
    // removes what a broken restore left behind.
    target = fs::path(dir) / (kRecoverTargetPrefix + stampNow());
    std::error_code ec;
    fs::create_directory(target, ec);
    if (ec) {
      fail(what, fmt::format("mkdir {}: {}", target.string(), ec.message()));
      return std::nullopt;
    }
    ::chmod(target.c_str(), 0700);
    auto r = restic({"restore", id_, "--target", target.string(), "--include", from}, kResticRestoreTimeout);
    if (!r.ok()) {
      fail(what, "restic restore failed: " + reason(r));
      return std::nullopt;
    }
    // restic recreates the full path below its target: /opt/stacks lands in target/opt/stacks.
    // relative_path() drops the leading slash, as joining an absolute path with "/" would discard
    // target.
    return target / fs::path(from).relative_path();
  }

  // 5. The dump folder's files beside any that are there already.
  void dumps() {
    if (cancelled("dumps")) return;
    if (snapDumps_.empty()) {
      step(5, "the snapshot holds no database dumps");
      return;
    }
    step(5, fmt::format("restoring the database dumps from {} into {}", snapDumps_, cfg_.Paths.DBDumpDir));
    const std::string dir = trimSlash(cfg_.Paths.DBDumpDir);
    if (auto st = util::MkdirAll(dir, 0700); !st) return fail("dumps", st.error().text());
    const auto landed = restoreInto("dumps", dir, snapDumps_, dumpsTarget_);
    if (!landed) return;
    const fs::path& restored = *landed;
    std::error_code ec;
    int moved = 0, kept = 0;
    for (auto it = fs::directory_iterator(restored, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // Takes only regular files that end in .sql, plus the manifest; whatever else the folder
      // held goes away with the private folder.
      if (!it->is_regular_file() || !(name.ends_with(".sql") || name == kManifestFile)) continue;
      const fs::path to = fs::path(dir) / name;
      // Points at the copy in the private folder until the move succeeds. If the destination is
      // taken or the rename fails, the database is still loaded from the snapshot's copy and not
      // from an older file of the same name.
      dumpPath_[name] = it->path().string();
      if (present(to)) {
        ++kept;
        logger_.Printf("[RECOVER] {} exists already: left as it is, the snapshot's copy is loaded", to.string());
        continue;
      }
      std::error_code rec;
      fs::rename(it->path(), to, rec);
      if (rec) {
        fail("dumps", fmt::format("rename {} {}: {}", it->path().string(), to.string(), rec.message()));
        continue;
      }
      dumpPath_[name] = to.string();
      ++moved;
    }
    util::SyncDir(dir);
    logger_.Printf("[RECOVER] Dump files restored: {} ({} left as they were)", moved, kept);
  }

  // 6. Every deployed stack up.
  void startStacks() {
    if (cancelled("start")) return;
    step(6, "starting the deployed apps");
    for (const auto& n : out_.AppsRestored) {
      auto app = stacks::LoadAppConfig((fs::path(cfg_.Paths.StacksDir) / n).string());
      if (app && app->Deployed) deployed_.insert(n);
      else logger_.Printf("[RECOVER] {} was not deployed: left stopped", n);
    }
    // With nothing deployed no manager is created, and mgr_ stays null; waitRunning() tests for
    // that.
    if (deployed_.empty()) return;
    auto mgr = stacks::Manager::NewManager(cfg_, logger_, opts_.runner);
    if (!mgr) {
      for (const auto& n : deployed_) fail(n, "not started: " + mgr.error().text());
      return;
    }
    mgr_ = std::move(*mgr);
    if (auto st = mgr_->ScanStacks(); !st) logger_.Printf("[RECOVER] Stack scan: {}", st.error().text());
    for (const auto& n : deployed_) {
      // Checked before each app, so a cancellation leaves the remaining ones unstarted.
      if (cancelled("start")) return;
      if (!mgr_->GetStack(n)) {
        fail(n, "not registered after the scan");
        continue;
      }
      logger_.Printf("[RECOVER] Starting {}", n);
      if (auto st = mgr_->StartStack(n); !st) {
        fail(n, st.error().text());
        continue;
      }
      // Membership here is the condition for loading an app's databases and for waiting on it; an
      // app that failed to start has its failure recorded above and is not waited for.
      started_.insert(n);
    }
  }

  // 7. Each database from its dump, in one transaction.
  void databases() {
    if (cancelled("databases")) return;
    int count = 0;
    // Counts every dump of the restored snapshot's stacks, including those skipped below, so the
    // number can exceed the databases loaded in the end.
    for (const auto& s : stacks_) count += static_cast<int>(s.DumpFiles.size());
    step(7, fmt::format("loading {} database dump(s)", count));
    RestoreOptions ropts;
    ropts.dbReadyTimeout = opts_.dbReadyTimeout;
    ropts.pollInterval = opts_.pollInterval;
    // Fresh volumes on a new machine: the database sets itself up first.
    ropts.waitHealthy = true;
    for (const auto& s : stacks_) {
      std::set<std::string> loadedTypes;
      for (const auto& f : s.DumpFiles) {
        if (cancelled("databases")) return;
        const std::string type = dumpType(f, manifest_);
        const std::string what = fmt::format("{} ({})", s.Name, type.empty() ? f : type);
        // An app that was not deployed is an expected case and is only logged. A deployed app that
        // did not start is a failure, because its data is then missing.
        if (!deployed_.count(s.Name)) {
          logger_.Printf("[RECOVER] {} is not loaded: {} was not deployed (the dump stays in the dump folder)", f,
                         s.Name);
          continue;
        }
        if (!started_.count(s.Name)) {
          fail(what, "database not loaded: the app did not start");
          continue;
        }
        auto p = dumpPath_.find(f);
        if (p == dumpPath_.end()) {
          fail(what, fmt::format("database not loaded: {} was not restored", f));
          continue;
        }
        // At most one dump of each type is loaded per app: of two PostgreSQL dumps the second is
        // reported as a failure and not loaded over the first. The set is new for each app.
        if (!loadedTypes.insert(type).second) {
          fail(what, fmt::format("{} not loaded: one {} database of an app is loaded, and {} had one", f, type,
                                 s.Name));
          continue;
        }
        const std::string& file = p->second;
        // Validation and the completion check come before waiting for the database, so an unusable
        // or cut-off dump is turned down without touching the database.
        auto v = ValidateDump(file, type);
        if (!v.Valid) {
          fail(what, "the dump in the snapshot is not usable: " + v.Error);
          continue;
        }
        if (!dumpComplete(file, type)) {
          fail(what, "the dump in the snapshot is incomplete: its completion line is missing");
          continue;
        }
        logger_.Printf("[RECOVER] Loading {} into the {} database of {}", f, type, s.Name);
        // A started container may not accept connections yet. The wait also returns the database
        // and password that LoadDump() needs.
        auto t = waitForDatabase(*opts_.runner, s.Name, type, ropts, logger_, ctx_);
        if (!t) {
          fail(what, t.error().text());
          continue;
        }
        if (auto st = LoadDump(*opts_.runner, t->db, t->password, file, ctx_); !st) {
          fail(what, st.error().text());
          continue;
        }
        out_.DatabasesLoaded.push_back(what);
        logger_.Printf("[RECOVER] Database of {} loaded from {}", s.Name, f);
      }
    }
  }

  // 8. Every started stack running.
  void waitRunning() {
    if (cancelled("running")) return;
    step(8, fmt::format("waiting for {} app(s) to run (at most {})", started_.size(),
                        util::FormatDuration(opts_.runningTimeout)));
    if (!mgr_) return;
    const auto deadline = std::chrono::steady_clock::now() + opts_.runningTimeout;
    std::set<std::string> waiting = started_;
    std::map<std::string, std::string> last;
    // Each round refreshes the states before looking at the clock, so every app is checked at
    // least once, and once more after the last pause. With a limit of 10 s and an interval of 4 s,
    // and quick refreshes, the checks fall at about 0, 4, 8 and 12 s.
    while (!waiting.empty()) {
      (void)mgr_->RefreshStatus();
      for (auto it = waiting.begin(); it != waiting.end();) {
        auto s = mgr_->GetStack(*it);
        last[*it] = s ? s->State : "missing";
        if (last[*it] == stacks::kStateRunning) {
          out_.AppsRunning.push_back(*it);
          // erase returns the next iterator, which is why the loop header does not advance; an app
          // that has been seen running is not checked again.
          it = waiting.erase(it);
        } else {
          ++it;
        }
      }
      if (waiting.empty() || std::chrono::steady_clock::now() >= deadline || ctx_.Done()) break;
      pause(ctx_, opts_.pollInterval);
    }
    // What is left gets one failure per app, with the last state seen, so the summary shows
    // whether it was missing or in some other state.
    for (const auto& n : waiting)
      fail(n, ctx_.Done() ? "cancelled" : fmt::format("not running after {}: {}", util::FormatDuration(opts_.runningTimeout), last[n]));
    // Apps are added in the order they come up, which differs between runs; sorting gives a stable
    // list.
    std::sort(out_.AppsRunning.begin(), out_.AppsRunning.end());
  }

  // Must run after databases(), since dumpPath_ may still point into the private dump folder.
  // Errors are ignored: a leftover folder does not alter the outcome of the recovery.
  void cleanup() {
    std::error_code ec;
    if (!stacksTarget_.empty()) fs::remove_all(stacksTarget_, ec);
    if (!dumpsTarget_.empty()) fs::remove_all(dumpsTarget_, ec);
  }

  void summary() {
    // A refused run has no lists worth printing, so the refusal is the only line.
    if (out_.Refusal) {
      logger_.Printf("[RECOVER] Refused: {}", out_.Refusal->text());
      return;
    }
    logger_.Printf("[RECOVER] Summary: snapshot {}, {} app(s) restored, {} running, {} database(s) loaded, "
                   "{} failure(s) ({})",
                   out_.SnapshotID, out_.AppsRestored.size(), out_.AppsRunning.size(), out_.DatabasesLoaded.size(),
                   out_.Failures.size(), util::FormatDuration(std::chrono::round<std::chrono::milliseconds>(out_.Duration)));
    if (!out_.AppsRestored.empty()) logger_.Printf("[RECOVER] Apps restored: {}", fmt::join(out_.AppsRestored, ", "));
    if (!out_.DatabasesLoaded.empty())
      logger_.Printf("[RECOVER] Databases loaded: {}", fmt::join(out_.DatabasesLoaded, ", "));
    if (!out_.ConfigWritten.empty()) logger_.Printf("[RECOVER] Configuration: {}", out_.ConfigWritten);
    for (const auto& f : out_.Failures) logger_.Printf("[RECOVER] Failure: {}: {}", f.What, f.Reason);
    logger_.Line(out_.ok() ? "[RECOVER] Recovery complete: every app came back"
                           : "[RECOVER] Recovery incomplete: see the failures above");
  }

  const std::string wanted_;
  // A reference to the caller's configuration; the snapshot's configuration is loaded separately
  // and used only to find folders in the snapshot.
  const config::Config& cfg_;
  util::Logger& logger_;
  RecoverOptions opts_;
  const util::Context& ctx_;
  ResticManager local_;
  bool remote_ = false;
  bool cancelled_ = false;
  std::vector<std::string> global_, env_;
  RecoverSummary out_;
  SnapshotInfo snap_;
  std::string id_, ls_;
  std::map<std::string, std::string> types_;
  std::string snapStacks_, snapDumps_;
  std::vector<ManifestEntry> manifest_;
  std::vector<SnapshotStack> stacks_;
  fs::path stacksTarget_, dumpsTarget_;
  std::map<std::string, std::string> dumpPath_;  // dump file name → where it lies now
  // Declared after opts_, so it is destroyed before the runner it was created with.
  std::unique_ptr<stacks::Manager> mgr_;
  std::set<std::string> deployed_, started_;
};

}  // namespace

// symlink_status does not follow links, so a symbolic link to a directory is an error here, and a
// dangling link does not pass as missing. A single entry of any kind, hidden files included, makes
// the directory non-empty.
util::Result<bool> dirEmptyOrMissing(const std::string& dir) {
  std::error_code ec;
  auto st = fs::symlink_status(dir, ec);
  if (ec || st.type() == fs::file_type::not_found) {
    if (st.type() == fs::file_type::not_found) return true;
    return util::Fail(util::Errorf("{}: {}", dir, ec.message()));
  }
  if (st.type() != fs::file_type::directory) return util::Fail(util::Errorf("{} is not a directory", dir));
  fs::directory_iterator it(dir, ec);
  if (ec) return util::Fail(util::Errorf("reading {}: {}", dir, ec.message()));
  return it == fs::directory_iterator();
}

// The configuration is recognised as the first backed-up path that the listing shows as a file:
// with paths /opt/stacks and /etc/app.yaml, the first is a directory and is skipped, and the
// second is returned. Empty when no path is a file.
std::string snapshotConfigPath(std::string_view lsOut, const std::vector<std::string>& snapshotPaths) {
  const auto types = listingTypes(lsOut);
  for (const auto& p : snapshotPaths) {
    auto it = types.find(trimSlash(p));
    if (it != types.end() && it->second == "file") return it->first;
  }
  return "";
}

// Does not report problems through an error return: the caller has to look at the summary's
// Refusal and Failures. The call blocks until the run ends or ctx is cancelled.
RecoverSummary RecoverServer(const config::Config& cfg, const std::string& snapshotID, util::Logger& logger,
                             RecoverOptions opts, const util::Context& ctx) {
  return Recovery(cfg, snapshotID, logger, std::move(opts), ctx).Run();
}

}  // namespace norvak::backup
