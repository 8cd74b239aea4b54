/*
 * Runs the nightly unattended stack updates as a resumable state machine and turns its state into
 * JSON. Tick opens a run for the night, takes stacks off the front of Pending one at a time and
 * appends each outcome to Results; finish closes the run and sends the report. The run and the map
 * of failed versions are written to the state file after each change, and the constructor loads
 * them, so a restart continues the same night instead of repeating it. tickMu_ keeps ticks apart
 * for their whole length, while mu_ is released around an update so that Status can answer
 * meanwhile.
 */
#include "updates/auto_update.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <absl/time/civil_time.h>
#include <absl/time/time.h>
#include <fmt/format.h>

#include "scheduler/scheduler.h"
#include "util/fs.h"
#include "util/rfc3339.h"
#include "util/zone.h"

namespace norvak::updates {

namespace {

// These texts become the Reason of a result, so they reach the state file, the status JSON and the
// report body.
constexpr const char* kWindowClosed = "the update window closed";
constexpr const char* kFailedBefore = "the update to this version failed before";
constexpr const char* kNoLongerAvailable = "no update available any more";

// A missing, non-string or unparseable stamp gives the zero time, which for a run's "ended" means
// the run is still open. The contains check has to come first: operator[] on a const json must not
// be given an absent key.
util::TimePoint readStamp(const nlohmann::json& j, const char* key) {
  if (!j.contains(key) || !j[key].is_string()) return {};
  auto t = util::ParseRFC3339(j[key].get<std::string>());
  return t ? *t : util::TimePoint{};
}

std::string readText(const nlohmann::json& j, const char* key) {
  return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

// Every window and night decision goes through this conversion, so they all follow the
// controller's time zone and not the host's.
absl::CivilMinute civilOf(util::TimePoint t) {
  return absl::ToCivilMinute(absl::FromChrono(t), util::ControllerZone());
}

int minuteOfDay(const absl::CivilMinute& m) { return m.hour() * 60 + m.minute(); }

}  // namespace

// Skipped stacks do not count against the night, and a run without results is a success.
bool AutoUpdateRun::Success() const {
  return std::none_of(Results.begin(), Results.end(), [](const auto& r) { return r.Outcome == kOutcomeFailed; });
}

AutoUpdater::AutoUpdater(const config::Config& cfg, util::Logger& logger, AutoUpdaterOptions opts)
    : cfg_(cfg), logger_(logger), opts_(std::move(opts)) {
  // Must come before startedAt_ is set below, which already calls the clock.
  if (!opts_.now) opts_.now = [] { return std::chrono::system_clock::now(); };
  // Load validated the window; a Config made in code without one gets the default.
  auto w = config::ParseUpdateWindow(cfg_.Stacks.UpdateWindow);
  window_ = w ? *w : *config::ParseUpdateWindow("03:00-05:00");
  // backupDone compares due times with this moment, so it is taken from the same clock that Tick
  // uses.
  startedAt_ = opts_.now();
  if (opts_.stateFile.empty()) return;
  std::error_code ec;
  if (!std::filesystem::exists(opts_.stateFile, ec)) return;
  auto text = util::ReadFile(opts_.stateFile);
  util::MutexLock lock(mu_);
  if (!text) {
    logger_.Printf("[WARN] Reading {}: {}", opts_.stateFile, text.error().text());
  } else if (auto st = decodeState(*text, run_, notRetried_); !st) {
    logger_.Printf("[WARN] Reading {}: {}", opts_.stateFile, st.error().text());
  }
}

// The returned day is the identity of a run: Tick compares it with run_->Night to allow one run a
// night. With a 23:30-01:00 window, 00:15 on 3 January is minute 15, below the end minute 60, so
// the night is "2027-01-02".
std::string AutoUpdater::nightOf(util::TimePoint now) const {
  const absl::CivilMinute m = civilOf(now);
  absl::CivilDay day(m);
  // A window across midnight opened the day before for the minutes after midnight.
  if (window_.endMinute < window_.startMinute && minuteOfDay(m) < window_.endMinute) day -= 1;
  return absl::FormatCivilTime(day);
}

// Minutes since midnight are turned back into the zero-padded text the scheduler takes: 180
// becomes "03:00".
util::TimePoint AutoUpdater::nextWindow(util::TimePoint now) const {
  const std::string start = fmt::format("{:02d}:{:02d}", window_.startMinute / 60, window_.startMinute % 60);
  return scheduler::nextDailyRun(start, now);
}

// The night's backup run has ended: none is running, and the night's run (the last
// occurrence of backup.restic_schedule before the window's end, so one due inside
// the window is waited for) ended after it fell due. A run that fell due before
// this process started is not waited for.
bool AutoUpdater::backupDone(util::TimePoint now) const {
  if (!opts_.backup) return true;
  const BackupGate g = opts_.backup();
  if (g.Running) return false;
  const absl::TimeZone zone = util::ControllerZone();
  absl::CivilDay day;
  // nightOf produced this text with FormatCivilTime, so it parses back to the same day.
  absl::ParseCivilTime(nightOf(now), &day);
  // The night is named after its opening day, but a window across midnight closes on the following
  // day.
  if (window_.endMinute < window_.startMinute) day += 1;
  const util::TimePoint windowEnd = absl::ToChronoTime(
      absl::FromCivil(absl::CivilMinute(day.year(), day.month(), day.day(), window_.endMinute / 60,
                                        window_.endMinute % 60),
                      zone));
  // Searching from 24 hours before the window's end finds the run that belongs to this night. With
  // a 03:00-05:00 window and a 04:30 schedule, the search at 03:10 on 3 January starts at 05:00 on
  // the 2nd and gives 04:30 on the 3rd; a backup that ended at 04:40 on the 2nd is older, so the
  // updates wait.
  util::TimePoint due = scheduler::nextDailyRun(cfg_.Backup.ResticSchedule, windowEnd - std::chrono::hours(24));
  // A backup due exactly at the window's end could never be waited for inside the window, so the
  // one a day earlier counts instead.
  if (due >= windowEnd) due -= std::chrono::hours(24);
  if (due < startedAt_) return true;
  return g.LastEnded >= due;
}

void AutoUpdater::Tick(const util::Context& ctx) {
  util::MutexLock tick(tickMu_);
  if (!cfg_.Stacks.AutoUpdateAll && cfg_.Stacks.AutoUpdate.empty()) return;
  util::TimePoint now = opts_.now();
  bool inWindow = window_.Contains(minuteOfDay(civilOf(now)));
  {
    util::MutexLock lock(mu_);
    // A run loaded from the state file with a zero Ended counts as open too, and is continued or
    // closed like one started by this process.
    const bool open = run_ && util::IsZeroTime(run_->Ended);
    // The night is compared as well because a run left open by a stopped process may be found
    // inside a later night's window. It is closed first; the new night's run can start at the next
    // tick.
    if (open && (!inWindow || run_->Night != nightOf(now))) {
      // finish locks mu_ itself, so it has to be released here.
      lock.unlock();
      finish(now, kWindowClosed);
      return;
    }
    if (!open) {
      if (!inWindow) return;
      const std::string night = nightOf(now);
      if (run_ && run_->Night == night) return;  // once a night
      const bool busy = (opts_.restoring && opts_.restoring());
      if (busy || !backupDone(now)) {
        // Ticks repeat while the wait lasts; remembering the night keeps this to one log line.
        // Only the first cause seen is logged.
        if (waitedNight_ != night) {
          waitedNight_ = night;
          logger_.Printf("[UPDATE] Unattended updates wait for the night's {} to end",
                         busy ? "restore" : "backup run");
        }
        return;
      }
      AutoUpdateRun run;
      run.Night = night;
      run.Started = now;
      // The list is fixed here for the whole night: a stack whose update turns up later waits for
      // another night. An empty list still makes a run, which the loop below ends at once with a
      // report of zeros.
      for (const auto& c : opts_.candidates())
        // Protected stacks are never updated unattended (the API refuses them too).
        if (cfg_.Stacks.AutoUpdates(c.Stack) && !cfg_.IsProtectedStack(c.Stack) && c.Available())
          run.Pending.push_back(c.Stack);
      // Sorting makes the order independent of the order in which the check lists the stacks.
      std::sort(run.Pending.begin(), run.Pending.end());
      logger_.Printf("[UPDATE] Unattended updates of {}: {} stacks with an update", night, run.Pending.size());
      run_ = std::move(run);
      // Saved before the first update, so a restart from here on finds the night already begun.
      saveLocked();
    }
  }
  for (;;) {
    // Returning here leaves the run open with its Pending list saved, so a later tick can take it
    // up again.
    if (ctx.Done()) return;
    // The clock is read anew for each stack because an update can take long: one begun at 04:50
    // that ends at 05:00 leaves the remaining stacks skipped.
    now = opts_.now();
    inWindow = window_.Contains(minuteOfDay(civilOf(now)));
    std::string stack;
    {
      util::MutexLock lock(mu_);
      if (!inWindow || run_->Night != nightOf(now) || run_->Pending.empty()) {
        // An empty list wins over a closed window: when nothing is left, no stack is marked as
        // skipped and the reason is not used.
        const char* why = run_->Pending.empty() ? "" : kWindowClosed;
        lock.unlock();
        finish(now, why);
        return;
      }
      // Only copied, not removed: the stack stays at the front until its result is stored, so if
      // the process dies during the update, the stack is still pending after a restart.
      stack = run_->Pending.front();
    }
    // Never during a backup or a restore: the rest waits for the next tick.
    if ((opts_.backup && opts_.backup().Running) || (opts_.restoring && opts_.restoring())) return;
    // The check's results are fetched again, since they may have changed since the list was made,
    // for instance after waiting for a backup. The version judged and recorded is the one offered
    // now.
    std::optional<StackUpdate> plan;
    for (auto& c : opts_.candidates())
      if (c.Stack == stack) plan = std::move(c);
    AutoUpdateResult res;
    res.Stack = stack;
    res.Started = now;
    if (plan) {
      res.Key = plan->Key();
      for (const auto& s : plan->Services)
        if (s.Available()) res.Changes.push_back(s);
    }
    bool skip = false;
    {
      util::MutexLock lock(mu_);
      if (!plan || !plan->Available()) {
        res.Outcome = kOutcomeSkipped;
        res.Reason = kNoLongerAvailable;
        // The mark holds for one exact key. If "app=sha256:a2" failed, a later "app=sha256:a3"
        // differs and is tried.
        skip = true;
      } else if (auto it = notRetried_.find(stack); it != notRetried_.end() && it->second == res.Key) {
        res.Outcome = kOutcomeSkipped;
        res.Reason = kFailedBefore;
        skip = true;
        logger_.Printf("[UPDATE] Unattended update of {} skipped: {}", stack, kFailedBefore);
      }
    }
    if (!skip) {
      logger_.Printf("[UPDATE] Unattended update of {} started", stack);
      // Called without mu_, but still under tickMu_, so no second tick can start another update
      // meanwhile.
      util::Status st = opts_.update(stack);
      res.Ended = opts_.now();
      if (st) {
        res.Outcome = kOutcomeUpdated;
        logger_.Printf("[UPDATE] Unattended update of {} done", stack);
      } else {
        res.Outcome = kOutcomeFailed;
        res.Reason = st.error().text();
        logger_.Printf("[UPDATE] Unattended update of {} failed: {}", stack, res.Reason);
      }
    } else {
      res.Ended = res.Started;
    }
    util::MutexLock lock(mu_);
    // A failure replaces any older mark of the stack and a success removes it. A skipped stack
    // leaves the map alone, so the mark lasts over further nights.
    if (res.Outcome == kOutcomeFailed) notRetried_[stack] = res.Key;
    else if (res.Outcome == kOutcomeUpdated) notRetried_.erase(stack);
    // The front is still this stack: only Tick and finish change Pending, and tickMu_ is held.
    // Removal and result are saved together, so the file never shows the stack in both lists.
    run_->Pending.erase(run_->Pending.begin());
    run_->Results.push_back(std::move(res));
    saveLocked();
  }
}

void AutoUpdater::finish(util::TimePoint now, const std::string& skipReason) {
  std::string suffix, body;
  {
    util::MutexLock lock(mu_);
    finishLocked(now, skipReason, suffix, body);
  }
  // The ended run is already saved at this point, so a restart does not send the report a second
  // time.
  if (opts_.report) opts_.report(suffix, body);
}

void AutoUpdater::finishLocked(util::TimePoint now, const std::string& skipReason, std::string& suffix,
                               std::string& body) {
  for (const auto& stack : run_->Pending) {
    // Key and Changes stay empty, because these stacks were never matched with a version.
    AutoUpdateResult r;
    r.Stack = stack;
    r.Outcome = kOutcomeSkipped;
    r.Reason = skipReason;
    r.Started = r.Ended = now;
    run_->Results.push_back(std::move(r));
  }
  if (!run_->Pending.empty())
    logger_.Printf("[UPDATE] Unattended updates: {} stacks not started, {}", run_->Pending.size(), skipReason);
  run_->Pending.clear();
  // Setting Ended is what closes the run; with Night kept, it also blocks another run in the same
  // night.
  run_->Ended = now;
  saveLocked();
  int updated = 0, failed = 0, skipped = 0;
  std::string lines;
  for (const auto& r : run_->Results) {
    if (r.Outcome == kOutcomeUpdated) ++updated;
    else if (r.Outcome == kOutcomeFailed) ++failed;
    else ++skipped;
    // Gives lines such as "beta: skipped (the update window closed)"; an updated stack has no
    // reason and so no brackets.
    lines += fmt::format("{}: {}{}\n", r.Stack, r.Outcome, r.Reason.empty() ? "" : " (" + r.Reason + ")");
  }
  const std::string summary = fmt::format("Unattended updates of {}: {} updated, {} failed, {} skipped", run_->Night,
                                          updated, failed, skipped);
  logger_.Printf("[UPDATE] {}", summary);
  suffix = failed ? "/fail" : "";
  body = summary + "\n" + lines;
}

void AutoUpdater::saveLocked() const {
  if (opts_.stateFile.empty()) return;
  // A failed write is only logged. The state in memory stays in force, and the next save writes it
  // in full again.
  if (auto st = util::WriteFileAtomic(opts_.stateFile, encodeState(run_, notRetried_), 0600); !st)
    logger_.Printf("[WARN] Saving {}: {}", opts_.stateFile, st.error().text());
}

AutoUpdateStatus AutoUpdater::Status() const {
  AutoUpdateStatus st;
  st.Enabled = cfg_.Stacks.AutoUpdateAll || !cfg_.Stacks.AutoUpdate.empty();
  st.Window = cfg_.Stacks.UpdateWindow;
  st.All = cfg_.Stacks.AutoUpdateAll;
  st.Stacks = cfg_.Stacks.AutoUpdate;
  st.NextWindow = nextWindow(opts_.now());
  // Run, running flag and marks are copied under one lock, so they describe the same moment even
  // while a tick is working.
  util::MutexLock lock(mu_);
  st.LastRun = run_;
  st.Running = run_ && util::IsZeroTime(run_->Ended);
  st.NotRetried = notRetried_;
  return st;
}

// ---- JSON ----

namespace {

util::OrderedJson serviceJSON(const ServiceUpdate& s) {
  util::OrderedJson o = util::OrderedJson::object();
  o["service"] = s.Service;
  o["image"] = s.Image;
  o["current"] = s.Current;
  o["latest"] = s.Latest;
  return o;
}

// Serves both the state file (local false) and the status answer (local true). decodeState reads
// these keys back, so a renamed key must change there too; "success" is derived and is not read
// back.
util::OrderedJson runJSON(const AutoUpdateRun& run, bool local) {
  auto when = [local](util::TimePoint t) {
    // A zero time keeps the plain format in either case and is not shifted into the local zone.
    return local && !util::IsZeroTime(t) ? util::FormatRFC3339NanoLocal(t) : util::FormatRFC3339Nano(t);
  };
  util::OrderedJson o = util::OrderedJson::object();
  o["night"] = run.Night;
  o["started"] = when(run.Started);
  o["ended"] = when(run.Ended);
  o["success"] = run.Success();
  util::OrderedJson results = util::OrderedJson::array();
  for (const auto& r : run.Results) {
    util::OrderedJson x = util::OrderedJson::object();
    x["stack"] = r.Stack;
    x["outcome"] = r.Outcome;
    if (!r.Reason.empty()) x["reason"] = r.Reason;
    x["version"] = r.Key;
    util::OrderedJson changes = util::OrderedJson::array();
    for (const auto& c : r.Changes) changes.push_back(serviceJSON(c));
    x["changes"] = std::move(changes);
    x["started"] = when(r.Started);
    x["ended"] = when(r.Ended);
    results.push_back(std::move(x));
  }
  o["results"] = std::move(results);
  o["pending"] = run.Pending;
  return o;
}

}  // namespace

util::OrderedJson StatusJSON(const AutoUpdateStatus& st, util::TimePoint lastCheck,
                             const std::map<std::string, StackUpdate>& checks) {
  auto when = [](util::TimePoint t) {
    return util::IsZeroTime(t) ? util::FormatRFC3339Nano(t) : util::FormatRFC3339NanoLocal(t);
  };
  util::OrderedJson o = util::OrderedJson::object();
  o["enabled"] = st.Enabled;
  o["window"] = st.Window;
  // Clients get either the string "all" or an array of names under the same key.
  if (st.All) o["stacks"] = "all";
  else o["stacks"] = st.Stacks;
  o["next_window"] = when(st.NextWindow);
  o["running"] = st.Running;
  o["last_run"] = st.LastRun ? runJSON(*st.LastRun, true) : util::OrderedJson(nullptr);
  o["last_check"] = when(lastCheck);
  util::OrderedJson available = util::OrderedJson::array();
  for (const auto& [name, c] : checks) {
    if (!c.Available()) continue;
    util::OrderedJson x = util::OrderedJson::object();
    x["stack"] = name;
    x["checked_at"] = when(c.CheckedAt);
    util::OrderedJson services = util::OrderedJson::array();
    for (const auto& s : c.Services)
      if (s.Available()) services.push_back(serviceJSON(s));
    x["services"] = std::move(services);
    // Set only when the version on offer is the one that failed; once a newer one appears the flag
    // is gone, even though the old mark is still in the map.
    if (auto it = st.NotRetried.find(name); it != st.NotRetried.end() && it->second == c.Key())
      x["not_retried"] = true;
    available.push_back(std::move(x));
  }
  o["available"] = std::move(available);
  return o;
}

std::string encodeState(const std::optional<AutoUpdateRun>& run, const std::map<std::string, std::string>& notRetried) {
  util::OrderedJson o = util::OrderedJson::object();
  o["last_run"] = run ? runJSON(*run, false) : util::OrderedJson(nullptr);
  util::OrderedJson nr = util::OrderedJson::object();
  for (const auto& [k, v] : notRetried) nr[k] = v;
  o["not_retried"] = std::move(nr);
  // Reasons carry error text from outside, which may hold invalid UTF-8. With the replace handler
  // such bytes are substituted, where the default handler would throw.
  return o.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

util::Status decodeState(std::string_view text, std::optional<AutoUpdateRun>& run,
                         std::map<std::string, std::string>& notRetried) {
  // With exceptions turned off, bad input, an empty text included, comes back as a discarded
  // value.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return util::Fail(util::Errorf("not a JSON object"));
  // The outputs are touched only once the text is known to be an object; before that, a failure
  // leaves them as they were.
  run.reset();
  notRetried.clear();
  // Read before last_run, so the marks are kept even when the run below is refused.
  if (j.contains("not_retried") && j["not_retried"].is_object())
    for (const auto& [k, v] : j["not_retried"].items())
      if (v.is_string()) notRetried[k] = v.get<std::string>();
  // No run, or null as encodeState writes it, is valid: the call succeeds and run stays empty.
  if (!j.contains("last_run") || !j["last_run"].is_object()) return {};
  const auto& r = j["last_run"];
  AutoUpdateRun out;
  out.Night = readText(r, "night");
  out.Started = readStamp(r, "started");
  out.Ended = readStamp(r, "ended");
  if (r.contains("results") && r["results"].is_array()) {
    for (const auto& x : r["results"]) {
      if (!x.is_object()) continue;
      AutoUpdateResult res;
      res.Stack = readText(x, "stack");
      res.Outcome = readText(x, "outcome");
      res.Reason = readText(x, "reason");
      res.Key = readText(x, "version");
      res.Started = readStamp(x, "started");
      res.Ended = readStamp(x, "ended");
      if (x.contains("changes") && x["changes"].is_array())
        for (const auto& c : x["changes"])
          if (c.is_object())
            res.Changes.push_back(
                ServiceUpdate{readText(c, "service"), readText(c, "image"), readText(c, "current"), readText(c, "latest")});
      out.Results.push_back(std::move(res));
    }
  }
  if (r.contains("pending") && r["pending"].is_array())
    for (const auto& p : r["pending"])
      if (p.is_string()) out.Pending.push_back(p.get<std::string>());
  // Without a night the run could not be matched against nightOf, so it is refused. It was built
  // in a local, so run stays empty and not half filled.
  if (out.Night.empty()) return util::Fail(util::Errorf("last_run has no night"));
  run = std::move(out);
  return {};
}

}  // namespace norvak::updates
