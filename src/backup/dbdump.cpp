/*
 * Finds PostgreSQL and MariaDB servers among the running containers, dumps them to .sql files and
 * loads such files back. DumpOne streams into a .tmp file while a DumpValidator looks at the same
 * bytes, then syncs the file and renames it over the previous dump. DumpAll records the outcome
 * and the identity of each written file in a manifest, and ListDumpFiles reuses a recorded check
 * while that identity still matches. LoadDump runs a PostgreSQL dump as one transaction; a MariaDB
 * dump of plain tables goes through a scratch database first.
 */
#include "backup/dbdump.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <fstream>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "backup/drill.h"
#include "engine/engine.h"
#include "util/fs.h"
#include "util/rfc3339.h"
#include "util/strings.h"

namespace norvak::backup {

namespace {

// The error number is passed in and not read from errno here, because callers may have run close
// or another call since the failure.
util::Error pathError(std::string_view op, const std::string& path, int errnum) {
  return util::Errorf("{} {}: {}", op, path, util::SystemError(errnum).text());
}

// Clamped to the clock's years: a file touched to 2400 must not wrap into the past.
util::TimePoint mtimeOf(const struct stat& st) { return util::FileTime(st.st_mtim); }

bool endsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// Seconds are widened to 64 bits before the multiplication: 5 s and 7 ns give 5000000007.
int64_t nsOf(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

// The change time is part of the identity because a program can set a file's modification time to
// any value, while the kernel stamps the change time itself.
FileIdentity identityOf(const struct stat& st) {
  return {static_cast<int64_t>(st.st_size), nsOf(st.st_mtim), nsOf(st.st_ctim), static_cast<uint64_t>(st.st_ino)};
}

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
  // readdir returns null both at the end of the directory and on failure, and only errno tells the
  // two apart. It is therefore cleared before the loop and saved before closedir can change it.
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
  // readdir gives no useful order; sorting makes the listing and the clean-up run in the same
  // order each time.
  std::sort(names.begin(), names.end());
  return names;
}

// Removes a file, ignoring a missing one.
void removeFile(const std::string& path) { ::unlink(path.c_str()); }

// fsync of a file by path.
util::Status syncFile(const std::string& path) {
  // fsync needs no write access, so a read-only descriptor is enough to flush what a closed stream
  // or another process wrote to the file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::Fail(pathError("open", path, errno));
  int rc = ::fsync(fd);
  // close may overwrite errno, so the result of fsync is saved first.
  int e = errno;
  ::close(fd);
  if (rc != 0) return util::Fail(pathError("sync", path, e));
  return {};
}

// White space is trimmed before the cut, so leading blank lines do not use up the 200 bytes.
std::string cutOutput200(std::string_view s) {
  s = util::TrimSpace(s);
  return std::string(s.substr(0, std::min<size_t>(200, s.size())));
}

// Overwrites a secret held in a string before it is released.
void scrub(std::string& s) {
  std::fill(s.begin(), s.end(), '\0');
  s.clear();
}

}  // namespace

// Gives nullopt when stat fails, for example on a missing file. A symbolic link is followed, so
// the identity is that of its target.
std::optional<FileIdentity> fileIdentity(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return identityOf(st);
}

// The name may stand anywhere in the image reference and in any case: "registry/Postgres:16" gives
// kPostgres. PostgreSQL is tested first and wins if both names occur. MySQL images share the
// MariaDB type, and an empty type makes DiscoverDatabases skip the container.
DBType classifyImage(std::string_view image) {
  std::string lower = util::AsciiLower(image);
  if (lower.find("postgres") != std::string::npos) return kPostgres;
  if (lower.find("mariadb") != std::string::npos || lower.find("mysql") != std::string::npos) return kMariaDB;
  return "";
}

// Only the last dash-separated element is looked at, and it is cut only when it is a known role
// word in any case: "shop-db" and "shop-DB" give "shop", while "shop-web" stays whole. Used for
// containers that carry no project name.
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

// Fills in user and database from the container's variables, with a chain of defaults. For
// PostgreSQL, POSTGRES_USER=app without POSTGRES_DB gives user "app" and database "app"; with
// neither set both are "postgres". For MariaDB the user is root whatever the variables say. When a
// variable is listed twice, its last value counts.
void applyDBEnv(DiscoveredDB& db, const std::vector<std::string>& env) {
  std::map<std::string, std::string, std::less<>> vars;
  for (const auto& line : env) {
    auto eq = line.find('=');
    // Only the first '=' splits the line, so "A=b=c" gives the value "b=c". A line without a name
    // in front of the '=' is skipped.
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

// The first line with either prefix decides. The '=' belongs to the prefix, so a longer name such
// as MYSQL_ROOT_PASSWORD_FILE does not match. DumpOne takes an empty result as an unknown password
// and refuses the dump.
std::string mariaDBPasswordFrom(const std::vector<std::string>& env) {
  for (const auto& line : env) {
    for (std::string_view prefix : {"MYSQL_ROOT_PASSWORD=", "MARIADB_ROOT_PASSWORD="}) {
      if (std::string_view(line).starts_with(prefix)) return line.substr(prefix.size());
    }
  }
  return "";
}

// Only a failed container listing fails the call. A container whose environment cannot be read is
// logged and left out, since its user and database names would have to come from there.
util::Result<std::vector<DiscoveredDB>> DiscoverDatabases(util::Runner& runner, const util::Context& ctx,
                                                          util::Logger& logger) {
  auto rows = engine::ListRunning(runner, ctx);
  if (!rows) return util::Fail(util::Wrap(rows.error(), "docker ps failed"));
  std::vector<DiscoveredDB> dbs;
  for (const auto& row : *rows) {
    DBType type = classifyImage(row.Image);
    if (type.empty()) continue;
    // A restore drill's scratch server holds a throwaway copy of a dump made
    // moments ago, with a password of its own: never a database to back up.
    if (row.Name.starts_with(kDrillNamePrefix)) continue;
    DiscoveredDB db;
    db.ContainerName = row.Name;
    db.ContainerID = row.ID;
    db.Type = type;
    db.StackName = row.Project.empty() ? deriveStackName(row.Name) : row.Project;
    db.Service = row.Service;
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

// Removes .tmp files left behind by dumps that were cut short. The age limit spares a file that a
// dump may still be writing. It is best effort: an unreadable directory, or a file that cannot be
// examined or removed, is passed over without an error.
void cleanupTmpFiles(const std::string& dumpDir, util::Logger& logger, util::TimePoint now) {
  int errnum = 0;
  auto names = readDirNames(dumpDir, &errnum);
  if (!names) return;
  for (const auto& name : *names) {
    if (!endsWith(name, ".tmp")) continue;
    std::string path = util::JoinPath(dumpDir, name);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (now - mtimeOf(st) <= kStaleTmpAge) continue;
    if (::remove(path.c_str()) == 0)
      logger.Printf("[INFO] Cleaned up stale tmp file: {}", util::LogSafe(name));
  }
}

// Writes the entries as a JSON array, with keys in the order they are set here. parseManifest
// looks the values up under the same keys, so a renamed key has to change in both.
std::string formatManifest(const std::vector<ManifestEntry>& entries) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& e : entries) {
    nlohmann::ordered_json o;
    o["file"] = e.File;
    o["stack"] = e.Stack;
    o["service"] = e.Service;
    o["type"] = e.Type;
    o["database"] = e.Database;
    o["tables"] = e.Tables;
    // An entry without a check has no "check" key at all; parseManifest then leaves Check unset
    // and ListDumpFiles reads the dump itself.
    if (e.Check) {
      nlohmann::ordered_json c;
      c["valid"] = e.Check->Valid;
      c["tables"] = e.Check->TableCount;
      c["error"] = e.Check->Error;
      c["size"] = e.Identity.Size;
      c["mtime_ns"] = e.Identity.ModNs;
      c["ctime_ns"] = e.Identity.ChangeNs;
      c["inode"] = e.Identity.Inode;
      o["check"] = std::move(c);
    }
    arr.push_back(std::move(o));
  }
  // By default dump throws on text that is not valid UTF-8. The replace handler puts a replacement
  // character there, so one odd name does not prevent the whole manifest from being written.
  return arr.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Text that is not JSON gives a discarded value, not an exception; that is no array, so the result
// is an empty list. Entries are judged one by one, and one without a file or stack name is dropped
// while the others stay.
std::vector<ManifestEntry> parseManifest(std::string_view text) {
  std::vector<ManifestEntry> out;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& o : j) {
    if (!o.is_object()) continue;
    auto str = [&](const char* k) { return o.contains(k) && o[k].is_string() ? o[k].get<std::string>() : ""; };
    ManifestEntry e{str("file"), str("stack"), str("service"), str("type"), str("database"), 0};
    if (o.contains("tables") && o["tables"].is_number_integer()) e.Tables = o["tables"].get<int>();
    // An entry names a file directly inside the dump directory, so a name with a slash cannot
    // belong to it.
    if (e.File.empty() || e.Stack.empty() || e.File.find('/') != std::string::npos) continue;
    // The check only when every part of it reads as written; otherwise the file
    // is read again.
    if (auto c = o.find("check"); c != o.end() && c->is_object()) {
      auto num = [&](const char* k) { return c->contains(k) && (*c)[k].is_number_integer(); };
      if (c->contains("valid") && (*c)["valid"].is_boolean() && num("tables") && c->contains("error") &&
          (*c)["error"].is_string() && num("size") && num("mtime_ns") && num("ctime_ns") &&
          (*c)["inode"].is_number_unsigned()) {
        DumpValidation v;
        v.Valid = (*c)["valid"].get<bool>();
        v.TableCount = (*c)["tables"].get<int>();
        v.Error = (*c)["error"].get<std::string>();
        e.Identity = {(*c)["size"].get<int64_t>(), (*c)["mtime_ns"].get<int64_t>(), (*c)["ctime_ns"].get<int64_t>(),
                      (*c)["inode"].get<uint64_t>()};
        e.Check = v;
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

namespace {

// Merges this run's successful dumps with the old entries whose file still exists and was not
// written again. A database whose dump failed this time thus keeps the entry of its earlier file,
// which is still in place. Trouble with writing is only logged: the dumps do not depend on the
// manifest.
void writeManifest(const std::string& dumpDir, const std::vector<DumpResult>& results, util::Logger& logger) {
  std::vector<ManifestEntry> entries;
  std::set<std::string> files;
  for (const auto& r : results) {
    if (r.Error || r.FilePath.empty()) continue;
    const std::string file = r.FilePath.substr(r.FilePath.rfind('/') + 1);
    if (!files.insert(file).second) {
      // Two databases wrote the same file: the later one is in it.
      std::erase_if(entries, [&](const ManifestEntry& e) { return e.File == file; });
    }
    ManifestEntry e{file, r.DB.StackName, r.DB.Service, r.DB.Type, r.DB.DBName, r.Validation.TableCount, {}, {}};
    // The check made as the file was written, for the file as it is now.
    if (auto id = fileIdentity(r.FilePath); id && id->Size == r.Validation.FileSize) {
      // Reached only if the file still has the size that was checked. Otherwise the entry goes out
      // without a check, and the next listing reads the dump again.
      e.Check = r.Validation;
      e.Identity = *id;
    }
    entries.push_back(std::move(e));
  }
  const std::string path = util::JoinPath(dumpDir, kManifestFile);
  if (auto old = util::ReadFile(path)) {
    for (auto& e : parseManifest(*old)) {
      struct stat st;
      if (files.count(e.File) || ::stat(util::JoinPath(dumpDir, e.File).c_str(), &st) != 0) continue;
      files.insert(e.File);
      entries.push_back(std::move(e));
    }
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.File < b.File; });
  // With no results and no old entries there is nothing to record. A run whose dumps all failed
  // does get past this point, and writes an empty array if no older file remains.
  if (entries.empty() && results.empty()) return;
  const std::string tmp = path + ".tmp";
  {
    // The inner scope closes the stream before syncFile opens the file again. flush brings a full
    // disk to light here, while the previous manifest still stands untouched under its final name.
    std::ofstream f(tmp, std::ios::trunc);
    f << formatManifest(entries);
    if (!f.flush()) {
      logger.Printf("[WARN] Writing the dump manifest {} failed", path);
      removeFile(tmp);
      return;
    }
  }
  if (!syncFile(tmp) || ::rename(tmp.c_str(), path.c_str()) != 0) {
    logger.Printf("[WARN] Writing the dump manifest {} failed", path);
    removeFile(tmp);
    return;
  }
  util::SyncDir(dumpDir);
}

}  // namespace

// Dumps one database after another. The results keep the order of dbs, with failed dumps among
// them, and the manifest comes last because it needs them all.
std::vector<DumpResult> DumpAll(util::Runner& runner, const util::Context& ctx,
                                const std::vector<DiscoveredDB>& dbs, const std::string& dumpDir,
                                util::Logger& logger) {
  cleanupTmpFiles(dumpDir, logger, util::Clock::now());
  std::vector<DumpResult> results;
  results.reserve(dbs.size());
  for (const auto& db : dbs) results.push_back(DumpOne(runner, ctx, dumpDir, logger, db));
  writeManifest(dumpDir, results, logger);
  return results;
}

// Errors are returned in res.Error together with the time spent. Once the temporary file exists,
// each failure path removes it, and the previous dump keeps its name until the rename. purpose
// only changes the wording of the log line.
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

  if (auto st = util::MkdirAll(dumpDir, 0755); !st) return fail(util::Wrap(st.error(), "creating dump dir"));

  // ListDumpFiles reads stack and type back from this name, so its form must change in both
  // places. The temporary file lies in the same directory, which lets rename replace the old dump
  // in one step, and its .tmp ending is what cleanupTmpFiles looks for.
  const std::string fileName = fmt::format("{}-{}.sql", db.StackName, db.Type);
  const std::string finalPath = util::JoinPath(dumpDir, fileName);
  const std::string tmpPath = finalPath + ".tmp";

  // Every engine command of this dump shares one 5-minute limit.
  const util::Context dctx = ctx.WithTimeout(kDumpTimeout);

  const bool running = engine::IsRunning(runner, db.ContainerID, dctx);
  // Cancellation is tested before the answer is used, so that a cancelled run is not reported as a
  // container that has stopped.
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
    // --single-transaction reads InnoDB tables from one consistent snapshot without locking them.
    // A single database named this way gives a dump without CREATE DATABASE or USE, and
    // loadMariaDB depends on that to load it under a different name.
    cmd = engine::ExecCommand(db.ContainerID, {"MYSQL_PWD"},
                              {"mariadb-dump", "-u", "root", "--single-transaction", "--routines", "--triggers",
                               db.DBName});
    // The value travels in docker's own environment; "-e MYSQL_PWD" forwards it by name.
    cmd.env = util::Environ();
    cmd.env->push_back("MYSQL_PWD=" + password);
    scrub(password);
  } else if (db.Type == kPostgres) {
    // --clean and --if-exists make the dump drop the existing objects before it creates them, so
    // loadPostgres can run it over a filled database. --no-owner and --no-privileges keep the load
    // independent of the roles on the target server.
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
    // errno is turned into an error first, before the scrubbing below.
    util::Error e = pathError("open", tmpPath, errno);
    if (cmd.env) for (auto& v : *cmd.env) scrub(v);
    return fail(util::Wrap(e, "creating tmp file"));
  }
  ::close(fd);

  cmd.stdoutFile = tmpPath;
  cmd.ctx = dctx;
  // Checking the output as it streams past spares a second read of a large file. The tap refers to
  // this object, so it has to live until Run returns.
  DumpValidator check(db.Type);
  cmd.stdoutTap = [&check](std::string_view chunk) { check.Feed(chunk); };
  util::ProcessResult r = runner.Run(cmd);
  if (cmd.env) for (auto& v : *cmd.env) scrub(v);

  if (!r.ok()) {
    removeFile(tmpPath);
    std::string cause = r.errorText();
    // dctx ends at its own limit or together with ctx. Only when it is done and ctx is not was the
    // dump's time limit the cause; a cancelled run keeps the runner's own text.
    if (r.started && !ctx.Done() && dctx.Done()) cause = "timed out after " + util::FormatDuration(kDumpTimeout);
    std::string_view errText = r.err;
    return fail(util::Errorf("dump failed: {} — {}", cause, errText.substr(0, std::min<size_t>(200, errText.size()))));
  }

  struct stat st;
  // A successful exit does not prove that anything was written, and an empty file must not replace
  // the previous dump. The size and time read here are used again below, as a rename changes
  // neither.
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
  util::SyncDir(dumpDir);

  // From here on the dump counts as made. A check that finds the content wanting is reported in
  // Validation and does not set Error.
  res.FilePath = finalPath;
  res.Size = st.st_size;
  res.Duration = std::chrono::steady_clock::now() - start;
  // The check of the bytes on their way; a runner that wrote the file itself
  // (without passing the output through) leaves the file to be read.
  res.Validation = check.Bytes() == static_cast<int64_t>(st.st_size) ? check.Finish(mtimeOf(st))
                                                                      : ValidateDump(finalPath, db.Type);
  if (purpose.empty())
    logger.Printf("[INFO] DB dump: {} → {} ({}, {}, {} tables)", util::LogSafe(db.ContainerName),
                  util::LogSafe(fileName), util::FormatBytes(res.Size), roundedMs(res.Duration),
                  res.Validation.TableCount);
  else
    logger.Printf("[INFO] {} → {} ({}, {}, {} tables)", util::LogSafe(purpose), util::LogSafe(fileName), util::FormatBytes(res.Size), roundedMs(res.Duration),
                  res.Validation.TableCount);
  return res;
}

// A backtick inside the name is doubled, so a`b becomes `a``b` and the server reads it as one
// identifier.
std::string quoteIdent(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

bool mariaDumpHasSchemaObjects(const std::string& file) {
  std::ifstream f(file, std::ios::binary);
  std::string line;
  while (std::getline(f, line)) {
    std::string_view l = line;
    if (!l.starts_with("/*!5000")) continue;
    if ((l.starts_with("/*!50001 CREATE") || l.starts_with("/*!50003 CREATE") || l.starts_with("/*!50001 VIEW") ||
         l.starts_with("/*!50013 ")))
      return true;
  }
  return false;
}

namespace {

// dst = prefix + the text of src + suffix, streamed and synced.
util::Status writeWrapped(const std::string& src, const std::string& dst, std::string_view prefix,
                          std::string_view suffix) {
  std::ifstream in(src, std::ios::binary);
  if (!in) return util::Fail(pathError("open", src, errno));
  {
    std::ofstream out(dst, std::ios::binary | std::ios::trunc);
    if (!out) return util::Fail(pathError("open", dst, errno));
    ::chmod(dst.c_str(), 0600);
    out << prefix;
    std::vector<char> buf(1 << 20);
    // The last block is usually short and sets the end flags, but gcount still gives its length. A
    // file of 1.5 MiB takes two rounds, 1048576 bytes and then 524288, after which the loop test
    // ends it.
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      out.write(buf.data(), in.gcount());
    }
    out << suffix;
    // A write that failed further up leaves the stream in its error state, so this one test covers
    // the prefix, the blocks and the suffix.
    if (!out.flush()) return util::Fail(util::Errorf("writing {}", dst));
  }
  return syncFile(dst);
}

// Builds a client call as root, with args placed after the user. The password travels in the
// environment and not as an argument, where process listings would show it. With input set,
// standard input is passed through.
util::Command mariaCommand(const DiscoveredDB& db, const std::string& password, std::vector<std::string> args,
                           bool input) {
  std::vector<std::string> argv = {"mariadb", "-u", "root"};
  argv.insert(argv.end(), args.begin(), args.end());
  util::Command cmd = engine::ExecCommand(db.ContainerID, {"MYSQL_PWD"}, argv);
  // docker exec forwards standard input only with -i; without it the client would see no
  // statements. The flag has to stand before the container name, since what follows that belongs
  // to the command inside.
  if (input) cmd.args.insert(cmd.args.begin() + 1, "-i");
  cmd.env = util::Environ();
  cmd.env->push_back("MYSQL_PWD=" + password);
  return cmd;
}

// Runs one client command; the environment (the password) is scrubbed after.
util::ProcessResult runScrubbed(util::Runner& runner, util::Command cmd) {
  util::ProcessResult r = runner.Run(cmd);
  if (cmd.env)
    for (auto& v : *cmd.env) scrub(v);
  return r;
}

// The client's own error line is picked out of its output, since notices may come before it.
util::Error loadError(const std::string& file, const util::ProcessResult& r) {
  return util::Errorf("loading {}: {}: {}", file, r.failureText(), clientErrorLine(r.err));
}

util::Status loadPostgres(util::Runner& runner, const DiscoveredDB& db, const std::string& file,
                          const util::Context& ctx) {
  // COMMIT is the stream's last statement: psql stopping early for any reason
  // (an error, a kill, an input that ends) leaves the transaction open, and the
  // server rolls it back.
  const std::string wrapped = file + ".load";
  // The copy takes about as much disk space as the dump. Its .load ending keeps it out of
  // ListDumpFiles, which takes only names ending in .sql.
  if (auto st = writeWrapped(file, wrapped, "BEGIN;\n", "\nCOMMIT;\n"); !st) {
    removeFile(wrapped);
    return util::Fail(util::Wrap(st.error(), "loading {}", file));
  }
  // ON_ERROR_STOP makes psql quit with a failure status at the first bad statement; by default it
  // would carry on and could still exit with success. -X skips start-up files that could change
  // its behaviour, and -o drops the rows that SELECT statements in the dump return.
  util::Command cmd = engine::ExecCommand(
      db.ContainerID, {}, {"psql", "-X", "-U", db.DBUser, "-d", db.DBName, "-v", "ON_ERROR_STOP=1", "-q", "-o", "/dev/null"});
  cmd.args.insert(cmd.args.begin() + 1, "-i");
  cmd.stdinFile = wrapped;
  cmd.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kLoadTimeout);
  cmd.ctx = ctx;
  util::ProcessResult r = runner.Run(cmd);
  // Removed before the result is looked at, so the copy goes away after success and failure alike.
  removeFile(wrapped);
  if (!r.ok()) return util::Fail(loadError(file, r));
  return {};
}

// "SHOW FULL TABLES FROM <db>": name and whether it is a base table. nullopt when
// a name cannot be read back safely (tabs, line feeds, backslashes).
util::Result<std::vector<std::pair<std::string, bool>>> mariaTables(util::Runner& runner, const DiscoveredDB& db,
                                                                    const std::string& password,
                                                                    const std::string& database,
                                                                    const util::Context& ctx) {
  util::Command cmd =
      mariaCommand(db, password, {"-N", "-B", "-e", "SHOW FULL TABLES FROM " + quoteIdent(database)}, false);
  cmd.timeout = std::chrono::seconds(60);
  cmd.ctx = ctx;
  util::ProcessResult r = runScrubbed(runner, std::move(cmd));
  if (!r.ok()) return util::Fail(util::Errorf("listing the tables of {}: {}: {}", database, r.failureText(), cutOutput200(r.err)));
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& line : engine::SplitN(r.out, '\n', std::string::npos)) {
    if (line.empty()) continue;
    // In batch mode the client separates columns by tabs and escapes tabs, line feeds and
    // backslashes inside a name with a backslash. The first tab therefore ends the name, and a
    // backslash marks a name that is not printed as it stands.
    auto parts = engine::SplitN(line, '\t', 2);
    if (parts.size() != 2 || parts[0].find('\\') != std::string::npos)
      return util::Fail(util::Errorf("a table name of {} cannot be read back", database));
    out.emplace_back(parts[0], parts[1] == "BASE TABLE");
  }
  return out;
}

// sql may hold several statements. The client stops at the first one that fails, so those before
// it may already have taken effect.
util::Status mariaSQL(util::Runner& runner, const DiscoveredDB& db, const std::string& password,
                      const std::string& sql, const util::Context& ctx) {
  util::Command cmd = mariaCommand(db, password, {"-e", sql}, false);
  cmd.timeout = std::chrono::minutes(5);
  cmd.ctx = ctx;
  util::ProcessResult r = runScrubbed(runner, std::move(cmd));
  if (!r.ok()) return util::Fail(util::Errorf("{}: {}", r.failureText(), cutOutput200(r.err)));
  return {};
}

// The dump names no database, so the argument alone decides where its tables go. The statements
// take effect as they run, and nothing rolls them back after an error.
util::Status loadMariaInto(util::Runner& runner, const DiscoveredDB& db, const std::string& password,
                           const std::string& database, const std::string& file, const util::Context& ctx) {
  util::Command cmd = mariaCommand(db, password, {database}, true);
  cmd.stdinFile = file;
  cmd.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kLoadTimeout);
  cmd.ctx = ctx;
  util::ProcessResult r = runScrubbed(runner, std::move(cmd));
  if (!r.ok()) return util::Fail(loadError(file, r));
  return {};
}

// Plain tables are loaded into a scratch database and swapped in by one RENAME TABLE, so a load
// that breaks off half way leaves the live tables as they were. If the dump has views or triggers,
// or the live database holds more than base tables, the dump goes straight into the live database,
// where a failure can leave it partly applied. After a swap, live tables that the dump lacks are
// gone too.
util::Status loadMariaDB(util::Runner& runner, const DiscoveredDB& db, const std::string& password,
                         const std::string& file, const util::Context& ctx) {
  if (mariaDumpHasSchemaObjects(file)) return loadMariaInto(runner, db, password, db.DBName, file, ctx);
  const std::string fresh = quoteIdent(kScratchDB), old = quoteIdent(kScratchOldDB), live = quoteIdent(db.DBName);
  // An interrupted load may have left either database behind, so both are dropped before they are
  // created.
  if (auto st = mariaSQL(runner, db, password,
                         fmt::format("DROP DATABASE IF EXISTS {0}; DROP DATABASE IF EXISTS {1}; CREATE DATABASE {0}; "
                                     "CREATE DATABASE {1}",
                                     fresh, old),
                         ctx);
      !st)
    return util::Fail(util::Wrap(st.error(), "loading {}: preparing the scratch database", file));
  // Does not run under ctx, so cancelling the load does not cancel the clean-up with it. Its
  // result is ignored, because the next load drops both databases anyway.
  auto dropScratch = [&] {
    (void)mariaSQL(runner, db, password,
                   fmt::format("DROP DATABASE IF EXISTS {}; DROP DATABASE IF EXISTS {}", fresh, old), {});
  };
  if (auto st = loadMariaInto(runner, db, password, kScratchDB, file, ctx); !st) {
    dropScratch();
    return st;
  }
  auto loaded = mariaTables(runner, db, password, kScratchDB, ctx);
  // If the first listing failed, its error is copied here and no second query is sent. A failed
  // listing leads to the in-place load, just as a view on either side does.
  auto current = loaded ? mariaTables(runner, db, password, db.DBName, ctx) : loaded;
  bool onlyTables = loaded && current;
  if (onlyTables)
    for (const auto* list : {&*loaded, &*current})
      for (const auto& [n, base] : *list) onlyTables = onlyTables && base;
  if (!onlyTables) {
    // Views (or unreadable names) cannot move between databases: load in place.
    dropScratch();
    return loadMariaInto(runner, db, password, db.DBName, file, ctx);
  }
  // One statement: every current table out of the way and every loaded one in,
  // all or nothing.
  std::vector<std::string> moves;
  for (const auto& [n, base] : *current) moves.push_back(fmt::format("{}.{} TO {}.{}", live, quoteIdent(n), old, quoteIdent(n)));
  // RENAME TABLE works from left to right, so the live names have to be freed first. With a table
  // t on both sides, the live t moves to the old database, and only then does the scratch t take
  // its name.
  for (const auto& [n, base] : *loaded) moves.push_back(fmt::format("{}.{} TO {}.{}", fresh, quoteIdent(n), live, quoteIdent(n)));
  // If both databases are empty there is nothing to move, and RENAME TABLE without a list would be
  // a syntax error.
  if (!moves.empty()) {
    if (auto st = mariaSQL(runner, db, password, "RENAME TABLE " + fmt::format("{}", fmt::join(moves, ", ")), ctx);
        !st) {
      dropScratch();
      return util::Fail(util::Wrap(st.error(), "loading {}: replacing the tables of {}", file, db.DBName));
    }
  }
  // The old database now holds the replaced tables, and this drops them for good. It must not run
  // before the rename has succeeded.
  dropScratch();
  return {};
}

}  // namespace

// The password is used only for MariaDB; psql is started as db.DBUser without one. An unknown type
// is refused before any command runs.
util::Status LoadDump(util::Runner& runner, const DiscoveredDB& db, const std::string& password,
                      const std::string& file, const util::Context& ctx) {
  if (db.Type == kPostgres) return loadPostgres(runner, db, file, ctx);
  if (db.Type == kMariaDB) return loadMariaDB(runner, db, password, file, ctx);
  return util::Fail(util::Errorf("unsupported DB type: {}", db.Type));
}

namespace {

// Reads a dump line by line from a fixed buffer. Per line only what the checks
// need is kept: the first bytes as they stand (for the header of the first 10
// lines) and the first bytes after the leading white space (for CREATE TABLE).
class LineScanner {
 public:
  static constexpr size_t kHeaderPrefix = 32;  // the longest header is 27 bytes
  static constexpr size_t kTablePrefix = 12;   // "CREATE TABLE"

  // A chunk may end anywhere, even inside a keyword, because the state of the current line carries
  // over to the next call. The line "  CREATE TABLE t (" leaves all its 18 bytes in raw_ and
  // "CREATE TABLE" in trimmed_. Past those limits bytes are dropped, so an INSERT line of many
  // megabytes needs no more memory than a short one.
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
  // Closes a last line that has no line end. After input that ended in a line feed the buffers are
  // empty, and the extra call counts nothing.
  void Finish() { endLine(); }

  int tables = 0;
  bool header = false;
  std::string_view type;

 private:
  // Judges the finished line and resets the state for the next. The header is compared with the
  // raw bytes, so an indented one does not count, and it must stand among the first ten lines.
  void endLine() {
    if (lineNo_ < 10 && !header) {
      std::string_view l = raw_;
      if (type == kMariaDB) {
        header = l.starts_with("-- MariaDB dump") || l.starts_with("-- MySQL dump") || l.starts_with("-- mysqldump");
      } else if (type == kPostgres) {
        header = l.starts_with("-- PostgreSQL database dump");
      }
    }
    // A line shorter than twelve bytes after its white space cannot match and is not lower-cased.
    // The INT_MAX test keeps the counter from overflowing.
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

// The outcome of a scan, as ValidateDump reports it.
void verdict(const LineScanner& scan, std::string_view dbType, DumpValidation& v) {
  // The count is reported even when the header is missing. A missing header hides the complaint
  // about missing tables, and for a type that is neither of the two no error text is set.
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
}

}  // namespace

// Gives the nested type a body here, because LineScanner exists only inside this source file.
struct DumpValidator::Scanner : LineScanner {};

DumpValidator::DumpValidator(std::string_view dbType) : type_(dbType), scan_(std::make_unique<Scanner>()) {
  scan_->type = type_;
}
// Defined at a point where Scanner is complete, since unique_ptr needs the full type to delete it.
DumpValidator::~DumpValidator() = default;

void DumpValidator::Feed(std::string_view chunk) {
  bytes_ += static_cast<int64_t>(chunk.size());
  scan_->Feed(chunk);
}

// Uses the same size limit and texts as ValidateDump, so the same bytes get the same verdict
// either way: 99 bytes are refused, 100 are judged by content. It also closes the last line, so it
// belongs after the final Feed.
DumpValidation DumpValidator::Finish(util::TimePoint modTime) {
  DumpValidation v;
  v.FileSize = bytes_;
  v.ModTime = modTime;
  if (bytes_ < 100) {
    v.Error = "dump file too small (< 100 bytes)";
    return v;
  }
  scan_->Finish();
  verdict(*scan_, type_, v);
  return v;
}

// Feeds the file to the same LineScanner in blocks of 64 KiB. Failures to examine, open or read it
// come back in v.Error; once stat has succeeded, size and time are filled in even then.
DumpValidation ValidateDump(const std::string& filePath, std::string_view dbType, bool keepCached) {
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
      // A signal may interrupt read before any data has arrived; that is no error, and the call is
      // repeated.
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
  if (!keepCached) ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
  scan.Finish();
  verdict(scan, dbType, v);
  return v;
}

util::Result<std::vector<DumpFileInfo>> ListDumpFiles(const std::string& dumpDir) {
  int errnum = 0;
  auto names = readDirNames(dumpDir, &errnum);
  if (!names) {
    // A missing directory means that no dump has been made yet and gives an empty list. Any other
    // failure to read it is reported.
    if (errnum == ENOENT) return std::vector<DumpFileInfo>{};
    return util::Fail(util::Wrap(names.error(), "reading dump dir"));
  }
  std::vector<ManifestEntry> manifest;
  if (auto text = util::ReadFile(util::JoinPath(dumpDir, kManifestFile))) manifest = parseManifest(*text);
  std::vector<DumpFileInfo> files;
  for (const auto& name : *names) {
    if (!endsWith(name, ".sql")) continue;
    std::string path = util::JoinPath(dumpDir, name);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;
    DumpFileInfo f;
    f.FileName = name;
    // Undoes the naming in DumpOne: "shop-postgres.sql" loses its 4-byte ending and then the 9
    // bytes of "-postgres", which leaves the stack "shop". A name with neither type ending becomes
    // the stack name as a whole and gets no type.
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
    // A recorded check counts only while the file's identity is the one stored with it. A dump
    // replaced or touched since then is read again.
    auto kept = std::find_if(manifest.begin(), manifest.end(), [&](const ManifestEntry& e) {
      return e.File == name && e.Check && e.Identity == identityOf(st);
    });
    if (kept != manifest.end() && S_ISREG(st.st_mode)) {
      f.Validation = *kept->Check;
      // The manifest keeps size and time with the identity and not in the check, so both are
      // filled in from the file.
      f.Validation.FileSize = st.st_size;
      f.Validation.ModTime = f.ModTime;
    } else {
      f.Validation = ValidateDump(path, f.Type);
    }
    files.push_back(std::move(f));
  }
  return files;
}

// Picks the first line that starts with "ERROR", as mariadb prints it, or holds ": ERROR:", as
// psql does, and adds a "LINE ..." line that follows directly. If there is no such line, the whole
// trimmed text is used. Results over 200 bytes are cut there and end in "...".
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
    // Steps past the line feed. On the last line this reaches or passes the end of the text, which
    // ends the loop and also tells the test below that no next line exists.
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

// Joins the databases as "name(type)" with commas between them; an empty list gives an empty
// string.
std::string dbNames(const std::vector<DiscoveredDB>& dbs) {
  std::string out;
  for (const auto& db : dbs) {
    if (!out.empty()) out += ", ";
    out += db.ContainerName + "(" + db.Type + ")";
  }
  return out;
}

}  // namespace norvak::backup
