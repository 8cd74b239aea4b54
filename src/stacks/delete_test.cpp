/*
 * Exercises the scan of compose files for HDD mounts, the du size helpers and the JSON records
 * directly, then stack deletion through the Manager. Most Manager tests build a real directory
 * tree under a temporary folder and answer docker and du from a fake runner, so files really
 * disappear while no container exists. Each one sets the configuration, files and fake output
 * first, because the fixture's first manager() call creates the Manager and scans the stacks. The
 * checks then compare the response, the disk and the log. The last test deploys and deletes real
 * stacks on an engine.
 */
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "stacks/delete.h"
#include "stacks/manager.h"
#include "testing/engine.h"
#include "testing/fake_runner.h"
#include "testing/temp_dir.h"
#include "util/json.h"
#include "util/log.h"
#include "util/runner.h"

namespace norvak::stacks {
namespace {

namespace fs = std::filesystem;
using testing::FakeRunner;

// ---- compose scanning ----

TEST(ParseComposeHDDMounts, FindsShortFormSourcesInsideTheHDDPath) {
  // Each entry tests one scanning rule. "/mnt/hdd2/x" shares only a string prefix with the root,
  // "/mnt/hdd/../etc" cleans to "/mnt/etc" and so falls outside, and "/mnt/hdd/./a/../b" cleans to
  // "/mnt/hdd/b". The long form under "type: bind" yields nothing, and "ports:" closes the section
  // although its entry looks like a mount.
  testing::TempDir tmp;
  auto compose = tmp.Write("docker-compose.yml", R"(services:
  photos:
    image: x
    volumes:
      - ${HDD_PATH}/media:/media
      - ${HDD_PATH}/photos:/photos:ro
      # a comment keeps the section open

      - '/mnt/hdd/films:/films'
      - "/mnt/hdd/music/:/music:rw"
      - data:/var/lib/data
      - /etc/localtime:/etc/localtime:ro
      - /mnt/hdd2/x:/x
      - /mnt/hdd/../etc:/etc2
      - /mnt/hdd/./a/../b:/b
      - /mnt/hdd:/all
      - no-colon-here
      - type: bind
        source: /mnt/hdd/long
        target: /long
    ports:
      - /mnt/hdd/ports:/not-a-volume
  other:
    image: y
    volumes: [ignored]
    volumes:
      - /mnt/hdd/photos:/again
      - /mnt/hdd/other:/other
volumes:
  data:
)");
  // The second service repeats "/mnt/hdd/photos", which stays at its first position and is not
  // listed again; only "/mnt/hdd/other" is new there. The root itself counts as a source here,
  // since protected paths are sorted out later and not by the scan.
  EXPECT_EQ(parseComposeHDDMounts(compose.string(), "/mnt/hdd"),
            (std::vector<std::string>{"/mnt/hdd/media", "/mnt/hdd/photos", "/mnt/hdd/films",
                                      "/mnt/hdd/music", "/mnt/hdd/b", "/mnt/hdd",
                                      "/mnt/hdd/other"}));
  // A trailing separator on the configured path changes nothing.
  EXPECT_EQ(parseComposeHDDMounts(compose.string(), "/mnt/hdd/").size(), 7u);
  EXPECT_TRUE(parseComposeHDDMounts(compose.string(), "").empty());
  // A file that cannot be read gives the same empty list as a file without HDD mounts, so a caller
  // cannot tell the two apart from the result.
  EXPECT_TRUE(parseComposeHDDMounts((tmp.path() / "missing.yml").string(), "/mnt/hdd").empty());
}

TEST(ProtectedHDDPaths, RootAndItsFixedSubdirectories) {
  const std::set<std::string> want = {"/mnt/hdd", "/mnt/hdd/media", "/mnt/hdd/storage",
                                      "/mnt/hdd/Dokumentumok", "/mnt/hdd/appdata"};
  EXPECT_EQ(protectedHDDPaths("/mnt/hdd"), want);
  EXPECT_EQ(protectedHDDPaths("/mnt/hdd/"), want);
  // Double separators and a trailing "/." are cleaned away before the subdirectories are appended.
  // Without that the set would hold spellings that do not match the cleaned mount paths it is
  // compared with.
  EXPECT_EQ(protectedHDDPaths("/mnt//hdd/."), want);
  // An empty HDD path must not turn into entries such as "/media" at the root of the file system.
  EXPECT_TRUE(protectedHDDPaths("").empty());
}

TEST(DirSize, FirstFieldOfDuOrTheFallback) {
  FakeRunner r;
  // The fake tells the two helpers apart by the flag in args[0] and picks the outcome by the path
  // in args[1]. 1610612736 is 1.5 * 1024^3, the byte count that matches "1.5G".
  r.SetHandler([](const util::Command& c) {
    if (c.args[1] == "/ok") return FakeRunner::Ok(c.args[0] == "-sh" ? "1.5G\t/ok\n" : "1610612736\t/ok\n");
    if (c.args[1] == "/empty") return FakeRunner::Ok("");
    if (c.args[1] == "/text") return FakeRunner::Ok("lots\t/text\n");
    return FakeRunner::Exit(1, "", "du: cannot access");
  });
  EXPECT_EQ(getDirSizeHuman(r, "/ok"), "1.5G");
  EXPECT_EQ(getDirSizeBytes(r, "/ok"), 1610612736);
  EXPECT_EQ(getDirSizeHuman(r, "/empty"), "unknown");
  EXPECT_EQ(getDirSizeBytes(r, "/empty"), 0);
  // "lots" is a field but not a number, so the byte count falls back to 0 even though du itself
  // succeeded.
  EXPECT_EQ(getDirSizeBytes(r, "/text"), 0);
  EXPECT_EQ(getDirSizeHuman(r, "/fail"), "unknown");
  EXPECT_EQ(getDirSizeBytes(r, "/fail"), 0);
  // The recorded calls are copied before the list is cleared, because the command lines are only
  // compared at the end of the test. Indexes 0 and 1 are the two "/ok" calls above.
  auto calls = r.Calls();
  r.ClearCalls();

  // With a logger, a failure says why; one killed at its limit names the limit.
  r.SetHandler([](const util::Command& c) {
    if (c.args[1] == "/slow") {
      // Builds the result of a process killed at its time limit. The limit is copied from the
      // command, so the helper must set a timeout on du; the "10m0s" in the expected log line is
      // that value.
      util::ProcessResult killed = FakeRunner::Ok("");
      killed.signal = 9;
      killed.exitStatus = -1;
      killed.timedOut = true;
      killed.limit = *c.timeout;
      return killed;
    }
    return FakeRunner::Exit(1, "", "du: cannot access '/gone'\n");
  });
  auto sink = std::make_shared<util::BufferSink>();
  util::Logger logger(sink, false);
  EXPECT_EQ(getDirSizeHuman(r, "/slow", &logger), "unknown");
  EXPECT_EQ(getDirSizeBytes(r, "/gone", &logger), 0);
  auto lines = sink->Lines();
  // One line for each failure: the logger is passed by pointer and may be null, in which case the
  // fallback value is the only sign of the failure.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[WARN] du -sh /slow: timed out after 10m0s"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("[WARN] du -sb /gone: exit status 1: du: cannot access '/gone'"), std::string::npos)
      << lines[1];
  EXPECT_EQ(calls[0].program, "du");
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-sh", "/ok"}));
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"-sb", "/ok"}));
}

TEST(DeleteRecords, JSONForms) {
  // A list that is empty must come out as null and not as [], which is what clients of this JSON
  // see. The dump also ends with a newline.
  DeleteResponse empty;
  empty.Deleted = "a";
  EXPECT_EQ(util::DumpJSON(empty.ToJSON()),
            "{\"deleted\":\"a\",\"volumes_removed\":null,\"hdd_paths_removed\":null,"
            "\"hdd_paths_preserved\":null}\n");
  // The braces fill the members in declaration order, so reordering the fields of the struct would
  // silently swap the two path lists here.
  DeleteResponse full{"a", {"Removing volume a_data"}, {"/h/x (4.0K)"}, {"/h/y (1G)"}};
  EXPECT_EQ(util::DumpJSON(ToJSON(full)),
            "{\"deleted\":\"a\",\"volumes_removed\":[\"Removing volume a_data\"],"
            "\"hdd_paths_removed\":[\"/h/x (4.0K)\"],\"hdd_paths_preserved\":[\"/h/y (1G)\"]}\n");
  HDDDataResponse none;
  none.Stack = "s";
  EXPECT_EQ(util::DumpJSON(none.ToJSON()),
            "{\"stack\":\"s\",\"hdd_paths\":null,\"has_hdd_data\":false}\n");
  // Kept and SharedWith are left at their empty defaults, so neither "kept" nor "shared_with" may
  // appear in the output.
  HDDDataResponse data{"s", {HDDPath{"/h/x", 4096, "4.0K", true}}, true};
  EXPECT_EQ(util::DumpJSON(data.ToJSON()),
            "{\"stack\":\"s\",\"hdd_paths\":[{\"path\":\"/h/x\",\"size_bytes\":4096,"
            "\"size_human\":\"4.0K\",\"exists\":true}],\"has_hdd_data\":true}\n");
}

// ---- DeleteStack and GetStackHDDData through the Manager ----

class DeleteTest : public ::testing::Test {
 protected:
  // Runs before each fixture test. Only paths and settings are prepared here; the Manager is not
  // created yet, so a test can still change cfg_, for instance to clear the HDD path or to name
  // backup folders.
  void SetUp() override {
    hdd_ = tmp_.path() / "hdd";
    cfg_.Paths.StacksDir = (tmp_.path() / "stacks").string();
    cfg_.Paths.DataDir = (tmp_.path() / "data").string();
    cfg_.Paths.HDDPath = hdd_.string();
    cfg_.Customer.Domain = "home.example.test";
    cfg_.Stacks.ComposeCommand = "docker compose";
    fs::create_directories(tmp_.path() / "data" / "catalog-cache" / "templates");
    // The only template in the catalog cache. A deployed stack named "listed" therefore does not
    // count as orphaned, while deployed stacks with other names do, unless a test writes a
    // template for them.
    tmp_.Write("data/catalog-cache/templates/listed/docker-compose.yml", "services: {}\n");
    runner_->SetHandler([this](const util::Command& c) { return handle(c); });
  }

  // The default fake engine. du reports 12K, or 12288 bytes (12 * 1024), for whatever path it is
  // given, so a size other than 12K in a response shows that du's answer was not used. "down" is
  // looked for in args[1] because the configured command "docker compose" puts "compose" in
  // args[0]. Other commands succeed without output.
  util::ProcessResult handle(const util::Command& c) {
    if (c.program == "du") return FakeRunner::Ok(c.args[0] == "-sh" ? "12K\tx\n" : "12288\tx\n");
    if (c.program == "docker" && !c.args.empty() && c.args[0] == "ps") return FakeRunner::Ok(psOut_);
    if (c.program == "docker" && c.args.size() > 1 && c.args[1] == "down") return downResult_;
    return FakeRunner::Ok("");
  }

  // A deployed stack whose compose file mounts the given volume entries.
  fs::path addStack(const std::string& name, const std::vector<std::string>& volumes) {
    // The entries are written as given, so a test supplies its own quotes, modes and ${HDD_PATH}.
    // Calling this again for the same name writes the stack anew, which lets a test delete it a
    // second time.
    std::string compose = "services:\n  app:\n    image: busybox\n    volumes:\n";
    for (const auto& v : volumes) compose += "      - " + v + "\n";
    tmp_.Write("stacks/" + name + "/docker-compose.yml", compose);
    // "deployed: true" is what makes the stack eligible: without a template it then counts as
    // orphaned. KEY lets a test see that the stack's own environment reaches the compose command.
    tmp_.Write("stacks/" + name + "/app.yaml", "deployed: true\nenv:\n  KEY: v1\n");
    return tmp_.path() / "stacks" / name;
  }

  // Creates the Manager on first use and scans exactly once. Stacks, templates and psOut_ must be
  // in place before the first call; to have later changes scanned, a test resets mgr_ and calls
  // this again.
  Manager& manager() {
    if (!mgr_) {
      auto m = Manager::NewManager(cfg_, logger_, runner_);
      // Thrown, not dereferenced: GoogleTest reports the exception as the test's failure.
      if (!m) throw std::runtime_error("NewManager failed: " + m.error().text());
      mgr_ = std::move(*m);
      EXPECT_TRUE(mgr_->ScanStacks());
    }
    return *mgr_;
  }

  // The recorded compose commands with the given subcommand, in call order. Compose runs as
  // "docker compose <sub>", hence the test on args[1]; a plain "docker ps" does not match.
  std::vector<util::Command> calls(const std::string& sub) const {
    std::vector<util::Command> out;
    for (const auto& c : runner_->Calls()) {
      if (c.program == "docker" && c.args.size() > 1 && c.args[1] == sub) out.push_back(c);
    }
    return out;
  }

  std::string log() const { return sink_->Text(); }

  testing::TempDir tmp_;
  fs::path hdd_;
  config::Config cfg_;
  // Declared before logger_, whose initializer reads it; members are initialized in declaration
  // order.
  std::shared_ptr<util::BufferSink> sink_ = std::make_shared<util::BufferSink>();
  util::Logger logger_{sink_, false};
  std::shared_ptr<FakeRunner> runner_ = std::make_shared<FakeRunner>();
  // Declared after the directory, the logger and the runner, so it is destroyed before them.
  std::unique_ptr<Manager> mgr_;
  std::string psOut_;
  // Two spellings of the volume lines are mixed with lines about a container and a network. Only
  // the volume lines may reach VolumesRemoved, with the outer spaces trimmed and the inner double
  // space kept.
  util::ProcessResult downResult_ = FakeRunner::Ok(
      "Stopping app_1 ... done\nRemoving network x\nRemoving volume orph_data\n"
      " Volume orph_cache  Removed \n");
};

// The cases follow the order of the checks: protected, unknown, not orphaned, running. Each
// refusal must come before the first step that changes something.
TEST_F(DeleteTest, RefusalsChangeNothing) {
  // Written with a capital, while the request below says "portainer", so the match must ignore
  // case. That name has no stack directory either, which shows that protection is checked before
  // existence.
  cfg_.Stacks.Protected = {"Portainer"};
  fs::path listed = addStack("listed", {});  // still in the catalog
  fs::path running = addStack("running", {});
  fs::path starting = addStack("starting", {});
  tmp_.Write("stacks/undeployed/docker-compose.yml", "services: {}\n");
  // One container per line with tab-separated fields. The last field is the stack the container
  // belongs to, which here happens to read like a state; the health note in the fourth field is
  // what separates "starting" from "running".
  psOut_ =
      "running_app_1\tbusybox\trunning\tUp 2 minutes\trunning\n"
      "starting_app_1\tbusybox\trunning\tUp 1 second (health: starting)\tstarting\n";

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"portainer", "stack \"portainer\" is protected and cannot be deleted"},  // not even registered
      {"nope", "stack \"nope\" not found"},
      {"listed", "stack \"listed\" is not orphaned — only orphaned stacks can be deleted"},
      {"undeployed", "stack \"undeployed\" is not orphaned — only orphaned stacks can be deleted"},
      {"running", "stack \"running\" is still running — stop it first before deleting"},
      {"starting", "stack \"starting\" is still running — stop it first before deleting"},
  };
  for (const auto& [name, want] : cases) {
    // Asks for data removal too, the most destructive form, so that a refusal has the most to
    // prevent.
    auto r = manager().DeleteStack(name, true);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().text(), want);
  }
  EXPECT_TRUE(calls("down").empty());
  for (const auto& d : {listed, running, starting}) EXPECT_TRUE(fs::exists(d));
  // The three stacks from addStack and the undeployed one, which is registered although it has no
  // app.yaml.
  EXPECT_EQ(manager().GetStacks().size(), 4u);
}

TEST_F(DeleteTest, KeepsHDDDataByDefaultAndListsIt) {
  fs::create_directories(hdd_ / "photos");
  tmp_.Write("hdd/photos/a.jpg", "jpg");
  fs::create_directories(hdd_ / "media");
  // One entry of each kind: ordinary data that exists, a protected folder, a path missing from the
  // disk, and a named volume that is no HDD path at all.
  fs::path dir = addStack("orph", {"${HDD_PATH}/photos:/photos:ro", "${HDD_PATH}/media:/media",
                                   "'" + hdd_.string() + "/gone:/gone'", "data:/data"});
  // Unhealthy containers are still up, yet this state does not block a deletion as running and
  // starting do.
  psOut_ = "orph_app_1\tbusybox\trunning\tUp 1 minute (unhealthy)\torph\n";
  ASSERT_EQ(manager().GetStack("orph")->State, kStateUnhealthy);
  ASSERT_TRUE(manager().GetStack("orph")->Orphaned);

  auto r = manager().DeleteStack("orph", false);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Deleted, "orph");
  EXPECT_EQ(r->VolumesRemoved,
            (std::vector<std::string>{"Removing volume orph_data", "Volume orph_cache  Removed"}));
  // Without removal, only the existing ordinary data is listed. The missing path has nothing to
  // keep, and the protected folder is left out, unlike in a deletion that asks for removal.
  EXPECT_EQ(r->HDDPathsPreserved, std::vector<std::string>{(hdd_ / "photos").string() + " (12K)"});
  EXPECT_TRUE(r->HDDPathsRemoved.empty());
  EXPECT_TRUE(fs::exists(hdd_ / "photos" / "a.jpg"));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(manager().GetStack("orph"));

  auto downs = calls("down");
  ASSERT_EQ(downs.size(), 1u);
  // "--volumes" removes the named volumes and "--rmi local" limits image removal to images without
  // a custom tag. The command runs in the stack's directory, so it has to come before that
  // directory is deleted.
  EXPECT_EQ(downs[0].args,
            (std::vector<std::string>{"compose", "down", "--rmi", "local", "--volumes"}));
  EXPECT_EQ(fs::path(downs[0].dir), dir);
  ASSERT_TRUE(downs[0].env);
  EXPECT_EQ(downs[0].env->back(), "KEY=v1");  // the stack's own environment
  const std::string l = log();
  EXPECT_NE(l.find("[INFO] Deleting orphaned stack: orph (removeHDDData=false)"), std::string::npos);
  EXPECT_NE(l.find("[WARN] Refusing to delete protected HDD path: " + (hdd_ / "media").string()),
            std::string::npos);
  EXPECT_NE(l.find("[INFO] Stack orph deleted successfully (took "), std::string::npos);
}

// Removal and refusal mix within one stack: a refused path must not stop the ones after or before
// it. The root is mounted as well, and removing it would take the protected folders along.
TEST_F(DeleteTest, RemovesHDDDataOnRequestButNeverProtectedPaths) {
  fs::create_directories(hdd_ / "photos" / "2024");
  tmp_.Write("hdd/photos/2024/a.jpg", "jpg");
  tmp_.Write("hdd/films/f.mkv", "mkv");
  tmp_.Write("hdd/media/keep.txt", "keep");
  tmp_.Write("hdd/appdata/keep.txt", "keep");
  fs::path dir = addStack("orph", {"${HDD_PATH}/photos:/p", hdd_.string() + "/films:/f:ro",
                                   "${HDD_PATH}/media:/m", "${HDD_PATH}/appdata/:/a",
                                   "${HDD_PATH}:/all"});
  auto r = manager().DeleteStack("orph", true);
  ASSERT_TRUE(r) << r.error().text();
  // Both removed paths come in compose-file order with the size taken before the removal. The
  // "(unknown)" entries below can only come from skipping du, since the fake would have answered
  // 12K.
  EXPECT_EQ(r->HDDPathsRemoved, (std::vector<std::string>{(hdd_ / "photos").string() + " (12K)",
                                                          (hdd_ / "films").string() + " (12K)"}));
  // Refused, so listed as kept; protected data is not measured.
  EXPECT_EQ(r->HDDPathsPreserved,
            (std::vector<std::string>{(hdd_ / "media").string() + " (unknown)",
                                      (hdd_ / "appdata").string() + " (unknown)",
                                      hdd_.string() + " (unknown)"}));
  EXPECT_FALSE(fs::exists(hdd_ / "photos"));
  EXPECT_FALSE(fs::exists(hdd_ / "films"));
  EXPECT_TRUE(fs::exists(hdd_ / "media" / "keep.txt"));
  EXPECT_TRUE(fs::exists(hdd_ / "appdata" / "keep.txt"));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_NE(log().find("[INFO] Removed HDD data: " + (hdd_ / "photos").string() + " (12K)"),
            std::string::npos);
}

// Removal stays inside the HDD path: a link is removed, never followed, and a
// mount whose real path leaves the HDD path (or is a protected one) is left alone.
TEST_F(DeleteTest, RemovalNeverFollowsLinksOutOfTheHDDPath) {
  fs::path outside = tmp_.path() / "outside";
  tmp_.Write("outside/precious.txt", "x");
  tmp_.Write("hdd/media/keep.txt", "keep");
  fs::create_directories(hdd_ / "photos");
  // Lies inside data that is removed: the link itself goes with "photos", but its target must
  // survive.
  fs::create_directory_symlink(outside, hdd_ / "photos" / "escape");
  // Three ways a mount can mislead by its name: "linked" is itself a link to the outside, "alias"
  // stays on the HDD but resolves to the protected media folder, and "via" is a link in the middle
  // of the mounted path "via/sub".
  fs::create_directory_symlink(outside, hdd_ / "linked");
  fs::create_directory_symlink(hdd_ / "media", hdd_ / "alias");
  fs::create_directory_symlink(outside, hdd_ / "via");
  addStack("orph", {"${HDD_PATH}/photos:/p", "${HDD_PATH}/linked:/l", "${HDD_PATH}/alias:/a",
                    "${HDD_PATH}/via/sub:/v"});
  // Makes "via/sub" resolve to a real directory, so its refusal is not merely that of a missing
  // path.
  fs::create_directories(outside / "sub");

  auto r = manager().DeleteStack("orph", true);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->HDDPathsRemoved, std::vector<std::string>{(hdd_ / "photos").string() + " (12K)"});
  EXPECT_FALSE(fs::exists(hdd_ / "photos"));
  EXPECT_TRUE(fs::exists(outside / "precious.txt"));
  EXPECT_TRUE(fs::exists(outside / "sub"));
  EXPECT_TRUE(fs::exists(hdd_ / "media" / "keep.txt"));
  // A refused mount is left entirely alone, so even the link is still there.
  EXPECT_TRUE(fs::is_symlink(hdd_ / "linked"));
  EXPECT_NE(log().find("[WARN] Refusing to delete HDD path that resolves outside"),
            std::string::npos);
}

// A mount that holds protected data elsewhere than under its protected name (the
// media folder linked into a pool) or the stacks directory itself is never removed.
TEST_F(DeleteTest, NeverRemovesADirectoryThatHoldsProtectedData) {
  // SetUp has already stored the former path in the configuration, so both the member and cfg_
  // must change.
  hdd_ = tmp_.path();  // the stacks and data directories lie on the HDD too
  cfg_.Paths.HDDPath = hdd_.string();
  tmp_.Write("pool/media/movie.mkv", "m");
  // The protected name "media" is only a link here; the films really lie in "pool/media".
  // Comparing names would let "pool" through, so the real location of each protected path has to
  // count.
  fs::create_directory_symlink(hdd_ / "pool" / "media", hdd_ / "media");
  tmp_.Write("photos/a.jpg", "jpg");
  fs::path other = addStack("other", {});
  fs::path dir = addStack("orph", {"${HDD_PATH}/pool:/pool", "${HDD_PATH}/stacks:/stacks",
                                   "${HDD_PATH}/data/:/data", "${HDD_PATH}/photos:/photos"});
  auto r = manager().DeleteStack("orph", true);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->HDDPathsRemoved, std::vector<std::string>{(hdd_ / "photos").string() + " (12K)"});
  EXPECT_FALSE(fs::exists(hdd_ / "photos"));
  EXPECT_TRUE(fs::exists(hdd_ / "pool" / "media" / "movie.mkv"));
  // Mounting the stacks directory would otherwise delete every other stack's files together with
  // this one's.
  EXPECT_TRUE(fs::exists(other / "app.yaml"));
  EXPECT_TRUE(fs::exists(hdd_ / "data" / "catalog-cache"));
  // The refusal concerns the mount "stacks" as HDD data. The stack's own directory below it is
  // still removed, as a separate step of the deletion.
  EXPECT_FALSE(fs::exists(dir));
  for (const char* sub : {"pool", "stacks", "data"}) {
    EXPECT_NE(log().find("[WARN] Refusing to delete HDD path that holds protected data: " +
                         (hdd_ / sub).string()),
              std::string::npos)
        << sub << "\n" << log();
  }
}

// The backups live on the HDD in the normal set-up: a mount that is, holds or lies
// inside the dump folder, the backup folder, the restic repository or the folder of
// its password file is never offered for removal and never removed.
TEST_F(DeleteTest, NeverRemovesBackups) {
  // The backup folders are spread over three places on the HDD, so that "vault" only holds the
  // repository and "keys" is recognised through the password file inside it.
  cfg_.Paths.BackupDir = (hdd_ / "backups").string();
  cfg_.Paths.DBDumpDir = (hdd_ / "backups" / "db-dumps").string();
  cfg_.Backup.ResticRepo = (hdd_ / "vault" / "restic-repo").string();
  cfg_.Backup.ResticPasswordFile = (hdd_ / "keys" / "restic-password").string();
  tmp_.Write("hdd/backups/db-dumps/app/db.sql", "dump");
  tmp_.Write("hdd/vault/restic-repo/config", "repo");
  tmp_.Write("hdd/keys/restic-password", "pw");
  tmp_.Write("hdd/photos/a.jpg", "jpg");
  // Reached through a link, the repository is still recognised.
  fs::create_directory_symlink(hdd_ / "vault", hdd_ / "vault-link");
  // In order: a backup folder itself, a path inside one, a folder around the repository, the
  // repository, the password file's folder, and the repository reached through a link.
  const std::vector<std::string> kept = {"backups", "backups/db-dumps/app", "vault",
                                         "vault/restic-repo", "keys", "vault-link/restic-repo"};
  std::vector<std::string> volumes = {"${HDD_PATH}/photos:/p"};
  // The list already holds the photos entry, so the container paths become "/1", "/2" and so on,
  // each of them distinct.
  for (const auto& k : kept) volumes.push_back("${HDD_PATH}/" + k + ":/" + std::to_string(volumes.size()));
  addStack("orph", volumes);

  auto data = manager().GetStackHDDData("orph");
  ASSERT_TRUE(data);
  ASSERT_EQ(data->HDDPaths.size(), 1 + kept.size());
  EXPECT_EQ(data->HDDPaths[0].Kept, "");
  for (size_t i = 1; i < data->HDDPaths.size(); ++i) {
    EXPECT_EQ(data->HDDPaths[i].Kept, "backup") << data->HDDPaths[i].Path;
  }
  // The closing brace right after "backup" shows that "shared_with" is left out for paths kept for
  // another reason.
  EXPECT_NE(util::DumpJSON(data->HDDPaths[1].ToJSON()).find("\"exists\":true,\"kept\":\"backup\"}"),
            std::string::npos);

  auto r = manager().DeleteStack("orph", true);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->HDDPathsRemoved, std::vector<std::string>{(hdd_ / "photos").string() + " (12K)"});
  std::vector<std::string> preserved;
  // Backup paths are measured although they are kept, so they carry a size where protected ones
  // read "(unknown)".
  for (const auto& k : kept) preserved.push_back((hdd_ / k).string() + " (12K)");
  EXPECT_EQ(r->HDDPathsPreserved, preserved);
  for (const char* f : {"backups/db-dumps/app/db.sql", "vault/restic-repo/config", "keys/restic-password"}) {
    EXPECT_TRUE(fs::exists(hdd_ / f)) << f;
  }
  EXPECT_NE(log().find("[WARN] Refusing to delete HDD path that holds or lies inside backup data " +
                       cfg_.Backup.ResticRepo + ": " + (hdd_ / "vault").string()),
            std::string::npos)
      << log();
  // The location named for the password file is its folder, so a mount of that folder is refused
  // even though it is not the file itself.
  EXPECT_NE(log().find("[WARN] Refusing to delete HDD path that holds or lies inside backup data " +
                       (hdd_ / "keys").string() + ": " + (hdd_ / "keys").string()),
            std::string::npos);
}

// Data that another registered stack also mounts (the same real path, a path inside
// it or one around it) is shared: the preview says with whom, and it stays.
TEST_F(DeleteTest, NeverRemovesDataSharedWithAnotherStack) {
  tmp_.Write("hdd/library/books/b.epub", "b");
  tmp_.Write("hdd/common/x/c.txt", "c");
  tmp_.Write("hdd/own/o.txt", "o");
  fs::create_directory_symlink(hdd_ / "common", hdd_ / "common-link");
  // Together the two stacks cover each relation: "library" lies around the reader's
  // "library/books", "common/x" lies inside the reader's "common" and equals the viewer's mount,
  // and "common-link" is the reader's folder under another name.
  addStack("reader", {"${HDD_PATH}/library/books:/books", "${HDD_PATH}/common:/c"});
  addStack("viewer", {"${HDD_PATH}/common/x:/x"});
  // With a template each, the two are not orphaned, so the sharing stacks are ordinary ones still
  // in the catalog.
  tmp_.Write("data/catalog-cache/templates/reader/docker-compose.yml", "services: {}\n");
  tmp_.Write("data/catalog-cache/templates/viewer/docker-compose.yml", "services: {}\n");
  addStack("orph", {"${HDD_PATH}/library:/lib", "${HDD_PATH}/common/x:/x",
                    "${HDD_PATH}/common-link:/cl", "${HDD_PATH}/own:/own"});

  auto data = manager().GetStackHDDData("orph");
  ASSERT_TRUE(data);
  ASSERT_EQ(data->HDDPaths.size(), 4u);
  const std::vector<std::vector<std::string>> sharers = {{"reader"}, {"reader", "viewer"},
                                                         {"reader", "viewer"}, {}};
  for (size_t i = 0; i < 4; ++i) {
    std::vector<std::string> got = data->HDDPaths[i].SharedWith;
    // Sorted because the order in which the sharing stacks are found is not part of what is
    // tested.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, sharers[i]) << data->HDDPaths[i].Path;
    EXPECT_EQ(data->HDDPaths[i].Kept, i < 3 ? "shared" : "") << data->HDDPaths[i].Path;
  }
  EXPECT_NE(util::DumpJSON(data->HDDPaths[0].ToJSON()).find("\"kept\":\"shared\",\"shared_with\":[\"reader\"]}"),
            std::string::npos);

  auto r = manager().DeleteStack("orph", true);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->HDDPathsRemoved, std::vector<std::string>{(hdd_ / "own").string() + " (12K)"});
  EXPECT_EQ(r->HDDPathsPreserved.size(), 3u);
  EXPECT_TRUE(fs::exists(hdd_ / "library" / "books" / "b.epub"));
  EXPECT_TRUE(fs::exists(hdd_ / "common" / "x" / "c.txt"));
  EXPECT_FALSE(fs::exists(hdd_ / "own"));
  EXPECT_NE(log().find("[WARN] Refusing to delete HDD path shared with stack reader: " +
                       (hdd_ / "library").string()),
            std::string::npos)
      << log();
}

// A mount that leads out of the HDD path through a link is not HDD data: the
// preview does not measure it and a deletion lists it as kept, never in neither list.
TEST_F(DeleteTest, ALinkEscapeIsListedAsKeptAndNeverMeasured) {
  // The mounted path lies below the HDD path by its text, but its real location is outside it.
  tmp_.Write("outside/sub/precious.txt", "x");
  fs::create_directories(hdd_);
  fs::create_directory_symlink(tmp_.path() / "outside", hdd_ / "via");
  const std::string p = (hdd_ / "via" / "sub").string();
  addStack("orph", {"${HDD_PATH}/via/sub:/v"});

  auto data = manager().GetStackHDDData("orph");
  ASSERT_TRUE(data);
  ASSERT_EQ(data->HDDPaths.size(), 1u);
  EXPECT_EQ(data->HDDPaths[0].Kept, "outside");
  EXPECT_EQ(data->HDDPaths[0].SizeBytes, 0);
  EXPECT_EQ(data->HDDPaths[0].SizeHuman, "");

  for (bool remove : {false, true}) {
    // The first pass really deletes the stack, so the second needs the files written again and a
    // new Manager to scan them. Clearing the log keeps the check below to its own pass.
    mgr_.reset();
    sink_->Clear();
    addStack("orph", {"${HDD_PATH}/via/sub:/v"});
    auto r = manager().DeleteStack("orph", remove);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->HDDPathsRemoved.empty());
    // The path is listed as kept whether or not removal was asked for, so a reader of the response
    // learns that it still exists.
    EXPECT_EQ(r->HDDPathsPreserved, std::vector<std::string>{p + " (unknown)"}) << remove;
    EXPECT_TRUE(fs::exists(tmp_.path() / "outside" / "sub" / "precious.txt"));
    if (remove) {
      EXPECT_NE(log().find("[WARN] Refusing to delete HDD path that resolves outside " + hdd_.string() +
                           ": " + p + " -> " + (tmp_.path() / "outside" / "sub").string()),
                std::string::npos)
          << log();
    }
  }
  // The recorded calls are not cleared between passes, so this covers the preview and both
  // deletions.
  for (const auto& c : runner_->Calls()) {
    if (c.program == "du") ADD_FAILURE() << "measured " << c.args[1];
  }
}

// The removal never leaves the file system it started on: a disk mounted below the
// stack's folder is kept (and so is the folder), and a mount that is itself another
// file system is refused.
TEST_F(DeleteTest, RemovalStaysOnItsFileSystem) {
  tmp_.Write("hdd/photos/a.jpg", "jpg");
  fs::create_directories(hdd_ / "photos" / "cache");
  fs::create_directories(hdd_ / "disk2");
  std::vector<fs::path> mounted;
  for (const auto& m : {hdd_ / "photos" / "cache", hdd_ / "disk2"}) {
    // Mounting needs privileges. On a failure the mounts made so far are undone by hand, since the
    // guard below does not exist yet, and the test is skipped.
    if (::mount("none", m.c_str(), "tmpfs", 0, "size=1m") != 0) {
      for (const auto& u : mounted) ::umount2(u.c_str(), MNT_DETACH);
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    mounted.push_back(m);
  }
  // Undoes the mounts whenever the test body ends, also on a failed ASSERT. As a local it is
  // destroyed before the fixture's temporary directory. MNT_DETACH detaches a mount even when it
  // is busy.
  struct Unmount {
    std::vector<fs::path> paths;
    ~Unmount() {
      for (const auto& u : paths) ::umount2(u.c_str(), MNT_DETACH);
    }
  } unmount{mounted};
  // Written after mounting, so that these files lie on the tmpfs and not in the directories hidden
  // beneath it.
  tmp_.Write("hdd/photos/cache/keep.txt", "k");
  tmp_.Write("hdd/disk2/keep.txt", "k");
  addStack("orph", {"${HDD_PATH}/photos:/p", "${HDD_PATH}/disk2:/d"});

  auto data = manager().GetStackHDDData("orph");
  ASSERT_TRUE(data);
  ASSERT_EQ(data->HDDPaths.size(), 2u);
  EXPECT_EQ(data->HDDPaths[1].Kept, "other_filesystem");

  auto r = manager().DeleteStack("orph", true);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->HDDPathsRemoved.empty());
  // "photos" counts as kept although its own file is gone: the folder could not be removed as a
  // whole, and a response that listed it as removed would hide the data still mounted in it.
  EXPECT_EQ(r->HDDPathsPreserved, (std::vector<std::string>{(hdd_ / "photos").string() + " (12K)",
                                                            (hdd_ / "disk2").string() + " (12K)"}));
  EXPECT_FALSE(fs::exists(hdd_ / "photos" / "a.jpg"));
  EXPECT_TRUE(fs::exists(hdd_ / "photos" / "cache" / "keep.txt"));
  EXPECT_TRUE(fs::exists(hdd_ / "disk2" / "keep.txt"));
  EXPECT_NE(log().find("[WARN] Keeping mount point " + (hdd_ / "photos" / "cache").string() +
                       " inside HDD data " + (hdd_ / "photos").string()),
            std::string::npos)
      << log();
  EXPECT_NE(log().find("[WARN] Refusing to delete HDD path on another file system: " +
                       (hdd_ / "disk2").string()),
            std::string::npos);
}

// A link put in place of a directory on the way while the size is being taken
// (another stack's container may write there) does not carry the removal out of
// the HDD path: the removal fails instead.
TEST_F(DeleteTest, ALinkPlantedDuringTheRemovalIsNotFollowed) {
  tmp_.Write("hdd/shared/x/photos/a.jpg", "a");
  tmp_.Write("outside/photos/precious.txt", "x");
  const fs::path p = hdd_ / "shared" / "x" / "photos";
  addStack("orph", {"${HDD_PATH}/shared/x/photos:/p"});
  // Uses du as the hook: the size is taken between the path checks and the removal, so swapping
  // the directory there hits exactly that gap. Afterwards "shared/x/photos" leads to
  // "outside/photos". The rename can succeed only once, so the handler relies on a single "du -sh"
  // for this path.
  runner_->SetHandler([this, p](const util::Command& c) {
    if (c.program == "du" && c.args[0] == "-sh" && c.args[1] == p.string()) {
      fs::rename(hdd_ / "shared" / "x", hdd_ / "shared" / "x-moved");
      fs::create_directory_symlink(tmp_.path() / "outside", hdd_ / "shared" / "x");
    }
    return handle(c);
  });
  auto r = manager().DeleteStack("orph", true);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(fs::exists(tmp_.path() / "outside" / "photos" / "precious.txt"));
  // The original data now lies under "x-moved", so nothing may be reported as removed; the failure
  // shows in the log, while the deletion as a whole still succeeds.
  EXPECT_TRUE(r->HDDPathsRemoved.empty());
  EXPECT_NE(log().find("[ERROR] Failed to remove HDD data " + p.string() + ": "), std::string::npos)
      << log();
}

// A "down" cut short by the shutdown may leave containers and volumes behind: the
// deletion stops there and keeps the directory and the data for a later attempt.
TEST_F(DeleteTest, ADownCutShortByShutdownDeletesNothing) {
  tmp_.Write("hdd/photos/a.jpg", "jpg");
  fs::path dir = addStack("orph", {"${HDD_PATH}/photos:/p"});
  // Stands in for a shutdown that arrives while "down" runs. It uses mgr_ directly, which is set
  // by then because DeleteStack is what runs this handler.
  runner_->SetHandler([this](const util::Command& c) {
    if (c.program == "docker" && c.args.size() > 1 && c.args[1] == "down") {
      mgr_->InterruptAfter(std::chrono::milliseconds(0));
      // Waits until the interrupt has reached the command's context, for at most 500 * 10 ms = 5
      // seconds, so that the result below is returned only after the cancellation.
      for (int i = 0; i < 500 && !c.ctx.Done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      util::ProcessResult r;
      r.started = true;
      r.signal = 9;
      // This flag marks the process as stopped from our side. An ordinary failure of "down" is
      // only logged and the deletion goes on, so the two must stay distinguishable.
      r.cancelled = true;
      return r;
    }
    return handle(c);
  });
  auto r = manager().DeleteStack("orph", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "deleting stack \"orph\": interrupted by shutdown");
  EXPECT_TRUE(fs::exists(dir / "docker-compose.yml"));
  EXPECT_TRUE(fs::exists(hdd_ / "photos" / "a.jpg"));
  // The stack also stays registered, which is what makes a later attempt possible.
  EXPECT_TRUE(manager().GetStack("orph"));
}

TEST_F(DeleteTest, FailingDownIsOnlyLogged) {
  fs::path dir = addStack("orph", {});
  // The 300 characters of output are cut to 200 plus "..." in the log, while the standard error
  // text appears in full.
  downResult_ = FakeRunner::Exit(1, std::string(300, 'o'), "daemon gone");
  auto r = manager().DeleteStack("orph", false);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_NE(log().find("[WARN] docker compose down for orph had errors: exit code 1\nstderr: "
                       "daemon gone (output: " + std::string(200, 'o') + "...)"),
            std::string::npos)
      << log();
}

TEST_F(DeleteTest, UnremovableStackDirectoryReturnsThePartialResponse) {
  fs::path dir = addStack("orph", {"${HDD_PATH}/photos:/p"});
  tmp_.Write("hdd/photos/a.jpg", "jpg");
  fs::path pinned = tmp_.Write("stacks/orph/pinned", "x");
  // Goes to the real runner, since the fake would report success without setting the flag. An
  // immutable file cannot be deleted even by root, which makes the directory removal fail
  // reliably.
  auto chattr = [&](const char* flag) {
    util::Command c;
    c.program = "chattr";
    c.args = {flag, pinned.string()};
    return util::DefaultRunner()->Run(c).ok();
  };
  if (!chattr("+i")) GTEST_SKIP() << "immutable files not available here";
  DeleteResponse partial;
  auto r = manager().DeleteStack("orph", false, &partial);
  // Cleared before the first assertion, since an early return would otherwise leave a file that
  // the temporary directory cannot delete.
  chattr("-i");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("failed to remove stack directory: ")) << r.error().text();
  // The error result has no room for a response, so what was done before the failure comes back
  // through the third argument. The HDD list is already filled at that point.
  EXPECT_EQ(partial.Deleted, "orph");
  EXPECT_EQ(partial.HDDPathsPreserved,
            std::vector<std::string>{(hdd_ / "photos").string() + " (12K)"});
  EXPECT_NE(log().find("[ERROR] Failed to remove stack directory " + dir.string() + ": "),
            std::string::npos);
  EXPECT_TRUE(manager().GetStack("orph"));  // still registered
}

// The mount names a real host path with existing data. Without a configured HDD path it does not
// count as HDD data, so neither the preview nor the removal looks at it.
TEST_F(DeleteTest, WithoutAnHDDPathNoHDDIsTouched) {
  cfg_.Paths.HDDPath = "";
  tmp_.Write("hdd/photos/a.jpg", "jpg");
  addStack("orph", {hdd_.string() + "/photos:/p"});
  auto data = manager().GetStackHDDData("orph");
  ASSERT_TRUE(data);
  EXPECT_TRUE(data->HDDPaths.empty());
  EXPECT_FALSE(data->HasHDDData);
  auto r = manager().DeleteStack("orph", true);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->HDDPathsRemoved.empty());
  EXPECT_TRUE(fs::exists(hdd_ / "photos" / "a.jpg"));
}

TEST_F(DeleteTest, HDDDataOfAStack) {
  fs::create_directories(hdd_ / "photos");
  tmp_.Write("hdd/single.db", "db");
  // Five entries give three results: the protected "media" is left out and the second "photos" is
  // a duplicate.
  addStack("orph", {"${HDD_PATH}/photos:/p", "${HDD_PATH}/media:/m", "${HDD_PATH}/single.db:/d",
                    "${HDD_PATH}/missing:/x", "${HDD_PATH}/photos:/again"});
  auto data = manager().GetStackHDDData("orph");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->Stack, "orph");
  EXPECT_TRUE(data->HasHDDData);
  ASSERT_EQ(data->HDDPaths.size(), 3u);
  EXPECT_EQ(data->HDDPaths[0].Path, (hdd_ / "photos").string());
  EXPECT_TRUE(data->HDDPaths[0].Exists);
  EXPECT_EQ(data->HDDPaths[0].SizeBytes, 12288);
  EXPECT_EQ(data->HDDPaths[0].SizeHuman, "12K");
  EXPECT_EQ(data->HDDPaths[1].Path, (hdd_ / "single.db").string());
  EXPECT_TRUE(data->HDDPaths[1].Exists);
  // A single file is listed as existing but not measured, although the fake du would have
  // answered; only directories get a size.
  EXPECT_EQ(data->HDDPaths[1].SizeHuman, "");
  // A mounted path that is not on the disk still appears in the preview, marked as not existing.
  EXPECT_EQ(data->HDDPaths[2].Path, (hdd_ / "missing").string());
  EXPECT_FALSE(data->HDDPaths[2].Exists);
  EXPECT_EQ(data->HDDPaths[2].SizeBytes, 0);
  auto missing = manager().GetStackHDDData("zz");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "stack \"zz\" not found");
}

// ---- real engine ----

util::ProcessResult run(const std::vector<std::string>& argv) {
  // Runs a real command and waits for at most 60 seconds. argv must hold at least the program
  // name; the remaining entries become the arguments without passing through a shell.
  util::Command c;
  c.program = argv[0];
  c.args.assign(argv.begin() + 1, argv.end());
  c.timeout = std::chrono::seconds(60);
  return util::DefaultRunner()->Run(c);
}

// An orphaned real stack with a named volume and HDD data, deleted once keeping and
// once removing its data; its containers and volumes are gone either way.
TEST(DeleteEngineTest, DeletesAnOrphanedRealStack) {
  NORVAK_REQUIRE_ENGINE();
  testing::TempDir tmp;
  const fs::path hdd = tmp.path() / "hdd";
  config::Config cfg;
  cfg.Paths.StacksDir = (tmp.path() / "stacks").string();
  cfg.Paths.DataDir = (tmp.path() / "data").string();
  cfg.Paths.HDDPath = hdd.string();
  cfg.Customer.Domain = "real.example.test";
  cfg.Stacks.ComposeCommand = "docker-compose";
  fs::create_directories(tmp.path() / "data" / "catalog-cache" / "templates");
  auto sink = std::make_shared<util::BufferSink>();
  util::Logger logger(sink, false);

  // Stack names become project, container and volume names that are shared by the whole engine.
  // The process id keeps parallel runs of this test from touching each other's.
  const std::string base = "ndel" + std::to_string(::getpid());
  const std::vector<std::pair<std::string, bool>> stacks = {{base + "keep", false},
                                                            {base + "wipe", true}};
  for (const auto& [name, remove] : stacks) {
    tmp.Write("hdd/" + name + "/old.txt", "data");
    // The container writes "new.txt" into the HDD mount and then idles. The trap matters because a
    // shell running as the container's first process would otherwise ignore TERM, and each stop
    // would wait for the engine's kill timeout.
    tmp.Write("stacks/" + name + "/docker-compose.yml",
              "version: \"2.4\"\n"
              "services:\n"
              "  app:\n"
              "    image: " + testing::TestImage() + "\n"
              "    network_mode: none\n"
              "    command: [\"sh\", \"-c\", \"echo hi > /hdd/new.txt; trap 'exit 0' TERM; "
              "while true; do sleep 1; done\"]\n"
              "    volumes:\n"
              "      - ${HDD_PATH}/" + name + ":/hdd\n"
              "      - cache:/cache\n"
              "volumes:\n"
              "  cache:\n");
  }
  // No runner is passed here, unlike in the fixture, so the commands reach the real engine.
  auto m = Manager::NewManager(cfg, logger);
  ASSERT_TRUE(m) << m.error().text();
  Manager& mgr = **m;
  ASSERT_TRUE(mgr.ScanStacks());

  // Removes leftovers when an assertion ends the test early. It exists before the first
  // deployment, so a half-finished one is covered too. Containers go first, because a volume still
  // used by a container cannot be removed; after a successful run it finds nothing to do.
  struct Cleanup {
    std::vector<std::string> projects;
    ~Cleanup() {
      for (const auto& p : projects) {
        auto ids = run({"docker", "ps", "-aq", "--filter", "label=com.docker.compose.project=" + p});
        std::istringstream in(ids.out);
        for (std::string id; in >> id;) run({"docker", "rm", "-f", id});
        run({"docker", "volume", "rm", "-f", p + "_cache"});
      }
    }
  } cleanup{{stacks[0].first, stacks[1].first}};

  for (const auto& [name, remove] : stacks) {
    auto deployed = mgr.DeployStack(name, {});
    ASSERT_TRUE(deployed) << deployed.error().text() << "\n" << sink->Text();
  }
  // Give the containers a moment to write, then stop them so that they can be deleted.
  for (const auto& [name, remove] : stacks) {
    // Polls for at most 50 * 100 ms = 5 seconds and leaves as soon as the file appears.
    for (int i = 0; i < 50 && !fs::exists(hdd / name / "new.txt"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Compose read ${HDD_PATH} as the configured HDD path, not as nothing.
    EXPECT_TRUE(fs::exists(hdd / name / "new.txt")) << name;
    ASSERT_TRUE(mgr.StopStack(name));
  }
  // The scan refreshes the states after the stops; DeleteStack refuses a stack that still counts
  // as running.
  ASSERT_TRUE(mgr.ScanStacks());  // no catalog template: both orphaned

  for (const auto& [name, remove] : stacks) {
    auto st = mgr.GetStack(name);
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->Orphaned);
    ASSERT_NE(st->State, kStateRunning);

    auto data = mgr.GetStackHDDData(name);
    ASSERT_TRUE(data);
    ASSERT_EQ(data->HDDPaths.size(), 1u);
    EXPECT_TRUE(data->HDDPaths[0].Exists);
    EXPECT_GT(data->HDDPaths[0].SizeBytes, 0);

    auto r = mgr.DeleteStack(name, remove);
    ASSERT_TRUE(r) << r.error().text() << "\n" << sink->Text();
    // The size comes from the preview and must match the one in the deletion's entry. That holds
    // because the containers are stopped and no longer write to the folder.
    const std::string entry = (hdd / name).string() + " (" + data->HDDPaths[0].SizeHuman + ")";
    if (remove) {
      EXPECT_EQ(r->HDDPathsRemoved, std::vector<std::string>{entry});
      EXPECT_FALSE(fs::exists(hdd / name));
    } else {
      EXPECT_EQ(r->HDDPathsPreserved, std::vector<std::string>{entry});
      EXPECT_TRUE(fs::exists(hdd / name / "old.txt"));
    }
    // The compose tools report removed volumes on standard error.
    ASSERT_EQ(r->VolumesRemoved.size(), 1u) << sink->Text();
    EXPECT_NE(r->VolumesRemoved[0].find(name + "_cache"), std::string::npos) << r->VolumesRemoved[0];
    EXPECT_FALSE(fs::exists(tmp.path() / "stacks" / name));
    EXPECT_FALSE(mgr.GetStack(name));
    // "-a" includes stopped containers, which a plain "ps" would hide and so let a leftover pass
    // unnoticed.
    auto ps = run({"docker", "ps", "-aq", "--filter", "label=com.docker.compose.project=" + name});
    EXPECT_TRUE(ps.ok()) << ps.err;
    EXPECT_EQ(ps.out, "") << name;
    // Inspecting a volume that does not exist exits with an error, so the failure is the expected
    // outcome.
    auto vol = run({"docker", "volume", "inspect", name + "_cache"});
    EXPECT_FALSE(vol.ok()) << name;
  }
}

}  // namespace
}  // namespace norvak::stacks
