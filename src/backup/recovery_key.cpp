#include "backup/recovery_key.h"

#include <fcntl.h>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "backup/restic.h"
#include "util/fs.h"

namespace norvak::backup {

namespace {

std::string markerPath(const config::Config& cfg) {
  std::string dir = cfg.Paths.DataDir;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + kRecoveryKeyMarker;
}

}  // namespace

util::Result<RecoveryKey> ReadRecoveryKey(const config::Config& cfg) {
  RecoveryKey k;
  auto pw = util::ReadFile(cfg.Backup.ResticPasswordFile);
  if (!pw) return util::Fail(util::Wrap(pw.error(), "reading restic password file"));
  k.Password = std::move(*pw);
  k.LocalRepo = cfg.Backup.ResticRepo;
  const auto& r = cfg.Backup.Remote;
  if (!r.Repo.empty()) {
    k.RemoteRepo = r.Repo;
    if (!r.PasswordFile.empty() && r.PasswordFile != cfg.Backup.ResticPasswordFile) {
      auto rpw = util::ReadFile(r.PasswordFile);
      if (!rpw) return util::Fail(util::Wrap(rpw.error(), "reading remote password file"));
      k.RemotePassword = std::move(*rpw);
    }
    if (!r.EnvFile.empty()) {
      auto env = ReadEnvFile(r.EnvFile);
      if (!env) return util::Fail(env.error());
      k.RemoteEnv = std::move(*env);
    }
  }
  return k;
}

bool RecoveryKeyShown(const config::Config& cfg) {
  struct stat st;
  return ::stat(markerPath(cfg).c_str(), &st) == 0;
}

util::Status MarkRecoveryKeyShown(const config::Config& cfg) {
  const std::string path = markerPath(cfg);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return util::Fail(util::Errorf("writing {}: {}", path, util::SystemError(errno).text()));
  ::close(fd);
  return {};
}

}  // namespace norvak::backup
