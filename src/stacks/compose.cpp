// The compose runner: environment, program form, logging and the two reports
// around starts.

#include <chrono>
#include <condition_variable>
#include <filesystem>

#include <fmt/format.h>

#include "stacks/manager.h"
#include "engine/engine.h"
#include "util/fs.h"
#include "util/strings.h"
#include "util/elapsed.h"

namespace norvak::stacks {

namespace {

// Runs compose commands for a stack directory and logs how they went. Both exec methods end in
// composeExecCustomEnv, which hands the command to runner_ between two markAction calls. After a
// start, a background task waits, then asks for the container list through that same path.
// tasksMu_ guards tasks_, stopped_ and interruptTimer_, while interrupt_ is the stop source that
// running commands listen to. Stop ends the background tasks before it requests interrupt_;
// InterruptAfter requests it once a grace period has passed.
constexpr size_t kExcerptBytes = 500;

// The captured output trimmed, cut to its first 500 bytes plus "..." when longer.
std::string excerpt(const std::string& s) {
  std::string t(util::TrimSpace(s));
  if (t.size() > kExcerptBytes) t = t.substr(0, kExcerptBytes) + "...";
  return t;
}

// The last 500 bytes of the trimmed output when it is longer than the excerpt
// (where compose states the cause after a traceback), else "".
std::string excerptEnd(const std::string& s) {
  // For 700 trimmed bytes this gives bytes 200 to 699 while excerpt gives 0 to 499, so the two log
  // lines overlap by 300 bytes.
  std::string_view t = util::TrimSpace(s);
  if (t.size() <= kExcerptBytes) return "";
  return std::string(t.substr(t.size() - kExcerptBytes));
}

// The result has at least one element: "" gives one empty string, and "a\n" gives "a" and "".
// isPsTable and the row count in postStartTask rely on callers trimming first.
std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    auto nl = s.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

// Whether compose answered "ps --format table ..." with the table: its first line
// is the heading NAME IMAGE STATE STATUS (columns padded with blanks or tabs).
// docker-compose v1 does not know --format and prints its usage instead (exit 0).
bool isPsTable(const std::vector<std::string>& lines) {
  if (lines.empty()) return false;
  std::vector<std::string> words;
  std::string_view rest = lines[0];
  while (true) {
    rest = util::TrimSpace(rest);
    if (rest.empty()) break;
    size_t end = rest.find_first_of(" \t");
    words.emplace_back(rest.substr(0, end));
    // With no blank left, end is npos and the substr above has already taken the whole last word.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return words == std::vector<std::string>{"NAME", "IMAGE", "STATE", "STATUS"};
}

// Only a to z disqualify a name; digits, underscores and the empty name pass.
bool isUpperName(const std::string& name) {
  for (char c : name)
    if (c >= 'a' && c <= 'z') return false;
  return true;
}

}  // namespace

// Entries are appended, not merged, so a name can occur twice. Here the app's own values come
// after DOMAIN and HDD_PATH; composeExecWithEnv puts DOMAIN last instead.
std::vector<std::string> Manager::stackEnv(const std::string& dir) const {
  std::vector<std::string> env = util::Environ();
  env.push_back("DOMAIN=" + cfg_.Customer.Domain);
  // Compose files name the HDD as ${HDD_PATH}; the deletion reads them the same way.
  if (!cfg_.Paths.HDDPath.empty()) env.push_back("HDD_PATH=" + cfg_.Paths.HDDPath);
  // When the app config can't be loaded, the run goes ahead without its values and nothing is
  // logged here.
  if (auto app = LoadAppConfig(dir))
    for (const auto& [k, v] : app->Env) env.push_back(k + "=" + v);
  return env;
}

// Uses the caller's values in place of the stored app config, which is not read on this path.
util::Status Manager::composeExecWithEnv(const std::string& dir,
                                         const std::map<std::string, std::string>& values,
                                         const std::vector<std::string>& args, std::string* out,
                                         const util::Context& ctx) {
  std::vector<std::string> env = util::Environ();
  if (!cfg_.Paths.HDDPath.empty()) env.push_back("HDD_PATH=" + cfg_.Paths.HDDPath);
  for (const auto& [k, v] : values) env.push_back(k + "=" + v);
  env.push_back("DOMAIN=" + cfg_.Customer.Domain);  // the configured domain always wins here
  return composeExecCustomEnv(dir, env, args, out, ctx);
}

// Without env the stack's own environment is built; an empty vector counts as given and is used as
// it is. out and errOut may be null. A failed run returns an error that holds the exit code and
// the stderr excerpt.
util::Status Manager::composeExecCustomEnv(const std::string& dir,
                                           const std::optional<std::vector<std::string>>& env,
                                           const std::vector<std::string>& args, std::string* out,
                                           const util::Context& ctx, std::string* errOut) {
  util::Command cmd = engine::ComposeCommand(composeCmd_, args);
  cmd.dir = dir;
  cmd.env = env ? *env : stackEnv(dir);
  // Stopped by the caller's context or by the shutdown, whichever comes first.
  std::stop_source merged;
  // If either token is already stopped, its callback runs right here, so the command starts with a
  // stopped token. merged must be declared before both callbacks, because they refer to it until
  // they are destroyed.
  std::stop_callback byCaller(ctx.stop, [&merged] { merged.request_stop(); });
  std::stop_callback byShutdown(interrupt_.get_token(), [&merged] { merged.request_stop(); });
  cmd.ctx = ctx;
  cmd.ctx.stop = merged.get_token();

  if (isDebug()) {
    std::vector<std::string> listed;
    int others = 0;
    // Only names reach the log, not values. An entry such as PATH=/bin is listed as PATH, while
    // _X=1 or http_proxy=y only raises the count.
    for (const auto& entry : *cmd.env) {
      auto eq = entry.find('=');
      if (eq == std::string::npos) continue;
      std::string name = entry.substr(0, eq);
      if (isUpperName(name) && !(name.size() > 0 && name[0] == '_'))
        listed.push_back(std::move(name));
      else
        ++others;
    }
    if (!listed.empty())
      logger_.Printf("[DEBUG] Env vars for compose: [{}] ({} app + {} system)",
                     fmt::join(listed, ", "), listed.size(), others);
  }

  const std::string joined = fmt::format("{}", fmt::join(args, " "));
  logger_.Printf("[DEBUG] Running: {} {} (in {})", composeCmd_, joined, dir);
  const auto t0 = std::chrono::steady_clock::now();
  markAction(dir, args, true, false);
  util::ProcessResult r = runner_->Run(cmd);
  markAction(dir, args, false, r.ok());
  const double took = util::SecondsSince(t0);
  // Filled before the result is checked, so the caller also gets the output of a failed run.
  if (out) *out = r.out;
  if (errOut) *errOut = r.err;

  if (!r.ok()) {
    const int code = r.exitCode();
    const std::string outEx = excerpt(r.out);
    const std::string errEx = excerpt(r.err);
    logger_.Printf("[ERROR] Command failed: {} {} (in {}) \xE2\x80\x94 exit code {} (took {:.1f}s)",
                   composeCmd_, joined, dir, code, took);
    if (!outEx.empty()) logger_.Printf("[ERROR] stdout: {}", outEx);
    if (!errEx.empty()) logger_.Printf("[ERROR] stderr: {}", errEx);
    if (std::string end = excerptEnd(r.err); !end.empty()) logger_.Printf("[ERROR] stderr (end): {}", end);
    // A run killed at its limit says so: its exit code (-1) and output tell nothing.
    if (r.started && r.timedOut && r.limit)
      return util::Fail(util::Errorf("exit code {} ({})\nstderr: {}", code, r.failureText(), errEx));
    return util::Fail(util::Errorf("exit code {}\nstderr: {}", code, errEx));
  }
  logger_.Printf("[DEBUG] Command completed: {} {} (took {:.1f}s)", composeCmd_, joined, took);
  return {};
}

// Returns without waiting for the report. Checking stopped_ under the lock means no task can join
// the list after Stop has taken it, which matters because the thread uses this.
void Manager::logPostStartStatus(const std::string& name, const std::string& dir,
                                 const std::optional<std::vector<std::string>>& env) {
  std::lock_guard lock(tasksMu_);
  if (stopped_) return;
  // Forget the tasks that have ended (their threads are finished, so join is quick).
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  // The flag is shared because the thread starts before its Task is in the list, and both sides
  // need it.
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{
      std::jthread([this, name, dir, env, done](std::stop_token stop) {
        postStartTask(stop, name, dir, env);
        done->store(true);
      }),
      done});
}

void Manager::postStartTask(std::stop_token stop, std::string name, std::string dir,
                            std::optional<std::vector<std::string>> env) {
  {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // Nothing notifies cv and the predicate stays false, so the wait ends only when the delay is
    // over or stop is requested.
    cv.wait_for(lock, stop, kPostStartDelay, [] { return false; });
  }
  if (stop.stop_requested()) return;

  std::string out;
  auto st = composeExecCustomEnv(dir, env, {"ps", "-a", "--format", engine::kComposePsFormat}, &out,
                                 util::Context{stop, std::nullopt});
  if (stop.stop_requested()) return;  // shutting down: the run was cut short
  if (!st) {
    logger_.Printf("[WARN] Post-start status check failed for {}: {}", name, st.error().text());
    return;
  }
  // Trimming drops the final newline, which would otherwise count as a row. Empty output becomes
  // one empty line, fails isPsTable and so leads to the engine's listing.
  auto lines = splitLines(std::string(util::TrimSpace(out)));
  if (!isPsTable(lines)) {
    // Not the table (docker-compose v1): the engine's own listing of the project's
    // containers, which both compose forms label, gives the same report.
    auto rows = engine::ListProjectContainers(*runner_, name, util::Context{stop, std::nullopt});
    if (stop.stop_requested()) return;
    if (!rows) {
      logger_.Printf("[WARN] Post-start status check failed for {}: {}", name, rows.error().text());
      return;
    }
    // A heading of its own gives this list the same shape as the table, so fewer than two lines
    // means no containers on both paths.
    lines = {"NAME\tIMAGE\tSTATE\tSTATUS"};
    for (const auto& row : *rows)
      lines.push_back(fmt::format("{}\t{}\t{}\t{}", row.Name, row.Image, row.State, row.Status));
  }
  if (lines.size() < 2) {
    logger_.Printf("[WARN] Post-start status for {}: no containers found", name);
    return;
  }
  logger_.Printf("[INFO] Stack {} post-start status:", name);
  for (size_t i = 1; i < lines.size(); ++i) logger_.Printf("[INFO]   {}", lines[i]);
}

void Manager::Stop() {
  std::list<Task> tasks;
  std::jthread timer;
  {
    std::lock_guard lock(tasksMu_);
    stopped_ = true;
    // The list is taken under the lock but joined outside it, so other callers are not blocked
    // meanwhile. A second Stop finds nothing left to join.
    tasks.swap(tasks_);
    timer = std::move(interruptTimer_);
  }
  // All tasks are told to stop before the first join, so they wind down side by side.
  for (auto& t : tasks) t.thread.request_stop();
  for (auto& t : tasks)
    if (t.thread.joinable()) t.thread.join();
  // Must come before the timer is stopped: the woken timer thread also requests interrupt_, gets
  // false because it is already requested, and so logs nothing.
  interrupt_.request_stop();
  if (timer.joinable()) {
    timer.request_stop();
    timer.join();
  }
}

void Manager::InterruptAfter(std::chrono::milliseconds grace) {
  std::lock_guard lock(tasksMu_);
  // Only one timer is kept: a repeated call neither shortens nor extends the grace period.
  if (interruptTimer_.joinable() || interrupt_.stop_requested()) return;
  interruptTimer_ = std::jthread([this, grace](std::stop_token stop) {
    {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lk(m);
      cv.wait_for(lk, stop, grace, [] { return false; });
    }
    // request_stop returns true only to the first requester, so the line is logged only if the
    // timer itself caused the stop.
    if (interrupt_.request_stop()) {
      logger_.Line("[INFO] Stopping the compose commands still running for shutdown");
    }
  });
}

// Only reports; nothing is pulled here and no result is returned. The compose file is scanned line
// by line, not parsed as YAML.
void Manager::checkLocalImages(const std::string& name, const std::string& dir) {
  namespace fs = std::filesystem;
  auto text = util::ReadFile((fs::path(dir) / "docker-compose.yml").string());
  // The .yaml name is tried only when .yml can't be read, and the error logged is the one for
  // .yaml.
  if (!text) {
    text = util::ReadFile((fs::path(dir) / "docker-compose.yaml").string());
    if (!text) {
      logger_.Printf("[DEBUG] Could not read compose file for image check: {}", text.error().text());
      return;
    }
  }
  std::vector<std::string> images;
  for (const auto& raw : splitLines(*text)) {
    std::string line(util::TrimSpace(raw));
    // The key must open the trimmed line, so a commented-out image is skipped.
    if (line.rfind("image:", 0) != 0) continue;
    std::string img(util::TrimSpace(line.substr(6)));
    size_t b = img.find_first_not_of("\"'");
    if (b == std::string::npos) continue;
    size_t e = img.find_last_not_of("\"'");
    // For "nginx:1.27" in double quotes, b is 1 and e is 10, which leaves the ten characters
    // between them. A value of quotes alone was skipped above.
    img = img.substr(b, e - b + 1);
    // A reference with ${ depends on the environment given to compose, so the name is not known
    // here.
    if (img.empty() || img.find("${") != std::string::npos) continue;
    images.push_back(img);
  }
  if (images.empty()) {
    logger_.Printf("[DEBUG] No static image references found in {} compose file", name);
    return;
  }
  logger_.Printf("[INFO] Deploying stack {} \xE2\x80\x94 checking {} images...", name, images.size());
  for (const auto& img : images) {
    if (engine::ImagePresent(*runner_, img))
      logger_.Printf("[DEBUG]   {} \xE2\x80\x94 found locally", img);
    else
      logger_.Printf("[DEBUG]   {} \xE2\x80\x94 not found locally, will pull", img);
  }
}

}  // namespace norvak::stacks
