// The stack registry: construction, scanning, status refresh and readers.

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <unordered_set>

#include <fmt/format.h>

#include "stacks/manager.h"
#include "engine/engine.h"
#include "util/fs.h"
#include "util/gofmt.h"
#include "util/rfc3339.h"
#include "util/strings.h"

namespace norvak::stacks {

namespace {

namespace fs = std::filesystem;

// The directory's entries that are directories themselves (links not followed).
util::Result<std::vector<std::string>> listDirs(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return util::Fail(util::Error("open " + dir + ": " + util::SystemError(ec.value()).text()));
  std::vector<std::string> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // The entry's own error code keeps a failed look at one entry apart from a failure of the
    // walk: that entry is skipped and the listing goes on.
    std::error_code sec;
    if (it->symlink_status(sec).type() == fs::file_type::directory)
      out.push_back(it->path().filename().string());
  }
  // A failed advance also turns the iterator into the end iterator, so the error has to be looked
  // at after the loop. Without this a partial listing would pass for a full one, and ScanStacks
  // would drop the stacks it did not reach.
  if (ec) return util::Fail(util::Error("readdirent " + dir + ": " + util::SystemError(ec.value()).text()));
  std::sort(out.begin(), out.end());
  return out;
}

// Existence test in Go's terms: only "no such file" counts as absent.
bool existsOrUnknown(const std::string& path) {
  struct stat st {};
  // A permission error on a compose file therefore keeps its stack registered instead of letting a
  // scan drop it.
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace

// cfg and logger are kept as references, so both must outlive the manager.
Manager::Manager(const config::Config& cfg, util::Logger& logger,
                 std::shared_ptr<util::Runner> runner, std::string composeCmd)
    : cfg_(cfg), logger_(logger), runner_(std::move(runner)), composeCmd_(std::move(composeCmd)) {}

Manager::~Manager() { Stop(); }

// The command is settled before the directory is created, so a host without compose is left
// untouched. The registry starts empty; ScanStacks fills it.
util::Result<std::unique_ptr<Manager>> Manager::NewManager(const config::Config& cfg,
                                                           util::Logger& logger,
                                                           std::shared_ptr<util::Runner> runner) {
  if (!runner) runner = util::DefaultRunner();
  std::string cmd = cfg.Stacks.ComposeCommand;
  if (cmd.empty()) cmd = engine::DetectCompose(*runner);
  if (cmd.empty())
    return util::Fail(
        util::Error("docker compose not found (tried 'docker compose' and 'docker-compose')"));
  logger.Printf("[INFO] Using compose command: {}", cmd);
  auto st = util::MkdirAll(cfg.Paths.StacksDir, 0755);
  if (!st) return util::Fail(util::Wrap(st.error(), "creating stacks directory {}", cfg.Paths.StacksDir));
  return std::unique_ptr<Manager>(new Manager(cfg, logger, std::move(runner), std::move(cmd)));
}

// An empty list and nullopt mean different things to the callers: nullopt leaves the orphan flags
// alone, while an empty list makes every deployed, unprotected stack an orphan.
std::optional<std::vector<std::string>> Manager::getCatalogTemplateSlugs() {
  const std::string dir = (fs::path(cfg_.Paths.DataDir) / "catalog-cache" / "templates").string();
  auto dirs = listDirs(dir);
  if (!dirs) {
    logger_.Printf("[WARN] Cannot read catalog cache for orphan detection: {}", dirs.error().text());
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (const auto& d : *dirs) {
    struct stat st {};
    if (::stat((fs::path(dir) / d / "docker-compose.yml").c_str(), &st) == 0) out.push_back(d);
  }
  return out;
}

// Any failed stat gives the default stamp, so two looks at a missing file compare equal and cause
// no new read. Device and inode reveal a file replaced by a rename; the change time reveals a
// rewrite that put the old modification time back.
Manager::FileStamp Manager::stampOf(const std::string& path) {
  struct stat st {};
  FileStamp f;
  if (::stat(path.c_str(), &st) != 0) return f;
  f.exists = true;
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  f.size = static_cast<uint64_t>(st.st_size);
  // Clamped to the clock's years: a file touched to 2400 must not overflow the count.
  f.mtimeNs = std::chrono::nanoseconds(util::FileTime(st.st_mtim).time_since_epoch()).count();
  f.ctimeNs = std::chrono::nanoseconds(util::FileTime(st.st_ctim).time_since_epoch()).count();
  return f;
}

namespace {

// The wall clock is used because file times are compared with it. 5 s and 7 ns give 5000000007.
int64_t realNowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// File times advance in clock ticks (a few milliseconds), so a second change within
// the tick of the one that was read would leave the stamp as it was. A file changed
// this recently before it was read is therefore read again at the next scan.
constexpr int64_t kRacyNs = 100'000'000;

}  // namespace

// The returned reference points into fileCache_. Later insertions into an unordered_map do not
// move its elements, which lets ScanStacks keep pointers to several entries while it reads more
// stacks; erasing an entry would end its pointer.
Manager::CachedFiles& Manager::readStackFilesLocked(const std::string& name,
                                                          const std::string& dir) {
  // The stamp is taken before the read: a file rewritten in between is read again
  // at the next scan, never kept with the new content under an old stamp.
  const int64_t now = realNowNs();
  const FileStamp metaStamp = stampOf((fs::path(dir) / ".norvak.yml").string());
  const FileStamp appStamp = stampOf((fs::path(dir) / "app.yaml").string());
  auto racy = [now](const FileStamp& f) {
    // A file changed 50 ms before now is racy, one changed 200 ms before is not. A time in the
    // future gives a negative difference and so counts as racy until the clock has passed it.
    return f.exists && now - std::max(f.mtimeNs, f.ctimeNs) < kRacyNs;
  };
  auto [it, inserted] = fileCache_.try_emplace(name);
  CachedFiles& c = it->second;
  // A new entry needs the inserted test: its default stamp equals that of a missing file, and the
  // defaults that loadMetadata gives would otherwise not be filled in.
  if (inserted || c.metaAgain || c.metaStamp != metaStamp) {
    bool broken = false;
    c.meta = loadMetadata(dir, &broken);
    c.metaUnapplied = true;
    fileReads_.fetch_add(1);
    c.metaStamp = metaStamp;
    // A file that does not parse is read (and reported) again at every scan.
    c.metaAgain = broken || racy(metaStamp);
  }
  if (inserted || c.appAgain || c.appStamp != appStamp) {
    auto app = LoadAppConfig(dir);
    fileReads_.fetch_add(1);
    // A new read puts a new object in place and does not change the old one, so whoever still
    // holds the earlier pointer keeps a consistent record.
    c.appConfig = app ? std::make_shared<const AppConfig>(std::move(*app)) : nullptr;
    c.appStamp = appStamp;
    // Unlike broken metadata, a broken "app.yaml" is not read again for that reason alone; it
    // stays null until its stamp changes.
    c.appAgain = racy(appStamp);
  }
  return c;
}

util::Result<Manager::ContainersByProject> Manager::listContainersByProject() {
  auto rows = engine::ListContainers(*runner_);
  if (!rows) return util::Fail(util::Wrap(rows.error(), "docker ps"));
  ContainersByProject byProject;
  for (auto& row : *rows) {
    if (row.Project.empty()) continue;  // not started by compose
    ContainerInfo c;
    c.Name = std::move(row.Name);
    c.Image = std::move(row.Image);
    // This reads row.Status, which the next line moves away, so the two lines must keep their
    // order.
    c.State = resolveContainerState(row.State, row.Status);
    c.Status = std::move(row.Status);
    // applyStatusLocked looks these keys up by stack name, so containers are matched to a stack
    // when their project name equals its folder name.
    byProject[row.Project].push_back(std::move(c));
  }
  return byProject;
}

util::Status Manager::ScanStacks() {
  std::vector<StatusObservation> observed;
  // Held to the end, including the observer call, so the observer must not start a scan or a
  // status refresh itself. The order of locks is scanMu_, then mu_, then actionsMu_.
  util::MutexLock scanLock(scanMu_);
  auto entries = listDirs(cfg_.Paths.StacksDir);
  if (!entries) return util::Fail(util::Wrap(entries.error(), "reading stacks directory"));

  // Everything is read first, without the registry lock.
  std::vector<ScannedStack> found;
  found.reserve(entries->size());
  for (const auto& name : *entries) {
    // Dot folders are never stacks: a restore keeps the folder it replaced and its
    // temporary target under such names.
    if (name.starts_with(".")) continue;
    const fs::path dir = fs::path(cfg_.Paths.StacksDir) / name;
    std::string composePath = (dir / "docker-compose.yml").string();
    // With both spellings present, "docker-compose.yml" wins.
    if (!existsOrUnknown(composePath)) {
      composePath = (dir / "docker-compose.yaml").string();
      if (!existsOrUnknown(composePath)) continue;
    }
    found.push_back({name, std::move(composePath), nullptr});
  }
  for (auto& f : found) f.files = &readStackFilesLocked(f.name, fs::path(f.composePath).parent_path().string());
  // Stacks that are gone leave the cache with the registry.
  if (fileCache_.size() > found.size()) {
    // Every found stack has a cache entry by now, so a cache larger than found must hold names
    // that are gone, and equal sizes mean there are none.
    std::unordered_set<std::string> names;
    for (const auto& f : found) names.insert(f.name);
    for (auto it = fileCache_.begin(); it != fileCache_.end();)
      it = names.count(it->first) ? std::next(it) : fileCache_.erase(it);
  }
  std::vector<bool> isProtected(found.size());
  for (size_t i = 0; i < found.size(); ++i) isProtected[i] = cfg_.IsProtectedStack(found[i].name);
  auto slugs = getCatalogTemplateSlugs();
  // A failed listing is not returned here: the registry is still rebuilt from the files, and the
  // error goes to the caller at the end.
  auto containers = listContainersByProject();

  int orphaned = 0, deployed = 0, total = 0;
  {
    util::WriterLock lock(mu_);
    // The views point at the names in found, which is not changed while seen is in use.
    std::unordered_set<std::string_view> seen;
    seen.reserve(found.size());
    for (size_t i = 0; i < found.size(); ++i) {
      const ScannedStack& f = found[i];
      seen.insert(f.name);
      auto it = stacks_.find(f.name);
      const bool isNew = it == stacks_.end();
      if (isNew) {
        Stack s;
        s.Name = f.name;
        // A starting value that applyStatusLocked replaces below; when the engine listing failed,
        // it stands until a later one succeeds.
        s.State = kStateNotDeployed;
        it = stacks_.emplace(f.name, std::move(s)).first;
      }
      Stack& s = it->second;
      s.ComposePath = f.composePath;
      // Nothing but a scan changes an entry's metadata: it is copied only when it
      // was read again or the entry is new.
      if (isNew || f.files->metaUnapplied) s.Meta = f.files->meta;
      f.files->metaUnapplied = false;
      s.Protected = isProtected[i];
      // A new entry has no deploy state to keep, so it takes what was read even if the file has
      // changed since; the next scan then sees a different stamp and reads it again.
      if (!isNew && stampOf((fs::path(f.composePath).parent_path() / "app.yaml").string()) !=
                        f.files->appStamp) {
        // "app.yaml" was rewritten since it was read (a deploy sets the registry
        // itself right after writing it): the entry keeps its deploy state, and the
        // next scan reads the file again.
        f.files->appAgain = true;
        continue;
      }
      s.AppConfig = f.files->appConfig;
      s.Deployed = s.AppConfig && s.AppConfig->Deployed;
    }
    // Names went into seen before the skip above, so a stack whose "app.yaml" was being rewritten
    // is not dropped here.
    for (auto it = stacks_.begin(); it != stacks_.end();)
      it = seen.count(it->first) ? std::next(it) : stacks_.erase(it);

    // This must follow the loop, since the flag is derived from the Protected and Deployed values
    // just set.
    if (slugs) orphaned = applyOrphansLocked(*slugs);
    for (const auto& [name, s] : stacks_)
      if (s.Deployed) ++deployed;
    total = static_cast<int>(stacks_.size());
    // Runs after the removal, so the observer is not told of stacks that are gone, and after
    // Deployed is set, which decides the state of a stack without containers.
    if (containers) observed = applyStatusLocked(*containers);
  }
  if (containers && statusObserver_) statusObserver_(observed);

  if (slugs && orphaned > 0) logger_.Printf("[INFO] Detected {} orphaned stack(s)", orphaned);
  logger_.Printf("[INFO] Scanned stacks: {} found ({} deployed, {} available)", total, deployed,
                 total - deployed);
  if (!containers) return util::Fail(containers.error());
  return {};
}

int Manager::applyOrphansLocked(const std::vector<std::string>& slugs) {
  std::unordered_set<std::string> catalog(slugs.begin(), slugs.end());
  int orphaned = 0;
  for (auto& [name, s] : stacks_) {
    // With only "a" in the catalog and unprotected stacks "a" and "b" both deployed, "b" becomes
    // the orphan and the result is 1. A flag is also cleared here once its template is back.
    s.Orphaned = !s.Protected && s.Deployed && !catalog.count(name);
    if (s.Orphaned) ++orphaned;
  }
  return orphaned;
}

void Manager::RefreshOrphans() {
  auto slugs = getCatalogTemplateSlugs();  // read before the lock
  if (!slugs) return;
  int orphaned = 0;
  {
    util::WriterLock lock(mu_);
    orphaned = applyOrphansLocked(*slugs);
  }
  if (orphaned > 0) logger_.Printf("[INFO] Detected {} orphaned stack(s)", orphaned);
}

util::Status Manager::RefreshStatus() {
  // Taken before the engine is asked, so that an older listing cannot be applied over a newer one
  // from a scan or refresh running at the same time.
  util::MutexLock scanLock(scanMu_);
  auto containers = listContainersByProject();
  if (!containers) return util::Fail(containers.error());
  std::vector<StatusObservation> observed;
  {
    util::WriterLock lock(mu_);
    observed = applyStatusLocked(*containers);
  }
  if (statusObserver_) statusObserver_(observed);
  return {};
}

std::vector<StatusObservation> Manager::applyStatusLocked(const ContainersByProject& byProject) {
  const auto now = util::Clock::now();
  std::vector<StatusObservation> observed;
  util::MutexLock actionsLock(actionsMu_);
  for (auto& [name, s] : stacks_) {
    auto it = byProject.find(name);
    // Containers that exist decide the state even when "app.yaml" does not say deployed. A project
    // in the map has at least one container, because entries are made by adding one.
    if (it != byProject.end()) {
      s.State = aggregateState(it->second);
      s.Containers = std::make_shared<const std::vector<ContainerInfo>>(it->second);
    } else {
      s.Containers = nullptr;
      s.State = s.Deployed ? kStateStopped : kStateNotDeployed;
    }
    s.LastUpdated = now;
    if (!s.Deployed) continue;
    // Makes an empty mark for a stack no command has touched, which reads as no action.
    ActionMark& a = actions_[name];
    observed.push_back({name, s.Meta.DisplayName, s.State, a.running > 0 || a.seq != a.seenSeq,
                        a.stoppedByAction});
    // With seq 4 and seenSeq 2 this refresh reports an action; the next one, with no command in
    // between, does not. Stacks that are not deployed leave the loop earlier, so the commands that
    // deployed one still count at its first report.
    a.seenSeq = a.seq;
  }
  return observed;
}

// Called once with begin true and once with begin false around a command; running stays right only
// if the two calls are paired for the same directory and verb.
void Manager::markAction(const std::string& dir, const std::vector<std::string>& args, bool begin, bool ok) {
  const std::string verb = args.empty() ? "" : args.front();
  // Commands that only look change nothing.
  if (verb == "ps" || verb == "logs" || verb == "config" || verb == "images" || verb == "version") return;
  std::string name = fs::path(dir).lexically_normal().filename().string();
  // A path with a trailing slash has an empty last part: "/srv/stacks/app/" gives "app" through
  // its parent.
  if (name.empty()) name = fs::path(dir).lexically_normal().parent_path().filename().string();
  util::MutexLock lock(actionsMu_);
  ActionMark& a = actions_[name];
  // Counted at both begin and end, so a command that was already running at one refresh and ended
  // before the next is still reported by that next one.
  ++a.seq;
  if (begin) {
    ++a.running;
    return;
  }
  --a.running;
  // A failed command has counted as an action but does not change what is known about who stopped
  // the stack. Other verbs leave it too: after a successful "stop", a "pull" keeps the mark and an
  // "up" clears it.
  if (!ok) return;
  if (verb == "down" || verb == "stop") a.stoppedByAction = true;
  if (verb == "up" || verb == "start" || verb == "restart") a.stoppedByAction = false;
}

// The health of a container shows in the status text while its engine state stays "running", so
// the text is searched in that case alone: "running" with "Up 5 minutes (unhealthy)" gives
// unhealthy.
ContainerState resolveContainerState(const std::string& engineState, const std::string& status) {
  const std::string st = util::AsciiLower(util::TrimSpace(engineState));
  const std::string text = util::AsciiLower(status);
  if (st == "running") {
    if (text.find("(health: starting)") != std::string::npos) return kStateStarting;
    if (text.find("(unhealthy)") != std::string::npos) return kStateUnhealthy;
    return kStateRunning;
  }
  if (st == "exited") return kStateExited;
  if (st == "paused") return kStatePaused;
  if (st == "restarting") return kStateRestarting;
  if (st == "created" || st == "removing" || st == "dead") return kStateStopped;
  return kStateUnknown;
}

// One container in trouble outweighs those that run: unhealthy comes first, then starting, then
// restarting. Paused and unknown containers are counted in no group, though they do count in the
// size.
ContainerState aggregateState(const std::vector<ContainerInfo>& containers) {
  if (containers.empty()) return kStateNotDeployed;
  size_t running = 0, stopped = 0, starting = 0, unhealthy = 0, restarting = 0;
  for (const auto& c : containers) {
    if (c.State == kStateRunning) ++running;
    else if (c.State == kStateExited || c.State == kStateStopped) ++stopped;
    else if (c.State == kStateStarting) ++starting;
    else if (c.State == kStateUnhealthy) ++unhealthy;
    else if (c.State == kStateRestarting) ++restarting;
  }
  if (unhealthy > 0) return kStateUnhealthy;
  if (starting > 0) return kStateStarting;
  if (restarting > 0) return kStateRestarting;
  if (running == containers.size()) return kStateRunning;
  if (stopped == containers.size()) return kStateStopped;
  // A mix with at least one running container counts as running, so a one-shot helper that has
  // exited does not make its stack look stopped.
  if (running > 0) return kStateRunning;
  // Reached when nothing runs and some container is in no group, for example one exited and one
  // paused.
  return kStateStopped;
}

std::vector<Stack> Manager::GetStacks() const { return GetStacks(nullptr); }

std::vector<Stack> Manager::GetStacks(uint64_t* version) const {
  std::vector<Stack> out;
  {
    util::ReaderLock lock(mu_);
    // Read under the same lock as the copies. Taken after the release, it could be newer than the
    // copies, and a caller comparing versions later would miss a change.
    if (version) *version = mu_.Version();
    out.reserve(stacks_.size());
    for (const auto& [_, s] : stacks_) out.push_back(s);
  }
  // Sorting works on the copies after the lock is released, so writers do not wait for it.
  std::sort(out.begin(), out.end(),
            [](const Stack& a, const Stack& b) {
              // Equal display names fall back to the name so that pages keep one order.
              if (a.Meta.DisplayName != b.Meta.DisplayName) return a.Meta.DisplayName < b.Meta.DisplayName;
              return a.Name < b.Name;
            });
  return out;
}

// Tests under the read lock first, because releasing the write lock advances the registry version
// even when nothing changed, and readers would take that for a change.
void Manager::SetUpdateAvailable(const std::string& name, bool available) {
  {
    util::ReaderLock lock(mu_);
    auto it = stacks_.find(name);
    if (it == stacks_.end() || it->second.UpdateAvailable == available) return;
  }
  util::WriterLock lock(mu_);
  // Looked up again, since a scan may have removed the entry between the two locks.
  if (auto it = stacks_.find(name); it != stacks_.end()) it->second.UpdateAvailable = available;
}

std::optional<Stack> Manager::GetStack(const std::string& name) const {
  util::ReaderLock lock(mu_);
  auto it = stacks_.find(name);
  if (it == stacks_.end()) return std::nullopt;
  return it->second;
}

std::optional<AppConfig> Manager::LoadAppConfigByName(const std::string& name) const {
  std::string dir;
  {
    util::ReaderLock lock(mu_);
    auto it = stacks_.find(name);
    if (it == stacks_.end()) return std::nullopt;
    // The path is copied out so that the file is read and parsed after the registry lock is
    // released.
    dir = it->second.Dir();
  }
  return LoadAppConfig(dir);
}

std::optional<Stack> Manager::LockStack(const std::string& name, std::unique_lock<std::mutex>& held) {
  if (!GetStack(name)) return std::nullopt;
  // The mutex of a name lives as long as the manager (stackLocks_ keeps it).
  std::unique_lock lock(*stackLock(name));
  // This second copy is the one returned; the first look-up may be out of date after the wait.
  auto st = GetStack(name);
  if (!st) return std::nullopt;
  // The lock is handed over on success alone; on the return above, the local lock releases the
  // mutex.
  held = std::move(lock);
  return st;
}

std::shared_ptr<std::mutex> Manager::stackLock(const std::string& name) {
  // Covers the map look-up and not the wait for the stack's own mutex, so a long operation on one
  // stack does not keep others from getting their locks.
  util::MutexLock lock(stackLocksMu_);
  auto& m = stackLocks_[name];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

}  // namespace norvak::stacks
