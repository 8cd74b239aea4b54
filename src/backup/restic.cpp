#include "backup/restic.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "util/rfc3339.h"
#include "util/strings.h"

namespace norvak::backup {

namespace {

std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string base64URL(const unsigned char* data, size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = static_cast<uint32_t>(data[i]) << 16;
    if (i + 1 < n) v |= static_cast<uint32_t>(data[i + 1]) << 8;
    if (i + 2 < n) v |= data[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back(i + 2 < n ? kAlphabet[v & 63] : '=');
  }
  return out;
}

// The process error as Go words it, or the time limit that killed it.
std::string processError(const util::ProcessResult& r, std::chrono::seconds limit, const util::Context& opCtx,
                         const util::Context& callerCtx) {
  if (r.started && !callerCtx.Done() && opCtx.Done() && !r.ok())
    return "timed out after " + util::FormatDuration(limit);
  return r.errorText();
}

std::optional<int64_t> intField(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return 0;
  if (!it->is_number_integer() && !it->is_number_unsigned()) return std::nullopt;
  return it->get<int64_t>();
}

}  // namespace

std::string cutOutput(std::string_view out) {
  if (out.size() <= kResticOutputCut) return std::string(out);
  return std::string(out.substr(0, kResticOutputCut)) + "...";
}

std::string resticReason(const util::ProcessResult& r) {
  std::vector<std::string_view> lines;
  std::string_view err = r.err;
  size_t pos = 0;
  while (pos < err.size()) {
    size_t end = err.find('\n', pos);
    if (end == std::string_view::npos) end = err.size();
    std::string_view raw = err.substr(pos, end - pos);
    pos = end + 1;
    if (!util::TrimSpace(raw).empty()) lines.push_back(raw);
  }
  for (auto line : lines)
    if (util::TrimSpace(line).starts_with("Fatal:")) return cutOutput(util::TrimSpace(line));
  // An error with a stack trace (restic prints one for some failures, such as a
  // lock that cannot be written): the error above the first frame, under the
  // words of the step that failed (the last line).
  auto frame = [](std::string_view l) {
    return l.front() == '\t' || l.front() == ' ' ||
           (l.find(' ') == std::string_view::npos && l.find('.') != std::string_view::npos);
  };
  size_t first = lines.size();
  for (size_t i = 0; i < lines.size(); ++i)
    if (frame(lines[i])) {
      first = i;
      break;
    }
  if (first < lines.size() && first > 0) {
    std::string_view cause = util::TrimSpace(lines[first - 1]);
    std::string_view last = util::TrimSpace(lines.back());
    if (!frame(lines.back()) && last != cause) return cutOutput(std::string(last) + ": " + std::string(cause));
    return cutOutput(cause);
  }
  // Otherwise the first line that reads as an error (not a retry notice), as in
  // restic's lock refusal, whose hints follow it.
  for (auto line : lines) {
    std::string_view l = util::TrimSpace(line);
    if (l.find("retrying after") != std::string_view::npos) continue;
    for (std::string_view word : {"unable to", "error", "cannot", "failed", "does not exist", "not found", "denied",
                                  "locked"})
      if (l.find(word) != std::string_view::npos) return cutOutput(l);
  }
  if (!lines.empty()) return cutOutput(util::TrimSpace(lines.back()));
  return cutOutput(util::TrimSpace(r.out));
}

bool lockedByOther(const util::ProcessResult& r) {
  return r.err.find("repository is already locked") != std::string::npos ||
         r.out.find("repository is already locked") != std::string::npos;
}

bool readsOnly(std::string_view subcommand) {
  return subcommand == "snapshots" || subcommand == "ls" || subcommand == "stats" || subcommand == "restore" ||
         subcommand == "dump";
}

SnapshotResult parseBackupSummary(std::string_view out) {
  SnapshotResult res;
  size_t pos = 0;
  while (pos <= out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string_view::npos) end = out.size();
    std::string_view line = util::TrimSpace(out.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line.front() != '{') continue;
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    auto mt = j.find("message_type");
    if (mt == j.end() || !mt->is_string() || mt->get<std::string>() != "summary") continue;
    auto id = j.find("snapshot_id");
    auto fn = intField(j, "files_new");
    auto fc = intField(j, "files_changed");
    auto da = intField(j, "data_added");
    if ((id != j.end() && !id->is_string() && !id->is_null()) || !fn || !fc || !da) continue;
    SnapshotResult s;
    s.SnapshotID = (id != j.end() && id->is_string()) ? id->get<std::string>() : "";
    s.FilesNew = *fn;
    s.FilesChanged = *fc;
    s.DataAdded = util::FormatBytes(*da);
    res = std::move(s);
  }
  return res;
}

util::Result<std::vector<SnapshotInfo>> parseSnapshots(std::string_view out) {
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded()) return util::Fail(util::Errorf("parsing snapshot JSON: invalid JSON"));
  if (j.is_null()) return std::vector<SnapshotInfo>{};
  if (!j.is_array()) return util::Fail(util::Errorf("parsing snapshot JSON: not a list of snapshots"));
  std::vector<SnapshotInfo> list;
  auto texts = [](const nlohmann::json& o, const char* key, std::vector<std::string>& into) -> bool {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_array()) return false;
    for (const auto& v : *it) {
      if (!v.is_string()) return false;
      into.push_back(v.get<std::string>());
    }
    return true;
  };
  for (const auto& o : j) {
    if (!o.is_object()) return util::Fail(util::Errorf("parsing snapshot JSON: an entry is not an object"));
    SnapshotInfo s;
    if (auto it = o.find("short_id"); it != o.end() && it->is_string()) s.ID = it->get<std::string>();
    if (auto it = o.find("time"); it != o.end() && it->is_string()) {
      auto t = util::ParseRFC3339(it->get<std::string>());
      if (!t) return util::Fail(util::Wrap(t.error(), "parsing snapshot JSON"));
      s.Time = *t;
    }
    if (!texts(o, "paths", s.Paths) || !texts(o, "tags", s.Tags))
      return util::Fail(util::Errorf("parsing snapshot JSON: paths and tags must be lists of text"));
    list.push_back(std::move(s));
  }
  return list;
}

ResticManager::ResticManager(const config::Config& cfg, util::Logger& logger, ResticOptions opts)
    : repoPath_(cfg.Backup.ResticRepo),
      passwordFile_(cfg.Backup.ResticPasswordFile),
      customerID_(cfg.Customer.ID),
      cacheDir_(joinPath(cfg.Paths.DataDir, "restic-cache")),
      logger_(logger),
      opts_(std::move(opts)) {
  if (!opts_.runner) opts_.runner = util::DefaultRunner();
}

util::Command ResticManager::command(const util::Context& ctx, const std::vector<std::string>& args) const {
  util::Command cmd;
  cmd.program = opts_.program;
  cmd.args = args;
  cmd.env = util::Environ();
  cmd.env->push_back("RESTIC_REPOSITORY=" + repoPath_);
  cmd.env->push_back("RESTIC_PASSWORD_FILE=" + passwordFile_);
  cmd.env->push_back("RESTIC_CACHE_DIR=" + cacheDir_);
  if (!cmd.args.empty() && readsOnly(cmd.args[0])) cmd.args.insert(cmd.args.begin() + 1, "--no-lock");
  cmd.ctx = ctx;
  cmd.stopSignal = SIGINT;
  cmd.stopGrace = kResticStopGrace;
  return cmd;
}

util::ProcessResult ResticManager::run(const util::Context& ctx, const std::vector<std::string>& args) const {
  return opts_.runner->Run(command(ctx, args));
}

util::Status ResticManager::generatePassword() {
  if (auto st = mkdirAll(dirOf(passwordFile_), 0700); !st)
    return util::Fail(util::Wrap(st.error(), "creating password dir"));
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return util::Fail(util::Errorf("generating random bytes: RAND_bytes failed"));
  std::string pw = base64URL(raw, sizeof raw);
  std::fill(std::begin(raw), std::end(raw), 0);

  auto failWrite = [&](int errnum) {
    std::fill(pw.begin(), pw.end(), '\0');
    return util::Fail(util::Errorf("writing password file: open {}: {}", passwordFile_,
                                   util::SystemError(errnum).text()));
  };
  int fd = ::open(passwordFile_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return failWrite(errno);
  std::string_view rest = pw;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(passwordFile_.c_str());
      return failWrite(e);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  int syncErr = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  std::fill(pw.begin(), pw.end(), '\0');
  if (syncErr != 0) {
    ::unlink(passwordFile_.c_str());
    return failWrite(syncErr);
  }
  logger_.Printf("[INFO] Generated new restic repository password at {}", passwordFile_);
  logger_.Line("[WARN] Save this password externally — losing it means losing access to ALL backups");
  return {};
}

util::Status ResticManager::EnsureInitialized(const util::Context& ctx) {
  const std::string configFile = joinPath(repoPath_, "config");
  struct stat pst;
  if (::stat(passwordFile_.c_str(), &pst) != 0) {
    const bool repoExists = exists(configFile);
    if (auto st = generatePassword(); !st) return util::Fail(util::Wrap(st.error(), "generating restic password"));
    if (repoExists)
      logger_.Printf(
          "[WARN] Restic password file {} was missing while the repository at {} exists: the new password "
          "cannot open it and every backup will fail until the original password file is put back in its place",
          passwordFile_, repoPath_);
  } else if ((pst.st_mode & 077) != 0) {
    logger_.Printf("[WARN] Restic password file {} is readable by others (mode {:04o}); restrict it with: chmod 600 {}",
                   passwordFile_, pst.st_mode & 07777, passwordFile_);
  }

  [[maybe_unused]] auto cacheMade = mkdirAll(cacheDir_, 0700);

  if (!exists(configFile)) {
    if (auto st = mkdirAll(repoPath_, 0700); !st) return util::Fail(util::Wrap(st.error(), "creating repo dir"));
    logger_.Printf("[INFO] Initializing restic repository at {}", repoPath_);
    util::Context op = ctx.WithTimeout(kResticInitTimeout);
    util::ProcessResult r = run(op, {"init"});
    if (!r.ok())
      return util::Fail(util::Errorf("restic init failed: {} — {}", processError(r, kResticInitTimeout, op, ctx),
                                     resticReason(r)));
    logger_.Line("[INFO] Restic repository initialized successfully");
  } else {
    logger_.Printf("[INFO] Restic repo already initialized at {}", repoPath_);
  }
  return {};
}

util::Result<SnapshotResult> ResticManager::Snapshot(const std::vector<std::string>& paths,
                                                     const std::vector<std::string>& tags,
                                                     const util::Context& ctx) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> args = {"backup", "--json"};
  for (const auto& t : tags) {
    args.push_back("--tag");
    args.push_back(t);
  }
  args.push_back("--host");
  args.push_back(customerID_);
  size_t kept = 0;
  for (const auto& p : paths) {
    if (!exists(p)) {
      logger_.Printf("[WARN] Backup path does not exist, skipping: {}", p);
      continue;
    }
    args.push_back(p);
    ++kept;
  }
  if (kept == 0) return util::Fail(util::Errorf("no backup paths exist"));

  // The backup, the unlock and the retry share one limit.
  util::Context op = ctx.WithTimeout(kResticBackupTimeout);
  util::ProcessResult r = run(op, args);
  if (!r.ok()) {
    // Only a lock that another process holds is worth an unlock and a retry; a
    // lock that cannot be created (a write-protected repository) is not.
    if (lockedByOther(r) && !op.Done()) {
      logger_.Line("[WARN] Restic repo locked — attempting unlock");
      [[maybe_unused]] util::ProcessResult u = run(op, {"unlock"});
      r = run(op, args);
      if (!r.ok())
        return util::Fail(util::Errorf("restic backup failed after unlock: {} — {}",
                                       processError(r, kResticBackupTimeout, op, ctx), resticReason(r)));
    } else {
      return util::Fail(util::Errorf("restic backup failed: {} — {}", processError(r, kResticBackupTimeout, op, ctx),
                                     resticReason(r)));
    }
  }
  SnapshotResult res = parseBackupSummary(r.out);
  res.Duration = std::chrono::steady_clock::now() - start;
  return res;
}

util::Status ResticManager::Prune(const config::RetentionConfig& retention, const util::Context& ctx) {
  util::Context op = ctx.WithTimeout(kResticPruneTimeout);
  util::ProcessResult r = run(op, {"forget", "--keep-daily", std::to_string(retention.KeepDaily), "--keep-weekly",
                                   std::to_string(retention.KeepWeekly), "--keep-monthly",
                                   std::to_string(retention.KeepMonthly), "--prune"});
  if (!r.ok())
    return util::Fail(util::Errorf("restic forget/prune failed: {} — {}",
                                   processError(r, kResticPruneTimeout, op, ctx), resticReason(r)));
  logger_.Line("[INFO] Restic prune completed");
  return {};
}

util::Status ResticManager::Check(const util::Context& ctx, const std::string& readDataSubset) {
  util::Context op = ctx.WithTimeout(kResticCheckTimeout);
  std::vector<std::string> args = {"check"};
  if (!readDataSubset.empty()) args.push_back("--read-data-subset=" + readDataSubset);
  util::ProcessResult r = run(op, args);
  if (!r.ok())
    return util::Fail(util::Errorf("restic check failed: {} — {}", processError(r, kResticCheckTimeout, op, ctx),
                                   resticReason(r)));
  return {};
}

util::Status ResticManager::Unlock(const util::Context& ctx) {
  util::Context op = ctx.WithTimeout(kResticUnlockTimeout);
  util::ProcessResult r = run(op, {"unlock"});
  if (!r.ok())
    return util::Fail(util::Errorf("restic unlock failed: {} — {}", processError(r, kResticUnlockTimeout, op, ctx),
                                   resticReason(r)));
  return {};
}

util::Status ResticManager::Dump(const std::string& snapshotID, const std::string& path, const std::string& outFile,
                                 const util::Context& ctx) {
  util::Context op = ctx.WithTimeout(kResticDumpTimeout);
  util::Command cmd = command(op, {"dump", snapshotID, path});
  cmd.stdoutFile = outFile;
  util::ProcessResult r = opts_.runner->Run(cmd);
  if (!r.ok())
    return util::Fail(util::Errorf("restic dump of {} failed: {} — {}", path,
                                   processError(r, kResticDumpTimeout, op, ctx), resticReason(r)));
  return {};
}

util::Result<std::vector<SnapshotInfo>> ResticManager::ListSnapshots(int limit) {
  util::Context op = util::Context{}.WithTimeout(kResticListTimeout);
  util::ProcessResult r = run(op, {"snapshots", "--json"});
  if (!r.ok())
    return util::Fail(util::Errorf("restic snapshots failed: {}", processError(r, kResticListTimeout, op, {})));
  auto list = parseSnapshots(r.out);
  if (!list) return util::Fail(list.error());
  std::reverse(list->begin(), list->end());
  if (limit > 0 && list->size() > static_cast<size_t>(limit)) list->resize(static_cast<size_t>(limit));
  return list;
}

RepoStats ResticManager::Stats() {
  RepoStats stats;
  util::Context op = util::Context{}.WithTimeout(kResticStatsTimeout);
  util::ProcessResult r = run(op, {"stats", "--json"});
  if (r.ok()) {
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    if (!j.is_discarded() && j.is_object()) {
      auto it = j.find("total_size");
      if (it != j.end() && it->is_number_unsigned())
        stats.TotalSize = util::FormatBytes(static_cast<int64_t>(it->get<uint64_t>()));
    }
  }
  if (op.Done()) return stats;
  r = run(op, {"stats", "--json", "--mode", "raw-data"});
  if (r.ok()) {
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    if (!j.is_discarded() && j.is_object()) {
      auto it = j.find("total_size");
      if (it != j.end() && it->is_number_unsigned())
        stats.DiskSize = util::FormatBytes(static_cast<int64_t>(it->get<uint64_t>()));
    }
  }
  if (op.Done()) return stats;
  r = run(op, {"snapshots", "--json"});
  if (r.ok()) {
    if (auto list = parseSnapshots(r.out); list) {
      stats.SnapshotCount = static_cast<int>(list->size());
      if (!list->empty()) stats.LatestSnapshot = list->back();
    }
  }
  return stats;
}

}  // namespace norvak::backup
