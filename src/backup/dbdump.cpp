#include "backup/dbdump.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <map>

#include <fmt/format.h>

#include "engine/engine.h"
#include "util/rfc3339.h"
#include "util/strings.h"

namespace norvak::backup {

namespace {

util::Error pathError(std::string_view op, const std::string& path, int errnum) {
  return util::Errorf("{} {}: {}", op, path, util::SystemError(errnum).text());
}

// Clamped to the clock's years: a file touched to 2400 must not wrap into the past.
util::TimePoint mtimeOf(const struct stat& st) { return util::FileTime(st.st_mtim); }

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

bool endsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::string roundedMs(std::chrono::nanoseconds d) {
  return util::FormatDuration(std::chrono::round<std::chrono::milliseconds>(d));
}

// The entries of a directory without "." and "..", in name order.
util::Result<std::vector<std::string>> readDirNames(const std::string& dir, int* errnum) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    *errnum = errno;
    return util::Fail(pathError("open", dir, errno));
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  int readErr = errno;
  ::closedir(d);
  if (readErr != 0) {
    *errnum = readErr;
    return util::Fail(pathError("readdir", dir, readErr));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Removes a file, ignoring a missing one.
void removeFile(const std::string& path) { ::unlink(path.c_str()); }

// fsync of a file by path.
util::Status syncFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::Fail(pathError("open", path, errno));
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (rc != 0) return util::Fail(pathError("sync", path, e));
  return {};
}

void syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  [[maybe_unused]] int rc = ::fsync(fd);
  ::close(fd);
}

// Overwrites a secret held in a string before it is released.
void scrub(std::string& s) {
  std::fill(s.begin(), s.end(), '\0');
  s.clear();
}

}  // namespace

util::Status mkdirAll(const std::string& dir, unsigned mode) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return util::Fail(pathError("mkdir", dir, ENOTDIR));
  }
  // Parents first.
  std::string parent = dir;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  auto slash = parent.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto st2 = mkdirAll(parent.substr(0, slash), mode); !st2) return st2;
  }
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
    return util::Fail(pathError("mkdir", dir, errno));
  return {};
}

DBType classifyImage(std::string_view image) {
  std::string lower = util::AsciiLower(image);
  if (lower.find("postgres") != std::string::npos) return kPostgres;
  if (lower.find("mariadb") != std::string::npos || lower.find("mysql") != std::string::npos) return kMariaDB;
  return "";
}

std::string deriveStackName(std::string_view containerName) {
  auto dash = containerName.rfind('-');
  if (dash == std::string_view::npos) return std::string(containerName);
  std::string last = util::AsciiLower(containerName.substr(dash + 1));
  static constexpr std::array<std::string_view, 7> kRoles = {"postgres", "db",    "mariadb", "mysql",
                                                             "database", "redis", "cache"};
  if (std::find(kRoles.begin(), kRoles.end(), last) != kRoles.end())
    return std::string(containerName.substr(0, dash));
  return std::string(containerName);
}

void applyDBEnv(DiscoveredDB& db, const std::vector<std::string>& env) {
  std::map<std::string, std::string, std::less<>> vars;
  for (const auto& line : env) {
    auto eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    vars[line.substr(0, eq)] = line.substr(eq + 1);
  }
  auto get = [&](std::string_view k) -> std::string {
    auto it = vars.find(k);
    return it == vars.end() ? "" : it->second;
  };
  if (db.Type == kMariaDB) {
    db.DBName = get("MYSQL_DATABASE");
    if (db.DBName.empty()) db.DBName = get("MARIADB_DATABASE");
    if (db.DBName.empty()) db.DBName = "mysql";
    db.DBUser = "root";
  } else if (db.Type == kPostgres) {
    db.DBUser = get("POSTGRES_USER");
    if (db.DBUser.empty()) db.DBUser = "postgres";
    db.DBName = get("POSTGRES_DB");
    if (db.DBName.empty()) db.DBName = db.DBUser;
  }
}

std::string mariaDBPasswordFrom(const std::vector<std::string>& env) {
  for (const auto& line : env) {
    for (std::string_view prefix : {"MYSQL_ROOT_PASSWORD=", "MARIADB_ROOT_PASSWORD="}) {
      if (std::string_view(line).starts_with(prefix)) return line.substr(prefix.size());
    }
  }
  return "";
}

util::Result<std::vector<DiscoveredDB>> DiscoverDatabases(util::Runner& runner, const util::Context& ctx,
                                                          util::Logger& logger) {
  auto rows = engine::ListRunning(runner, ctx);
  if (!rows) return util::Fail(util::Wrap(rows.error(), "docker ps failed"));
  std::vector<DiscoveredDB> dbs;
  for (const auto& row : *rows) {
    DBType type = classifyImage(row.Image);
    if (type.empty()) continue;
    DiscoveredDB db;
    db.ContainerName = row.Name;
    db.ContainerID = row.ID;
    db.Type = type;
    db.StackName = deriveStackName(row.Name);
    auto env = engine::InspectEnv(runner, row.ID, ctx);
    if (!env) {
      logger.Printf("[WARN] Could not read env vars for {}: {}", util::LogSafe(row.Name), env.error().text());
      continue;
    }
    applyDBEnv(db, *env);
    // The listing may hold a root password: released at once.
    for (auto& line : *env) scrub(line);
    dbs.push_back(std::move(db));
  }
  return dbs;
}

void cleanupTmpFiles(const std::string& dumpDir, util::Logger& logger, util::TimePoint now) {
  int errnum = 0;
  auto names = readDirNames(dumpDir, &errnum);
  if (!names) return;
  for (const auto& name : *names) {
    if (!endsWith(name, ".tmp")) continue;
    std::string path = joinPath(dumpDir, name);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (now - mtimeOf(st) <= kStaleTmpAge) continue;
    if (::remove(path.c_str()) == 0)
      logger.Printf("[INFO] Cleaned up stale tmp file: {}", util::LogSafe(name));
  }
}

std::vector<DumpResult> DumpAll(util::Runner& runner, const util::Context& ctx,
                                const std::vector<DiscoveredDB>& dbs, const std::string& dumpDir,
                                util::Logger& logger) {
  cleanupTmpFiles(dumpDir, logger, util::Clock::now());
  std::vector<DumpResult> results;
  results.reserve(dbs.size());
  for (const auto& db : dbs) results.push_back(DumpOne(runner, ctx, dumpDir, logger, db));
  return results;
}

DumpResult DumpOne(util::Runner& runner, const util::Context& ctx, const std::string& dumpDir,
                   util::Logger& logger, const DiscoveredDB& db, std::string_view purpose) {
  const auto start = std::chrono::steady_clock::now();
  DumpResult res;
  res.DB = db;
  auto fail = [&](util::Error e) {
    res.Error = std::move(e);
    res.Duration = std::chrono::steady_clock::now() - start;
    return res;
  };

  if (auto st = mkdirAll(dumpDir, 0755); !st) return fail(util::Wrap(st.error(), "creating dump dir"));

  const std::string fileName = fmt::format("{}-{}.sql", db.StackName, db.Type);
  const std::string finalPath = joinPath(dumpDir, fileName);
  const std::string tmpPath = finalPath + ".tmp";

  // Every engine command of this dump shares one 5-minute limit.
  const util::Context dctx = ctx.WithTimeout(kDumpTimeout);

  const bool running = engine::IsRunning(runner, db.ContainerID, dctx);
  if (ctx.Done()) return fail(util::Error("cancelled"));
  if (!running) return fail(util::Errorf("container {} no longer running", db.ContainerName));

  util::Command cmd;
  std::string password;
  if (db.Type == kMariaDB) {
    auto env = engine::InspectEnv(runner, db.ContainerID, dctx);
    if (env) {
      password = mariaDBPasswordFrom(*env);
      for (auto& line : *env) scrub(line);
    }
    if (password.empty()) return fail(util::Errorf("could not determine MariaDB root password for {}", db.ContainerName));
    cmd = engine::ExecCommand(db.ContainerID, {"MYSQL_PWD"},
                              {"mariadb-dump", "-u", "root", "--single-transaction", "--routines", "--triggers",
                               db.DBName});
    // The value travels in docker's own environment; "-e MYSQL_PWD" forwards it by name.
    cmd.env = util::Environ();
    cmd.env->push_back("MYSQL_PWD=" + password);
    scrub(password);
  } else if (db.Type == kPostgres) {
    cmd = engine::ExecCommand(db.ContainerID, {},
                              {"pg_dump", "-U", db.DBUser, "-d", db.DBName, "--clean", "--if-exists", "--no-owner",
                               "--no-privileges"});
  } else {
    return fail(util::Errorf("unsupported DB type: {}", db.Type));
  }

  // The temporary file is created here, so that a directory we cannot write to is
  // reported as such; the runner then streams the output into it.
  int fd = ::open(tmpPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    util::Error e = pathError("open", tmpPath, errno);
    if (cmd.env) for (auto& v : *cmd.env) scrub(v);
    return fail(util::Wrap(e, "creating tmp file"));
  }
  ::close(fd);

  cmd.stdoutFile = tmpPath;
  cmd.ctx = dctx;
  util::ProcessResult r = runner.Run(cmd);
  if (cmd.env) for (auto& v : *cmd.env) scrub(v);

  if (!r.ok()) {
    removeFile(tmpPath);
    std::string cause = r.errorText();
    if (r.started && !ctx.Done() && dctx.Done()) cause = "timed out after " + util::FormatDuration(kDumpTimeout);
    std::string_view errText = r.err;
    return fail(util::Errorf("dump failed: {} — {}", cause, errText.substr(0, std::min<size_t>(200, errText.size()))));
  }

  struct stat st;
  if (::stat(tmpPath.c_str(), &st) != 0 || st.st_size == 0) {
    removeFile(tmpPath);
    return fail(util::Errorf("dump produced empty file for {}", db.ContainerName));
  }
  // On disk before it replaces the previous dump, so that a crash right after
  // the rename cannot leave a hollow final file.
  if (auto synced = syncFile(tmpPath); !synced) {
    removeFile(tmpPath);
    return fail(util::Wrap(synced.error(), "writing dump file"));
  }
  if (::rename(tmpPath.c_str(), finalPath.c_str()) != 0) {
    util::Error e = util::Errorf("rename {} {}: {}", tmpPath, finalPath, util::SystemError(errno).text());
    removeFile(tmpPath);
    return fail(util::Wrap(e, "renaming dump file"));
  }
  syncDir(dumpDir);

  res.FilePath = finalPath;
  res.Size = st.st_size;
  res.Duration = std::chrono::steady_clock::now() - start;
  res.Validation = ValidateDump(finalPath, db.Type);
  if (purpose.empty())
    logger.Printf("[INFO] DB dump: {} → {} ({}, {}, {} tables)", util::LogSafe(db.ContainerName),
                  util::LogSafe(fileName), util::FormatBytes(res.Size), roundedMs(res.Duration),
                  res.Validation.TableCount);
  else
    logger.Printf("[INFO] {} → {} ({}, {}, {} tables)", util::LogSafe(purpose), util::LogSafe(fileName), util::FormatBytes(res.Size), roundedMs(res.Duration),
                  res.Validation.TableCount);
  return res;
}

namespace {

// Reads a dump line by line from a fixed buffer. Per line only what the checks
// need is kept: the first bytes as they stand (for the header of the first 10
// lines) and the first bytes after the leading white space (for CREATE TABLE).
class LineScanner {
 public:
  static constexpr size_t kHeaderPrefix = 32;  // the longest header is 27 bytes
  static constexpr size_t kTablePrefix = 12;   // "CREATE TABLE"

  void Feed(std::string_view chunk) {
    for (char c : chunk) {
      if (c == '\n') {
        endLine();
        continue;
      }
      if (raw_.size() < kHeaderPrefix) raw_.push_back(c);
      if (leading_ && util::IsSpace(c)) continue;
      leading_ = false;
      if (trimmed_.size() < kTablePrefix) trimmed_.push_back(c);
    }
  }
  void Finish() { endLine(); }

  int tables = 0;
  bool header = false;
  std::string_view type;

 private:
  void endLine() {
    if (lineNo_ < 10 && !header) {
      std::string_view l = raw_;
      if (type == kMariaDB) {
        header = l.starts_with("-- MariaDB dump") || l.starts_with("-- MySQL dump") || l.starts_with("-- mysqldump");
      } else if (type == kPostgres) {
        header = l.starts_with("-- PostgreSQL database dump");
      }
    }
    if (trimmed_.size() == kTablePrefix && util::AsciiLower(trimmed_) == "create table" && tables < INT_MAX) ++tables;
    ++lineNo_;
    raw_.clear();
    trimmed_.clear();
    leading_ = true;
  }

  int lineNo_ = 0;
  bool leading_ = true;
  std::string raw_;
  std::string trimmed_;
};

}  // namespace

DumpValidation ValidateDump(const std::string& filePath, std::string_view dbType) {
  DumpValidation v;
  struct stat st;
  if (::stat(filePath.c_str(), &st) != 0) {
    v.Error = "stat failed: " + pathError("stat", filePath, errno).text();
    return v;
  }
  v.FileSize = st.st_size;
  v.ModTime = mtimeOf(st);
  if (st.st_size < 100) {
    v.Error = "dump file too small (< 100 bytes)";
    return v;
  }

  int fd = ::open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    v.Error = "read failed: " + pathError("open", filePath, errno).text();
    return v;
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  LineScanner scan;
  scan.type = dbType;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      v.Error = "read failed: " + pathError("read", filePath, errno).text();
      ::close(fd);
      return v;
    }
    if (n == 0) break;
    scan.Feed(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  // What was read stays out of the page cache: a multi-gigabyte dump would push
  // everything else out of it.
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
  scan.Finish();

  v.TableCount = scan.tables;
  if (scan.header) {
    if (v.TableCount > 0) {
      v.Valid = true;
    } else {
      v.Error = "no CREATE TABLE statements found";
    }
  } else if (dbType == kMariaDB) {
    v.Error = "MariaDB dump missing comment header";
  } else if (dbType == kPostgres) {
    v.Error = "PostgreSQL dump missing comment header";
  }
  return v;
}

util::Result<std::vector<DumpFileInfo>> ListDumpFiles(const std::string& dumpDir) {
  int errnum = 0;
  auto names = readDirNames(dumpDir, &errnum);
  if (!names) {
    if (errnum == ENOENT) return std::vector<DumpFileInfo>{};
    return util::Fail(util::Wrap(names.error(), "reading dump dir"));
  }
  std::vector<DumpFileInfo> files;
  for (const auto& name : *names) {
    if (!endsWith(name, ".sql")) continue;
    std::string path = joinPath(dumpDir, name);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;
    DumpFileInfo f;
    f.FileName = name;
    std::string rest = name.substr(0, name.size() - 4);
    if (endsWith(rest, "-postgres")) {
      f.StackName = rest.substr(0, rest.size() - 9);
      f.Type = kPostgres;
    } else if (endsWith(rest, "-mariadb")) {
      f.StackName = rest.substr(0, rest.size() - 8);
      f.Type = kMariaDB;
    } else {
      f.StackName = rest;
    }
    f.Size = st.st_size;
    f.ModTime = mtimeOf(st);
    f.Validation = ValidateDump(path, f.Type);
    files.push_back(std::move(f));
  }
  return files;
}

std::string clientErrorLine(std::string_view text) {
  auto cut = [](std::string_view t) {
    constexpr size_t kCut = 200;
    return t.size() <= kCut ? std::string(t) : std::string(t.substr(0, kCut)) + "...";
  };
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = util::TrimSpace(text.substr(pos, end - pos));
    pos = end + 1;
    if (!line.starts_with("ERROR") && line.find(": ERROR:") == std::string_view::npos) continue;
    std::string out(line);
    // psql names the line of the dump next.
    if (pos >= text.size()) return cut(out);
    size_t nend = text.find('\n', pos);
    std::string_view next = util::TrimSpace(text.substr(pos, (nend == std::string_view::npos ? text.size() : nend) - pos));
    if (next.starts_with("LINE ")) out += " " + std::string(next);
    return cut(out);
  }
  return cut(util::TrimSpace(text));
}

std::string dbNames(const std::vector<DiscoveredDB>& dbs) {
  std::string out;
  for (const auto& db : dbs) {
    if (!out.empty()) out += ", ";
    out += db.ContainerName + "(" + db.Type + ")";
  }
  return out;
}

}  // namespace norvak::backup
