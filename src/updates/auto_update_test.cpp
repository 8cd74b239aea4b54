#include "updates/auto_update.h"

#include <absl/time/civil_time.h>
#include <absl/time/time.h>
#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "util/log.h"
#include "util/zone.h"

namespace norvak::updates {
namespace {

// A Budapest wall-clock time.
util::TimePoint at(int y, int mo, int d, int h, int mi) {
  return absl::ToChronoTime(absl::FromCivil(absl::CivilSecond(y, mo, d, h, mi, 0), util::ControllerZone()));
}

StackUpdate available(const std::string& stack, const std::string& latest) {
  return StackUpdate{stack, {}, {ServiceUpdate{"app", "127.0.0.1:5000/" + stack + ":1", "sha256:old", latest}}};
}

// The night as the updater sees it: a clock the test moves, the check's results,
// the backup runs, and every update and report recorded.
struct Night {
  util::TimePoint now = at(2027, 1, 2, 12, 0);
  std::vector<StackUpdate> candidates;
  BackupGate backup;
  bool backupsOn = true;
  bool restoring = false;
  std::vector<std::string> updated;  // in call order
  std::map<std::string, std::function<util::Status()>> onUpdate;
  std::vector<std::pair<std::string, std::string>> reports;
  std::shared_ptr<util::BufferSink> sink = std::make_shared<util::BufferSink>();
  util::Logger logger{sink, false};
  config::Config cfg;
  std::string stateFile;

  Night() {
    cfg.Stacks.UpdateWindow = "03:00-05:00";
    cfg.Backup.ResticSchedule = "03:00";
    cfg.Stacks.AutoUpdate = {"alpha", "beta"};
  }

  std::unique_ptr<AutoUpdater> make() {
    AutoUpdaterOptions o;
    o.now = [this] { return now; };
    o.update = [this](const std::string& s) -> util::Status {
      updated.push_back(s);
      if (auto it = onUpdate.find(s); it != onUpdate.end()) return it->second();
      return {};
    };
    o.candidates = [this] { return candidates; };
    if (backupsOn) o.backup = [this] { return backup; };
    o.restoring = [this] { return restoring; };
    o.report = [this](const std::string& suffix, const std::string& body) { reports.emplace_back(suffix, body); };
    o.stateFile = stateFile;
    return std::make_unique<AutoUpdater>(cfg, logger, std::move(o));
  }
};

// The night's run begins only once that night's backup run has ended, updates the
// listed stacks with an update (never an unlisted one) one after another, holds
// the rest back while a backup runs, and reports once.
TEST(AutoUpdater, StartsAfterTheNightsBackupAndRunsOncePerNight) {
  Night n;
  n.candidates = {available("alpha", "sha256:a2"), available("beta", "sha256:b2"), available("gamma", "sha256:c2"),
                  StackUpdate{"delta", {}, {ServiceUpdate{"app", "x:1", "sha256:d", "sha256:d"}}}};
  n.cfg.Stacks.AutoUpdate = {"alpha", "beta", "delta"};
  n.backup.LastEnded = at(2027, 1, 2, 3, 20);  // last night's
  auto u = n.make();
  util::Context ctx;

  struct Step {
    util::TimePoint now;
    bool running;
    util::TimePoint lastEnded;
    size_t wantUpdated;
  } steps[] = {
      {at(2027, 1, 3, 2, 59), false, at(2027, 1, 2, 3, 20), 0},  // before the window
      {at(2027, 1, 3, 3, 0), false, at(2027, 1, 2, 3, 20), 0},   // the backup job has not begun
      {at(2027, 1, 3, 3, 1), true, at(2027, 1, 2, 3, 20), 0},    // the backup runs
  };
  for (const auto& s : steps) {
    n.now = s.now;
    n.backup.Running = s.running;
    n.backup.LastEnded = s.lastEnded;
    u->Tick(ctx);
    EXPECT_EQ(n.updated.size(), s.wantUpdated);
    EXPECT_TRUE(n.reports.empty());
  }
  EXPECT_TRUE(n.sink->Contains("[UPDATE] Unattended updates wait for the night's backup run to end"));

  // The backup ended at 03:25; alpha's update coincides with a manual backup
  // starting: beta waits for it.
  n.now = at(2027, 1, 3, 3, 30);
  n.backup = BackupGate{false, at(2027, 1, 3, 3, 25)};
  n.onUpdate["alpha"] = [&n] {
    n.backup.Running = true;
    return util::Status{};
  };
  u->Tick(ctx);
  EXPECT_EQ(n.updated, std::vector<std::string>{"alpha"});
  EXPECT_TRUE(n.reports.empty());
  EXPECT_TRUE(u->Status().Running);

  n.backup.Running = false;
  n.now = at(2027, 1, 3, 3, 40);
  u->Tick(ctx);
  EXPECT_EQ(n.updated, (std::vector<std::string>{"alpha", "beta"}));  // gamma is not listed, delta is current
  ASSERT_EQ(n.reports.size(), 1u);
  EXPECT_EQ(n.reports[0].first, "");
  EXPECT_NE(n.reports[0].second.find("2 updated, 0 failed, 0 skipped"), std::string::npos) << n.reports[0].second;

  // Once a night: later ticks in the same window do nothing.
  n.candidates[0] = available("alpha", "sha256:a3");
  n.now = at(2027, 1, 3, 4, 30);
  u->Tick(ctx);
  EXPECT_EQ(n.updated.size(), 2u);
  EXPECT_EQ(n.reports.size(), 1u);
  auto st = u->Status();
  EXPECT_FALSE(st.Running);
  ASSERT_TRUE(st.LastRun);
  EXPECT_EQ(st.LastRun->Night, "2027-01-03");
  ASSERT_EQ(st.LastRun->Results.size(), 2u);
  EXPECT_EQ(st.LastRun->Results[1].Outcome, kOutcomeUpdated);
  EXPECT_EQ(st.LastRun->Results[1].Key, "app=sha256:b2");

  // The next night runs again.
  n.onUpdate.clear();
  n.now = at(2027, 1, 4, 3, 30);
  n.backup = BackupGate{false, at(2027, 1, 4, 3, 10)};
  u->Tick(ctx);
  EXPECT_EQ(n.updated, (std::vector<std::string>{"alpha", "beta", "alpha", "beta"}));
  EXPECT_EQ(n.reports.size(), 2u);
}

// No stack is started once the window has closed: an update that runs past the end
// leaves the rest skipped, and the run ends with its report. A restore holds the
// night back like a backup does; a protected stack is not even listed.
TEST(AutoUpdater, StopsAtTheWindowsEnd) {
  Night n;
  n.backupsOn = false;
  n.cfg.Stacks.AutoUpdateAll = true;
  n.cfg.Stacks.Protected = {"Delta"};  // never updated unattended
  n.candidates = {available("alpha", "sha256:a2"), available("beta", "sha256:b2"), available("gamma", "sha256:c2"),
                  available("delta", "sha256:d2")};
  n.now = at(2027, 1, 3, 4, 50);
  n.restoring = true;
  auto u = n.make();
  util::Context ctx;
  u->Tick(ctx);
  EXPECT_TRUE(n.updated.empty());

  n.restoring = false;
  n.onUpdate["alpha"] = [&n] {
    n.now = at(2027, 1, 3, 5, 0);  // the update took until the window's end
    return util::Status{};
  };
  u->Tick(ctx);
  EXPECT_EQ(n.updated, std::vector<std::string>{"alpha"});
  ASSERT_EQ(n.reports.size(), 1u);
  EXPECT_NE(n.reports[0].second.find("1 updated, 0 failed, 2 skipped"), std::string::npos);
  EXPECT_NE(n.reports[0].second.find("beta: skipped (the update window closed)"), std::string::npos);
  EXPECT_EQ(n.reports[0].second.find("delta"), std::string::npos);
  auto st = u->Status();
  ASSERT_TRUE(st.LastRun);
  EXPECT_TRUE(st.LastRun->Pending.empty());
  EXPECT_FALSE(st.Running);

  // A run held back past the window's end (a backup until after 05:00) ends at
  // the next tick without starting anything.
  Night late;
  late.candidates = {available("alpha", "sha256:a2"), available("beta", "sha256:b2")};
  late.now = at(2027, 1, 3, 4, 0);
  late.backup = BackupGate{false, at(2027, 1, 3, 3, 30)};
  late.onUpdate["alpha"] = [&late] {
    late.backup.Running = true;
    return util::Status{};
  };
  auto lu = late.make();
  lu->Tick(ctx);
  late.now = at(2027, 1, 3, 5, 1);
  late.backup.Running = false;
  lu->Tick(ctx);
  EXPECT_EQ(late.updated, std::vector<std::string>{"alpha"});
  ASSERT_EQ(late.reports.size(), 1u);
  EXPECT_NE(late.reports[0].second.find("beta: skipped (the update window closed)"), std::string::npos);
}

// A stack whose update failed (rolled back) is not tried again for that version,
// also after a restart; a newer version is tried. The failing night reports
// "/fail".
TEST(AutoUpdater, SkipsAVersionWhoseUpdateFailed) {
  testing::TempDir dir;
  Night n;
  n.backupsOn = false;
  n.stateFile = (dir.path() / kAutoUpdateStateFile).string();
  n.candidates = {available("alpha", "sha256:a2"), available("beta", "sha256:b2")};
  n.onUpdate["alpha"] = [] {
    return util::Fail(util::Errorf("update of alpha failed (exited); rolled back to the previous version"));
  };
  n.now = at(2027, 1, 3, 3, 5);
  util::Context ctx;
  n.make()->Tick(ctx);
  EXPECT_EQ(n.updated, (std::vector<std::string>{"alpha", "beta"}));
  ASSERT_EQ(n.reports.size(), 1u);
  EXPECT_EQ(n.reports[0].first, "/fail");
  EXPECT_NE(n.reports[0].second.find("alpha: failed (update of alpha failed (exited); rolled back"),
            std::string::npos);

  // The next night, after a restart: the same version of alpha is skipped; beta
  // has a newer one again and is updated.
  n.candidates = {available("alpha", "sha256:a2"), available("beta", "sha256:b3")};
  n.now = at(2027, 1, 4, 3, 5);
  auto u = n.make();
  EXPECT_EQ(u->Status().NotRetried, (std::map<std::string, std::string>{{"alpha", "app=sha256:a2"}}));
  u->Tick(ctx);
  EXPECT_EQ(n.updated, (std::vector<std::string>{"alpha", "beta", "beta"}));
  ASSERT_EQ(n.reports.size(), 2u);
  EXPECT_EQ(n.reports[1].first, "");
  auto st = u->Status();
  ASSERT_TRUE(st.LastRun);
  EXPECT_EQ(st.LastRun->Results[0].Outcome, kOutcomeSkipped);
  EXPECT_EQ(st.LastRun->Results[0].Reason, "the update to this version failed before");

  // A newer version of alpha is tried, and its success clears the mark.
  n.candidates = {available("alpha", "sha256:a3")};
  n.onUpdate.erase("alpha");
  n.now = at(2027, 1, 5, 3, 5);
  u->Tick(ctx);
  EXPECT_EQ(n.updated.back(), "alpha");
  EXPECT_TRUE(u->Status().NotRetried.empty());
}

// A backup due inside the window is the night's: the updates wait for it, not for
// the window's start.
TEST(AutoUpdater, WaitsForABackupDueInsideTheWindow) {
  Night n;
  n.cfg.Backup.ResticSchedule = "04:30";
  n.candidates = {available("alpha", "sha256:a2")};
  n.backup = BackupGate{false, at(2027, 1, 2, 4, 40)};  // last night's
  auto u = n.make();
  util::Context ctx;
  n.now = at(2027, 1, 3, 3, 10);
  u->Tick(ctx);
  EXPECT_TRUE(n.updated.empty());
  n.now = at(2027, 1, 3, 4, 50);
  n.backup.LastEnded = at(2027, 1, 3, 4, 45);
  u->Tick(ctx);
  EXPECT_EQ(n.updated, std::vector<std::string>{"alpha"});
}

// A window across midnight belongs to the night it opened; the backup gate does not
// wait for a run that fell due before the controller started.
TEST(AutoUpdater, WindowAcrossMidnightAndAStartAfterTheBackupTime) {
  Night n;
  n.cfg.Stacks.UpdateWindow = "23:30-01:00";
  n.cfg.Backup.ResticSchedule = "23:00";
  n.candidates = {available("alpha", "sha256:a2")};
  n.now = at(2027, 1, 3, 0, 15);  // started after the 23:00 run was due
  n.backup = BackupGate{false, {}};
  auto u = n.make();
  util::Context ctx;
  u->Tick(ctx);
  EXPECT_EQ(n.updated, std::vector<std::string>{"alpha"});
  auto st = u->Status();
  ASSERT_TRUE(st.LastRun);
  EXPECT_EQ(st.LastRun->Night, "2027-01-02");
  // The same night's window, later: nothing more.
  n.now = at(2027, 1, 3, 0, 45);
  u->Tick(ctx);
  EXPECT_EQ(n.updated.size(), 1u);
}

TEST(AutoUpdater, StateRoundTripsAndBadStateIsRefused) {
  AutoUpdateRun run;
  run.Night = "2027-01-03";
  run.Started = at(2027, 1, 3, 3, 5);
  run.Results.push_back(AutoUpdateResult{"alpha", kOutcomeFailed, "boom", "app=sha256:a2",
                                         {ServiceUpdate{"app", "x:1", "sha256:a1", "sha256:a2"}},
                                         at(2027, 1, 3, 3, 5), at(2027, 1, 3, 3, 7)});
  run.Pending = {"beta"};
  std::map<std::string, std::string> nr{{"alpha", "app=sha256:a2"}};
  std::optional<AutoUpdateRun> back;
  std::map<std::string, std::string> nrBack;
  ASSERT_TRUE(decodeState(encodeState(run, nr), back, nrBack));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, run);
  EXPECT_EQ(nrBack, nr);
  for (const char* bad : {"", "[]", "{\"last_run\": {\"results\": []}}"})
    EXPECT_FALSE(decodeState(bad, back, nrBack)) << bad;
}

// The answer of GET /api/stacks/updates: the settings, the last night with each
// stack's outcome, and the stacks with an update (marked when that version is not
// tried again).
TEST(AutoUpdateStatusJSON, Shape) {
  AutoUpdateStatus st;
  st.Enabled = true;
  st.Window = "03:00-05:00";
  st.Stacks = {"alpha"};
  st.LastRun = AutoUpdateRun{"2027-01-03", at(2027, 1, 3, 3, 5), at(2027, 1, 3, 3, 9),
                             {AutoUpdateResult{"alpha", kOutcomeFailed, "boom", "app=sha256:a2", {}, {}, {}},
                              AutoUpdateResult{"beta", kOutcomeUpdated, "", "app=sha256:b2", {}, {}, {}}},
                             {}};
  st.NotRetried = {{"alpha", "app=sha256:a2"}};
  std::map<std::string, StackUpdate> checks = {{"alpha", available("alpha", "sha256:a2")},
                                               {"beta", available("beta", "sha256:old")},  // current
                                               {"gamma", available("gamma", "sha256:c2")}};
  util::OrderedJson j = StatusJSON(st, at(2027, 1, 3, 1, 0), checks);
  EXPECT_EQ(j["enabled"], true);
  EXPECT_EQ(j["stacks"], util::OrderedJson::array({"alpha"}));
  EXPECT_EQ(j["last_run"]["night"], "2027-01-03");
  EXPECT_EQ(j["last_run"]["success"], false);
  EXPECT_EQ(j["last_run"]["results"][0]["outcome"], "failed");
  EXPECT_EQ(j["last_run"]["results"][0]["reason"], "boom");
  EXPECT_FALSE(j["last_run"]["results"][1].contains("reason"));
  ASSERT_EQ(j["available"].size(), 2u);
  EXPECT_EQ(j["available"][0]["stack"], "alpha");
  EXPECT_EQ(j["available"][0]["not_retried"], true);
  EXPECT_EQ(j["available"][1]["stack"], "gamma");
  EXPECT_FALSE(j["available"][1].contains("not_retried"));
  EXPECT_EQ(j["available"][1]["services"][0]["latest"], "sha256:c2");
  st.All = true;
  EXPECT_EQ(StatusJSON(st, {}, {})["stacks"], "all");
}

}  // namespace
}  // namespace norvak::updates
