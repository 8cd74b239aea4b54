#pragma once

// The recovery key: what opens the backups once the server is lost (the
// repository password and the repository addresses, and the off-site env file's
// lines). Read on demand for the page that shows it after the web password was
// entered again; never cached, never logged. A marker file in the data folder
// records that it has been shown once.

#include <string>
#include <vector>

#include "config/config.h"
#include "util/error.h"

namespace norvak::backup {

// The marker's file name under paths.data_dir.
inline constexpr const char* kRecoveryKeyMarker = "recovery-key-shown";

struct RecoveryKey {
  std::string Password;        // the local repository's password
  std::string LocalRepo;
  std::string RemoteRepo;      // in full (credentials included); empty without a remote
  std::string RemotePassword;  // only when the remote has a password file of its own
  std::vector<std::string> RemoteEnv;  // the remote env file's KEY=VALUE lines
};

// Reads the password file(s) and the remote env file. Error: a file cannot be read
// ("reading restic password file: ...").
[[nodiscard]] util::Result<RecoveryKey> ReadRecoveryKey(const config::Config& cfg);

// Whether the key has been shown once (the marker exists).
bool RecoveryKeyShown(const config::Config& cfg);
// Writes the marker (0600). Error: it cannot be written.
[[nodiscard]] util::Status MarkRecoveryKeyShown(const config::Config& cfg);

}  // namespace norvak::backup
