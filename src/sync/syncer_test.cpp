#include "sync/syncer.h"

#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "util/json.h"

extern char** environ;

namespace norvak::sync {
namespace {

namespace fs = std::filesystem;
using norvak::testing::ReadAll;
using norvak::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Runs git for the test itself (making and changing the catalog repository).
void git(const fs::path& dir, std::vector<std::string> args) {
  util::Command c;
  c.program = "git";
  c.args = {"-c", "user.name=Catalog Test", "-c", "user.email=catalog@test.invalid", "-c",
            "init.defaultBranch=main", "-c", "commit.gpgsign=false"};
  c.args.insert(c.args.end(), args.begin(), args.end());
  c.dir = dir.string();
  c.timeout = std::chrono::seconds(60);
  util::ProcessResult r = util::DefaultRunner()->Run(c);
  ASSERT_TRUE(r.ok()) << "git " << fmt::format("{}", fmt::join(args, " ")) << ": " << r.errorText()
                      << "\n" << r.err;
}

void writeFile(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
}

// Identity of a file's current version: a rewrite (atomic or in place) changes it.
struct FileStamp {
  ino_t ino = 0;
  int64_t mtimeNs = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp stamp(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {};
  return {st.st_ino, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

class SyncerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = tmp_.path() / "catalog";
    fs::create_directories(repo_);
    git(repo_, {"init", "-q", "-b", "main"});
    cfg_.Git.RepoURL = "file://" + repo_.string();
    cfg_.Git.Branch = "main";
    cfg_.Git.SyncInterval = "15m";
    cfg_.Paths.DataDir = (tmp_.path() / "data").string();
    cfg_.Paths.StacksDir = (tmp_.path() / "stacks").string();
  }

  std::unique_ptr<Syncer> make() {
    auto s = Syncer::New(cfg_, logger_, [this] {
      ++rescans_;
      return util::Status{};
    });
    s->SetSteadyClockForTest([this] { return std::chrono::steady_clock::now() + offset_.load(); });
    return s;
  }
  // Moves the rate-limit clock past the manual-sync gap.
  void later() { offset_ = offset_.load() + std::chrono::seconds(31); }

  void commitTemplate(const std::string& app, const std::string& file, const std::string& content) {
    writeFile(repo_ / "templates" / app / file, content);
  }
  void commit(const std::string& msg) {
    git(repo_, {"add", "-A"});
    git(repo_, {"commit", "-q", "-m", msg});
  }
  fs::path stack(const std::string& app, const std::string& file = "") const {
    fs::path p = fs::path(cfg_.Paths.StacksDir) / app;
    return file.empty() ? p : p / file;
  }
  fs::path cache() const { return fs::path(cfg_.Paths.DataDir) / "catalog-cache"; }

  TempDir tmp_;
  fs::path repo_;
  config::Config cfg_;
  std::shared_ptr<util::BufferSink> sink_ = std::make_shared<util::BufferSink>();
  util::Logger logger_{sink_, false};
  std::atomic<int> rescans_{0};
  std::atomic<std::chrono::steady_clock::duration> offset_{std::chrono::steady_clock::duration::zero()};
};

TEST_F(SyncerTest, ClonesCopiesUpdatesAndLeavesEverythingElseAlone) {
  commitTemplate("alpha", "docker-compose.yml", "services: {alpha: {}}\n");
  commitTemplate("alpha", ".norvak.yml", "name: Alpha\n");
  commitTemplate("beta", "docker-compose.yml", "services: {beta: {}}\n");
  commitTemplate("beta", ".norvak.yml", "name: Beta\n");
  commitTemplate("gamma", "docker-compose.yml", "services: {gamma: {}}\n");  // no metadata
  commitTemplate("alpha", "app.yaml", "from: catalog\n");                   // never copied
  commitTemplate("alpha", "README.md", "docs\n");                           // never copied
  writeFile(repo_ / "templates" / "notes.txt", "not a template\n");
  commit("first");

  auto s = make();
  EXPECT_EQ(s->Status().LastStatus, "never");
  EXPECT_TRUE(util::IsZeroTime(s->Status().LastSync));

  SyncResult r = s->TriggerSync();
  ASSERT_TRUE(r.OK) << r.Message;
  EXPECT_EQ(r.Message, "Sablonok frissítve — új: alpha, beta, gamma");
  EXPECT_THAT(r.NewApps, ElementsAre("alpha", "beta", "gamma"));
  EXPECT_THAT(r.Updated, IsEmpty());
  EXPECT_EQ(rescans_, 1);
  EXPECT_EQ(ReadAll(stack("alpha", "docker-compose.yml")), "services: {alpha: {}}\n");
  EXPECT_EQ(ReadAll(stack("beta", ".norvak.yml")), "name: Beta\n");
  EXPECT_TRUE(fs::exists(stack("gamma", "docker-compose.yml")));
  EXPECT_FALSE(fs::exists(stack("gamma", ".norvak.yml")));
  EXPECT_FALSE(fs::exists(stack("alpha", "app.yaml")));
  EXPECT_FALSE(fs::exists(stack("alpha", "README.md")));
  EXPECT_FALSE(fs::exists(stack("notes.txt")));
  const fs::perms mode = fs::status(stack("alpha", "docker-compose.yml")).permissions();
  EXPECT_EQ(mode & fs::perms(0133), fs::perms::none);  // at most 0644
  EXPECT_EQ(mode & fs::perms(0600), fs::perms(0600));
  EXPECT_TRUE(fs::exists(cache() / ".git"));
  EXPECT_TRUE(sink_->Contains("[SYNC] Cloning " + cfg_.Git.RepoURL + " → " + cache().string()));
  EXPECT_TRUE(sink_->Contains("[SYNC] Running: git clone --depth 1 --branch main " + cfg_.Git.RepoURL + " " +
                              cache().string()));
  EXPECT_TRUE(sink_->Contains("[SYNC] Updated alpha/.norvak.yml"));
  SyncStatus st = s->Status();
  EXPECT_EQ(st.LastStatus, "ok");
  EXPECT_FALSE(st.Syncing);
  EXPECT_FALSE(util::IsZeroTime(st.LastSync));

  // The deployed stack's own files and a stack without a template.
  writeFile(stack("alpha", "app.yaml"), "deployed: true\n");
  writeFile(stack("alpha", "data/db.txt"), "data\n");
  writeFile(stack("orphan", "docker-compose.yml"), "services: {orphan: {}}\n");
  const auto appYaml = stamp(stack("alpha", "app.yaml"));
  const auto orphan = stamp(stack("orphan", "docker-compose.yml"));
  const auto betaCompose = stamp(stack("beta", "docker-compose.yml"));

  // One new and two changed templates.
  commitTemplate("delta", "docker-compose.yml", "services: {delta: {}}\n");
  commitTemplate("alpha", "docker-compose.yml", "services: {alpha: {image: x}}\n");
  commitTemplate("alpha", "app.yaml", "from: catalog v2\n");
  commitTemplate("beta", ".norvak.yml", "name: Beta 2\n");
  commit("second");
  later();
  r = s->TriggerSync();
  ASSERT_TRUE(r.OK) << r.Message;
  EXPECT_EQ(r.Message, "Sablonok frissítve — új: delta; frissítve: alpha, beta");
  EXPECT_THAT(r.NewApps, ElementsAre("delta"));
  EXPECT_THAT(r.Updated, ElementsAre("alpha", "beta"));
  EXPECT_EQ(rescans_, 2);
  EXPECT_TRUE(sink_->Contains("[SYNC] Pulling latest from " + cfg_.Git.RepoURL + " (branch: main)"));
  EXPECT_EQ(ReadAll(stack("alpha", "docker-compose.yml")), "services: {alpha: {image: x}}\n");
  EXPECT_EQ(ReadAll(stack("beta", ".norvak.yml")), "name: Beta 2\n");
  EXPECT_EQ(stamp(stack("beta", "docker-compose.yml")), betaCompose);  // unchanged file not rewritten
  EXPECT_EQ(ReadAll(stack("alpha", "app.yaml")), "deployed: true\n");
  EXPECT_EQ(stamp(stack("alpha", "app.yaml")), appYaml);
  EXPECT_EQ(ReadAll(stack("alpha", "data/db.txt")), "data\n");
  EXPECT_EQ(stamp(stack("orphan", "docker-compose.yml")), orphan);

  // Nothing changed upstream; a local edit in the cache is discarded by the reset,
  // an untracked file there is left alone.
  std::map<fs::path, FileStamp> before;
  for (auto& e : fs::recursive_directory_iterator(cfg_.Paths.StacksDir))
    if (e.is_regular_file()) before[e.path()] = stamp(e.path());
  writeFile(cache() / "templates" / "alpha" / "docker-compose.yml", "local edit\n");
  writeFile(cache() / "untracked.txt", "mine\n");
  later();
  r = s->TriggerSync();
  ASSERT_TRUE(r.OK) << r.Message;
  EXPECT_EQ(r.Message, "Sablonok naprakészek — nincs változás");
  EXPECT_EQ(rescans_, 2);
  std::map<fs::path, FileStamp> after;
  for (auto& e : fs::recursive_directory_iterator(cfg_.Paths.StacksDir))
    if (e.is_regular_file()) after[e.path()] = stamp(e.path());
  EXPECT_EQ(before, after);
  EXPECT_EQ(ReadAll(cache() / "untracked.txt"), "mine\n");
  EXPECT_EQ(util::DumpJSON(r.ToJSON()), "{\"ok\":true,\"message\":\"Sablonok naprakészek — nincs változás\"}\n");
}

// A template that leaves the catalog changes no stack file and triggers no rescan;
// the orphan flags are recomputed after every sync all the same.
TEST_F(SyncerTest, EverySyncWithoutARescanRecomputesTheOrphans) {
  commitTemplate("alpha", "docker-compose.yml", "services: {alpha: {}}\n");
  commitTemplate("beta", "docker-compose.yml", "services: {beta: {}}\n");
  commit("first");
  auto s = make();
  std::vector<bool> catalogHadBeta;
  s->OnCatalogSynced([&] { catalogHadBeta.push_back(fs::exists(cache() / "templates" / "beta")); });
  ASSERT_TRUE(s->TriggerSync().OK);
  EXPECT_EQ(rescans_, 1);
  EXPECT_TRUE(catalogHadBeta.empty());  // the rescan did it

  git(repo_, {"rm", "-q", "-r", "templates/beta"});
  commit("beta leaves");
  later();
  SyncResult r = s->TriggerSync();
  ASSERT_TRUE(r.OK) << r.Message;
  EXPECT_EQ(r.Message, "Sablonok naprakészek — nincs változás");
  EXPECT_EQ(rescans_, 1);
  EXPECT_EQ(catalogHadBeta, std::vector<bool>{false});
}

// The clone holds its one branch: a changed git.branch is cloned afresh beside the
// cache and swapped in when complete; a clone that fails keeps the old cache.
TEST_F(SyncerTest, AChangedBranchIsClonedAfreshAndSwappedIn) {
  commitTemplate("alpha", "docker-compose.yml", "services: {alpha: {}}\n");
  commit("first");
  git(repo_, {"checkout", "-q", "-b", "stable"});
  commitTemplate("alpha", "docker-compose.yml", "services: {alpha: {image: stable}}\n");
  commitTemplate("beta", "docker-compose.yml", "services: {beta: {}}\n");
  commit("stable");
  git(repo_, {"checkout", "-q", "main"});

  auto s = make();
  ASSERT_TRUE(s->TriggerSync().OK);
  ASSERT_EQ(ReadAll(stack("alpha", "docker-compose.yml")), "services: {alpha: {}}\n");

  cfg_.Git.Branch = "no-such-branch";
  later();
  SyncResult r = s->TriggerSync();
  EXPECT_FALSE(r.OK);
  EXPECT_THAT(r.Message, StartsWith("Git hiba: git clone --depth 1 --branch no-such-branch "));
  EXPECT_EQ(ReadAll(cache() / "templates" / "alpha" / "docker-compose.yml"), "services: {alpha: {}}\n");
  EXPECT_EQ(ReadAll(cache() / ".git" / "HEAD"), "ref: refs/heads/main\n");
  EXPECT_FALSE(fs::exists(cache().string() + ".new"));

  cfg_.Git.Branch = "stable";
  later();
  sink_->Clear();
  r = s->TriggerSync();
  ASSERT_TRUE(r.OK) << r.Message;
  EXPECT_EQ(r.Message, "Sablonok frissítve — új: beta; frissítve: alpha");
  EXPECT_EQ(ReadAll(stack("alpha", "docker-compose.yml")), "services: {alpha: {image: stable}}\n");
  EXPECT_TRUE(sink_->Contains("[SYNC] Catalog cache is on branch main, configured is stable: cloning "))
      << sink_->Text();
  EXPECT_FALSE(fs::exists(cache().string() + ".new"));
  EXPECT_FALSE(fs::exists(cache().string() + ".old"));

  // From then on the cache is pulled as usual.
  git(repo_, {"checkout", "-q", "stable"});
  commitTemplate("beta", "docker-compose.yml", "services: {beta: {image: two}}\n");
  commit("stable 2");
  later();
  sink_->Clear();
  r = s->TriggerSync();
  ASSERT_TRUE(r.OK) << r.Message;
  EXPECT_EQ(r.Message, "Sablonok frissítve — frissítve: beta");
  EXPECT_TRUE(sink_->Contains("[SYNC] Pulling latest from "));
}

TEST_F(SyncerTest, FailuresAreRecordedAndReportedWithTheirPrefix) {
  // A repository without a templates directory: the copy step fails.
  writeFile(repo_ / "README.md", "empty catalog\n");
  commit("no templates");
  auto s = make();
  SyncResult r = s->TriggerSync();
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Message, "Másolási hiba: reading templates dir: open " + (cache() / "templates").string() +
                           ": no such file or directory");
  EXPECT_EQ(rescans_, 0);
  SyncStatus st = s->Status();
  EXPECT_EQ(st.LastStatus, "error");
  EXPECT_EQ(st.LastError, r.Message.substr(std::string("Másolási hiba: ").size()));

  // An unreachable repository: git's own failure, with its stderr.
  cfg_.Git.RepoURL = "file://" + (tmp_.path() / "missing").string();
  fs::remove_all(cache());
  auto s2 = make();
  r = s2->TriggerSync();
  EXPECT_FALSE(r.OK);
  EXPECT_THAT(r.Message, StartsWith("Git hiba: git clone --depth 1 --branch main " + cfg_.Git.RepoURL + " " +
                                    cache().string() + ": exit status 128\nstderr: "));
  EXPECT_THAT(r.Message, HasSubstr("fatal:"));
  EXPECT_THAT(r.NewApps, IsEmpty());
  st = s2->Status();
  util::OrderedJson j = st.ToJSON();
  EXPECT_EQ(j["last_status"], "error");
  EXPECT_THAT(j["last_error"].get<std::string>(), StartsWith("git clone"));
  EXPECT_EQ(j.begin().key(), "last_sync");
  EXPECT_FALSE(j["syncing"].get<bool>());

  // A fetch into a cache whose remote went away is wrapped as the fetch step.
  cfg_.Git.RepoURL = "file://" + repo_.string();
  commitTemplate("alpha", "docker-compose.yml", "x\n");
  commit("templates");
  auto s3 = make();
  ASSERT_TRUE(s3->TriggerSync().OK);
  fs::rename(repo_, tmp_.path() / "moved");
  later();
  r = s3->TriggerSync();
  EXPECT_THAT(r.Message, StartsWith("Git hiba: git fetch: git fetch --depth 1 origin main: exit status 128\n"));
}

TEST_F(SyncerTest, ManualSyncRefusals) {
  // Disabled.
  {
    config::Config off = cfg_;
    off.Git.RepoURL = "";
    auto s = Syncer::New(off, logger_, [] { return util::Status{}; });
    SyncResult r = s->TriggerSync();
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Message, "Git sync is disabled (no repo_url configured)");
    EXPECT_EQ(s->Status().LastStatus, "disabled");
    EXPECT_EQ(util::DumpJSON(s->Status().ToJSON()),
              "{\"last_sync\":\"0001-01-01T00:00:00Z\",\"last_status\":\"disabled\",\"syncing\":false}\n");
    s->Start();
    EXPECT_TRUE(sink_->Contains("[SYNC] Git repo URL is empty — sync disabled (manual mode)"));
    s->Stop();
  }

  // Rate limit from the end of the last attempt, a failed one included; exactly 30 s passes.
  cfg_.Git.RepoURL = "file://" + (tmp_.path() / "missing").string();
  auto s = Syncer::New(cfg_, logger_, [] { return util::Status{}; });
  std::atomic<std::chrono::steady_clock::time_point> now{std::chrono::steady_clock::time_point{} +
                                                         std::chrono::hours(1)};
  s->SetSteadyClockForTest([&] { return now.load(); });
  EXPECT_THAT(s->TriggerSync().Message, StartsWith("Git hiba: "));
  const SyncStatus first = s->Status();
  const auto ended = now.load();
  struct Case {
    std::chrono::milliseconds after;
    bool refused;
  };
  for (Case c : {Case{std::chrono::milliseconds(10000), true}, Case{std::chrono::milliseconds(29999), true},
                 Case{std::chrono::milliseconds(30000), false}}) {
    now = ended + c.after;
    SyncResult r = s->TriggerSync();
    EXPECT_FALSE(r.OK);
    if (c.refused) {
      EXPECT_EQ(r.Message, "Túl gyakori szinkronizálás — várj 30 másodpercet") << c.after.count();
      EXPECT_EQ(s->Status().LastSync, first.LastSync);  // a refusal changes no state
    } else {
      EXPECT_THAT(r.Message, StartsWith("Git hiba: ")) << c.after.count();
    }
  }
}

TEST_F(SyncerTest, RefusesManualSyncWhileOneRuns) {
  commitTemplate("alpha", "docker-compose.yml", "x\n");
  commit("one");
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto s = Syncer::New(cfg_, logger_, [&] {
    entered.set_value();
    released.wait();
    return util::Status{};
  });
  auto running = std::async(std::launch::async, [&] { return s->TriggerSync(); });
  entered.get_future().wait();  // inside the sync: the rescan after copying

  SyncResult r = s->TriggerSync();
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Message, "Szinkronizálás már folyamatban");
  EXPECT_TRUE(s->Status().Syncing);
  EXPECT_EQ(s->Status().LastStatus, "never");

  release.set_value();
  EXPECT_TRUE(running.get().OK);
  EXPECT_FALSE(s->Status().Syncing);
  EXPECT_EQ(s->Status().LastStatus, "ok");
}

TEST_F(SyncerTest, DestructionWaitsForAManualSyncInFlight) {
  // An HTTP handler may still be inside TriggerSync when shutdown destroys the
  // synchroniser: the destructor must not free it under the running sync.
  commitTemplate("alpha", "docker-compose.yml", "x\n");
  commit("one");
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto s = Syncer::New(cfg_, logger_, [&] {
    entered.set_value();
    released.wait();
    return util::Status{};
  });
  auto running = std::async(std::launch::async, [&] { return s->TriggerSync(); });
  entered.get_future().wait();
  auto destroyed = std::async(std::launch::async, [&] { s.reset(); });
  EXPECT_EQ(destroyed.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(running.get().OK);
  destroyed.get();
}

TEST_F(SyncerTest, RescanFailureIsLoggedAndSyncStillSucceeds) {
  commitTemplate("alpha", "docker-compose.yml", "x\n");
  commit("one");
  auto s = Syncer::New(cfg_, logger_, [] { return util::Status(util::Fail(util::Error("registry busy"))); });
  SyncResult r = s->TriggerSync();
  EXPECT_TRUE(r.OK);
  EXPECT_TRUE(sink_->Contains("[SYNC] Rescan after sync failed: registry busy"));
  EXPECT_EQ(s->Status().LastStatus, "ok");
}

TEST_F(SyncerTest, CatalogSymlinksAreNotFollowed) {
  writeFile(tmp_.path() / "host-secret", "root:secret\n");
  fs::create_directories(repo_ / "templates" / "evil");
  fs::create_symlink(tmp_.path() / "host-secret", repo_ / "templates" / "evil" / "docker-compose.yml");
  writeFile(repo_ / "templates" / "evil" / ".norvak.yml", "name: Evil\n");
  fs::create_directory_symlink(tmp_.path(), repo_ / "templates" / "linked");
  commit("links");
  auto s = make();
  SyncResult r = s->TriggerSync();
  ASSERT_TRUE(r.OK) << r.Message;
  EXPECT_THAT(r.NewApps, ElementsAre("evil"));
  EXPECT_FALSE(fs::exists(stack("evil", "docker-compose.yml")));
  EXPECT_EQ(ReadAll(stack("evil", ".norvak.yml")), "name: Evil\n");
  EXPECT_TRUE(sink_->Contains("[SYNC] Failed to copy evil/docker-compose.yml: reading "));
  EXPECT_FALSE(fs::exists(stack("linked")));
}

TEST_F(SyncerTest, StartRunsInitialAndPeriodicSyncsUntilStopped) {
  commitTemplate("alpha", "docker-compose.yml", "x\n");
  commit("one");
  cfg_.Git.SyncInterval = "300ms";
  auto s = make();
  s->Start();
  EXPECT_TRUE(sink_->Contains("[SYNC] Starting catalog sync (repo: " + cfg_.Git.RepoURL + ", interval: 300ms)"));
  for (int i = 0; i < 300 && !sink_->Contains("[SYNC] Periodic sync: "); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  s->Stop();
  EXPECT_TRUE(sink_->Contains("[SYNC] Initial sync: Sablonok frissítve — új: alpha"));
  EXPECT_TRUE(sink_->Contains("[SYNC] Periodic sync: Sablonok naprakészek — nincs változás"));
  EXPECT_TRUE(sink_->Contains("[SYNC] Sync loop stopped"));
  EXPECT_EQ(rescans_, 1);
}

TEST_F(SyncerTest, SyncIntervalFallsBackTo15Minutes) {
  cfg_.Git.RepoURL = "file://" + (tmp_.path() / "missing").string();
  struct Case {
    const char* text;
    const char* shown;
    bool warned;
  };
  for (Case c : {Case{"15", "15m0s", true}, Case{"0", "15m0s", true}, Case{"-5m", "15m0s", true},
                 Case{"abc", "15m0s", true}, Case{"1h30m", "1h30m0s", false}, Case{"90s", "1m30s", false}}) {
    sink_->Clear();
    cfg_.Git.SyncInterval = c.text;
    auto s = make();
    s->Start();
    s->Stop();
    EXPECT_EQ(sink_->Contains(fmt::format("[SYNC] Invalid sync_interval \"{}\", defaulting to 15m", c.text)),
              c.warned)
        << c.text;
    EXPECT_TRUE(sink_->Contains(fmt::format("interval: {})", c.shown))) << c.text;
  }
}

// ---- HTTPS-style authentication against a real git smart-HTTP server ----

// git-http-backend behind the CGI bridge in testdata/, on a free 127.0.0.1 port.
class GitHttpServer {
 public:
  // work holds the port file and "server.log"; extra are more options of the server.
  GitHttpServer(const fs::path& root, const fs::path& work, const std::string& user, const std::string& token,
                double delaySeconds, const std::vector<std::string>& extra = {}) {
    const std::string script = std::string(NORVAK_SOURCE_DIR) + "/src/sync/testdata/git_http_server.py";
    const fs::path portFile = work / "port";
    const std::string logFile = (work / "server.log").string();
    std::vector<std::string> args = {"python3", script, "--root", root.string(), "--port-file", portFile.string(),
                                     "--delay", std::to_string(delaySeconds)};
    args.insert(args.end(), extra.begin(), extra.end());
    fs::create_directories(work);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("GIT_HTTP_TEST_USER=" + user);
    env.push_back("GIT_HTTP_TEST_TOKEN=" + token);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid_ = -1;
      return;
    }
    for (int i = 0; i < 200 && port_ == 0; ++i) {
      std::string p = ReadAll(portFile);
      if (!p.empty()) port_ = std::stoi(p);
      else std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ~GitHttpServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// Reads every process's command line while git works.
class CmdlineWatcher {
 public:
  explicit CmdlineWatcher(std::string needle) : needle_(std::move(needle)), thread_([this](std::stop_token st) {
    while (!st.stop_requested()) {
      std::error_code ec;
      for (auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        std::string cmdline = ReadAll(e.path() / "cmdline");
        if (cmdline.find(needle_) != std::string::npos) leaked_ = true;
        if (cmdline.find("git-upload-pack") != std::string::npos ||
            (cmdline.rfind("git", 0) == 0 && cmdline.find("clone") != std::string::npos))
          sawGit_ = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }) {}
  void StopWatching() { thread_.request_stop(); thread_.join(); }
  bool leaked() const { return leaked_; }
  bool sawGit() const { return sawGit_; }

 private:
  std::string needle_;
  std::atomic<bool> leaked_{false};
  std::atomic<bool> sawGit_{false};
  std::jthread thread_;
};

bool treeContains(const fs::path& dir, const std::string& needle) {
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(dir, ec))
    if (e.is_regular_file() && ReadAll(e.path()).find(needle) != std::string::npos) return true;
  return false;
}

class SyncerHttpTest : public SyncerTest {
 protected:
  void SetUp() override {
    SyncerTest::SetUp();
    if (!fs::exists("/usr/lib/git-core/git-http-backend")) GTEST_SKIP() << "git-http-backend missing";
    commitTemplate("alpha", "docker-compose.yml", "services: {alpha: {}}\n");
    commit("first");
    fs::create_directories(tmp_.path() / "srv");
    git(tmp_.path(), {"clone", "-q", "--bare", repo_.string(), (tmp_.path() / "srv" / "catalog.git").string()});
  }
  void TearDown() override {
    if (!cert_.empty()) ::unsetenv("GIT_SSL_CAINFO");
  }
  std::string url(const GitHttpServer& srv, std::string_view scheme = "http") const {
    return fmt::format("{}://127.0.0.1:{}/catalog.git", scheme, srv.port());
  }
  // Server options for HTTPS with a fresh self-signed certificate, which the git
  // children trust through GIT_SSL_CAINFO.
  std::vector<std::string> tls() {
    if (cert_.empty()) {
      cert_ = (tmp_.path() / "cert.pem").string();
      key_ = (tmp_.path() / "key.pem").string();
      util::Command c;
      c.program = "openssl";
      c.args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", key_, "-out", cert_, "-days", "1", "-subj", "/CN=127.0.0.1",
                "-addext", "subjectAltName=IP:127.0.0.1"};
      c.timeout = std::chrono::seconds(30);
      util::ProcessResult r = util::DefaultRunner()->Run(c);
      EXPECT_TRUE(r.ok()) << r.errorText() << "\n" << r.err;
      ::setenv("GIT_SSL_CAINFO", cert_.c_str(), 1);
    }
    return {"--cert", cert_, "--key", key_};
  }
  std::string cert_, key_;

  const std::string user_ = "catalog-reader";
  const std::string token_ = "tok-3f9a1c77e2b54d0c";
};

TEST_F(SyncerHttpTest, CredentialsReachGitOnlyThroughTheCredentialHelper) {
  GitHttpServer srv(tmp_.path() / "srv", tmp_.path(), user_, token_, 0.2, tls());
  ASSERT_GT(srv.port(), 0) << ReadAll(tmp_.path() / "server.log");
  cfg_.Git.RepoURL = url(srv, "https");

  // Without credentials, and with a wrong token, the server refuses.
  for (std::string token : {std::string(), std::string("wrong-token")}) {
    cfg_.Git.Username = token.empty() ? "" : user_;
    cfg_.Git.Token = token;
    fs::remove_all(cache());
    auto s = make();
    SyncResult r = s->TriggerSync();
    EXPECT_FALSE(r.OK);
    EXPECT_THAT(r.Message, StartsWith("Git hiba: git clone --depth 1 --branch main " + cfg_.Git.RepoURL));
  }

  cfg_.Git.Username = user_;
  cfg_.Git.Token = token_;
  fs::remove_all(cache());
  sink_->Clear();
  auto s = make();
  CmdlineWatcher watcher(token_);
  SyncResult r = s->TriggerSync();
  watcher.StopWatching();
  ASSERT_TRUE(r.OK) << r.Message;
  EXPECT_THAT(r.NewApps, ElementsAre("alpha"));
  EXPECT_TRUE(watcher.sawGit());
  EXPECT_FALSE(watcher.leaked());

  // Pulling a later commit authenticates the same way.
  commitTemplate("beta", "docker-compose.yml", "services: {beta: {}}\n");
  commit("second");
  git(repo_, {"push", "-q", (tmp_.path() / "srv" / "catalog.git").string(), "main"});
  later();
  r = s->TriggerSync();
  ASSERT_TRUE(r.OK) << r.Message;
  EXPECT_EQ(r.Message, "Sablonok frissítve — új: beta");

  const std::string gitConfig = ReadAll(cache() / ".git" / "config");
  EXPECT_THAT(gitConfig, HasSubstr("url = " + cfg_.Git.RepoURL + "\n"));
  EXPECT_THAT(gitConfig, Not(HasSubstr(token_)));
  EXPECT_THAT(gitConfig, Not(HasSubstr(user_)));
  EXPECT_FALSE(treeContains(cache(), token_));
  EXPECT_FALSE(treeContains(cfg_.Paths.StacksDir, token_));
  EXPECT_THAT(sink_->Text(), Not(HasSubstr(token_)));
  EXPECT_TRUE(sink_->Contains("[SYNC] Cloning " + cfg_.Git.RepoURL + " → "));
  EXPECT_THAT(util::DumpJSON(s->Status().ToJSON()), Not(HasSubstr(token_)));
}

TEST_F(SyncerHttpTest, CredentialsGoOnlyToTheConfiguredHttpsHost) {
  cfg_.Git.Username = user_;
  cfg_.Git.Token = token_;

  // Over plain HTTP the token would cross the network in clear: git gets none.
  {
    GitHttpServer srv(tmp_.path() / "srv", tmp_.path() / "plain", user_, token_, 0);
    ASSERT_GT(srv.port(), 0) << ReadAll(tmp_.path() / "plain" / "server.log");
    cfg_.Git.RepoURL = url(srv);
    auto started = make();
    started->Start();
    started->Stop();
    EXPECT_TRUE(sink_->Contains(
        "[SYNC] Git credentials are ignored: they are only sent to an https repository URL"));
    auto s = make();
    SyncResult r = s->TriggerSync();
    EXPECT_FALSE(r.OK) << r.Message;
    EXPECT_THAT(r.Message, HasSubstr("exit status 128"));
    EXPECT_THAT(ReadAll(tmp_.path() / "plain" / "server.log"), Not(HasSubstr("request with credentials")));
  }

  // A redirect to another host (here: another port) does not take the token along.
  GitHttpServer target(tmp_.path() / "srv", tmp_.path() / "target", user_, token_, 0, tls());
  ASSERT_GT(target.port(), 0) << ReadAll(tmp_.path() / "target" / "server.log");
  std::vector<std::string> opts = tls();
  opts.insert(opts.end(), {"--redirect-to", fmt::format("https://127.0.0.1:{}", target.port())});
  GitHttpServer redirector(tmp_.path() / "srv", tmp_.path() / "redirector", "", "", 0, opts);
  ASSERT_GT(redirector.port(), 0) << ReadAll(tmp_.path() / "redirector" / "server.log");
  cfg_.Git.RepoURL = url(redirector, "https");
  fs::remove_all(cache());
  auto s = make();
  SyncResult r = s->TriggerSync();
  EXPECT_FALSE(r.OK) << r.Message;
  EXPECT_THAT(ReadAll(tmp_.path() / "target" / "server.log"), Not(HasSubstr("request with credentials")));

  // The configured host itself gets it.
  cfg_.Git.RepoURL = url(target, "https");
  fs::remove_all(cache());
  auto s2 = make();
  r = s2->TriggerSync();
  EXPECT_TRUE(r.OK) << r.Message;
  EXPECT_THAT(ReadAll(tmp_.path() / "target" / "server.log"), HasSubstr("request with credentials"));

  // So does a URL that names a user of its own.
  cfg_.Git.RepoURL = fmt::format("https://someone@127.0.0.1:{}/catalog.git", target.port());
  fs::remove_all(cache());
  auto s3 = make();
  r = s3->TriggerSync();
  EXPECT_TRUE(r.OK) << r.Message;
}

TEST_F(SyncerHttpTest, CredentialsPassVerbatimAndAreNeverRunAsShellText) {
  const fs::path marker = tmp_.path() / "ran";
  const std::string user = "r$(touch " + marker.string() + ")'\"%s";
  const std::string token = "t`touch " + marker.string() + "`;$HOME %d \\ *";
  GitHttpServer srv(tmp_.path() / "srv", tmp_.path(), user, token, 0, tls());
  ASSERT_GT(srv.port(), 0) << ReadAll(tmp_.path() / "server.log");
  cfg_.Git.RepoURL = url(srv, "https");
  cfg_.Git.Username = user;
  cfg_.Git.Token = token;
  auto s = make();
  SyncResult r = s->TriggerSync();
  EXPECT_TRUE(r.OK) << r.Message;
  EXPECT_FALSE(fs::exists(marker));
}

TEST(RedactURL, HidesTheUserPart) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:tok3n@git.example/c.git", "https://***@git.example/c.git"},
      {"https://user@git.example:8443/c.git", "https://***@git.example:8443/c.git"},
      {"https://a@b:p@ss@host/x?y=1#z", "https://***@host/x?y=1#z"},
      {"https://git.example/u@ser/c.git", "https://git.example/u@ser/c.git"},  // not the authority
      {"https://git.example", "https://git.example"},
      {"ssh://git@host/c.git", "ssh://***@host/c.git"},
      {"git@host:c.git", "git@host:c.git"},
      {"/srv/catalog", "/srv/catalog"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactURL(in), want) << in;
}

// Credentials written into the URL itself are taken out of it: git gets the bare
// URL in its argument vector (sampled from /proc while it runs) and in the
// clone's configuration, and the pair through the credential helper. They are
// hidden in every log line, in the answer and in the status, when the sync works
// and when it fails. A cache cloned with them in its remote URL is cleaned on the
// next sync.
TEST_F(SyncerHttpTest, CredentialsInTheURLAreNeverShown) {
  GitHttpServer srv(tmp_.path() / "srv", tmp_.path(), user_, token_, 0, tls());
  ASSERT_GT(srv.port(), 0) << ReadAll(tmp_.path() / "server.log");
  const std::string shown = fmt::format("https://***@127.0.0.1:{}/catalog.git", srv.port());
  const std::string bare = fmt::format("https://127.0.0.1:{}/catalog.git", srv.port());
  for (std::string token : {std::string("wrong-t0ken"), token_}) {
    cfg_.Git.RepoURL = fmt::format("https://{}:{}@127.0.0.1:{}/catalog.git", user_, token, srv.port());
    fs::remove_all(cache());
    sink_->Clear();
    {
      auto started = make();  // for its start line only
      started->Start();
      started->Stop();
    }
    fs::remove_all(cache());
    auto s = make();
    CmdlineWatcher watcher(token);
    SyncResult r = s->TriggerSync();
    watcher.StopWatching();
    EXPECT_TRUE(watcher.sawGit());
    EXPECT_FALSE(watcher.leaked());
    const bool good = token == token_;
    EXPECT_EQ(r.OK, good) << r.Message << "\n" << sink_->Text();
    const std::string status = util::DumpJSON(s->Status().ToJSON());
    for (const std::string& text : {sink_->Text(), r.Message, status}) {
      EXPECT_THAT(text, Not(HasSubstr(token))) << text;
      EXPECT_THAT(text, Not(HasSubstr(user_))) << text;
    }
    EXPECT_TRUE(sink_->Contains("[SYNC] Starting catalog sync (repo: " + shown + ", interval: 15m0s)"))
        << sink_->Text();
    EXPECT_TRUE(sink_->Contains("[SYNC] Cloning " + shown + " → ")) << sink_->Text();
    EXPECT_TRUE(sink_->Contains("[SYNC] Running: git clone --depth 1 --branch main " + bare + " "));
    if (!good) {
      EXPECT_THAT(r.Message, StartsWith("Git hiba: git clone --depth 1 --branch main " + bare + " "));
      EXPECT_THAT(status, HasSubstr("\"last_error\":\"git clone --depth 1 --branch main " + bare));
    }
  }
  EXPECT_THAT(ReadAll(tmp_.path() / "server.log"), HasSubstr("request with credentials"));
  const std::string config = (cache() / ".git" / "config").string();
  EXPECT_THAT(ReadAll(config), HasSubstr("url = " + bare + "\n"));
  EXPECT_FALSE(treeContains(cache(), token_));

  // A cache whose remote URL still holds them (cloned by an earlier version).
  git(cache(), {"remote", "set-url", "origin", cfg_.Git.RepoURL});
  ASSERT_THAT(ReadAll(config), HasSubstr(token_));
  later();
  auto s = make();
  CmdlineWatcher watcher(token_);
  SyncResult r = s->TriggerSync();
  watcher.StopWatching();
  EXPECT_TRUE(r.OK) << r.Message;
  EXPECT_FALSE(watcher.leaked());
  EXPECT_THAT(ReadAll(config), HasSubstr("url = " + bare + "\n"));
  EXPECT_FALSE(treeContains(cache(), token_));
  EXPECT_THAT(sink_->Text(), Not(HasSubstr(token_)));
}

TEST_F(SyncerHttpTest, StalledGitIsKilledAtTheLimitAndByStop) {
  GitHttpServer srv(tmp_.path() / "srv", tmp_.path(), user_, token_, 30);
  ASSERT_GT(srv.port(), 0) << ReadAll(tmp_.path() / "server.log");
  cfg_.Git.RepoURL = url(srv);
  cfg_.Git.Username = user_;
  cfg_.Git.Token = token_;

  auto s = make();
  s->SetGitTimeoutForTest(std::chrono::milliseconds(500));
  SyncResult r = s->TriggerSync();
  EXPECT_FALSE(r.OK);
  EXPECT_THAT(r.Message, StartsWith("Git hiba: git clone "));
  EXPECT_THAT(r.Message, HasSubstr(": timed out after 500ms\nstderr: "));
  EXPECT_FALSE(s->Status().Syncing);
  EXPECT_FALSE(fs::exists(cache()));  // the half-made clone is gone; the next sync clones again

  // Stop kills the initial sync's git instead of waiting for it.
  sink_->Clear();
  auto s2 = make();
  s2->Start();
  for (int i = 0; i < 200 && !sink_->Contains("[SYNC] Running: git clone"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  s2->Stop();
  EXPECT_TRUE(sink_->Contains("[SYNC] Initial sync: Git hiba: git clone ")) << sink_->Text();
  EXPECT_TRUE(sink_->Contains(": context canceled\nstderr: "));
  EXPECT_EQ(s2->Status().LastStatus, "error");
}

TEST_F(SyncerHttpTest, AFetchKilledWhileHoldingItsLockDoesNotBlockLaterSyncs) {
  const fs::path stall = tmp_.path() / "stall";
  GitHttpServer srv(tmp_.path() / "srv", tmp_.path(), "", "", 0, {"--stall-file", stall.string()});
  ASSERT_GT(srv.port(), 0) << ReadAll(tmp_.path() / "server.log");
  cfg_.Git.RepoURL = url(srv);
  auto s = make();
  ASSERT_TRUE(s->TriggerSync().OK);

  commitTemplate("beta", "docker-compose.yml", "services: {beta: {}}\n");
  commit("second");
  git(repo_, {"push", "-q", (tmp_.path() / "srv" / "catalog.git").string(), "main"});
  writeFile(stall, "");
  s->SetGitTimeoutForTest(std::chrono::milliseconds(1500));
  later();
  SyncResult r = s->TriggerSync();
  EXPECT_THAT(r.Message, StartsWith("Git hiba: git fetch: git fetch --depth 1 origin main: timed out after 1.5s"));

  fs::remove(stall);
  later();
  r = s->TriggerSync();
  EXPECT_EQ(r.Message, "Sablonok frissítve — új: beta");
  EXPECT_FALSE(fs::exists(cache() / ".git" / "shallow.lock"));
}

}  // namespace
}  // namespace norvak::sync
