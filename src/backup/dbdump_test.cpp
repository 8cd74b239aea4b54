// Discovery, dump and validation against a recording runner: argument lists, the
// password's path, failure texts and what is left on disk after each outcome.

#include "backup/dbdump.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "testing/fake_runner.h"
#include "util/fs.h"
#include "testing/temp_dir.h"

namespace norvak::backup {
namespace {

namespace fs = std::filesystem;
using testing::FakeRunner;

// Hands back a logger together with the buffer it writes to. The caller's pointer is replaced with
// a new, empty sink that test and logger then share, so a test can look for the lines a call
// logged, or check that a secret is absent from them.
util::Logger makeLogger(std::shared_ptr<util::BufferSink>& sink) {
  sink = std::make_shared<util::BufferSink>();
  return util::Logger(sink, false);
}

// Compares whole arguments, so "id3" does not match "id30". Use isInspect for a match on part of
// an argument.
bool hasArg(const util::Command& c, std::string_view a) {
  return std::find(c.args.begin(), c.args.end(), a) != c.args.end();
}
// Tells the engine's inspect commands apart by a piece of their format argument: "State.Running"
// is the running check, "Config.Env" the environment lookup. The emptiness test comes first
// because args[0] must not be read on a command without arguments.
bool isInspect(const util::Command& c, std::string_view fmtPart) {
  return !c.args.empty() && c.args[0] == "inspect" &&
         std::any_of(c.args.begin(), c.args.end(), [&](const std::string& a) { return a.find(fmtPart) != std::string::npos; });
}

const std::string kPgDump =
    "--\n-- PostgreSQL database dump\n--\n\nSET statement_timeout = 0;\n"
    "CREATE TABLE public.users (\n    id integer NOT NULL\n);\n"
    "CREATE TABLE public.posts (\n    id integer NOT NULL\n);\n";

// A runner that acts as the engine for one set of containers and writes the given
// dump text into the command's output file.
struct EngineFake {
  FakeRunner runner;
  std::string dumpText = kPgDump;
  // Exit status of the exec command. The dump text is written whatever this value is, so a status
  // other than 0 stands for a tool that failed after producing output.
  int dumpExit = 0;
  std::string dumpErr;
  // Answer to the running check, with the line feed the engine prints after it. Anything that must
  // count as stopped is set to "false\n".
  std::string runningAnswer = "true\n";
  std::vector<std::string> env = {"POSTGRES_USER=app", "POSTGRES_DB=appdb"};
  std::string psOut;

  EngineFake() {
    // The handler captures this and reads the fields when a command arrives, not when it is
    // installed. Tests can therefore change env, dumpText or dumpExit after construction, but the
    // object must stay where it was built: a copy's handler would still point at the first one.
    runner.SetHandler([this](const util::Command& c) {
      if (!c.args.empty() && c.args[0] == "ps") return FakeRunner::Ok(psOut);
      if (isInspect(c, "State.Running")) return FakeRunner::Ok(runningAnswer);
      if (isInspect(c, "Config.Env")) {
        std::string out;
        for (const auto& e : env) out += e + "\n";
        // Adds an empty line after the last variable, so that the code reading the listing also
        // has to cope with a line that holds no NAME=value pair.
        return FakeRunner::Ok(out + "\n");
      }
      if (!c.args.empty() && c.args[0] == "exec") {
        // Writes the file directly and does not call the command's stdoutTap. Dumps made through
        // this fake are therefore checked by reading the finished file; the streamed check needs a
        // runner that passes the output through.
        if (!c.stdoutFile.empty()) {
          std::ofstream f(c.stdoutFile, std::ios::trunc);
          f << dumpText;
        }
        // The file stream has gone out of scope by now, so its bytes are on disk before the
        // command reports its end. The caller examines the file's size right after that.
        return FakeRunner::Exit(dumpExit, "", dumpErr);
      }
      return FakeRunner::Ok("");
    });
  }
};

TEST(DBDump, ClassifyAndStackNames) {
  struct {
    const char* image;
    const char* type;
  } images[] = {{"postgres:16-alpine", "postgres"}, {"mariadb:11", "mariadb"},      {"mysql:8", "mariadb"},
                {"redis:7", ""},                    {"ghcr.io/x/POSTGRES-vector:1", "postgres"},
                {"tensorchord/pgvecto-rs:pg14", ""}, {"lscr.io/linuxserver/mariadb", "mariadb"}};
  // The match covers the whole reference and ignores case, so "ghcr.io/x/POSTGRES-vector:1" counts
  // as postgres. "tensorchord/pgvecto-rs:pg14" holds only "pg", which is not enough, and is left
  // out as no database.
  for (const auto& c : images) EXPECT_EQ(classifyImage(c.image), c.type) << c.image;

  struct {
    const char* name;
    const char* stack;
  } names[] = {{"wiki-db", "wiki"},         {"immich-postgres", "immich"}, {"app-db-1", "app-db-1"},
               {"single", "single"},        {"a-b-MariaDB", "a-b"},        {"cache-redis", "cache"},
               {"nextcloud-DATABASE", "nextcloud"}, {"-db", ""},           {"x-", "x-"}};
  // Just one trailing part is removed: "cache-redis" gives "cache", although "cache" is itself a
  // role word. "app-db-1" ends in "1" and stays whole, "-db" leaves an empty stack, and the empty
  // last part of "x-" is no role.
  for (const auto& c : names) EXPECT_EQ(deriveStackName(c.name), c.stack) << c.name;
}

TEST(DBDump, EnvironmentRules) {
  struct Case {
    DBType type;
    std::vector<std::string> env;
    const char* user;
    const char* db;
  } cases[] = {
      {kPostgres, {}, "postgres", "postgres"},
      {kPostgres, {"POSTGRES_USER=app"}, "app", "app"},
      {kPostgres, {"POSTGRES_USER=app", "POSTGRES_DB=data", "POSTGRES_DB=later"}, "app", "later"},
      {kPostgres, {"=x", "POSTGRES_USER", "POSTGRES_USER="}, "postgres", "postgres"},
      {kMariaDB, {}, "root", "mysql"},
      {kMariaDB, {"MARIADB_DATABASE=wiki"}, "root", "wiki"},
      {kMariaDB, {"MARIADB_DATABASE=wiki", "MYSQL_DATABASE=first"}, "root", "first"},
  };
  // Checks precedence as well as defaults. With POSTGRES_DB given as "data" and then "later", the
  // later one wins; MYSQL_DATABASE beats MARIADB_DATABASE even when listed after it. An entry with
  // an empty name, one without "=" and an empty POSTGRES_USER all leave the default user
  // "postgres".
  for (const auto& c : cases) {
    DiscoveredDB db;
    db.Type = c.type;
    applyDBEnv(db, c.env);
    EXPECT_EQ(db.DBUser, c.user);
    EXPECT_EQ(db.DBName, c.db);
  }
  // Here the listing order decides, not the variable's name: the MARIADB entry comes first, so its
  // value is taken although a MYSQL entry follows. This is the reverse of the rule for duplicate
  // database names, where the last one wins.
  EXPECT_EQ(mariaDBPasswordFrom({"A=1", "MARIADB_ROOT_PASSWORD=second", "MYSQL_ROOT_PASSWORD=x=y"}), "second");
  // The value begins after the first "=" and keeps further ones, so "a=b" arrives whole.
  EXPECT_EQ(mariaDBPasswordFrom({"MYSQL_ROOT_PASSWORD=a=b"}), "a=b");
  // The prefix compared includes the "=", so the _FILE variant does not match and its path is not
  // taken for a password.
  EXPECT_EQ(mariaDBPasswordFrom({"MYSQL_ROOT_PASSWORD_FILE=/run/x"}), "");
}

TEST(DBDump, DiscoveryKeepsDatabasesInListingOrderAndSkipsUnreadableOnes) {
  std::shared_ptr<util::BufferSink> sink;
  auto logger = makeLogger(sink);
  FakeRunner runner;
  // Each listing line covers a different outcome: id1 and id4 are kept, id2 is no database, id3
  // has an unreadable environment, and "short\tline" has too few fields. id5 runs a MariaDB image
  // and its environment can be read, yet it must not appear in the result either: a restore-drill
  // container is not something to dump.
  runner.SetHandler([](const util::Command& c) {
    if (c.args[0] == "ps")
      return FakeRunner::Ok(
          "id1\tnextcloud-db\tpostgres:16\nid2\tweb\tnginx:1\nid3\tgone-mariadb\tmariadb:11\n"
          "id4\twiki-mariadb\tlscr.io/mysql:8\nshort\tline\n"
          "id5\tnorvak-restore-drill-0a1b2c\tmariadb:11\n");
    if (isInspect(c, "Config.Env")) {
      if (hasArg(c, "id3")) return FakeRunner::Exit(1, "", "Error: No such object: id3\n");
      // The password sits in the same environment listing that supplies the database name, so
      // discovery does see it. The check on the sink further down makes sure it does not reach the
      // log.
      if (hasArg(c, "id4")) return FakeRunner::Ok("MYSQL_DATABASE=wiki\nMYSQL_ROOT_PASSWORD=s3cret\n\n");
      return FakeRunner::Ok("PATH=/usr/bin\n\n");
    }
    return FakeRunner::Ok("");
  });
  auto dbs = DiscoverDatabases(runner, {}, logger);
  ASSERT_TRUE(dbs) << dbs.error().text();
  // One unreadable container costs just its own entry; the rest of the listing is still returned,
  // in the engine's order.
  ASSERT_EQ(dbs->size(), 2u);
  EXPECT_EQ((*dbs)[0].ContainerName, "nextcloud-db");
  EXPECT_EQ((*dbs)[0].ContainerID, "id1");
  EXPECT_EQ((*dbs)[0].StackName, "nextcloud");
  // id1's environment holds nothing but PATH, so user and database both come from the postgres
  // defaults.
  EXPECT_EQ((*dbs)[0].DBUser, "postgres");
  EXPECT_EQ((*dbs)[0].DBName, "postgres");
  EXPECT_EQ((*dbs)[1].Type, "mariadb");
  EXPECT_EQ((*dbs)[1].DBName, "wiki");
  EXPECT_EQ(dbNames(*dbs), "nextcloud-db(postgres), wiki-mariadb(mariadb)");
  EXPECT_TRUE(sink->Contains("[WARN] Could not read env vars for gone-mariadb: exec docker inspect id3"));
  EXPECT_FALSE(sink->Contains("s3cret"));

  // A failing listing is a different case from a failing inspect: without the listing there is
  // nothing to return, so the whole call gives an error, with the command that failed named after
  // the prefix.
  runner.SetHandler([](const util::Command&) { return FakeRunner::Exit(1, "", "Cannot connect to the Docker daemon"); });
  auto failed = DiscoverDatabases(runner, {}, logger);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("docker ps failed: exec docker ps --format")) << failed.error().text();
}

// Fields are given by position, so a field inserted into DiscoveredDB before StackName would shift
// these values. Service stays empty. The dump's file name comes from the stack and type, which
// gives nextcloud-postgres.sql although the container is called nextcloud-db.
DiscoveredDB pgDB() {
  return DiscoveredDB{"nextcloud-db", "id1", kPostgres, "app", "appdb", "nextcloud"};
}
DiscoveredDB mariaDB() {
  return DiscoveredDB{"wiki-db", "id2", kMariaDB, "root", "wiki", "wiki"};
}

TEST(DBDump, PostgresDumpStreamsIntoFinalFile) {
  std::shared_ptr<util::BufferSink> sink;
  auto logger = makeLogger(sink);
  testing::TempDir tmp;
  EngineFake e;
  std::string dir = (tmp.path() / "dumps" / "nested").string();  // created with parents
  // The empty context sets neither a deadline nor a stop token, so the deadline checked below must
  // have been added by DumpOne itself.
  DumpResult r = DumpOne(e.runner, {}, dir, logger, pgDB());
  ASSERT_FALSE(r.Error) << r.Error->text();
  EXPECT_EQ(r.FilePath, dir + "/nextcloud-postgres.sql");
  EXPECT_EQ(r.Size, static_cast<int64_t>(kPgDump.size()));
  EXPECT_EQ(testing::ReadAll(r.FilePath), kPgDump);
  EXPECT_FALSE(fs::exists(r.FilePath + ".tmp"));
  EXPECT_TRUE(r.Validation.Valid);
  EXPECT_EQ(r.Validation.TableCount, 2);
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms(0755));
  // The dump holds the whole database, so only the owner may read it, while the directory around
  // it is open to listing with 0755. The rename keeps the mode the temporary file was created
  // with.
  EXPECT_EQ(fs::status(r.FilePath).permissions() & fs::perms::all, fs::perms(0600));

  auto calls = e.runner.Calls();
  // Two commands are expected, the running check and the dump. A PostgreSQL dump needs no password
  // lookup, so a third call here would mean the MariaDB path had leaked into this one.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"inspect", "--format", "{{.State.Running}}", "id1"}));
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"exec", "id1", "pg_dump", "-U", "app", "-d", "appdb", "--clean",
                                                     "--if-exists", "--no-owner", "--no-privileges"}));
  EXPECT_EQ(calls[1].stdoutFile, dir + "/nextcloud-postgres.sql.tmp");
  ASSERT_TRUE(calls[1].ctx.deadline);
  // The time left must lie between 4 min 50 s and 5 min. The upper bound holds because time has
  // passed since the deadline was set; the lower one allows 10 seconds for a slow machine.
  EXPECT_LE(*calls[1].ctx.deadline - std::chrono::steady_clock::now(), kDumpTimeout);
  EXPECT_GT(*calls[1].ctx.deadline - std::chrono::steady_clock::now(), kDumpTimeout - std::chrono::seconds(10));
  EXPECT_TRUE(sink->Contains("[INFO] DB dump: nextcloud-db → nextcloud-postgres.sql (" +
                             util::FormatBytes(static_cast<int64_t>(kPgDump.size())) + ", "));
  EXPECT_TRUE(sink->Contains(", 2 tables)"));
}

TEST(DBDump, MariaDBPasswordOnlyInDockersEnvironment) {
  std::shared_ptr<util::BufferSink> sink;
  auto logger = makeLogger(sink);
  testing::TempDir tmp;
  EngineFake e;
  // Both variables are set, so the first in the listing must win. The dollar signs and the space
  // would be changed by a shell, which makes the exact comparison below also show that the value
  // is passed on untouched.
  e.env = {"MARIADB_ROOT_PASSWORD=pa$$ word", "MYSQL_ROOT_PASSWORD=other"};
  // The row of dashes lifts the text above the 100-byte minimum; without it validation would fail
  // for size and say nothing about the header or the table.
  e.dumpText = "-- MariaDB dump 10.19\n--\nCREATE TABLE `pages` (\n  `id` int\n);\n" + std::string(100, '-') + "\n";
  DumpResult r = DumpOne(e.runner, {}, tmp.str(), logger, mariaDB());
  ASSERT_FALSE(r.Error) << r.Error->text();
  EXPECT_EQ(r.FilePath, tmp.str() + "/wiki-mariadb.sql");
  EXPECT_TRUE(r.Validation.Valid) << r.Validation.Error;

  auto calls = e.runner.Calls();
  const util::Command& exec = calls.back();
  // "-e MYSQL_PWD" carries the name alone, which makes docker forward the value from its own
  // environment. Written as NAME=value, the password would be visible in the process list.
  EXPECT_EQ(exec.args, (std::vector<std::string>{"exec", "-e", "MYSQL_PWD", "id2", "mariadb-dump", "-u", "root",
                                                 "--single-transaction", "--routines", "--triggers", "wiki"}));
  for (const auto& c : calls)
    for (const auto& a : c.args) EXPECT_EQ(a.find("pa$$"), std::string::npos) << a;
  bool inEnv = false;
  for (const auto& v : *exec.env) inEnv = inEnv || v == "MYSQL_PWD=pa$$ word";
  EXPECT_TRUE(inEnv);
  EXPECT_FALSE(sink->Contains("pa$$"));
}

TEST(DBDump, MariaDBPasswordReachesDocker) {
  testing::TempDir tmp;
  std::shared_ptr<util::BufferSink> sink;
  auto logger = makeLogger(sink);
  EngineFake e;
  e.env = {"MYSQL_ROOT_PASSWORD=s3cret"};
  std::optional<std::string> seen;
  // Replaces the fake's own handler to look at the environment while the command runs, and writes
  // no output file. The failure must then be reported from the exit status and the tool's standard
  // error, not as an empty dump.
  e.runner.SetHandler([&](const util::Command& c) {
    if (isInspect(c, "State.Running")) return FakeRunner::Ok("true");
    if (isInspect(c, "Config.Env")) return FakeRunner::Ok("MYSQL_ROOT_PASSWORD=s3cret\n");
    if (c.env)
      for (const auto& v : *c.env)
        if (v.starts_with("MYSQL_PWD=")) seen = v;
    return FakeRunner::Exit(2, "", "mariadb-dump: Got error: 1049: Unknown database");
  });
  DumpResult r = DumpOne(e.runner, {}, tmp.str(), logger, mariaDB());
  EXPECT_EQ(seen, "MYSQL_PWD=s3cret");
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->text(), "dump failed: exit status 2 — mariadb-dump: Got error: 1049: Unknown database");
  EXPECT_EQ(r.Error->text().find("s3cret"), std::string::npos);
}

TEST(DBDump, FailuresLeaveNoTmpAndKeepPreviousDump) {
  testing::TempDir tmp;
  std::shared_ptr<util::BufferSink> sink;
  auto logger = makeLogger(sink);
  const std::string finalPath = tmp.str() + "/nextcloud-postgres.sql";
  // Differs from kPgDump by its last line, so a run that wrongly replaced the file, even with a
  // complete dump, would show in the comparison.
  const std::string previous = kPgDump + "-- previous night\n";

  struct Case {
    const char* name;
    std::function<void(EngineFake&)> setup;
    DiscoveredDB db;
    std::string error;  // exact text, or prefix when ending in "*"
  };
  std::vector<Case> cases = {
      {"exit half-way",
       [](EngineFake& e) {
         e.dumpText = "--\n-- PostgreSQL database dump\n--\nCREATE TABLE half";
         e.dumpExit = 1;
         // The tool writes 300 bytes of error text and the expected message holds 200 of them,
         // with no dots added after the cut.
         e.dumpErr = std::string(300, 'x');
       },
       pgDB(), "dump failed: exit status 1 — " + std::string(200, 'x')},
      {"empty output", [](EngineFake& e) { e.dumpText = ""; }, pgDB(), "dump produced empty file for nextcloud-db"},
      {"stopped container", [](EngineFake& e) { e.runningAnswer = "false\n"; }, pgDB(),
       "container nextcloud-db no longer running"},
      {"no root password", [](EngineFake& e) { e.env = {"MYSQL_DATABASE=wiki"}; },
       DiscoveredDB{"nextcloud-db", "id1", kMariaDB, "root", "wiki", "nextcloud"},
       "could not determine MariaDB root password for nextcloud-db"},
      {"odd type", [](EngineFake&) {}, DiscoveredDB{"x-db", "id9", "mongo", "", "", "nextcloud"},
       "unsupported DB type: mongo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Restores the earlier dump for every case, so that one case's damage cannot hide or cause a
      // failure in the next. The inner block closes the stream before DumpOne runs.
      std::ofstream f(finalPath, std::ios::trunc);
      f << previous;
    }
    EngineFake e;
    c.setup(e);
    DumpResult r = DumpOne(e.runner, {}, tmp.str(), logger, c.db);
    ASSERT_TRUE(r.Error);
    EXPECT_EQ(r.Error->text(), c.error);
    EXPECT_TRUE(r.FilePath.empty());
    EXPECT_FALSE(fs::exists(finalPath + ".tmp"));
    // The MariaDB case uses the stack "nextcloud", so its output would go to this name instead of
    // finalPath. The check covers a final file wrongly created there.
    EXPECT_FALSE(fs::exists(tmp.str() + "/nextcloud-mariadb.sql"));
    EXPECT_EQ(testing::ReadAll(finalPath), previous);
    // The duration is set on failures too, including those found before the dump tool is started.
    EXPECT_GT(r.Duration.count(), 0);
  }
}

TEST(DBDump, UnwritableDumpDirectory) {
  testing::TempDir tmp;
  std::shared_ptr<util::BufferSink> sink;
  auto logger = makeLogger(sink);
  EngineFake e;

  // A path below a regular file cannot be created.
  tmp.Write("file", "x");
  DumpResult r = DumpOne(e.runner, {}, tmp.str() + "/file/dumps", logger, pgDB());
  ASSERT_TRUE(r.Error);
  EXPECT_TRUE(r.Error->text().starts_with("creating dump dir: mkdir ")) << r.Error->text();
  // The directory is created before any engine command runs, so a bad path is reported without
  // touching the container.
  EXPECT_TRUE(e.runner.Calls().empty());

  // A directory that exists but takes no files: read-only for everyone (root
  // included) through a read-only mount when we may mount, else by its mode.
  std::string ro = tmp.str() + "/ro";
  fs::create_directories(ro);
  // Has to be written while the directory still accepts files. It stands for last night's dump,
  // which must survive the failure.
  tmp.Write("ro/nextcloud-postgres.sql", "old");
  // Takes two mounts because the kernel ignores the read-only flag on the call that creates a bind
  // mount; the second call remounts it read-only. Mode bits alone would not do for root, who may
  // write regardless of them.
  bool mounted = ::geteuid() == 0 && ::mount(ro.c_str(), ro.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                 ::mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  if (!mounted) {
    if (::geteuid() == 0) GTEST_SKIP() << "cannot make a read-only directory as root here";
    fs::permissions(ro, fs::perms(0555));
  }
  r = DumpOne(e.runner, {}, ro, logger, pgDB());
  // Undone before the first assertion, since a failing ASSERT leaves the function at once and
  // would leave the directory mounted and unremovable. Setting the mode back to 0755 serves the
  // same purpose for the other branch.
  if (mounted) ::umount2(ro.c_str(), MNT_DETACH);
  fs::permissions(ro, fs::perms(0755));
  ASSERT_TRUE(r.Error);
  EXPECT_TRUE(r.Error->text().starts_with("creating tmp file: open " + ro + "/nextcloud-postgres.sql.tmp: "))
      << r.Error->text();
  EXPECT_EQ(testing::ReadAll(ro + "/nextcloud-postgres.sql"), "old");
  // The temporary file is opened before the dump command is started, so the running check may
  // appear among the calls but no exec may.
  for (const auto& c : e.runner.Calls()) EXPECT_NE(c.args[0], "exec");
}

TEST(DBDump, FullDumpDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a small tmpfs (root)";
  testing::TempDir tmp;
  std::string dir = tmp.str() + "/full";
  fs::create_directories(dir);
  ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k"), 0) << "mounting a tmpfs";
  {
    std::ofstream f(dir + "/nextcloud-postgres.sql");
    f << kPgDump;
  }
  std::shared_ptr<util::BufferSink> sink;
  auto logger = makeLogger(sink);
  // The real runner passes the output into the file: output that does not fit
  // fails the write, and the dump with it, with the reason.
  util::SystemRunner real;
  struct Sh : util::Runner {
    util::SystemRunner& real;
    explicit Sh(util::SystemRunner& r) : real(r) {}
    util::ProcessResult Run(const util::Command& c) override {
      if (c.args[0] == "inspect") return FakeRunner::Ok("true\n");
      util::Command sh = c;
      sh.program = "sh";
      // Sends a valid header followed by 1,000,000 zero bytes, far more than the 64 KiB file
      // system can take. Program and arguments are replaced, but the output file and the other
      // settings of the command stay those chosen by DumpOne.
      sh.args = {"-c", "printf -- '--\\n-- PostgreSQL database dump\\n'; head -c 1000000 /dev/zero"};
      return real.Run(sh);
    }
  } runner(real);
  DumpResult r = DumpOne(runner, {}, dir, logger, pgDB());
  ::umount2(dir.c_str(), MNT_DETACH);
  ASSERT_TRUE(r.Error);
  // The write error must be the reason given. Once writing stops the tool may end with a status of
  // its own, which would tell the operator nothing about the full disk.
  EXPECT_TRUE(r.Error->text().starts_with("dump failed: write " + dir + "/nextcloud-postgres.sql.tmp: no space left on device"))
      << r.Error->text();
  EXPECT_FALSE(fs::exists(dir + "/nextcloud-postgres.sql.tmp"));
}

TEST(DBDump, Validation) {
  testing::TempDir tmp;
  // Lifts short cases above 100 bytes, so that they are judged by their header and tables and not
  // rejected for size.
  const std::string pad(120, ' ');
  struct Case {
    const char* name;
    std::string content;
    DBType type;
    bool valid;
    int tables;
    std::string error;
  } cases[] = {
      {"postgres", kPgDump, kPostgres, true, 2, ""},
      {"99 bytes", std::string(99, '-'), kPostgres, false, 0, "dump file too small (< 100 bytes)"},
      {"header on line 11", std::string(10, '\n') + "-- PostgreSQL database dump\nCREATE TABLE a (\n" + pad, kPostgres,
       false, 1, "PostgreSQL dump missing comment header"},
      {"header on line 10", std::string(9, '\n') + "-- PostgreSQL database dump\nCREATE TABLE a (\n" + pad, kPostgres,
       true, 1, ""},
      {"indented lower case", "-- MySQL dump 10.13\n  create table users (\n\tCreate Table x\n" + pad, kMariaDB, true, 2,
       ""},
      {"mysqldump header", "-- mysqldump foo\nCREATE TABLE `x`\n" + pad, kMariaDB, true, 1, ""},
      {"mariadb sandbox line first", "/*M!999999\\- enable the sandbox mode */ \n-- MariaDB dump 10.19\nCREATE TABLE t\n" + pad,
       kMariaDB, true, 1, ""},
      {"no tables", "-- MariaDB dump\n" + pad, kMariaDB, false, 0, "no CREATE TABLE statements found"},
      {"no header mariadb", "CREATE TABLE t\n" + pad, kMariaDB, false, 1, "MariaDB dump missing comment header"},
      {"other type", "-- PostgreSQL database dump\nCREATE TABLE t\n" + pad, "", false, 1, ""},
      {"CREATE TABLES is a table line, CREATE TEMP is not", "-- PostgreSQL database dump\nCREATE TABLESPACE x\nCREATE TEMP TABLE y\n" + pad,
       kPostgres, true, 1, ""},
      {"header line with CR", "-- PostgreSQL database dump\r\nCREATE TABLE t\r\n" + pad, kPostgres, true, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = tmp.Write("v.sql", c.content);
    DumpValidation v = ValidateDump(p.string(), c.type);
    EXPECT_EQ(v.Valid, c.valid);
    EXPECT_EQ(v.TableCount, c.tables);
    EXPECT_EQ(v.Error, c.error);
    EXPECT_EQ(v.FileSize, static_cast<int64_t>(c.content.size()));
    EXPECT_FALSE(util::IsZeroTime(v.ModTime));
    // The same check over the bytes on their way to the file, in pieces of any
    // size (one byte, lines cut in the middle, the whole at once).
    for (size_t piece : {size_t{1}, size_t{7}, c.content.size() + 1}) {
      SCOPED_TRACE(piece);
      DumpValidator streamed(c.type);
      // substr stops at the end of the text, so the last piece may be shorter than the others, and
      // a piece size of content.size() + 1 feeds everything in a single call.
      for (size_t at = 0; at < c.content.size(); at += piece) streamed.Feed(std::string_view(c.content).substr(at, piece));
      // The validator sees bytes and no file, so the modification time is handed in. Size, count
      // and error must come out the same as from reading the file.
      DumpValidation w = streamed.Finish(v.ModTime);
      EXPECT_EQ(w.Valid, v.Valid);
      EXPECT_EQ(w.TableCount, v.TableCount);
      EXPECT_EQ(w.Error, v.Error);
      EXPECT_EQ(w.FileSize, v.FileSize);
    }
  }
  DumpValidation missing = ValidateDump(tmp.str() + "/missing.sql", kPostgres);
  EXPECT_EQ(missing.Error, "stat failed: stat " + tmp.str() + "/missing.sql: no such file or directory");
  EXPECT_EQ(missing.FileSize, 0);
}

TEST(DBDump, ValidationAcrossReadBuffers) {
  // Lines longer than the read buffer and table lines split by buffer edges are
  // counted as in the whole-file reading.
  testing::TempDir tmp;
  std::string content = "-- PostgreSQL database dump\n";
  // A single line of 200,000 bytes, longer than three blocks of 65,536 (196,608 together), so no
  // such block can hold it whole.
  content += std::string(200000, 'a') + "\n";
  int expected = 0;
  while (content.size() < 3 * 65536 + 1000) {
    content += std::string(37, ' ') + "CREATE TABLE t" + std::to_string(expected) + " (x int);\n";
    content += "INSERT INTO t VALUES ('CREATE TABLE inside');\n";
    ++expected;
  }
  // The end of the file has to close this line. A counter that acts on line feeds alone would miss
  // it.
  content += "CREATE TABLE";  // last line without a line feed
  ++expected;
  auto p = tmp.Write("big.sql", content);
  DumpValidation v = ValidateDump(p.string(), kPostgres);
  EXPECT_TRUE(v.Valid) << v.Error;
  EXPECT_EQ(v.TableCount, expected);
}

// A dump is checked on its way into the file (the real runner passes the
// output through), and the check is kept in the manifest: the listing takes it
// while the file is the one it was made of, and reads a file that changed since.
TEST(DBDump, CheckedOnceAsWrittenAndKeptBesideTheDump) {
  testing::TempDir tmp;
  std::shared_ptr<util::BufferSink> sink;
  auto logger = makeLogger(sink);
  util::SystemRunner real;
  // Counts how often output passes through the tap; atomic so that the count is right whichever
  // thread the runner calls it from.
  std::atomic<int> tapped{0};
  struct Sh : util::Runner {
    util::SystemRunner& real;
    std::atomic<int>& tapped;
    Sh(util::SystemRunner& r, std::atomic<int>& t) : real(r), tapped(t) {}
    util::ProcessResult Run(const util::Command& c) override {
      if (c.args[0] == "inspect") return FakeRunner::Ok("true\n");
      util::Command sh = c;
      sh.program = "sh";
      // Three tables over more than the pipe holds at once.
      sh.args = {"-c", "printf -- '--\\n-- PostgreSQL database dump\\n--\\n'; for t in a b c; do "
                       "echo \"CREATE TABLE $t (x int);\"; head -c 300000 /dev/zero | tr '\\0' x; echo; done"};
      // The tap is copied into inner before it is replaced. A wrapper that called sh.stdoutTap
      // instead would call itself without end. Each chunk is still passed on, so the validator
      // receives the same bytes as the file.
      if (sh.stdoutTap) {
        auto inner = sh.stdoutTap;
        sh.stdoutTap = [this, inner](std::string_view b) {
          ++tapped;
          inner(b);
        };
      }
      return real.Run(sh);
    }
  } runner(real, tapped);
  const std::string dir = tmp.str() + "/dumps";
  std::vector<DumpResult> results = DumpAll(runner, {}, {pgDB()}, dir, logger);
  ASSERT_EQ(results.size(), 1u);
  ASSERT_FALSE(results[0].Error) << results[0].Error->text();
  // Shows that the check was made from the stream. Without this, a fallback to reading the
  // finished file would give the same numbers and go unnoticed.
  EXPECT_GT(tapped.load(), 0);
  EXPECT_TRUE(results[0].Validation.Valid) << results[0].Validation.Error;
  EXPECT_EQ(results[0].Validation.TableCount, 3);
  const DumpValidation reread = ValidateDump(results[0].FilePath, kPostgres);
  EXPECT_EQ(results[0].Validation.FileSize, reread.FileSize);
  EXPECT_EQ(results[0].Validation.ModTime, reread.ModTime);
  EXPECT_EQ(results[0].Validation.TableCount, reread.TableCount);

  // The kept check stands for the file: a manifest whose check says 9 tables for
  // this very file is believed...
  auto manifest = parseManifest(*util::ReadFile(dir + "/" + kManifestFile));
  ASSERT_EQ(manifest.size(), 1u);
  ASSERT_TRUE(manifest[0].Check);
  EXPECT_EQ(manifest[0].Check->TableCount, 3);
  EXPECT_EQ(manifest[0].Identity, *fileIdentity(results[0].FilePath));
  // The dump has three tables, so 9 can come from nowhere but the manifest. Rewriting the manifest
  // leaves the dump's own identity as it was, which is why the listing is expected to repeat the
  // number.
  manifest[0].Check->TableCount = 9;
  ASSERT_TRUE(util::WriteFileAtomic(dir + "/" + kManifestFile, formatManifest(manifest), 0644));
  auto listed = ListDumpFiles(dir);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Validation.TableCount, 9);
  EXPECT_EQ((*listed)[0].Validation.FileSize, reread.FileSize);
  // ...until the file changes, even back to the same size and time.
  {
    auto text = *util::ReadFile(results[0].FilePath);
    // Exchanges six bytes for six, so the size stays the same. The count stays at three as well,
    // since table lines are compared in upper case; a result of 3 instead of 9 then shows that the
    // file was read again.
    text.replace(text.find("CREATE TABLE b"), 6, "create");
    std::ofstream(results[0].FilePath, std::ios::trunc) << text;
    // UTIME_OMIT leaves the access time alone; the second entry puts the modification time back,
    // split into seconds and nanoseconds. Writing into the same file also keeps its inode, so of
    // the four identity fields only the status change time gives the edit away, and that one
    // cannot be set through utimensat.
    struct timespec times[2] = {{0, UTIME_OMIT}, {0, 0}};
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(reread.ModTime.time_since_epoch()).count();
    times[1] = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    ASSERT_EQ(::utimensat(AT_FDCWD, results[0].FilePath.c_str(), times, 0), 0);
  }
  listed = ListDumpFiles(dir);
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)[0].Validation.TableCount, 3);
  EXPECT_EQ((*listed)[0].ModTime, reread.ModTime);
  // A damaged check in the manifest is not believed either.
  ASSERT_TRUE(util::WriteFileAtomic(
      dir + "/" + kManifestFile,
      R"([{"file":"nextcloud-postgres.sql","stack":"nextcloud","check":{"valid":true,"tables":"9"}}])", 0644));
  // The table count is a string here instead of a number, so the check is dropped and the file is
  // read, which gives 3 again.
  listed = ListDumpFiles(dir);
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)[0].Validation.TableCount, 3);
}

TEST(DBDump, ListingAndStaleTmpCleanup) {
  testing::TempDir tmp;
  std::shared_ptr<util::BufferSink> sink;
  auto logger = makeLogger(sink);
  auto missing = ListDumpFiles(tmp.str() + "/none");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());

  tmp.Write("wiki-mariadb.sql", "-- MariaDB dump\nCREATE TABLE t\n" + std::string(100, '-'));
  tmp.Write("nextcloud-postgres.sql", kPgDump);
  // Its name ends in neither type, so the whole stem becomes the stack and the type stays empty.
  // Such a file is listed as not valid but without an error text, even though it has no header.
  tmp.Write("other.sql", std::string(200, '-'));
  tmp.Write("app-mariadb.sql.tmp", "partial");
  tmp.Write("notes.txt", "x");
  fs::create_directories(tmp.path() / "dir.sql");
  auto files = ListDumpFiles(tmp.str());
  ASSERT_TRUE(files) << files.error().text();
  // Three of the six entries remain: the ".tmp" file, the text file and the directory called
  // dir.sql are left out. Order is by name, so wiki, which was written first, comes last.
  ASSERT_EQ(files->size(), 3u);
  EXPECT_EQ((*files)[0].FileName, "nextcloud-postgres.sql");
  EXPECT_EQ((*files)[0].StackName, "nextcloud");
  EXPECT_EQ((*files)[0].Type, "postgres");
  EXPECT_TRUE((*files)[0].Validation.Valid);
  EXPECT_EQ((*files)[1].FileName, "other.sql");
  EXPECT_EQ((*files)[1].StackName, "other");
  EXPECT_EQ((*files)[1].Type, "");
  EXPECT_FALSE((*files)[1].Validation.Valid);
  EXPECT_EQ((*files)[1].Validation.Error, "");
  EXPECT_EQ((*files)[2].StackName, "wiki");
  EXPECT_EQ((*files)[2].Type, "mariadb");
  // 16 bytes of header line, 15 of table line and 100 dashes make 131.
  EXPECT_EQ((*files)[2].Size, 131);

  // .tmp files: 59 minutes old stays, 61 minutes old goes.
  auto now = util::Clock::now();
  // Writes a file and sets its modification time back by the given age. The file system library's
  // clock is needed here because last_write_time takes that type, while the clean-up receives its
  // reference time from util::Clock. A minute's margin on either side of the one-hour limit
  // absorbs the moments between the two readings.
  auto setAge = [&](const std::string& name, std::chrono::minutes age) {
    auto p = tmp.Write(name, "partial");
    auto t = fs::file_time_type::clock::now() - age;
    fs::last_write_time(p, t);
  };
  setAge("young-postgres.sql.tmp", std::chrono::minutes(59));
  setAge("old-postgres.sql.tmp", std::chrono::minutes(61));
  cleanupTmpFiles(tmp.str(), logger, now);
  EXPECT_TRUE(fs::exists(tmp.path() / "young-postgres.sql.tmp"));
  EXPECT_FALSE(fs::exists(tmp.path() / "old-postgres.sql.tmp"));
  EXPECT_TRUE(fs::exists(tmp.path() / "nextcloud-postgres.sql"));
  EXPECT_TRUE(sink->Contains("[INFO] Cleaned up stale tmp file: old-postgres.sql.tmp"));
  cleanupTmpFiles(tmp.str() + "/none", logger, now);  // unreadable: nothing happens
}

TEST(DBDump, DumpAllKeepsOrderAndSameFileLaterWins) {
  testing::TempDir tmp;
  std::shared_ptr<util::BufferSink> sink;
  auto logger = makeLogger(sink);
  FakeRunner runner;
  runner.SetHandler([](const util::Command& c) {
    if (isInspect(c, "State.Running")) return FakeRunner::Ok(hasArg(c, "idX") ? "false" : "true");
    if (c.args[0] == "exec") {
      std::ofstream f(c.stdoutFile);
      // Marks the dump with the container it came from. args[1] is the container's ID in the
      // PostgreSQL command; in the MariaDB one that place holds "-e".
      f << kPgDump << "-- from " << c.args[1] << "\n";
    }
    return FakeRunner::Ok("");
  });
  // The first and third belong to stack "app" and have the same type, so both write
  // app-postgres.sql. The stopped one between them shows that a failure neither ends the run nor
  // shifts the later results.
  std::vector<DiscoveredDB> dbs = {
      {"app-db", "idA", kPostgres, "postgres", "postgres", "app"},
      {"gone-db", "idX", kPostgres, "postgres", "postgres", "gone"},
      {"app-postgres", "idB", kPostgres, "postgres", "postgres", "app"},
  };
  auto results = DumpAll(runner, {}, dbs, tmp.str(), logger);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_FALSE(results[0].Error);
  EXPECT_EQ(results[1].Error->text(), "container gone-db no longer running");
  EXPECT_FALSE(results[2].Error);
  EXPECT_EQ(results[0].FilePath, results[2].FilePath);
  // Databases are dumped one after another in input order, so the content from idB replaces that
  // from idA. Both results still report success with the same path.
  EXPECT_TRUE(testing::ReadAll(results[2].FilePath).ends_with("-- from idB\n"));
}

// What a failed load quotes: the client's error line, not the statement that
// MariaDB's client echoes before it.
TEST(DBDump, ClientErrorLine) {
  // 322 bytes long, so the first 200 bytes of the client's output would lie wholly within the
  // echoed statement and never reach the error.
  const std::string longStatement = "INSERT INTO t VALUES " + std::string(300, '(') + ";";
  struct Case {
    const char* name;
    std::string err, want;
  } cases[] = {
      {"MariaDB after its echo of the statement",
       "--------------\n" + longStatement + "\n--------------\n\nERROR 1064 (42000) at line 5: You have an error in your SQL syntax\n",
       "ERROR 1064 (42000) at line 5: You have an error in your SQL syntax"},
      {"psql with its line", "psql:<stdin>:3: ERROR:  syntax error at or near \"THIS\"\nLINE 1: THIS IS NOT SQL;\n        ^\n",
       "psql:<stdin>:3: ERROR:  syntax error at or near \"THIS\" LINE 1: THIS IS NOT SQL;"},
      {"psql alone", "ERROR:  relation \"t\" already exists\nLINE 1: CREATE TABLE t (x int);\n",
       "ERROR:  relation \"t\" already exists LINE 1: CREATE TABLE t (x int);"},
      {"no error line", "  connection refused\n", "connection refused"},
      {"long", "ERROR " + std::string(300, 'x'), "ERROR " + std::string(194, 'x') + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clientErrorLine(c.err), c.want);
  }
}

TEST(DBDump, CancelledDumpKillsTheToolAndRemovesTmp) {
  // The real runner with a stand-in for docker exec that writes a part and then
  // hangs: a cancel (the scheduler's stop) kills it at once.
  testing::TempDir tmp;
  tmp.Write("nextcloud-postgres.sql", kPgDump);
  std::shared_ptr<util::BufferSink> sink;
  auto logger = makeLogger(sink);
  util::SystemRunner real;
  struct Hang : util::Runner {
    util::SystemRunner& real;
    explicit Hang(util::SystemRunner& r) : real(r) {}
    util::ProcessResult Run(const util::Command& c) override {
      if (c.args[0] == "inspect") return FakeRunner::Ok("true\n");
      util::Command sh = c;
      sh.program = "sh";
      // exec makes sleep take the shell's place, so the process to be killed is the one that
      // hangs. As a child of the shell it could outlive it and keep the output open.
      sh.args = {"-c", "printf -- '--\\n-- PostgreSQL database dump\\nCREATE TABLE half'; exec sleep 60"};
      return real.Run(sh);
    }
  } runner(real);
  std::stop_source stop;
  std::thread canceller([&] {
    std::error_code ec;
    // Waits until part of the dump is on disk, so that the cancel arrives in the middle of
    // writing. After 500 tries of 10 ms, about 5 seconds, it stops the run anyway, so the test
    // cannot wait here without end. The error code form of file_size is needed because the file
    // does not exist at first, and an exception leaving this thread would end the program.
    for (int i = 0; i < 500; ++i) {
      auto n = fs::file_size(tmp.path() / "nextcloud-postgres.sql.tmp", ec);
      if (!ec && n > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop.request_stop();
  });
  util::Context ctx;
  ctx.stop = stop.get_token();
  auto t0 = std::chrono::steady_clock::now();
  DumpResult r = DumpOne(runner, ctx, tmp.str(), logger, pgDB());
  // Joined before the assertions: a failing ASSERT returns from the function, and destroying a
  // thread that is still joinable ends the whole test program.
  canceller.join();
  // Ten seconds cover the canceller's longest wait, yet lie far below the 60-second sleep and the
  // five-minute limit. Finishing in time therefore means that the stop request ended the tool.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  ASSERT_TRUE(r.Error);
  EXPECT_TRUE(r.Error->text().starts_with("dump failed: signal: killed")) << r.Error->text();
  EXPECT_FALSE(fs::exists(tmp.path() / "nextcloud-postgres.sql.tmp"));
  EXPECT_EQ(testing::ReadAll(tmp.path() / "nextcloud-postgres.sql"), kPgDump);
}

}  // namespace
}  // namespace norvak::backup
