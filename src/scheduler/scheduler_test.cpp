#include "scheduler/scheduler.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <absl/time/civil_time.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace norvak::scheduler {
namespace {

using std::chrono_literals::operator""ns;
using std::chrono_literals::operator""us;
using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;
using std::chrono_literals::operator""min;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A clock that never waits: every sleep moves time forward by exactly the time
// asked for. Jobs "take time" by calling Advance. Good for one worker at a time.
class JumpingClock : public Clock {
 public:
  explicit JumpingClock(util::TimePoint start) : wall_(start) {}
  util::TimePoint Now() override {
    std::lock_guard l(mu_);
    return wall_;
  }
  std::chrono::steady_clock::time_point Monotonic() override {
    std::lock_guard l(mu_);
    return mono_;
  }
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop) override {
    if (stop.stop_requested()) return false;
    if (d > 0ns) Advance(d);
    return !stop.stop_requested();
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard l(mu_);
    wall_ += std::chrono::duration_cast<util::TimePoint::duration>(d);
    mono_ += d;
  }
  // Seconds of monotonic time since construction.
  double Elapsed() {
    std::lock_guard l(mu_);
    return std::chrono::duration<double>(mono_.time_since_epoch()).count();
  }

 private:
  std::mutex mu_;
  util::TimePoint wall_;
  std::chrono::steady_clock::time_point mono_{};
};

util::TimePoint budapest(int y, int mo, int d, int h, int mi, int s = 0) {
  absl::TimeZone tz;
  EXPECT_TRUE(absl::LoadTimeZone("Europe/Budapest", &tz));
  absl::TimeZone::TimeInfo tc = tz.At(absl::CivilSecond(y, mo, d, h, mi, s));
  EXPECT_EQ(tc.kind, absl::TimeZone::TimeInfo::UNIQUE);
  return std::chrono::time_point_cast<util::TimePoint::duration>(absl::ToChronoTime(tc.pre));
}

util::TimePoint utc(int y, int mo, int d, int h, int mi, int s = 0) {
  return std::chrono::time_point_cast<util::TimePoint::duration>(absl::ToChronoTime(
      absl::FromCivil(absl::CivilSecond(y, mo, d, h, mi, s), absl::UTCTimeZone())));
}

std::string inZone(util::TimePoint t) {
  return absl::FormatTime("%Y-%m-%d %H:%M:%S %Z", absl::FromChrono(t), util::ControllerZone());
}

// Log lines without the date/time prefix ("2026/12/23 11:26:42 ").
std::vector<std::string> messages(const util::BufferSink& sink) {
  std::vector<std::string> out;
  for (const auto& line : sink.Lines()) out.push_back(line.size() > 20 ? line.substr(20) : line);
  return out;
}

struct Fixture {
  std::shared_ptr<util::BufferSink> sink = std::make_shared<util::BufferSink>();
  util::Logger logger{sink, false};
  std::stop_source parent;
  util::Context ctx{parent.get_token(), std::nullopt};

  // Called by a job on its last run: cancels the context, so the worker ends on
  // its own after this run.
  void Finish() {
    parent.request_stop();
    done.set_value();
  }
  // Waits for Finish, then stops the scheduler (which then only waits for workers).
  void FinishAndStop(Scheduler& s) {
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    s.Stop();
  }
  std::promise<void> done;
};

TEST(ParseDailyTime, ReadsLikeScanf) {
  struct Case {
    std::string text;
    int hour, minute;
  };
  for (const Case& c : std::vector<Case>{{"02:30", 2, 30},
                                         {"7:5", 7, 5},
                                         {"00:00", 0, 0},
                                         {"23:59", 23, 59},
                                         {"02:30pm", 2, 30},
                                         {"  7:\t05", 7, 5},
                                         {"+4:00", 4, 0},
                                         {"04:00:59", 4, 0}}) {
    auto r = parseDailyTime(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().text();
    EXPECT_EQ(r->hour, c.hour) << c.text;
    EXPECT_EQ(r->minute, c.minute) << c.text;
  }
}

TEST(ParseDailyTime, Errors) {
  struct Case {
    std::string text, error;
  };
  for (const Case& c : std::vector<Case>{
           {"24:00", R"(invalid time "24:00": hour must be 0-23, minute 0-59)"},
           {"12:60", R"(invalid time "12:60": hour must be 0-23, minute 0-59)"},
           {"-1:30", R"(invalid time "-1:30": hour must be 0-23, minute 0-59)"},
           {"12:-5", R"(invalid time "12:-5": hour must be 0-23, minute 0-59)"},
           {"1230", R"(expected HH:MM format, got "1230")"},
           {"12", R"(expected HH:MM format, got "12")"},
           {"12 :30", R"(expected HH:MM format, got "12 :30")"},
           {"12:", R"(expected HH:MM format, got "12:")"},
           {":30", R"(expected HH:MM format, got ":30")"},
           {"", R"(expected HH:MM format, got "")"},
           {"ab:cd", R"(expected HH:MM format, got "ab:cd")"},
           {"-:30", R"(expected HH:MM format, got "-:30")"},
           {"\n02:30", R"(expected HH:MM format, got "\n02:30")"},
           {"99999999999999999999:00", R"(expected HH:MM format, got "99999999999999999999:00")"},
       }) {
    auto r = parseDailyTime(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(NextDailyRun, TodayWhenAheadElseTomorrow) {
  struct Case {
    std::string text;
    util::TimePoint now, want;
  };
  const std::vector<Case> cases = {
      // one second before: today
      {"02:30", budapest(2026, 12, 23, 2, 29, 59), budapest(2026, 12, 23, 2, 30)},
      // exactly at or after the time: tomorrow
      {"02:30", budapest(2026, 12, 23, 2, 30, 0), budapest(2026, 12, 24, 2, 30)},
      {"02:30", budapest(2026, 12, 23, 23, 0, 0), budapest(2026, 12, 24, 2, 30)},
      // the zone is Budapest's, not UTC: 23:30 UTC is already the next day there
      {"00:10", utc(2026, 12, 23, 23, 30), budapest(2026, 12, 25, 0, 10)},
      {"00:40", utc(2026, 12, 23, 23, 30), budapest(2026, 12, 24, 0, 40)},
      // invalid text: now + 24 h
      {"25:00", utc(2026, 12, 23, 10, 0), utc(2026, 12, 24, 10, 0)},
      // +24 elapsed hours across the spring change: 04:00 CET + 24 h = 05:00 CEST
      {"04:00", budapest(2026, 3, 28, 4, 0), budapest(2026, 3, 29, 5, 0)},
      // and across the autumn change: 04:00 CEST + 24 h = 03:00 CET
      {"04:00", budapest(2026, 10, 24, 4, 0), budapest(2026, 10, 25, 3, 0)},
      // a time inside the skipped hour reads with the winter offset: 03:30 CEST
      {"02:30", utc(2026, 3, 28, 23, 0), utc(2026, 3, 29, 1, 30)},
      // a time inside the repeated hour is its second (winter) occurrence
      {"02:30", utc(2026, 10, 24, 23, 0), utc(2026, 10, 25, 1, 30)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(inZone(nextDailyRun(c.text, c.now)), inZone(c.want))
        << c.text << " at " << inZone(c.now);
  }
}

TEST(Scheduler, DailyRegistrationLogsNextRunOrRejectsTheTime) {
  Fixture f;
  auto clock = std::make_shared<JumpingClock>(budapest(2026, 7, 1, 12, 0));
  Scheduler s(f.logger, clock);
  s.Daily("db-dump", "02:30", [](util::Context) -> util::Status { return {}; });
  s.Daily("backup", "25:00", [](util::Context) -> util::Status { return {}; });
  s.Daily("prune", "04:00pm", [](util::Context) -> util::Status { return {}; });
  EXPECT_THAT(messages(*f.sink),
              ElementsAre("[SCHED] Daily job db-dump scheduled for 2026-07-02 02:30 CEST",
                          "[ERROR] Daily job backup has invalid schedule \"25:00\": invalid time "
                          "\"25:00\": hour must be 0-23, minute 0-59 — job not started",
                          "[SCHED] Daily job prune scheduled for 2026-07-02 04:00 CEST"));
  auto jobs = s.Jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].Name, "db-dump");
  EXPECT_EQ(jobs[0].Schedule, "02:30");
  EXPECT_EQ(jobs[0].Interval, 0ns);
  EXPECT_EQ(jobs[1].Schedule, "04:00pm");
}

// The daily loop computes the next wait after each run, from that day's run time
// plus 24 elapsed hours: an hour late after clocks go forward, an hour early after
// they go back, and on that day the regular time still follows.
TEST(Scheduler, DailyJobAroundDaylightSavingChanges) {
  struct Case {
    util::TimePoint start;
    std::vector<std::string> runs;
  };
  const std::vector<Case> cases = {
      {budapest(2026, 3, 27, 12, 0),
       {"2026-03-28 04:00:00 CET", "2026-03-29 05:00:00 CEST", "2026-03-30 04:00:00 CEST"}},
      {budapest(2026, 10, 23, 12, 0),
       {"2026-10-24 04:00:00 CEST", "2026-10-25 03:00:00 CET", "2026-10-25 04:00:00 CET",
        "2026-10-26 04:00:00 CET"}},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto clock = std::make_shared<JumpingClock>(c.start);
    Scheduler s(f.logger, clock);
    std::vector<std::string> runs;
    s.Daily("metrics-prune", "04:00", [&](util::Context) -> util::Status {
      runs.push_back(inZone(clock->Now()));
      clock->Advance(1500ms);  // the job takes a moment
      if (runs.size() == c.runs.size()) f.Finish();
      return {};
    });
    s.Start(f.ctx);
    f.FinishAndStop(s);
    EXPECT_THAT(runs, ElementsAreArray(c.runs));
    EXPECT_TRUE(f.sink->Contains("[SCHED] Job metrics-prune completed (took 1.5s)"));
  }
}

// Ticks fall every interval from Start; a run that overruns is followed at once
// by one more run, the other ticks that fell meanwhile are dropped.
TEST(Scheduler, PeriodicTickerFirstRunAfterOneIntervalAndDropsMissedTicks) {
  Fixture f;
  auto clock = std::make_shared<JumpingClock>(utc(2026, 1, 1, 0, 0));
  Scheduler s(f.logger, clock);
  std::vector<double> starts;
  s.Every("status-refresh", 10s, [&](util::Context) -> util::Status {
    starts.push_back(clock->Elapsed());
    if (starts.size() == 1) clock->Advance(25s);  // overruns ticks at 20 s and 30 s
    if (starts.size() == 4) f.Finish();
    return {};
  });
  s.Start(f.ctx);
  f.FinishAndStop(s);
  EXPECT_THAT(starts, ElementsAre(10, 35, 40, 50));
}

// The worker wakes 25 s after its first tick was due (a starved thread): that is
// one tick, not three, and the grid from Start stays.
class LateWakeClock : public JumpingClock {
 public:
  using JumpingClock::JumpingClock;
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop) override {
    if (!late_) {
      late_ = true;
      Advance(25s);
    }
    return JumpingClock::SleepFor(d, stop);
  }

 private:
  bool late_ = false;
};

TEST(Scheduler, PeriodicTickerLateWakeUpIsOneTick) {
  Fixture f;
  auto clock = std::make_shared<LateWakeClock>(utc(2026, 1, 1, 0, 0));
  Scheduler s(f.logger, clock);
  std::vector<double> starts;
  s.Every("status-refresh", 10s, [&](util::Context) -> util::Status {
    starts.push_back(clock->Elapsed());
    if (starts.size() == 3) f.Finish();
    return {};
  });
  s.Start(f.ctx);
  f.FinishAndStop(s);
  EXPECT_THAT(starts, ElementsAre(35, 40, 50));
}

TEST(Scheduler, QuietJobsOfThirtySecondsOrLessLogOnlyFailures) {
  struct Case {
    std::chrono::nanoseconds interval;
    std::string every;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {30s, "30s", {"[WARN] Job j failed: boom (took 1.235s)"}},
      {31s,
       "31s",
       {"[SCHED] Running job: j", "[WARN] Job j failed: boom (took 1.235s)",
        "[SCHED] Running job: j", "[SCHED] Job j completed (took 1.235s)"}},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto clock = std::make_shared<JumpingClock>(utc(2026, 1, 1, 0, 0));
    Scheduler s(f.logger, clock);
    int n = 0;
    s.Every("j", c.interval, [&](util::Context) -> util::Status {
      clock->Advance(1234500us);  // rounds half away from zero to 1.235s
      if (++n == 2) {
        f.Finish();
        return {};
      }
      return util::Fail(util::Error("boom"));
    });
    s.Start(f.ctx);
    f.FinishAndStop(s);
    std::vector<std::string> want = {"[SCHED] Registered periodic job: j (every " + c.every + ")",
                                     "[SCHED] Scheduler started with 1 jobs"};
    want.insert(want.end(), c.lines.begin(), c.lines.end());
    want.push_back("[SCHED] All jobs stopped");
    EXPECT_THAT(messages(*f.sink), ElementsAreArray(want));
  }
}

// Holds the "Scheduler started" line back until a job line has been written (at
// most 200 ms), so a worker that could log before it gets every chance to.
class HoldingSink : public util::LogSink {
 public:
  void Write(std::string_view line) override {
    std::unique_lock l(mu_);
    if (line.find("Scheduler started") != std::string_view::npos) {
      cv_.wait_for(l, 200ms, [&] { return jobLines_ > 0; });
    } else if (line.find("Job j ") != std::string_view::npos) {
      ++jobLines_;
      cv_.notify_all();
    }
    lines_.emplace_back(line.substr(20));
  }
  std::vector<std::string> Lines() {
    std::lock_guard l(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int jobLines_ = 0;
  std::vector<std::string> lines_;
};

TEST(Scheduler, StartedLineComesBeforeAnyJobLine) {
  auto sink = std::make_shared<HoldingSink>();
  util::Logger logger(sink, false);
  Fixture f;
  Scheduler s(logger, std::make_shared<JumpingClock>(utc(2026, 1, 1, 0, 0)));
  s.Every("j", 1s, [&](util::Context) -> util::Status {
    f.Finish();
    return util::Fail(util::Error("boom"));
  });
  s.Start(f.ctx);
  f.FinishAndStop(s);
  EXPECT_THAT(sink->Lines(), ElementsAre("[SCHED] Registered periodic job: j (every 1s)\n",
                                         "[SCHED] Scheduler started with 1 jobs\n",
                                         "[WARN] Job j failed: boom (took 0s)\n",
                                         "[SCHED] All jobs stopped\n"));
}

TEST(Scheduler, CrashInsideJobIsCaughtAndWorkerLivesOn) {
  Fixture f;
  const util::TimePoint start = utc(2026, 1, 1, 0, 0);
  auto clock = std::make_shared<JumpingClock>(start);
  Scheduler s(f.logger, clock);
  int n = 0;
  std::vector<Job> seenDuringSecondRun;
  s.Every("system-health", 5min, [&](util::Context) -> util::Status {
    if (++n == 1) throw std::runtime_error("index out of range");
    seenDuringSecondRun = s.Jobs();
    f.Finish();
    return {};
  });
  s.Start(f.ctx);
  f.FinishAndStop(s);

  EXPECT_TRUE(f.sink->Contains("[ERROR] Job system-health panicked: index out of range\n"));
  ASSERT_EQ(seenDuringSecondRun.size(), 1u);
  const Job& mid = seenDuringSecondRun[0];
  EXPECT_TRUE(mid.Running);
  ASSERT_TRUE(mid.LastErr.has_value());
  EXPECT_EQ(mid.LastErr->text(), "panic: index out of range");
  EXPECT_TRUE(util::IsZeroTime(mid.LastRun));  // a crash leaves LastRun alone

  const Job after = s.Jobs()[0];
  EXPECT_FALSE(after.Running);
  EXPECT_FALSE(after.LastErr.has_value());
  EXPECT_EQ(after.LastRun, start + 10min);
}

TEST(Scheduler, JobsWithoutWorkerAreCountedButNeverRun) {
  Fixture f;
  Scheduler s(f.logger, std::make_shared<JumpingClock>(utc(2026, 1, 1, 0, 0)));
  std::atomic<int> runs{0};
  auto fn = [&](util::Context) -> util::Status {
    ++runs;
    return {};
  };
  s.Every("zero", 0s, fn);
  s.Every("negative", -5s, fn);
  s.Start(f.ctx);
  s.Every("late", 1s, fn);  // after Start: never started
  s.Stop();
  EXPECT_EQ(runs.load(), 0);
  EXPECT_THAT(messages(*f.sink),
              ElementsAre("[SCHED] Registered periodic job: zero (every 0s)",
                          "[SCHED] Registered periodic job: negative (every -5s)",
                          "[SCHED] Scheduler started with 2 jobs",
                          "[SCHED] Registered periodic job: late (every 1s)",
                          "[SCHED] All jobs stopped"));
}

TEST(Scheduler, StopBeforeStartReturnsAtOnce) {
  Fixture f;
  Scheduler s(f.logger);
  s.Every("j", 1s, [](util::Context) -> util::Status { return {}; });
  s.Stop();
  EXPECT_THAT(messages(*f.sink).back(), "[SCHED] All jobs stopped");
}

// A Stop before Start waits for nothing, so destroying the scheduler after a later
// Start still waits for the running job.
TEST(Scheduler, DestructionAfterEarlyStopWaitsForWorkers) {
  Fixture f;
  auto started = std::make_shared<std::promise<void>>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  {
    Scheduler s(f.logger);
    s.Stop();
    s.Every("slow-to-stop", 1ms, [started, finished](util::Context ctx) -> util::Status {
      started->set_value();
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock l(m);
      cv.wait_for(l, ctx.stop, 10s, [] { return false; });
      std::this_thread::sleep_for(100ms);  // winds down after the cancel
      *finished = true;
      return {};
    });
    s.Start(f.ctx);
    ASSERT_EQ(started->get_future().wait_for(10s), std::future_status::ready);
  }
  EXPECT_TRUE(finished->load());
}

// With the real clock: Stop cancels the context a running job sees, and the
// parent context given to Start ends the workers as well.
TEST(Scheduler, RealClockStopCancelsRunningJobs) {
  Fixture f;
  Scheduler s(f.logger);
  std::promise<void> started;
  std::atomic<bool> cancelled{false};
  s.Every("waits", 5ms, [&](util::Context ctx) -> util::Status {
    started.set_value();
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock l(m);
    cv.wait_for(l, ctx.stop, 60s, [] { return false; });
    cancelled = ctx.stop.stop_requested();
    return {};
  });
  s.Daily("daily", "03:00", [](util::Context) -> util::Status { return {}; });
  s.Start(f.ctx);
  ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
  s.Stop();
  EXPECT_TRUE(cancelled.load());
  EXPECT_EQ(messages(*f.sink).back(), "[SCHED] All jobs stopped");

  Fixture g;
  Scheduler t(g.logger);
  std::atomic<int> runs{0};
  std::promise<void> ran;
  t.Every("ticks", 2ms, [&](util::Context) -> util::Status {
    if (++runs == 3) ran.set_value();
    return {};
  });
  // Ends only when the parent's cancel reaches its context (Stop would do it too,
  // so this is checked before Stop).
  std::promise<void> waiting;
  std::promise<bool> endedByParent;
  t.Every("waits-for-parent", 1ms, [&](util::Context ctx) -> util::Status {
    waiting.set_value();
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock l(m);
    cv.wait_for(l, ctx.stop, 60s, [] { return false; });
    endedByParent.set_value(ctx.stop.stop_requested());
    return {};
  });
  t.Start(g.ctx);
  ASSERT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_EQ(waiting.get_future().wait_for(10s), std::future_status::ready);
  g.parent.request_stop();
  auto ended = endedByParent.get_future();
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(ended.get());
  t.SetStopTimeout(10s);
  t.Stop();
  EXPECT_EQ(messages(*g.sink).back(), "[SCHED] All jobs stopped");
}

TEST(Scheduler, StopGivesUpOnJobsThatIgnoreCancellation) {
  Fixture f;
  Scheduler s(f.logger);
  s.SetStopTimeout(50ms);
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  s.Every("stubborn", 1ms, [&started, released](util::Context) -> util::Status {
    started.set_value();
    released.wait();  // ignores the context
    return {};
  });
  s.Start(f.ctx);
  ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
  s.Stop();
  EXPECT_EQ(messages(*f.sink).back(),
            "[WARN] Scheduler stop timed out after 50ms — some jobs may still be running");
  release.set_value();
  s.SetStopTimeout(10s);
  s.Stop();  // the abandoned worker ends once its job returns
  EXPECT_EQ(messages(*f.sink).back(), "[SCHED] All jobs stopped");
}

// A worker abandoned by Stop may end after the scheduler and the logger it was
// given are gone; its last lines still reach that logger's sink.
TEST(Scheduler, AbandonedWorkerOutlivesSchedulerAndLogger) {
  auto first = std::make_shared<util::BufferSink>();
  auto second = std::make_shared<util::BufferSink>();
  std::optional<util::Logger> logger(std::in_place, first, false);
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  {
    Fixture f;
    Scheduler s(*logger, RealClock());
    s.SetStopTimeout(20ms);
    s.Every("stubborn", 1ms, [&started, released](util::Context) -> util::Status {
      started.set_value();
      released.wait();  // ignores the context
      return util::Fail(util::Error("late"));
    });
    s.Start(f.ctx);
    ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
    s.Stop();
  }
  // The logger goes away and another one takes its place in memory.
  logger.reset();
  logger.emplace(second, false);
  release.set_value();
  const std::string line = "[WARN] Job stubborn failed: late";
  for (int i = 0; i < 1000 && !first->Contains(line) && !second->Contains(line); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(first->Contains(line));
  EXPECT_FALSE(second->Contains(line));
}

}  // namespace
}  // namespace norvak::scheduler
