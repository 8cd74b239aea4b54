// The restore drill against the real engine and the shared PostgreSQL and MariaDB
// containers (scripts/test-env.sh): real dumps load into scratch containers from
// the same images; a truncated dump fails with its reason; a cancelled drill (the
// controller stopping) leaves no scratch container behind.

#include <filesystem>
#include <fstream>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "backup/dbdump.h"
#include "backup/drill.h"
#include "engine/engine.h"
#include "engine/scratch.h"
#include "testing/engine.h"
#include "testing/temp_dir.h"
#include "util/strings.h"

namespace norvak::backup {
namespace {

namespace fs = std::filesystem;

std::string pgContainer() { return testing::EnvOr("NORVAK_TEST_PG_CONTAINER", "norvak-test-shared-postgres"); }
std::string mariaContainer() {
  return testing::EnvOr("NORVAK_TEST_MARIADB_CONTAINER", "norvak-test-shared-mariadb");
}

// A macro, because FAIL and GTEST_SKIP return from the function they stand in; in a helper
// function they would end just the helper and the test body would go on. Missing containers skip
// the test locally but fail it when CI is "true".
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

// The label comes from the test's own temporary folder, so the leftover checks count this test's
// scratch containers and not those of another test or controller on the same engine.
struct Drill : ::testing::Test {
  testing::TempDir tmp;
  std::shared_ptr<util::BufferSink> sink = std::make_shared<util::BufferSink>();
  util::Logger logger{sink, false};
  util::SystemRunner runner;
  std::string label() const { return DrillLabel(tmp.str()); }

  // Fresh dumps of the shared databases, postgres first.
  std::vector<DumpResult> dumps() {
    // Discovery may return other database containers on this engine; keeping the two shared ones
    // gives the two results that the tests assert.
    auto dbs = DiscoverDatabases(runner, {}, logger);
    EXPECT_TRUE(dbs);
    std::vector<DiscoveredDB> keep;
    for (auto& d : *dbs)
      if (d.ContainerName == pgContainer() || d.ContainerName == mariaContainer()) keep.push_back(d);
    // The tests use results[0] as the PostgreSQL dump and results[1] as the MariaDB one, so this
    // descending order must stay.
    std::sort(keep.begin(), keep.end(), [](auto& a, auto& b) { return a.Type > b.Type; });
    auto results = DumpAll(runner, {}, keep, tmp.str(), logger);
    for (const auto& r : results) EXPECT_FALSE(r.Error) << r.Error->text();
    return results;
  }
  std::vector<std::string> scratchContainers() {
    auto ids = engine::ListByLabel(runner, label(), kDrillNamePrefix);
    EXPECT_TRUE(ids);
    return ids ? *ids : std::vector<std::string>{};
  }
};

TEST_F(Drill, GoodDumpsLoadWithTheirTableCountsAndTruncatedOnesFail) {
  REQUIRE_DATABASES();
  auto results = dumps();
  ASSERT_EQ(results.size(), 2u);
  const std::vector<std::string> excluded = {tmp.str()};
  for (const auto& d : results) {
    DrillResult r = DrillOne(runner, {}, d, excluded, label(), logger);
    EXPECT_TRUE(r.OK) << d.FilePath << ": " << r.Error << "\n" << sink->Text();
    EXPECT_EQ(r.TableCount, d.Validation.TableCount) << d.FilePath;
    // Without this, an empty database would pass the comparison above as 0 == 0.
    EXPECT_GT(r.TableCount, 0);
    EXPECT_GT(r.Duration.count(), 0);
  }
  EXPECT_TRUE(scratchContainers().empty());

  // Cut in half: the completion line is gone; the drill says so without starting
  // anything.
  DumpResult cut = results[0];
  cut.FilePath = tmp.str() + "/cut-postgres.sql";
  // The cut is made on a copy, so the good dump stays whole. Halving drops the tail, where the
  // completion line has to stand.
  fs::copy_file(results[0].FilePath, cut.FilePath);
  fs::resize_file(cut.FilePath, fs::file_size(cut.FilePath) / 2);
  DrillResult r = DrillOne(runner, {}, cut, excluded, label(), logger);
  EXPECT_FALSE(r.OK);
  EXPECT_NE(r.Error.find("the dump is incomplete"), std::string::npos) << r.Error;

  // Complete-looking but a table short of its check: the load succeeds and the
  // count tells.
  DumpResult shorter = results[1];
  shorter.FilePath = tmp.str() + "/short-mariadb.sql";
  fs::copy_file(results[1].FilePath, shorter.FilePath);
  // Raising the expected count has the effect of a lost table: if the dump holds 5 tables, the
  // drill finds 5 and expects 6. TableCount must still report the 5 found, not -1.
  shorter.Validation.TableCount += 1;
  r = DrillOne(runner, {}, shorter, excluded, label(), logger);
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.TableCount, results[1].Validation.TableCount);
  EXPECT_NE(r.Error.find("tables after the load, the dump's check counted"), std::string::npos) << r.Error;
  EXPECT_TRUE(scratchContainers().empty());
}

// A dump that the server refuses: the reason is the server's own error line.
TEST_F(Drill, ARefusedDumpKeepsTheServersErrorLine) {
  REQUIRE_DATABASES();
  auto results = dumps();
  ASSERT_EQ(results.size(), 2u);
  for (const auto& good : results) {
    SCOPED_TRACE(good.DB.Type);
    DumpResult broken = good;
    broken.FilePath = tmp.str() + "/broken-" + good.DB.Type + ".sql";
    std::string text = testing::ReadAll(good.FilePath);
    // A statement no server takes, after the first CREATE TABLE.
    const size_t at = text.find("CREATE TABLE");
    ASSERT_NE(at, std::string::npos);
    text.insert(text.find(";\n", at) + 2, "THIS IS NOT SQL;\n");
    std::ofstream(broken.FilePath) << text;
    DrillResult r = DrillOne(runner, {}, broken, {tmp.str()}, label(), logger);
    EXPECT_FALSE(r.OK);
    EXPECT_NE(r.Error.find("ERROR"), std::string::npos) << r.Error;
    EXPECT_NE(r.Error.find("syntax"), std::string::npos) << r.Error;
    std::cout << "[ " << good.DB.Type << " ] " << r.Error << "\n";
  }
  EXPECT_TRUE(scratchContainers().empty());
}

TEST_F(Drill, CancelledDrillLeavesNoScratchContainerAndItHadNoNetwork) {
  REQUIRE_DATABASES();
  auto results = dumps();
  ASSERT_EQ(results.size(), 2u);
  std::stop_source stop;
  util::Context ctx{stop.get_token(), std::nullopt};
  DrillResult r;
  // DrillOne blocks until the drill ends, so it runs on its own thread while this one watches for
  // the container. The thread writes r, so r is read only after the join.
  std::thread t([&] { r = DrillOne(runner, ctx, results[1], {tmp.str()}, label(), logger); });
  // Cancelled while the scratch database comes up (its entrypoint takes seconds).
  std::vector<std::string> seen;
  // 200 polls with 50 ms between them give the container about 10 seconds to appear.
  for (int i = 0; i < 200 && seen.empty(); ++i) {
    seen = scratchContainers();
    if (seen.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(seen.size(), 1u) << sink->Text();
  // Inspected before the stop request, while the container still exists. "none 0" means network
  // mode none and no port bindings.
  auto mode = engine::Output(runner, {"inspect", "--format", "{{.HostConfig.NetworkMode}} {{len .HostConfig.PortBindings}}", seen[0]});
  ASSERT_TRUE(mode);
  EXPECT_EQ(util::TrimSpace(*mode), "none 0");
  stop.request_stop();
  t.join();
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, "cancelled");
  EXPECT_TRUE(scratchContainers().empty());
  EXPECT_FALSE(engine::IsRunning(runner, seen[0]));
}

}  // namespace
}  // namespace norvak::backup
