// Deleting orphaned stacks, and the HDD data their compose files mount.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Removes everything inside the open directory dfd without following symbolic
// links: links are unlinked, never entered. Closes dfd.
util::Status removeContents(int dfd) {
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
    if (S_ISDIR(sb.st_mode)) {
      int child = ::openat(dfd, ent->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        if (result) result = util::Fail(util::SystemError(errno));
        continue;
      }
      if (auto st = removeContents(child); !st && result) result = st;
      if (::unlinkat(dfd, ent->d_name, AT_REMOVEDIR) != 0 && errno != ENOENT && result) {
        result = util::Fail(util::SystemError(errno));
      }
    } else if (::unlinkat(dfd, ent->d_name, 0) != 0 && errno != ENOENT && result) {
      result = util::Fail(util::SystemError(errno));
    }
  }
  ::closedir(d);
  return result;
}

// Removes path and everything below it. A symbolic link is removed itself; no
// link is ever followed. A path that does not exist is not an error. Errors read
// "unlinkat <path>: <cause>".
util::Status removeTree(const std::string& path) {
  struct stat sb;
  if (::lstat(path.c_str(), &sb) != 0) {
    if (errno == ENOENT) return {};
    return util::Fail(util::Wrap(util::SystemError(errno), "lstat {}", path));
  }
  if (S_ISDIR(sb.st_mode)) {
    int dfd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) return util::Fail(util::Wrap(util::SystemError(errno), "open {}", path));
    if (auto st = removeContents(dfd); !st) {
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
util::Status removeBeneath(const std::string& realRoot, const std::string& realParent,
                           const std::string& name, const std::string& path) {
  auto fail = [&](int e) { return util::Fail(util::Wrap(util::SystemError(e), "unlinkat {}", path)); };
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      !isWithinPath(realParent, realRoot)) {
    return fail(EINVAL);
  }
  int fd = ::open(realRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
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
  util::Status result;
  if (S_ISDIR(sb.st_mode)) {
    int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
      result = fail(errno);
    } else if (auto st = removeContents(child); !st) {
      result = util::Fail(util::Wrap(st.error(), "unlinkat {}", path));
    } else if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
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

}  // namespace

util::OrderedJson HDDPath::ToJSON() const {
  util::OrderedJson j;
  j["path"] = Path;
  j["size_bytes"] = SizeBytes;
  j["size_human"] = SizeHuman;
  j["exists"] = Exists;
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
    const auto protectedPaths = protectedHDDPaths(hdd);
    for (const auto& p : parseComposeHDDMounts(st->ComposePath, hdd)) {
      if (protectedPaths.count(p)) continue;
      HDDPath entry;
      entry.Path = p;
      struct stat sb;
      if (::stat(p.c_str(), &sb) == 0) {
        entry.Exists = true;
        if (S_ISDIR(sb.st_mode)) {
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
  if (!GetStack(name)) return util::Fail(
      util::Errorf(util::ErrorKind::NotFound, "stack {} not found", util::Quote(name)));
  // Not together with a deploy or a settings change of the same stack.
  auto stackMu = stackLock(name);
  std::lock_guard stackGuard(*stackMu);
  auto st = GetStack(name);
  if (!st) return util::Fail(
      util::Errorf(util::ErrorKind::NotFound, "stack {} not found", util::Quote(name)));
  if (!st->Orphaned) {
    return util::Fail(util::Errorf(
        util::ErrorKind::Conflict, "stack {} is not orphaned — only orphaned stacks can be deleted", util::Quote(name)));
  }
  if (st->State == kStateRunning || st->State == kStateStarting ||
      st->State == kStateRestarting) {
    return util::Fail(util::Errorf(
        util::ErrorKind::Conflict, "stack {} is still running — stop it first before deleting", util::Quote(name)));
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

  const auto protectedPaths = protectedHDDPaths(hdd);
  const std::string realRoot = hdd.empty() ? "" : realPath(util::CleanPath(hdd));
  std::set<FileID> protectedIDs;
  for (const auto& p : protectedPaths) {
    if (auto id = fileID(p)) protectedIDs.insert(*id);
  }
  // The protected paths, the stacks directory and the data directory wherever they
  // really lie, with every directory that holds them.
  std::vector<std::string> kept(protectedPaths.begin(), protectedPaths.end());
  kept.push_back(cfg_.Paths.StacksDir);
  kept.push_back(cfg_.Paths.DataDir);
  const std::set<FileID> holders = hdd.empty() ? std::set<FileID>{} : holdersOf(kept);
  for (const auto& p : mounts) {
    if (protectedPaths.count(p)) {
      logger_.Printf("[WARN] Refusing to delete protected HDD path: {}", p);
      continue;
    }
    struct stat sb;
    if (::stat(p.c_str(), &sb) != 0 && errno == ENOENT) continue;
    if (!removeHDDData) {
      resp.HDDPathsPreserved.push_back(fmt::format("{} ({})", p, getDirSizeHuman(*runner_, p, &logger_)));
      continue;
    }
    // The cleaned path lies inside the HDD path by its letters; a symbolic link on
    // the way must not carry the removal elsewhere.
    std::string real = realPath(p);
    const auto id = fileID(p);
    if (id && protectedIDs.count(*id)) {
      logger_.Printf("[WARN] Refusing to delete protected HDD path: {}", p);
      continue;
    }
    if (id && holders.count(*id)) {
      logger_.Printf("[WARN] Refusing to delete HDD path that holds protected data: {}", p);
      continue;
    }
    if (real.empty() || realRoot.empty() || !isWithinPath(real, realRoot)) {
      logger_.Printf("[WARN] Refusing to delete HDD path that resolves outside {}: {} -> {}",
                     util::CleanPath(hdd), p, real.empty() ? "?" : real);
      continue;
    }
    // The directory that holds p, resolved; p's own name is not resolved, so a link
    // there is removed itself.
    const std::filesystem::path lexical(p);
    const std::string realParent = realPath(lexical.parent_path().string());
    if (realParent.empty() || !isWithinPath(realParent, realRoot)) {
      logger_.Printf("[WARN] Refusing to delete HDD path that resolves outside {}: {} -> {}",
                     util::CleanPath(hdd), p, realParent.empty() ? "?" : realParent);
      continue;
    }
    std::string size = getDirSizeHuman(*runner_, p, &logger_);
    if (auto removed = removeBeneath(realRoot, realParent, lexical.filename().string(), p);
        !removed) {
      logger_.Printf("[ERROR] Failed to remove HDD data {}: {}", p, removed.error().text());
      continue;
    }
    logger_.Printf("[INFO] Removed HDD data: {} ({})", p, size);
    resp.HDDPathsRemoved.push_back(fmt::format("{} ({})", p, size));
  }

  if (auto removed = removeTree(dir); !removed) {
    logger_.Printf("[ERROR] Failed to remove stack directory {}: {}", dir, removed.error().text());
    if (partial) *partial = resp;
    return util::Fail(util::Wrap(removed.error(), "failed to remove stack directory"));
  }
  logger_.Printf("[INFO] Stack {} deleted successfully (took {:.1f}s)", name, util::SecondsSince(start));

  {
    std::unique_lock lock(mu_);
    stacks_.erase(name);
  }
  if (auto scanned = ScanStacks(); !scanned) {
    logger_.Printf("[WARN] Rescan after delete failed: {}", scanned.error().text());
  }
  return resp;
}

}  // namespace norvak::stacks
