/*
 * Proves that a database dump can be restored by loading it into a throw-away container and
 * counting the tables that arrive. DrillOne rejects incomplete or invalid dumps first, then starts
 * a container from the source database's image, waits until its server has settled, loads the dump
 * and compares the table count with the one recorded at validation. The outcome, success or
 * failure, goes back in a DrillResult. Containers carry a label derived from the stacks directory
 * and a common name prefix, by which RemoveLeftoverDrillContainers finds the ones an earlier run
 * left behind.
 */
#include "backup/drill.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "backup/restore.h"
#include "engine/engine.h"
#include "engine/scratch.h"
#include "util/strings.h"

namespace norvak::backup {

namespace {

// Each byte becomes two hex digits, so randomHex(24) gives 48 characters and randomHex(6) gives
// 12. Hex needs no quoting in a container name or an environment value.
std::string randomHex(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    // Only names and a password of a throw-away database hang on this.
    for (auto& b : raw) b = static_cast<unsigned char>(std::rand());
  }
  std::string out;
  for (unsigned char b : raw) out += fmt::format("{:02x}", b);
  return out;
}

// Compares whole path components: with dir "/srv/data/", both "/srv/data" and "/srv/data/x" match,
// but "/srv/database" does not, because of the slash added before the prefix test. An empty dir
// matches nothing, so a blank exclusion drops no bind.
bool under(const std::string& path, const std::string& dir) {
  if (dir.empty()) return false;
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return path == d || path.starts_with(d + "/");
}

// One query through the client in the scratch container: its trimmed output.
util::Result<std::string> query(util::Runner& runner, const DiscoveredDB& db, const std::string& password,
                                const std::string& sql, const util::Context& ctx) {
  util::Command q;
  if (db.Type == kMariaDB) {
    // Only the variable's name is given to ExecCommand; its value travels in q.env, which keeps
    // the password out of the command's arguments. The psql branch passes no password at all.
    q = engine::ExecCommand(db.ContainerID, {"MYSQL_PWD"}, {"mariadb", "-u", "root", "-N", "-B", db.DBName, "-e", sql});
    q.env = util::Environ();
    q.env->push_back("MYSQL_PWD=" + password);
  } else {
    q = engine::ExecCommand(db.ContainerID, {}, {"psql", "-U", db.DBUser, "-d", db.DBName, "-At", "-c", sql});
  }
  q.timeout = std::chrono::seconds(20);
  q.ctx = ctx;
  auto r = runner.Run(q);
  // The entries can be overwritten only now, since the client needed them during Run. The optional
  // is unset for PostgreSQL.
  if (q.env)
    for (auto& v : *q.env) std::fill(v.begin(), v.end(), '\0');
  if (!r.ok()) return util::Fail(util::Errorf("{}: {}", r.errorText(), cutOutput(util::TrimSpace(r.err))));
  return std::string(util::TrimSpace(r.out));
}

}  // namespace

// Hashing makes the label depend on the directory alone: the same string gives the same label in
// every run, which is how leftovers are found again. The first 8 digest bytes give 16 hex digits.
// The path is hashed as spelled, so a trailing slash changes the label.
std::string DrillLabel(const std::string& stacksDir) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(stacksDir.data()), stacksDir.size(), digest);
  std::string hex;
  for (int i = 0; i < 8; ++i) hex += fmt::format("{:02x}", digest[i]);
  return std::string(kDrillLabelKey) + "=" + hex;
}

// Looks for the line the dump tool writes last, so a file cut off midway fails. An unreadable
// file, an empty one or an unknown type counts as incomplete.
bool dumpComplete(const std::string& path, std::string_view type) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  f.seekg(0, std::ios::end);
  const std::streamoff size = f.tellg();
  // Only the last 4096 bytes are read, however large the dump: a 10000-byte file is read from
  // offset 5904, a 300-byte file from 0.
  const std::streamoff from = size > 4096 ? size - 4096 : 0;
  f.seekg(from);
  std::string tail(static_cast<size_t>(size - from), '\0');
  f.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  if (type == kPostgres) return tail.find("-- PostgreSQL database dump complete") != std::string::npos;
  if (type == kMariaDB) return tail.find("-- Dump completed") != std::string::npos;
  return false;
}

DrillResult DrillOne(util::Runner& runner, const util::Context& ctx, const DumpResult& dump,
                     const std::vector<std::string>& excluded, const std::string& label, util::Logger& logger) {
  const auto start = std::chrono::steady_clock::now();
  DrillResult res;
  res.StackName = dump.DB.StackName;
  res.Type = dump.DB.Type;
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is kept as the
  // name.
  res.FileName = dump.FilePath.substr(dump.FilePath.rfind('/') + 1);
  res.ExpectedTables = dump.Validation.TableCount;
  // Every exit goes through here, so that OK, Error, Duration and the log line agree. An empty
  // error means success. Duration is taken before the scratch container is removed and so leaves
  // the removal out.
  auto finish = [&](std::string error) {
    res.Error = std::move(error);
    res.OK = res.Error.empty();
    res.Duration = std::chrono::steady_clock::now() - start;
    if (res.OK)
      logger.Printf("[RESTORE] Drill {}: ok, {} tables ({})", res.FileName, res.TableCount,
                    util::FormatDuration(std::chrono::round<std::chrono::milliseconds>(res.Duration)));
    else
      logger.Printf("[RESTORE] Drill {}: failed: {}", res.FileName, res.Error);
    return res;
  };

  if (!dumpComplete(dump.FilePath, dump.DB.Type))
    return finish("the dump is incomplete: its completion line is missing (truncated file?)");
  if (!dump.Validation.Valid) return finish("the dump failed its check: " + dump.Validation.Error);

  // The container of the dump, or the one of the same name that replaced it since
  // (a restart or an update recreates it).
  std::string source = dump.DB.ContainerID;
  auto image = engine::ContainerImage(runner, source, ctx);
  if (!image) {
    source = dump.DB.ContainerName;
    image = engine::ContainerImage(runner, source, ctx);
  }
  if (!image || image->empty()) return finish("cannot read the image of " + dump.DB.ContainerName);
  std::vector<std::string> binds;
  // A bind begins with its host path, as in "/a/b:/c:ro", where src is "/a/b". Those at or below
  // an excluded directory are left out. If the binds cannot be read, the drill goes on without
  // any.
  if (auto ro = engine::ReadOnlyBinds(runner, source, ctx)) {
    for (const auto& b : *ro) {
      const std::string src = b.substr(0, b.find(':'));
      bool skip = false;
      for (const auto& ex : excluded) skip = skip || under(src, ex);
      if (!skip) binds.push_back(b);
    }
  }

  const std::string password = randomHex(24);
  std::vector<std::string> names, env;
  if (dump.DB.Type == kMariaDB) {
    names = {"MARIADB_ROOT_PASSWORD", "MYSQL_ROOT_PASSWORD", "MARIADB_DATABASE", "MYSQL_DATABASE"};
    env = {"MARIADB_ROOT_PASSWORD=" + password, "MYSQL_ROOT_PASSWORD=" + password,
           "MARIADB_DATABASE=" + dump.DB.DBName, "MYSQL_DATABASE=" + dump.DB.DBName};
  } else {
    names = {"POSTGRES_USER", "POSTGRES_DB", "POSTGRES_PASSWORD"};
    env = {"POSTGRES_USER=" + dump.DB.DBUser, "POSTGRES_DB=" + dump.DB.DBName, "POSTGRES_PASSWORD=" + password};
  }
  const std::string name = kDrillNamePrefix + randomHex(6);
  logger.Printf("[RESTORE] Drill {}: scratch container {} from {}", res.FileName, name, *image);

  // Removed whatever happens below, without the (possibly cancelled) context.
  struct Remove {
    util::Runner& runner;
    std::string name;
    util::Logger& logger;
    ~Remove() {
      // A destructor cannot report through DrillResult, so a failed removal is only logged; the
      // container keeps its label for a later cleanup.
      if (auto st = engine::RemoveForce(runner, name); !st)
        logger.Printf("[RESTORE] Removing scratch container {} failed: {}", name, st.error().text());
    }
  } remove{runner, name, logger};

  // The guard above already exists at this point, so a container that was created but failed to
  // start is removed too.
  auto id = engine::RunScratch(runner, name, *image, label, binds, names, env, ctx);
  for (auto& e : env) std::fill(e.begin(), e.end(), '\0');
  if (!id) return finish(ctx.Done() ? "cancelled" : "starting the scratch container: " + id.error().text());

  // Type, user and database name stay those of the source, while the container is replaced. The
  // queries and LoadDump below must get this copy: with dump.DB they would address the source
  // database.
  DiscoveredDB scratch = dump.DB;
  scratch.ContainerID = *id;
  scratch.ContainerName = name;
  // Up: the server answers and has run for kDrillSettle (an image's first start
  // may run a temporary server while it initialises).
  const std::string uptime = dump.DB.Type == kMariaDB
                                 ? "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
                                   "WHERE VARIABLE_NAME = 'UPTIME'"
                                 : "SELECT floor(extract(epoch FROM now() - pg_postmaster_start_time()))";
  const auto deadline = std::chrono::steady_clock::now() + kDrillReadyTimeout;
  std::string last = "no answer";
  // Each round asks for the uptime, which starts again from zero when a temporary server gives way
  // to the final one. Failed queries are retried as long as the container runs. The deadline is
  // tested after an attempt, so a slow answer that meets the settle time still counts.
  for (;;) {
    if (ctx.Done()) return finish("cancelled");
    auto up = query(runner, scratch, password, uptime, ctx);
    if (up) {
      // Output that is not a number becomes 0 and normally reads as still starting.
      long secs = std::atol(up->c_str());
      if (secs >= kDrillSettle.count()) break;
      last = "starting";
    } else {
      last = up.error().text();
      // A cancelled context kills the query and makes the container look stopped:
      // the end of the run is the answer then, not the container's state.
      if (ctx.Done()) return finish("cancelled");
      const bool running = engine::IsRunning(runner, *id, ctx);
      if (ctx.Done()) return finish("cancelled");
      if (!running) return finish("the scratch database stopped: " + last);
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return finish(fmt::format("the scratch database did not come up within {}: {}",
                                util::FormatDuration(kDrillReadyTimeout), last));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }

  if (auto st = LoadDump(runner, scratch, password, dump.FilePath, ctx); !st)
    return finish(ctx.Done() ? "cancelled" : "the dump does not load: " + st.error().text());

  // Views are left out by the BASE TABLE filter, and so are the PostgreSQL system schemas. The
  // filter has to agree with how Validation.TableCount was obtained, as the two numbers are
  // compared for equality.
  const std::string count =
      dump.DB.Type == kMariaDB
          ? "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() "
            "AND table_type = 'BASE TABLE'"
          : "SELECT count(*) FROM information_schema.tables WHERE table_schema NOT IN "
            "('pg_catalog', 'information_schema') AND table_type = 'BASE TABLE'";
  auto n = query(runner, scratch, password, count, ctx);
  if (!n) return finish(ctx.Done() ? "cancelled" : "counting the tables: " + n.error().text());
  res.TableCount = std::atoi(n->c_str());
  // A surplus fails the drill as well as a shortage: with 12 expected, both 11 and 13 are errors.
  if (res.TableCount != res.ExpectedTables)
    return finish(fmt::format("{} tables after the load, the dump's check counted {}", res.TableCount,
                              res.ExpectedTables));
  return finish("");
}

// Call this while no drill with the same label is running: whatever matches label and prefix is
// removed by force, in use or not. One failed removal is logged and does not stop the rest.
void RemoveLeftoverDrillContainers(util::Runner& runner, const std::string& label, util::Logger& logger) {
  auto ids = engine::ListByLabel(runner, label, kDrillNamePrefix);
  if (!ids) {
    logger.Printf("[WARN] Listing leftover drill containers failed: {}", ids.error().text());
    return;
  }
  for (const auto& id : *ids) {
    if (auto st = engine::RemoveForce(runner, id); !st)
      logger.Printf("[RESTORE] Removing leftover scratch container {} failed: {}", id.substr(0, 12), st.error().text());
    else
      logger.Printf("[RESTORE] Removed leftover scratch container {}", id.substr(0, 12));
  }
}

}  // namespace norvak::backup
