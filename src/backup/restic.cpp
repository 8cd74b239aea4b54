/*
 * Runs the restic program as a child process and turns its exit status and output into results or
 * error texts. ResticManager's methods take a time-limited context, pass their arguments through
 * command(), which adds the repository, password file and cache as environment variables, and
 * judge what the runner returns. EnsureInitialized belongs before the other methods, since it
 * creates the password file and the repository they open, and it remembers a reachable remote
 * address in addressReady_. The free functions near the end prepare arguments, environment and
 * commands for the off-site repository but leave running them to the caller.
 */
#include "backup/restic.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "util/fs.h"
#include "util/json.h"
#include "util/rfc3339.h"
#include "util/strings.h"

namespace norvak::backup {

namespace {

// Works on the text alone, without touching the disk: "pw" gives ".", "/pw" gives "/" and
// "/etc/app/pw" gives "/etc/app".
std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// stat follows symbolic links, so a dangling link counts as missing. So does a path that cannot be
// examined, for instance because a parent folder denies access.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Packs three bytes into 24 bits and writes them as four 6-bit characters, padding a short last
// group with '='. The single byte 0xFF gives v = 0xFF0000, indexes 63 and 48, and so "_w==". The
// 32 bytes of generatePassword become 44 characters, the last one '='.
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
  // opCtx is derived from callerCtx, so it is also done when the caller cancels. Only an operation
  // that ended while the caller was still waiting is put down to the time limit; a cancelled call
  // keeps the process's own error text.
  if (r.started && !callerCtx.Done() && opCtx.Done() && !r.ok())
    return "timed out after " + util::FormatDuration(limit);
  return r.errorText();
}

// A count field: missing or null is 0; a count beyond int64 saturates; any other
// type is nullopt.
std::optional<int64_t> intField(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return 0;
  // The JSON parser stores a whole number from 0 up as unsigned and a negative one as signed, so
  // ordinary counts take this branch and negative ones reach the last line.
  if (it->is_number_unsigned()) {
    const uint64_t v = it->get<uint64_t>();
    return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                         : static_cast<int64_t>(v);
  }
  // A number written with a fraction or exponent, such as 3.0, is stored as a float and is refused
  // even if its value is whole.
  if (!it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

// A size field: missing or null is 0; nullopt unless a whole number from 0 up.
std::optional<uint64_t> sizeField(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return 0;
  if (!it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

}  // namespace

std::string cutOutput(std::string_view out) {
  // The limit counts bytes of the original text. The dots come on top, so a cut result is three
  // bytes longer than kResticOutputCut.
  if (out.size() <= kResticOutputCut) return std::string(out);
  return std::string(out.substr(0, kResticOutputCut)) + "...";
}

// Boils restic's output down to one line for an error message, trying the most telling source
// first: a "Fatal:" line, the error above a stack trace, the first line that sounds like an error,
// the last line of stderr, and finally stdout.
std::string resticReason(const util::ProcessResult& r) {
  std::vector<std::string_view> lines;
  std::string_view err = r.err;
  size_t pos = 0;
  while (pos < err.size()) {
    size_t end = err.find('\n', pos);
    if (end == std::string_view::npos) end = err.size();
    std::string_view raw = err.substr(pos, end - pos);
    pos = end + 1;
    // Blank lines are left out so that front() in the frame test has a character to read. The
    // others are stored untrimmed, because that test looks at their indentation.
    if (!util::TrimSpace(raw).empty()) lines.push_back(raw);
  }
  for (auto line : lines)
    if (util::TrimSpace(line).starts_with("Fatal:")) return cutOutput(util::TrimSpace(line));
  // An error with a stack trace (restic prints one for some failures, such as a
  // lock that cannot be written): the error above the first frame, under the
  // words of the step that failed (the last line).
  auto frame = [](std::string_view l) {
    // A frame is either an indented line or a bare function name, with a dot and no blank.
    // "main.run" and an indented "main.go:5" match; "unable to lock" does not.
    return l.front() == '\t' || l.front() == ' ' ||
           (l.find(' ') == std::string_view::npos && l.find('.') != std::string_view::npos);
  };
  size_t first = lines.size();
  for (size_t i = 0; i < lines.size(); ++i)
    if (frame(lines[i])) {
      first = i;
      break;
    }
  // A trace that starts on the very first line has no error above it and is left to the word
  // search below. For the lines "disk full", "main.run", an indented "main.go:5" and "saving
  // failed", first is 1 and the result is "saving failed: disk full".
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
    // Retry notices often contain words such as "error" themselves and come before the final
    // failure, so they would otherwise win over it.
    if (l.find("retrying after") != std::string_view::npos) continue;
    for (std::string_view word : {"unable to", "error", "cannot", "failed", "does not exist", "not found", "denied",
                                  "locked"})
      if (l.find(word) != std::string_view::npos) return cutOutput(l);
  }
  if (!lines.empty()) return cutOutput(util::TrimSpace(lines.back()));
  // Reached only when stderr is empty or blank. If stdout is blank too, the reason is empty.
  return cutOutput(util::TrimSpace(r.out));
}

// Recognises the lock refusal by restic's wording, in either stream. Snapshot's unlock and retry
// depend on this match, so a changed wording would turn a stale lock into a plain failure.
bool lockedByOther(const util::ProcessResult& r) {
  return r.err.find("repository is already locked") != std::string::npos ||
         r.out.find("repository is already locked") != std::string::npos;
}

// Names the subcommands to which command() adds --no-lock. The match is exact and command() tests
// only the first argument, so the subcommand must come first. Subcommands that change the
// repository, and check, must keep their locks and stay off this list.
bool readsOnly(std::string_view subcommand) {
  return subcommand == "snapshots" || subcommand == "ls" || subcommand == "stats" || subcommand == "restore" ||
         subcommand == "dump" || subcommand == "cat";
}

// Reads output with one JSON object per line and ignores progress messages. If several usable
// summaries appear, the last one stands. With none, the result keeps its default values, and
// Snapshot still reports success.
SnapshotResult parseBackupSummary(std::string_view out) {
  SnapshotResult res;
  util::ForEachJSONObjectLine(out, [&](const nlohmann::json& j) {
    auto mt = j.find("message_type");
    if (mt == j.end() || !mt->is_string() || mt->get<std::string>() != "summary") return;
    auto id = j.find("snapshot_id");
    auto fn = intField(j, "files_new");
    auto fc = intField(j, "files_changed");
    auto da = sizeField(j, "data_added");
    // One field of a wrong type discards the whole summary, so that no mixture of real and default
    // values is returned. A missing or null snapshot_id is accepted and becomes empty text.
    if ((id != j.end() && !id->is_string() && !id->is_null()) || !fn || !fc || !da) return;
    SnapshotResult s;
    s.SnapshotID = (id != j.end() && id->is_string()) ? id->get<std::string>() : "";
    s.FilesNew = *fn;
    s.FilesChanged = *fc;
    s.DataAdded = util::FormatBytes(*da);
    res = std::move(s);
  });
  return res;
}

std::string parseStatsTotalSize(std::string_view out) {
  // The last argument turns parse exceptions off, so broken output yields a discarded value. That
  // case, like a missing, negative or fractional total_size, ends as empty text.
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return "";
  auto it = j.find("total_size");
  if (it == j.end() || !it->is_number_unsigned()) return "";
  return util::FormatBytes(it->get<uint64_t>());
}

// A fault in the document as a whole is an error, while a fault in one entry only drops that entry
// and adds to the count. The order of the entries is kept, which ListSnapshots and Stats rely on.
// skipped may be null.
util::Result<std::vector<SnapshotInfo>> parseSnapshots(std::string_view out, size_t* skipped) {
  if (skipped) *skipped = 0;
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
      // Strings before the bad one are already in the list at this point. That does no harm, since
      // the caller throws the entire entry away on false.
      if (!v.is_string()) return false;
      into.push_back(v.get<std::string>());
    }
    return true;
  };
  // A text field: missing or null leaves into empty; false for any other type.
  auto text = [](const nlohmann::json& o, const char* key, std::string& into) -> bool {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    into = it->get<std::string>();
    return true;
  };
  size_t dropped = 0;
  for (const auto& o : j) {
    SnapshotInfo s;
    std::string time;
    // The object test is needed, not just tidy: looking up a key in a number or string finds
    // nothing, so every field would pass as missing and an empty snapshot would enter the list.
    bool ok = o.is_object() && text(o, "short_id", s.ID) && text(o, "id", s.FullID) && text(o, "time", time) &&
              texts(o, "paths", s.Paths) && texts(o, "tags", s.Tags);
    // An entry without a time is kept with the default Time. One whose time cannot be parsed is
    // dropped.
    if (ok && !time.empty()) {
      auto t = util::ParseRFC3339(time);
      if (t) s.Time = *t;
      else ok = false;
    }
    if (!ok) {
      ++dropped;
      continue;
    }
    list.push_back(std::move(s));
  }
  if (skipped) *skipped = dropped;
  return list;
}

ResticManager::ResticManager(const config::Config& cfg, util::Logger& logger, ResticOptions opts)
    : repoPath_(cfg.Backup.ResticRepo),
      passwordFile_(cfg.Backup.ResticPasswordFile),
      customerID_(cfg.Customer.ID),
      cacheDir_(util::JoinPath(cfg.Paths.DataDir, "restic-cache")),
      logger_(logger),
      opts_(std::move(opts)) {
  // Filled in once here, so that run and Dump can use the runner without testing it.
  if (!opts_.runner) opts_.runner = util::DefaultRunner();
}

// Tells an address from a folder by a colon that comes before the first slash. "sftp:host:/x" and
// "s3:bucket" are addresses, the latter because a missing slash counts as the largest position;
// "/srv/a:b" and "backup" are folders.
bool ResticManager::RepoIsAddress() const {
  const size_t colon = repoPath_.find(':');
  return colon != std::string::npos && colon < repoPath_.find('/');
}

// Single place where local commands get their environment, lock option and stop behaviour. The
// password itself is never an argument; restic is told only the path of the file that holds it.
util::Command ResticManager::command(const util::Context& ctx, const std::vector<std::string>& args) const {
  util::Command cmd;
  cmd.program = opts_.program;
  cmd.args = args;
  cmd.env = util::Environ();
  cmd.env->push_back("RESTIC_REPOSITORY=" + repoPath_);
  cmd.env->push_back("RESTIC_PASSWORD_FILE=" + passwordFile_);
  cmd.env->push_back("RESTIC_CACHE_DIR=" + cacheDir_);
  // Goes right behind the subcommand, so {"cat", "config"} becomes {"cat", "--no-lock", "config"}.
  // Without a lock these reads need no write access to the repository and do not collide with a
  // running prune's exclusive lock.
  if (!cmd.args.empty() && readsOnly(cmd.args[0])) cmd.args.insert(cmd.args.begin() + 1, "--no-lock");
  cmd.ctx = ctx;
  // restic removes its own lock when interrupted. Killed outright, it would leave a stale lock
  // behind that blocks later commands such as forget.
  cmd.stopSignal = SIGINT;
  cmd.stopGrace = kResticStopGrace;
  return cmd;
}

util::ProcessResult ResticManager::run(const util::Context& ctx, const std::vector<std::string>& args) const {
  return opts_.runner->Run(command(ctx, args));
}

// Writes a new random password to a file that must not exist yet. On a failed write or sync the
// file is removed again, since EnsureInitialized takes any existing file as a finished password.
util::Status ResticManager::generatePassword() {
  if (auto st = util::MkdirAll(dirOf(passwordFile_), 0700); !st)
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
  // O_EXCL makes the call fail rather than overwrite a password that an existing repository may
  // need. Mode 0600 applies from creation, so there is no moment when others can read it, and
  // O_CLOEXEC keeps the descriptor out of child processes.
  int fd = ::open(passwordFile_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return failWrite(errno);
  std::string_view rest = pw;
  while (!rest.empty()) {
    // write may take only part of the data, so the loop goes on with the remainder, and a call
    // interrupted by a signal is repeated.
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close and unlink can overwrite errno.
      int e = errno;
      ::close(fd);
      ::unlink(passwordFile_.c_str());
      return failWrite(e);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // The password has to be on disk before a repository is created with it; one lost in a crash
  // would leave that repository impossible to open.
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

// Prepares the password file, the cache folder and the repository, in that order, since init needs
// the password. It can be called repeatedly: a local repository is checked on disk each time, a
// remote one only until addressReady_ is set.
util::Status ResticManager::EnsureInitialized(const util::Context& ctx) {
  const std::string configFile = util::JoinPath(repoPath_, "config");
  struct stat pst;
  // Any stat failure is taken as a missing file. Should the file exist after all, O_EXCL in
  // generatePassword stops it from being replaced.
  if (::stat(passwordFile_.c_str(), &pst) != 0) {
    const bool repoExists = exists(configFile);
    if (auto st = generatePassword(); !st) return util::Fail(util::Wrap(st.error(), "generating restic password"));
    if (repoExists)
      logger_.Printf(
          "[WARN] Restic password file {} was missing while the repository at {} exists: the new password "
          "cannot open it and every backup will fail until the original password file is put back in its place",
          passwordFile_, repoPath_);
  } else if ((pst.st_mode & 077) != 0) {
    // The mask covers the group and other bits: 0640 & 077 is 040 and warns, 0600 & 077 is 0 and
    // does not. The warning does not stop the run.
    logger_.Printf("[WARN] Restic password file {} is readable by others (mode {:04o}); restrict it with: chmod 600 {}",
                   passwordFile_, pst.st_mode & 07777, passwordFile_);
  }

  // The result is ignored on purpose: the cache only speeds restic up, so its absence is no reason
  // to refuse a backup.
  [[maybe_unused]] auto cacheMade = util::MkdirAll(cacheDir_, 0700);

  if (RepoIsAddress()) {
    // A repository behind an address (a REST server, sftp, ...): asked once per
    // process whether it is there; never a folder of that name here.
    if (addressReady_) return {};
    const std::string shown = RedactRepoAddress(repoPath_);
    util::Context op = ctx.WithTimeout(kResticInitTimeout);
    // Reading the config proves both that the repository is there and that the password opens it.
    util::ProcessResult probe = run(op, {"cat", "config"});
    if (probe.ok()) {
      logger_.Printf("[INFO] Restic repo already initialized at {}", shown);
      addressReady_ = true;
      return {};
    }
    // Only a repository that is clearly absent may go on to init. A network failure or wrong
    // password ends here with its reason.
    if (!RemoteMissing(probe.out + probe.err))
      return util::Fail(util::Errorf("restic repository {} cannot be opened: {} — {}", shown,
                                     processError(probe, kResticInitTimeout, op, ctx), resticReason(probe)));
    logger_.Printf("[INFO] Initializing restic repository at {}", shown);
    // Uses the same context as the probe, so both together must fit into kResticInitTimeout.
    util::ProcessResult r = run(op, {"init"});
    if (!r.ok())
      return util::Fail(util::Errorf("restic init failed: {} — {}", processError(r, kResticInitTimeout, op, ctx),
                                     resticReason(r)));
    logger_.Line("[INFO] Restic repository initialized successfully");
    addressReady_ = true;
    return {};
  }

  // The file "config" in its top folder marks an initialised restic repository; an existing but
  // empty folder is therefore still initialised.
  if (!exists(configFile)) {
    if (auto st = util::MkdirAll(repoPath_, 0700); !st) return util::Fail(util::Wrap(st.error(), "creating repo dir"));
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
  // restic groups snapshots by host and paths, both for finding a parent and in forget. The
  // customer ID keeps the group stable when the machine's name changes; a new ID would start a new
  // group with its own retention.
  args.push_back("--host");
  args.push_back(customerID_);
  // Counted apart from args, which already holds options. Missing paths are skipped with a
  // warning, and only when none is left does the backup fail.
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
      // The result is not examined because the retry shows whether it helped. restic's unlock
      // removes only stale locks, so a lock of a live process makes the retry fail as well.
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
  // Includes a failed first attempt, the unlock and the retry, as start was taken on entry.
  res.Duration = std::chrono::steady_clock::now() - start;
  return res;
}

// forget drops the snapshots that no keep rule covers, and --prune deletes the data they alone
// used in the same run. Keeping 7 daily, 4 weekly and 6 monthly leaves at most 17 per host and
// path group, usually fewer because one snapshot can satisfy several rules.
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

// With an empty subset restic checks the repository's structure without reading all pack data. A
// value such as "1/10" or "5%" also reads and verifies that share of it.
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
  // Builds the command itself instead of calling run, because stdout must go to outFile rather
  // than into the result.
  util::Command cmd = command(op, {"dump", snapshotID, path});
  cmd.stdoutFile = outFile;
  util::ProcessResult r = opts_.runner->Run(cmd);
  if (!r.ok())
    return util::Fail(util::Errorf("restic dump of {} failed: {} — {}", path,
                                   processError(r, kResticDumpTimeout, op, ctx), resticReason(r)));
  return {};
}

void ResticManager::warnSkipped(size_t skipped) const {
  if (skipped > 0)
    logger_.Printf("[WARN] restic snapshots: skipped {} unreadable snapshot entr{} (a field of another type, or a "
                   "time outside the years {} to {})",
                   skipped, skipped == 1 ? "y" : "ies", util::kMinClockYear, util::kMaxClockYear);
}

// Takes no context from the caller, so only kResticListTimeout bounds it. A limit of 0 or less
// returns the full list.
util::Result<std::vector<SnapshotInfo>> ResticManager::ListSnapshots(int limit) {
  util::Context op = util::Context{}.WithTimeout(kResticListTimeout);
  util::ProcessResult r = run(op, {"snapshots", "--json"});
  if (!r.ok())
    return util::Fail(util::Errorf("restic snapshots failed: {}", processError(r, kResticListTimeout, op, {})));
  size_t skipped = 0;
  auto list = parseSnapshots(r.out, &skipped);
  if (!list) return util::Fail(list.error());
  warnSkipped(skipped);
  // restic lists the oldest first, so the reversal must come before the cut. From s1 to s5 with
  // limit 2 the result is s5, s4; cutting first would keep the two oldest.
  std::reverse(list->begin(), list->end());
  if (limit > 0 && list->size() > static_cast<size_t>(limit)) list->resize(static_cast<size_t>(limit));
  return list;
}

namespace {

// The snapshot count of a "stats --json" answer (both modes print it); nullopt
// when there is none of that type.
std::optional<int> statsSnapshotCount(std::string_view out) {
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto it = j.find("snapshots_count");
  if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
  const uint64_t n = it->get<uint64_t>();
  // Saturates instead of wrapping: 3000000000 becomes 2147483647.
  return n > static_cast<uint64_t>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                    : static_cast<int>(n);
}

}  // namespace

// Gathers what it can and never reports an error; a failed step leaves its fields at their
// defaults. Its two or three restic runs share one time limit, hence the checks of op between
// them.
RepoStats ResticManager::Stats() {
  RepoStats stats;
  util::Context op = util::Context{}.WithTimeout(kResticStatsTimeout);
  std::optional<int> count;
  util::ProcessResult r = run(op, {"stats", "--json"});
  if (r.ok()) {
    stats.TotalSize = parseStatsTotalSize(r.out);
    count = statsSnapshotCount(r.out);
  }
  if (op.Done()) return stats;
  // The default mode measures the files as they would be restored, while raw-data measures the
  // stored blobs, after deduplication. The first fills TotalSize, this one DiskSize.
  r = run(op, {"stats", "--json", "--mode", "raw-data"});
  if (r.ok()) {
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    if (!j.is_discarded() && j.is_object()) {
      auto it = j.find("total_size");
      if (it != j.end() && it->is_number_unsigned())
        stats.DiskSize = util::FormatBytes(static_cast<int64_t>(it->get<uint64_t>()));
    }
    if (!count) count = statsSnapshotCount(r.out);
  }
  if (count) {
    stats.SnapshotCount = *count;
    return stats;
  }
  // A restic that prints no count: the snapshot list gives it.
  if (op.Done()) return stats;
  r = run(op, {"snapshots", "--json"});
  if (r.ok()) {
    size_t skipped = 0;
    if (auto list = parseSnapshots(r.out, &skipped); list) {
      warnSkipped(skipped);
      // Counts only readable entries; skipped ones appear in the warning alone. The list is not
      // reversed here, so its last entry is the newest.
      stats.SnapshotCount = static_cast<int>(list->size());
      if (!list->empty()) stats.LatestSnapshot = list->back();
    }
  }
  return stats;
}

// ---- the off-site repository ----

namespace {

// For values placed unquoted into a command line that restic splits into words. A blank, quote or
// backslash would shift the word boundaries, and an empty value would make the option before it
// swallow the next word.
bool safeForCommand(std::string_view v) {
  return !v.empty() && v.find_first_of(" \t\n\r\"'\\") == std::string_view::npos;
}

}  // namespace

util::Result<std::string> SFTPCommand(const std::string& repo, const std::string& keyFile,
                                      const std::string& knownHostsFile) {
  std::string_view rest = repo;
  if (!rest.starts_with("sftp:")) return util::Fail(util::Errorf("not an sftp: address"));
  rest.remove_prefix(5);
  std::string userHost, port;
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find('/'));
    // Without a slash, substr returns the whole rest, and equal sizes reveal that no path follows.
    if (authority.size() == rest.size()) return util::Fail(util::Errorf("sftp address without a path"));
    // [user@]host[:port]; a bracketed IPv6 host keeps its colons.
    auto at = authority.rfind('@');
    std::string_view hostPort = at == std::string_view::npos ? authority : authority.substr(at + 1);
    auto colon = hostPort.rfind(':');
    // A colon with a ']' after it lies inside a bracketed IPv6 host and is no port separator:
    // "[::1]" has no port, "[::1]:22" has port 22.
    if (colon != std::string_view::npos && hostPort.find(']', colon) == std::string_view::npos) {
      port = std::string(hostPort.substr(colon + 1));
      if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos)
        return util::Fail(util::Errorf("sftp address has a bad port"));
      // hostPort is the tail of authority, so the length from its colon onward fits both. For
      // "bob@nas:2222" it is 8 - 3 = 5, which leaves "bob@nas".
      authority.remove_suffix(hostPort.size() - colon);
    }
    userHost = std::string(authority);
  } else {
    // In the short form the first colon ends the host and the path follows it, so there is no
    // place for a port.
    auto colon = rest.find(':');
    if (colon == std::string_view::npos || colon == 0)
      return util::Fail(util::Errorf("sftp address must be sftp:[user@]host:/path or sftp://[user@]host[:port]/path"));
    userHost = std::string(rest.substr(0, colon));
  }
  std::string user, host = userHost;
  if (auto at = userHost.rfind('@'); at != std::string::npos) {
    user = userHost.substr(0, at);
    host = userHost.substr(at + 1);
  }
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // ssh would read a leading '-' as an option instead of a name, so it is refused for both user
  // and host.
  if (host.empty() || host.front() == '-' || !safeForCommand(host) || (!user.empty() && (user.front() == '-' || !safeForCommand(user))))
    return util::Fail(util::Errorf("sftp address has a bad user or host"));
  if (!safeForCommand(keyFile) || !safeForCommand(knownHostsFile))
    return util::Fail(util::Errorf("backup.remote.ssh_key_file and backup.remote.known_hosts_file must be paths without blanks or quotes"));
  // The command ignores ssh configuration files and offers only the given key. BatchMode makes ssh
  // fail instead of waiting for an answer nobody can type, and the host key must already be in
  // knownHostsFile, as unknown hosts are refused and the global list is emptied.
  std::string cmd = fmt::format(
      "ssh -F none -i {} -o IdentitiesOnly=yes -o BatchMode=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile={} "
      "-o GlobalKnownHostsFile=/dev/null",
      keyFile, knownHostsFile);
  if (!port.empty()) cmd += " -p " + port;
  if (!user.empty()) cmd += " -l " + user;
  cmd += " " + host + " -s sftp";
  return cmd;
}

// Options that belong before the subcommand. Without a key file no sftp.command is set, and restic
// starts ssh in its own way with the user's configuration.
util::Result<std::vector<std::string>> RemoteGlobalArgs(const config::RemoteConfig& remote) {
  std::vector<std::string> args;
  if (remote.Repo.starts_with("sftp:") && !remote.SSHKeyFile.empty()) {
    auto cmd = SFTPCommand(remote.Repo, remote.SSHKeyFile, remote.KnownHostsFile);
    if (!cmd) return util::Fail(cmd.error());
    args.push_back("-o");
    // One single argument although it contains blanks; restic splits the command itself.
    args.push_back("sftp.command=" + *cmd);
  }
  if (remote.UploadLimitKiB > 0) {
    args.push_back("--limit-upload");
    args.push_back(std::to_string(remote.UploadLimitKiB));
  }
  return args;
}

// Hides the password for log lines and errors: after "://", "bob:pw@host" becomes "bob:***@host".
// Addresses without "://" or without a password come back unchanged.
std::string RedactRepoAddress(const std::string& repo) {
  auto scheme = repo.find("://");
  if (scheme == std::string::npos) return repo;
  const size_t start = scheme + 3;
  const size_t end = std::min(repo.find('/', start), repo.size());
  // Looks for the last '@' before the path, so a password that contains one is hidden completely:
  // "u:a@b@h" becomes "u:***@h".
  const auto at = repo.rfind('@', end - 1);
  if (at == std::string::npos || at < start) return repo;
  const auto colon = repo.find(':', start);
  // A colon behind the '@' introduces a port, as in "bob@host:8000", so there is nothing to hide.
  if (colon == std::string::npos || colon > at) return repo;
  return repo.substr(0, colon + 1) + "***" + repo.substr(at);
}

// Returns the KEY=VALUE lines in file order, skipping blank lines and those starting with '#'. One
// bad line rejects the whole file, so that a command does not run with half its settings.
util::Result<std::vector<std::string>> ReadEnvFile(const std::string& path) {
  auto text = util::ReadFile(path);
  if (!text) return util::Fail(util::Wrap(text.error(), "reading env file"));
  std::vector<std::string> env;
  size_t pos = 0;
  int lineNo = 0;
  while (pos < text->size()) {
    size_t end = text->find('\n', pos);
    if (end == std::string::npos) end = text->size();
    std::string line(util::TrimSpace(std::string_view(*text).substr(pos, end - pos)));
    pos = end + 1;
    ++lineNo;
    if (line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    // The first '=' ends the key, so "A=b=c" sets A to "b=c", and an empty value is allowed.
    // Quotes stay part of the value, and "export A=b" fails because of the blank in the key.
    bool ok = eq != std::string::npos && eq > 0 &&
              (std::isalpha(static_cast<unsigned char>(line[0])) || line[0] == '_');
    for (size_t i = 0; ok && i < eq; ++i)
      ok = std::isalnum(static_cast<unsigned char>(line[i])) || line[i] == '_';
    // Gives the line's number but not its text, which may hold a credential.
    if (!ok) return util::Fail(util::Errorf("env file {} line {}: not KEY=VALUE", path, lineNo));
    env.push_back(std::move(line));
  }
  return env;
}

std::vector<std::string> RemoteForgetArgs(const config::RetentionConfig& retention) {
  return {"forget",        "--keep-daily", std::to_string(retention.KeepDaily), "--keep-weekly",
          std::to_string(retention.KeepWeekly), "--keep-monthly", std::to_string(retention.KeepMonthly), "--prune"};
}

// Part 3 gives "3/10", one tenth of the pack data. Running parts 1 to 10 in turn reads all of it,
// and the caller must stay within that range.
std::vector<std::string> RemoteCheckArgs(int part) { return {"check", "--read-data-subset", fmt::format("{}/10", part)}; }

// Counterpart of command() for the off-site repository. It takes the arguments as given and adds
// no --no-lock, so a caller that wants it must pass it.
util::Command RemoteCommand(const config::Config& cfg, const std::string& program,
                            const std::vector<std::string>& globalArgs, const std::vector<std::string>& env,
                            const util::Context& ctx, const std::vector<std::string>& args) {
  util::Command cmd;
  cmd.program = program;
  cmd.args = globalArgs;
  // The global options stay in front of the subcommand, which is the first of args.
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.env = util::Environ();
  cmd.env->insert(cmd.env->end(), env.begin(), env.end());
  cmd.env->push_back("RESTIC_REPOSITORY=" + cfg.Backup.Remote.Repo);
  cmd.env->push_back("RESTIC_PASSWORD_FILE=" + cfg.Backup.Remote.PasswordFile);
  cmd.env->push_back("RESTIC_CACHE_DIR=" + util::JoinPath(cfg.Paths.DataDir, "restic-cache"));
  // The FROM variables name the local repository as the source of a restic copy, with the remote
  // one as its destination.
  cmd.env->push_back("RESTIC_FROM_REPOSITORY=" + cfg.Backup.ResticRepo);
  cmd.env->push_back("RESTIC_FROM_PASSWORD_FILE=" + cfg.Backup.ResticPasswordFile);
  cmd.ctx = ctx;
  // Stopped as the local commands are: SIGINT first, so that restic removes its
  // locks in both repositories.
  cmd.stopSignal = SIGINT;
  cmd.stopGrace = kResticStopGrace;
  return cmd;
}

// Both phrases are required, because restic also fails to open the config file over network or
// access trouble. Taking that for a missing repository would send EnsureInitialized on to init.
bool RemoteMissing(std::string_view output) {
  return output.find("unable to open config file") != std::string_view::npos &&
         output.find("does not exist") != std::string_view::npos;
}

}  // namespace norvak::backup
