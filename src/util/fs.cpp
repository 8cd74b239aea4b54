/*
 * Replaces, reads and creates files and folders with plain POSIX calls and hands failures back as
 * Error values. pathError gives them the form "open <path>: permission denied", with the caller's
 * path rather than the temporary name. A write goes to a hidden temporary file beside the target,
 * gets its mode and owner, is synced and closed, and is then renamed into place, after which
 * SyncDir makes the new entry durable. That order matters: the target's name must not point at
 * data that is still incomplete. The functions share no state between calls.
 */
#include "util/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace norvak::util {
namespace {

Error pathError(std::string_view op, const std::string& path, int errnum) {
  return Errorf("{} {}: {}", op, path, SystemError(errnum).text());
}

// write may take fewer bytes than offered, so the loop drops what was taken and offers the rest; a
// signal just repeats the call. On false, errno still holds write's error for the caller.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t newFileMode) {
  size_t slash = path.rfind('/');
  // "f" gives ".", "/f" gives "/" and "/a/f" gives "/a". The temporary file must be in the
  // target's folder, since rename cannot cross file systems.
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty()) return Fail(pathError("open", path, EISDIR));

  mode_t mode = newFileMode & 07777;
  struct stat existing;
  bool exists = ::stat(path.c_str(), &existing) == 0;
  if (exists) {
    if (S_ISDIR(existing.st_mode)) return Fail(pathError("open", path, EISDIR));
    mode = existing.st_mode & 07777;
  }

  std::string tmp = dir + "/." + base + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(pathError("open", path, errno));
  // The caller's error is built from errno before this body runs, so close and unlink cannot
  // change the reported reason.
  auto failWith = [&](Error e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };

  if (!writeAll(fd, data)) return failWith(pathError("write", path, errno));
  // The mode is set explicitly, whatever the process's file-creation mask.
  if (::fchmod(fd, mode) != 0) return failWith(pathError("chmod", path, errno));
  // existing is filled in only when stat succeeded, so exists has to be tested first.
  if (exists && (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid())) {
    // Keep the owner where we may; an unprivileged writer cannot, and that is fine.
    [[maybe_unused]] int r = ::fchown(fd, existing.st_uid, existing.st_gid);
  }
  // Without this sync before the rename, a crash could leave the target's name on a file whose
  // data never reached the disk.
  if (::fsync(fd) != 0) return failWith(pathError("sync", path, errno));
  int rc = ::close(fd);
  // Marks the descriptor as gone even when close failed, so that failWith does not close a number
  // another thread may have been given since.
  fd = -1;
  if (rc != 0) return failWith(pathError("close", path, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    return failWith(Errorf("rename {} {}: {}", tmp, path, SystemError(e).text()));
  }

  // The rename is durable once the folder is synced; the file is in place either way.
  SyncDir(dir);
  return {};
}

void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  [[maybe_unused]] int rc = ::fsync(fd);
  ::close(fd);
}

Status MkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(pathError("mkdir", dir, ENOTDIR));
  }
  // Parents first ("a/b/" has the parent "a").
  std::string parent = dir;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  auto slash = parent.rfind('/');
  // No slash, or only the leading one, ends the recursion: "a" and "/a" have no parent to make.
  if (slash != std::string::npos && slash > 0) {
    if (auto made = MkdirAll(parent.substr(0, slash), mode); !made) return made;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int e = errno;
    // Made by someone else meanwhile: fine when it is a folder.
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(pathError("mkdir", dir, e == EEXIST ? ENOTDIR : e));
  }
  return {};
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(pathError("open", path, errno));
  std::string out;
  struct stat st;
  // The size only saves reallocations. Reading goes on until read returns 0, so a file that grows
  // or reports size 0 is still read to its end.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    // close may overwrite errno, so it is saved first.
    int e = errno;
    ::close(fd);
    return Fail(pathError("read", path, e));
  }
  ::close(fd);
  return out;
}

}  // namespace norvak::util
