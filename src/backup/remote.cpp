#include "backup/remote.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/strings.h"

namespace norvak::backup {

namespace {

std::string roundedMs(std::chrono::nanoseconds d) {
  return util::FormatDuration(std::chrono::round<std::chrono::milliseconds>(d));
}

std::string failure(const util::ProcessResult& r) {
  return fmt::format("{} — {}", r.failureText(), cutOutput(util::TrimSpace(r.out + r.err)));
}

}  // namespace

RemoteCopier::RemoteCopier(const config::Config& cfg, util::Logger& logger, const monitor::Pinger& pinger,
                           RemoteOptions opts)
    : cfg_(cfg),
      logger_(logger),
      pinger_(pinger),
      opts_(std::move(opts)),
      enabled_(!cfg.Backup.Remote.Repo.empty()),
      redacted_(RedactRepoAddress(cfg.Backup.Remote.Repo)) {
  if (!opts_.runner) opts_.runner = util::DefaultRunner();
  status_.Repo = redacted_;
  if (enabled_) worker_ = std::jthread([this](std::stop_token st) { worker(st); });
}

RemoteCopier::~RemoteCopier() { Stop(); }

void RemoteCopier::Request(bool pruneDay) {
  if (!enabled_) return;
  {
    util::MutexLock lock(mu_);
    if (stopped_) return;
    requested_ = true;
    requestedPrune_ = requestedPrune_ || pruneDay;
  }
  cv_.notify_all();
}

void RemoteCopier::worker(std::stop_token st) {
  util::MutexLock lock(mu_);
  while (!st.stop_requested()) {
    if (!cv_.wait(lock, st, [&] {
          mu_.AssertHeld();
          return requested_;
        }))
      break;
    const bool prune = requestedPrune_;
    requested_ = false;
    requestedPrune_ = false;
    busy_ = true;
    lock.unlock();
    util::Context ctx;
    ctx.stop = stop_.get_token();
    [[maybe_unused]] auto st2 = CopyNow(ctx, prune);
    lock.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

bool RemoteCopier::WaitIdle(std::chrono::milliseconds limit) {
  util::MutexLock lock(mu_);
  return cv_.wait_for(lock, std::stop_token{}, limit, [&] {
    mu_.AssertHeld();
    return !requested_ && !busy_;
  });
}

RemoteStatus RemoteCopier::Status() const {
  util::MutexLock lock(mu_);
  return status_;
}

void RemoteCopier::Stop() {
  {
    util::MutexLock lock(mu_);
    stopped_ = true;
  }
  stop_.request_stop();
  if (worker_.joinable()) {
    worker_.request_stop();
    worker_.join();
  }
}

util::ProcessResult RemoteCopier::run(const util::Context& ctx, const std::vector<std::string>& global,
                                      const std::vector<std::string>& env,
                                      const std::vector<std::string>& args) const {
  return opts_.runner->Run(RemoteCommand(cfg_, opts_.program, global, env, ctx, args));
}

std::string RemoteCopier::scrub(std::string text, const std::vector<std::string>& env) const {
  std::vector<std::string> secrets;
  // The password of a "user:password@" address.
  const std::string& repo = cfg_.Backup.Remote.Repo;
  if (auto scheme = repo.find("://"); scheme != std::string::npos) {
    const size_t start = scheme + 3;
    const size_t end = std::min(repo.find('/', start), repo.size());
    const auto at = repo.rfind('@', end - 1);
    const auto colon = repo.find(':', start);
    if (at != std::string::npos && at >= start && colon != std::string::npos && colon < at)
      secrets.push_back(repo.substr(colon + 1, at - colon - 1));
  }
  for (const auto& kv : env) secrets.push_back(kv.substr(kv.find('=') + 1));
  for (const auto& s : secrets) {
    if (s.size() < 4) continue;  // too short to tell from ordinary words
    for (size_t p = text.find(s); p != std::string::npos; p = text.find(s, p + 3)) text.replace(p, s.size(), "***");
  }
  return text;
}

util::Status RemoteCopier::CopyNow(const util::Context& ctx, bool pruneDay) {
  if (!enabled_) return {};
  std::lock_guard copying(copyMu_);
  const auto start = std::chrono::steady_clock::now();
  {
    util::MutexLock lock(mu_);
    status_.Running = true;
  }
  logger_.Printf("[INFO] Starting remote copy to {}", redacted_);

  std::vector<std::string> env;
  util::Status st;
  auto global = RemoteGlobalArgs(cfg_.Backup.Remote);
  if (!global) {
    st = util::Fail(util::Wrap(global.error(), "remote settings"));
  } else if (!cfg_.Backup.Remote.EnvFile.empty()) {
    auto read = ReadEnvFile(cfg_.Backup.Remote.EnvFile);
    if (read) env = std::move(*read);
    else st = util::Fail(read.error());
  }
  if (st) {
    struct stat pst;
    if (::stat(cfg_.Backup.Remote.PasswordFile.c_str(), &pst) != 0)
      st = util::Fail(util::Errorf("remote password file {} is missing", cfg_.Backup.Remote.PasswordFile));
  }
  if (st) st = copyOnce(ctx, pruneDay, *global, env);

  // The statistics, also after a failure (a partial copy shows in the count).
  RepoStats stats;
  if (global && !ctx.Done()) {
    util::Context op = util::Context{}.WithTimeout(kRemoteStatsTimeout);
    op.stop = ctx.stop;
    // Reading commands take no lock: the figures also come from a remote that
    // refuses writes.
    util::ProcessResult r = run(op, *global, env, {"stats", "--no-lock", "--json"});
    if (r.ok()) {
      auto j = nlohmann::json::parse(r.out, nullptr, false);
      if (j.is_object())
        if (auto it = j.find("total_size"); it != j.end() && it->is_number_unsigned())
          stats.TotalSize = util::FormatBytes(static_cast<int64_t>(it->get<uint64_t>()));
      r = run(op, *global, env, {"snapshots", "--no-lock", "--json"});
      if (r.ok())
        if (auto list = parseSnapshots(r.out); list) stats.SnapshotCount = static_cast<int>(list->size());
    }
  }

  const auto duration = std::chrono::steady_clock::now() - start;
  const std::string errText = st ? "" : scrub(st.error().text(), env);
  {
    util::MutexLock lock(mu_);
    status_.Running = false;
    status_.LastAttempt = now();
    status_.LastError = errText;
    if (st) status_.LastSuccess = status_.LastAttempt;
    if (st || stats.SnapshotCount > 0) {
      status_.SnapshotCount = stats.SnapshotCount;
      status_.TotalSize = stats.TotalSize;
    }
  }
  if (!st) {
    logger_.Printf("[ERROR] Remote copy to {} failed: {}", redacted_, errText);
    pinger_.Fail(cfg_.Monitoring.PingUUIDs.RemoteCopy, fmt::format("Remote copy failed: {}", errText));
    if (OnCopyFailed) OnCopyFailed(errText);
    return util::Fail(util::Error(errText));
  }
  logger_.Printf("[INFO] Remote copy completed: {} snapshot(s), {} in {} ({})", stats.SnapshotCount,
                 stats.TotalSize.empty() ? "size unknown" : stats.TotalSize, redacted_, roundedMs(duration));
  pinger_.Ping(cfg_.Monitoring.PingUUIDs.RemoteCopy,
               fmt::format("Remote copy OK\nSnapshots: {}\nSize: {}\nDuration: {}", stats.SnapshotCount,
                           stats.TotalSize, roundedMs(duration)));
  return {};
}

util::Status RemoteCopier::copyOnce(const util::Context& ctx, bool pruneDay, const std::vector<std::string>& global,
                                    const std::vector<std::string>& env) {
  // A lock left by an interrupted command (this host's restic that is gone) is
  // removed first; "unlock" removes stale locks only (and fails harmlessly where
  // there is no repository yet).
  {
    util::Context op = ctx.WithTimeout(kRemoteProbeTimeout);
    [[maybe_unused]] util::ProcessResult u = run(op, global, env, {"unlock"});
  }
  // Initialised? "cat config" tells a missing repository from an unreachable one.
  {
    util::Context op = ctx.WithTimeout(kRemoteProbeTimeout);
    util::ProcessResult r = run(op, global, env, {"--no-lock", "cat", "config"});
    if (!r.ok()) {
      if (ctx.Done()) return util::Fail(util::Error("remote copy cancelled"));
      const std::string out = r.out + r.err;
      if (out.find("Host key verification failed") != std::string::npos ||
          out.find("HOST IDENTIFICATION HAS CHANGED") != std::string::npos)
        return util::Fail(util::Errorf("remote host key refused: the server's key does not match {} "
                                       "(Host key verification failed)",
                                       cfg_.Backup.Remote.KnownHostsFile));
      if (out.find("already locked") != std::string::npos)
        return util::Fail(util::Errorf("remote repository is locked by another restic: {}", failure(r)));
      if (!RemoteMissing(out)) return util::Fail(util::Errorf("remote repository unreachable: {}", failure(r)));
      logger_.Printf("[INFO] Initializing remote repository at {}", redacted_);
      util::Context iop = ctx.WithTimeout(kRemoteInitTimeout);
      r = run(iop, global, env, {"init", "--copy-chunker-params"});
      if (!r.ok()) return util::Fail(util::Errorf("remote restic init failed: {}", failure(r)));
      logger_.Line("[INFO] Remote repository initialized successfully");
    }
  }

  // restic copies only the snapshots that the remote lacks, so an interrupted
  // copy is completed here.
  util::Context op = ctx.WithTimeout(kRemoteCopyTimeout);
  util::ProcessResult r = run(op, global, env, {"copy"});
  if (!r.ok()) {
    if (ctx.Done()) return util::Fail(util::Error("remote copy cancelled"));
    return util::Fail(util::Errorf("restic copy failed: {}", failure(r)));
  }

  if (pruneDay) {
    util::Context pop = ctx.WithTimeout(kRemotePruneTimeout);
    util::ProcessResult p = run(pop, global, env, RemoteForgetArgs(cfg_.Backup.Retention));
    if (!p.ok()) logger_.Printf("[WARN] Remote prune failed: {}", scrub(failure(p), env));
    else logger_.Line("[INFO] Remote prune completed");
    // A different tenth of the data each week.
    const auto weeks = std::chrono::duration_cast<std::chrono::hours>(now().time_since_epoch()).count() / (24 * 7);
    const int part = static_cast<int>(weeks % 10) + 1;
    util::Context cop = ctx.WithTimeout(kRemoteCheckTimeout);
    util::ProcessResult c = run(cop, global, env, RemoteCheckArgs(part));
    if (!c.ok()) logger_.Printf("[WARN] Remote check failed: {}", scrub(failure(c), env));
    util::MutexLock lock(mu_);
    status_.LastCheckTime = now();
    status_.LastCheckOK = c.ok();
    checkPart_ = part;
  }
  return {};
}

}  // namespace norvak::backup
