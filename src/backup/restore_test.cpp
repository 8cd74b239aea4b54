// The pure parts of the restore: the snapshot listing, the ID check, and the
// start-up recovery of a restore that a crash cut short (each state a crash can
// leave on disk).

#include "backup/restore.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace norvak::backup {
namespace {

namespace fs = std::filesystem;

TEST(SnapshotStacks, DirectChildrenOfTheStacksFolderWithTheirDumps) {
  const std::string out =
      R"({"time":"2026-12-24T10:00:00Z","paths":["/s","/d"],"id":"ab","short_id":"ab","struct_type":"snapshot"})"
      "\n"
      R"({"name":"s","type":"dir","path":"/s","struct_type":"node"})"
      "\n"
      R"({"name":"wiki","type":"dir","path":"/s/wiki","struct_type":"node"})"
      "\n"
      R"({"name":"shop","type":"dir","path":"/s/shop","struct_type":"node"})"
      "\n"
      R"({"name":".restore-shop-x","type":"dir","path":"/s/.restore-shop-x","struct_type":"node"})"
      "\n"
      R"({"name":"notes","type":"file","path":"/s/notes","struct_type":"node"})"
      "\n"
      R"({"name":"sub","type":"dir","path":"/s/wiki/sub","struct_type":"node"})"
      "\n"
      R"({"name":"wiki-mariadb.sql","type":"file","path":"/d/wiki-mariadb.sql","struct_type":"node"})"
      "\n"
      R"({"name":"wiki-extra-postgres.sql","type":"file","path":"/d/wiki-extra-postgres.sql","struct_type":"node"})"
      "\n"
      R"({"name":"shop-postgres.sql.tmp","type":"file","path":"/d/shop-postgres.sql.tmp","struct_type":"node"})"
      "\nnot json\n"
      // Fields of another type: the node is skipped, never a throw.
      R"({"name":"n","type":"dir","path":12,"struct_type":"node"})"
      "\n"
      R"({"name":"n","type":["dir"],"path":"/s/typed","struct_type":"node"})"
      "\n"
      R"({"name":"n","type":"dir","path":"/s/other","struct_type":7})"
      "\n";
  auto stacks = parseSnapshotStacks(out, "/s/", "/d");
  ASSERT_EQ(stacks.size(), 2u);
  EXPECT_EQ(stacks[0].Name, "shop");
  EXPECT_FALSE(stacks[0].HasDump);
  EXPECT_EQ(stacks[1].Name, "wiki");
  EXPECT_TRUE(stacks[1].HasDump);
  EXPECT_EQ(stacks[1].DumpFiles, std::vector<std::string>{"wiki-mariadb.sql"});
}

TEST(SnapshotStacks, AFolderBackedUpByARelativePathIsFoundBelowTheRoot) {
  EXPECT_EQ(snapshotPathCandidates("/srv/demo/examples/run/stacks/"),
            (std::vector<std::string>{"/srv/demo/examples/run/stacks", "/demo/examples/run/stacks",
                                      "/examples/run/stacks", "/run/stacks", "/stacks"}));
  // "restic backup examples/run/stacks" run in /srv/demo: the snapshot's paths are
  // absolute, its tree holds the folder at /examples/run/stacks.
  const std::string relative =
      R"({"paths":["/srv/demo/examples/run/stacks"],"id":"ab","struct_type":"snapshot"})"
      "\n"
      R"({"name":"stacks","type":"dir","path":"/examples/run/stacks","struct_type":"node"})"
      "\n"
      R"({"name":"hello","type":"dir","path":"/examples/run/stacks/hello","struct_type":"node"})"
      "\n";
  EXPECT_EQ(pickSnapshotPath(relative, "/srv/demo/examples/run/stacks"), "/examples/run/stacks");
  // A snapshot of the absolute path: the longest candidate wins even when a tail
  // of it also exists in the tree.
  const std::string absolute =
      R"({"name":"stacks","type":"dir","path":"/srv/demo/examples/run/stacks","struct_type":"node"})"
      "\n"
      R"({"name":"stacks","type":"dir","path":"/stacks","struct_type":"node"})"
      "\n";
  EXPECT_EQ(pickSnapshotPath(absolute, "/srv/demo/examples/run/stacks/"), "/srv/demo/examples/run/stacks");
  // Neither: the folder as configured (the listing then finds no stack).
  EXPECT_EQ(pickSnapshotPath("", "/srv/stacks/"), "/srv/stacks");
}

TEST(SnapshotStacks, IDCheck) {
  for (const char* good : {"0123abcd", "deadbeefdeadbeefdeadbeefdeadbeefdeadbeefdeadbeefdeadbeefdeadbeef"})
    EXPECT_TRUE(validSnapshotID(good)) << good;
  for (const char* bad : {"", "latest", "0123abc", "0123ABCD", "--tag=x1", "0123abcd ", "../../etc"})
    EXPECT_FALSE(validSnapshotID(bad)) << bad;
}

struct Recovery : ::testing::Test {
  testing::TempDir tmp;
  std::shared_ptr<util::BufferSink> sink = std::make_shared<util::BufferSink>();
  util::Logger logger{sink, false};

  fs::path folder(const std::string& name, const std::string& marker) {
    fs::path p = tmp.path() / name;
    fs::create_directories(p);
    std::ofstream(p / "docker-compose.yml") << "services: {}\n";
    std::ofstream(p / "marker") << marker;
    return p;
  }
  std::string marker(const std::string& name) {
    std::ifstream f(tmp.path() / name / "marker");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::vector<std::string> entries() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp.path())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(Recovery, EveryStateACrashCanLeave) {
  // Crashed between the two renames: only the set-aside folder.
  folder(".restore-a-b-20261224T100000Z", "old-ab");
  std::ofstream(tmp.path() / ".restore-a-b-20261224T100000Z.state") << "running\n";
  // Crashed after the second rename: the restored folder is in place too.
  folder(".restore-shop-20261224T100000Z", "old-shop");
  folder("shop", "restored-shop");
  std::ofstream(tmp.path() / ".restore-shop-20261224T100000Z.state") << "stopped\n";
  // Crashed while removing the set-aside folder of a restore that had completed.
  folder(".restore-wiki-20261224T100000Z", "old-wiki");
  folder("wiki", "restored-wiki");
  std::ofstream(tmp.path() / ".restore-wiki-20261224T100000Z.state") << "done\n";
  // A restore target left behind; a stack that has nothing to do with it.
  folder(".restoring-cloud-20261224T100000Z", "x");
  folder("cloud", "cloud");

  auto got = RecoverInterruptedRestores(tmp.str() + "/", logger);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Name, "a-b");
  EXPECT_TRUE(got[0].PutBack);
  EXPECT_TRUE(got[0].WasRunning);
  EXPECT_EQ(got[1].Name, "shop");
  EXPECT_FALSE(got[1].WasRunning);
  EXPECT_EQ(marker("a-b"), "old-ab");
  EXPECT_EQ(marker("shop"), "old-shop");
  EXPECT_EQ(marker("wiki"), "restored-wiki");
  EXPECT_EQ(marker("cloud"), "cloud");
  EXPECT_EQ(entries(), (std::vector<std::string>{"a-b", "cloud", "shop", "wiki"}));
  EXPECT_TRUE(sink->Contains("[RESTORE] Interrupted restore of shop found: the previous folder was put back"));
  EXPECT_TRUE(sink->Contains("[RESTORE] The restore of wiki had completed: removed the folder set aside"));
  EXPECT_TRUE(sink->Contains("[RESTORE] Removed the leftover restore folder .restoring-cloud-20261224T100000Z"));

  // Nothing left to do the second time.
  sink->Clear();
  EXPECT_TRUE(RecoverInterruptedRestores(tmp.str(), logger).empty());
  EXPECT_FALSE(sink->Contains("[RESTORE]"));
}

}  // namespace
}  // namespace norvak::backup
