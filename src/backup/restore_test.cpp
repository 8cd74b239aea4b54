// The pure parts of the restore: the snapshot listing, the ID check, and the
// start-up recovery of a restore that a crash cut short (each state a crash can
// leave on disk).

#include "backup/restore.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "backup/manager.h"
#include "monitor/pinger.h"
#include "stacks/manager.h"
#include "stacks/test_fixture.h"
#include "testing/fake_runner.h"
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

TEST(SnapshotStacks, TheManifestGivesEachDumpItsStack) {
  // A container with compose's default name (notes_db_1) dumps under its
  // project's name; the manifest ties files to stacks whatever their names say.
  const std::string out = R"({"type":"dir","path":"/s/notes","struct_type":"node"})"
                          "\n" R"({"type":"dir","path":"/s/shop","struct_type":"node"})"
                          "\n" R"({"type":"dir","path":"/s/wiki","struct_type":"node"})"
                          "\n" R"({"type":"file","path":"/d/notes-postgres.sql","struct_type":"node"})"
                          "\n" R"({"type":"file","path":"/d/shop_db_1-mariadb.sql","struct_type":"node"})"
                          "\n" R"({"type":"file","path":"/d/wiki-postgres.sql","struct_type":"node"})"
                          "\n" R"({"type":"file","path":"/d/manifest.json","struct_type":"node"})" "\n";
  EXPECT_TRUE(snapshotHasManifest(out, "/d/"));
  auto manifest = parseManifest(formatManifest({{"notes-postgres.sql", "notes", "db", "postgres", "notes", 2},
                                                {"shop_db_1-mariadb.sql", "shop", "db", "mariadb", "shop", 3},
                                                {"wiki-postgres.sql", "other", "db", "postgres", "w", 1}}));
  ASSERT_EQ(manifest.size(), 3u);
  EXPECT_EQ(manifest[1].Service, "db");
  EXPECT_EQ(manifest[1].Tables, 3);
  auto stacks = parseSnapshotStacks(out, "/s", "/d", manifest);
  ASSERT_EQ(stacks.size(), 3u);
  EXPECT_EQ(stacks[0].DumpFiles, std::vector<std::string>{"notes-postgres.sql"});
  EXPECT_EQ(stacks[1].DumpFiles, std::vector<std::string>{"shop_db_1-mariadb.sql"});
  EXPECT_FALSE(stacks[2].HasDump);  // the manifest says the file is another stack's
  // Without a manifest (older snapshots) the names decide.
  stacks = parseSnapshotStacks(out, "/s", "/d");
  EXPECT_TRUE(stacks[0].HasDump);
  EXPECT_FALSE(stacks[1].HasDump);
  EXPECT_TRUE(stacks[2].HasDump);
  EXPECT_TRUE(parseManifest("not json").empty());
  EXPECT_TRUE(parseManifest(R"([{"file":"../x.sql","stack":"a"},{"file":"y.sql"}])").empty());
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
  EXPECT_EQ(got[0].State.Stack, "a-b");
  EXPECT_TRUE(got[0].PutBack);
  EXPECT_TRUE(got[0].FolderMoved);
  EXPECT_TRUE(got[0].State.WasRunning);
  EXPECT_EQ(got[1].State.Stack, "shop");
  EXPECT_FALSE(got[1].State.WasRunning);
  EXPECT_EQ(marker("a-b"), "old-ab");
  EXPECT_EQ(marker("shop"), "old-shop");
  EXPECT_EQ(marker("wiki"), "restored-wiki");
  EXPECT_EQ(marker("cloud"), "cloud");
  // The state files stay until FinishInterruptedRestores has dealt with the
  // database and the stack.
  EXPECT_EQ(entries(), (std::vector<std::string>{".restore-a-b-20261224T100000Z.state",
                                                 ".restore-shop-20261224T100000Z.state",
                                                 ".restoring-shop-20261224T100000Z", "a-b", "cloud", "shop", "wiki"}));
  EXPECT_TRUE(sink->Contains("[RESTORE] The restore of wiki had completed: removed the folder set aside"));
  EXPECT_TRUE(sink->Contains("[RESTORE] Removed the leftover restore folder .restoring-cloud-20261224T100000Z"));

  // Nothing left to do with the folders the second time.
  sink->Clear();
  for (const auto& r : RecoverInterruptedRestores(tmp.str(), logger)) EXPECT_FALSE(r.FolderMoved) << r.State.Stack;
  EXPECT_FALSE(sink->Contains("[RESTORE]"));
}

// A restore over a fake engine, restic and database that keep their own state: the
// stack's containers run or not, the database holds one marker, restic restores a
// folder and a dump that differ from the current ones.
struct FakeWorld {
  testing::TempDir tmp;
  config::Config cfg;
  std::shared_ptr<util::BufferSink> sink = std::make_shared<util::BufferSink>();
  util::Logger logger{sink, false};
  std::shared_ptr<testing::FakeRunner> runner = std::make_shared<testing::FakeRunner>();
  std::unique_ptr<stacks::Manager> stackMgr;
  std::unique_ptr<ResticManager> restic;
  std::unique_ptr<monitor::Pinger> pinger;
  std::unique_ptr<Manager> backups;
  std::unique_ptr<Restorer> restorer;

  std::mutex mu;
  bool running = false;           // the stack's containers
  std::string db = "before";      // what the database holds
  std::string failAt;             // the step whose command fails
  bool noDump = false;            // the snapshot holds no dump
  bool relative = false;          // the snapshot was taken with relative paths
  int notReadyFor = 0;            // the database answers after this many looks
  std::string laterSnap;          // a snapshot taken outside the controller
  std::string upFolderMarker;     // the folder the last "up" ran in
  static constexpr const char* kSnap = "abcdef12";

  static std::string pgDump(const std::string& marker) {
    return "--\n-- PostgreSQL database dump\n--\nCREATE TABLE t (x int);\n-- DB:" + marker + "\n" +
           std::string(100, '-') + "\n-- PostgreSQL database dump complete\n";
  }
  std::string stacksDir() const { return cfg.Paths.StacksDir; }

  FakeWorld() {
    cfg.Paths.StacksDir = tmp.str() + "/stacks";
    cfg.Paths.DataDir = tmp.str() + "/data";
    cfg.Paths.DBDumpDir = tmp.str() + "/dumps";
    cfg.Stacks.ComposeCommand = "docker compose";
    cfg.Backup.Enabled = true;
    cfg.Backup.ResticRepo = tmp.str() + "/repo";
    cfg.Backup.ResticPasswordFile = tmp.str() + "/data/restic-password";
    fs::create_directories(cfg.Paths.StacksDir + "/shop/uploads");
    std::ofstream(cfg.Paths.StacksDir + "/shop/docker-compose.yml") << "services:\n  app:\n    image: busybox\n";
    std::ofstream(cfg.Paths.StacksDir + "/shop/uploads/a.txt") << "written since the backup";
    std::ofstream(cfg.Paths.StacksDir + "/shop/marker") << "before";
    runner->SetHandler([this](const util::Command& c) { return answer(c); });
    auto m = stacks::Manager::NewManager(cfg, logger, runner);
    if (!m) throw std::runtime_error(m.error().text());
    stackMgr = std::move(*m);
    restic = std::make_unique<ResticManager>(cfg, logger, ResticOptions{"restic", runner});
    pinger = std::make_unique<monitor::Pinger>("", logger, false);
    ManagerOptions mo;
    mo.runner = runner;
    backups = std::make_unique<Manager>(cfg, *restic, logger, *pinger, mo);
    RestoreOptions ro;
    ro.runner = runner;
    ro.dbReadyTimeout = std::chrono::seconds(5);
    ro.runningTimeout = std::chrono::milliseconds(300);
    ro.pollInterval = std::chrono::milliseconds(10);
    restorer = std::make_unique<Restorer>(cfg, *restic, *backups, *stackMgr, logger, ro);
  }

  util::ProcessResult fail() { return testing::FakeRunner::Exit(1, "", "injected failure"); }

  util::ProcessResult answer(const util::Command& c) {
    std::lock_guard lock(mu);
    const auto& a = c.args;
    if (c.program == "restic") {
      std::string op;
      for (const auto& x : a)
        if (!x.starts_with("-")) {
          op = x;
          break;
        }
      if (op == "snapshots")
        return testing::FakeRunner::Ok(std::string(R"([{"time":"2026-12-24T10:00:00Z","short_id":")") + kSnap +
                                       R"(","paths":["/s"],"tags":["norvak"]})" +
                                       (laterSnap.empty() ? "" : R"(,{"time":"2026-12-25T10:00:00Z","short_id":")" +
                                                                     laterSnap + R"("})") + "]");
      // Taken with relative paths from the folder above them, the snapshot keeps
      // the two folders right below its root.
      const std::string stacksIn = relative ? "/stacks" : stacksDir();
      const std::string dumpsIn = relative ? "/dumps" : cfg.Paths.DBDumpDir;
      if (op == "ls")
        return testing::FakeRunner::Ok(R"({"struct_type":"snapshot"})"
                                       "\n" R"({"type":"dir","path":")" + stacksIn + R"(","struct_type":"node"})"
                                       "\n" R"({"type":"dir","path":")" + dumpsIn + R"(","struct_type":"node"})"
                                       "\n" R"({"type":"dir","path":")" + stacksIn + R"(/shop","struct_type":"node"})"
                                       "\n" + (noDump ? std::string() : R"({"type":"file","path":")" + dumpsIn +
                                       R"(/shop-postgres.sql","struct_type":"node"})" "\n"));
      if (op == "restore") {
        if (failAt == "files") return fail();
        const fs::path target = *(std::find(a.begin(), a.end(), "--target") + 1);
        // Only what the snapshot holds where the includes name it.
        for (auto it = a.begin(); it != a.end(); ++it) {
          if (*it != "--include") continue;
          const std::string inc = *(it + 1);
          if (inc == stacksIn + "/shop") {
            const fs::path folder = target / fs::path(inc).relative_path();
            fs::create_directories(folder);
            std::ofstream(folder / "docker-compose.yml") << "services:\n  app:\n    image: busybox:2\n";
            std::ofstream(folder / "marker") << "restored";
          } else if (inc == dumpsIn + "/shop-postgres.sql") {
            fs::create_directories((target / fs::path(inc).relative_path()).parent_path());
            std::ofstream(target / fs::path(inc).relative_path()) << pgDump("restored");
          }
        }
        return testing::FakeRunner::Ok("");
      }
      return testing::FakeRunner::Ok("");
    }
    if (stacks::testfix::isCompose(c)) {
      auto args = stacks::testfix::composeArgs(c);
      if (args[0] == "down") {
        if (failAt == "stop") return fail();
        running = false;
      } else if (args[0] == "up") {
        // Only the restore's own start fails (the roll-back's starts work).
        std::ifstream f(c.dir + "/marker");
        std::string marker((std::istreambuf_iterator<char>(f)), {});
        if (failAt == "start" && marker == "restored") return fail();
        running = true;
        upFolderMarker = marker;
      }
      return testing::FakeRunner::Ok("");
    }
    if (c.program != "docker") return testing::FakeRunner::Ok("");
    if (a[0] == "ps") {
      const bool all = std::find(a.begin(), a.end(), "-a") != a.end();
      if (!running) return testing::FakeRunner::Ok("");
      if (all) {
        // A restored stack that never comes up in time.
        const bool stuck = failAt == "running" && upFolderMarker == "restored";
        return testing::FakeRunner::Ok(std::string("shop-app-1\tbusybox\t") + (stuck ? "restarting" : "running") +
                                       "\tUp\tshop\nshop-db-1\tpostgres:15\trunning\tUp\tshop\n");
      }
      return testing::FakeRunner::Ok("dbid\tshop-db\tpostgres:15\n");
    }
    if (a[0] == "inspect") {
      if (std::find(a.begin(), a.end(), "{{.State.Running}}") != a.end()) return testing::FakeRunner::Ok(running ? "true" : "false");
      if (a.size() > 2 && a[2].find("Health") != std::string::npos) return testing::FakeRunner::Ok("");
      return testing::FakeRunner::Ok("POSTGRES_DB=shop\n");
    }
    if (a[0] == "exec") {
      if (std::find(a.begin(), a.end(), "pg_isready") != a.end()) {
        if (notReadyFor > 0) {
          --notReadyFor;
          return testing::FakeRunner::Exit(1, "", "");
        }
        return testing::FakeRunner::Ok("");
      }
      if (std::find(a.begin(), a.end(), "pg_dump") != a.end()) {
        std::ofstream(c.stdoutFile) << pgDump(db);
        return testing::FakeRunner::Ok("");
      }
      if (a[1] == "-i") {
        std::ifstream f(c.stdinFile);
        std::string text((std::istreambuf_iterator<char>(f)), {});
        auto at = text.find("-- DB:");
        std::string marker = text.substr(at + 6, text.find('\n', at) - at - 6);
        if (failAt == "database" && marker == "restored") {
          db = "half loaded";
          return fail();
        }
        db = marker;
      }
      return testing::FakeRunner::Ok("");
    }
    return testing::FakeRunner::Ok("");
  }

  // Every file under the stacks directory with its bytes.
  std::map<std::string, std::string> tree() {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(stacksDir())) {
      const std::string rel = fs::relative(e.path(), stacksDir()).string();
      if (e.is_regular_file()) {
        std::ifstream f(e.path());
        out[rel] = std::string((std::istreambuf_iterator<char>(f)), {});
      } else {
        out[rel] = "<dir>";
      }
    }
    return out;
  }
};

TEST(RestoreRollBack, EachFailedStepLeavesEverythingAsBefore) {
  for (const bool wasRunning : {true, false}) {
    for (const std::string step : {"stop", "files", "swap", "start", "database", "running"}) {
      SCOPED_TRACE(step + (wasRunning ? " (running before)" : " (stopped before)"));
      FakeWorld w;
      w.running = wasRunning;
      w.failAt = step;
      if (step == "swap") {
        // The restored folder vanishes between the two renames.
        RestoreOptions ro;
        ro.runner = w.runner;
        ro.dbReadyTimeout = std::chrono::seconds(5);
        ro.pollInterval = std::chrono::milliseconds(10);
        ro.afterStep = [&](const std::string& s) {
          if (s != "set-aside") return;
          for (const auto& e : fs::directory_iterator(w.stacksDir()))
            if (e.path().filename().string().starts_with(kRestoreTargetPrefix)) fs::remove_all(e.path() / fs::path(w.stacksDir()).relative_path());
        };
        ro.runningTimeout = std::chrono::milliseconds(300);
        w.restorer = std::make_unique<Restorer>(w.cfg, *w.restic, *w.backups, *w.stackMgr, w.logger, ro);
      }
      ASSERT_TRUE(w.stackMgr->ScanStacks());
      const auto before = w.tree();
      RestoreOutcome out = w.restorer->Restore("shop", FakeWorld::kSnap, true);
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.FailedStep, step);
      EXPECT_EQ(out.Error->kind(), util::ErrorKind::Internal);
      EXPECT_TRUE(out.Error->text().starts_with(step + ": ")) << out.Error->text();
      EXPECT_EQ(w.tree(), before) << w.sink->Text();  // nothing .restore-*/.restoring-* left either
      EXPECT_EQ(w.db, "before") << w.sink->Text();
      EXPECT_EQ(w.running, wasRunning) << w.sink->Text();
      if (wasRunning) EXPECT_EQ(w.upFolderMarker, "before");
      EXPECT_TRUE(w.sink->Contains("[RESTORE] Restore of shop failed at step " + step));
      const bool touched = step == "database" || step == "running";
      EXPECT_EQ(w.sink->Contains("[RESTORE] Previous database of shop loaded back from the safety dump"), touched);
      EXPECT_FALSE(w.stackMgr->Restoring("shop"));
    }
  }
}

TEST(RestoreRollBack, SuccessAndRefusals) {
  FakeWorld w;
  w.running = true;
  ASSERT_TRUE(w.stackMgr->ScanStacks());
  RestoreOutcome out = w.restorer->Restore("shop", FakeWorld::kSnap, true);
  ASSERT_TRUE(out.ok()) << out.Error->text() << w.sink->Text();
  EXPECT_TRUE(out.DatabaseLoaded);
  EXPECT_EQ(w.db, "restored");
  EXPECT_EQ(w.upFolderMarker, "restored");
  auto t = w.tree();
  EXPECT_EQ(t["shop/marker"], "restored");
  for (const auto& [path, _] : t) EXPECT_FALSE(path.starts_with(".")) << path;
  EXPECT_TRUE(w.sink->Contains("[RESTORE] safety dump of shop-db before restore → "));
  EXPECT_FALSE(w.restorer->Progress().Running);

  for (const auto& [id, kind] : std::vector<std::pair<std::string, util::ErrorKind>>{
           {"nothex!!", util::ErrorKind::InvalidInput}, {"0000aaaa", util::ErrorKind::NotFound}}) {
    out = w.restorer->Restore("shop", id, false);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.Error->kind(), kind) << out.Error->text();
    EXPECT_TRUE(out.FailedStep.empty());
  }
  // A database asked for that the snapshot holds no dump of (a snapshot never
  // changes: a restorer that has not listed it yet).
  w.noDump = true;
  w.restorer = std::make_unique<Restorer>(w.cfg, *w.restic, *w.backups, *w.stackMgr, w.logger, RestoreOptions{w.runner});
  out = w.restorer->Restore("shop", FakeWorld::kSnap, true);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.Error->kind(), util::ErrorKind::NotFound);
  EXPECT_EQ(out.Error->text(), "no database dump of shop in snapshot abcdef12");
  EXPECT_TRUE(out.Steps.empty());
}

// The restic calls of the restore card and of restores: the snapshot list once
// (kept until a backup run has ended), each snapshot's files listed once; the
// database polled itself until it answers, its container found once.
TEST(RestoreRollBack, OneSnapshotListAndOneListingOfEachSnapshot) {
  FakeWorld w;
  w.running = true;
  fs::create_directories(w.cfg.Backup.ResticRepo);
  std::ofstream(w.cfg.Backup.ResticRepo + "/config") << "x";
  ASSERT_TRUE(w.stackMgr->ScanStacks());
  auto count = [&](std::string_view program, std::string_view op) {
    int n = 0;
    for (const auto& c : w.runner->Calls())
      if (c.program == program && std::find(c.args.begin(), c.args.end(), op) != c.args.end()) ++n;
    return n;
  };
  auto discoveries = [&] {
    int n = 0;
    for (const auto& c : w.runner->Calls())
      n += c.program == "docker" && c.args[0] == "ps" && std::find(c.args.begin(), c.args.end(), "-a") == c.args.end();
    return n;
  };
  // The app page: the list, then what the snapshot holds.
  auto list = w.restorer->Snapshots();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  auto held = w.restorer->SnapshotStacks(FakeWorld::kSnap);
  ASSERT_TRUE(held);
  EXPECT_EQ(count("restic", "snapshots"), 1);
  EXPECT_EQ(count("restic", "ls"), 1);

  w.notReadyFor = 2;
  RestoreOutcome out = w.restorer->Restore("shop", FakeWorld::kSnap, true);
  ASSERT_TRUE(out.ok()) << out.Error->text() << w.sink->Text();
  EXPECT_EQ(count("restic", "snapshots"), 1);
  EXPECT_EQ(count("restic", "ls"), 1);
  EXPECT_EQ(count("docker", "pg_isready"), 3);
  EXPECT_EQ(discoveries(), 1);

  // A backup run has ended since: the list is read again, the snapshot's files
  // are not (a snapshot never changes).
  ASSERT_TRUE(w.backups->RunBackup({})) << w.sink->Text();
  w.runner->ClearCalls();
  out = w.restorer->Restore("shop", FakeWorld::kSnap, false);
  ASSERT_TRUE(out.ok()) << out.Error->text();
  EXPECT_EQ(count("restic", "snapshots"), 1);
  EXPECT_EQ(count("restic", "ls"), 0);

  // A snapshot taken outside the controller since the list was read: not in the
  // kept list, found in the repository's own.
  w.laterSnap = "1234abcd";
  w.runner->ClearCalls();
  out = w.restorer->Restore("shop", "1234abcd", false);
  ASSERT_TRUE(out.ok()) << out.Error->text();
  EXPECT_EQ(count("restic", "snapshots"), 1);
  EXPECT_EQ(count("restic", "ls"), 1);
  // And one that is in neither is refused after that one new look.
  w.runner->ClearCalls();
  out = w.restorer->Restore("shop", "5678abcd", false);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.Error->kind(), util::ErrorKind::NotFound);
  EXPECT_EQ(count("restic", "snapshots"), 1);
}

// A snapshot that an old version took from a relative configuration keeps the
// folders below its root: its stacks are listed, and its folder and dump are
// restored from where it keeps them.
TEST(RestoreRollBack, ASnapshotTakenWithRelativePathsIsListedAndRestored) {
  FakeWorld w;
  w.running = true;
  w.relative = true;
  ASSERT_TRUE(w.stackMgr->ScanStacks());
  auto held = w.restorer->SnapshotStacks(FakeWorld::kSnap);
  ASSERT_TRUE(held) << held.error().text();
  ASSERT_EQ(held->size(), 1u);
  EXPECT_EQ((*held)[0].Name, "shop");
  EXPECT_EQ((*held)[0].DumpFiles, (std::vector<std::string>{"shop-postgres.sql"}));
  RestoreOutcome out = w.restorer->Restore("shop", FakeWorld::kSnap, true);
  ASSERT_TRUE(out.ok()) << out.Error->text() << w.sink->Text();
  EXPECT_TRUE(out.DatabaseLoaded);
  EXPECT_EQ(w.db, "restored");
  EXPECT_EQ(w.tree()["shop/marker"], "restored");
  for (const auto& c : w.runner->Calls())
    if (c.program == "restic" && c.args[0] == "restore") {
      std::vector<std::string> includes;
      for (auto it = c.args.begin(); it != c.args.end(); ++it)
        if (*it == "--include") includes.push_back(*(it + 1));
      EXPECT_EQ(includes, (std::vector<std::string>{"/stacks/shop", "/dumps/shop-postgres.sql"}));
    }
}

TEST(RestoreRollBack, StartDuringARestoreIsRefused) {
  FakeWorld w;
  w.running = true;
  ASSERT_TRUE(w.stackMgr->ScanStacks());
  std::optional<util::Status> started, stopped;
  std::optional<RestoreProgress> progress;
  RestoreOptions ro;
  ro.runner = w.runner;
  ro.pollInterval = std::chrono::milliseconds(10);
  ro.beforeStep = [&](const std::string& s) {
    if (s != "files") return;
    started = w.stackMgr->StartStack("shop");
    stopped = w.stackMgr->StopStack("shop");
    progress = w.restorer->Progress();
  };
  w.restorer = std::make_unique<Restorer>(w.cfg, *w.restic, *w.backups, *w.stackMgr, w.logger, ro);
  RestoreOutcome out = w.restorer->Restore("shop", FakeWorld::kSnap, false);
  ASSERT_TRUE(out.ok()) << out.Error->text();
  for (const auto* st : {&started, &stopped}) {
    ASSERT_TRUE(st->has_value());
    ASSERT_FALSE(**st);
    EXPECT_EQ((**st).error().kind(), util::ErrorKind::Conflict);
    EXPECT_EQ((**st).error().text(), "a restore of shop is in progress");
  }
  ASSERT_TRUE(progress);
  EXPECT_TRUE(progress->Running);
  EXPECT_EQ(progress->CurrentStep, "files");
  // And once it has ended, a start runs.
  EXPECT_TRUE(w.stackMgr->StartStack("shop"));
}

}  // namespace
}  // namespace norvak::backup
