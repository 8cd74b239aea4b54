#pragma once

// The restic repository driver: runs the outside restic program with an argument
// list and an environment naming the repository, the password file and the cache,
// and parses its JSON output. The repository password lives only in the password
// file, which only restic reads (RESTIC_PASSWORD_FILE); it is never logged, never
// shown and never put into an argument.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/dbdump.h"
#include "config/config.h"
#include "util/context.h"
#include "util/error.h"
#include "util/gofmt.h"
#include "util/log.h"
#include "util/runner.h"

namespace norvak::backup {

// Time limits of the restic operations, each counted on its own clock.
inline constexpr std::chrono::seconds kResticInitTimeout{120};
inline constexpr std::chrono::seconds kResticBackupTimeout{1800};  // backup, unlock and retry together
inline constexpr std::chrono::seconds kResticPruneTimeout{1800};
inline constexpr std::chrono::seconds kResticCheckTimeout{1800};
inline constexpr std::chrono::seconds kResticListTimeout{120};
inline constexpr std::chrono::seconds kResticStatsTimeout{120};  // stats and snapshots together
inline constexpr std::chrono::seconds kResticUnlockTimeout{120};
inline constexpr std::chrono::seconds kResticDumpTimeout{1800};
// Restic's output quoted in an error text is cut to this many bytes and "...".
inline constexpr size_t kResticOutputCut = 200;
// A restic run that is stopped (limit or shutdown) gets SIGINT, on which restic
// removes its repository lock; the group's SIGKILL follows after this grace.
inline constexpr std::chrono::seconds kResticStopGrace{10};
// The verification of the prune day reads this share of the pack files
// ("--read-data-subset n/7"), a different seventh each time.
inline constexpr int kReadDataSubsets = 7;

// The outcome of one backup.
struct SnapshotResult {
  std::string SnapshotID;  // from the summary line; empty when none was printed
  int64_t FilesNew = 0;
  int64_t FilesChanged = 0;
  std::string DataAdded;   // FormatBytes of data_added ("12.3 MB")
  std::chrono::nanoseconds Duration{0};
};

// One snapshot as "restic snapshots --json" lists it.
struct SnapshotInfo {
  std::string ID;      // short_id
  std::string FullID;  // id (64 hex digits); empty when restic printed none
  util::TimePoint Time{};
  std::vector<std::string> Paths;
  std::vector<std::string> Tags;
};

struct RepoStats {
  std::string TotalSize;  // FormatBytes of total_size; empty when unavailable
  int SnapshotCount = 0;
  std::optional<SnapshotInfo> LatestSnapshot;
  // FormatBytes of "stats --mode raw-data" total_size: the space the repository
  // takes on disk; empty when unavailable.
  std::string DiskSize;
};

// The output cut for error texts: the first 200 bytes and "..." when longer.
std::string cutOutput(std::string_view out);

// Restic's own reason for a failure, cut like cutOutput: its "Fatal: ..." line on
// standard error, else the last non-empty line there, else standard output.
std::string resticReason(const util::ProcessResult& r);

// Restic's words for a repository that another, live process has locked.
bool lockedByOther(const util::ProcessResult& r);

// The commands that only read the repository; they run with "--no-lock", so that
// browsing and restoring work on write-protected media and beside a running
// backup.
bool readsOnly(std::string_view subcommand);

// Reads restic's "backup --json" output: the last line whose JSON object has
// message_type "summary" gives the ID, the counts and data_added; other lines and
// lines that are not JSON are ignored. No summary: an empty result.
SnapshotResult parseBackupSummary(std::string_view out);

// Reads "stats --json": FormatBytes of its total_size (a whole number from 0 up,
// the whole unsigned range); empty when there is none of that type.
std::string parseStatsTotalSize(std::string_view out);

// Reads "snapshots --json" (an array, oldest first) in restic's order. Error:
// "parsing snapshot JSON: <cause>" when the output is not JSON or not a list. An
// entry is skipped (and counted in *skipped) when it is not an object or one of
// its fields has another type than restic writes, or its time is unreadable or
// outside the clock's years (1678 to 2262).
[[nodiscard]] util::Result<std::vector<SnapshotInfo>> parseSnapshots(std::string_view out,
                                                                     size_t* skipped = nullptr);

struct ResticOptions {
  // The program to run: a name looked up on PATH or a path.
  std::string program = "restic";
  // The runner of every restic process; empty: the process-wide real one.
  std::shared_ptr<util::Runner> runner;
};

// Drives one repository. Holds only its configuration (no mutable state): safe to
// use from several threads; restic's own repository locks order concurrent
// commands. The operations that a backup run makes (EnsureInitialized, Snapshot,
// Prune, Check) take a context whose cancellation (the program's shutdown) stops
// the running restic; each operation's time limit is its own.
class ResticManager {
 public:
  // Never fails; creates nothing on disk.
  ResticManager(const config::Config& cfg, util::Logger& logger, ResticOptions opts = {});

  // Creates the password file (when missing) and the repository (when its
  // "config" file cannot be examined). Success: the repository is there (or
  // already was). Also warns, without failing, about a password file that others
  // can read and about a password generated for a repository that already exists.
  [[nodiscard]] util::Status EnsureInitialized(const util::Context& ctx = {});

  // One backup of the existing paths (missing ones skipped with a warning) with
  // the tags and the customer ID as host. A failure because the repository is
  // already locked gets one "restic unlock" and one retry; any other failure (a
  // write-protected repository's lock that cannot be created included) is
  // reported with restic's own reason. Error when no path exists ("no backup
  // paths exist", restic not run) or restic fails. A run that prints no summary
  // succeeds with an empty result.
  [[nodiscard]] util::Result<SnapshotResult> Snapshot(const std::vector<std::string>& paths,
                                                      const std::vector<std::string>& tags,
                                                      const util::Context& ctx = {});

  // "forget --keep-daily D --keep-weekly W --keep-monthly M --prune" over every
  // snapshot of the repository.
  [[nodiscard]] util::Status Prune(const config::RetentionConfig& retention, const util::Context& ctx = {});

  // "check": the repository's structure is sound. With readDataSubset ("3/7")
  // also that share of the pack files is read and verified.
  [[nodiscard]] util::Status Check(const util::Context& ctx = {}, const std::string& readDataSubset = {});

  // "unlock": removes the locks that restic left behind (their process is gone);
  // a live process's lock stays. Error: "restic unlock failed: <cause> — <reason>".
  [[nodiscard]] util::Status Unlock(const util::Context& ctx = {});

  // "dump <snapshot> <path>" streamed into outFile: one file as the repository
  // gives it back. Error: "restic dump of <path> failed: <cause> — <reason>"
  // (outFile may then hold a part; the caller removes it).
  [[nodiscard]] util::Status Dump(const std::string& snapshotID, const std::string& path, const std::string& outFile,
                                  const util::Context& ctx = {});

  // The snapshots, newest first, at most limit of them when limit > 0.
  [[nodiscard]] util::Result<std::vector<SnapshotInfo>> ListSnapshots(int limit);

  // Repository size (restored size and space on disk) and snapshot count. Never
  // fails: what cannot be read stays empty.
  RepoStats Stats();

  // A prepared restic process: the arguments and the controller's environment
  // followed by RESTIC_REPOSITORY, RESTIC_PASSWORD_FILE and RESTIC_CACHE_DIR
  // (which win over inherited ones). A reading command (readsOnly) gets
  // "--no-lock" after its name. Stopped with SIGINT first, SIGKILL after
  // kResticStopGrace.
  util::Command command(const util::Context& ctx, const std::vector<std::string>& args) const;

  // Writes a new password (32 random bytes, URL-safe base64 with padding: 44
  // characters, no line end) to the password file, 0600 in a 0700 directory;
  // never replaces an existing file.
  [[nodiscard]] util::Status generatePassword();

  const std::string& repoPath() const { return repoPath_; }
  const std::string& passwordFile() const { return passwordFile_; }
  const std::string& cacheDir() const { return cacheDir_; }

 private:
  util::ProcessResult run(const util::Context& ctx, const std::vector<std::string>& args) const;
  // One "[WARN]" line for a listing that skipped entries (none when skipped is 0).
  void warnSkipped(size_t skipped) const;

  std::string repoPath_;
  std::string passwordFile_;
  std::string customerID_;
  std::string cacheDir_;
  util::Logger& logger_;
  ResticOptions opts_;
};

// ---- the off-site repository ----
//
// Every command on the off-site repository runs restic with the controller's
// environment, then the remote env file's KEY=VALUE lines, then
//   RESTIC_REPOSITORY=<backup.remote.repo> RESTIC_PASSWORD_FILE=<backup.remote.password_file>
//   RESTIC_CACHE_DIR=<data dir>/restic-cache
//   RESTIC_FROM_REPOSITORY=<backup.restic_repo> RESTIC_FROM_PASSWORD_FILE=<backup.restic_password_file>
// (the later ones win), stopped with SIGINT and then SIGKILL after kResticStopGrace,
// and the arguments
//   restic [-o sftp.command=<SFTPCommand>] [--limit-upload <KiB>] <operation>
// The address (which may hold credentials), the password and the env file's values
// never stand in an argument.

inline constexpr std::chrono::seconds kRemoteProbeTimeout{120};
inline constexpr std::chrono::seconds kRemoteInitTimeout{300};
inline constexpr std::chrono::seconds kRemoteCopyTimeout{6 * 3600};
inline constexpr std::chrono::seconds kRemotePruneTimeout{3600};
inline constexpr std::chrono::seconds kRemoteCheckTimeout{3600};
inline constexpr std::chrono::seconds kRemoteStatsTimeout{300};  // stats and snapshots together

// The ssh command restic runs for an sftp: address with a client key:
//   ssh -F none -i KEY -o IdentitiesOnly=yes -o BatchMode=yes -o StrictHostKeyChecking=yes
//       -o UserKnownHostsFile=KNOWN_HOSTS -o GlobalKnownHostsFile=/dev/null [-p PORT] [-l USER] HOST -s sftp
// for "sftp:[user@]host:/path" and "sftp://[user@]host[:port]/path". Errors: an
// address of neither form, a host beginning with '-', or a file path with
// blanks or quotes (restic splits the command at blanks).
[[nodiscard]] util::Result<std::string> SFTPCommand(const std::string& repo, const std::string& keyFile,
                                                    const std::string& knownHostsFile);

// The options before every remote operation: "-o sftp.command=..." for an sftp:
// address with a key, "--limit-upload N" when the limit is above 0.
[[nodiscard]] util::Result<std::vector<std::string>> RemoteGlobalArgs(const config::RemoteConfig& remote);

// The address with the password of any "user:password@" part written as "***".
std::string RedactRepoAddress(const std::string& repo);

// Reads the env file: KEY=VALUE lines, blank lines and "#" comments skipped. The
// error names the line number, never its text.
[[nodiscard]] util::Result<std::vector<std::string>> ReadEnvFile(const std::string& path);

// The operations (after the global options):
//   unlock: unlock                          (stale locks only; first, before the probe)
//   probe:  --no-lock cat config            (fails with "does not exist": not initialised)
//   init:   init --copy-chunker-params      (from RESTIC_FROM_REPOSITORY)
//   copy:   copy                            (every local snapshot not yet in the remote)
//   forget: forget --keep-daily D --keep-weekly W --keep-monthly M --prune
//   check:  check --read-data-subset N/10
//   stats:  stats --no-lock --json, then snapshots --no-lock --json
std::vector<std::string> RemoteForgetArgs(const config::RetentionConfig& retention);
std::vector<std::string> RemoteCheckArgs(int part);  // part 1..10

// A prepared restic process on the off-site repository (see above). env: the env
// file's lines.
util::Command RemoteCommand(const config::Config& cfg, const std::string& program,
                            const std::vector<std::string>& globalArgs, const std::vector<std::string>& env,
                            const util::Context& ctx, const std::vector<std::string>& args);

// True when a failed "cat config" says the repository is not there (rather than
// unreachable).
bool RemoteMissing(std::string_view output);

}  // namespace norvak::backup
