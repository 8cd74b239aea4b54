// Discovery and dumps against real PostgreSQL and MariaDB servers in containers on
// the test engine (scripts/test-env.sh starts one of each): the real pg_dump and
// mariadb-dump through docker exec.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "backup/dbdump.h"
#include "engine/engine.h"
#include "testing/engine.h"
#include "testing/temp_dir.h"
#include "util/strings.h"

namespace norvak::backup {
namespace {

namespace fs = std::filesystem;

// The default name applies unless the environment variable overrides it. Discovery results are
// matched against this name exactly, so an override must give the container's full name.
std::string pgContainer() { return testing::EnvOr("NORVAK_TEST_PG_CONTAINER", "norvak-test-shared-postgres"); }
std::string mariaContainer() {
  return testing::EnvOr("NORVAK_TEST_MARIADB_CONTAINER", "norvak-test-shared-mariadb");
}
std::string pgImage() { return testing::EnvOr("NORVAK_TEST_PG_IMAGE", "norvak-test/postgres:15"); }

// Runs the docker client directly for set-up and clean-up, apart from the code under test. The
// caller has to look at the result, since a failed command is returned and not reported here.
util::ProcessResult docker(std::vector<std::string> args, std::chrono::seconds limit = std::chrono::seconds(60)) {
  util::Command c;
  c.program = "docker";
  c.args = std::move(args);
  c.timeout = limit;
  return util::SystemRunner().Run(c);
}

// The database containers must run; CI fails without them.
#define REQUIRE_DATABASES()                                                                  \
  do {                                                                                       \
    NORVAK_REQUIRE_ENGINE();                                                                 \
    util::SystemRunner r_;                                                                   \
    if (!engine::IsRunning(r_, pgContainer()) || !engine::IsRunning(r_, mariaContainer())) { \
      const char* ci = std::getenv("CI");                                                    \
      if (ci && std::string(ci) == "true") FAIL() << "database test containers not running"; \
      GTEST_SKIP() << "database test containers not running (scripts/test-env.sh start)";    \
    }                                                                                        \
  } while (0)

// GoogleTest builds a new fixture for each test, so dumps and log lines from one test can't
// satisfy or spoil the checks of another. The sink is declared before the logger because members
// are initialised in that order and the logger takes it.
struct RealDB : ::testing::Test {
  testing::TempDir tmp;
  std::shared_ptr<util::BufferSink> sink = std::make_shared<util::BufferSink>();
  util::Logger logger{sink, false};
  util::SystemRunner runner;

  // Discovery sees whatever runs on the engine, so the list is cut down to the two shared
  // containers. A failed discovery is recorded with EXPECT, as ASSERT can't be used in a function
  // that returns a value; the list then comes back empty and the caller's size check stops the
  // test.
  std::vector<DiscoveredDB> ours() {
    auto dbs = DiscoverDatabases(runner, {}, logger);
    EXPECT_TRUE(dbs) << dbs.error().text();
    std::vector<DiscoveredDB> keep;
    if (dbs)
      for (auto& d : *dbs)
        if (d.ContainerName == pgContainer() || d.ContainerName == mariaContainer()) keep.push_back(d);
    // Descending order of the type name puts "postgres" before "mariadb". The tests index the list
    // by position and rely on this.
    std::sort(keep.begin(), keep.end(), [](auto& a, auto& b) { return a.Type > b.Type; });  // postgres first
    return keep;
  }
  // Reads the password from the container's own environment, so the tests hold no copy of it and
  // can search logs and command lines for the real value.
  std::string rootPassword() {
    auto env = engine::InspectEnv(runner, mariaContainer());
    EXPECT_TRUE(env);
    return mariaDBPasswordFrom(*env);
  }
};

TEST_F(RealDB, DiscoveryFindsBothAndDumpsValidate) {
  // Stands first in each test body: when a container is missing it returns from the function that
  // uses it, by a skip or, in CI, a failure.
  REQUIRE_DATABASES();
  auto dbs = ours();
  ASSERT_EQ(dbs.size(), 2u);
  const DiscoveredDB& pg = dbs[0];
  const DiscoveredDB& maria = dbs[1];
  EXPECT_EQ(pg.Type, "postgres");
  EXPECT_EQ(pg.DBUser, "norvak");
  EXPECT_EQ(pg.DBName, "shop");
  EXPECT_EQ(pg.StackName, "norvak-test-shared");
  EXPECT_EQ(maria.Type, "mariadb");
  EXPECT_EQ(maria.DBUser, "root");
  EXPECT_EQ(maria.DBName, "wiki");
  // Discovery has already logged to the sink by now, so this covers its messages.
  EXPECT_FALSE(sink->Contains(rootPassword()));

  auto results = DumpAll(runner, {}, dbs, tmp.str(), logger);
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) ASSERT_FALSE(r.Error) << r.Error->text();
  // Results come in the order of the databases passed in, so index 0 is postgres here.
  EXPECT_EQ(results[0].FilePath, tmp.str() + "/norvak-test-shared-postgres.sql");
  EXPECT_TRUE(results[0].Validation.Valid) << results[0].Validation.Error;
  EXPECT_EQ(results[0].Validation.TableCount, 3);
  EXPECT_EQ(results[1].FilePath, tmp.str() + "/norvak-test-shared-mariadb.sql");
  EXPECT_TRUE(results[1].Validation.Valid) << results[1].Validation.Error;
  EXPECT_EQ(results[1].Validation.TableCount, 4);
  const std::string pgText = testing::ReadAll(results[0].FilePath);
  EXPECT_NE(pgText.find("CREATE TABLE public.customers"), std::string::npos);
  EXPECT_NE(pgText.find("Kovács Anna"), std::string::npos);
  EXPECT_NE(pgText.find("DROP TABLE IF EXISTS public.orders"), std::string::npos);  // --clean --if-exists
  const std::string mariaText = testing::ReadAll(results[1].FilePath);
  EXPECT_NE(mariaText.find("INSERT INTO `pages`"), std::string::npos);
  EXPECT_EQ(results[1].Size, static_cast<int64_t>(mariaText.size()));

  auto files = ListDumpFiles(tmp.str());
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 2u);
  // The listing has mariadb first, the reverse of the order in dbs and results.
  EXPECT_EQ((*files)[0].Type, "mariadb");
  EXPECT_EQ((*files)[0].Validation.TableCount, 4);
  EXPECT_EQ((*files)[1].Validation.TableCount, 3);
  // The expected text stops at the opening bracket, so the details after it are free to vary.
  EXPECT_TRUE(sink->Contains("[INFO] DB dump: " + mariaContainer() + " → norvak-test-shared-mariadb.sql ("));
}

TEST_F(RealDB, RootPasswordIsOnNoCommandLine) {
  REQUIRE_DATABASES();
  auto dbs = ours();
  ASSERT_EQ(dbs.size(), 2u);
  const std::string pw = rootPassword();
  // An empty string is found at position 0 of any text, so an empty password would count as a leak
  // in every sample, and a very short one could match by chance.
  ASSERT_GE(pw.size(), 16u);

  // Every process's command line, sampled over and over while dumps run; the
  // container's processes are on this kernel too.
  std::atomic<bool> done{false};
  // Both counters are written by the sampler, and sawDump is read by the main thread while it
  // runs, hence atomics. They count sightings, so one long dump may add several.
  std::atomic<int> sawDump{0}, sawPassword{0};
  // A plain string is enough: only the sampler writes it, and the main thread reads it after the
  // join.
  std::string leak;
  std::thread sampler([&] {
    while (!done) {
      for (const auto& e : fs::directory_iterator("/proc", std::filesystem::directory_options::skip_permission_denied)) {
        const std::string name = e.path().filename();
        // Process directories in /proc are named by number; other entries are passed over. The
        // cast matters because isdigit is undefined for negative char values.
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        // A process that ends while its line is read makes the read fail with
        // "no such process", which the stream reports by throwing.
        std::string cmd;
        try {
          // The arguments in cmdline are separated by NUL bytes, so the file is read whole into a
          // string that can hold them. The 13 characters compared below are the 12 of the tool's
          // name and the NUL that ends argv[0], which rules out longer names.
          std::ifstream f(e.path() / "cmdline", std::ios::binary);
          cmd.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        } catch (const std::ios_base::failure&) {
          continue;
        }
        // The tool itself inside the container (argv[0]), not only docker's own line.
        if (cmd.starts_with(std::string("mariadb-dump\0", 13))) ++sawDump;
        if (cmd.find(pw) != std::string::npos) {
          ++sawPassword;
          leak = cmd;
        }
      }
    }
  });
  // Sampling is a matter of luck, so dumps repeat until three sightings or 40 runs, whichever
  // comes first.
  for (int i = 0; i < 40 && sawDump < 3; ++i) {
    DumpResult r = DumpOne(runner, {}, tmp.str(), logger, dbs[1]);
    ASSERT_FALSE(r.Error) << r.Error->text();
  }
  // Must be set before the join, or the sampler would loop for ever.
  done = true;
  sampler.join();
  // Without at least one sighting of the tool, a password count of zero would prove nothing.
  EXPECT_GE(sawDump.load(), 1) << "no sample caught the dump tool in the container";
  EXPECT_EQ(sawPassword.load(), 0) << leak;
  EXPECT_FALSE(sink->Contains(pw));
}

TEST_F(RealDB, FailingDumpToolLeavesThePreviousFile) {
  REQUIRE_DATABASES();
  auto dbs = ours();
  ASSERT_EQ(dbs.size(), 2u);
  // A copy is changed, so the container is real and running and only the database name is wrong.
  // The failure then comes from the dump tool itself.
  DiscoveredDB pg = dbs[0];
  pg.DBName = "no_such_db";
  const std::string finalPath = tmp.str() + "/norvak-test-shared-postgres.sql";
  tmp.Write("norvak-test-shared-postgres.sql", "-- previous\n");
  DumpResult r = DumpOne(runner, {}, tmp.str(), logger, pg);
  ASSERT_TRUE(r.Error);
  EXPECT_TRUE(r.Error->text().starts_with("dump failed: exit status 1 — pg_dump: error: ")) << r.Error->text();
  EXPECT_NE(r.Error->text().find("no_such_db"), std::string::npos);
  // Neither a partial file nor a changed old one may remain: the earlier dump has to survive a
  // failed run byte for byte.
  EXPECT_FALSE(fs::exists(finalPath + ".tmp"));
  EXPECT_EQ(testing::ReadAll(finalPath), "-- previous\n");

  DiscoveredDB maria = dbs[1];
  maria.DBName = "no_such_db";
  r = DumpOne(runner, {}, tmp.str(), logger, maria);
  ASSERT_TRUE(r.Error);
  EXPECT_TRUE(r.Error->text().starts_with("dump failed: exit status 2 — ")) << r.Error->text();
  // No mariadb dump existed beforehand, so here the failure must leave no file at all.
  EXPECT_FALSE(fs::exists(tmp.str() + "/norvak-test-shared-mariadb.sql"));
  EXPECT_FALSE(fs::exists(tmp.str() + "/norvak-test-shared-mariadb.sql.tmp"));
}

TEST_F(RealDB, StoppedContainerFailsWhileTheOtherSucceeds) {
  REQUIRE_DATABASES();
  // A database container of this test alone, stopped after discovery.
  const std::string name = "norvak-bk" + std::to_string(::getpid()) + "-" + tmp.path().filename().string() + "-db";
  // The container needs no network because the test reaches it through docker exec. Its data
  // directory is a tmpfs, so the database vanishes with the container.
  auto run = docker({"run", "-d", "--name", name, "--network", "none", "-v", "/usr:/usr:ro", "--tmpfs",
                     "/var/lib/postgresql", "--tmpfs", "/run:exec", "-e", "POSTGRES_DB=gone", pgImage()});
  ASSERT_TRUE(run.ok()) << run.err;
  struct Cleanup {
    std::string name;
    // Runs on every way out of the test, including a failed ASSERT, which returns early. The -f
    // flag removes the container whether it is running or stopped.
    ~Cleanup() { docker({"rm", "-f", name}); }
  } cleanup{name};
  bool ready = false;
  // Polls for the ready file, sleeping 100 ms after each miss: 300 tries give at least 30 seconds.
  for (int i = 0; i < 300 && !ready; ++i) {
    ready = docker({"exec", name, "test", "-e", "/run/norvak-ready"}).ok();
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(ready) << docker({"logs", name}).err;

  // Calls discovery directly, because ours() would filter out this test's container.
  auto all = DiscoverDatabases(runner, {}, logger);
  ASSERT_TRUE(all);
  std::vector<DiscoveredDB> dbs;
  for (const auto& d : *all)
    if (d.ContainerName == name) dbs.push_back(d);
  // The shared postgres goes in second, so the failing database comes first and the next one must
  // still be dumped.
  for (const auto& d : ours())
    if (d.Type == "postgres") dbs.push_back(d);
  ASSERT_EQ(dbs.size(), 2u);
  EXPECT_EQ(dbs[0].DBName, "gone");
  // Stopped only now, so that DumpAll works from a record that was true at discovery and no longer
  // is.
  ASSERT_TRUE(docker({"stop", "-t", "5", name}).ok());

  auto results = DumpAll(runner, {}, dbs, tmp.str(), logger);
  ASSERT_EQ(results.size(), 2u);
  ASSERT_TRUE(results[0].Error);
  EXPECT_EQ(results[0].Error->text(), "container " + name + " no longer running");
  ASSERT_FALSE(results[1].Error) << results[1].Error->text();
  EXPECT_TRUE(results[1].Validation.Valid);
  EXPECT_FALSE(fs::exists(tmp.str() + "/norvak-bk" + std::to_string(::getpid()) + "-" +
                          tmp.path().filename().string() + "-postgres.sql"));
}

// A database of the test's own on the shared server, dropped at the end.
struct ScratchDatabase {
  DiscoveredDB db;
  std::string password;
  util::SystemRunner runner;

  // Runs one statement through the client inside the container. The flags of both clients strip
  // headers and table borders, so the output is the bare value that query() and contents() need.
  util::ProcessResult sql(const std::string& database, const std::string& text) {
    util::Command q;
    if (db.Type == kPostgres) {
      q = engine::ExecCommand(db.ContainerID, {}, {"psql", "-X", "-U", db.DBUser, "-d", database, "-At", "-c", text});
    } else {
      q = engine::ExecCommand(db.ContainerID, {"MYSQL_PWD"}, {"mariadb", "-u", "root", "-N", "-B", database, "-e", text});
      // The password is passed by name in the arguments and by value in the environment, which
      // keeps it off the command line. The list starts from the current environment so that docker
      // keeps its usual settings.
      q.env = util::Environ();
      q.env->push_back("MYSQL_PWD=" + password);
    }
    q.timeout = std::chrono::seconds(60);
    return runner.Run(q);
  }
  std::string query(const std::string& text) {
    auto r = sql(db.DBName, text);
    EXPECT_TRUE(r.ok()) << text << ": " << r.err;
    return std::string(util::TrimSpace(r.out));
  }
  // Tables and their rows, "name=count" in name order.
  std::string contents() {
    std::string list = db.Type == kPostgres
                           ? query("SELECT string_agg(tablename, ' ' ORDER BY tablename) FROM pg_tables WHERE schemaname = 'public'")
                           : query("SELECT GROUP_CONCAT(table_name ORDER BY table_name SEPARATOR ' ') FROM "
                                   "information_schema.tables WHERE table_schema = DATABASE()");
    std::string out;
    std::istringstream in(list);
    // Builds text such as "customers=3 later=0 ". Names are split at spaces and used unquoted,
    // which suits simple table names. The trailing space does no harm, as results are only
    // compared with each other.
    for (std::string t; in >> t;) out += t + "=" + query("SELECT count(*) FROM " + t) + " ";
    return out;
  }
  // Works from the server's administrative database, since PostgreSQL won't drop the one a session
  // is connected to. Dropping first clears a leftover of the same name. DBName switches to the new
  // database last, and from then on query() and contents() use it.
  ScratchDatabase(const DiscoveredDB& of, std::string pw, const std::string& name) : db(of), password(std::move(pw)) {
    const std::string admin = db.Type == kPostgres ? "postgres" : "mysql";
    EXPECT_TRUE(sql(admin, "DROP DATABASE IF EXISTS " + name).ok());
    auto r = sql(admin, "CREATE DATABASE " + name);
    EXPECT_TRUE(r.ok()) << r.err;
    db.DBName = name;
  }
  ~ScratchDatabase() { sql(db.Type == kPostgres ? "postgres" : "mysql", "DROP DATABASE IF EXISTS " + db.DBName); }
};

// The dump cut inside its first COPY block (postgres) or its first INSERT
// (mariadb): after the statement's first line of data.
std::string cutInsideData(const std::string& text, const DiscoveredDB& db) {
  // The leading newline ties the match to the start of a line, so the same words inside a row are
  // not taken for a statement.
  size_t at = db.Type == kPostgres ? text.find("\nCOPY ") : text.find("\nINSERT INTO ");
  EXPECT_NE(at, std::string::npos);
  size_t lineEnd = text.find('\n', at + 1);
  if (db.Type == kPostgres) lineEnd = text.find('\n', lineEnd + 1);  // the first row
  else lineEnd = at + 1 + (text.find('\n', at + 1) - at - 1) / 2;     // half a statement
  // For mariadb, with the newline before INSERT at 100 and the next at 181, lineEnd is 101 + 80 /
  // 2 = 141 and 142 characters are kept, ending mid-statement. For postgres the cut falls just
  // after the first row's newline, with the block's end marker missing.
  return text.substr(0, lineEnd + 1);
}

TEST_F(RealDB, LoadIsAllOrNothing) {
  // A database with the shop's or the wiki's tables and a row written since the
  // dump; each broken load must leave it exactly so.
  REQUIRE_DATABASES();
  auto dbs = ours();
  ASSERT_EQ(dbs.size(), 2u);
  for (const DiscoveredDB& source : dbs) {
    SCOPED_TRACE(source.Type);
    const std::string pw = source.Type == kMariaDB ? rootPassword() : "";
    DumpResult dump = DumpOne(runner, {}, tmp.str(), logger, source);
    ASSERT_FALSE(dump.Error) << dump.Error->text();
    // Loads go into this scratch database and never into the source. Both rounds can use the same
    // name because they run on different servers, and each is dropped when its round ends.
    ScratchDatabase live(source, pw, "loadtest_" + std::to_string(::getpid()));
    ASSERT_TRUE(LoadDump(runner, live.db, pw, dump.FilePath, {}));
    const std::string asDumped = live.contents();
    live.query(source.Type == kPostgres ? "INSERT INTO customers (name) VALUES ('since the dump')"
                                        : "INSERT INTO pages (title) VALUES ('since the dump')");
    // The empty table shows up as "later=0", so contents() reveals whether a load touched tables
    // the dump knows nothing of.
    live.query(source.Type == kPostgres ? "CREATE TABLE later (id int)" : "CREATE TABLE later (id INT)");
    const std::string before = live.contents();
    // If the two states were equal, the checks below could not tell an untouched database from a
    // reloaded one.
    ASSERT_NE(before, asDumped);

    const std::string text = testing::ReadAll(dump.FilePath);
    const std::string cut = tmp.str() + "/cut.sql";
    tmp.Write("cut.sql", cutInsideData(text, source));

    // 1. The dump file itself ends early: the load fails and changes nothing.
    auto st = LoadDump(runner, live.db, pw, cut, {});
    EXPECT_FALSE(st);
    EXPECT_EQ(live.contents(), before);
    EXPECT_FALSE(fs::exists(cut + ".load"));

    // 2. The loader's input ends part way (its feeder killed): nothing changed.
    if (source.Type == kPostgres) {
      // What psql reads when its feeder dies: BEGIN and a cut stream, no COMMIT.
      tmp.Write("begun.sql", "BEGIN;\n" + cutInsideData(text, source));
      util::Command psql = engine::ExecCommand(live.db.ContainerID, {},
                                               {"psql", "-X", "-U", live.db.DBUser, "-d", live.db.DBName, "-v",
                                                "ON_ERROR_STOP=1", "-q", "-o", "/dev/null"});
      // Goes straight after the first argument, among the options of docker exec: without -i it
      // does not pass standard input to psql.
      psql.args.insert(psql.args.begin() + 1, "-i");
      psql.stdinFile = tmp.str() + "/begun.sql";
      psql.timeout = std::chrono::seconds(60);
      (void)runner.Run(psql);
      // When the input ends, psql disconnects with the transaction still open and the server rolls
      // it back. PostgreSQL's DROP and CREATE TABLE are transactional, so they are undone as well.
      // The exit status is ignored; only the contents count.
      EXPECT_EQ(live.contents(), before);
      // The form that commits what it read when the input ends early drops tables.
      util::Command single = psql;
      single.args.insert(single.args.end() - 4, "--single-transaction");
      single.stdinFile = cut;
      auto r = runner.Run(single);
      EXPECT_TRUE(r.ok()) << r.err;
      EXPECT_NE(live.contents(), before) << "psql --single-transaction no longer commits a cut stream";
      ASSERT_TRUE(LoadDump(runner, live.db, pw, dump.FilePath, {}));
    }

    // 3. A complete load gives the rows as dumped. MariaDB's swap replaces every
    //    table (the later one gone, no scratch database left); pg_dump's --clean
    //    drops only what the dump holds, so the later table stays there.
    ASSERT_TRUE(LoadDump(runner, live.db, pw, dump.FilePath, {}));
    if (source.Type == kPostgres) live.query("DROP TABLE IF EXISTS later");
    EXPECT_EQ(live.contents(), asDumped);
    if (source.Type == kMariaDB) {
      EXPECT_EQ(live.query("SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name LIKE 'norvak_restore%'"), "0");
    }
  }
}

}  // namespace
}  // namespace norvak::backup
