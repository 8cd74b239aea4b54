#pragma once

// Recovery of a whole server on a new machine from its backups alone: the
// off-site repository when one is configured (else the local one) is read, one
// snapshot's stacks folder, database dumps and configuration file are put into
// place, every deployed stack is brought up and each database is loaded from its
// dump. Nothing that exists is overwritten: the stacks directory must be empty,
// and a file that is already there stays as it is.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backup/restore.h"
#include "config/config.h"
#include "util/context.h"
#include "util/error.h"
#include "util/log.h"
#include "util/runner.h"

namespace norvak::backup {

// The file name of the snapshot's configuration when a file of its own name is
// already there: "<name>.recovered" beside it.
inline constexpr const char* kRecoveredConfigSuffix = ".recovered";

struct RecoverOptions {
  std::string program = "restic";
  std::shared_ptr<util::Runner> runner;  // empty: the process-wide real one
  // How long each database has to answer, and each stack to run.
  std::chrono::milliseconds dbReadyTimeout = kRestoreDBReadyTimeout;
  std::chrono::milliseconds runningTimeout = kRestoreRunningTimeout;
  std::chrono::milliseconds pollInterval = std::chrono::milliseconds(500);
};

struct RecoverFailure {
  std::string What;    // the app (stack) or the step ("configuration", "dumps")
  std::string Reason;
};

// What a recovery did. A refusal (Refusal set: a stacks directory that is not
// empty, no repository, no snapshot, a snapshot that is not there) changed
// nothing; otherwise every stack, dump and the configuration was tried, and each
// failure is listed with its reason.
struct RecoverSummary {
  std::optional<util::Error> Refusal;
  std::string Repository;                   // the address, credentials as "***"
  std::string SnapshotID;                   // the snapshot restored
  std::string ConfigWritten;                // where the snapshot's configuration went; empty: not written
  std::vector<std::string> AppsRestored;    // stack folders put in place
  std::vector<std::string> AppsRunning;     // deployed stacks that came up and run
  std::vector<std::string> DatabasesLoaded; // "<stack> (<type>)"
  std::vector<RecoverFailure> Failures;
  std::chrono::nanoseconds Duration{0};
  bool ok() const { return !Refusal && Failures.empty(); }
};

// Recovers from snapshotID (empty: the newest snapshot). Each step is logged as
// "[RECOVER] Step <n>/<total>: ..." as it begins, and the summary as "[RECOVER]"
// lines at the end. ctx stops it between and inside steps (what was put in place
// stays; a failure names the step that was cut).
RecoverSummary RecoverServer(const config::Config& cfg, const std::string& snapshotID, util::Logger& logger,
                             RecoverOptions opts = {}, const util::Context& ctx = {});

// Whether dir is missing or holds no entry at all. Error: it cannot be read, or
// it is not a directory.
[[nodiscard]] util::Result<bool> dirEmptyOrMissing(const std::string& dir);

// The snapshot's configuration file: the one path among the snapshot's that
// "restic ls --json" lists as a regular file; empty when none is.
std::string snapshotConfigPath(std::string_view lsOut, const std::vector<std::string>& snapshotPaths);

}  // namespace norvak::backup
