// Discovery and dumps against real PostgreSQL and MariaDB servers in containers on
// the test engine (scripts/test-env.sh starts one of each): the real pg_dump and
// mariadb-dump through docker exec.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "backup/dbdump.h"
#include "engine/engine.h"
#include "testing/engine.h"
#include "testing/temp_dir.h"

namespace norvak::backup {
namespace {

namespace fs = std::filesystem;

std::string pgContainer() { return testing::EnvOr("NORVAK_TEST_PG_CONTAINER", "norvak-test-shared-postgres"); }
std::string mariaContainer() {
  return testing::EnvOr("NORVAK_TEST_MARIADB_CONTAINER", "norvak-test-shared-mariadb");
}
std::string pgImage() { return testing::EnvOr("NORVAK_TEST_PG_IMAGE", "norvak-test/postgres:15"); }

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

struct RealDB : ::testing::Test {
  testing::TempDir tmp;
  std::shared_ptr<util::BufferSink> sink = std::make_shared<util::BufferSink>();
  util::Logger logger{sink, false};
  util::SystemRunner runner;

  std::vector<DiscoveredDB> ours() {
    auto dbs = DiscoverDatabases(runner, {}, logger);
    EXPECT_TRUE(dbs) << dbs.error().text();
    std::vector<DiscoveredDB> keep;
    if (dbs)
      for (auto& d : *dbs)
        if (d.ContainerName == pgContainer() || d.ContainerName == mariaContainer()) keep.push_back(d);
    std::sort(keep.begin(), keep.end(), [](auto& a, auto& b) { return a.Type > b.Type; });  // postgres first
    return keep;
  }
  std::string rootPassword() {
    auto env = engine::InspectEnv(runner, mariaContainer());
    EXPECT_TRUE(env);
    return mariaDBPasswordFrom(*env);
  }
};

TEST_F(RealDB, DiscoveryFindsBothAndDumpsValidate) {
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
  EXPECT_FALSE(sink->Contains(rootPassword()));

  auto results = DumpAll(runner, {}, dbs, tmp.str(), logger);
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) ASSERT_FALSE(r.Error) << r.Error->text();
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
  EXPECT_EQ((*files)[0].Type, "mariadb");
  EXPECT_EQ((*files)[0].Validation.TableCount, 4);
  EXPECT_EQ((*files)[1].Validation.TableCount, 3);
  EXPECT_TRUE(sink->Contains("[INFO] DB dump: " + mariaContainer() + " → norvak-test-shared-mariadb.sql ("));
}

TEST_F(RealDB, RootPasswordIsOnNoCommandLine) {
  REQUIRE_DATABASES();
  auto dbs = ours();
  ASSERT_EQ(dbs.size(), 2u);
  const std::string pw = rootPassword();
  ASSERT_GE(pw.size(), 16u);

  // Every process's command line, sampled over and over while dumps run; the
  // container's processes are on this kernel too.
  std::atomic<bool> done{false};
  std::atomic<int> sawDump{0}, sawPassword{0};
  std::string leak;
  std::thread sampler([&] {
    while (!done) {
      for (const auto& e : fs::directory_iterator("/proc", std::filesystem::directory_options::skip_permission_denied)) {
        const std::string name = e.path().filename();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        // A process that ends while its line is read makes the read fail with
        // "no such process", which the stream reports by throwing.
        std::string cmd;
        try {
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
  for (int i = 0; i < 40 && sawDump < 3; ++i) {
    DumpResult r = DumpOne(runner, {}, tmp.str(), logger, dbs[1]);
    ASSERT_FALSE(r.Error) << r.Error->text();
  }
  done = true;
  sampler.join();
  EXPECT_GE(sawDump.load(), 1) << "no sample caught the dump tool in the container";
  EXPECT_EQ(sawPassword.load(), 0) << leak;
  EXPECT_FALSE(sink->Contains(pw));
}

TEST_F(RealDB, FailingDumpToolLeavesThePreviousFile) {
  REQUIRE_DATABASES();
  auto dbs = ours();
  ASSERT_EQ(dbs.size(), 2u);
  DiscoveredDB pg = dbs[0];
  pg.DBName = "no_such_db";
  const std::string finalPath = tmp.str() + "/norvak-test-shared-postgres.sql";
  tmp.Write("norvak-test-shared-postgres.sql", "-- previous\n");
  DumpResult r = DumpOne(runner, {}, tmp.str(), logger, pg);
  ASSERT_TRUE(r.Error);
  EXPECT_TRUE(r.Error->text().starts_with("dump failed: exit status 1 — pg_dump: error: ")) << r.Error->text();
  EXPECT_NE(r.Error->text().find("no_such_db"), std::string::npos);
  EXPECT_FALSE(fs::exists(finalPath + ".tmp"));
  EXPECT_EQ(testing::ReadAll(finalPath), "-- previous\n");

  DiscoveredDB maria = dbs[1];
  maria.DBName = "no_such_db";
  r = DumpOne(runner, {}, tmp.str(), logger, maria);
  ASSERT_TRUE(r.Error);
  EXPECT_TRUE(r.Error->text().starts_with("dump failed: exit status 2 — ")) << r.Error->text();
  EXPECT_FALSE(fs::exists(tmp.str() + "/norvak-test-shared-mariadb.sql"));
  EXPECT_FALSE(fs::exists(tmp.str() + "/norvak-test-shared-mariadb.sql.tmp"));
}

TEST_F(RealDB, StoppedContainerFailsWhileTheOtherSucceeds) {
  REQUIRE_DATABASES();
  // A database container of this test alone, stopped after discovery.
  const std::string name = "norvak-bk" + std::to_string(::getpid()) + "-" + tmp.path().filename().string() + "-db";
  auto run = docker({"run", "-d", "--name", name, "--network", "none", "-v", "/usr:/usr:ro", "--tmpfs",
                     "/var/lib/postgresql", "--tmpfs", "/run:exec", "-e", "POSTGRES_DB=gone", pgImage()});
  ASSERT_TRUE(run.ok()) << run.err;
  struct Cleanup {
    std::string name;
    ~Cleanup() { docker({"rm", "-f", name}); }
  } cleanup{name};
  bool ready = false;
  for (int i = 0; i < 300 && !ready; ++i) {
    ready = docker({"exec", name, "test", "-e", "/run/norvak-ready"}).ok();
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(ready) << docker({"logs", name}).err;

  auto all = DiscoverDatabases(runner, {}, logger);
  ASSERT_TRUE(all);
  std::vector<DiscoveredDB> dbs;
  for (const auto& d : *all)
    if (d.ContainerName == name) dbs.push_back(d);
  for (const auto& d : ours())
    if (d.Type == "postgres") dbs.push_back(d);
  ASSERT_EQ(dbs.size(), 2u);
  EXPECT_EQ(dbs[0].DBName, "gone");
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

}  // namespace
}  // namespace norvak::backup
