// Deleting orphaned stacks, and the HDD data their compose files mount.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stacks/delete.h"
#include "stacks/manager.h"
#include "util/gofmt.h"
#include "util/path.h"
#include "util/strings.h"
#include "util/elapsed.h"

namespace norvak::stacks {
namespace {

constexpr size_t kDownOutputExcerpt = 200;
// du over a large disk takes a while, but one that hangs (a dead network mount)
// must not hold the request for ever; past the limit the size reads as unknown.
constexpr std::chrono::minutes kDuTimeout{10};

std::string firstField(const std::string& out) {
  std::istringstream in(out);
  std::string field;
  in >> field;
  return field;
}

// Removes everything inside the open directory dfd (named path) without following
// symbolic links (links are unlinked, never entered) and without leaving the file
// system dev: an entry on another one (a mount point) is kept, named in *kept, and
// the directories that hold it stay. Closes dfd.
util::Status removeContents(int dfd, dev_t dev, const std::string& path,
                            std::vector<std::string>* kept) {
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    int e = errno;
    ::close(dfd);
    return util::Fail(util::SystemError(e));
  }
  util::Status result;
  while (true) {
    errno = 0;
    dirent* ent = ::readdir(d);
    if (!ent) {
      if (errno != 0 && result) result = util::Fail(util::SystemError(errno));
      break;
    }
    std::string_view n = ent->d_name;
    if (n == "." || n == "..") continue;
    struct stat sb;
    if (::fstatat(dfd, ent->d_name, &sb, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT && result) result = util::Fail(util::SystemError(errno));
      continue;
    }
    const std::string childPath = path + "/" + ent->d_name;
    if (sb.st_dev != dev) {
      kept->push_back(childPath);
      continue;
    }
    if (S_ISDIR(sb.st_mode)) {
      int child = ::openat(dfd, ent->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        if (result) result = util::Fail(util::SystemError(errno));
        continue;
      }
      const size_t keptBefore = kept->size();
      if (auto st = removeContents(child, dev, childPath, kept); !st && result) result = st;
      if (::unlinkat(dfd, ent->d_name, AT_REMOVEDIR) != 0 && errno != ENOENT &&
          !(errno == ENOTEMPTY && kept->size() > keptBefore) && result) {
        result = util::Fail(util::SystemError(errno));
      }
    } else if (::unlinkat(dfd, ent->d_name, 0) != 0 && errno != ENOENT && result) {
      result = util::Fail(util::SystemError(errno));
    }
  }
  ::closedir(d);
  return result;
}

// Removes path and everything below it on its own file system. A symbolic link is
// removed itself; no link is ever followed. A path that does not exist is not an
// error; a mount point below it is kept, and then path cannot be removed ("directory
// not empty"). Errors read "unlinkat <path>: <cause>".
util::Status removeTree(const std::string& path) {
  struct stat sb;
  if (::lstat(path.c_str(), &sb) != 0) {
    if (errno == ENOENT) return {};
    return util::Fail(util::Wrap(util::SystemError(errno), "lstat {}", path));
  }
  if (S_ISDIR(sb.st_mode)) {
    int dfd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) return util::Fail(util::Wrap(util::SystemError(errno), "open {}", path));
    std::vector<std::string> kept;
    if (auto st = removeContents(dfd, sb.st_dev, path, &kept); !st) {
      return util::Fail(util::Wrap(st.error(), "unlinkat {}", path));
    }
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
      return util::Fail(util::Wrap(util::SystemError(errno), "unlinkat {}", path));
    }
    return {};
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return util::Fail(util::Wrap(util::SystemError(errno), "unlinkat {}", path));
  }
  return {};
}

// The real path (symbolic links resolved) of an existing path, or "".
std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return "";
  return buf;
}

// Removes the entry name, with everything below it, from the directory realParent,
// which lies at or below realRoot (both real paths). The way from realRoot down to
// realParent is walked one directory at a time without following links, so a link
// that has appeared on the way since the paths were resolved makes the removal fail
// instead of leading it elsewhere; a link named name is removed itself. path is the
// name used in errors ("unlinkat <path>: <cause>"). A missing entry is not an error.
// Mount points below the entry are kept and named in *kept; the entry then stays
// too, and that is not an error.
util::Status removeBeneath(const std::string& realRoot, const std::string& realParent,
                           const std::string& name, const std::string& path,
                           std::vector<std::string>* kept) {
  auto fail = [&](int e) { return util::Fail(util::Wrap(util::SystemError(e), "unlinkat {}", path)); };
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      !isWithinPath(realParent, realRoot)) {
    return fail(EINVAL);
  }
  int fd = ::open(realRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  struct stat rootSb;
  if (::fstat(fd, &rootSb) != 0) {
    int e = errno;
    ::close(fd);
    return fail(e);
  }
  std::string_view rest = std::string_view(realParent).substr(realRoot.size());
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string elem(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (elem.empty()) continue;
    int next = ::openat(fd, elem.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int e = errno;
    ::close(fd);
    if (next < 0) return fail(e);
    fd = next;
  }
  struct stat sb;
  if (::fstatat(fd, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) {
    int e = errno;
    ::close(fd);
    if (e == ENOENT) return {};
    return fail(e);
  }
  if (sb.st_dev != rootSb.st_dev) {  // became a mount point since it was judged
    ::close(fd);
    kept->push_back(path);
    return {};
  }
  util::Status result;
  if (S_ISDIR(sb.st_mode)) {
    int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
      result = fail(errno);
    } else if (auto st = removeContents(child, sb.st_dev, path, kept); !st) {
      result = util::Fail(util::Wrap(st.error(), "unlinkat {}", path));
    } else if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT &&
               !(errno == ENOTEMPTY && !kept->empty())) {
      result = fail(errno);
    }
  } else if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
    result = fail(errno);
  }
  ::close(fd);
  return result;
}

// The (device, inode) identity of a path, links followed.
using FileID = std::pair<dev_t, ino_t>;
std::optional<FileID> fileID(const std::string& path) {
  struct stat sb;
  if (::stat(path.c_str(), &sb) != 0) return std::nullopt;
  return FileID{sb.st_dev, sb.st_ino};
}

// The identities of the given paths at their real locations and of every directory
// above them: removing any of these would take the path with it. Compared by
// identity, a path reached through a link or in another letter case (on a disk that
// ignores case) is still recognised.
std::set<FileID> holdersOf(const std::vector<std::string>& paths) {
  std::set<FileID> out;
  for (const auto& p : paths) {
    std::string real = realPath(p);
    if (real.empty()) continue;
    for (std::filesystem::path q(real);; q = q.parent_path()) {
      if (auto id = fileID(q.string())) out.insert(*id);
      if (!q.has_relative_path()) break;
    }
  }
  return out;
}

// Either path equals the other or lies below it.
bool nested(const std::string& a, const std::string& b) {
  return isWithinPath(a, b) || isWithinPath(b, a);
}

// Why a mount of the stack being deleted must stay.
enum class Keep { No, Protected, Outside, Backup, HoldsProtected, Shared, OtherFileSystem };

struct Verdict {
  Keep keep = Keep::No;
  std::string detail;                  // the backup path, or the real path of a link escape
  std::vector<std::string> sharedWith;  // the other stacks that mount it
  std::string realParent;              // for a removable path: its folder, resolved
};

const char* keepCode(Keep k) {
  switch (k) {
    case Keep::Protected:
    case Keep::HoldsProtected: return "protected";
    case Keep::Outside: return "outside";
    case Keep::Backup: return "backup";
    case Keep::Shared: return "shared";
    case Keep::OtherFileSystem: return "other_filesystem";
    case Keep::No: break;
  }
  return "";
}

// Decides which HDD mounts of one stack may be removed. Built for one deletion or
// preview from the configuration and the registry at that moment; read-only after.
class HDDGuard {
 public:
  HDDGuard(const config::Config& cfg, const std::vector<Stack>& stacks, const std::string& self)
      : root_(util::CleanPath(cfg.Paths.HDDPath)), protected_(protectedHDDPaths(cfg.Paths.HDDPath)) {
    realRoot_ = realPath(root_);
    struct stat sb;
    if (::stat(root_.c_str(), &sb) == 0) rootDev_ = sb.st_dev;
    for (const auto& p : protected_) {
      if (auto id = fileID(p)) protectedIDs_.insert(*id);
    }
    // The protected paths, the stacks directory and the data directory wherever
    // they really lie, with every directory that holds them.
    std::vector<std::string> kept(protected_.begin(), protected_.end());
    kept.push_back(cfg.Paths.StacksDir);
    kept.push_back(cfg.Paths.DataDir);
    holders_ = holdersOf(kept);
    // The backups: a mount that is, holds or lies inside one of these stays.
    std::vector<std::string> backups = {cfg.Paths.DBDumpDir, cfg.Paths.BackupDir,
                                        cfg.Backup.ResticRepo};
    if (!cfg.Backup.ResticPasswordFile.empty()) {
      backups.push_back(std::filesystem::path(util::CleanPath(cfg.Backup.ResticPasswordFile))
                            .parent_path()
                            .string());
    }
    for (const auto& b : backups) {
      if (b.empty()) continue;
      const std::string clean = util::CleanPath(b);
      backups_.push_back({clean, clean});
      if (std::string real = realPath(clean); !real.empty() && real != clean) {
        backups_.push_back({clean, real});
      }
    }
    // What the other registered stacks mount.
    for (const auto& st : stacks) {
      if (st.Name == self) continue;
      for (const auto& q : parseComposeHDDMounts(st.ComposePath, cfg.Paths.HDDPath)) {
        others_.push_back({st.Name, q, realPath(q)});
      }
    }
  }

  bool isProtectedName(const std::string& p) const { return protected_.count(p) > 0; }
  const std::string& root() const { return root_; }
  const std::string& realRoot() const { return realRoot_; }

  // The verdict on an existing mount p (cleaned, inside the HDD path by its letters).
  Verdict judge(const std::string& p) const {
    Verdict v;
    const std::string real = realPath(p);
    const auto id = fileID(p);
    if (protected_.count(p) || (id && protectedIDs_.count(*id))) {
      v.keep = Keep::Protected;
      return v;
    }
    // The cleaned path lies inside the HDD path by its letters; a symbolic link on
    // the way must not carry the removal (or a size measurement) elsewhere. The
    // folder that holds p is resolved separately: p's own name is not resolved, so
    // a link there is removed itself.
    if (real.empty() || realRoot_.empty() || !isWithinPath(real, realRoot_)) {
      v.keep = Keep::Outside;
      v.detail = real.empty() ? "?" : real;
      return v;
    }
    v.realParent = realPath(std::filesystem::path(p).parent_path().string());
    if (v.realParent.empty() || !isWithinPath(v.realParent, realRoot_)) {
      v.keep = Keep::Outside;
      v.detail = v.realParent.empty() ? "?" : v.realParent;
      return v;
    }
    for (const auto& [configured, b] : backups_) {
      if (nested(p, b) || nested(real, b)) {
        v.keep = Keep::Backup;
        v.detail = configured;
        return v;
      }
    }
    if (id && holders_.count(*id)) {
      v.keep = Keep::HoldsProtected;
      return v;
    }
    for (const auto& o : others_) {
      if (nested(p, o.path) || (!o.real.empty() && nested(real, o.real))) {
        if (std::find(v.sharedWith.begin(), v.sharedWith.end(), o.stack) == v.sharedWith.end())
          v.sharedWith.push_back(o.stack);
      }
    }
    if (!v.sharedWith.empty()) {
      v.keep = Keep::Shared;
      return v;
    }
    struct stat sb;
    if (rootDev_ && ::stat(p.c_str(), &sb) == 0 && sb.st_dev != *rootDev_) {
      v.keep = Keep::OtherFileSystem;
      return v;
    }
    return v;
  }

 private:
  struct Other {
    std::string stack, path, real;
  };
  std::string root_;
  std::string realRoot_;
  std::optional<dev_t> rootDev_;
  std::set<std::string> protected_;
  std::set<FileID> protectedIDs_;
  std::set<FileID> holders_;
  std::vector<std::pair<std::string, std::string>> backups_;  // (as configured, cleaned or real)
  std::vector<Other> others_;
};

}  // namespace

util::OrderedJson HDDPath::ToJSON() const {
  util::OrderedJson j;
  j["path"] = Path;
  j["size_bytes"] = SizeBytes;
  j["size_human"] = SizeHuman;
  j["exists"] = Exists;
  if (!Kept.empty()) j["kept"] = Kept;
  if (!SharedWith.empty()) j["shared_with"] = SharedWith;
  return j;
}

namespace {
util::OrderedJson stringsOrNull(const std::vector<std::string>& v) {
  if (v.empty()) return nullptr;
  util::OrderedJson j = util::OrderedJson::array();
  for (const auto& s : v) j.push_back(s);
  return j;
}
}  // namespace

util::OrderedJson HDDDataResponse::ToJSON() const {
  util::OrderedJson j;
  j["stack"] = Stack;
  if (HDDPaths.empty()) {
    j["hdd_paths"] = nullptr;
  } else {
    util::OrderedJson paths = util::OrderedJson::array();
    for (const auto& p : HDDPaths) paths.push_back(p.ToJSON());
    j["hdd_paths"] = std::move(paths);
  }
  j["has_hdd_data"] = HasHDDData;
  return j;
}

util::OrderedJson DeleteResponse::ToJSON() const {
  util::OrderedJson j;
  j["deleted"] = Deleted;
  j["volumes_removed"] = stringsOrNull(VolumesRemoved);
  j["hdd_paths_removed"] = stringsOrNull(HDDPathsRemoved);
  j["hdd_paths_preserved"] = stringsOrNull(HDDPathsPreserved);
  return j;
}

namespace {

// Runs du with flag over path; a failure is logged (when a logger is given) with
// its cause, a run killed at the limit as "timed out after 10m0s".
util::ProcessResult runDu(util::Runner& runner, const char* flag, const std::string& path,
                          util::Logger* logger) {
  util::Command cmd;
  cmd.program = "du";
  cmd.args = {flag, path};
  cmd.timeout = kDuTimeout;
  util::ProcessResult r = runner.Run(cmd);
  if (!r.ok() && logger) {
    std::string_view err = util::TrimSpace(r.err);
    if (r.timedOut && !r.limit) r.limit = kDuTimeout;
    logger->Printf("[WARN] du {} {}: {}{}{}", flag, util::LogSafe(path), r.failureText(),
                   err.empty() ? "" : ": ", util::LogSafe(err));
  }
  return r;
}

}  // namespace

std::string getDirSizeHuman(util::Runner& runner, const std::string& path, util::Logger* logger) {
  util::ProcessResult r = runDu(runner, "-sh", path, logger);
  if (!r.ok()) return "unknown";
  std::string field = firstField(r.out);
  return field.empty() ? "unknown" : field;
}

int64_t getDirSizeBytes(util::Runner& runner, const std::string& path, util::Logger* logger) {
  util::ProcessResult r = runDu(runner, "-sb", path, logger);
  if (!r.ok()) return 0;
  std::string field = firstField(r.out);
  if (field.empty()) return 0;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(field.c_str(), &end, 10);
  if (errno != 0 || end == field.c_str() || *end != '\0') return 0;
  return v;
}

util::Result<HDDDataResponse> Manager::GetStackHDDData(const std::string& name) const {
  auto st = GetStack(name);
  if (!st) return util::Fail(
      util::Errorf(util::ErrorKind::NotFound, "stack {} not found", util::Quote(name)));
  HDDDataResponse resp;
  resp.Stack = name;
  const std::string& hdd = cfg_.Paths.HDDPath;
  if (!hdd.empty()) {
    const HDDGuard guard(cfg_, GetStacks(), name);
    for (const auto& p : parseComposeHDDMounts(st->ComposePath, hdd)) {
      if (guard.isProtectedName(p)) continue;
      HDDPath entry;
      entry.Path = p;
      struct stat sb;
      if (::stat(p.c_str(), &sb) == 0) {
        entry.Exists = true;
        const Verdict v = guard.judge(p);
        entry.Kept = keepCode(v.keep);
        entry.SharedWith = v.sharedWith;
        // Data outside the HDD path is not this stack's HDD data: it is not measured.
        const bool measure = v.keep != Keep::Outside && v.keep != Keep::Protected;
        if (S_ISDIR(sb.st_mode) && measure) {
          entry.SizeBytes = getDirSizeBytes(*runner_, p, &logger_);
          entry.SizeHuman = getDirSizeHuman(*runner_, p, &logger_);
        }
      }
      resp.HDDPaths.push_back(std::move(entry));
    }
  }
  resp.HasHDDData = !resp.HDDPaths.empty();
  return resp;
}

util::Result<DeleteResponse> Manager::DeleteStack(const std::string& name, bool removeHDDData,
                                                  DeleteResponse* partial) {
  if (cfg_.IsProtectedStack(name)) {
    return util::Fail(
        util::Errorf(util::ErrorKind::Protected, "stack {} is protected and cannot be deleted",
                     util::Quote(name)));
  }
  // Not together with a deploy or a settings change of the same stack.
  std::unique_lock<std::mutex> held;
  auto st = LockStack(name, held);
  if (!st) return util::Fail(
      util::Errorf(util::ErrorKind::NotFound, "stack {} not found", util::Quote(name)));
  if (!st->Orphaned) {
    return util::Fail(util::Errorf(util::ErrorKind::Conflict,
                                   "stack {} is not orphaned — only orphaned stacks can be deleted",
                                   util::Quote(name)));
  }
  if (st->State == kStateRunning || st->State == kStateStarting ||
      st->State == kStateRestarting) {
    return util::Fail(util::Errorf(util::ErrorKind::Conflict,
                                   "stack {} is still running — stop it first before deleting",
                                   util::Quote(name)));
  }

  logger_.Printf("[INFO] Deleting orphaned stack: {} (removeHDDData={})", name, removeHDDData);
  auto start = std::chrono::steady_clock::now();
  const std::string dir = st->Dir();
  const std::string& hdd = cfg_.Paths.HDDPath;

  // Read before anything is removed.
  const std::vector<std::string> mounts = parseComposeHDDMounts(st->ComposePath, hdd);

  std::string out, errOut;
  if (auto down = composeExecCustomEnv(dir, stackEnv(dir), {"down", "--rmi", "local", "--volumes"},
                                       &out, {}, &errOut);
      !down) {
    std::string excerpt(util::TrimSpace(out));
    if (excerpt.size() > kDownOutputExcerpt) excerpt = excerpt.substr(0, kDownOutputExcerpt) + "...";
    logger_.Printf("[WARN] docker compose down for {} had errors: {} (output: {})", name,
                   down.error().text(), excerpt);
  }
  if (interrupted()) {
    // Cut short by the shutdown: the containers and volumes may still be there, so
    // the stack keeps its directory and its data for the next attempt.
    return util::Fail(util::Errorf("deleting stack {}: interrupted by shutdown", util::Quote(name)));
  }

  DeleteResponse resp;
  resp.Deleted = name;
  {
    // The compose tools print their volume lines on standard error; read both.
    std::istringstream lines(out + "\n" + errOut);
    std::string raw;
    while (std::getline(lines, raw)) {
      std::string line(util::TrimSpace(raw));
      if (line.find("Removing volume") != std::string::npos ||
          line.find("Volume") != std::string::npos) {
        resp.VolumesRemoved.push_back(line);
      }
    }
  }

  if (!hdd.empty()) {
    const HDDGuard guard(cfg_, GetStacks(), name);
    auto keep = [&](const std::string& p, const std::string& size) {
      resp.HDDPathsPreserved.push_back(fmt::format("{} ({})", p, size));
    };
    for (const auto& p : mounts) {
      if (guard.isProtectedName(p)) {
        logger_.Printf("[WARN] Refusing to delete protected HDD path: {}", p);
        if (removeHDDData) keep(p, "unknown");
        continue;
      }
      struct stat sb;
      if (::stat(p.c_str(), &sb) != 0 && errno == ENOENT) continue;
      const Verdict v = guard.judge(p);
      // Neither the protected data nor anything outside the HDD path is measured.
      const bool measure = v.keep != Keep::Outside && v.keep != Keep::Protected;
      if (!removeHDDData) {
        keep(p, measure ? getDirSizeHuman(*runner_, p, &logger_) : "unknown");
        continue;
      }
      switch (v.keep) {
        case Keep::Protected:
          logger_.Printf("[WARN] Refusing to delete protected HDD path: {}", p);
          break;
        case Keep::Outside:
          logger_.Printf("[WARN] Refusing to delete HDD path that resolves outside {}: {} -> {}",
                         guard.root(), p, v.detail);
          break;
        case Keep::Backup:
          logger_.Printf("[WARN] Refusing to delete HDD path that holds or lies inside backup data {}: {}",
                         v.detail, p);
          break;
        case Keep::HoldsProtected:
          logger_.Printf("[WARN] Refusing to delete HDD path that holds protected data: {}", p);
          break;
        case Keep::Shared:
          logger_.Printf("[WARN] Refusing to delete HDD path shared with stack {}: {}",
                         fmt::join(v.sharedWith, ", "), p);
          break;
        case Keep::OtherFileSystem:
          logger_.Printf("[WARN] Refusing to delete HDD path on another file system: {}", p);
          break;
        case Keep::No:
          break;
      }
      if (v.keep != Keep::No) {
        keep(p, measure ? getDirSizeHuman(*runner_, p, &logger_) : "unknown");
        continue;
      }
      std::string size = getDirSizeHuman(*runner_, p, &logger_);
      std::vector<std::string> mountPoints;
      if (auto removed = removeBeneath(guard.realRoot(), v.realParent,
                                       std::filesystem::path(p).filename().string(), p, &mountPoints);
          !removed) {
        logger_.Printf("[ERROR] Failed to remove HDD data {}: {}", p, removed.error().text());
        continue;
      }
      if (!mountPoints.empty()) {
        for (const auto& m : mountPoints)
          logger_.Printf("[WARN] Keeping mount point {} inside HDD data {}", m, p);
        keep(p, size);
        continue;
      }
      logger_.Printf("[INFO] Removed HDD data: {} ({})", p, size);
      resp.HDDPathsRemoved.push_back(fmt::format("{} ({})", p, size));
    }
  }

  if (auto removed = removeTree(dir); !removed) {
    logger_.Printf("[ERROR] Failed to remove stack directory {}: {}", dir, removed.error().text());
    if (partial) *partial = resp;
    return util::Fail(util::Wrap(removed.error(), "failed to remove stack directory"));
  }
  logger_.Printf("[INFO] Stack {} deleted successfully (took {:.1f}s)", name, util::SecondsSince(start));

  {
    util::WriterLock lock(mu_);
    stacks_.erase(name);
  }
  if (auto scanned = ScanStacks(); !scanned) {
    logger_.Printf("[WARN] Rescan after delete failed: {}", scanned.error().text());
  }
  return resp;
}

}  // namespace norvak::stacks
