// GET /api/backup/status and POST /api/backup/run with a backup Manager whose
// restic and engine are recording runners.

#include <algorithm>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "api/router.h"
#include "backup/manager.h"
#include "backup/remote.h"
#include "backup/restore.h"
#include "stacks/manager.h"
#include "testing/fake_runner.h"
#include "testing/temp_dir.h"
#include "util/rfc3339.h"

namespace norvak::api {
namespace {

using Json = nlohmann::json;
using testing::FakeRunner;

// The empty send keeps the tests off the network, whatever the manager reports.
class SilentPinger : public monitor::Pinger {
 public:
  explicit SilentPinger(util::Logger& l) : Pinger("http://127.0.0.1:9", l, false) {}
  void send(std::string_view, std::string_view, std::string_view) const override {}
};

// Restic and the container engine get separate fake runners, so a handler set for one does not
// change the answers of the other. The test drives the router while a backup may run on another
// thread.
struct BackupRoutes : ::testing::Test {
  testing::TempDir tmp;
  config::Config cfg;
  std::shared_ptr<util::BufferSink> sink = std::make_shared<util::BufferSink>();
  util::Logger logger{sink, false};
  SilentPinger pinger{logger};
  std::shared_ptr<FakeRunner> engine = std::make_shared<FakeRunner>();
  std::shared_ptr<FakeRunner> resticRunner = std::make_shared<FakeRunner>();
  std::unique_ptr<backup::ResticManager> restic;
  std::unique_ptr<backup::Manager> backupMgr;
  std::unique_ptr<stacks::Manager> stackMgr;
  std::unique_ptr<Router> router;

  // Guards the two flags below, which the test and the thread running the fake restic share.
  std::mutex mu;
  std::condition_variable cv;
  // hold keeps the fake backup command waiting; inBackup tells the test that the command has been
  // reached and is not cleared again.
  bool hold = false, inBackup = false;

  void SetUp() override {
    cfg.Customer.ID = "c-1";
    cfg.Paths.StacksDir = tmp.str() + "/stacks";
    cfg.Paths.DataDir = tmp.str() + "/data";
    cfg.Paths.DBDumpDir = tmp.str() + "/dumps";
    cfg.Backup.Enabled = true;
    cfg.Backup.ResticRepo = tmp.str() + "/repo";
    cfg.Backup.ResticPasswordFile = tmp.str() + "/data/pw";
    cfg.Backup.PruneSchedule = "weekly";
    cfg.Stacks.ComposeCommand = "docker compose";
    tmp.Write("stacks/web/docker-compose.yml", "services: {}\n");
    // Answers by restic's first argument; commands not listed succeed with empty output.
    resticRunner->SetHandler([this](const util::Command& c) {
      if (c.args[0] == "backup") {
        std::unique_lock lock(mu);
        // Announced before the wait, so a test can tell that the run is inside the command. With
        // hold false the wait returns at once.
        inBackup = true;
        cv.notify_all();
        cv.wait(lock, [&] { return !hold; });
        return FakeRunner::Ok(
            R"({"message_type":"summary","files_new":4,"files_changed":1,"data_added":2097152,"snapshot_id":"abc123"})");
      }
      if (c.args[0] == "stats") return FakeRunner::Ok(R"({"total_size":5368709120})");
      if (c.args[0] == "snapshots") return FakeRunner::Ok("[]");
      return FakeRunner::Ok("");
    });
    restic = std::make_unique<backup::ResticManager>(cfg, logger, backup::ResticOptions{"restic", resticRunner});
    backup::ManagerOptions opts;
    opts.runner = engine;
    backupMgr = std::make_unique<backup::Manager>(cfg, *restic, logger, pinger, opts);
    auto m = stacks::Manager::NewManager(cfg, logger, engine);
    ASSERT_TRUE(m) << m.error().text();
    stackMgr = std::move(*m);
    router = std::make_unique<Router>(cfg, *stackMgr, nullptr, nullptr, logger, backupMgr.get());
  }
  // The flag is released before Stop, because a test that ended early could otherwise leave the
  // run waiting in the fake command.
  void TearDown() override {
    {
      std::lock_guard lock(mu);
      hold = false;
    }
    cv.notify_all();
    if (backupMgr) backupMgr->Stop();
  }

  // Calls the router directly, so once this returns the request is over.
  http::Response call(const std::string& method, const std::string& path) {
    http::Request r;
    r.method = method;
    r.path = path;
    return router->ServeHTTP(r);
  }
  static Json body(const http::Response& r) { return Json::parse(r.body); }
};

TEST_F(BackupRoutes, StatusBeforeAndAfterRuns) {
  auto r = call("GET", "/api/backup/status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true,\"data\":{\"enabled\":true,\"running\":false}}\n");

  ASSERT_TRUE(backupMgr->RunDBDumps({}));  // no databases
  ASSERT_TRUE(backupMgr->RunBackup({}));
  r = call("GET", "/api/backup/status");
  Json d = body(r)["data"];
  EXPECT_EQ(d["db_dump"]["success"], true);
  EXPECT_EQ(d["db_dump"]["count"], 0);
  EXPECT_TRUE(d["db_dump"]["duration"].get<std::string>().ends_with("s"));
  EXPECT_EQ(d["backup"]["snapshot_id"], "abc123");
  EXPECT_EQ(d["backup"]["files_new"], 4);
  EXPECT_EQ(d["backup"]["data_added"], "2.0 MB");
  EXPECT_EQ(d["backup"]["repo_size"], "5.0 GB");
  EXPECT_EQ(d["backup"]["snapshot_count"], 0);
  EXPECT_EQ(d["backup"]["success"], true);
  auto lastRun = util::ParseRFC3339(d["backup"]["last_run"].get<std::string>());
  ASSERT_TRUE(lastRun);
  EXPECT_LT(util::Clock::now() - *lastRun, std::chrono::minutes(1));
  // Keys in their declared order.
  EXPECT_LT(r.body.find("\"last_run\""), r.body.find("\"snapshot_id\""));
  EXPECT_LT(r.body.find("\"data_added\""), r.body.find("\"repo_size\""));

  EXPECT_EQ(d["backup"]["repo_disk_size"], "5.0 GB");
  EXPECT_FALSE(d["backup"].contains("error"));
  EXPECT_EQ(d["last_successful_backup"]["last_run"], d["backup"]["last_run"]);

  // A failed backup has no snapshot keys and no statistics, and says why in
  // restic's words.
  resticRunner->SetHandler([](const util::Command& c) {
    return c.args[0] == "backup" ? FakeRunner::Exit(1, "", "Fatal: unable to open config file: <denied>\n")
                                 : FakeRunner::Ok("");
  });
  EXPECT_FALSE(backupMgr->RunBackup({}));
  r = call("GET", "/api/backup/status");
  d = body(r)["data"];
  EXPECT_EQ(d["backup"]["success"], false);
  EXPECT_FALSE(d["backup"].contains("snapshot_id"));
  EXPECT_FALSE(d["backup"].contains("repo_size"));
  EXPECT_EQ(d["backup"]["error"], "restic backup failed: exit status 1 — Fatal: unable to open config file: <denied>");
  EXPECT_NE(r.body.find("\\u003cdenied\\u003e"), std::string::npos);
  // The last successful run is still the one before.
  EXPECT_NE(d["last_successful_backup"]["last_run"], d["backup"]["last_run"]);
}

TEST_F(BackupRoutes, ManualRunOutlivesItsRequestAndRefusesASecond) {
  {
    std::lock_guard lock(mu);
    // Set before the request, so the run cannot finish before the test has looked at it.
    hold = true;
  }
  // The call has to return while the backup is still held; a handler that waited for the run would
  // block here.
  auto r = call("POST", "/api/backup/run");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true,\"message\":\"Mentés elindítva\"}\n");
  EXPECT_TRUE(sink->Contains("[API] Manual backup triggered"));
  {
    std::unique_lock lock(mu);
    // Waiting for the command itself makes the running state below certain instead of a matter of
    // timing.
    cv.wait(lock, [&] { return inBackup; });
  }
  // The request is over; the run goes on.
  EXPECT_EQ(body(call("GET", "/api/backup/status"))["data"]["running"], true);
  // The first run is still held, so this one must be refused and not queued.
  r = call("POST", "/api/backup/run");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "{\"ok\":false,\"error\":\"Mentés már folyamatban\"}\n");
  {
    std::lock_guard lock(mu);
    hold = false;
  }
  cv.notify_all();
  // Polls for at most 500 * 10 ms = 5 s. A run that does not end then fails the check below
  // instead of hanging the test.
  for (int i = 0; i < 500 && backupMgr->IsRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Json d = body(call("GET", "/api/backup/status"))["data"];
  EXPECT_EQ(d["running"], false);
  EXPECT_EQ(d["backup"]["snapshot_id"], "abc123");
  // No dump was started directly in this test, so this result shows that the manual run includes
  // the database dumps.
  EXPECT_EQ(d["db_dump"]["success"], true);
}

// The off-site copy's status: present only with a remote, the address's password
// as "***", the last error as restic gave it (with the password scrubbed).
TEST_F(BackupRoutes, RemoteStatus) {
  EXPECT_FALSE(body(call("GET", "/api/backup/status"))["data"].contains("remote"));

  cfg.Backup.Remote.Repo = "rest:https://norvak:s3cret-word@vault.example/r";
  cfg.Backup.Remote.PasswordFile = tmp.Write("data/pw", "x").string();
  auto remoteRunner = std::make_shared<FakeRunner>();
  remoteRunner->SetHandler([](const util::Command& c) {
    if (c.args[0] == "cat") return FakeRunner::Ok("{}");
    if (c.args[0] == "copy") {
      auto r = FakeRunner::Exit(1);
      r.err = "Fatal: Post \"https://norvak:s3cret-word@vault.example/r/data\": 507 Insufficient Storage";
      return r;
    }
    if (c.args[0] == "stats") return FakeRunner::Ok(R"({"total_size":1048576})");
    if (c.args[0] == "snapshots") return FakeRunner::Ok(R"([{"short_id":"a","time":"2026-11-01T03:00:00Z"}])");
    return FakeRunner::Ok("");
  });
  backup::RemoteCopier copier(cfg, logger, pinger, backup::RemoteOptions{"restic", remoteRunner, {}});
  backup::ManagerOptions opts;
  opts.runner = engine;
  opts.remote = &copier;
  backupMgr = std::make_unique<backup::Manager>(cfg, *restic, logger, pinger, opts);
  router = std::make_unique<Router>(cfg, *stackMgr, nullptr, nullptr, logger, backupMgr.get());

  EXPECT_FALSE(copier.CopyNow({}, false));
  auto r = call("GET", "/api/backup/status");
  Json rem = body(r)["data"]["remote"];
  EXPECT_EQ(rem["repo"], "rest:https://norvak:***@vault.example/r");
  EXPECT_EQ(rem["running"], false);
  EXPECT_EQ(rem["last_success"], "0001-01-01T00:00:00Z");
  EXPECT_TRUE(rem["last_error"].get<std::string>().starts_with("restic copy failed: exit status 1 — Fatal: Post"));
  EXPECT_NE(rem["last_error"].get<std::string>().find("507 Insufficient Storage"), std::string::npos);
  EXPECT_EQ(rem["snapshot_count"], 1);  // what did land still shows
  EXPECT_EQ(rem["size"], "1.0 MB");
  EXPECT_EQ(r.body.find("s3cret-word"), std::string::npos) << r.body;
  EXPECT_FALSE(sink->Contains("s3cret-word")) << sink->Text();
  // The address reached restic through its environment only.
  for (const auto& c : remoteRunner->Calls())
    for (const auto& a : c.args) EXPECT_EQ(a.find("s3cret-word"), std::string::npos) << a;
  backupMgr->Stop();
}

TEST_F(BackupRoutes, ASnapshotIdIsTheListedShortIdOrTheWholeFullId) {
  // A 64-character id that merely begins with a listed short id names no snapshot:
  // it is refused without running "restic ls".
  const std::string full = "abcdef1234567890abcdef1234567890abcdef1234567890abcdef1234567890";
  std::vector<std::string> listed;
  resticRunner->SetHandler([&](const util::Command& c) {
    if (c.args[0] == "snapshots")
      return FakeRunner::Ok(R"([{"time":"2026-12-20T03:00:00Z","short_id":"abcdef12","id":")" + full + R"("}])");
    if (c.args[0] == "ls") {
      auto json = std::find(c.args.begin(), c.args.end(), "--json");
      listed.push_back(json + 1 < c.args.end() ? *(json + 1) : "");
      return FakeRunner::Ok(R"({"struct_type":"node","type":"dir","path":")" + cfg.Paths.StacksDir +
                            R"(/web"})" "\n" R"({"struct_type":"node","type":"dir","path":12})" "\n");
    }
    return FakeRunner::Ok("");
  });
  backup::Restorer restorer(cfg, *restic, *backupMgr, *stackMgr, logger, backup::RestoreOptions{resticRunner, {}});
  router->SetRestorer(&restorer);
  struct Case {
    std::string id;
    int status;
  };
  const Case cases[] = {
      {"abcdef12", 200},
      {full, 200},
      {"abcdef12" + std::string(56, '0'), 404},
      {full.substr(0, 63) + "f", 404},
      {"abcdef1", 400},
  };
  // The two names of the one snapshot share its listing: "restic ls" runs once,
  // for whichever came first.
  size_t listings = 0;
  for (const auto& c : cases) {
    listed.clear();
    auto w = call("GET", "/api/backup/snapshots/" + c.id + "/stacks");
    EXPECT_EQ(w.status, c.status) << c.id << ": " << w.body;
    listings += listed.size();
    if (c.status != 200 || listings > 1 || !listed.empty())
      EXPECT_EQ(listed, c.status == 200 && listings == 1 ? std::vector<std::string>{c.id} : std::vector<std::string>{})
          << c.id;
    if (c.status == 200) {
      EXPECT_EQ(body(w)["data"], Json::parse(R"([{"name":"web","has_dump":false,"dump_files":[]}])")) << c.id;
    }
  }
  EXPECT_EQ(listings, 1u);
  router->SetRestorer(nullptr);
}

TEST_F(BackupRoutes, TheRestoreBodyIsDecodedFromParserEvents) {
  backup::Restorer restorer(cfg, *restic, *backupMgr, *stackMgr, logger, backup::RestoreOptions{resticRunner, {}});
  router->SetRestorer(&restorer);
  auto post = [&](std::string b) {
    http::Request r;
    r.method = "POST";
    r.path = "/api/stacks/nope/restore";
    r.body = std::move(b);
    return router->ServeHTTP(r);
  };
  for (const std::string& bad : {std::string(1 << 20, '['), std::string("[]"), std::string("null"),
                                 std::string(R"({"snapshot_id":7})"), std::string(R"({"snapshot_id":"a","database":1})"),
                                 std::string(R"({"database":true})"), std::string(R"({"snapshot_id":["a"]})")}) {
    auto w = post(bad);
    EXPECT_EQ(w.status, 400) << bad.substr(0, 40);
    EXPECT_EQ(body(w)["error"], "invalid request body");
  }
  // A body that decodes goes on to the restore itself (no such stack here).
  EXPECT_EQ(post(R"({"x":[[{"y":[]}]],"snapshot_id":"abcdef12","database":null})").status, 404);
  router->SetRestorer(nullptr);
}

}  // namespace
}  // namespace norvak::api
