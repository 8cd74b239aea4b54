#include "sync/syncer.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/evp.h>

#include "util/fs.h"

namespace norvak::sync {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::nanoseconds kDefaultInterval = std::chrono::minutes(15);
// Longer intervals are cut to this so that tick arithmetic cannot overflow.
constexpr std::chrono::nanoseconds kMaxInterval = std::chrono::hours(24 * 365 * 100);

constexpr const char* kComposeFile = "docker-compose.yml";
constexpr const char* kMetadataFile = ".norvak.yml";

// The variables that carry the credentials, and the one host they are meant for,
// to git's credential helper below.
constexpr const char* kUserVar = "NORVAK_GIT_USERNAME";
constexpr const char* kTokenVar = "NORVAK_GIT_TOKEN";
constexpr const char* kHostVar = "NORVAK_GIT_HOST";

// A credential helper that answers git's "get" request from the child's own
// environment. git runs it through the shell; the command line holds only this
// fixed text with the variable names, never a configured value. It answers only
// for https and the repository's own host: never in clear over plain http, and
// never to another host that a redirect leads to. The request on standard input
// is read to the end first so that git never writes into a closed pipe.
constexpr const char* kCredentialHelper =
    "credential.helper=!f() { p=; h=; "
    "while IFS= read -r l; do case \"$l\" in protocol=*) p=\"${l#protocol=}\";; "
    "host=*) h=\"${l#host=}\";; esac; done; "
    "test \"$1\" = get && test \"$p\" = https && test \"$h\" = \"$NORVAK_GIT_HOST\" || exit 0; "
    "printf 'username=%s\\npassword=%s\\n' \"$NORVAK_GIT_USERNAME\" \"$NORVAK_GIT_TOKEN\"; }; f";

// The host (with its port, when given) of an "https://" URL as git names it in a
// credential request: the text after "://" up to the first "/", "?" or "#", less a
// user part ending in "@", percent escapes decoded. nullopt for other URLs.
std::optional<std::string> httpsHost(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.find('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string host;
  for (size_t i = 0; i < rest.size(); ++i) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (rest[i] == '%' && i + 2 < rest.size() && hex(rest[i + 1]) >= 0 && hex(rest[i + 2]) >= 0) {
      host.push_back(static_cast<char>(hex(rest[i + 1]) * 16 + hex(rest[i + 2])));
      i += 2;
    } else {
      host.push_back(rest[i]);
    }
  }
  if (host.empty()) return std::nullopt;
  return host;
}

// The user part ("user:token@") of a "scheme://" URL: its offset and length
// (without the "@"), or nullopt when there is none.
std::optional<std::pair<size_t, size_t>> userPart(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  return std::make_pair(start, at);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Whether a git configuration text has a "url = scheme://user@..." line.
bool remoteHasUserPart(std::string_view config) {
  size_t pos = 0;
  while (pos < config.size()) {
    size_t end = config.find('\n', pos);
    std::string_view line = config.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? config.size() : end + 1;
    auto first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line.substr(first, 3) != "url") continue;
    auto eq = line.find('=', first);
    if (eq == std::string_view::npos) continue;
    std::string_view value = line.substr(eq + 1);
    value.remove_prefix(std::min(value.find_first_not_of(" \t\""), value.size()));
    if (userPart(value)) return true;
  }
  return false;
}

// The SHA-256 digest of data; nullopt when OpenSSL fails (then contents count as different).
std::optional<std::string> sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(md), len);
}

// Creates dir and its missing parents with the given permission (before umask).
// Errors read "mkdir <path>: <reason>".
util::Status mkdirAll(const fs::path& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return util::Fail(util::Errorf("mkdir {}: not a directory", dir.string()));
  }
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto st2 = mkdirAll(parent, mode); !st2) return st2;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int e = errno;
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return util::Fail(util::Errorf("mkdir {}: {}", dir.string(), util::SystemError(e).text()));
  }
  return {};
}

bool hasLineBreak(std::string_view s) {
  return s.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos;
}

std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

void replaceAll(std::string& s, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size()))
    s.replace(pos, what.size(), with);
}

// Removes the "*.lock" files under a repository's .git directory. Only for right
// after this controller killed its own git there: git cleans its locks up on
// every other way out, and a lock left by a killed git would fail every later
// fetch or reset in the cache.
void removeStaleLocks(const fs::path& gitDir) {
  std::error_code ec;
  std::vector<fs::path> locks;
  for (fs::recursive_directory_iterator it(gitDir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    std::error_code sec;
    if (p.extension() == ".lock" && it->symlink_status(sec).type() == fs::file_type::regular) locks.push_back(p);
  }
  for (const fs::path& p : locks) fs::remove(p, ec);
}

SyncResult refusal(std::string msg) {
  SyncResult r;
  r.Message = std::move(msg);
  return r;
}

}  // namespace

std::string RedactURL(std::string_view url) {
  auto user = userPart(url);
  if (!user) return std::string(url);
  std::string out(url);
  out.replace(user->first, user->second, "***");
  return out;
}

// ---- records ----

util::OrderedJson SyncStatus::ToJSON() const {
  util::OrderedJson j;
  j["last_sync"] =
      util::IsZeroTime(LastSync) ? util::FormatRFC3339Nano(LastSync) : util::FormatRFC3339NanoLocal(LastSync);
  j["last_status"] = LastStatus;
  if (!LastError.empty()) j["last_error"] = LastError;
  j["syncing"] = Syncing;
  return j;
}

util::OrderedJson SyncResult::ToJSON() const {
  util::OrderedJson j;
  j["ok"] = OK;
  if (!NewApps.empty()) j["new_apps"] = NewApps;
  if (!Updated.empty()) j["updated"] = Updated;
  j["message"] = Message;
  return j;
}

// ---- life cycle ----

std::unique_ptr<Syncer> Syncer::New(const config::Config& cfg, util::Logger& logger, RescanFn rescan,
                                    std::shared_ptr<util::Runner> runner) {
  return std::make_unique<Syncer>(cfg, logger, std::move(rescan), std::move(runner));
}

Syncer::Syncer(const config::Config& cfg, util::Logger& logger, RescanFn rescan,
               std::shared_ptr<util::Runner> runner)
    : cfg_(cfg),
      logger_(logger),
      cacheDir_((fs::path(cfg.Paths.DataDir) / "catalog-cache").string()),
      rescanFn_(std::move(rescan)),
      runner_(runner ? std::move(runner) : util::DefaultRunner()),
      steadyNow_([] { return std::chrono::steady_clock::now(); }) {}

Syncer::~Syncer() {
  Stop();
  // A manual sync runs on its caller's thread, which Stop does not join.
  {
    std::unique_lock lock(mu_);
    idleCv_.wait(lock, [this] { return pending_ == 0; });
  }
  std::lock_guard run(runMu_);  // the last sync has let go of it
}

void Syncer::Start() {
  std::lock_guard life(lifeMu_);
  if (started_ || stop_.stop_requested()) return;
  started_ = true;

  if (cfg_.Git.RepoURL.empty()) {
    logger_.Line("[SYNC] Git repo URL is empty — sync disabled (manual mode)");
    return;
  }

  std::chrono::nanoseconds interval = kDefaultInterval;
  auto parsed = util::ParseDuration(cfg_.Git.SyncInterval);
  if (!parsed || parsed->count() <= 0) {
    logger_.Printf("[SYNC] Invalid sync_interval {}, defaulting to 15m", util::Quote(cfg_.Git.SyncInterval));
  } else {
    interval = *parsed;
  }

  logger_.Printf("[SYNC] Starting catalog sync (repo: {}, interval: {})", RedactURL(cfg_.Git.RepoURL),
                 util::FormatDuration(interval));
  if (!cfg_.Git.Username.empty() && !cfg_.Git.Token.empty() && !httpsHost(cfg_.Git.RepoURL))
    logger_.Line("[SYNC] Git credentials are ignored: they are only sent to an https repository URL");

  initialThread_ = std::jthread([this] {
    SyncResult r = doSync();
    logger_.Printf("[SYNC] Initial sync: {}", r.Message);
  });
  loopThread_ = std::jthread([this, interval] { periodicLoop(std::min(interval, kMaxInterval)); });
}

void Syncer::periodicLoop(std::chrono::nanoseconds interval) {
  std::stop_token token = stop_.get_token();
  auto next = std::chrono::steady_clock::now() + interval;
  for (;;) {
    {
      std::unique_lock lk(loopMu_);
      loopCv_.wait_until(lk, token, next, [] { return false; });
    }
    if (token.stop_requested()) {
      logger_.Line("[SYNC] Sync loop stopped");
      return;
    }
    SyncResult r = doSync();
    logger_.Printf("[SYNC] Periodic sync: {}", r.Message);
    // Like a ticker: ticks missed while the sync ran are dropped, not queued.
    auto now = std::chrono::steady_clock::now();
    next += interval;
    if (next <= now) next += ((now - next) / interval + 1) * interval;
  }
}

void Syncer::Stop() {
  stop_.request_stop();
  loopCv_.notify_all();
  std::jthread initial, loop;
  {
    std::lock_guard life(lifeMu_);
    initial = std::move(initialThread_);
    loop = std::move(loopThread_);
  }
  // A running git command is killed by the stop request, so both end promptly.
  if (initial.joinable()) initial.join();
  if (loop.joinable()) loop.join();
}

void Syncer::SetSteadyClockForTest(std::function<std::chrono::steady_clock::time_point()> now) {
  std::lock_guard lock(mu_);
  steadyNow_ = std::move(now);
}

void Syncer::SetGitTimeoutForTest(std::chrono::milliseconds limit) {
  std::lock_guard run(runMu_);
  gitTimeout_ = limit;
}

// ---- manual sync and status ----

SyncResult Syncer::TriggerSync() {
  if (cfg_.Git.RepoURL.empty()) return refusal("Git sync is disabled (no repo_url configured)");
  {
    std::lock_guard lock(mu_);
    if (pending_ > 0) return refusal("Szinkronizálás már folyamatban");
    if (lastEnd_ && steadyNow_() - *lastEnd_ < kManualMinGap)
      return refusal("Túl gyakori szinkronizálás — várj 30 másodpercet");
    ++pending_;  // claimed: a second trigger is refused from here on
  }
  return doSyncClaimed();
}

SyncStatus Syncer::Status() const {
  std::lock_guard lock(mu_);
  SyncStatus s;
  s.LastSync = lastSync_;
  s.Syncing = pending_ > 0;
  if (lastErr_) s.LastError = lastErr_->text();
  if (cfg_.Git.RepoURL.empty())
    s.LastStatus = "disabled";
  else if (!lastEnd_)
    s.LastStatus = "never";
  else if (lastErr_)
    s.LastStatus = "error";
  else
    s.LastStatus = "ok";
  return s;
}

// ---- one sync ----

SyncResult Syncer::doSync() {
  {
    std::lock_guard lock(mu_);
    ++pending_;
  }
  return doSyncClaimed();
}

void Syncer::finishAttemptLocked(std::optional<util::Error> err) {
  lastSync_ = util::Clock::now();
  lastEnd_ = steadyNow_();
  lastErr_ = std::move(err);
  if (--pending_ == 0) idleCv_.notify_all();
}

SyncResult Syncer::doSyncClaimed() {
  std::lock_guard run(runMu_);  // one sync at a time touches the cache and the stacks
  auto fail = [this](const util::Error& err, std::string_view prefix) {
    {
      std::lock_guard lock(mu_);
      finishAttemptLocked(err);
    }
    SyncResult r;
    r.Message = fmt::format("{}{}", prefix, err.text());
    return r;
  };

  try {
    if (auto st = gitCloneOrPull(); !st) return fail(st.error(), "Git hiba: ");

    auto copied = copyTemplates();
    if (!copied) {
      if (catalogSynced_) catalogSynced_();
      return fail(copied.error(), "Másolási hiba: ");
    }
    auto& [newApps, updated] = *copied;

    if (!newApps.empty() || !updated.empty()) {
      try {
        util::Status st = rescanFn_ ? rescanFn_() : util::Status{};
        if (!st) logger_.Printf("[SYNC] Rescan after sync failed: {}", st.error().text());
      } catch (const std::exception& e) {
        logger_.Printf("[SYNC] Rescan after sync failed: {}", e.what());
      }
    } else if (catalogSynced_) {
      catalogSynced_();
    }

    std::vector<std::string> parts;
    if (!newApps.empty()) parts.push_back(fmt::format("új: {}", fmt::join(newApps, ", ")));
    if (!updated.empty()) parts.push_back(fmt::format("frissítve: {}", fmt::join(updated, ", ")));

    SyncResult r;
    r.OK = true;
    r.Message = parts.empty() ? std::string("Sablonok naprakészek — nincs változás")
                              : fmt::format("Sablonok frissítve — {}", fmt::join(parts, "; "));
    r.NewApps = std::move(newApps);
    r.Updated = std::move(updated);
    {
      std::lock_guard lock(mu_);
      finishAttemptLocked(std::nullopt);
    }
    return r;
  } catch (const std::exception& e) {
    return fail(util::Error(e.what()), "Másolási hiba: ");
  }
}

// ---- git ----

std::string Syncer::redact(std::string text) const {
  const std::string& url = cfg_.Git.RepoURL;
  auto user = userPart(url);
  if (!user) return text;
  replaceAll(text, url, RedactURL(url));
  // git may quote the URL in its own form: hide the user part wherever it stands,
  // and a password part of it on its own.
  const std::string userInfo = url.substr(user->first, user->second);
  if (!userInfo.empty()) replaceAll(text, userInfo + "@", "***@");
  if (size_t colon = userInfo.find(':'); colon != std::string::npos && userInfo.size() - colon > 4)
    replaceAll(text, userInfo.substr(colon + 1), "***");
  return text;
}

std::string Syncer::buildRepoURL() const {
  // git gets the URL without its user part: credentials travel through the
  // credential helper (see runGitInDir), so they reach neither the argument
  // vector (readable by every local user) nor the clone's remote configuration.
  const std::string& url = cfg_.Git.RepoURL;
  auto user = userPart(url);
  if (!user) return url;
  std::string out = url;
  out.erase(user->first, user->second + 1);
  return out;
}

std::pair<std::string, std::string> Syncer::credentials() const {
  // "user:token@" in the URL wins over git.username and git.token; a URL that
  // names a user alone keeps the configured pair.
  const std::string& url = cfg_.Git.RepoURL;
  if (auto user = userPart(url)) {
    std::string_view info = std::string_view(url).substr(user->first, user->second);
    if (auto colon = info.find(':'); colon != std::string_view::npos && colon + 1 < info.size())
      return {percentDecode(info.substr(0, colon)), percentDecode(info.substr(colon + 1))};
  }
  return {cfg_.Git.Username, cfg_.Git.Token};
}

util::Status Syncer::gitCloneOrPull() {
  const std::string& branch = cfg_.Git.Branch;
  const std::string& url = cfg_.Git.RepoURL;
  // Both stand where git reads options; a leading dash would turn them into one.
  if (branch.empty() || branch.front() == '-')
    return util::Fail(util::Errorf("invalid branch name {}", util::Quote(branch)));
  if (url.empty() || url.front() == '-')
    return util::Fail(util::Errorf("invalid repository URL {}", util::Quote(RedactURL(url))));
  if (auto [user, token] = credentials(); hasLineBreak(user) || hasLineBreak(token))
    return util::Fail(util::Error("git credentials must not contain line breaks"));

  fs::path parent = fs::path(cacheDir_).parent_path();
  if (!parent.empty()) {
    if (auto st = mkdirAll(parent, 0755); !st) return util::Fail(util::Wrap(st.error(), "creating cache parent dir"));
  }

  struct stat st {};
  std::string gitEntry = (fs::path(cacheDir_) / ".git").string();
  bool missing = ::lstat(gitEntry.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
  if (missing) {
    logger_.Printf("[SYNC] Cloning {} → {}", RedactURL(url), cacheDir_);
    std::error_code ec;
    const bool existed = fs::exists(cacheDir_, ec);
    auto cloned = runGitInDir("", {"clone", "--depth", "1", "--branch", branch, buildRepoURL(), cacheDir_});
    if (!cloned) {
      // A clone killed at the time limit or by Stop leaves a half-made ".git"
      // behind, which later syncs would take for a finished clone and fetch into.
      if (!existed)
        fs::remove_all(cacheDir_, ec);
      else
        fs::remove_all(fs::path(cacheDir_) / ".git", ec);
    }
    return cloned;
  }

  // A clone of depth 1 holds its one branch only: fetching another one never
  // updates "origin/<branch>". A changed branch is cloned afresh beside the cache
  // and swapped in once complete; a failed clone keeps the old cache.
  if (const std::string cached = cacheBranch(); cached != branch) {
    const std::string fresh = cacheDir_ + ".new";
    const std::string old = cacheDir_ + ".old";
    std::error_code ec;
    fs::remove_all(fresh, ec);  // left by an earlier attempt that was cut short
    logger_.Printf("[SYNC] Catalog cache is on branch {}, configured is {}: cloning {} → {}",
                   cached.empty() ? "(unknown)" : cached, branch, RedactURL(url), fresh);
    auto cloned = runGitInDir("", {"clone", "--depth", "1", "--branch", branch, buildRepoURL(), fresh});
    if (!cloned) {
      fs::remove_all(fresh, ec);
      return cloned;
    }
    fs::remove_all(old, ec);
    fs::rename(cacheDir_, old, ec);
    if (ec) {
      const std::string why = ec.message();
      fs::remove_all(fresh, ec);
      return util::Fail(util::Errorf("replacing the catalog cache: {}", why));
    }
    fs::rename(fresh, cacheDir_, ec);
    if (ec) {
      const std::string why = ec.message();
      fs::rename(old, cacheDir_, ec);
      fs::remove_all(fresh, ec);
      return util::Fail(util::Errorf("replacing the catalog cache: {}", why));
    }
    fs::remove_all(old, ec);
    return {};
  }

  // A cache cloned from a URL with credentials in it (by an earlier version)
  // holds them in its remote configuration: replaced by the clean URL.
  if (auto config = util::ReadFile((fs::path(cacheDir_) / ".git" / "config").string());
      config && remoteHasUserPart(*config)) {
    if (auto r = runGitInDir(cacheDir_, {"remote", "set-url", "origin", buildRepoURL()}); !r)
      return util::Fail(util::Wrap(r.error(), "cleaning the cache's remote URL"));
  }

  logger_.Printf("[SYNC] Pulling latest from {} (branch: {})", RedactURL(url), branch);
  if (auto r = runGitInDir(cacheDir_, {"fetch", "--depth", "1", "origin", branch}); !r)
    return util::Fail(util::Wrap(r.error(), "git fetch"));
  if (auto r = runGitInDir(cacheDir_, {"reset", "--hard", "origin/" + branch}); !r)
    return util::Fail(util::Wrap(r.error(), "git reset"));
  return {};
}

std::string Syncer::cacheBranch() const {
  auto head = util::ReadFile((fs::path(cacheDir_) / ".git" / "HEAD").string());
  if (!head) return "";
  constexpr std::string_view kRef = "ref: refs/heads/";
  std::string_view h = *head;
  if (h.substr(0, kRef.size()) != kRef) return "";
  return trimRight(std::string(h.substr(kRef.size())));
}

util::Status Syncer::runGitInDir(const std::string& dir, const std::vector<std::string>& args) {
  // The URL may carry credentials: shown with its user part hidden, given to git as it is.
  const std::string joined = redact(fmt::format("{}", fmt::join(args, " ")));
  logger_.Printf("[SYNC] Running: git {}", joined);

  const auto [username, token] = credentials();
  const bool haveCredentials = !username.empty() && !token.empty();
  const std::optional<std::string> host = httpsHost(cfg_.Git.RepoURL);
  const bool withCredentials = haveCredentials && host.has_value();

  util::Command cmd;
  cmd.program = "git";
  if (withCredentials) {
    // Drop every configured helper, then add ours; "-c" settings are not saved
    // into the clone's configuration.
    cmd.args = {"-c", "credential.helper=", "-c", kCredentialHelper};
  }
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  std::vector<std::string> env = util::Environ();
  env.push_back("GIT_TERMINAL_PROMPT=0");  // a service has nobody to answer a prompt
  if (withCredentials) {
    env.push_back(fmt::format("{}={}", kUserVar, username));
    env.push_back(fmt::format("{}={}", kTokenVar, token));
    env.push_back(fmt::format("{}={}", kHostVar, *host));
  }
  cmd.env = std::move(env);
  cmd.dir = dir;
  cmd.timeout = gitTimeout_;
  cmd.ctx.stop = stop_.get_token();

  util::ProcessResult res = runner_->Run(cmd);
  if (res.ok()) return {};
  // Syncs run one at a time, so nothing else of ours holds a lock in the cache.
  if ((res.timedOut || res.cancelled) && !dir.empty()) removeStaleLocks(fs::path(dir) / ".git");

  std::string cause = res.timedOut    ? fmt::format("timed out after {}", util::FormatDuration(gitTimeout_))
                      : res.cancelled ? std::string("context canceled")
                                      : res.errorText();
  std::string stderrText = redact(trimRight(res.err));
  // git has no way to learn the token other than the helper, but keep it out of
  // messages even if some configuration makes git echo it.
  if (haveCredentials && token.size() >= 4) replaceAll(stderrText, token, "[REDACTED]");
  return util::Fail(util::Errorf("git {}: {}\nstderr: {}", joined, cause, stderrText));
}

// ---- copying ----

util::Result<std::pair<std::vector<std::string>, std::vector<std::string>>> Syncer::copyTemplates() {
  const fs::path templatesDir = fs::path(cacheDir_) / "templates";
  std::vector<std::string> names;
  {
    std::error_code ec;
    fs::directory_iterator it(templatesDir, ec);
    if (ec)
      return util::Fail(util::Errorf("reading templates dir: open {}: {}", templatesDir.string(),
                                     util::SystemError(ec.value()).text()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code tec;
      // Entries are judged by themselves: a symbolic link is not a template.
      if (it->symlink_status(tec).type() == fs::file_type::directory)
        names.push_back(it->path().filename().string());
    }
    if (ec)
      return util::Fail(util::Errorf("reading templates dir: readdirent {}: {}", templatesDir.string(),
                                     util::SystemError(ec.value()).text()));
  }
  std::sort(names.begin(), names.end());

  std::vector<std::string> newApps, updated;
  for (const std::string& app : names) {
    const fs::path target = fs::path(cfg_.Paths.StacksDir) / app;
    struct stat st {};
    const bool isNew = ::stat(target.c_str(), &st) != 0 && errno == ENOENT;
    if (isNew) {
      if (auto made = mkdirAll(target, 0755); !made) {
        logger_.Printf("[SYNC] Failed to create stack dir {}: {}", target.string(), made.error().text());
        continue;
      }
    }

    bool changed = false;
    for (const char* file : {kComposeFile, kMetadataFile}) {
      const fs::path src = templatesDir / app / file;
      if (::lstat(src.c_str(), &st) != 0 && errno == ENOENT) continue;
      auto wrote = copyIfChanged(src.string(), (target / file).string());
      if (!wrote) {
        logger_.Printf("[SYNC] Failed to copy {}/{}: {}", app, file, wrote.error().text());
        continue;
      }
      if (*wrote) {
        logger_.Printf("[SYNC] Updated {}/{}", app, file);
        changed = true;
      }
    }

    if (isNew)
      newApps.push_back(app);
    else if (changed)
      updated.push_back(app);
  }
  return std::make_pair(std::move(newApps), std::move(updated));
}

util::Result<bool> Syncer::copyIfChanged(const std::string& src, const std::string& dst) {
  // Only regular files are copied: a symbolic link in the catalog must not pull a
  // file of this host into a stack directory.
  struct stat st {};
  if (::lstat(src.c_str(), &st) != 0)
    return util::Fail(util::Errorf("reading {}: {}", src, util::SystemError(errno).text()));
  if (!S_ISREG(st.st_mode)) return util::Fail(util::Errorf("reading {}: not a regular file", src));

  auto data = util::ReadFile(src);
  if (!data) return util::Fail(util::Wrap(data.error(), "reading {}", src));

  if (auto current = util::ReadFile(dst); current) {
    auto a = sha256(*current), b = sha256(*data);
    if (a && b && *a == *b) return false;
  }

  if (auto w = util::WriteFileAtomic(dst, *data, 0644); !w) return util::Fail(util::Wrap(w.error(), "writing {}", dst));
  return true;
}

}  // namespace norvak::sync
