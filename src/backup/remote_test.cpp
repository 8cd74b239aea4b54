// The off-site copy against real restic: a REST server (rclone serve restic) and a
// loopback SFTP server (the host's sshd binary run by the test with its own keys),
// both on 127.0.0.1; plus the argument forms of the remote command lines.

#include "backup/remote.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backup/manager.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace norvak::backup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Skips without the program; under CI a missing one fails instead.
#define REQUIRE_PROGRAM(p)                                                      \
  do {                                                                          \
    if (!util::LookPath(p)) {                                                   \
      const char* ci = std::getenv("CI");                                       \
      if (ci && std::string(ci) == "true") FAIL() << p " not installed";        \
      GTEST_SKIP() << p " not installed (scripts/install-deps.sh)";             \
    }                                                                           \
  } while (0)

// ---- argument forms ----

TEST(RemoteArgs, SFTPCommandForms) {
  const std::string tail =
      "-o IdentitiesOnly=yes -o BatchMode=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile=/k/kh "
      "-o GlobalKnownHostsFile=/dev/null";
  struct Case {
    std::string repo;
    std::string want;  // after "ssh -F none -i /k/id <tail>"; empty: an error
  } cases[] = {
      {"sftp:backup@vault.example:/srv/r", " -l backup vault.example -s sftp"},
      {"sftp:vault.example:r", " vault.example -s sftp"},
      {"sftp://backup@127.0.0.1:2222//srv/r", " -p 2222 -l backup 127.0.0.1 -s sftp"},
      {"sftp://[::1]:2222/r", " -p 2222 ::1 -s sftp"},
      {"sftp://-oProxyCommand=x@h/r", ""},  // an option in place of a user
      {"sftp:-oProxyCommand=x:/r", ""},     // an option in place of a host
      {"sftp://h:22x/r", ""},
      {"sftp:nocolon", ""},
      {"sftp://h", ""},
  };
  for (const auto& c : cases) {
    auto cmd = SFTPCommand(c.repo, "/k/id", "/k/kh");
    if (c.want.empty()) {
      EXPECT_FALSE(cmd) << c.repo << " gave " << *cmd;
    } else {
      ASSERT_TRUE(cmd) << c.repo << ": " << cmd.error().text();
      EXPECT_EQ(*cmd, "ssh -F none -i /k/id " + tail + c.want) << c.repo;
    }
  }
  // restic splits the command at blanks: a path with one would change the command.
  EXPECT_FALSE(SFTPCommand("sftp:h:/r", "/k/my key", "/k/kh"));
  EXPECT_FALSE(SFTPCommand("sftp:h:/r", "/k/id", "/k/\"kh"));

  config::RemoteConfig rc;
  rc.Repo = "sftp:h:/r";
  rc.SSHKeyFile = "/k/id";
  rc.KnownHostsFile = "/k/kh";
  rc.UploadLimitKiB = 300;
  auto args = RemoteGlobalArgs(rc);
  ASSERT_TRUE(args);
  ASSERT_EQ(args->size(), 4u);
  EXPECT_EQ((*args)[0], "-o");
  EXPECT_TRUE((*args)[1].starts_with("sftp.command=ssh -F none -i /k/id ")) << (*args)[1];
  EXPECT_EQ((*args)[2], "--limit-upload");
  EXPECT_EQ((*args)[3], "300");
  rc.Repo = "rest:http://h/r";
  rc.UploadLimitKiB = 0;
  EXPECT_EQ(RemoteGlobalArgs(rc)->size(), 0u);  // no ssh for other schemes, no limit at 0
}

TEST(RemoteArgs, RedactionAndEnvFile) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"rest:https://norvak:hunter2@vault.example:8000/r", "rest:https://norvak:***@vault.example:8000/r"},
      {"rest:https://vault.example/u@x", "rest:https://vault.example/u@x"},  // '@' in the path only
      {"rest:https://user@vault.example/r", "rest:https://user@vault.example/r"},
      {"s3:https://s3.example/bucket", "s3:https://s3.example/bucket"},
      {"sftp:backup@vault:/srv/r", "sftp:backup@vault:/srv/r"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactRepoAddress(c.in), c.want) << c.in;

  testing::TempDir tmp;
  auto good = ReadEnvFile(tmp.Write("env", "# keys\n\nAWS_ACCESS_KEY_ID=AK\n  AWS_SECRET_ACCESS_KEY=s=e=c\n").string());
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_EQ(*good, (std::vector<std::string>{"AWS_ACCESS_KEY_ID=AK", "AWS_SECRET_ACCESS_KEY=s=e=c"}));
  // A bad line is named by its number; its text (maybe a secret) is not quoted.
  auto bad = ReadEnvFile(tmp.Write("env2", "A=1\nthe-secret-itself\n").string());
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("line 2: not KEY=VALUE"), std::string::npos) << bad.error().text();
  EXPECT_EQ(bad.error().text().find("the-secret-itself"), std::string::npos);
}

// ---- real servers ----

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

template <class F>
bool waitFor(F cond, std::chrono::seconds limit = 120s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// A server program started by the test and ended by its PID.
class Daemon {
 public:
  Daemon(const std::vector<std::string>& argv, const std::string& logFile) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Daemon() { Kill(); }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int st;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

struct Sent {
  std::string uuid, suffix, body;
};

class RecordingPinger : public monitor::Pinger {
 public:
  explicit RecordingPinger(util::Logger& l) : Pinger("http://127.0.0.1:9", l, true) {}
  void send(std::string_view uuid, std::string_view suffix, std::string_view body) const override {
    std::lock_guard lock(mu_);
    sent_.push_back({std::string(uuid), std::string(suffix), std::string(body)});
  }
  std::vector<Sent> Sent_() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<Sent> To(const std::string& uuid) const {
    std::vector<Sent> out;
    for (auto& s : Sent_())
      if (s.uuid == uuid) out.push_back(s);
    return out;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<Sent> sent_;
};

// Reads every process's argument vector while running, noting any that holds a
// secret (the test's own REST server excepted) and how many restic copies it saw.
class ArgvSampler {
 public:
  ArgvSampler(std::vector<std::string> secrets, std::set<pid_t> skip)
      : secrets_(std::move(secrets)), skip_(std::move(skip)) {
    thread_ = std::thread([this] {
      while (!stop_) sample();
    });
  }
  ~ArgvSampler() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::string> leaks() const {
    std::lock_guard l(mu_);
    return leaks_;
  }
  int resticSeen() const { return resticSeen_; }

 private:
  void sample() {
    DIR* d = ::opendir("/proc");
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      pid_t pid = std::atoi(e->d_name);
      if (skip_.count(pid) || pid == ::getpid()) continue;
      // Plain reads: a process may end while it is read.
      std::string argv;
      int fd = ::open((std::string("/proc/") + e->d_name + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) argv.append(buf, static_cast<size_t>(n));
      ::close(fd);
      if (argv.empty()) continue;
      // The test's own REST server holds its password on its command line.
      if (argv.starts_with(std::string("rclone\0serve\0", 13))) continue;
      if (argv.starts_with("restic") && argv.find(std::string("copy\0", 5)) != std::string::npos) ++resticSeen_;
      for (const auto& s : secrets_)
        if (argv.find(s) != std::string::npos) {
          std::lock_guard l(mu_);
          leaks_.push_back(argv);
        }
    }
    ::closedir(d);
  }
  std::vector<std::string> secrets_;
  std::set<pid_t> skip_;
  std::atomic<bool> stop_{false};
  std::atomic<int> resticSeen_{0};
  mutable std::mutex mu_;
  std::vector<std::string> leaks_;
  std::thread thread_;
};

// A local repository with snapshots of a small folder, and a configuration whose
// remote the test sets.
struct Local {
  testing::TempDir tmp;
  config::Config cfg;
  std::shared_ptr<util::BufferSink> sink = std::make_shared<util::BufferSink>();
  util::Logger logger{sink, false};
  RecordingPinger pinger{logger};
  std::unique_ptr<ResticManager> restic;

  Local() {
    cfg.Customer.ID = "c-42";
    cfg.Backup.Enabled = true;
    cfg.Backup.ResticRepo = tmp.str() + "/repo";
    cfg.Backup.ResticPasswordFile = tmp.str() + "/secret/restic-password";
    cfg.Backup.PruneSchedule = "weekly";
    cfg.Backup.Retention = {7, 4, 6};
    cfg.Paths.DataDir = tmp.str() + "/data";
    cfg.Paths.StacksDir = tmp.str() + "/stacks";
    cfg.Paths.DBDumpDir = tmp.str() + "/dumps";
    cfg.Monitoring.PingUUIDs.RemoteCopy = "rc-uuid";
    cfg.Monitoring.PingUUIDs.Backup = "bk-uuid";
    tmp.Write("stacks/web/index.html", "night one\n");
    restic = std::make_unique<ResticManager>(cfg, logger);
  }
  void snapshot(const std::string& content) {
    tmp.Write("stacks/web/index.html", content);
    ASSERT_TRUE(restic->EnsureInitialized());
    auto s = restic->Snapshot({cfg.Paths.StacksDir}, {"norvak", "c-42"});
    ASSERT_TRUE(s) << s.error().text();
  }
  void remote(const std::string& repo) {
    cfg.Backup.Remote.Repo = repo;
    cfg.Backup.Remote.PasswordFile = cfg.Backup.ResticPasswordFile;
  }
  // A restic command on the remote as the copier runs it.
  util::ProcessResult onRemote(const std::vector<std::string>& args) {
    util::SystemRunner r;
    auto global = RemoteGlobalArgs(cfg.Backup.Remote);
    return r.Run(RemoteCommand(cfg, "restic", *global, {}, {}, args));
  }
  int remoteSnapshots() {
    auto r = onRemote({"snapshots", "--json"});
    if (!r.ok()) return -1;
    auto l = parseSnapshots(r.out);
    return l ? static_cast<int>(l->size()) : -1;
  }
};

std::string chunkerOf(const util::ProcessResult& catConfig) {
  auto j = nlohmann::json::parse(catConfig.out, nullptr, false);
  return j.is_object() && j.contains("chunker_polynomial") ? j["chunker_polynomial"].get<std::string>() : "";
}

// rclone's REST server with basic auth on a free port.
struct RestServer {
  int port = freePort();
  std::string user = "norvak", pass = "Zq7-rest-pass-91x";
  std::unique_ptr<Daemon> d;
  void start(const std::string& dir, const std::string& log) {
    d = std::make_unique<Daemon>(std::vector<std::string>{"rclone", "serve", "restic", "--addr",
                                                          "127.0.0.1:" + std::to_string(port), "--user", user,
                                                          "--pass", pass, dir},
                                 log);
    ASSERT_TRUE(waitFor([&] { return accepts(port); })) << testing::ReadAll(log);
  }
  std::string repo() const { return fmt::format("rest:http://{}:{}@127.0.0.1:{}/r", user, pass, port); }
};

// The backups' own repository behind a REST server: made by the first run,
// found (not made again) by later ones and by another controller process, never
// a folder of the address's name; its password never in a log line.
TEST(RemoteCopy, TheLocalRepositoryMayItselfStandBehindARestServer) {
  REQUIRE_PROGRAM("restic");
  REQUIRE_PROGRAM("rclone");
  Local l;
  RestServer srv;
  srv.start(l.tmp.str() + "/rest", l.tmp.str() + "/rclone.log");
  l.cfg.Backup.ResticRepo = srv.repo();
  const fs::path before = fs::current_path();
  fs::current_path(l.tmp.path());
  for (int process = 0; process < 2; ++process) {
    ResticManager restic(l.cfg, l.logger);
    ASSERT_TRUE(restic.RepoIsAddress());
    for (int run = 0; run < 2; ++run) {
      ASSERT_TRUE(restic.EnsureInitialized()) << l.sink->Text();
      auto snap = restic.Snapshot({l.cfg.Paths.StacksDir}, {"norvak", "c-42"});
      ASSERT_TRUE(snap) << snap.error().text();
    }
    EXPECT_EQ(restic.Stats().SnapshotCount, 2 * (process + 1));
  }
  fs::current_path(before);
  size_t made = 0;
  for (const auto& line : l.sink->Lines())
    made += line.find("[INFO] Initializing restic repository at rest:http://norvak:***@127.0.0.1:") != std::string::npos;
  EXPECT_EQ(made, 1u) << l.sink->Text();
  EXPECT_FALSE(l.sink->Contains(srv.pass));
  for (const auto& e : fs::directory_iterator(l.tmp.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("rest:")) << e.path();
}

TEST(RemoteCopy, RestCopyLandsNextCopyAddsTheNewSnapshotAndNoSecretIsShown) {
  REQUIRE_PROGRAM("restic");
  REQUIRE_PROGRAM("rclone");
  Local l;
  RestServer srv;
  srv.start(l.tmp.str() + "/rest", l.tmp.str() + "/rclone.log");
  l.remote(srv.repo());
  const std::string s3secret = "s3-secret-Kx81-never-shown";
  l.cfg.Backup.Remote.EnvFile = l.tmp.Write("remote.env", "AWS_SECRET_ACCESS_KEY=" + s3secret + "\n").string();
  l.snapshot("night one\n");
  const std::string password = testing::ReadAll(l.cfg.Backup.ResticPasswordFile);

  ArgvSampler sampler({srv.pass, s3secret, password}, {srv.d->pid()});
  RemoteCopier copier(l.cfg, l.logger, l.pinger);
  ASSERT_TRUE(copier.CopyNow({}, false)) << l.sink->Text();
  EXPECT_EQ(l.remoteSnapshots(), 1);
  // Initialised with the local chunker parameters: deduplication carries over.
  util::SystemRunner sys;
  const std::string localChunker = chunkerOf(sys.Run(l.restic->command({}, {"cat", "config"})));
  EXPECT_FALSE(localChunker.empty());
  EXPECT_EQ(chunkerOf(l.onRemote({"cat", "config"})), localChunker);

  // The next night's snapshot through the worker, as the backup run asks for it.
  l.snapshot("night two\n");
  copier.Request(false);
  ASSERT_TRUE(copier.WaitIdle(300s));
  sampler.Stop();
  EXPECT_EQ(l.remoteSnapshots(), 2);

  RemoteStatus st = copier.Status();
  EXPECT_EQ(st.Repo, fmt::format("rest:http://norvak:***@127.0.0.1:{}/r", srv.port));
  EXPECT_EQ(st.LastError, "");
  EXPECT_FALSE(util::IsZeroTime(st.LastSuccess));
  EXPECT_EQ(st.LastSuccess, st.LastAttempt);
  EXPECT_EQ(st.SnapshotCount, 2);
  EXPECT_FALSE(st.TotalSize.empty());
  auto pings = l.pinger.To("rc-uuid");
  ASSERT_EQ(pings.size(), 2u);
  EXPECT_EQ(pings[1].suffix, "");
  EXPECT_TRUE(pings[1].body.starts_with("Remote copy OK\nSnapshots: 2\n")) << pings[1].body;
  EXPECT_TRUE(l.sink->Contains("[INFO] Remote copy completed: 2 snapshot(s)")) << l.sink->Text();

  // No secret in any argument vector, the log or the status.
  EXPECT_GT(sampler.resticSeen(), 0) << "the sampler never saw a restic copy";
  EXPECT_TRUE(sampler.leaks().empty()) << sampler.leaks().front();
  for (const auto& s : {srv.pass, s3secret, password}) {
    EXPECT_FALSE(l.sink->Contains(s)) << l.sink->Text();
    EXPECT_EQ(st.Repo.find(s), std::string::npos);
    for (const auto& p : l.pinger.Sent_()) EXPECT_EQ(p.body.find(s), std::string::npos);
  }
}

TEST(RemoteCopy, UnreachableRemoteFailsTheCopyNotTheBackupAndTheNextRunCopiesBothNights) {
  REQUIRE_PROGRAM("restic");
  REQUIRE_PROGRAM("rclone");
  Local l;
  RestServer srv;  // not started yet: nothing listens on its port
  l.remote(srv.repo());
  RemoteCopier copier(l.cfg, l.logger, l.pinger);
  ManagerOptions mo;
  mo.remote = &copier;
  Manager mgr(l.cfg, *l.restic, l.logger, l.pinger, std::move(mo));
  ASSERT_EQ(mgr.Remote(), &copier);

  ASSERT_TRUE(mgr.RunBackup({})) << l.sink->Text();
  ASSERT_TRUE(copier.WaitIdle(300s));
  // The local backup succeeded and said so; the copy failed with a clear line.
  auto backupPings = l.pinger.To("bk-uuid");
  ASSERT_EQ(backupPings.size(), 1u);
  EXPECT_EQ(backupPings[0].suffix, "");
  RemoteStatus st = copier.Status();
  EXPECT_TRUE(st.LastError.starts_with("remote repository unreachable: ")) << st.LastError;
  EXPECT_TRUE(util::IsZeroTime(st.LastSuccess));
  EXPECT_TRUE(l.sink->Contains("[ERROR] Remote copy to " + RedactRepoAddress(srv.repo()) +
                               " failed: remote repository unreachable: "))
      << l.sink->Text();
  auto rc = l.pinger.To("rc-uuid");
  ASSERT_EQ(rc.size(), 1u);
  EXPECT_EQ(rc[0].suffix, "/fail");
  EXPECT_TRUE(rc[0].body.starts_with("Remote copy failed: remote repository unreachable: ")) << rc[0].body;
  EXPECT_FALSE(l.sink->Contains(srv.pass));

  // The remote is back: the next night's run copies both nights.
  srv.start(l.tmp.str() + "/rest", l.tmp.str() + "/rclone.log");
  l.tmp.Write("stacks/web/index.html", "night two\n");
  ASSERT_TRUE(mgr.RunBackup({})) << l.sink->Text();
  ASSERT_TRUE(copier.WaitIdle(300s));
  st = copier.Status();
  EXPECT_EQ(st.LastError, "") << l.sink->Text();
  EXPECT_EQ(st.SnapshotCount, 2);
  EXPECT_EQ(l.remoteSnapshots(), 2);
  rc = l.pinger.To("rc-uuid");
  ASSERT_EQ(rc.size(), 2u);
  EXPECT_EQ(rc[1].suffix, "");
}

TEST(RemoteCopy, InterruptedCopyLeavesTheRemoteConsistentAndTheNextCopyCompletesIt) {
  REQUIRE_PROGRAM("restic");
  REQUIRE_PROGRAM("rclone");
  Local l;
  RestServer srv;
  srv.start(l.tmp.str() + "/rest", l.tmp.str() + "/rclone.log");
  l.remote(srv.repo());
  // Incompressible data of several packs, copied slowly enough to be cut after
  // the first pack has landed.
  {
    std::ifstream rnd("/dev/urandom", std::ios::binary);
    std::string data(40 << 20, '\0');
    rnd.read(data.data(), static_cast<std::streamsize>(data.size()));
    l.tmp.Write("stacks/web/blob.bin", data);
  }
  l.snapshot("night one\n");
  l.cfg.Backup.Remote.UploadLimitKiB = 4096;
  {
    RemoteCopier copier(l.cfg, l.logger, l.pinger);
    copier.Request(false);
    // Cut once some data has reached the remote.
    ASSERT_TRUE(waitFor([&] {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(l.tmp.path() / "rest/r/data", ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file()) return true;
      return false;
    })) << l.sink->Text();
    copier.Stop();
    EXPECT_EQ(copier.Status().LastError, "remote copy cancelled");
    EXPECT_EQ(l.remoteSnapshots(), 0);
  }
  // A restic killed outright (as by an OOM kill) leaves its lock behind.
  {
    auto global = RemoteGlobalArgs(l.cfg.Backup.Remote);
    std::stop_source kill;
    util::Context kctx;
    kctx.stop = kill.get_token();
    util::Command reader = RemoteCommand(l.cfg, "restic", *global, {}, kctx, {"check", "--read-data"});
    reader.stopSignal = 0;  // SIGKILL at once
    std::thread t([&] { util::SystemRunner().Run(reader); });
    const bool locked = waitFor([&] { return !fs::is_empty(l.tmp.path() / "rest/r/locks"); });
    kill.request_stop();
    t.join();
    ASSERT_TRUE(locked);
  }
  l.cfg.Backup.Remote.UploadLimitKiB = 0;
  RemoteCopier next(l.cfg, l.logger, l.pinger);
  // The prune day's forget needs the repository to itself: the stale lock is gone.
  ASSERT_TRUE(next.CopyNow({}, true)) << l.sink->Text();
  EXPECT_EQ(l.remoteSnapshots(), 1);
  EXPECT_TRUE(l.sink->Contains("[INFO] Remote prune completed")) << l.sink->Text();
  auto check = l.onRemote({"check"});
  EXPECT_TRUE(check.ok()) << check.out << check.err;
}

// A loopback SFTP server: the host's sshd on a free port with a host key and a
// client key made here, sftp only.
struct SFTPServer {
  int port = freePort();
  std::string dir;
  std::unique_ptr<Daemon> d;
  bool make(const std::string& base) {
    dir = base;
    fs::create_directories(dir);
    util::SystemRunner r;
    for (const char* k : {"host", "client", "other"}) {
      util::Command c;
      c.program = "ssh-keygen";
      c.args = {"-q", "-t", "ed25519", "-N", "", "-f", dir + "/" + k};
      if (!r.Run(c).ok()) return false;
    }
    fs::copy_file(dir + "/client.pub", dir + "/authorized_keys");
    knownHosts("host");
    return start(false);
  }
  // (Re)starts sshd; readOnly: the sftp server refuses every write ("internal-sftp -R").
  bool start(bool readOnly) {
    if (d) d->Kill();
    std::ofstream(dir + "/sshd_config") << fmt::format(
        "Port {}\nListenAddress 127.0.0.1\nHostKey {}/host\nAuthorizedKeysFile {}/authorized_keys\n"
        "PidFile {}/sshd.pid\nUsePAM no\nStrictModes no\nPasswordAuthentication no\n"
        "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\nPermitRootLogin prohibit-password\n"
        "Subsystem sftp internal-sftp\nForceCommand internal-sftp{}\n",
        port, dir, dir, dir, readOnly ? " -R" : "");
    // sshd insists on its privilege separation folder.
    ::mkdir("/run/sshd", 0755);
    d = std::make_unique<Daemon>(std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", dir + "/sshd_config"},
                                 dir + "/sshd.log");
    return waitFor([&] { return accepts(port); });
  }
  // known_hosts with the line of the named key for this server.
  void knownHosts(const std::string& key) {
    std::string pub = testing::ReadAll(dir + "/" + key + ".pub");
    pub = pub.substr(0, pub.find(' ', pub.find(' ') + 1));
    std::ofstream(dir + "/known_hosts") << fmt::format("[127.0.0.1]:{} {}\n", port, pub);
  }
};

std::string userName() {
  if (const char* u = std::getenv("USER"); u && *u) return u;
  return ::getuid() == 0 ? "root" : std::to_string(::getuid());
}

// restic, ssh and sshd, all needed to copy over SFTP to a server of the test's own.
#define REQUIRE_SFTP()                                                \
  do {                                                                \
    REQUIRE_PROGRAM("restic");                                        \
    REQUIRE_PROGRAM("ssh");                                           \
    if (!fs::exists("/usr/sbin/sshd")) {                              \
      const char* ci = std::getenv("CI");                             \
      if (ci && std::string(ci) == "true") FAIL() << "sshd not installed"; \
      GTEST_SKIP() << "sshd not installed (scripts/install-deps.sh)"; \
    }                                                                 \
  } while (0)

// l's remote: a folder on srv reached with the server's client key and
// known_hosts file, and one night's snapshot to copy there.
void useSFTPRemote(Local& l, const SFTPServer& srv) {
  l.remote(fmt::format("sftp://{}@127.0.0.1:{}/{}/offsite", userName(), srv.port, l.tmp.str()));
  l.cfg.Backup.Remote.SSHKeyFile = srv.dir + "/client";
  l.cfg.Backup.Remote.KnownHostsFile = srv.dir + "/known_hosts";
  l.snapshot("night one\n");
}

TEST(RemoteCopy, SFTPWithItsOwnKeyAndKnownHostsThenAChangedHostKeyIsRefused) {
  REQUIRE_SFTP();
  Local l;
  SFTPServer srv;
  ASSERT_TRUE(srv.make(l.tmp.str() + "/ssh")) << testing::ReadAll(srv.dir + "/sshd.log");
  useSFTPRemote(l, srv);

  {
    RemoteCopier copier(l.cfg, l.logger, l.pinger);
    ASSERT_TRUE(copier.CopyNow({}, true)) << l.sink->Text() << testing::ReadAll(srv.dir + "/sshd.log");
    EXPECT_EQ(l.remoteSnapshots(), 1);
    RemoteStatus st = copier.Status();
    EXPECT_EQ(st.SnapshotCount, 1);
    // The prune day also applied the retention and read a tenth of the data.
    EXPECT_TRUE(l.sink->Contains("[INFO] Remote prune completed")) << l.sink->Text();
    EXPECT_TRUE(st.LastCheckOK) << l.sink->Text();
  }

  // The server's key is not the one on record: refused, and said so.
  srv.knownHosts("other");
  RemoteCopier copier(l.cfg, l.logger, l.pinger);
  auto st = copier.CopyNow({}, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "remote host key refused: the server's key does not match " +
                                   l.cfg.Backup.Remote.KnownHostsFile + " (Host key verification failed)");
  auto rc = l.pinger.To("rc-uuid");
  ASSERT_FALSE(rc.empty());
  EXPECT_EQ(rc.back().suffix, "/fail");
  EXPECT_NE(rc.back().body.find("remote host key refused"), std::string::npos);
}

TEST(RemoteCopy, AReadOnlyRemoteFailsTheCopyClearlyAndTheCopiesThereStayWhole) {
  REQUIRE_SFTP();
  Local l;
  SFTPServer srv;
  ASSERT_TRUE(srv.make(l.tmp.str() + "/ssh")) << testing::ReadAll(srv.dir + "/sshd.log");
  useSFTPRemote(l, srv);
  {
    RemoteCopier copier(l.cfg, l.logger, l.pinger);
    ASSERT_TRUE(copier.CopyNow({}, false)) << l.sink->Text();
  }

  // The server turns read-only (a full or write-protected disk): the next night's
  // copy fails with restic's reason, pinged as a failure; what is there stays.
  ASSERT_TRUE(srv.start(true)) << testing::ReadAll(srv.dir + "/sshd.log");
  l.snapshot("night two\n");
  RemoteCopier copier(l.cfg, l.logger, l.pinger);
  auto st = copier.CopyNow({}, false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("restic copy failed: ")) << st.error().text();
  EXPECT_NE(st.error().text().find("ermission denied"), std::string::npos) << st.error().text();
  EXPECT_EQ(copier.Status().LastError, st.error().text());
  auto rc = l.pinger.To("rc-uuid");
  ASSERT_FALSE(rc.empty());
  EXPECT_EQ(rc.back().suffix, "/fail");
  EXPECT_TRUE(rc.back().body.starts_with("Remote copy failed: restic copy failed: ")) << rc.back().body;
  // Still whole and readable without a lock, as a recovery reads it.
  auto ro = l.onRemote({"--no-lock", "snapshots", "--json"});
  ASSERT_TRUE(ro.ok()) << ro.err;
  EXPECT_EQ(parseSnapshots(ro.out)->size(), 1u);

  // Writable again: the next copy brings the missed night, and the remote checks clean.
  ASSERT_TRUE(srv.start(false)) << testing::ReadAll(srv.dir + "/sshd.log");
  ASSERT_TRUE(copier.CopyNow({}, false)) << l.sink->Text();
  EXPECT_EQ(l.remoteSnapshots(), 2);
  auto check = l.onRemote({"check"});
  EXPECT_TRUE(check.ok()) << check.out << check.err;
}

TEST(RemoteCopy, NoRemoteChangesNothingAndAMissingPasswordFileFailsTheCopyClearly) {
  Local l;
  RemoteCopier none(l.cfg, l.logger, l.pinger);
  EXPECT_FALSE(none.Enabled());
  none.Request(true);
  EXPECT_TRUE(none.WaitIdle(1s));
  ManagerOptions mo;
  mo.remote = &none;
  Manager mgr(l.cfg, *l.restic, l.logger, l.pinger, std::move(mo));
  EXPECT_EQ(mgr.Remote(), nullptr);  // no status, no card
  EXPECT_TRUE(l.pinger.Sent_().empty());

  l.remote("rest:http://127.0.0.1:9/r");
  l.cfg.Backup.Remote.PasswordFile = l.tmp.str() + "/secret/remote-password";
  RemoteCopier copier(l.cfg, l.logger, l.pinger);
  auto st = copier.CopyNow({}, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "remote password file " + l.cfg.Backup.Remote.PasswordFile + " is missing");
  EXPECT_EQ(copier.Status().LastError, st.error().text());
}

}  // namespace
}  // namespace norvak::backup
