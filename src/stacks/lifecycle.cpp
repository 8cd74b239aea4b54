// Everyday operations on a registered stack: start, stop, restart, update, logs and
// optional settings.

#include <chrono>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "stacks/manager.h"
#include "util/gofmt.h"
#include "util/elapsed.h"

namespace norvak::stacks {

namespace {

util::Error notFound(const std::string& name) {
  return util::Errorf(util::ErrorKind::NotFound, "stack {} not found", util::Quote(name));
}

util::Error restoring(const std::string& name) {
  return util::Errorf(util::ErrorKind::Conflict, "a restore of {} is in progress", name);
}

}  // namespace

// Marks the stack as being restored for as long as the returned handle, or a copy of it, is alive.
// While the mark stands, lifecycleLock turns start, stop, restart and update away with a Conflict
// error.
std::shared_ptr<void> Manager::MarkRestoring(const std::string& name) {
  {
    util::MutexLock lock(restoringMu_);
    restoring_.insert(name);
  }
  // The pointer itself is null, so callers must keep it, not test it: shared_ptr runs a custom
  // deleter even for a null pointer, and that deleter takes the name out again. It captures this,
  // so the Manager has to outlive the handle. The mutex is free by now because the deleter locks
  // it too.
  return std::shared_ptr<void>(nullptr, [this, name](void*) {
    util::MutexLock lock(restoringMu_);
    restoring_.erase(name);
  });
}

bool Manager::Restoring(const std::string& name) const {
  util::MutexLock lock(restoringMu_);
  return restoring_.count(name) > 0;
}

// Gives the caller the stack's lock, or fails at once during a restore instead of queueing behind
// it. The mutex is handed out through holder, which must outlive the returned lock; callers
// declare holder first so that it is destroyed last.
util::Result<std::unique_lock<std::mutex>> Manager::lifecycleLock(const std::string& name,
                                                                  std::shared_ptr<std::mutex>& holder) {
  if (Restoring(name)) return util::Fail(restoring(name));
  holder = stackLock(name);
  std::unique_lock lock(*holder);
  // A restore that began while we waited has ended by now (it holds the lock
  // throughout), unless it is waiting for this very lock: then it goes after us.
  return lock;
}

// Brings the stack up under its lock, which stays held through the status refresh at the end. A
// failed compose call returns before the refresh; a failed refresh is returned as the error even
// though the stack did start.
util::Status Manager::StartStack(const std::string& name) {
  auto s = GetStack(name);
  if (!s) return util::Fail(notFound(name));
  std::shared_ptr<std::mutex> holder;
  auto lock = lifecycleLock(name, holder);
  if (!lock) return util::Fail(lock.error());
  const std::string dir = s->Dir();
  logger_.Printf("[INFO] Starting stack: {}", name);
  // The clock starts once the lock is held, so time spent waiting for another operation is not
  // part of the logged duration.
  const auto t0 = std::chrono::steady_clock::now();
  // One environment serves both the up and the post-start report, so compose resolves the file the
  // same way in both.
  auto env = stackEnv(dir);
  auto st = composeExecCustomEnv(dir, env, {"up", "-d"});
  if (!st) {
    logger_.Printf("[ERROR] Stack {} start failed after {:.1f}s: {}", name, util::SecondsSince(t0),
                   st.error().text());
    return util::Fail(util::Wrap(st.error(), "starting stack {}", name));
  }
  logger_.Printf("[INFO] Stack {} started successfully (took {:.1f}s)", name, util::SecondsSince(t0));
  logPostStartStatus(name, dir, env);
  return RefreshStatus();
}

util::Status Manager::StopStack(const std::string& name) {
  // Tested before the look-up, so a protected name gets the Protected error even when no such
  // stack is registered. Start, restart and update have no such test.
  if (cfg_.IsProtectedStack(name))
    return util::Fail(util::Errorf(util::ErrorKind::Protected, "stack {} is protected and cannot be stopped",
                                   util::Quote(name)));
  auto s = GetStack(name);
  if (!s) return util::Fail(notFound(name));
  std::shared_ptr<std::mutex> holder;
  auto lock = lifecycleLock(name, holder);
  if (!lock) return util::Fail(lock.error());
  const std::string dir = s->Dir();
  logger_.Printf("[INFO] Stopping stack: {}", name);
  const auto t0 = std::chrono::steady_clock::now();
  auto st = composeExecCustomEnv(dir, std::nullopt, {"down"});
  if (!st) {
    logger_.Printf("[ERROR] Stack {} stop failed after {:.1f}s: {}", name, util::SecondsSince(t0),
                   st.error().text());
    return util::Fail(util::Wrap(st.error(), "stopping stack {}", name));
  }
  logger_.Printf("[INFO] Stack {} stopped successfully (took {:.1f}s)", name, util::SecondsSince(t0));
  return RefreshStatus();
}

// Runs compose restart on the existing containers. Unlike UpdateStack it neither pulls images nor
// runs up.
util::Status Manager::RestartStack(const std::string& name) {
  auto s = GetStack(name);
  if (!s) return util::Fail(notFound(name));
  std::shared_ptr<std::mutex> holder;
  auto lock = lifecycleLock(name, holder);
  if (!lock) return util::Fail(lock.error());
  const std::string dir = s->Dir();
  logger_.Printf("[INFO] Restarting stack: {}", name);
  const auto t0 = std::chrono::steady_clock::now();
  auto st = composeExecCustomEnv(dir, std::nullopt, {"restart"});
  if (!st) {
    logger_.Printf("[ERROR] Stack {} restart failed after {:.1f}s: {}", name, util::SecondsSince(t0),
                   st.error().text());
    return util::Fail(util::Wrap(st.error(), "restarting stack {}", name));
  }
  logger_.Printf("[INFO] Stack {} restarted successfully (took {:.1f}s)", name, util::SecondsSince(t0));
  logPostStartStatus(name, dir, stackEnv(dir));
  return RefreshStatus();
}

// Pulls first and recreates second, so a failed pull returns with the running containers
// untouched. Both steps share t0: a pull of 60 s followed by an up that fails after 5 s is logged
// as 65 s.
util::Status Manager::UpdateStack(const std::string& name) {
  auto s = GetStack(name);
  if (!s) return util::Fail(notFound(name));
  std::shared_ptr<std::mutex> holder;
  auto lock = lifecycleLock(name, holder);
  if (!lock) return util::Fail(lock.error());
  const std::string dir = s->Dir();
  logger_.Printf("[INFO] Updating stack: {}", name);
  const auto t0 = std::chrono::steady_clock::now();
  auto env = stackEnv(dir);
  // Has to come before the pull to see the images as they were on disk beforehand.
  if (isDebug()) checkLocalImages(name, dir);

  auto st = composeExecCustomEnv(dir, env, {"pull"});
  if (!st) {
    logger_.Printf("[ERROR] Stack {} update (pull) failed after {:.1f}s: {}", name,
                   util::SecondsSince(t0), st.error().text());
    return util::Fail(util::Wrap(st.error(), "pulling images for {}", name));
  }
  // With --remove-orphans, compose also removes containers of services that are no longer in the
  // compose file.
  st = composeExecCustomEnv(dir, env, {"up", "-d", "--remove-orphans"});
  if (!st) {
    logger_.Printf("[ERROR] Stack {} update (up) failed after {:.1f}s: {}", name, util::SecondsSince(t0),
                   st.error().text());
    return util::Fail(util::Wrap(st.error(), "recreating {}", name));
  }
  logger_.Printf("[INFO] Stack {} updated successfully (took {:.1f}s)", name, util::SecondsSince(t0));
  logPostStartStatus(name, dir, env);
  // Called with the stack's lock still held and before the refresh, so a callback that waits for
  // the same stack's lock would deadlock. It runs only after both compose steps succeeded.
  if (OnUpdated) OnUpdated(name);
  return RefreshStatus();
}

// Takes no stack lock and does no refresh, so logs can be read while a long update or restore
// holds the stack.
util::Result<std::string> Manager::GetLogs(const std::string& name, int lines) {
  auto s = GetStack(name);
  if (!s) return util::Fail(notFound(name));
  // Zero and negative counts mean the default of 100, and larger requests are cut to 1000: -5
  // becomes 100, 5000 becomes 1000, 250 stays.
  if (lines <= 0) lines = 100;
  if (lines > 1000) lines = 1000;
  logger_.Printf("[DEBUG] Fetching logs for {} (tail {})", name, lines);
  std::string out;
  auto st = composeExecCustomEnv(s->Dir(), std::nullopt,
                                 {"logs", "--tail", std::to_string(lines), "--no-color"}, &out);
  if (!st) {
    logger_.Printf("[WARN] Failed to fetch logs for {}: {}", name, st.error().text());
    return util::Fail(util::Wrap(st.error(), "getting logs for {}", name));
  }
  if (out.empty())
    logger_.Printf("[DEBUG] Logs result for {}: 0 bytes returned (empty)", name);
  else
    logger_.Printf("[DEBUG] Logs result for {}: {} bytes returned", name, out.size());
  return out;
}

// Saves the submitted values that the stack's metadata declares as optional, then runs up again if
// the stack is deployed. The caller may pass the version its form was built from; without one the
// check for a change in between is skipped. Unknown names are dropped with a warning and do not
// fail the request.
util::Result<Manager::OptionalConfigResult> Manager::UpdateOptionalConfig(
    const std::string& name, const std::map<std::string, std::string>& values,
    const std::optional<std::string>& basedOn) {
  auto s = GetStack(name);
  if (!s) return util::Fail(notFound(name));
  std::set<std::string> allowed;
  for (const auto& g : s->Meta.OptionalConfig)
    for (const auto& f : g.Fields) allowed.insert(f.EnvVar);
  if (allowed.empty())
    return util::Fail(
        util::Errorf(util::ErrorKind::InvalidInput, "no optional config fields defined for {}", name));

  const std::string dir = s->Dir();
  OptionalConfigResult result;
  {
    // One read-change-write (and re-up) of this stack's app.yaml at a time; the
    // deploy takes the same lock.
    // The entry as it is now: a deploy or delete this call waited for may have
    // changed whether the stack is deployed, or removed it.
    std::unique_lock<std::mutex> held;
    s = LockStack(name, held);
    if (!s) return util::Fail(notFound(name));

    // Read under the lock, so an operation that takes the same lock cannot change the file between
    // this comparison and the save below.
    result.Version = AppConfigVersion(dir);
    if (basedOn && *basedOn != result.Version) {
      logger_.Printf("[WARN] Optional config of {} changed since the form was made; not saved", name);
      return util::Fail(util::Error(kOptionalConfigChanged, util::ErrorKind::Conflict));
    }
    std::optional<AppConfig> loaded = LoadAppConfig(dir);
    if (!loaded) {
      // Missing: start afresh. A regular file that does not parse still holds the
      // stack's saved values (generated passwords among them): never replace it.
      const std::string path = (std::filesystem::path(dir) / "app.yaml").string();
      std::error_code ec;
      // The error_code overload does not throw. Something other than a regular file, such as a
      // directory, passes this test and is left for SaveAppConfig to report.
      if (std::filesystem::is_regular_file(path, ec))
        return util::Fail(util::Errorf(
            "reading app config: {} exists but does not parse; fix or remove it first", path));
    }
    // Starts from the whole loaded config, so fields this call does not touch, such as locked
    // fields and the deploy time, are written back as they were.
    AppConfig app = loaded.value_or(AppConfig{});
    bool changed = false;
    for (const auto& [key, value] : values) {
      if (!allowed.count(key)) {
        logger_.Printf("[WARN] Ignoring non-optional env var: {}", util::LogSafe(key));
        continue;
      }
      auto it = app.Env.find(key);
      // A name missing from the file is compared with the fallback, so submitting that same value
      // for it counts as no change.
      const std::string current = it == app.Env.end() ? "" : it->second;
      if (value == current) continue;
      app.Env[key] = value;
      // Only the name is logged, as the value may be a password.
      logger_.Printf("[INFO] Updated optional config {} for {}", key, name);
      changed = true;
    }
    // Nothing to write: the caller gets the current version, and the save, the up and the refresh
    // are all skipped.
    if (!changed) return result;

    auto st = SaveAppConfig(dir, app);
    if (!st) return util::Fail(util::Wrap(st.error(), "saving app config"));
    logger_.Printf("[INFO] Saved updated app.yaml for {}", name);
    result.Changed = true;
    result.Version = AppConfigVersion(dir);

    if (s->Deployed) {
      logger_.Printf("[INFO] Restarting {} to apply new optional config", name);
      auto env = stackEnv(dir);
      auto up = composeExecCustomEnv(dir, env, {"up", "-d"});
      // The new values are already on disk here and stay there; the error tells only that the
      // containers were not brought up with them.
      if (!up) return util::Fail(util::Wrap(up.error(), "restart after config update"));
      logPostStartStatus(name, dir, env);
      result.Restarted = true;
    }
  }
  // Runs after the block above has released the stack's lock.
  if (auto st = RefreshStatus(); !st) return util::Fail(st.error());
  return result;
}

}  // namespace norvak::stacks
