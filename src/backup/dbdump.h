#pragma once

// Database discovery and dumps: finds the running PostgreSQL and MariaDB/MySQL
// containers, dumps each database as SQL text through the container engine into the
// dump directory, checks dump files for plausibility and lists the directory. The
// functions keep no shared state; they may run on several threads at once as long
// as no two dump runs write into the same directory at the same time (the backup
// Manager serialises its runs).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.h"
#include "util/error.h"
#include "util/gofmt.h"
#include "util/log.h"
#include "util/runner.h"

namespace norvak::backup {

// "postgres" or "mariadb" (MySQL containers are "mariadb"); empty for a dump file
// whose name shows neither.
using DBType = std::string;
inline constexpr const char* kPostgres = "postgres";
inline constexpr const char* kMariaDB = "mariadb";

// Time limit of every engine command of one dump (the running check, the password
// lookup and the dump itself).
inline constexpr std::chrono::minutes kDumpTimeout{5};
// A ".tmp" file older than this is left over from a crash and removed by DumpAll.
inline constexpr std::chrono::hours kStaleTmpAge{1};

// One database container found running.
struct DiscoveredDB {
  std::string ContainerName;
  std::string ContainerID;
  DBType Type;
  std::string DBUser;     // "root" for mariadb; POSTGRES_USER or "postgres"
  std::string DBName;     // the database to dump
  // The container's compose project label; deriveStackName(ContainerName) for a
  // container compose did not make.
  std::string StackName;
  std::string Service;    // the compose service label; empty when none
};

// The check of one dump file.
struct DumpValidation {
  bool Valid = false;   // header found and at least one table
  int TableCount = 0;   // lines that begin with CREATE TABLE
  std::string Error;    // why not valid; empty when valid and for files of neither type
  int64_t FileSize = 0;
  util::TimePoint ModTime{};
};

// The outcome of dumping one database.
struct DumpResult {
  DiscoveredDB DB;
  std::string FilePath;                 // final path; empty on failure
  int64_t Size = 0;
  std::chrono::nanoseconds Duration{0};
  std::optional<util::Error> Error;     // none on success
  DumpValidation Validation;            // set only on success
};

// One dump file found on disk.
struct DumpFileInfo {
  std::string FileName;
  std::string StackName;
  DBType Type;  // empty when the name shows neither type
  int64_t Size = 0;
  util::TimePoint ModTime{};
  DumpValidation Validation;
};

// The database type of an image reference (the whole text, registry and tag
// included, case-insensitive): "postgres" when it contains "postgres", else
// "mariadb" when it contains "mariadb" or "mysql", else empty (not a database).
DBType classifyImage(std::string_view image);

// The stack a container belongs to: the name without a last "-" part that names a
// database role ("postgres", "db", "mariadb", "mysql", "database", "redis",
// "cache"; case-insensitive). wiki-db gives wiki; app-db-1 stays app-db-1.
std::string deriveStackName(std::string_view containerName);

// Fills DBUser and DBName from the container's environment ("NAME=value" lines;
// a later duplicate wins). mariadb: MYSQL_DATABASE, MARIADB_DATABASE or "mysql" as
// root; postgres: POSTGRES_USER or "postgres", POSTGRES_DB or the user.
void applyDBEnv(DiscoveredDB& db, const std::vector<std::string>& env);

// The root password from an environment listing: the value of the first entry, in
// the container's order, that begins "MYSQL_ROOT_PASSWORD=" or
// "MARIADB_ROOT_PASSWORD="; empty when none.
std::string mariaDBPasswordFrom(const std::vector<std::string>& env);

// Lists the running containers and keeps the database ones, in the engine's
// order, with their users and databases from their environment. A container whose
// environment cannot be read is skipped with "[WARN] Could not read env vars for
// %s: %v". Error only when the listing fails: "docker ps failed: <cause>".
[[nodiscard]] util::Result<std::vector<DiscoveredDB>> DiscoverDatabases(util::Runner& runner,
                                                                        const util::Context& ctx,
                                                                        util::Logger& logger);

// Removes the stale ".tmp" files (older than kStaleTmpAge) of dumpDir, logging
// "[INFO] Cleaned up stale tmp file: %s" for each; an unreadable directory or
// entry is left alone. now is the reference time.
void cleanupTmpFiles(const std::string& dumpDir, util::Logger& logger, util::TimePoint now);

// What tells a file apart from its earlier and later contents: a rewrite, a
// rename over it or a copy restored by restic changes at least one of these.
struct FileIdentity {
  int64_t Size = 0;
  int64_t ModNs = 0;     // modification time, nanoseconds since 1970
  int64_t ChangeNs = 0;  // status change time
  uint64_t Inode = 0;
  bool operator==(const FileIdentity&) const = default;
};
// The identity of a file; nullopt when it cannot be examined.
std::optional<FileIdentity> fileIdentity(const std::string& path);

// The manifest beside the dumps, kManifestFile in the dump directory: one entry
// per dump file with the stack and service it belongs to, and the check made as
// the file was written, which stands for the file while its identity is the same.
inline constexpr const char* kManifestFile = "manifest.json";
struct ManifestEntry {
  std::string File;      // file name in the dump directory
  std::string Stack;
  std::string Service;
  std::string Type;
  std::string Database;
  int Tables = 0;
  std::optional<DumpValidation> Check;  // with the identity of the file it was made of
  FileIdentity Identity;
};
std::string formatManifest(const std::vector<ManifestEntry>& entries);
// Entries of a manifest's text; malformed entries (or text) are skipped.
std::vector<ManifestEntry> parseManifest(std::string_view text);

// Dumps every database in turn (one at a time) after the stale-.tmp clean-up; one
// result per input, in input order; then rewrites the manifest (written whole
// under a temporary name): the entries of this run's dumps, and those of earlier
// files that are still there. Never fails as a whole (a manifest that cannot be
// written is logged).
std::vector<DumpResult> DumpAll(util::Runner& runner, const util::Context& ctx,
                                const std::vector<DiscoveredDB>& dbs, const std::string& dumpDir,
                                util::Logger& logger);

// Dumps one database into dumpDir/<stack>-<type>.sql: the dump tool runs in the
// container through "docker exec" under kDumpTimeout (and ctx), its output
// streamed into "<file>.tmp" (created 0600: a dump holds the whole database) and
// checked on its way there (DumpValidator; ValidateDump of the file when the
// runner wrote it without passing it through),
// which is synced and renamed over the final name only when the command succeeded
// and wrote something. On any failure Error is set, the .tmp file is removed and
// an earlier final file stays as it was. The MariaDB root password reaches the
// tool only through the docker process's environment (MYSQL_PWD, forwarded by
// name with "exec -e"), never through an argument. A failed validation does not
// make the dump a failure; it is recorded in Validation. purpose names a dump
// other than the nightly one in its log line ("safety dump of shop-db before
// restore" logs "[INFO] safety dump of shop-db before restore → ..."); empty:
// "[INFO] DB dump: shop-db → ...".
DumpResult DumpOne(util::Runner& runner, const util::Context& ctx, const std::string& dumpDir,
                   util::Logger& logger, const DiscoveredDB& db, std::string_view purpose = {});

// The check of ValidateDump over bytes handed in as they come (a dump on its way
// into its file), so that the file need not be read again.
class DumpValidator {
 public:
  explicit DumpValidator(std::string_view dbType);
  ~DumpValidator();
  DumpValidator(const DumpValidator&) = delete;
  DumpValidator& operator=(const DumpValidator&) = delete;
  void Feed(std::string_view chunk);
  // The bytes fed so far.
  int64_t Bytes() const { return bytes_; }
  // The check of the bytes fed, as ValidateDump gives it for a file of that
  // content with modification time modTime.
  DumpValidation Finish(util::TimePoint modTime);

 private:
  struct Scanner;
  std::string type_;
  std::unique_ptr<Scanner> scan_;
  int64_t bytes_ = 0;
};

// Checks a dump file by reading it once as a stream (memory does not grow with
// the file): size at least 100 bytes, the tool's comment header within the first
// 10 lines, and the number of lines that, without leading white space and in upper
// case, begin with "CREATE TABLE". Problems are reported in the result, never as
// an error. For a type other than postgres/mariadb Valid stays false and Error
// empty (unless the file is unreadable or too small).
// What was read is dropped from the page cache afterwards (a nightly dump of
// many gigabytes would push everything else out of it), unless keepCached: a
// file that is read again right away (a restore's dump, loaded next).
DumpValidation ValidateDump(const std::string& filePath, std::string_view dbType, bool keepCached = false);

// The ".sql" files of dumpDir (not directories, so never ".tmp" files), in name
// order, each validated with the type its name shows: the manifest's check when
// the file is still the one it was made of, else ValidateDump. A missing
// directory lists as empty; any other failure: "reading dump dir: <cause>".
[[nodiscard]] util::Result<std::vector<DumpFileInfo>> ListDumpFiles(const std::string& dumpDir);

// Time limit of one dump load.
inline constexpr std::chrono::minutes kLoadTimeout{30};

// Loads a dump file into db's database through "docker exec -i" and the client;
// the whole load is all or nothing:
// - postgres: psql reads "BEGIN;", the dump's text and "COMMIT;" from one stream
//   (written beside the file as "<file>.load" and removed afterwards) with
//   ON_ERROR_STOP, so a load that fails, is killed, or whose input ends early
//   commits nothing;
// - mariadb (whose DDL commits by itself): the dump goes into the scratch database
//   kScratchDB of the same server, and one RENAME TABLE statement then swaps all
//   of the live database's tables for the loaded ones; a dump with views,
//   triggers or routines (which cannot move between databases) is loaded into the
//   live database directly, and a failure then leaves it half loaded: the caller
//   keeps a safety dump for that case. The root password reaches the client only
//   through docker's environment (MYSQL_PWD), never an argument.
// Time limit kLoadTimeout (and ctx). Errors: "loading <file>: <cause>: <stderr>".
[[nodiscard]] util::Status LoadDump(util::Runner& runner, const DiscoveredDB& db, const std::string& password,
                                    const std::string& file, const util::Context& ctx);
inline constexpr const char* kScratchDB = "norvak_restore_new";
inline constexpr const char* kScratchOldDB = "norvak_restore_old";
// The identifier in backquotes, inner backquotes doubled.
std::string quoteIdent(std::string_view name);
// Whether a MariaDB dump creates views, triggers or routines ("/*!50001 " and
// "/*!50003 " CREATE lines, as mariadb-dump writes them).
bool mariaDumpHasSchemaObjects(const std::string& file);

// The database client's own error line out of its standard error, for a load that
// failed: the first line beginning "ERROR" or holding ": ERROR:" (MariaDB's "ERROR
// 1064 (42000) at line 5: ...", psql's "psql:<stdin>:3: ERROR:  syntax error
// ..."), plus psql's "LINE n:" after it; a
// MariaDB client echoes the failing statement before its error, which a plain cut
// of the first bytes would quote instead. Without such a line: the first 200
// bytes. Cut to 200 bytes and "..." like restic's output.
std::string clientErrorLine(std::string_view stderrText);

// Each database as "name(type)", joined by ", ".
std::string dbNames(const std::vector<DiscoveredDB>& dbs);

}  // namespace norvak::backup
